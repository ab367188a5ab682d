// Runs the built host (directly or under a fake browser) with pipes on its standard input and
// output, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vumo_test {

/// Folder of the built programs (the test program's own folder).
std::filesystem::path binFolder();
/// The host program.
std::filesystem::path hostProgram();

/// A 4-byte little-endian length followed by the text.
std::string frame(const std::string& text);

class HostProcess {
public:
    /// Starts argv[0] with the other arguments; stdin and stdout are pipes.
    explicit HostProcess(const std::vector<std::string>& argv);
    ~HostProcess(); // kills and reaps the process when it still runs
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return m_pid; }
    /// Writes all of `bytes`; false when the host stopped reading before (the pipe broke; the
    /// caller ignores SIGPIPE).
    bool write(const std::string& bytes);
    void closeInput();
    /// Waits at most `limit` for standard output to hold a byte or to end; false when neither
    /// happened.
    bool waitForOutput(std::chrono::milliseconds limit);
    /// Reads standard output until its end (all writers gone).
    std::string readAll();
    /// Reads one reply frame (length and text); empty when the output ended first.
    std::string readFrame();
    /// Waits for the end; returns the exit status as the low byte read as a signed number
    /// (-1 for 255), or 1000 + signal number when a signal ended it.
    int wait();
    void kill();

private:
    bool readExact(char* buffer, std::size_t size);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
};

/// Sets a registry value under HKLM\Software\Zorvak\KRN of the current machine.
void setSuiteString(const char* name, const std::string& value);
void setSuiteDword(const char* name, std::uint32_t value);

/// Copies the fake browser under `name` into `folder` and returns its path.
std::filesystem::path installFakeBrowser(const std::filesystem::path& folder, const std::string& name);

} // namespace vumo_test
