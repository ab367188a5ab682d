// The generic handle table and the record operations built on it.
#include "zorvak/csp/handle_tables.h"

#include <cstdlib>
#include <cstring>

#include "win/errors.h"
#include "win/sync.h"

using namespace win;

namespace {

constexpr DWORD kMaxTables = 4;
// Both the first capacity of a table and the step by which it grows.
constexpr DWORD kGrowth = 16;

// One entry of a table. Removal sets free but leaves the old handle value in place, so handle
// means something only while free is 0.
struct Slot {
    DWORD free;   // 1 = free, 0 = in use
    DWORD handle;
    void* record;
};

// A table owns its slot array and, for each slot in use, a heap copy of recordSize bytes. Its
// functions take no lock themselves: the record operations further down hold the mutex around
// them.
struct HndTable {
    char tag;
    HANDLE mutex;
    // High-water mark, not the number of live records: slots below it may be free again, slots
    // from it up to capacity have not been used yet.
    DWORD usedSlots;
    DWORD capacity;
    // The last handle issued. It only rises while the table lives, so a removed handle is not
    // given to a later record.
    DWORD handleCounter;
    DWORD recordSize;
    Slot* slots;
};

// The directory changes only during process attach and detach.
HndTable g_tables[kMaxTables];
DWORD g_tableCount = 0;

// Table numbers start at 1, which leaves 0 to mean "no table": number 3 is g_tables[2].
HndTable* tableOf(DWORD number)
{
    if (number == 0 || number > g_tableCount)
        return nullptr;
    return &g_tables[number - 1];
}

int findSlot(const HndTable* table, DWORD handle, DWORD* index)
{
    for (DWORD i = 0; i < table->usedSlots; ++i) {
        // The free test is needed because a freed slot still carries its old handle, which would
        // otherwise match. *index is written only on a hit.
        if (table->slots[i].free == 0 && table->slots[i].handle == handle) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

/// The slot holding a valid handle of the table, or nullptr.
Slot* slotOf(DWORD number, DWORD handle)
{
    HndTable* table = tableOf(number);
    // A handle above the counter was never issued, so it is turned down without a scan.
    if (!table || !table->slots || handle == 0 || handle > table->handleCounter)
        return nullptr;
    DWORD index = 0;
    if (!findSlot(table, handle, &index))
        return nullptr;
    // Points into the slot array, which HndTable_AddRecord may move when it grows. Use the result
    // only while the table's mutex is held.
    return &table->slots[index];
}

} // namespace

// Gives 1 on success and 0 on failure. A tag can be used once in the directory. The mutex passes
// to the table only on success; after a failure the caller still has to close it.
int HndTable_CreateTable(char tag, HANDLE mutex, DWORD recordSize, DWORD* tableNumber)
{
    if (recordSize == 0 || !tableNumber || HndTable_FindTable(tag) != 0 || g_tableCount >= kMaxTables)
        return 0;
    auto* slots = static_cast<Slot*>(std::calloc(kGrowth, sizeof(Slot)));
    if (!slots)
        return 0;
    // calloc leaves free at 0, which would read as "in use", so the new slots are marked by hand.
    for (DWORD i = 0; i < kGrowth; ++i)
        slots[i].free = 1;
    HndTable& table = g_tables[g_tableCount];
    table = HndTable{tag, mutex, 0, kGrowth, 0, recordSize, slots};
    ++g_tableCount;
    *tableNumber = g_tableCount;
    return 1;
}

int HndTable_FindSlot(DWORD number, DWORD handle, DWORD* index)
{
    HndTable* table = tableOf(number);
    if (!table || !table->slots || !index)
        return 0;
    return findSlot(table, handle, index);
}

// Returns the 1-based table number, or 0 if no table has the tag; HndTable_CreateTable relies on
// that 0 to detect duplicates.
DWORD HndTable_FindTable(char tag)
{
    for (DWORD i = 0; i < g_tableCount; ++i) {
        if (g_tables[i].tag == tag)
            return i + 1;
    }
    return 0;
}

// Stores a byte copy of the record in the first free slot, or in a new one at the end, and issues
// the next handle. Pointers inside the record are copied as they are, so the stored record then
// shares their buffers with the caller's.
int HndTable_AddRecord(DWORD number, const void* record, DWORD* handle)
{
    HndTable* table = tableOf(number);
    if (!table || !table->slots || !record || !handle)
        return 0;
    DWORD index = table->usedSlots;
    for (DWORD i = 0; i < table->usedSlots; ++i) {
        if (table->slots[i].free) {
            index = i;
            break;
        }
    }
    bool fresh = index == table->usedSlots;
    if (fresh && table->usedSlots == table->capacity) {
        // A full table grows by 16 slots, for example from 16 to 32. The result of realloc is kept
        // apart, so on failure table->slots still points to the old, valid array.
        DWORD capacity = table->capacity + kGrowth;
        auto* grown = static_cast<Slot*>(std::realloc(table->slots, capacity * sizeof(Slot)));
        if (!grown)
            return 0;
        for (DWORD i = table->capacity; i < capacity; ++i)
            grown[i] = Slot{1, 0, nullptr};
        table->slots = grown;
        table->capacity = capacity;
    }
    // Allocated before the slot, usedSlots or the counter change: if memory runs out, no
    // half-filled slot is left and no handle is used up.
    void* copy = std::malloc(table->recordSize);
    if (!copy)
        return 0;
    std::memcpy(copy, record, table->recordSize);
    if (fresh)
        ++table->usedSlots;
    Slot& slot = table->slots[index];
    slot.record = copy;
    slot.free = 0;
    // Key handles 1 and 2 would read as AT_KEYEXCHANGE and AT_SIGNATURE: never issued.
    if (table->tag == 'K') {
        // In a new 'K' table the counter goes from 0 to 1 and then to 2 here; the increment below
        // makes the first key handle 3. The 'H' and 'P' tables start at 1.
        while (table->handleCounter + 1 == 1 || table->handleCounter + 1 == 2)
            ++table->handleCounter;
    }
    ++table->handleCounter;
    // The handle comes from the counter, not from the slot index. If the slot of handle 5 is
    // reused when the counter stands at 9, the new record gets 10 and handle 5 stays invalid.
    slot.handle = table->handleCounter;
    *handle = slot.handle;
    return 1;
}

// Gives a byte copy. Pointer fields in it refer to the same buffers as the stored record, so
// freeing them through the copy leaves the stored pointers dangling.
int HndTable_GetRecord(DWORD number, DWORD handle, void* record)
{
    Slot* slot = slotOf(number, handle);
    if (!slot || !record)
        return 0;
    std::memcpy(record, slot->record, tableOf(number)->recordSize);
    return 1;
}

// Overwrites the whole stored record and frees nothing. A caller that replaces a pointer field
// must deal with the old buffer itself.
int HndTable_SetRecord(DWORD number, DWORD handle, const void* record)
{
    Slot* slot = slotOf(number, handle);
    if (!slot || !record)
        return 0;
    std::memcpy(slot->record, record, tableOf(number)->recordSize);
    return 1;
}

// Frees the stored copy but not the buffers its fields point to; the release functions free those
// first. usedSlots stays, and the slot waits for the next add.
int HndTable_RemoveRecord(DWORD number, DWORD handle)
{
    Slot* slot = slotOf(number, handle);
    if (!slot)
        return 0;
    std::free(slot->record);
    slot->record = nullptr;
    slot->free = 1;
    return 1;
}

// Takes no mutex, so no other thread may be using the tables. Afterwards tableOf finds no table
// under any number.
int HndTable_DestroyAll()
{
    for (DWORD t = 0; t < g_tableCount; ++t) {
        HndTable& table = g_tables[t];
        if (!table.slots)
            continue;
        for (DWORD i = 0; i < table.usedSlots; ++i) {
            if (table.slots[i].free == 0) {
                std::free(table.slots[i].record);
                table.slots[i].record = nullptr;
                table.slots[i].free = 1;
            }
        }
        std::free(table.slots);
        table.slots = nullptr;
        table.usedSlots = 0;
        table.capacity = 0;
    }
    // The library's image may stay in the process after its detach (the dynamic loader keeps
    // some libraries resident): a later attach then starts with an empty directory again.
    g_tableCount = 0;
    return 1;
}

HANDLE HndTable_GetMutex(DWORD number)
{
    HndTable* table = tableOf(number);
    return table ? table->mutex : nullptr;
}

// Counts allocated slots, free ones included, not live records.
DWORD HndTable_Capacity(DWORD number)
{
    HndTable* table = tableOf(number);
    return table ? table->capacity : 0;
}

// ---- record operations ------------------------------------------------------------------------------

namespace {

// These three numbers stay 0 until CreateHandleTables fills them in. As 0 names no table, record
// operations called earlier fail instead of reaching a wrong table.
DWORD g_hashTable = 0;
DWORD g_providerTable = 0;
DWORD g_keyTable = 0;

bool lockTable(DWORD table)
{
    HANDLE mutex = HndTable_GetMutex(table);
    if (!mutex)
        return false;
    DWORD wait = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED also makes this thread the owner: the previous one ended without releasing.
    // Taken as a failure, it would leave the mutex held with nobody to release it.
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

bool unlockTable(DWORD table)
{
    return ReleaseMutex(HndTable_GetMutex(table)) != FALSE;
}

int addLocked(DWORD table, const void* record, DWORD* handle)
{
    if (!tableOf(table) || !record || !handle)
        return RECORD_NOT_FOUND;
    if (!lockTable(table))
        return RECORD_WAIT_FAILED;
    DWORD issued = 0;
    if (!HndTable_AddRecord(table, record, &issued)) {
        unlockTable(table);
        return RECORD_STORE_FAILED;
    }
    // If the release fails, the record is taken out again and *handle stays untouched, so no
    // record remains whose handle nobody knows.
    if (!unlockTable(table)) {
        HndTable_RemoveRecord(table, issued);
        return RECORD_RELEASE_FAILED;
    }
    *handle = issued;
    return RECORD_OK;
}

/// Reads a record; keepLocked leaves the mutex held on success.
int readLocked(DWORD table, DWORD handle, void* record, bool keepLocked)
{
    if (!tableOf(table) || !record)
        return RECORD_NOT_FOUND;
    if (!lockTable(table))
        return RECORD_WAIT_FAILED;
    // A failed read releases the mutex even with keepLocked set. The caller therefore owes a
    // release only after RECORD_OK.
    if (!HndTable_GetRecord(table, handle, record)) {
        unlockTable(table);
        return RECORD_NOT_FOUND;
    }
    if (!keepLocked && !unlockTable(table))
        return RECORD_RELEASE_FAILED;
    return RECORD_OK;
}

// Ends with one release, which balances either the lock taken here or the one the caller already
// holds.
int writeLocked(DWORD table, DWORD handle, const void* record, bool alreadyLocked)
{
    if (!tableOf(table))
        return RECORD_NOT_FOUND;
    if (!alreadyLocked && !lockTable(table))
        return RECORD_WAIT_FAILED;
    int rc = HndTable_SetRecord(table, handle, record) ? RECORD_OK : RECORD_NOT_FOUND;
    // A failed release is reported only if the write worked; RECORD_NOT_FOUND is the more useful
    // answer and is kept.
    if (!unlockTable(table) && rc == RECORD_OK)
        rc = RECORD_RELEASE_FAILED;
    return rc;
}

/// Runs body under the table's mutex; a failed release turns its RECORD_OK into RECORD_RELEASE_FAILED.
template <typename Body>
int underTableLock(DWORD table, Body body)
{
    if (!lockTable(table))
        return RECORD_WAIT_FAILED;
    // The body must not release the mutex itself. It calls the HndTable_ functions directly, as
    // the lock is already held.
    int rc = body();
    if (!unlockTable(table) && rc == RECORD_OK)
        rc = RECORD_RELEASE_FAILED;
    return rc;
}

/// Handles cross the provider interface as pointer-sized values; the tables issue 32-bit ones.
bool fitsTable(ULONG_PTR handle)
{
    // Without this test the cast to DWORD would cut off the upper half: 0x100000003 would become 3
    // and reach another caller's record.
    return handle != 0 && handle <= 0xFFFFFFFFu;
}

/// Adds a record and hands out its handle.
template <typename Handle>
int createRecord(DWORD table, const void* record, Handle* handle)
{
    DWORD issued = 0;
    int rc = addLocked(table, record, &issued);
    // The 32-bit handle widens to the caller's handle type here. On failure the caller's variable
    // is left alone.
    if (rc == RECORD_OK)
        *handle = issued;
    return rc;
}

/// Writes a record back; alreadyLocked: the mutex held by a locked read, released in every case.
int replaceRecord(DWORD table, ULONG_PTR handle, const void* record, bool alreadyLocked)
{
    // A handle that cannot be in the table is refused, but a mutex held from a locked read must
    // still be released, or other threads would wait forever.
    if (!fitsTable(handle)) {
        if (alreadyLocked)
            ReleaseMutex(HndTable_GetMutex(table));
        return RECORD_WRITE_FAILED;
    }
    // Callers see one code for all failures: a missing handle, a failed wait and a failed release
    // all become RECORD_WRITE_FAILED.
    return writeLocked(table, static_cast<DWORD>(handle), record, alreadyLocked) == RECORD_OK ? RECORD_OK
                                                                                               : RECORD_WRITE_FAILED;
}

} // namespace

// Gives 0 on success and 1 on failure, the reverse of the HndTable_ functions. Each table gets its
// own mutex, so work on hashes does not block work on keys. On failure the two out parameters name
// the call and its error code.
int CreateHandleTables(const char** failedCall, DWORD* failedCode)
{
    struct Spec {
        char tag;
        DWORD size;
        DWORD* number;
    };
    const Spec specs[] = {{'H', sizeof(HashRecord), &g_hashTable},
                          {'P', sizeof(ProviderRecord), &g_providerTable},
                          {'K', sizeof(KeyRecord), &g_keyTable}};
    for (const Spec& spec : specs) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        if (!mutex) {
            *failedCall = "CreateMutex";
            *failedCode = GetLastError();
            return 1;
        }
        // The mutex belongs to the table only once this succeeds, hence the CloseHandle on
        // failure. HndTable_CreateTable sets no last error, so the code reported is 0.
        if (!HndTable_CreateTable(spec.tag, mutex, spec.size, spec.number)) {
            CloseHandle(mutex);
            *failedCall = "HndTable_CreateTable";
            *failedCode = 0;
            return 1;
        }
    }
    return 0;
}

HANDLE CryptProv_Mutex()
{
    return HndTable_GetMutex(g_providerTable);
}

HANDLE CryptHash_Mutex()
{
    return HndTable_GetMutex(g_hashTable);
}

// After RECORD_OK the buffers the record points to belong to the stored record, and
// CryptProv_Release frees them. After a failure they are still the caller's.
int CryptProv_Create(const ProviderRecord* record, HCRYPTPROV* handle)
{
    return createRecord(g_providerTable, record, handle);
}

// The mutex is free again on return, so the strings the copy points to last only until another
// thread releases the context.
int CryptProv_Read(HCRYPTPROV handle, ProviderRecord* record)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    return readLocked(g_providerTable, static_cast<DWORD>(handle), record, false);
}

// After RECORD_OK the calling thread holds the provider mutex. CryptProv_ReplaceLocked is its
// counterpart: it writes the record back and releases.
int CryptProv_ReadLocked(HCRYPTPROV handle, ProviderRecord* record)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    return readLocked(g_providerTable, static_cast<DWORD>(handle), record, true);
}

int CryptProv_Replace(HCRYPTPROV handle, const ProviderRecord* record)
{
    return replaceRecord(g_providerTable, handle, record, false);
}

int CryptProv_ReplaceLocked(HCRYPTPROV handle, const ProviderRecord* record)
{
    return replaceRecord(g_providerTable, handle, record, true);
}

// Pointers are set to null after the free, so a second call on the same record does no harm. Other
// copies of the record keep the old pointers and must no longer be used.
void ProviderRecord_FreeFields(ProviderRecord* record)
{
    if (!record)
        return;
    std::free(record->containerName);
    record->containerName = nullptr;
    std::free(record->containerCert);
    record->containerCert = nullptr;
    record->containerCertLength = 0;
    std::free(record->readerName);
    record->readerName = nullptr;
    std::free(record->cardDataReader);
    record->cardDataReader = nullptr;
}

int CryptProv_Release(HCRYPTPROV handle)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    return underTableLock(g_providerTable, [handle]() -> int {
        ProviderRecord record{};
        if (!HndTable_GetRecord(g_providerTable, static_cast<DWORD>(handle), &record))
            return RECORD_NOT_FOUND;
        // Read and removal under one lock: no other thread frees the same fields.
        ProviderRecord_FreeFields(&record);
        std::memset(&record.sPinProt, 0, sizeof record.sPinProt);
        // The fields were freed through a copy, so the stored record now holds dangling pointers.
        // It must go before the mutex is released.
        HndTable_RemoveRecord(g_providerTable, static_cast<DWORD>(handle));
        return RECORD_OK;
    });
}

int CryptProv_CleanExtendedError(HCRYPTPROV handle)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    // Read, change and write happen under one lock. With separate locks, an update by another
    // thread in between would be overwritten by the older copy.
    return underTableLock(g_providerTable, [handle]() -> int {
        ProviderRecord record{};
        if (!HndTable_GetRecord(g_providerTable, static_cast<DWORD>(handle), &record))
            return RECORD_NOT_FOUND;
        record.extendedError = 0;
        int rc = HndTable_SetRecord(g_providerTable, static_cast<DWORD>(handle), &record) ? RECORD_OK
                                                                                          : RECORD_WRITE_FAILED;
        // The copy on the stack includes sPinProt, so it is wiped before the function returns.
        std::memset(&record, 0, sizeof record);
        return rc;
    });
}

// Works on the caller's copy alone; the table changes when that copy is written back. Names,
// certificate and reader buffers are left in place.
void ProviderRecord_DropCardData(ProviderRecord* record)
{
    record->cardDataLoaded = 0;
    std::memset(&record->sPinProt, 0, sizeof record->sPinProt);
    std::memset(&record->cardChipId, 0, sizeof record->cardChipId);
}

int CryptHash_Create(const HashRecord* record, HCRYPTHASH* handle)
{
    return createRecord(g_hashTable, record, handle);
}

namespace {

int readHash(HCRYPTHASH handle, HCRYPTPROV owner, HashRecord* record, bool keepLocked)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    // Read with the mutex kept even for an unlocked read, since the owner check comes first and
    // only then is it decided whether to release.
    int rc = readLocked(g_hashTable, static_cast<DWORD>(handle), record, true);
    if (rc != RECORD_OK)
        return rc;
    // A hash of another context is reported just like a missing one. The copy is wiped so the
    // caller keeps nothing of it, and the mutex is released even if keepLocked was asked for.
    if (record->owner != owner) {
        std::memset(record, 0, sizeof *record);
        unlockTable(g_hashTable);
        return RECORD_NOT_FOUND;
    }
    if (!keepLocked && !unlockTable(g_hashTable))
        return RECORD_RELEASE_FAILED;
    return RECORD_OK;
}

} // namespace

int CryptHash_Read(HCRYPTHASH handle, HCRYPTPROV owner, HashRecord* record)
{
    return readHash(handle, owner, record, false);
}

// After RECORD_OK the calling thread holds the hash mutex until CryptHash_ReplaceLocked, which
// releases it whether or not the write works.
int CryptHash_ReadLocked(HCRYPTHASH handle, HCRYPTPROV owner, HashRecord* record)
{
    return readHash(handle, owner, record, true);
}

int CryptHash_ReplaceLocked(HCRYPTHASH handle, const HashRecord* record)
{
    return replaceRecord(g_hashTable, handle, record, true);
}

// Frees the held-back payment data and the record under one lock. The sub-provider's hash object
// is not touched; CPDestroyHash destroys it beforehand.
int CryptHash_Release(HCRYPTHASH handle, HCRYPTPROV owner)
{
    HashRecord record{};
    int rc = readHash(handle, owner, &record, true);
    if (rc != RECORD_OK)
        return rc;
    std::free(record.paymentData);
    HndTable_RemoveRecord(g_hashTable, static_cast<DWORD>(handle));
    if (!unlockTable(g_hashTable))
        return RECORD_RELEASE_FAILED;
    return RECORD_OK;
}

int CryptKey_Create(const KeyRecord* record, HCRYPTKEY* handle)
{
    return createRecord(g_keyTable, record, handle);
}

int CryptKey_Read(HCRYPTKEY handle, HCRYPTPROV owner, KeyRecord* record)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    int rc = readLocked(g_keyTable, static_cast<DWORD>(handle), record, false);
    if (rc != RECORD_OK)
        return rc;
    if (record->owner != owner) {
        // The read has already copied the record out, so a key of another context is wiped from
        // the caller's buffer before the refusal.
        std::memset(record, 0, sizeof *record);
        return RECORD_NOT_FOUND;
    }
    return RECORD_OK;
}

int CryptKey_Release(HCRYPTKEY handle, HCRYPTPROV owner)
{
    if (!fitsTable(handle))
        return RECORD_NOT_FOUND;
    return underTableLock(g_keyTable, [handle, owner]() -> int {
        KeyRecord record{};
        // The owner is compared under the same lock as the removal, so a context cannot remove
        // another one's key. The sub-provider's key in the record is not destroyed here.
        if (!HndTable_GetRecord(g_keyTable, static_cast<DWORD>(handle), &record) || record.owner != owner)
            return RECORD_NOT_FOUND;
        HndTable_RemoveRecord(g_keyTable, static_cast<DWORD>(handle));
        return RECORD_OK;
    });
}
