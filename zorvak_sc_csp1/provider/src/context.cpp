// Context acquisition and release.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "frame.h"
#include "provider_hooks.h"
#include "win/capi.h"
#include "win/cspdk.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/module.h"
#include "win/session.h"
#include "win/text.h"
#include "win/winscard.h"
#include "zorvak/csp/containers.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/card_transaction.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// CRYPT_NEWKEYSET and CRYPT_DELETEKEYSET lie inside this mask, so they pass the general flag test
// and are refused later with their own error codes.
constexpr DWORD kAcceptedAcquireFlags = 0xF0000078;
constexpr DWORD kContainerTextSize = 520;

// Serialises establishing and renewing the process-wide PC/SC context, so that two threads cannot
// each create one. It is not recursive: a function holding it must not call another that takes it.
std::mutex g_cardContextLock;

/// The software provider every context opens as its sub-provider.
const char* subProviderName()
{
    // Windows XP reports version 5.1 and registers this provider under a different name. When the
    // version query fails, the general name is used.
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version) && version.dwMajorVersion == 5 && version.dwMinorVersion == 1)
        return MS_ENH_RSA_AES_PROV_XP_A;
    return MS_ENH_RSA_AES_PROV_A;
}

/// Whether the smart-card library in use is the system's own. 0 or NTE_FAIL.
DWORD checkSystemCardLibrary()
{
    const char* libraryName = "winscard.dll";
    // Loading by bare name yields the module of that name already in the process, so the path read
    // below is that of the library in use. FreeLibrary gives back only the reference added here.
    HMODULE module = LoadLibraryA(libraryName);
    if (!module) {
        std::string name = std::string("LoadLibrary(") + libraryName + ")";
        TraceFailedCall(name.c_str(), GetLastError());
        return NTE_FAIL;
    }
    char fileName[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(module, fileName, MAX_PATH);
    // The error code is taken before FreeLibrary, which may change it.
    DWORD code = GetLastError();
    FreeLibrary(module);
    if (length == 0) {
        TraceFailedCall("GetModuleFileName", code);
        return NTE_FAIL;
    }
    char systemDirectory[MAX_PATH + 1] = {};
    UINT directoryLength = GetSystemDirectoryA(systemDirectory, MAX_PATH);
    // A result above the buffer size is the size needed, not a success, so it counts as a failure
    // too.
    if (directoryLength == 0 || directoryLength > MAX_PATH) {
        TraceFailedCall("GetSystemDirectory", GetLastError());
        return NTE_FAIL;
    }
    std::string expected(systemDirectory);
    // The system directory normally comes without a trailing backslash: "C:\Windows\System32"
    // becomes "C:\Windows\System32\winscard.dll" before the comparison, which ignores case as
    // Windows paths do.
    if (expected.empty() || expected.back() != '\\')
        expected += '\\';
    expected += libraryName;
    if (!equalsNoCase(expected, fileName)) {
        TraceErrorF("The used %s is not located in %s.", libraryName, systemDirectory);
        return NTE_FAIL;
    }
    return 0;
}

/// Establishes the process's PC/SC context on first use. 0 or the code the call ends with. A
/// verify-only context needs no card: without the smart-card service it is made all the same
/// (a later acquisition establishes the PC/SC context once the service runs).
DWORD ensureCardContext(ProviderRecord& record, bool verifyOnly)
{
    // The lock is held through the whole set-up, so a second thread waits and then finds the
    // context ready.
    std::lock_guard<std::mutex> lock(g_cardContextLock);
    if (ProviderCardContextReady)
        return 0;
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    // The ready flag stays FALSE here, which is what makes the next acquisition try again.
    if (rc != SCARD_S_SUCCESS && verifyOnly) {
        TraceFailedCallIgnored("SCardEstablishContext", static_cast<DWORD>(rc));
        return 0;
    }
    if (rc != SCARD_S_SUCCESS) {
        ProviderShowErrorHelp("SCardErr", &record);
        TraceFailedCall("SCardEstablishContext", static_cast<DWORD>(rc));
        return NTE_FAIL;
    }
    // Only a context on the system's own smart-card library is kept; this call made it, so
    // this call also gives it back when the library is another one.
    if (checkSystemCardLibrary() != 0) {
        SCardReleaseContext(context);
        return NTE_FAIL;
    }
    // The handle is stored before the flag, so code that reads the flag without the lock never
    // sees it set while the handle is still 0.
    ProviderCardContext = context;
    ProviderCardContextReady = TRUE;
    return 0;
}

} // namespace

// Takes the context the failed call used and that call's result. True means ProviderCardContext
// now holds a different context and the call can be repeated with it; false means the result was
// not a stale context, none had been set up, or a new one could not be established.
bool RenewCardContext(SCARDCONTEXT used, LONG failed)
{
    if (!zorvak::IsStaleContextResult(failed))
        return false;
    std::lock_guard<std::mutex> lock(g_cardContextLock);
    if (!ProviderCardContextReady)
        return false;
    if (ProviderCardContext != used)
        return true; // another thread has renewed it already
    SCARDCONTEXT context = 0;
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall("SCardEstablishContext (renewal)", static_cast<DWORD>(rc));
        return false;
    }
    TraceInfoF("PC/SC context no longer known to the service (0x%08lX): established again",
               static_cast<unsigned long>(static_cast<DWORD>(failed)));
    // The old context is given up only once its replacement exists; when establishing fails, the
    // stored handle stays as it was.
    SCardReleaseContext(used);
    ProviderCardContext = context;
    return true;
}

// Probes the stored context with a cheap call and replaces it if the service no longer knows it,
// before any real card work depends on it.
void RenewStaleCardContext()
{
    SCARDCONTEXT used = 0;
    {
        std::lock_guard<std::mutex> lock(g_cardContextLock);
        if (!ProviderCardContextReady)
            return;
        // The handle is copied inside this inner block so that the lock is free again before
        // RenewCardContext takes it; holding it across that call would deadlock.
        used = ProviderCardContext;
    }
    DWORD size = 0;
    // A null buffer asks only for the length of the reader list. Failures unrelated to the
    // context, such as no reader being present, are filtered out by RenewCardContext.
    const LONG rc = SCardListReadersA(used, nullptr, nullptr, &size);
    if (rc != SCARD_S_SUCCESS)
        RenewCardContext(used, rc);
}

namespace {

// Returns a malloc'ed copy including the terminating zero, or null when memory runs out. The text
// itself must not be null.
char* copyText(const char* text)
{
    std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

void traceAcquireArguments(HCRYPTPROV* phProv, const char* container, DWORD dwFlags, PVTableProvStruc pVTable)
{
    if (!TraceEnabled())
        return;
    if (phProv)
        TraceArgumentF("phProv=0x%08lx", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(phProv)));
    else
        TraceArgument("phProv=NULL");
    TraceArgumentF("ptzContainer=%s", container ? container : "NULL");
    TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    if (pVTable) {
        TraceArgumentF("pVTable->dwProvType=%d", static_cast<int>(pVTable->dwProvType));
        TraceArgumentF("pVTable->pszProvName=%.64s", pVTable->pszProvName ? pVTable->pszProvName : "");
        TraceArgumentF("pVTable->FuncReturnhWnd=0x%08lx",
                       static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pVTable->FuncReturnhWnd)));
    } else {
        TraceArgument("pVTable=NULL");
    }
}

/// The acquisition itself; the record is filled as far as it got (the caller cleans up).
DWORD acquire(HCRYPTPROV* phProv, const char* container, DWORD dwFlags, PVTableProvStruc pVTable,
              ProviderRecord& record)
{
    if (!phProv || !pVTable)
        return static_cast<DWORD>(E_POINTER);
    if (dwFlags & ~kAcceptedAcquireFlags) {
        TraceError("Invalid dwFlags value");
        return NTE_BAD_FLAGS;
    }
    // Set before ensureCardContext, which hands the record to ProviderShowErrorHelp when the card
    // service cannot be reached.
    record.silent = (dwFlags & CRYPT_SILENT) ? 1 : 0;
    if (DWORD rc = ensureCardContext(record, (dwFlags & CRYPT_VERIFYCONTEXT) != 0); rc != 0)
        return rc;
    record.verifyContext = (dwFlags & CRYPT_VERIFYCONTEXT) ? 1 : 0;
    if (dwFlags & CRYPT_NEWKEYSET) {
        TraceError("Flag CRYPT_NEWKEYSET is not allowed");
        return NTE_EXISTS;
    }
    if (dwFlags & CRYPT_DELETEKEYSET) {
        TraceError("Flag CRYPT_DELETEKEYSET is not allowed");
        return NTE_PERM;
    }
    // Only the pointer is stored here, not a copy of the table.
    record.provCallbacks = pVTable;

    char name[kContainerTextSize] = {};
    char reader[kContainerTextSize] = {};
    // A null container leaves both parts empty, so the context is made without reader or
    // certificate. A path ending in a backslash, such as "\\.\Reader 1\", gives a reader but no
    // name.
    if (!SplitContainerPath(container, name, sizeof name, reader, sizeof reader)) {
        TraceErrorF("Invalid container name (%.200s)", container ? container : "");
        return NTE_BAD_KEYSET_PARAM;
    }
    if (reader[0] != '\0') {
        record.readerName = copyText(reader);
        if (!record.readerName)
            return TraceOutOfMemory();
    }
    if (name[0] != '\0') {
        // This check has to come before the store search, which relies on the lengths it
        // guarantees.
        if (!IsValidContainerName(name)) {
            TraceErrorF("Invalid container name (%s)", name);
            return NTE_BAD_KEYSET_PARAM;
        }
        char userId[681] = {};
        BYTE* der = nullptr;
        DWORD derLength = 0;
        if (!FindContainerCertificate(name, &der, &derLength, userId, sizeof userId))
            return NTE_KEYSET_NOT_DEF;
        // The certificate goes into the record at once, so the caller's cleanup covers it if a
        // later step fails.
        record.containerCert = der;
        record.containerCertLength = derLength;
        record.containerName = copyText(name);
        if (!record.containerName)
            return TraceOutOfMemory();
    }

    HCRYPTPROV sub = 0;
    // CRYPT_VERIFYCONTEXT opens the sub-provider without a persistent key container, so nothing is
    // left on disk and no container name is needed.
    if (!CryptAcquireContextA(&sub, nullptr, subProviderName(), PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        DWORD code = GetLastError();
        TraceFailedCall("CryptAcquireContext", code);
        // A last error of 0 would read as success to the caller, hence the fallback to NTE_FAIL.
        return code ? code : NTE_FAIL;
    }
    record.subProvider = sub;
    char subName[129] = {};
    DWORD subNameSize = sizeof subName - 1;
    // The name serves the trace alone, so a failed query does not fail the acquisition.
    if (CryptGetProvParam(sub, PP_NAME, reinterpret_cast<BYTE*>(subName), &subNameSize, 0))
        TraceInfoF("Sub-CSP is %s", subName);
    else
        TraceFailedCallIgnored("CryptGetProvParam(PP_NAME)", GetLastError());

    HCRYPTPROV handle = 0;
    // Creating the handle is the last step that can fail, so no handle has to be undone, and
    // *phProv is written only on success.
    if (int rc = CryptProv_Create(&record, &handle); rc != 0) {
        TraceFailedCall("CryptProv_Create", static_cast<DWORD>(rc));
        return NTE_FAIL;
    }
    *phProv = handle;
    TraceOutputF("*phProv=%lu", static_cast<unsigned long>(handle));
    return 0;
}

} // namespace

ZORVAK_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                        PVTableProvStruc pVTable)
{
    char* container = nullptr;
    if (szContainer) {
        container = copyText(szContainer);
        if (!container) {
            TraceOutOfMemory();
            // The frame that normally reports the result does not exist yet, so the error is set
            // directly.
            SetLastError(NTE_NO_MEMORY);
            return FALSE;
        }
    }
    EntryFrame frame("CPAcquireContext");
    traceAcquireArguments(phProv, container, dwFlags, pVTable);
    // Zeroed so that the cleanup can tell what acquire set up from what it never reached.
    ProviderRecord record{};
    DWORD rc = acquire(phProv, container, dwFlags, pVTable, record);
    if (rc != 0) {
        // Only what this call set up is given back.
        if (record.subProvider)
            CryptReleaseContext(record.subProvider, 0);
        ProviderRecord_FreeFields(&record);
    }
    // acquire copies the name and reader out of this text, so the record does not point into it
    // and it can go on success as well as on failure.
    std::free(container);
    return frame.finish(rc);
}

ZORVAK_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    EntryFrame frame("CPReleaseContext");
    TraceArgumentF("hProv=%lu", static_cast<unsigned long>(hProv));
    TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    if (hProv == 0)
        return frame.finish(static_cast<DWORD>(E_HANDLE));
    // The previous call's extended error is cleared before the flags are examined, so even a call
    // refused for its flags starts from a clean state.
    if (DWORD rc = CleanExtendedErrorChecked(hProv); rc != 0)
        return frame.finish(rc);
    if (dwFlags != 0) {
        // The context stays; the caller learns why.
        TraceError("Invalid dwFlags value");
        return frame.finish(NTE_BAD_FLAGS);
    }
    ProviderRecord record{};
    if (int rc = CryptProv_Read(hProv, &record); rc != 0) {
        TraceFailedCall("CryptProv_Read", static_cast<DWORD>(rc));
        return frame.finish(NTE_BAD_UID);
    }
    // The sub-provider goes first, while the record still holds its handle. If that release fails,
    // the function returns early and the context stays in the table.
    if (record.subProvider && !CryptReleaseContext(record.subProvider, 0)) {
        DWORD code = GetLastError();
        TraceFailedCall("CryptReleaseContext", code);
        return frame.finish(code ? code : NTE_FAIL);
    }
    if (int rc = CryptProv_Release(hProv); rc != 0) {
        TraceFailedCall("CryptProv_Release", static_cast<DWORD>(rc));
        return frame.finish(static_cast<DWORD>(rc));
    }
    return frame.finish(0);
}
