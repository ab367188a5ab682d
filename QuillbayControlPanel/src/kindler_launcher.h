// Starts the activation wizard in its connectivity-test mode for one environment, its standard
// output and error on a pipe, and reads the one framed answer it writes there (a 4-byte
// little-endian length, then "OK" or "NOK").
#pragma once

#include <string>
#include <vector>

#include "win/handle.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/text.h"

namespace quillbay {

class KindlerLauncher {
public:
    /// `answerLimitMs` bounds the whole read of the answer.
    explicit KindlerLauncher(const std::string& environment, win::DWORD answerLimitMs = 180000);
    virtual ~KindlerLauncher();
    KindlerLauncher(const KindlerLauncher&) = delete;
    KindlerLauncher& operator=(const KindlerLauncher&) = delete;

    const std::string& GetArguments() const { return m_arguments; }
    const std::string& GetInstallFolder() const { return m_installFolder; }
    const std::string& GetProgramPath() const { return m_programPath; }

    /// True when the wizard was started and a complete answer was read; the request is not sent.
    bool SendAndReceive(const std::string& request, std::string& answer);
    bool SetupLauncher();
    bool StartProcess(const std::string& folder, std::string& arguments, win::PROCESS_INFORMATION& process,
                      win::STARTUPINFOA& startup);
    bool ReadAnswer(std::vector<char>& buffer, win::DWORD& length);
    /// Writes a request in the same framing to the wizard's standard input.
    bool WriteRequest(const void* data, win::DWORD length);

    static win::LONG ReadRegistryString(win::HKEY root, const std::string& subKey, const std::string& name,
                                        std::string& text);
    static win::LONG ReadRegistryDword(win::HKEY root, const std::string& subKey, const std::string& name,
                                       win::DWORD& value);

    static constexpr win::DWORD kMaximumAnswer = 0x100000;

private:
    bool readExactly(char* buffer, win::DWORD count);
    void closePipes();

    std::string m_installFolder;
    std::string m_programPath;
    std::string m_arguments;
    win::DWORD m_answerLimitMs;
    win::ULONGLONG m_deadline = 0;
    win::HANDLE m_requestRead = nullptr;
    win::HANDLE m_requestWrite = nullptr;
    win::HANDLE m_answerRead = nullptr;
    win::HANDLE m_answerWrite = nullptr;
};

/// The current local time rendered by a strftime-style format.
std::string FormatLocalTime(const char* format);
/// Character-by-character conversions between narrow and wide text.
win::WString WidenString(const std::string& text);
std::string NarrowString(const win::WString& text);

} // namespace quillbay
