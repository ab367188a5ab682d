// Choosing the day's log files: the cabinet's name, the threshold at local midnight in any time
// zone, the files of a log folder, and copying with failures reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "log_collection.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using namespace quillbay;

namespace {

/// Sets TZ for one test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // The old value is copied, because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ when tzset is called.
        tzset();
    }
    ~TimeZone()
    {
        // Tells a variable that was not set from one that was empty; restoring the first as an
        // empty text would change the environment.
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

// A local date and time. Minute, second and millisecond are not zero, so a threshold that failed
// to drop them would miss midnight. The day of the week stays 0 and is not filled in.
win::SYSTEMTIME localDate(int year, int month, int day, int hour = 10)
{
    win::SYSTEMTIME t{};
    t.wYear = static_cast<win::WORD>(year);
    t.wMonth = static_cast<win::WORD>(month);
    t.wDay = static_cast<win::WORD>(day);
    t.wHour = static_cast<win::WORD>(hour);
    t.wMinute = 42;
    t.wSecond = 7;
    t.wMilliseconds = 250;
    return t;
}

std::int64_t unixOf(const win::FILETIME& ft) { return win::fileTimeToUnix(win::fileTimeToU64(ft)); }

// Sets access and modification time to a whole second. The ASSERT leaves only this function, so a
// calling test goes on after the failure.
void setModified(const fs::path& file, std::int64_t unixSeconds)
{
    timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST(LogCollection, CabinetIsNamedAfterTheLocalDate)
{
    EXPECT_EQ(LogCabinetName(localDate(2024, 3, 15)), "Zorvak_20240315_log.cab");
    EXPECT_EQ(LogCabinetName(localDate(2031, 12, 1, 23)), "Zorvak_20311201_log.cab");
}

TEST(LogCollection, ThresholdIsLocalMidnightInUniversalTime)
{
    struct Case {
        const char* zone;
        win::SYSTEMTIME local;
        std::int64_t utcMidnight; // seconds since 1970
    };
    // The New York rows differ by season: 1710475200 - 1710460800 is 14400 seconds, or four hours,
    // while January has five. At 23:00 there UTC is already on the next day, yet the midnight of
    // the 15th is expected. In Brussels noon is two hours ahead of UTC but that day's midnight
    // only one, so the offset must be the one of midnight; noon's offset would give 1711836000.
    const Case cases[] = {
        {"UTC", localDate(2024, 3, 15), 1710460800},                 // 2024-03-15 00:00Z
        {"America/New_York", localDate(2024, 3, 15), 1710475200},    // 04:00Z, daylight time
        {"America/New_York", localDate(2024, 1, 15, 23), 1705294800}, // 05:00Z, standard time
        {"Asia/Tokyo", localDate(2024, 3, 15, 1), 1710428400},       // 2024-03-14 15:00Z
        {"Europe/Brussels", localDate(2024, 3, 31, 12), 1711839600}, // the night the clocks go forward
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // Lives for one pass of the loop, so the former zone is back before the next row sets its
        // own.
        TimeZone zone(c.zone);
        EXPECT_EQ(unixOf(LogCollectionThreshold(c.local)), c.utcMidnight);
    }
}

class LogFolder : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        folder = machineRootPath() / "logs";
        fs::create_directories(folder);
    }
    // Creates a log file with the given modification time. The time is set after the stream has
    // closed, since writing would move it to the present.
    fs::path write(const std::string& name, std::int64_t modified)
    {
        const fs::path file = folder / fs::u8path(name);
        std::ofstream(file) << name << "\n";
        setModified(file, modified);
        return file;
    }
    fs::path folder;
};

TEST_F(LogFolder, TakesTheFilesOfTheDayButNoFolderNorLink)
{
    // Must come before the threshold is worked out, because the threshold depends on the zone in
    // force.
    TimeZone zone("America/New_York");
    const win::FILETIME threshold = LogCollectionThreshold(localDate(2024, 3, 15));
    const std::int64_t midnight = unixOf(threshold);
    // This file and the next mark the border: one second before midnight is left out, midnight
    // itself is taken.
    write("yesterday.log", midnight - 1);
    write("midnight.log", midnight);
    write("Journal_été_Überweisung.log", midnight + 3600);
    // 00:01 UTC on the 15th is 20:01 on the 14th in New York. A threshold at UTC midnight would
    // take this file.
    write("utc-day-but-yesterday-here.log", 1710460800 + 60); // after midnight UTC, before local midnight
    fs::create_directories(folder / "archive");
    // The folder and the file inside it are both later than the threshold, so their age cannot be
    // what keeps them out.
    setModified(folder / "archive", midnight + 10);
    std::ofstream(folder / "archive" / "inside.log") << "x";
    // Links planted among the logs, to a file and to a folder outside: never taken.
    const fs::path outside = folder.parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "s";
    // The link's target is dated within the day. It would be taken if links were followed.
    setModified(outside / "secret.txt", midnight + 20);
    fs::create_symlink(outside / "secret.txt", folder / "planted.log");
    fs::create_directory_symlink(outside, folder / "planted-folder");

    std::vector<LogFile> files;
    ASSERT_EQ(FindDayLogFiles(folder.string() + "/", threshold, files), 0u);

    std::vector<std::string> names;
    for (const LogFile& f : files) {
        names.push_back(f.name);
        EXPECT_TRUE(fs::exists(fs::u8path(f.path))) << f.path;
    }
    // The order of a directory listing is not fixed. Sorted by bytes, the capital J comes before
    // the small m.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Journal_été_Überweisung.log", "midnight.log"}));
}

TEST_F(LogFolder, MissingAndEmptyFolders)
{
    const win::FILETIME threshold = LogCollectionThreshold(localDate(2024, 3, 15));
    // The old entry shows that the list is emptied by the call and not added to.
    std::vector<LogFile> files{{"stale", "stale"}};
    EXPECT_EQ(FindDayLogFiles(folder.string() + "/", threshold, files), 0u);
    EXPECT_TRUE(files.empty());
    // A folder without files is a success with an empty list; a folder that does not exist is an
    // error the caller can tell apart.
    EXPECT_EQ(FindDayLogFiles((folder / "missing").string() + "/", threshold, files), win::ERROR_PATH_NOT_FOUND);
}

TEST_F(LogFolder, LogDirIsReadAsAFolderPrefix)
{
    struct Case {
        const char* value; // nullptr: no value
        std::string folder;
        win::DWORD status;
    };
    // A separator is added only where one is missing, and it follows the style of the value: a
    // backslash for "C:\Logs", a slash for "/var/log/zorvak". Variables in the value are expanded.
    // Without a value the folder comes back empty together with the error.
    const Case cases[] = {
        {nullptr, "", win::ERROR_FILE_NOT_FOUND},
        {"C:\\Logs\\", "C:\\Logs\\", 0},
        {"C:\\Logs", "C:\\Logs\\", 0},
        {"%ZORVAK_TEST_LOGS%\\KRN", "D:\\Logs\\KRN\\", 0},
        {"/var/log/zorvak", "/var/log/zorvak/", 0},
        {"/var/log/zorvak/", "/var/log/zorvak/", 0},
    };
    setenv("ZORVAK_TEST_LOGS", "D:\\Logs", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0,
                                       win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        // Removes what the row before stored. In the first row there is nothing to delete, and the
        // result is ignored.
        win::RegDeleteValueA(key, "LogDir");
        // Stored as REG_EXPAND_SZ for the row with a variable. The size counts the terminator,
        // hence the + 1.
        if (c.value)
            win::RegSetValueExA(key, "LogDir", 0, win::REG_EXPAND_SZ, reinterpret_cast<const win::BYTE*>(c.value),
                                static_cast<win::DWORD>(std::strlen(c.value) + 1));
        win::RegCloseKey(key);
        std::string read = "stale";
        EXPECT_EQ(ReadLogFolder("Software\\Zorvak\\KRN", read), c.status);
        EXPECT_EQ(read, c.folder);
    }
    unsetenv("ZORVAK_TEST_LOGS");
}

TEST_F(LogFolder, CopyReportsEveryFailure)
{
    const fs::path source = folder / "Zorvak_20240315_log.cab";
    std::string content(5000, '\0');
    // Steps of 7 run through all 256 byte values, zero and line ends among them, so a copy that
    // stops at a zero or converts line ends would differ.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    std::ofstream(source, std::ios::binary) << content;
    fs::create_directories(machineRootPath() / "Desktop");

    EXPECT_EQ(CopyFileContents(source.string(), (machineRootPath() / "Desktop" / "copy.cab_").string()), 0);
    std::ifstream copied(machineRootPath() / "Desktop" / "copy.cab_", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), content);

    struct Case {
        const char* name;
        std::string source, target;
    };
    // The last two rows fail late. A folder can often be opened as a source and fails only when
    // read. /dev/full opens normally and refuses the data, which may show only when buffered bytes
    // are flushed, so the copy has to check its writes through to the end.
    const Case cases[] = {
        {"missing source", (folder / "none.cab").string(), (folder / "t1").string()},
        {"target folder missing", source.string(), (folder / "no" / "t2").string()},
        {"source is a folder", folder.string(), (folder / "t3").string()},
        {"target device full", source.string(), "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopyFileContents(c.source, c.target), -1);
    }
}

} // namespace
