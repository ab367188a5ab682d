// Loading and unloading of the provider library: trace settings, locks, the shared reader
// table, the handle tables and the crypto library.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "verified_certificates.h"
#include "card_services.h"
#include "certificate_store.h"
#include "frame.h"
#include "provider_hooks.h"
#include "win/cspdk.h"
#include "win/errors.h"
#include "win/mapping.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/version.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/trace.h"

using namespace win;

DWORD LocalNamespaceOnly = 0;
HMODULE ProviderModule = nullptr;
std::atomic<SCARDCONTEXT> ProviderCardContext{0};
std::atomic<BOOL> ProviderCardContextReady{FALSE};
CRITICAL_SECTION CardDecryptionLock;
CRITICAL_SECTION IntroDialogLock;
CRITICAL_SECTION PaymentSigningLock;

namespace {

HANDLE g_readerInfoMapping = nullptr;
bool g_locksReady = false;

const char* reasonName(DWORD reason)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return "DLL_PROCESS_ATTACH";
    case DLL_PROCESS_DETACH:
        return "DLL_PROCESS_DETACH";
    case DLL_THREAD_ATTACH:
        return "DLL_THREAD_ATTACH";
    case DLL_THREAD_DETACH:
        return "DLL_THREAD_DETACH";
    default:
        return "";
    }
}

/// "a.b.c.d" of the library's own file, or an empty text.
std::string fileVersionText(HMODULE module)
{
    char path[MAX_PATH + 1] = {};
    if (GetModuleFileNameA(module, path, MAX_PATH) == 0)
        return {};
    DWORD size = GetFileVersionInfoSizeA(path, nullptr);
    if (size == 0)
        return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(path, 0, size, block.data()))
        return {};
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return {};
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                  info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    return text;
}

/// Opens or creates the reader-table mutex under one name.
HANDLE openOrCreateMutex(const char* name)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (mutex)
        return mutex;
    // No security attributes: the object gets the default descriptor of the process, which
    // lets only the current user in.
    return CreateMutexA(nullptr, FALSE, name);
}

void closeReaderTable()
{
    if (ReaderInfos) {
        UnmapViewOfFile(ReaderInfos);
        ReaderInfos = nullptr;
    }
    if (g_readerInfoMapping) {
        CloseHandle(g_readerInfoMapping);
        g_readerInfoMapping = nullptr;
    }
}

void deleteLocks()
{
    if (!g_locksReady)
        return;
    DeleteCriticalSection(&CardDecryptionLock);
    DeleteCriticalSection(&IntroDialogLock);
    DeleteCriticalSection(&PaymentSigningLock);
    g_locksReady = false;
}

/// Undoes a failed attach: nothing of it stays behind.
BOOL failAttach(const char* callText)
{
    closeReaderTable();
    if (ReaderInfoMutex) {
        CloseHandle(ReaderInfoMutex);
        ReaderInfoMutex = nullptr;
    }
    TraceLeave(callText, 0);
    deleteLocks();
    return FALSE;
}

/// Opens the shared reader table under its mutex; 0, or FALSE after the trace lines.
bool openReaderTable(const char* callText)
{
    LocalNamespaceOnly = 0;
    ReaderInfoMutex = openOrCreateMutex(READER_INFO_MUTEX_NAME);
    if (!ReaderInfoMutex) {
        char line[128];
        std::snprintf(line, sizeof line, "CreateMutex  in Global namespace  with empty DACL for reader infos %lu",
                      static_cast<unsigned long>(GetLastError()));
        TraceInfo(line);
        ReaderInfoMutex = openOrCreateMutex(READER_INFO_MUTEX_LOCAL_NAME);
        if (!ReaderInfoMutex) {
            std::snprintf(line, sizeof line, "CreateMutex with empty DACL for reader infos %lu",
                          static_cast<unsigned long>(GetLastError()));
            TraceError(line);
            return false;
        }
        LocalNamespaceOnly = 1;
    }
    TraceInfo("Reader Infos mutex created");

    // Bounded: a process that died or hangs while holding the mutex must not keep every later
    // program from loading the provider for good.
    DWORD wait = WaitForSingleObject(ReaderInfoMutex, READER_INFO_WAIT_MS);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        TraceFailedCall("Wait mutex for Reader Infos error", wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError());
        return false;
    }
    g_readerInfoMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, READER_INFO_MAPPING_SIZE,
                                               READER_INFO_MAPPING_NAME);
    if (!g_readerInfoMapping) {
        TraceFailedCall("CreateFileMapping", GetLastError());
        ReleaseMutex(ReaderInfoMutex);
        return false;
    }
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    void* view = MapViewOfFile(g_readerInfoMapping, FILE_MAP_WRITE, 0, 0, READER_INFO_MAPPING_SIZE);
    if (!view) {
        TraceFailedCall("MapViewOfFile", GetLastError());
        ReleaseMutex(ReaderInfoMutex);
        return false;
    }
    // The first process of the session starts an empty table.
    if (!existed)
        std::memset(view, 0, READER_INFO_MAPPING_SIZE);
    ReaderInfos = static_cast<ReaderInfoTable*>(view);
    ReleaseMutex(ReaderInfoMutex);
    (void)callText;
    return true;
}

void initCryptoLibrary()
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
}

BOOL processAttach(HINSTANCE instance, const char* callText)
{
    TraceSetModule(TRACE_MODULE_PROVIDER);
    TraceInit();

    InitializeCriticalSection(&CardDecryptionLock);
    InitializeCriticalSection(&IntroDialogLock);
    InitializeCriticalSection(&PaymentSigningLock);
    g_locksReady = true;
    InstallContractTypeLookups();

    std::string entry = std::string(callText) + ", DLL version is " + fileVersionText(instance) +
                        ", provider name: " + PROVIDER_NAME;
    TraceEnter(entry.c_str());

    if (!openReaderTable(callText))
        return failAttach(callText);
    ProviderDumpReaderTable();
    ProviderDialogLocksSetUp();

    const char* failedCall = nullptr;
    DWORD failedCode = 0;
    if (CreateHandleTables(&failedCall, &failedCode) != 0) {
        TraceFailedCall(failedCall, failedCode);
        ProviderDialogLocksTearDown();
        return failAttach(callText);
    }

    initCryptoLibrary();

    RegisterSystemCardLibraryName();
    ProviderModule = instance;
    InstallCardServices();
    ProviderClearLastCardRecord();
    TraceLeave(callText, 1);
    return TRUE;
}

BOOL processDetach(const char* callText)
{
    // The library goes away right after a call that failed: its caller reads that call's error
    // after the unload, so the unload's own work must not change it.
    const DWORD outcome = GetLastError();
    struct KeepLastError {
        DWORD code;
        ~KeepLastError() { SetLastError(code); }
    } keep{outcome};
    TraceEnter(callText);
    RemoveCardServices();
    closeReaderTable();
    HndTable_DestroyAll();
    ForgetVerifiedCertificates();
    // The process's PC/SC context goes with the library: nothing can use it after the unload.
    if (ProviderCardContextReady) {
        SCardReleaseContext(ProviderCardContext);
        ProviderCardContext = 0;
        ProviderCardContextReady = FALSE;
    }
    TraceLeave(callText, 1);
    deleteLocks();
    if (ReaderInfoMutex) {
        CloseHandle(ReaderInfoMutex);
        ReaderInfoMutex = nullptr;
    }
    ProviderDialogLocksTearDown();
    return TRUE;
}

} // namespace

ZORVAK_CSP_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    char callText[297];
    std::snprintf(callText, sizeof callText, "%s(%s)", "DllMain", reasonName(reason));
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return processAttach(instance, callText);
    case DLL_PROCESS_DETACH:
        return processDetach(callText);
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH:
        TraceEnter(callText);
        TraceLeave(callText, 1);
        return TRUE;
    default:
        TraceEnter(callText);
        TraceLeave(callText, 0);
        return FALSE;
    }
}
