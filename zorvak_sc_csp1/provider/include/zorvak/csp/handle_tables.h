// The provider's handle tables and the records behind context, hash and key handles.
//
// Every handle the provider gives out is a small number issued by one of three tables ('P'
// contexts, 'H' hashes, 'K' keys). A table keeps a private copy of a fixed-size record per
// handle; an operation copies the record out, works on its copy and copies it back under the
// table's mutex. Lock order where both are held: 'P' before 'H'.
#pragma once

#include "win/types.h"
#include "win/wincrypt_base.h"
#include "zorvak/card/provider_record.h"

// ---- the records ----------------------------------------------------------------------------------
// ProviderRecord (one per context) is declared with the card access, which reads and fills it.

/// One hash object (CPCreateHash).
struct HashRecord {
    win::HCRYPTPROV owner;         // the context that created the hash
    win::HCRYPTPROV subProvider;   // that context's software provider context
    win::HCRYPTHASH subHash;       // the hash object there
    win::DWORD paymentSigned;      // 1 once the payment hash was signed; more data is refused
    win::ALG_ID algId;
    win::DWORD markerChecked;      // 1 once 32 bytes were there to look for the payment marker
    win::DWORD isPayment;          // 1 when the data began with the payment marker
    win::BYTE* paymentData;        // data held back instead of being hashed
    win::DWORD paymentDataLength;
};

/// One key handle: a session key in the software provider, or one of the card's key pairs.
struct KeyRecord {
    win::HCRYPTPROV owner;
    win::HCRYPTKEY subKey;         // 0 for a card key
    win::DWORD keySpec;            // card key: AT_KEYEXCHANGE or AT_SIGNATURE; session key: 0 or its ALG_ID
};

// ---- the generic table (no locking: callers hold the table's mutex) --------------------------------

/// 1 on success, 0 otherwise.
int HndTable_CreateTable(char tag, win::HANDLE mutex, win::DWORD recordSize, win::DWORD* tableNumber);
int HndTable_AddRecord(win::DWORD table, const void* record, win::DWORD* handle);
int HndTable_GetRecord(win::DWORD table, win::DWORD handle, void* record);
int HndTable_SetRecord(win::DWORD table, win::DWORD handle, const void* record);
int HndTable_RemoveRecord(win::DWORD table, win::DWORD handle);
/// The index of the slot in use that holds the handle (first match).
int HndTable_FindSlot(win::DWORD table, win::DWORD handle, win::DWORD* index);
/// The table with the tag, or 0.
win::DWORD HndTable_FindTable(char tag);
/// Frees every stored record and slot array (process detach).
int HndTable_DestroyAll();
/// The mutex given to the table, or nullptr.
win::HANDLE HndTable_GetMutex(win::DWORD table);
/// Allocated slots of the table (0 for no table); for diagnostics and tests.
win::DWORD HndTable_Capacity(win::DWORD table);

// ---- record operations ------------------------------------------------------------------------------

/// Results of the record operations.
enum RecordResult : int {
    RECORD_OK = 0,
    RECORD_NOT_FOUND = 1,       // no table, no such handle, or another context's record
    RECORD_WRITE_FAILED = 3,
    RECORD_STORE_FAILED = 8,
    RECORD_WAIT_FAILED = 9,
    RECORD_RELEASE_FAILED = 10,
};

/// Creates the three tables in the order 'H', 'P', 'K', each with a new unnamed mutex. 0, or
/// the failed step's name in *failedCall with its code in *failedCode.
int CreateHandleTables(const char** failedCall, win::DWORD* failedCode);

int CryptProv_Create(const ProviderRecord* record, win::HCRYPTPROV* handle);
int CryptProv_Read(win::HCRYPTPROV handle, ProviderRecord* record);
/// As CryptProv_Read; on success the 'P' mutex stays held.
int CryptProv_ReadLocked(win::HCRYPTPROV handle, ProviderRecord* record);
int CryptProv_Replace(win::HCRYPTPROV handle, const ProviderRecord* record);
/// Copies the record in and releases the 'P' mutex left held by CryptProv_ReadLocked (also when
/// the copy fails).
int CryptProv_ReplaceLocked(win::HCRYPTPROV handle, const ProviderRecord* record);
/// Frees the record's heap fields and removes it.
int CryptProv_Release(win::HCRYPTPROV handle);
int CryptProv_CleanExtendedError(win::HCRYPTPROV handle);
/// Drops the card data of the caller's copy of a record read with CryptProv_ReadLocked. The copy
/// goes back with the caller's one CryptProv_ReplaceLocked while it still holds the 'P' mutex:
/// no record is written twice, so a second write can neither take 'P' while 'H' is held nor
/// put back heap fields that another thread has replaced in the meantime.
void ProviderRecord_DropCardData(ProviderRecord* record);
/// Frees the heap fields of a record that never reached the table.
void ProviderRecord_FreeFields(ProviderRecord* record);

int CryptHash_Create(const HashRecord* record, win::HCRYPTHASH* handle);
int CryptHash_Read(win::HCRYPTHASH handle, win::HCRYPTPROV owner, HashRecord* record);
int CryptHash_ReadLocked(win::HCRYPTHASH handle, win::HCRYPTPROV owner, HashRecord* record);
int CryptHash_ReplaceLocked(win::HCRYPTHASH handle, const HashRecord* record);
int CryptHash_Release(win::HCRYPTHASH handle, win::HCRYPTPROV owner);

int CryptKey_Create(const KeyRecord* record, win::HCRYPTKEY* handle);
int CryptKey_Read(win::HCRYPTKEY handle, win::HCRYPTPROV owner, KeyRecord* record);
int CryptKey_Release(win::HCRYPTKEY handle, win::HCRYPTPROV owner);

/// The mutexes of the 'P' and 'H' tables, for failure paths after a ...ReadLocked.
win::HANDLE CryptProv_Mutex();
win::HANDLE CryptHash_Mutex();
