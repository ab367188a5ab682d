/*
 * Finds the browser this process runs under by climbing the parent chain, checks that browser's
 * executable, and then cancels the run when the tab or the browser goes away. The climb stores the
 * browser's process id in the monitor, and that id with the tab id forms the name of a shared
 * event, so both have to be set before start(). One run waits on the event in run(), and another
 * run of the same browser and tab sets it through tabClosed(). The waiting thread and the main
 * routine compete for one reply gate: whoever claims it answers, and the thread ends the process
 * only when it won.
 */
#include "caller_monitor.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "installed_program.h"
#include "log.h"
#include "operations.h"
#include "registry_readers.h"
#include "reply_writer.h"
#include "win/errors.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/text.h"

using namespace win;

namespace {

// The walk up the parent chain ends here; the chain is also cut where an id repeats.
constexpr int kMaxAncestorDepth = 32;

// Gives the digits without a prefix; the log texts add their own 0x. A 32-bit value needs at most
// eight digits and a terminator, so 16 bytes are enough.
std::string hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The first ancestor with a browser's name settles the result: its image check is returned as it
// is, and the walk does not go on to look for another browser above it.
bool walkAncestors(DWORD pid, int depth, CallerMonitor& monitor, std::set<DWORD>& seen)
{
    // insert().second is false for an id already visited, which ends a cycle in the parent ids.
    // Starting from depth 1, the processes at depths 1 to 32 are looked at and depth 33 gives
    // false.
    if (depth > kMaxAncestorDepth || !seen.insert(pid).second)
        return false;

    // The process looked for comes first: the walk then reads no other process.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, pid);
    if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) {
        VUMO_LOG(trace) << "CreateToolhelp32Snapshot failed with error " << GetLastError();
        logSystemError("CreateToolhelp32Snapshot (of processes)");
        return false;
    }
    PROCESSENTRY32 entry{};
    // Process32First fails unless the structure carries its own size.
    entry.dwSize = sizeof entry;
    if (!Process32First(snapshot, &entry)) {
        VUMO_LOG(trace) << "Process32First " << 0;
        CloseHandle(snapshot);
        return false;
    }
    bool found = false;
    // Process32First has already filled the entry, so it is compared before the next one is
    // fetched.
    do {
        if (entry.th32ProcessID == pid) {
            found = true;
            break;
        }
    } while (Process32Next(snapshot, &entry));
    if (!found) {
        CloseHandle(snapshot);
        return false;
    }
    const std::string exe = entry.szExeFile;
    const DWORD parent = entry.th32ParentProcessID;
    VUMO_LOG(trace) << "*** Process ID " << pid << " parent PID " << parent << " " << exe << " " << depth;

    // The match is on the bare file name and is case-sensitive. The name merely picks the process
    // to check; verifyProcessImage decides whether it is accepted.
    const char* browser = nullptr;
    if (exe == "chrome.exe")
        browser = "*** We use chrome ";
    else if (exe == "msedge.exe")
        browser = "*** We use Edge chromium ";
    else if (exe == "firefox.exe")
        browser = "*** We use firefox ";
    // Closed before the recursion, so that a long chain never holds more than one snapshot open.
    CloseHandle(snapshot);
    if (browser) {
        VUMO_LOG(trace) << browser << depth << " ***";
        // Stored before the image check, so the id stays in the monitor even when that check
        // returns false.
        monitor.setBrowserPid(pid);
        return verifyProcessImage(pid);
    }
    return walkAncestors(parent, depth + 1, monitor, seen);
}

[[noreturn]] void endProcess(int exitCode)
{
    // Ends the run at once, whatever the main thread is doing; log records are already flushed.
    std::_Exit(exitCode);
}

// The parameter is the monitor that start() passed as this, so the monitor has to outlive the
// thread.
DWORD monitorThread(LPVOID parameter)
{
    static_cast<CallerMonitor*>(parameter)->run();
    return 0;
}

} // namespace

void logSystemError(const std::string& what)
{
    const DWORD code = GetLastError();
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for placeholders in the message. If the
    // system has no text for the code, the buffer stays empty and the code is logged alone.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                   sizeof text - 1, nullptr);
    std::string message = text;
    // System messages end with a full stop and a line break: "Access is denied.\r\n" is cut to
    // "Access is denied". The cast keeps bytes above 0x7F from counting as control characters
    // where char is signed.
    while (!message.empty() &&
           (message.back() == '.' || message.back() == ' ' || static_cast<unsigned char>(message.back()) < 0x20))
        message.pop_back();
    VUMO_LOG(trace) << what << " failed with error " << code << " " << message;
}

bool isCallerSupported(CallerMonitor& monitor)
{
    const DWORD self = GetCurrentProcessId();
    VUMO_LOG(trace) << "*** Current PID " << self;
    return findBrowserAncestor(self, 1, monitor);
}

// Each search starts with an empty set, so ids seen in an earlier walk do not cut this one short.
bool findBrowserAncestor(DWORD pid, int depth, CallerMonitor& monitor)
{
    std::set<DWORD> seen;
    return walkAncestors(pid, depth, monitor, seen);
}

// The system reports the image under a device name, so the path is rebuilt by asking each drive
// letter for its device. The first letter that matches decides: the file must belong to an
// installed package or pass the signature check.
bool verifyProcessImage(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        VUMO_LOG(error) << " OpenProcess error";
        return false;
    }
    char image[256] = {};
    if (GetProcessImageFileNameA(process, image, 255) == 0) {
        VUMO_LOG(error) << " GetProcessImageFileName error";
        CloseHandle(process);
        return false;
    }
    CloseHandle(process);

    // "\Device\HarddiskVolume3\rest" -> device "\Device\HarddiskVolume3", rest "\rest".
    const std::string name = image;
    if (name.empty() || name[0] != '\\')
        return false;
    const auto second = name.find('\\', 1);
    if (second == std::string::npos)
        return false;
    const auto third = name.find('\\', second + 1);
    if (third == std::string::npos)
        return false;
    const std::string device = name.substr(0, third);
    // Skipping the separator leaves "rest" without its backslash; the join below puts one back, as
    // in "C:" + "\" + "rest".
    const std::string rest = name.substr(third + 1);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char drive[3] = {letter, ':', '\0'};
        char target[512] = {};
        if (QueryDosDeviceA(drive, target, sizeof target) == 0)
            continue;
        // The view ends at the first null, which picks the first string of the list QueryDosDevice
        // returns: the mapping now in force.
        if (equalsNoCase(std::string_view(target), device)) {
            const std::string path = std::string(drive) + "\\" + rest;
            // A browser that the system's package manager installed is trusted as it is: no
            // browser on this system carries our signature.
            const std::string package = installed::installingPackage(hostPath(ansiToUtf8(path)));
            if (!package.empty()) {
                VUMO_LOG(trace) << "The file " << ansiToUtf8(path) << " was installed by the package " << package
                                << " of the system.";
                return true;
            }
            // The signature check needs the cryptography: it lives with the operations.
            const HostOperations* operations = hostOperations();
            // Without an operations table the answer is false, so a file that could not be checked
            // is not accepted.
            return operations && operations->verifyFileSignature(ansiToWide(path));
        }
    }
    return false;
}

void CallerMonitor::setTabId(const std::string& tabId)
{
    // An empty tab id is a request without a tab: the event is then the browser's own.
    m_tabId.clear();
    // The id becomes part of a kernel object's name, where a backslash has a meaning of its own;
    // digits cannot change the form of the name.
    for (char c : tabId) {
        if (c < '0' || c > '9')
            throw std::invalid_argument("vumoTabId is not a number");
    }
    m_tabId = tabId;
}

// Browser 4120 with tab 17 gives monitoring_4120_17. The waiting run and the signalling run find
// each other only if both build the same string.
std::string CallerMonitor::eventName() const
{
    std::string name = "monitoring_" + std::to_string(m_browserPid);
    if (!m_tabId.empty())
        name += "_" + m_tabId;
    VUMO_LOG(trace) << "*** " << name << " ***";
    return name;
}

// The thread reads the browser and tab ids without a lock, so they must be set before this call.
// If the thread cannot be created, m_thread stays null and a later call tries again.
void CallerMonitor::start()
{
    if (m_thread)
        return;
    m_thread = CreateThread(nullptr, 0, &monitorThread, this, 0, nullptr);
}

void CallerMonitor::run()
{
    // The open handle is one of the two objects waited on: a process handle becomes signalled when
    // the process ends.
    m_browserProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, m_browserPid);
    if (!m_browserProcess) {
        VUMO_LOG(error) << "OpenProcess for [" << m_browserPid << "] failed: [0x" << hex(GetLastError()) << "]";
        return;
    }
    // A manual-reset event that starts unset. If the name already exists, the call opens that
    // event instead of making a new one.
    m_tabEvent = CreateEventA(nullptr, TRUE, FALSE, eventName().c_str());
    if (!m_tabEvent) {
        VUMO_LOG(error) << "Create event for failed: [0x" << hex(GetLastError()) << "]";
        return;
    }
    // The order fixes the meaning of the wait result: index 0 is the tab, index 1 the browser. If
    // both are signalled, the lower index is reported.
    m_waitList[0] = m_tabEvent;
    m_waitList[1] = m_browserProcess;
    VUMO_LOG(trace) << "Started waiting for browser or tab to close";
    const DWORD result = WaitForMultipleObjects(2, m_waitList, FALSE, INFINITE);

    nlohmann::json reply;
    if (result == WAIT_OBJECT_0) {
        VUMO_LOG(trace) << "Tab closed event";
        reply["error_code"] = -18;
        reply["message"] = "Browser tab closed. Operation regarded as cancelled.";
    } else if (result == WAIT_OBJECT_0 + 1) {
        VUMO_LOG(trace) << "Browser closed event";
        reply["error_code"] = -18;
        reply["message"] = "Browser closed. Operation regarded as cancelled.";
    } else if (result == WAIT_TIMEOUT) {
        VUMO_LOG(error) << "Timeout event waiting for browser or tab to close";
        reply["error_code"] = -22;
        reply["message"] = "Timed out waiting.";
    } else {
        VUMO_LOG(error) << "Invalid wait result waiting for browser or tab to close";
        reply["error_code"] = -1;
        reply["message"] = "Invalid wait result waiting for browser or tab to close";
    }
    // The reply's error code is also the exit code, for example -18 when the tab was closed.
    if (writeReply(reply))
        endProcess(reply["error_code"].get<int>());
    // The main routine answered first; it ends the process.
}

// Opens the event but never creates it: a missing event means that no run is waiting under this
// name, and the result is false.
bool CallerMonitor::tabClosed()
{
    VUMO_LOG(trace) << "Entering CallerMonitor::tabClosed";
    const std::string name = eventName();
    m_openedEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!m_openedEvent) {
        VUMO_LOG(trace) << "Could not open: [" << name << "]. error: [0x" << hex(GetLastError()) << "]."
                        << " Vumo already closed?.";
        VUMO_LOG(trace) << "Leaving CallerMonitor::tabClosed";
        return false;
    }
    if (!SetEvent(m_openedEvent)) {
        VUMO_LOG(trace) << "Could not signal : [" << name << "]. error: [0x" << hex(GetLastError()) << "]."
                        << " Vumo already closed?.";
        VUMO_LOG(trace) << "Leaving CallerMonitor::tabClosed";
        return false;
    }
    VUMO_LOG(trace) << "Leaving CallerMonitor::tabClosed";
    return true;
}

bool CallerMonitor::writeReply(const nlohmann::json& reply)
{
    ReplyGate& gate = standardOutputGate();
    // The claim comes before any output, so the side that loses writes nothing and learns it from
    // the false result.
    if (!gate.claim())
        return false;
    const std::string text = serializeReply(reply);
    VUMO_LOG(trace) << "Sending to std::cout: " << text;
    gate.write(text);
    return true;
}
