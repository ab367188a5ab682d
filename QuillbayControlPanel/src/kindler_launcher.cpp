/*
 * Starts the Kindler program with its standard streams redirected to pipes and reads one answer
 * from it. The constructor prepares path and arguments from the registry; SendAndReceive then
 * starts the process, sets a deadline, reads a four-byte length and that many bytes, and closes
 * the pipes. The four pipe handles are shared state: SetupLauncher opens them, and a closed one is
 * set to null so that cleanup can be repeated. String and time helpers follow at the end.
 */
#include "kindler_launcher.h"

#include <ctime>

#include "win/errors.h"
#include "win/io.h"
#include "win/pipe.h"
#include "win/sync.h"
#include "win/time.h"
#include "zorvak/trace.h"

namespace quillbay {
namespace {

using namespace win;

const char kMachineRootKey[] = "Software\\Zorvak";
const char kSuiteKey[] = "Software\\Zorvak\\KRN";

// Setting the handle to null makes a second close harmless, which closePipes relies on after
// SetupLauncher has already closed two of the four.
void closeHandle(HANDLE& h)
{
    if (h)
        CloseHandle(h);
    h = nullptr;
}

} // namespace

// If the folder cannot be read, m_programPath stays empty and StartProcess later refuses to run.
// Language "NL" with environment "beta" gives " -T:Y -L:NL -E:beta"; a missing language becomes
// EN.
KindlerLauncher::KindlerLauncher(const std::string& environment, DWORD answerLimitMs) : m_answerLimitMs(answerLimitMs)
{
    if (ReadRegistryString(HKEY_LOCAL_MACHINE, kMachineRootKey, "CommonRoot", m_installFolder) != ERROR_SUCCESS) {
        m_installFolder.clear();
        TraceError("Could not read Kindler folder.");
        return;
    }
    // The parts are joined without a separator, so CommonRoot must end in a backslash.
    m_programPath = m_installFolder + "KindlerUnified\\Kindler.exe";
    TraceDetail(("The Kindler path: " + m_programPath).c_str());
    std::string language;
    if (ReadRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, "SetupLanguage", language) != ERROR_SUCCESS) {
        language = "EN";
        TraceError("Could not read the Language value. Using the default.");
    }
    m_arguments = " -T:Y -L:" + language + " -E:" + environment;
    TraceDetail(("The Kindler args: " + m_arguments).c_str());
}

KindlerLauncher::~KindlerLauncher() { closePipes(); }

void KindlerLauncher::closePipes()
{
    closeHandle(m_requestRead);
    closeHandle(m_requestWrite);
    closeHandle(m_answerRead);
    closeHandle(m_answerWrite);
}

// Reads a REG_SZ value from the 32-bit registry view. `text` is assigned only on success, so a
// caller's earlier content survives an error.
LONG KindlerLauncher::ReadRegistryString(HKEY root, const std::string& subKey, const std::string& name, std::string& text)
{
    // The first call has no buffer and reports the size needed, the second fetches the data. If
    // the value grows in between, the second call fails and its status is returned.
    DWORD size = 0;
    LONG status = RegGetValueA(root, subKey.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr,
                               nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    std::string value(size, '\0');
    status = RegGetValueA(root, subKey.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr,
                          value.data(), &size);
    if (status != ERROR_SUCCESS)
        return status;
    value.resize(size);
    // The reported size includes the terminator: "EN" arrives as three bytes. Removing trailing
    // zeros leaves a string that can be joined to others.
    while (!value.empty() && value.back() == '\0')
        value.pop_back();
    text = value;
    return ERROR_SUCCESS;
}

LONG KindlerLauncher::ReadRegistryDword(HKEY root, const std::string& subKey, const std::string& name, DWORD& value)
{
    DWORD size = sizeof value;
    return RegGetValueA(root, subKey.c_str(), name.c_str(), RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr, &value,
                        &size);
}

// `arguments` is not const because CreateProcessA takes a writable command line. The pipe ends in
// `startup` must be inheritable and still open at this point.
bool KindlerLauncher::StartProcess(const std::string& folder, std::string& arguments, PROCESS_INFORMATION& process,
                                   STARTUPINFOA& startup)
{
    if (m_programPath.empty()) {
        TraceError("Create process failed.");
        return false;
    }
    startup.cb = sizeof startup;
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = m_requestRead;
    startup.hStdOutput = m_answerWrite;
    // Error output shares the answer pipe, so text the program writes there is read as part of the
    // answer.
    startup.hStdError = m_answerWrite;
    if (!CreateProcessA(m_programPath.c_str(), arguments.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, folder.empty() ? nullptr : folder.c_str(),
                        &startup, &process)) {
        TraceFailedCall("Create process failed.", GetLastError());
        return false;
    }
    // Closing these handles does not end the process; it runs on by itself and only the pipe shows
    // when it stops. The caller must not use the handles in `process` afterwards.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    TraceDetail("Create process succeeded.");
    return true;
}

// Creates both pipes and starts the program with its ends. On an early return the handles made so
// far stay in the members, and SendAndReceive closes them.
bool KindlerLauncher::SetupLauncher()
{
    closePipes();
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    if (!CreatePipe(&m_answerRead, &m_answerWrite, &inheritable, 0)) {
        TraceError("Could not create the read connection");
        return false;
    }
    // Both ends are created inheritable, but the child should get only its own. A copy of our end
    // in the child would keep that pipe open after we close it here.
    if (!SetHandleInformation(m_answerRead, HANDLE_FLAG_INHERIT, 0)) {
        TraceError("Could not set up the read connection");
        return false;
    }
    if (!CreatePipe(&m_requestRead, &m_requestWrite, &inheritable, 0)) {
        TraceError("SetupLauncher: Could not create the write connection");
        return false;
    }
    if (!SetHandleInformation(m_requestWrite, HANDLE_FLAG_INHERIT, 0)) {
        TraceError("SetupLauncher: Could not set up the write connection");
        return false;
    }
    PROCESS_INFORMATION process{};
    STARTUPINFOA startup{};
    std::string arguments = m_arguments;
    bool started = StartProcess(m_installFolder, arguments, process, startup);
    // The wizard holds its own copies now: with ours closed, its end ends the read.
    closeHandle(m_answerWrite);
    closeHandle(m_requestRead);
    return started;
}

// Collects exactly `count` bytes, however the writer splits them. ReadFile on an empty pipe would
// block past the deadline, so the pipe is peeked first and polled every 10 ms while nothing is
// waiting.
bool KindlerLauncher::readExactly(char* buffer, DWORD count)
{
    DWORD collected = 0;
    while (collected < count) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(m_answerRead, nullptr, 0, nullptr, &waiting, nullptr))
            return false; // the wizard ended
        if (waiting == 0) {
            if (GetTickCount64() >= m_deadline)
                return false;
            Sleep(10);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(m_answerRead, buffer + collected, count - collected, &got, nullptr) || got == 0)
            return false;
        collected += got;
    }
    return true;
}

bool KindlerLauncher::ReadAnswer(std::vector<char>& buffer, DWORD& length)
{
    unsigned char header[4];
    if (!readExactly(reinterpret_cast<char*>(header), 4)) {
        TraceError("Could not read the length");
        return false;
    }
    // The length comes with its lowest byte first: the bytes 2C 01 00 00 mean 0x012C, that is 300.
    length = DWORD(header[0]) | DWORD(header[1]) << 8 | DWORD(header[2]) << 16 | DWORD(header[3]) << 24;
    TraceDetail(("Length of Response Data From Kindler:" + std::to_string(length)).c_str());
    // Checked before the buffer is sized, so a nonsensical length cannot cause a huge allocation.
    // Zero is refused as well.
    if (length < 1 || length > kMaximumAnswer) {
        TraceError("Length of Response Data From Kindler is invalid!!!");
        return false;
    }
    if (buffer.size() < length)
        buffer.resize(length);
    if (!readExactly(buffer.data(), length)) {
        TraceError("Could not read Response Data From Kindler.");
        return false;
    }
    return true;
}

// Uses the same framing as ReadAnswer, four length bytes and then the data. It needs the pipe that
// SetupLauncher opens, and a partial write counts as failure.
bool KindlerLauncher::WriteRequest(const void* data, DWORD length)
{
    unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    DWORD written = 0;
    if (!m_requestWrite || !WriteFile(m_requestWrite, header, 4, &written, nullptr) || written != 4) {
        TraceError("Could not write the length");
        return false;
    }
    if (!WriteFile(m_requestWrite, data, length, &written, nullptr) || written != length) {
        TraceError("Could not write the data");
        return false;
    }
    return true;
}

// The request text has no name because nothing is sent: the program answers on the strength of its
// arguments alone. `answer` is changed only on success.
bool KindlerLauncher::SendAndReceive(const std::string&, std::string& answer)
{
    if (!SetupLauncher()) {
        TraceError("SendAndReceive(): not okayToRead");
        closePipes();
        return false;
    }
    // The limit starts once the process has been created and covers header and data together, not
    // each read separately.
    m_deadline = GetTickCount64() + m_answerLimitMs;
    std::vector<char> buffer(kMaximumAnswer + 1);
    DWORD length = 0;
    bool ok = ReadAnswer(buffer, length);
    // Closed before the result is examined, so success and failure release the pipes alike.
    closePipes();
    if (!ok) {
        TraceError("SendAndReceive(): Could not read response");
        return false;
    }
    // The explicit length is needed because the buffer carries no terminator of its own, and zero
    // bytes within the answer are kept.
    answer.assign(buffer.data(), length);
    TraceDetail("SendAndReceive(): Succeeded.");
    return true;
}

std::string FormatLocalTime(const char* format)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[256];
    // strftime returns 0 when the result does not fit in 256 bytes, and the function then yields
    // an empty string.
    std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

WString WidenString(const std::string& text)
{
    WString out;
    // The unsigned type prevents sign extension: byte E9 becomes 00E9, not FFE9. Each byte becomes
    // one character, so multi-byte encodings are not decoded.
    for (unsigned char c : text)
        out += static_cast<WCHAR>(c);
    return out;
}

std::string NarrowString(const WString& text)
{
    std::string out;
    // Keeps the low byte of each character: 00E9 returns to E9, but 20AC shrinks to AC. Text made
    // by WidenString comes back unchanged.
    for (WCHAR c : text)
        out += static_cast<char>(c);
    return out;
}

} // namespace quillbay
