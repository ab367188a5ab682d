// The PAC library (see win/jsproxy.h): exports InternetInitializeAutoProxyDll and
// InternetGetProxyInfo with the Windows signatures and error codes.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "win/base.h"
#include "win/errors.h"
#include "win/jsproxy.h"
#include "win/machine.h"
#include "win/pac_engine.h"

using namespace win;

namespace {

// The script belongs to the thread that loaded it: initialisation and look-up must happen on the
// same thread.
thread_local std::string t_script;
thread_local bool t_initialised = false;
thread_local std::string t_problem; // why this thread's last look-up could not run its script

bool readFile(const char* path, std::string& out)
{
    std::ifstream in(win::hostPath(path), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Assigned only once the file is open, so a failed open leaves out untouched.
    out = text.str();
    return true;
}

} // namespace

// A script in memory takes precedence over the file. Its text ends at the first zero or at the
// given size, whichever comes first.
extern "C" BOOL InternetInitializeAutoProxyDll(DWORD, LPSTR downloadedTempFile, LPSTR, void*,
                                               AUTO_PROXY_SCRIPT_BUFFER* scriptBuffer)
{
    std::string script;
    if (scriptBuffer && scriptBuffer->lpszScriptBuffer) {
        script.assign(scriptBuffer->lpszScriptBuffer,
                      strnlen(scriptBuffer->lpszScriptBuffer, scriptBuffer->dwScriptBufferSize));
    } else if (!downloadedTempFile || !readFile(downloadedTempFile, script)) {
        // Also disables a script loaded earlier, so later look-ups fail instead of using the old
        // one.
        t_initialised = false;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    t_script = std::move(script);
    t_initialised = true;
    return TRUE;
}

extern "C" BOOL InternetGetProxyInfo(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength,
                                     LPSTR* proxyHostName, LPDWORD proxyHostNameLength)
{
    // Cleared before the checks, so a call that fails early does not report an older problem.
    t_problem.clear();
    if (!url || !hostName || !proxyHostName || !proxyHostNameLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!t_initialised) {
        SetLastError(JSPROXY_E_SCRIPT);
        return FALSE;
    }
    std::string u(url, strnlen(url, urlLength));
    std::string h(hostName, strnlen(hostName, hostNameLength));
    auto deadline = std::chrono::steady_clock::now() + pac::timeLimit(JSPROXY_SCRIPT_LIMIT_MS);
    pac::Result r = pac::evaluate(t_script, u, h, deadline);
    if (!r.ok) {
        // Only an evaluator failure is kept; the script's own error text goes no further.
        if (r.evaluatorFailed)
            t_problem = r.error;
        SetLastError(r.timedOut ? ERROR_TIMEOUT : r.outOfMemory ? ERROR_NOT_ENOUGH_MEMORY : JSPROXY_E_SCRIPT);
        return FALSE;
    }
    // Allocated with malloc because the caller releases it with GlobalFree, which calls free.
    auto* answer = static_cast<char*>(std::malloc(r.answer.size() + 1));
    if (!answer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The terminator is copied and counted: "DIRECT" gives a length of 7.
    std::memcpy(answer, r.answer.c_str(), r.answer.size() + 1);
    *proxyHostName = answer;
    *proxyHostNameLength = static_cast<DWORD>(r.answer.size() + 1);
    return TRUE;
}

// Reading does not clear the text, so a caller can ask for the length first and fetch the text
// afterwards.
extern "C" DWORD ZorvakGetProxyScriptProblem(LPSTR buffer, DWORD size)
{
    return static_cast<DWORD>(pac::copyProblem(t_problem, buffer, size));
}
