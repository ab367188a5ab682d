// Evaluation of a local proxy script through the PAC library (see zorvak/pac_eval.h).
#include "zorvak/pac_eval.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "win/errors.h"
#include "win/jsproxy.h"
#include "win/module.h"
#include "win/time.h"

using namespace win;

// The lock guards the results and the two flags, and changed announces done. The three inputs are
// filled in before the worker starts.
struct PacProxyRequest {
    std::string scriptPath;
    std::string url;
    std::string host;
    std::string answer;
    std::string error;
    std::string problem; // why the PAC library could not run the script, when it says so
    DWORD errorCode = 0; // the worker's system error, handed to the caller's thread
    // Cleared when the caller stops waiting; from then on store() drops whatever the worker
    // brings.
    bool callerWaiting = true;
    bool done = false;
    std::mutex lock;
    std::condition_variable changed;
};

void PacProxyRequest_Free(PacProxyRequest* request)
{
    if (!request) {
        return;
    }
    // Swapping with an empty temporary gives the memory back, which clear() need not do. No lock
    // is taken here, so nobody else may be using the request.
    std::string().swap(request->scriptPath);
    std::string().swap(request->url);
    std::string().swap(request->host);
    std::string().swap(request->answer);
    std::string().swap(request->error);
    std::string().swap(request->problem);
}

namespace {

// The PAC library and its two functions, looked up on first use and kept for the process.
std::mutex g_libraryLock;
// Read and written under g_libraryLock; workers copy the pointers to locals before they call
// through them.
HMODULE g_jsproxy = nullptr;
pfnInternetGetProxyInfo g_getProxyInfo = nullptr;
pfnInternetInitializeAutoProxyDll g_initialize = nullptr;
pfnZorvakGetProxyScriptProblem g_problem = nullptr; // optional: a library without it tells nothing

// Kept per thread like the system's last error, so parallel look-ups do not overwrite each other's
// reason.
thread_local std::string t_lastProblem; // of the last RunPacLookup on this thread

/// Stores the worker's result while the caller still waits for it.
void store(PacProxyRequest& request, const std::string* answer, const std::string* error, DWORD code = 0,
           const std::string& problem = {})
{
    std::lock_guard guard(request.lock);
    if (!request.callerWaiting) {
        return;
    }
    if (answer) {
        request.answer = *answer;
    }
    if (error) {
        request.error = *error;
        request.errorCode = code;
        request.problem = problem;
    }
    // Set under the lock and before the notification, so the woken caller finds its condition
    // true.
    request.done = true;
    request.changed.notify_all();
}

void storeError(PacProxyRequest& request, const std::string& text, DWORD code, const std::string& problem = {})
{
    store(request, nullptr, &text, code, problem);
}

/// Why the PAC library's last look-up on this thread could not run its script; empty when it
/// ran, or when the library does not say.
std::string libraryProblem(pfnZorvakGetProxyScriptProblem problem)
{
    if (!problem)
        return {};
    // Zeroed first, so a library that writes nothing yields an empty reason.
    char text[512] = {};
    problem(text, sizeof text);
    return text;
}

// Owns a share of the request, because the caller may time out and return while the script is
// still running. It finds the library functions, copies the inputs, runs the script and hands the
// outcome to store().
void PacWorkerThread(std::shared_ptr<PacProxyRequest> request)
{
    pfnInternetGetProxyInfo getProxyInfo = nullptr;
    pfnInternetInitializeAutoProxyDll initialize = nullptr;
    pfnZorvakGetProxyScriptProblem problem = nullptr;
    {
        // Held while loading, so that simultaneous first look-ups load the library once, and
        // released before the script runs, so that a slow script does not block other workers
        // here.
        std::lock_guard guard(g_libraryLock);
        if (!g_jsproxy) {
            g_jsproxy = LoadLibraryA("jsproxy.dll");
            if (!g_jsproxy) {
                DWORD e = GetLastError();
                storeError(*request, "LoadLibrary failed to load jsproxy.dll with error:" + std::to_string(e), e);
                return;
            }
        }
        // Each pointer is tested on its own: after a failed look-up the next evaluation retries
        // just what is still missing.
        if (!g_getProxyInfo) {
            g_getProxyInfo = procAddress<pfnInternetGetProxyInfo>(g_jsproxy, "InternetGetProxyInfo");
            if (!g_getProxyInfo) {
                DWORD e = GetLastError();
                storeError(*request, "GetProcAddress failed to find InternetGetProxyInfo, error: " + std::to_string(e), e);
                return;
            }
        }
        if (!g_initialize) {
            g_initialize = procAddress<pfnInternetInitializeAutoProxyDll>(g_jsproxy, "InternetInitializeAutoProxyDll");
            if (!g_initialize) {
                DWORD e = GetLastError();
                storeError(*request,
                           "GetProcAddress failed to find InternetInitializeAutoProxyDll with error: " + std::to_string(e), e);
                return;
            }
        }
        if (!g_problem) {
            g_problem = procAddress<pfnZorvakGetProxyScriptProblem>(g_jsproxy, ZORVAK_GET_PROXY_SCRIPT_PROBLEM);
        }
        getProxyInfo = g_getProxyInfo;
        initialize = g_initialize;
        problem = g_problem;
    }
    // Local copies, because both library functions are given writable pointers to them and run
    // without the request's lock.
    std::string path, url, host;
    {
        std::lock_guard guard(request->lock);
        path = request->scriptPath;
        url = request->url;
        host = request->host;
    }
    // The time limit covers loading the script as well as running it.
    auto start = std::chrono::steady_clock::now();
    if (!initialize(0, path.data(), nullptr, nullptr, nullptr)) {
        DWORD e = GetLastError();
        storeError(*request, "InternetInitializeAutoProxyDll failed, error: " + std::to_string(e), e);
        return;
    }
    char* answer = nullptr;
    DWORD answerLength = 0;
    BOOL ok = getProxyInfo(url.c_str(), static_cast<DWORD>(url.size()), host.data(), static_cast<DWORD>(host.size()),
                           &answer, &answerLength);
    // Saved at once, before the calls below can change it. The reason is also asked for here, on
    // the worker, since the library keeps it per thread.
    DWORD lastError = GetLastError();
    const std::string why = ok ? std::string() : libraryProblem(problem);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A later outcome is not stored at all: after an evaluation of 12 seconds the caller goes on
    // waiting until its 15 seconds are over and reports a timeout.
    if (elapsed <= std::chrono::milliseconds(PAC_ANSWER_LIMIT_MS)) {
        if (ok) {
            // The length bounds the copy, so the answer needs no terminator. Success with a null
            // answer becomes an empty text.
            std::string text = answer ? std::string(answer, strnlen(answer, answerLength)) : std::string();
            store(*request, &text, nullptr);
        } else {
            storeError(*request, "InternetGetProxyInfo  failed: lastError: " + std::to_string(lastError), lastError, why);
        }
    }
    // The answer comes from the process heap and is released here even when it was too late to be
    // stored.
    if (answer) {
        HeapFree(GetProcessHeap(), 0, answer);
    }
}

std::string hostOf(const char* url)
{
    const char* start = std::strstr(url, "://");
    if (!start) {
        return {};
    }
    start += 3;
    std::string host(start, std::strcspn(start, "/"));
    return host.substr(0, host.find(':'));
}

bool startsWith(const std::string& text, const char* word)
{
    return text.compare(0, std::strlen(word), word) == 0;
}

} // namespace

void ParsePacProxyList(const std::string& answer, const std::string& prefix, std::vector<std::string>& outEntries)
{
    outEntries.clear();
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = answer.find(';', start);
        pieces.push_back(answer.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string piece;
        // White space goes everywhere, not just at the ends, so "PROXY a:1" becomes "PROXYa:1" and
        // the address starts right after the five letters of the keyword.
        for (char c : pieces[i]) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
                piece += c;
            }
        }
        if (i == 0 && startsWith(piece, "DIRECT")) {
            return;
        }
        if (startsWith(piece, "PROXY")) {
            outEntries.push_back(prefix + piece.substr(5));
        } else if (startsWith(piece, "DIRECT")) {
            outEntries.push_back(piece.substr(6));
        } else if (piece.empty()) {
            outEntries.push_back(piece);
        }
        // SOCKS, SOCKS4, SOCKS5, HTTP, HTTPS entries: not a proxy these clients can speak to.
    }
}

bool RunPacLookup(const std::string& scriptPath, const std::string& url, const std::string& host,
                  std::vector<std::string>& outEntries, std::string& outError)
{
    // Cleared first, so a success or a timeout does not show the reason of an earlier failure.
    t_lastProblem.clear();
    auto request = std::make_shared<PacProxyRequest>();
    request->scriptPath = scriptPath;
    request->url = url;
    request->host = host;
    try {
        // Detached, since a running script cannot be stopped: after a timeout the worker finishes
        // alone and its share keeps the request alive.
        std::thread(PacWorkerThread, request).detach();
    } catch (const std::system_error& e) {
        outEntries.clear();
        outError = std::string("cannot start the evaluation thread: ") + e.what();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::unique_lock guard(request->lock);
    // The wait releases the lock so that the worker can store. The condition covers a worker that
    // finished before the wait began, and wake-ups without a result.
    bool finished = request->changed.wait_for(guard, std::chrono::milliseconds(PAC_WAIT_MS),
                                              [&] { return request->done; });
    // Still under the lock, so a worker that comes later sees the change and leaves the request
    // alone.
    request->callerWaiting = false;
    if (finished && !request->error.empty()) {
        outEntries.clear();
        outError = request->error;
        t_lastProblem = request->problem;
        // The last error belongs to a thread; the worker's code has to be set again here for the
        // caller to read it.
        SetLastError(request->errorCode);
        return false;
    }
    if (!finished) {
        outEntries.clear();
        outError = "procesing time exceeding 15 sec";
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    ParsePacProxyList(request->answer, "", outEntries);
    return true;
}

std::string PacLookupProblem()
{
    return t_lastProblem;
}

int ZOR_GetPACFileProxyInfo(const char* scriptPath, const char* url, char** outList, char** outError)
{
    // Unusable arguments give 0 without an error text, and the outputs are not touched.
    if (!scriptPath || !url || !outList || !std::strstr(url, "://")) {
        return 0;
    }
    std::string host = hostOf(url);
    if (host.empty()) {
        return 0;
    }
    int result = 1;
    try {
        std::vector<std::string> entries;
        std::string error;
        if (!RunPacLookup(scriptPath, url, host, entries, error)) {
            if (outError) {
                std::string text = "ZOR_GetPACFileProxyInfo failed, Details " + error;
                *outError = strdup(text.c_str());
            }
            return 0;
        }
        if (!entries.empty()) {
            // Three zero bytes follow the entries: the single entry "a:1" takes 4 bytes with its
            // terminator, so 7 are allocated.
            size_t size = 3;
            for (const std::string& e : entries) {
                size += e.size() + 1;
            }
            auto* list = static_cast<char*>(std::calloc(size, 1));
            if (!list) {
                throw std::bad_alloc();
            }
            char* at = list;
            for (const std::string& e : entries) {
                std::memcpy(at, e.c_str(), e.size() + 1);
                at += e.size() + 1;
            }
            *outList = list;
        }
    } catch (const std::bad_alloc&) {
        if (outError) {
            *outError = strdup("ZOR_GetPACFileProxyInfo unhandled exception");
        }
    }
    return result;
}
