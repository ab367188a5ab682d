#include "testbed/world/world.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "testbed/reader/control.h"

#ifndef TESTBED_IFD_PATH
#define TESTBED_IFD_PATH ""
#endif

namespace testbed::world {

namespace fs = std::filesystem;

namespace {

constexpr const char* PcscdPidFile = "pcscd.pid";

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

/// Replaces a file at once (temporary file and rename), so the driver never reads half of it.
void replaceText(const fs::path& path, const std::string& text)
{
    fs::path tmp = path;
    tmp += ".new";
    writeText(tmp, text);
    fs::rename(tmp, path);
}

std::string quoteConf(const std::string& s)
{
    for (char c : s)
        if (c == '"' || c == '\n')
            throw std::runtime_error("reader names must not hold quotes or line ends");
    return "\"" + s + "\"";
}

bool isPcscd(pid_t pid)
{
    const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find("pcscd") != std::string::npos;
}

bool waitExit(pid_t pid, bool child, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD))
                return true;
        } else if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        } else if (!isPcscd(pid)) {
            return true; // gone (the number may already belong to another process)
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Stops pcscd gracefully with SIGINT, sent again until it ends: pcscd's handler only passes
/// the signal to a thread of its own, which sets the stop flag; when the signal has woken the
/// main loop before that flag is set, the main loop goes back to waiting and only a further
/// signal lets it see the flag. SIGKILL when nothing helps.
void stopPid(pid_t pid, bool child)
{
    if (pid <= 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        if ((!child && !isPcscd(pid)) || (::kill(pid, SIGINT) != 0 && errno == ESRCH)) {
            if (child)
                ::waitpid(pid, nullptr, WNOHANG);
            return;
        }
        if (waitExit(pid, child, std::chrono::milliseconds(500)))
            return;
    } while (std::chrono::steady_clock::now() < deadline);
    ::kill(pid, SIGKILL);
    waitExit(pid, child, std::chrono::seconds(5));
}

// Child side of the start, between fork and exec: system calls only.
[[noreturn]] void execPcscd(const char* logPath, const char* runDir, const char* driversDir, const char* uidMap,
                            const char* gidMap, const char* pcscd, char* const argv[], bool detach, pid_t parent)
{
    int log = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    if (null >= 0)
        ::dup2(null, 0);
    if (detach)
        ::setsid();
    else
        ::setpgid(0, 0);
    // A user and mount namespace of its own: pcscd then has a private /run/pcscd (its socket
    // and pid file) and sees no drivers for real readers.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        int fd = ::open("/proc/self/setgroups", O_WRONLY);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, "deny", 4);
            ::close(fd);
        }
        fd = ::open("/proc/self/uid_map", O_WRONLY);
        if (fd < 0 || ::write(fd, uidMap, std::strlen(uidMap)) < 0)
            ::_exit(120);
        ::close(fd);
        fd = ::open("/proc/self/gid_map", O_WRONLY);
        if (fd < 0 || ::write(fd, gidMap, std::strlen(gidMap)) < 0)
            ::_exit(121);
        ::close(fd);
    } else if (::unshare(CLONE_NEWNS) != 0) {
        ::_exit(122);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(123);
    if (::mount(runDir, "/run", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(124);
    struct stat st;
    if (::stat("/usr/lib/pcsc/drivers", &st) == 0
        && ::mount(driversDir, "/usr/lib/pcsc/drivers", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(125);
    if (!detach) {
        // pcscd ends with the test that started it, also when that test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        if (::getppid() != parent)
            ::_exit(126);
    }
    ::execv(pcscd, argv);
    ::_exit(127);
}

/// True when something listens on the socket: pcscd creates the socket file with bind() and
/// only then calls listen(), so the file alone does not mean that clients can connect yet.
bool listening(const fs::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool alive(long pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

/// Removes the folders of test worlds whose test process and pcscd are both gone (a test
/// that crashed cannot remove its own). Worlds started by testbed/up have no owner file and
/// are never touched.
void sweepStaleWorlds()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zvtb-", 0) != 0 || !entry.is_directory(ec))
            continue;
        const fs::path owner = entry.path() / "owner";
        const fs::path pid = entry.path() / PcscdPidFile;
        if (!fs::exists(owner, ec) || !fs::exists(pid, ec))
            continue;
        if (alive(std::atol(readText(owner).c_str())) || alive(std::atol(readText(pid).c_str())))
            continue;
        fs::remove_all(entry.path(), ec);
    }
}

} // namespace

std::vector<ReaderSpec> defaultReaders()
{
    std::vector<ReaderSpec> readers(3);
    readers[0].name = "Zorvak Test Reader";
    readers[1].name = "Zorvak ZUZ8201 PIN Pad";
    readers[1].pinPad = true;
    readers[1].makerEscapes = true;
    readers[2].name = "SCM Microsystems Inc. SPRx32 USB Smart Card Reader";
    readers[2].pinPad = true;
    return readers;
}

fs::path readerDirOf(const fs::path& stateDir, std::size_t index)
{
    return stateDir / "readers" / std::to_string(index);
}

std::unique_ptr<World> World::start(Options options)
{
    std::unique_ptr<World> w(new World());
    w->m_readers = options.readers;
    w->m_detached = options.detach;
    if (options.stateDir.empty()) {
        if (!options.detach)
            sweepStaleWorlds();
        char tmpl[] = "/tmp/zvtb-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("cannot make a state folder");
        w->m_stateDir = tmpl;
        w->m_ownsStateDir = !options.detach;
    } else {
        fs::create_directories(options.stateDir);
        w->m_stateDir = fs::absolute(options.stateDir);
    }
    const fs::path& dir = w->m_stateDir;
    if (dir.string().find_first_of(" \t\n\"") != std::string::npos)
        throw std::runtime_error("the state folder's path must not hold blanks or quotes: " + dir.string());
    if (w->socketPath().string().size() >= 100)
        throw std::runtime_error("the state folder's path is too long for a socket: " + dir.string());

    fs::path driver = options.driver;
    if (driver.empty()) {
        const char* env = std::getenv("ZORVAK_TESTBED_DRIVER");
        driver = env && *env ? fs::path(env) : fs::path(TESTBED_IFD_PATH);
    }
    if (driver.empty() || !fs::exists(driver))
        throw std::runtime_error("the reader driver is missing: " + driver.string());
    driver = fs::absolute(driver);

    fs::create_directories(dir / "run");
    fs::create_directories(dir / "drivers");
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "cards");
    std::string conf;
    for (std::size_t i = 0; i < w->m_readers.size(); ++i) {
        const ReaderSpec& r = w->m_readers[i];
        const fs::path rdir = readerDirOf(dir, i);
        fs::create_directories(rdir);
        nlohmann::json j = {{"name", r.name},         {"pinPad", r.pinPad},     {"makerEscapes", r.makerEscapes},
                            {"firmware", r.firmware}, {"serial", r.serial},     {"checksum", r.checksum}};
        if (!r.featureList.empty())
            j["featureList"] = r.featureList;
        writeText(rdir / reader::ReaderFile, j.dump(2));
        std::error_code ec;
        fs::remove(rdir / reader::ChannelFile, ec);
        if (r.plugged)
            fs::remove(rdir / reader::UnpluggedFile, ec);
        else
            writeText(rdir / reader::UnpluggedFile, "\n");
        conf += "FRIENDLYNAME " + quoteConf(r.name) + "\nDEVICENAME " + rdir.string() + "\nLIBPATH "
            + driver.string() + "\nCHANNELID " + std::to_string(i) + "\n\n";
    }
    writeText(dir / "conf" / "reader.conf", conf);
    w->m_startTimeoutMs = options.startTimeoutMs;
    w->launchPcscd();
    return w;
}

void World::launchPcscd()
{
    const fs::path& dir = m_stateDir;
    std::string pcscd = "/usr/sbin/pcscd";
    if (const char* env = std::getenv("ZORVAK_PCSCD"); env && *env)
        pcscd = env;
    const std::string logPath = (dir / "pcscd.log").string();
    const std::string runDir = (dir / "run").string();
    const std::string driversDir = (dir / "drivers").string();
    const std::string confDir = (dir / "conf").string();
    char uidMap[64], gidMap[64];
    std::snprintf(uidMap, sizeof uidMap, "0 %u 1\n", unsigned(::getuid()));
    std::snprintf(gidMap, sizeof gidMap, "0 %u 1\n", unsigned(::getgid()));
    std::vector<std::string> args = {"pcscd", "-f", "-c", confDir};
    if (std::getenv("ZORVAK_TESTBED_DEBUG"))
        args.push_back("-d");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        execPcscd(logPath.c_str(), runDir.c_str(), driversDir.c_str(), uidMap, gidMap, pcscd.c_str(), argv.data(),
                  m_detached, parent);
    m_pid = pid;
    // Other test processes sweep worlds whose owner and pcscd are gone: they must never read
    // these files half written, also while a plugged reader restarts pcscd.
    if (m_ownsStateDir && !fs::exists(dir / "owner"))
        replaceText(dir / "owner", std::to_string(parent) + "\n");
    replaceText(dir / PcscdPidFile, std::to_string(pid) + "\n");

    // Ready when pcscd has opened every reader and listens on its socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_startTimeoutMs);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            std::string log = readText(logPath);
            if (log.size() > 2000)
                log = log.substr(log.size() - 2000);
            throw std::runtime_error("pcscd ended at start (status " + std::to_string(status) + "):\n" + log);
        }
        bool ready = fs::exists(socketPath());
        for (std::size_t i = 0; ready && i < m_readers.size(); ++i)
            ready = !m_readers[i].plugged || fs::exists(readerDirOf(dir, i) / reader::ChannelFile);
        if (ready && listening(socketPath()))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("pcscd did not open its readers in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

World::~World()
{
    if (!m_detached) {
        try {
            stop();
        } catch (...) {
        }
    }
}

void World::stop()
{
    if (m_pid > 0) {
        stopPid(m_pid, true);
        m_pid = -1;
    }
    if (m_ownsStateDir && !m_stateDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_stateDir, ec);
        m_ownsStateDir = false;
    }
}

void World::stopDetached(const fs::path& stateDir, bool removeFolder)
{
    const std::string text = readText(stateDir / PcscdPidFile);
    const long pid = std::atol(text.c_str());
    if (pid > 0 && isPcscd(pid_t(pid)))
        stopPid(pid_t(pid), false);
    if (removeFolder) {
        std::error_code ec;
        fs::remove_all(stateDir, ec);
    }
}

fs::path World::socketPath() const
{
    return m_stateDir / "run" / "pcscd" / "pcscd.comm";
}

std::string World::readerName(std::size_t index) const
{
    // pcscd numbers its readers in the order of its configuration.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %02X 00", unsigned(index & 0xFF));
    return m_readers.at(index).name + suffix;
}

fs::path World::readerDir(std::size_t index) const
{
    if (index >= m_readers.size())
        throw std::out_of_range("no such reader");
    return readerDirOf(m_stateDir, index);
}

fs::path World::cardPath(const std::string& name) const
{
    return m_stateDir / "cards" / (name + ".json");
}

void World::insertCard(std::size_t reader, const fs::path& profile)
{
    replaceText(readerDir(reader) / reader::CardFile, fs::absolute(profile).string() + "\n");
}

void World::removeCard(std::size_t reader)
{
    std::error_code ec;
    fs::remove(readerDir(reader) / reader::CardFile, ec);
}

void World::plugReader(std::size_t reader, bool plugged)
{
    const fs::path dir = readerDir(reader);
    // pcscd takes its readers from its configuration only when it starts (it has no hotplug of
    // configured readers): the world restarts it, and the driver refuses to open a reader while
    // its folder says it is unplugged. Clients see the restart as a reader arriving or leaving;
    // a card connection of that moment is lost, as with a reader pulled out.
    if (m_pid > 0) {
        stopPid(m_pid, true);
        m_pid = -1;
    }
    std::error_code ec;
    if (plugged)
        fs::remove(dir / reader::UnpluggedFile, ec);
    else
        writeText(dir / reader::UnpluggedFile, "\n");
    m_readers.at(reader).plugged = plugged;
    launchPcscd();
}

void World::stopService(bool kill)
{
    if (m_pid <= 0)
        return;
    if (kill) {
        ::kill(m_pid, SIGKILL);
        waitExit(m_pid, true, std::chrono::seconds(5));
    } else {
        stopPid(m_pid, true);
    }
    m_pid = -1;
    // A killed service leaves its socket and the readers' channels behind: the next start must
    // not take them for ready.
    std::error_code ec;
    fs::remove(socketPath(), ec);
    for (std::size_t i = 0; i < m_readers.size(); ++i)
        fs::remove(readerDirOf(m_stateDir, i) / reader::ChannelFile, ec);
}

void World::startService()
{
    if (m_pid <= 0)
        launchPcscd();
}

void World::pushKeypad(std::size_t reader, const std::string& entry)
{
    std::ofstream out(readerDir(reader) / reader::KeypadFile, std::ios::app);
    out << entry << "\n";
}

std::vector<std::string> World::events(std::size_t reader) const
{
    std::vector<std::string> lines;
    std::istringstream in(readText(readerDir(reader) / reader::EventsFile));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::map<std::string, std::string> World::environment() const
{
    return {{"PCSCLITE_CSOCK_NAME", socketPath().string()}, {"ZORVAK_TESTBED_DIR", m_stateDir.string()}};
}

void World::exportToProcess() const
{
    for (const auto& [name, value] : environment())
        ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace testbed::world
