// The wizard's daily log: file name, line form, levels, the first-line note, cutting, the day
// change and lines of two threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "win/time.h"

namespace fs = std::filesystem;

namespace {

// The tests set up the log with log_init, write through log_write and read the daily file back
// with linesOf. The KindlerLog fixture gives each test a temporary folder and a manual clock
// standing at 23:59:58 on 17 December 2026, so file names and time stamps are known beforehand.
// log_write takes no handle: it works with what the last log_init set, so each writing test calls
// log_init first. The clock can then be moved on to reach the next day's file.
std::vector<std::string> linesOf(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class KindlerLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Local time is UTC here, so the clock below names the file's date directly.
        setenv("TZ", "UTC", 1);
        tzset();
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the name, so TearDown has to remove the folder to give the next one an empty
        // start.
        folder = fs::temp_directory_path() / ("kindler-log-" + std::to_string(getpid()));
        fs::create_directories(folder);
        // The values run year, month, weekday, day, hour, minute, second, millisecond; the weekday
        // is just left at 0.
        win::SYSTEMTIME t{2026, 12, 0, 17, 23, 59, 58, 0};
        clock.set(t);
        win::setClock(&clock);
    }
    void TearDown() override
    {
        // The clock is a member of the fixture and was handed over by address, so it is taken out
        // before the fixture is destroyed.
        win::setClock(nullptr);
        fs::remove_all(folder);
    }
    fs::path file(const char* date) const { return folder / (std::string(date) + "_KindlerUnified.log"); }

    fs::path folder;
    win::ManualClock clock;
};

TEST_F(KindlerLog, WritesOnlyLinesUpToTheLevelInTheDailyFile)
{
    // The level given here is 2, so of the four lines below those of level 0 and 2 reach the file
    // and those of 3 and 7 do not.
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    log_write(0, 0, "Kindler Tool started...");
    log_write(2, 20003, "card %s", "connected");
    log_write(3, 0, "not written");
    log_write(7, 0, "not written either");

    auto lines = linesOf(file("20261217"));
    ASSERT_EQ(lines.size(), 2u);
    struct Line {
        long pid = 0;
        long tid = 0;
        int code = -1;
        std::string rest;
    };
    auto parse = [](const std::string& line) {
        Line l;
        char module[64] = {};
        int used = 0;
        // %n stores the characters read so far and does not count in the result, hence 4 and not
        // 5. The blank before it skips all blanks after the module, so `used` is the index of the
        // message's first character. %63s leaves room for the terminator in `module`.
        int n = std::sscanf(line.c_str(), "23:59:58 [%ld] [%ld] %d %63s %n", &l.pid, &l.tid, &l.code, module, &used);
        EXPECT_EQ(n, 4) << line;
        EXPECT_STREQ(module, "KindlerUnified");
        // The empty level text leaves two blanks before the message.
        EXPECT_EQ(line.substr(static_cast<std::size_t>(used) - 2, 2), "  ") << line;
        l.rest = line.substr(static_cast<std::size_t>(used));
        return l;
    };
    Line first = parse(lines[0]);
    EXPECT_EQ(first.pid, static_cast<long>(getpid()));
    EXPECT_GT(first.tid, 0);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.rest, "Kindler Tool started...");
    Line second = parse(lines[1]);
    EXPECT_EQ(second.code, 20003);
    EXPECT_EQ(second.rest, "card connected");
}

TEST_F(KindlerLog, DebugLevelsCarryTheirTextsAndTheLocation)
{
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 7, "M"), 0);
    // Each text is what stands between the code and the message. Level 5 gives " 5 M D1 x", while
    // levels 1 and 4 have no text of their own and show two blanks after the M.
    struct {
        int level;
        const char* text;
    } rows[] = {{1, " M  "}, {4, " M  "}, {5, " M D1 "}, {6, " M D2 "}, {7, " M D3 "}};
    for (const auto& r : rows) {
        log_write(r.level, 5, "x");
    }
    // The location adds its own %s %s(%d) behind the message's format, so function, file and line
    // must follow the message's own argument, here the 3.
    log_write(7, 0, log_with_location("beep failed %d"), 3, "ChipCard::PINpadV2_Beep", "chip_card.cpp", 42);
    auto lines = linesOf(file("20261217"));
    ASSERT_EQ(lines.size(), std::size(rows) + 1);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_NE(lines[i].find(std::string(" 5") + rows[i].text + "x"), std::string::npos) << lines[i];
    }
    std::string last = lines.back();
    std::string tail = "beep failed 3              --- ChipCard::PINpadV2_Beep chip_card.cpp(42)";
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

TEST_F(KindlerLog, LevelZeroStillCreatesTheFile)
{
    // With level 0 even the level 1 line is dropped, yet the file has to exist, empty.
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 0, "KindlerUnified"), 0);
    log_write(1, 0, "error line");
    EXPECT_TRUE(fs::exists(file("20261217")));
    EXPECT_TRUE(linesOf(file("20261217")).empty());
}

TEST_F(KindlerLog, AMissingFolderSendsTheLogToTheCurrentFolderWithANote)
{
    fs::path cwd = fs::current_path();
    // The fallback path is "./", so the test folder is made the current one; the file then lands
    // where file() looks for it.
    fs::current_path(folder);
    std::string missing = (folder / "nowhere").string();
    ASSERT_EQ(log_init(missing.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    log_write(2, 0, "after the note");
    fs::current_path(cwd);
    auto lines = linesOf(file("20261217"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("loginitprocinfo: stat failed on " + missing + ". Using default path ./"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("after the note"), std::string::npos);
}

TEST_F(KindlerLog, AFileInPlaceOfTheFolderIsNotAFolder)
{
    fs::path cwd = fs::current_path();
    fs::current_path(folder);
    std::ofstream(folder / "plain").put('x');
    std::string plain = (folder / "plain").string();
    ASSERT_EQ(log_init(plain.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    fs::current_path(cwd);
    auto lines = linesOf(file("20261217"));
    // Nothing is logged after log_init, so the single line is the note that log_init itself
    // caused.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(plain + " is not a valid directory. Using default path ./"), std::string::npos);
}

TEST_F(KindlerLog, ALongMessageIsCutTo501Characters)
{
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    std::string big(2000, 'a');
    log_write(2, 0, "%s", big.c_str());
    log_write(2, 0, "next");
    std::ifstream in(file("20261217"), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = all.find('\n');
    ASSERT_NE(end, std::string::npos);
    // The search starts at the beginning of the file, so the 501 characters include time, ids,
    // code and module, not just the message. The line break comes on top and survives the cut,
    // which keeps "next" on a line of its own.
    EXPECT_EQ(end, 501u);
    EXPECT_NE(all.find("next\n", end), std::string::npos);
}

TEST_F(KindlerLog, TheFirstLineAfterMidnightGoesToTheNewDaysFile)
{
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    log_write(2, 0, "before");
    // 23:59:58 plus 3 seconds is 00:00:01 on the 18th.
    clock.advanceMs(3000);
    log_write(2, 0, "after");
    auto first = linesOf(file("20261217"));
    auto second = linesOf(file("20261218"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].find("before"), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks how the line begins.
    EXPECT_EQ(second[0].rfind("00:00:01 ", 0), 0u) << second[0];
}

TEST_F(KindlerLog, LinesOfTwoThreadsNeverMix)
{
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    auto writer = [](char c) {
        // One repeated letter per thread makes any foreign character visible, and 300 of them stay
        // below the length at which lines are cut.
        std::string text(300, c);
        for (int i = 0; i < 400; ++i) {
            log_write(2, 0, "%s", text.c_str());
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    auto lines = linesOf(file("20261217"));
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        // The last 300 characters are the message; the part before it differs by thread id.
        auto body = line.substr(line.size() - 300);
        EXPECT_TRUE(body == std::string(300, 'a') || body == std::string(300, 'b')) << line;
    }
}

TEST(KindlerLogLocation, EmptyOrOverlongFormatsGiveAnEmptyFormat)
{
    EXPECT_STREQ(log_with_location(""), "");
    // 996 characters already count as too long, and the result is empty rather than a shortened
    // format.
    EXPECT_STREQ(log_with_location(std::string(996, 'x').c_str()), "");
    EXPECT_STREQ(log_with_location("%s"), "%s              --- %s %s(%d)");
}

} // namespace

// The daily file is the user's alone whatever the umask, and a link planted in its place is not
// written through.
TEST_F(KindlerLog, DailyFileIsOwnerOnlyAndNeverALink)
{
    // With a umask of 0 nothing is masked out, so the 0600 checked below must come from the log
    // itself. The umask belongs to the whole process and is put back after the write.
    const mode_t previous = umask(0);
    ASSERT_EQ(log_init(folder.c_str(), "KindlerUnified", 2, "KindlerUnified"), 0);
    log_write(0, 0, "first");
    umask(previous);
    EXPECT_EQ(fs::status(file("20261217")).permissions(), fs::perms(0600));

    // The new date makes the next write need a new file, and the link is in place under that name
    // before it happens.
    clock.set(win::SYSTEMTIME{2026, 12, 0, 18, 0, 0, 1, 0});
    const fs::path elsewhere = folder / "elsewhere.txt";
    std::ofstream(elsewhere) << "kept\n";
    fs::create_symlink(elsewhere, file("20261218"));
    log_write(0, 0, "the next day, through the link");
    EXPECT_EQ(linesOf(elsewhere), std::vector<std::string>{"kept"});
}
