// The log-folder purge against a clock that the tests set: the age boundaries, the 24-hour
// memo, read-only files, links and other programs' files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host_runner.h"
#include "log.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/time.h"

namespace fs = std::filesystem;

namespace {

// A FILETIME tick is 100 ns, so a second is ten million ticks. The ull suffix keeps the products
// in 64 bits: kDay is 864,000,000,000, far beyond 32.
constexpr std::uint64_t kSecond = 10'000'000ull;
constexpr std::uint64_t kDay = 86400 * kSecond;

// The creation time as the purge sees it (birth time, else modification time).
std::uint64_t createdAt(const fs::path& path)
{
    // Asks about the entry itself, not about a link's target. Not every file system records a
    // birth time, so stx_mask must confirm that stx_btime was filled in before it is used.
    struct statx info {};
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info), 0);
    const auto& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return win::unixToFileTime(t.tv_sec) + t.tv_nsec / 100;
}

// Unlike createdAt, this follows links and takes the modification time, which the memo cases are
// built round.
std::uint64_t modifiedAt(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return win::unixToFileTime(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 100;
}

void touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file and its times are
    // settled when a test reads them.
    std::ofstream(path) << "log line\n";
}

class PurgeTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        logDir = win::hostPath("C:\\Logs\\");
        fs::create_directories(logDir);
        vumo_test::setSuiteString("LogDir", "C:\\Logs\\");
        // The clock is lent by pointer, so TearDown must take it back before the fixture and its
        // clock member are destroyed.
        win::setClock(&clock);
    }
    void TearDown() override { win::setClock(nullptr); }

    // Purges the log folder as the host does, with the clock at `now`.
    bool purgeAt(std::uint64_t now)
    {
        clock.setFileTime(now);
        return purgeLogFolder(14);
    }

    fs::path logDir;
    win::ManualClock clock;
};

TEST_F(PurgeTest, FourteenDayBoundary)
{
    // The age is counted from the real creation time, not from the date in the name. Linux has no
    // call to set a birth time, so the tests move the clock forward instead of ageing the file.
    const fs::path file = logDir / "vumo_20260101.log";
    touch(file);
    const std::uint64_t created = createdAt(file);

    EXPECT_TRUE(purgeAt(created + 14 * kDay));
    EXPECT_TRUE(fs::exists(file)) << "exactly 14 days old is kept";
    EXPECT_TRUE(purgeAt(created + 14 * kDay + kSecond));
    EXPECT_FALSE(fs::exists(file)) << "a second more is deleted";
}

TEST_F(PurgeTest, IsOlderThanDaysBoundaries)
{
    const fs::path file = logDir / "other.txt";
    touch(file);
    const std::uint64_t created = createdAt(file);
    const win::WString path = u"C:\\Logs\\other.txt";
    // The comparison is strict and exact to the tick: at 14 days, 12,096,000,000,000 ticks, the
    // file is not older, and one tick more makes it so. An age of zero or less is not older
    // either.
    struct Case {
        std::uint64_t now;
        int days;
        bool older;
    } cases[] = {
        {created + 14 * kDay, 14, false},
        {created + 14 * kDay + 1, 14, true},
        {created + kDay + 1, 1, true},
        {created, 1, false},          // not earlier than now
        {created - kSecond, 1, false}, // created in the future
    };
    for (const auto& c : cases) {
        clock.setFileTime(c.now);
        // The printed difference is unsigned: for the file created in the future it wraps to 2^64
        // - 10,000,000 instead of showing a negative age.
        EXPECT_EQ(isOlderThanDays(path, c.days), c.older) << "now-created=" << (c.now - created) << " days=" << c.days;
    }
    // Twenty days on, an existing file would count as old, so the two false answers come from the
    // path being empty or missing.
    clock.setFileTime(created + 20 * kDay);
    EXPECT_FALSE(isOlderThanDays(u"", 14));
    EXPECT_FALSE(isOlderThanDays(u"C:\\Logs\\missing.txt", 14));
}

TEST_F(PurgeTest, MemoBoundaryOf24Hours)
{
    ASSERT_FALSE(wasLogFolderCleanedRecently()) << "no memo yet";
    ASSERT_TRUE(writePurgeMemo());
    // The cases start from the time that the file system gave the memo, read back from disk, since
    // the manual clock has not been set yet in this test.
    const std::uint64_t written = modifiedAt(logDir / "folder_cleaned.txt");
    // Recent means an age strictly between 0 and 24 hours. The first case is 86,340 s, or
    // 863,400,000,000 ticks, old and passes; exactly 86,400 s fails.
    struct Case {
        std::uint64_t now;
        bool recent;
    } cases[] = {
        {written + 24 * 3600 * kSecond - 60 * kSecond, true}, // 23 h 59 min
        {written + 1, true},
        {written + 24 * 3600 * kSecond, false}, // 24 h
        {written, false},                       // not earlier than now
        {written - 3600 * kSecond, false},      // in the future
    };
    for (const auto& c : cases) {
        clock.setFileTime(c.now);
        EXPECT_EQ(wasLogFolderCleanedRecently(), c.recent);
    }
}

TEST_F(PurgeTest, MemoLineHasTheLocalDateAndTime)
{
    // SYSTEMTIME puts the day of the week between month and day, so the 2 is Tuesday and the 17 is
    // the day of March.
    win::SYSTEMTIME utc{2026, 3, 2, 17, 9, 5, 7, 0}; // a Tuesday
    clock.set(utc);
    ASSERT_TRUE(writePurgeMemo());
    std::ifstream memo(logDir / "folder_cleaned.txt");
    std::string line;
    std::getline(memo, line);
    // The expected text is built from the local time because it depends on the machine's zone;
    // under UTC it is "Tue 2026-03-17 09:05:07".
    win::SYSTEMTIME local{};
    win::GetLocalTime(&local);
    char expected[64];
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::snprintf(expected, sizeof expected, "%s %04u-%02u-%02u %02u:%02u:%02u", days[local.wDayOfWeek],
                  unsigned(local.wYear), unsigned(local.wMonth), unsigned(local.wDay), unsigned(local.wHour),
                  unsigned(local.wMinute), unsigned(local.wSecond));
    EXPECT_EQ(line, expected);
}

TEST_F(PurgeTest, NoLogDirMeansNoPurge)
{
    // An empty LogDir answers true, the reverse of a folder without a memo, so a caller that
    // purges only on false leaves it alone.
    vumo_test::setSuiteString("LogDir", "");
    EXPECT_TRUE(wasLogFolderCleanedRecently());
}

TEST_F(PurgeTest, MissingLogFolderFailsWithoutMemo)
{
    vumo_test::setSuiteString("LogDir", "C:\\NoSuchFolder\\");
    // C:\Logs still exists and only supplies a base for the clock. The purge must fail without
    // creating the missing folder or a memo in it.
    EXPECT_FALSE(purgeAt(createdAt(logDir) + 30 * kDay));
    EXPECT_FALSE(fs::exists(win::hostPath("C:\\NoSuchFolder\\folder_cleaned.txt")));
    EXPECT_FALSE(purgeFolder(u"", 14));
    // The folder exists here, so the refusal is due to the limit of zero days.
    EXPECT_FALSE(purgeFolder(u"C:\\Logs", 0));
}

TEST_F(PurgeTest, ReadOnlyLogFiles)
{
    const fs::path young = logDir / "vumo_20260102.log";
    const fs::path old = logDir / "sub" / "vumo_20251201.log";
    touch(young);
    touch(old);
    // Replaces all the permission bits, leaving mode 0400 as the counterpart of a read-only
    // attribute.
    fs::permissions(young, fs::perms::owner_read);
    fs::permissions(old, fs::perms::owner_read);

    // A day after: the young file loses its read-only state but stays.
    ASSERT_TRUE(purgeAt(createdAt(young) + kDay));
    ASSERT_TRUE(fs::exists(young));
    EXPECT_NE(fs::status(young).permissions() & fs::perms::owner_write, fs::perms::none);

    // This file lies in a subfolder, so the purge must descend as well as delete a file that was
    // made read-only.
    ASSERT_TRUE(purgeAt(createdAt(old) + 15 * kDay));
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(PurgeTest, OnlyTheHostsOwnFilesAreDeleted)
{
    // Each name misses the host's pattern in its own way: another prefix, seven digits instead of
    // eight, a suffix after .log, a letter among the digits, or no pattern at all.
    const char* const kept[] = {"zorcertupdate_20251201.log", "vumo_2025120.log", "vumo_20251201.log.bak",
                                "vumo_2025120x.log", "notes.txt"};
    for (const char* name : kept)
        touch(logDir / name);
    touch(logDir / "vumo_20251201.log");
    const fs::path otherProgramsFolder = logDir / "other";
    touch(otherProgramsFolder / "trace.log");

    // Thirty days is past the limit for every file here, so the kept ones survive by their names
    // and not by their age.
    ASSERT_TRUE(purgeAt(createdAt(logDir / "notes.txt") + 30 * kDay));
    EXPECT_FALSE(fs::exists(logDir / "vumo_20251201.log"));
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(logDir / name)) << name;
    // The folder is old too, but it still holds a foreign file and so cannot be removed.
    EXPECT_TRUE(fs::exists(otherProgramsFolder / "trace.log"));
    EXPECT_TRUE(fs::exists(logDir)) << "the log folder itself is never removed";
    EXPECT_TRUE(fs::exists(logDir / "folder_cleaned.txt"));
}

TEST_F(PurgeTest, OldSubfolderIsRemovedOnceEmptied)
{
    const fs::path sub = logDir / "archive";
    touch(sub / "vumo_20251101.log");
    // The inner folder has to be emptied and removed before its parent can be. The clock is set
    // from this last file, so everything made earlier is at least as old.
    touch(sub / "deeper" / "vumo_20251102.log");
    ASSERT_TRUE(purgeAt(createdAt(sub / "deeper" / "vumo_20251102.log") + 15 * kDay));
    EXPECT_FALSE(fs::exists(sub));
    EXPECT_TRUE(fs::exists(logDir));
}

TEST_F(PurgeTest, LinksAreNeverFollowed)
{
    // A folder outside the log folder, reached through a link inside it.
    const fs::path outside = machineRootPath() / "outside";
    // The name matches the host's pattern and the file will be old enough, so a purge that went
    // through the folder link would delete it.
    touch(outside / "vumo_20251101.log");
    touch(outside / "precious.db");
    fs::create_directory_symlink(outside, logDir / "linked");
    // A link named like a log file, to a file outside.
    touch(outside / "target.log");
    fs::create_symlink(outside / "target.log", logDir / "vumo_20251102.log");

    ASSERT_TRUE(purgeAt(createdAt(outside / "precious.db") + 60 * kDay));
    EXPECT_TRUE(fs::exists(outside / "vumo_20251101.log"));
    EXPECT_TRUE(fs::exists(outside / "precious.db"));
    EXPECT_TRUE(fs::exists(outside / "target.log"));
    // is_symlink looks at the entry itself: the links must stay too, even the one with an old log
    // file's name.
    EXPECT_TRUE(fs::is_symlink(logDir / "linked"));
    EXPECT_TRUE(fs::is_symlink(logDir / "vumo_20251102.log"));
}

TEST_F(PurgeTest, MemoIsNeverReadOrWrittenThroughALink)
{
    const fs::path outside = machineRootPath() / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        bool targetExists;
    } cases[] = {{"link to a fresh file elsewhere", true}, {"dangling link", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = outside / "memo_target.txt";
        fs::remove(target);
        if (c.targetExists)
            std::ofstream(target) << "precious\n";
        // Removing a link leaves its target alone. The name must be free before create_symlink,
        // which throws if the previous case's link is still there.
        fs::remove(logDir / "folder_cleaned.txt");
        fs::create_symlink(target, logDir / "folder_cleaned.txt");
        // Measured through the link the memo would be one hour old and count as recent, so a false
        // answer shows that the link was not followed.
        if (c.targetExists)
            clock.setFileTime(modifiedAt(target) + 3600 * kSecond);

        EXPECT_FALSE(wasLogFolderCleanedRecently()) << "a link is no memo";
        EXPECT_FALSE(writePurgeMemo());
        // Writing through the dangling link would create the target; writing through the other
        // would replace its text, which is compared below.
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            std::ifstream in(target);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(all, "precious\n");
        }
        EXPECT_TRUE(fs::is_symlink(logDir / "folder_cleaned.txt"));
    }
}

TEST_F(PurgeTest, ClearingReadOnlyNeverChangesWhatALinkNames)
{
    // The entry was a read-only log file when the purge looked; it is now a link to a read-only
    // file elsewhere.
    const fs::path outside = machineRootPath() / "outside";
    touch(outside / "other.db");
    fs::permissions(outside / "other.db", fs::perms::owner_read);
    fs::create_symlink(outside / "other.db", logDir / "vumo_20251201.log");

    // clearReadOnlyAt takes an open folder and a bare entry name, so the folder is not looked up
    // by path again.
    const int dirFd = open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // The last argument is the mode seen earlier, a regular file with only owner read. The entry
    // is now a link, so the call must refuse.
    EXPECT_FALSE(clearReadOnlyAt(dirFd, "vumo_20251201.log", S_IFREG | S_IRUSR));
    // fs::status follows the link, so this checks the target's own permissions.
    EXPECT_EQ(fs::status(outside / "other.db").permissions(), fs::perms::owner_read);

    // A real read-only file gets its write right back.
    touch(logDir / "vumo_20251202.log");
    fs::permissions(logDir / "vumo_20251202.log", fs::perms::owner_read);
    EXPECT_TRUE(clearReadOnlyAt(dirFd, "vumo_20251202.log", S_IFREG | S_IRUSR));
    EXPECT_NE(fs::status(logDir / "vumo_20251202.log").permissions() & fs::perms::owner_write, fs::perms::none);
    close(dirFd);
}

} // namespace
