// "Put log files on desktop" on a private machine: a real cabinet of the day's logs in another
// time zone than UTC, listed back with gcab.
#include <gtest/gtest.h>

#include "machine_text.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cabinet_compress.h"
#include "log_collection.h"
#include "log_to_desktop.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using namespace quillbay;

namespace {

/// Standard output of a program started with its arguments, each its own.
std::string output(const std::vector<std::string>& args)
{
    // Carries the child's output to the parent: out[0] is read, out[1] written.
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        // The pointers refer to the caller's strings, which stay in place until execvp replaces
        // the process.
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        setenv("LC_ALL", "C.UTF-8", 1); // gcab prints names outside ASCII only in a UTF-8 locale
        execvp(argv[0], argv.data());
        // Reached only when the program could not be started. _exit skips the exit handlers and
        // buffered output that the child inherited from the test process.
        _exit(127);
    }
    // While the parent holds its own writing end open, the read below would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    // Waiting comes after reading. A child that fills the pipe blocks until someone reads, so
    // waiting first could hang both.
    waitpid(pid, nullptr, 0);
    return text;
}

class LogsOnDesktop : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Set before the threshold is worked out below, which depends on the zone.
        setenv("TZ", "America/New_York", 1);
        tzset();
        // The third number is the day of the week and the fourth the day of the month, so 2 is
        // Tuesday and 5 the date.
        now = {2024, 3, 2, 5, 15, 9, 30, 0}; // Tuesday 5 March 2024, 15:09:30
        midnight = win::fileTimeToUnix(win::fileTimeToU64(LogCollectionThreshold(now)));
        suite = machineRootPath() / "logs" / "suite";
        module = machineRootPath() / "logs" / "client module";
        temp = machineRootPath() / "temp";
        desktop = machineRootPath() / "Desktop";
        for (const fs::path& f : {suite, module, temp, desktop})
            fs::create_directories(f);
        // One folder is stored with its final slash and the other without, so each collection
        // covers both forms.
        setLogDir("Software\\Zorvak\\KRN", suite.string() + "/");
        setLogDir("Software\\Zorvak\\QEL_Module", module.string());
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
    static void setLogDir(const char* key, const std::string& value)
    {
        quillbay::testing::setMachineText(key, "LogDir", value);
    }
    // Writes a log whose content names the file, then dates it. The date is set last because
    // writing would change it.
    void log(const fs::path& folder, const std::string& name, std::int64_t modified)
    {
        const fs::path file = folder / fs::u8path(name);
        std::ofstream(file) << "log " << name << "\n";
        timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Runs the collection with fixed folders and a fixed clock. The hooks record the boxes and
    // opened folders, so the tests can compare them and nothing is shown.
    LogCollectionResult collect()
    {
        LogCollectionHooks hooks;
        hooks.inform = [this](const std::string& text) { boxes.push_back(text); };
        hooks.openFolder = [this](const std::string& folder) { opened.push_back(folder); };
        return PutLogFilesOnDesktop(hooks, temp.string(), desktop.string(), now);
    }

    win::SYSTEMTIME now{};
    std::int64_t midnight = 0;
    fs::path suite, module, temp, desktop;
    std::vector<std::string> boxes, opened;
};

TEST_F(LogsOnDesktop, TheDaysLogsOfBothFoldersInOneCabinet)
{
    log(suite, "zorvak_sc_csp1_20240305.log", midnight + 3600);
    log(suite, "midnight.log", midnight);
    log(suite, "yesterday.log", midnight - 1);
    // Local midnight is 05:00 UTC in March before the clocks change. Three hours earlier is 02:00
    // UTC on the 5th, but still the 4th in New York.
    log(suite, "utc-day-local-yesterday.log", midnight - 3 * 3600); // after 00:00 UTC, before local midnight
    log(suite, "Überweisungen_été.log", midnight + 7200);
    fs::create_directories(suite / "archive");
    // Dated within the day, so only its place in a subfolder keeps it out.
    log(suite / "archive", "inside.log", midnight + 60);
    log(module, "session 1.log", midnight + 60);

    const LogCollectionResult result = collect();

    // Three files from the suite's folder and one from the module's.
    EXPECT_EQ(result.filesTaken, 4);
    EXPECT_EQ(result.cabinet, (temp / "Zorvak_20240305_log.cab").string());
    EXPECT_EQ(result.desktopCopy, (desktop / "Zorvak_20240305_log.cab_").string());
    EXPECT_EQ(boxes, std::vector<std::string>{"Zorvak_20240305_log.cab_ created on the Desktop"});
    EXPECT_TRUE(opened.empty());
    // Lists the copy on the desktop and not the cabinet in the temporary folder, so the copying is
    // checked too.
    const std::string listed = output({"gcab", "-l", result.desktopCopy});
    for (const char* name : {"zorvak_sc_csp1_20240305.log", "midnight.log", "Überweisungen_été.log", "session 1.log"})
        EXPECT_NE(listed.find(name), std::string::npos) << name << "\n" << listed;
    for (const char* name : {"yesterday.log", "utc-day-local-yesterday.log", "inside.log"})
        EXPECT_EQ(listed.find(name), std::string::npos) << name << "\n" << listed;
    // the content comes back as it went in
    const fs::path out = machineRootPath() / "extracted";
    fs::create_directories(out);
    output({"gcab", "-x", "-C", out.string(), result.desktopCopy});
    std::ifstream back(out / fs::u8path("Überweisungen_été.log"));
    std::string line;
    std::getline(back, line);
    // The first line holds the file's own name, so content stored under the wrong name would be
    // noticed.
    EXPECT_EQ(line, "log Überweisungen_été.log");
}

TEST_F(LogsOnDesktop, AMissingFolderAsksForAManualCopy)
{
    log(suite, "today.log", midnight + 60);
    // Takes away the module's LogDir, while its folder stays on disk.
    win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module");

    const LogCollectionResult result = collect();

    EXPECT_EQ(result.filesTaken, 1);
    EXPECT_EQ(result.desktopCopy, "");
    // The folder could not be read from the registry, so the one to open, and the end of the first
    // message, are empty. One file was taken from the suite, yet no cabinet reaches the desktop.
    EXPECT_EQ(opened, std::vector<std::string>{""});
    EXPECT_EQ(boxes, (std::vector<std::string>{"This operation failed, please copy the files manually from ",
                                               "No logfiles found in the log folder of Zorvak"}));
}

TEST_F(LogsOnDesktop, NoFileOfTheDay)
{
    log(suite, "yesterday.log", midnight - 10);
    const LogCollectionResult result = collect();
    EXPECT_EQ(result.filesTaken, 0);
    EXPECT_EQ(boxes.back(), "No logfiles found in the log folder of Zorvak");
    LogCollectionHooks hooks{[this](const std::string& t) { boxes.push_back(t); }, [](const std::string&) {}};
    boxes.clear();
    // Without a temporary folder the outcome is the same single message; the boxes were cleared so
    // that only this call counts.
    PutLogFilesOnDesktop(hooks, std::nullopt, desktop.string(), now);
    EXPECT_EQ(boxes, std::vector<std::string>{"No logfiles found in the log folder of Zorvak"});
}

TEST(CabinetCompressor, ErrorTextsAndRefusals)
{
    win::testing::PrivateMachine machine;
    Cabinet::CCompress compressor;
    EXPECT_EQ(compressor.LastErrorText(), "Success");
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"nofolder.cab", Cabinet::CabinetErrorText(1001)},
        {(machine.root() / "x" / "é.cab").string(), Cabinet::CabinetErrorText(1007)},
        {(machine.root() / "ab").string(), Cabinet::CabinetErrorText(1001)},
    };
    for (const Case& c : cases) {
        // One compressor serves all the rows, so each refusal has to replace the error of the one
        // before. The text is read straight after the call for that reason.
        EXPECT_FALSE(compressor.CreateFCIContextW(c.path, true, true, 2147483647, 0)) << c.path;
        EXPECT_EQ(compressor.LastErrorText(), c.text) << c.path;
    }
    EXPECT_EQ(Cabinet::CabinetErrorText(42), "Unknown error");
    std::thread other([&] {
        EXPECT_FALSE(compressor.CreateFCIContextW((machine.root() / "t.cab").string(), true, true, 1, 0));
    });
    // Joined before the error is read, because the other thread's call is what sets it.
    other.join();
    EXPECT_EQ(compressor.LastErrorText(), Cabinet::CabinetErrorText(1005));
}

} // namespace
