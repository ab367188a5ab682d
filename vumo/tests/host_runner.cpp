/*
 * Runs a program as a child process with pipes on its standard input and output, so that a test
 * can play the peer it talks to. Messages go both ways as a four-byte length followed by the text;
 * frame() builds them and readFrame() takes them apart. A test typically writes, closes the input,
 * reads and then waits, and the destructor kills and reaps a child that was not waited for. The
 * remaining functions prepare what the child will find: values in the suite's registry key and a
 * copy of the fake browser under a chosen name.
 */
#include "host_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "win/registry.h"
#include "win/testing/private_machine.h"

extern char** environ;

namespace vumo_test {

std::filesystem::path binFolder()
{
    return win::testing::selfExecutable().parent_path();
}

std::filesystem::path hostProgram()
{
    return binFolder() / "vumo";
}

// The length goes out least significant byte first: 300 bytes of text start with 2C 01 00 00.
std::string frame(const std::string& text)
{
    std::string out;
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + text;
}

HostProcess::HostProcess(const std::vector<std::string>& argv)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps the test's ends out of the child. If the child held the writing end of
    // its own input, it would never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 stay open in the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call. argv must not be empty,
    // and its first entry is used as a path without a search in PATH.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here as well, otherwise reading the output would never reach its
    // end.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0)
        throw std::runtime_error("posix_spawn " + argv[0]);
}

HostProcess::~HostProcess()
{
    if (m_in >= 0)
        close(m_in);
    // Killing first keeps waitpid from blocking on a child that is still running; waiting
    // afterwards leaves no zombie.
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

bool HostProcess::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // the host stopped reading
        }
        // A pipe may take part of the bytes, so the loop goes on from where the last write
        // stopped.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void HostProcess::closeInput()
{
    if (m_in >= 0)
        close(m_in);
    // Marks the descriptor as closed, so the destructor or a second call does not close it again.
    m_in = -1;
}

bool HostProcess::waitForOutput(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Computed anew on each round, so an interrupted poll does not extend the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{m_out, POLLIN, 0};
        const int n = poll(&fd, 1, static_cast<int>(left.count()));
        if (n > 0)
            return true; // a byte, the end (POLLHUP) or an error: a read does not block
        if (n < 0 && errno != EINTR)
            return true;
    }
}

std::string HostProcess::readAll()
{
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The end comes once all holders of the writing end have closed it, including programs the
        // child itself started.
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

bool HostProcess::readExact(char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(m_out, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string HostProcess::readFrame()
{
    unsigned char length[4];
    if (!readExact(reinterpret_cast<char*>(length), 4))
        return "";
    // 2C 01 00 00 gives 44 + 256 = 300. The top byte is made unsigned before the shift so that it
    // cannot run into a sign bit.
    const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t(length[3]) << 24);
    std::string text(n, '\0');
    if (!readExact(text.data(), n))
        return "";
    // The length bytes are kept, so the result compares directly with frame(). An empty message
    // gives four zero bytes, which differs from the "" of an output that ended early.
    return std::string(reinterpret_cast<char*>(length), 4) + text;
}

int HostProcess::wait()
{
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1000;
    }
    // From now on the process id may belong to another process, so kill() and the destructor leave
    // it alone.
    m_reaped = true;
    // The status is read as a signed byte, so 255 comes back as -1. A death by signal gives 1000
    // plus its number, such as 1009 for SIGKILL, out of reach of exit codes.
    if (WIFEXITED(status))
        return static_cast<signed char>(WEXITSTATUS(status));
    return 1000 + WTERMSIG(status);
}

void HostProcess::kill()
{
    if (!m_reaped && m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

namespace {

win::HKEY openSuiteKey()
{
    // Opens the key or creates it if it is missing. The caller must close the handle.
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                             nullptr, &key, nullptr) != win::ERROR_SUCCESS)
        throw std::runtime_error("cannot create the suite's key");
    return key;
}

} // namespace

void setSuiteString(const char* name, const std::string& value)
{
    win::HKEY key = openSuiteKey();
    // The size includes the closing zero: "ab" is stored as 3 bytes.
    win::RegSetValueExA(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>(value.size() + 1));
    win::RegCloseKey(key);
}

void setSuiteDword(const char* name, std::uint32_t value)
{
    win::HKEY key = openSuiteKey();
    win::DWORD v = value;
    win::RegSetValueExA(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&v), sizeof v);
    win::RegCloseKey(key);
}

std::filesystem::path installFakeBrowser(const std::filesystem::path& folder, const std::string& name)
{
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    // Overwriting lets a test install the same name twice.
    std::filesystem::copy_file(binFolder() / "vumo_fake_browser", target,
                               std::filesystem::copy_options::overwrite_existing);
    // Replaces the permissions so that the owner can run the copy.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

} // namespace vumo_test
