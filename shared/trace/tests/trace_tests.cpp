/*
 * Checks the trace by writing settings to the registry, calling the line writers and reading the
 * day's file back. The fixture fixes the clock, so file name and time stamp are known in advance,
 * and each test sets its own values before it calls TraceInit. The pure formatting steps are also
 * called directly. The program doubles as its own helper: started with "--append-lines" it writes
 * numbered lines instead of running tests, which is how two processes are made to share one file.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/child_process.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/time.h"
#include "zorvak/trace.h"
#include "zorvak/trace_format.h"

// Handed to posix_spawn, so the helper processes run with this process's environment, including
// the time zone set by the fixture.
extern char** environ;

using namespace win;

namespace {

constexpr const char* kKey = "Software\\Zorvak\\KRN";

// With `terminated` false the closing zero is left out of the stored size, which gives the readers
// a value they must end themselves. A failed ASSERT_EQ leaves only this helper; the test that
// called it goes on.
void setString(const char* name, const std::string& value, bool terminated = true)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + (terminated ? 1 : 0))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Takes type and size as given, so that a test can store a value of the wrong length.
void setBytes(const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void setLevel(DWORD level)
{
    setBytes("LogLevel", REG_DWORD, &level, sizeof level);
}

// Splits at CR LF only, so a line feed written without its carriage return stays inside a line and
// makes the comparison fail. A file that does not exist gives no lines.
std::vector<std::string> readLines(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    if (start < text.size())
        lines.push_back(text.substr(start)); // an unterminated tail would show as a broken line
    return lines;
}

/// The text of a line after the "(pid-tid) : " column.
std::string textOf(const std::string& line)
{
    // The rows of a hex dump carry no such marker and give an empty text, so tests that look at
    // those rows must use the whole line.
    auto at = line.find(") : ");
    return at == std::string::npos ? std::string() : line.substr(at + 4);
}

// The module word, mode, level and folder belong to the process and outlive a test, so the fixture
// sets word, mode and LogDir afresh each time. TraceInit is left to the tests, because the values
// it reads differ between them.
class Trace : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        // The third field is the day of the week, so this is 16 December 2026, 13:05:01, the date
        // behind "261216" in the file name.
        m_clock.set(SYSTEMTIME{2026, 12, 0, 16, 13, 5, 1, 0});
        setClock(&m_clock);
        std::filesystem::create_directories(hostPath("C:\\Logs"));
        setString("LogDir", "C:\\Logs");
        TraceSetModule(TRACE_MODULE_PROVIDER);
    }
    // The clock is a member of the fixture and dies with it, so the pointer to it has to be
    // withdrawn first.
    void TearDown() override { setClock(nullptr); }

    std::filesystem::path logFile() const { return hostPath("C:\\Logs\\zorsccsp261216.log"); }
    std::vector<std::string> lines() const { return readLines(logFile()); }

    ManualClock m_clock;
};

} // namespace

TEST_F(Trace, LineHasDateTimeProgramProcessThreadAndText)
{
    setLevel(1);
    TraceInit();
    TraceInfo("some text");
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    // The expected program is worked out separately from the running executable's link, then
    // brought into Windows form and the ANSI code page as in the trace.
    std::string program = zorvak::trace::programColumn(
        utf8ToAnsi(windowsPath(std::filesystem::read_symlink("/proc/self/exe"))));
    // The expected text stops after the process id, since the thread id is not known here; the
    // pattern below only asks that it be digits.
    char expectedHead[160];
    std::snprintf(expectedHead, sizeof expectedHead, "16/12/2026 13:05:01 - %32.32s (%d-", program.c_str(),
                  static_cast<int>(getpid()));
    // A match at position 0 means the line starts with the expected head.
    EXPECT_EQ(all[0].rfind(expectedHead, 0), 0u) << all[0];
    EXPECT_TRUE(std::regex_search(all[0], std::regex(R"(\(\d+-\d+\) :  T some text$)"))) << all[0];
}

TEST_F(Trace, ProgramColumnIsShortenedAndRightAligned)
{
    // Despite its name the text has 31 characters: one more reaches the limit of 32 and stays
    // whole, two more pass it and are shortened.
    const std::string p32 = "C:\\Program Files\\Zorvak\\abc.exe"; // 31
    struct Case {
        std::string path;
        std::string column;
    } cases[] = {
        {p32 + "x", p32 + "x"},
        {p32 + "xy", "C:\\Pro... Files\\Zorvak\\abc.exexy"},
        {"", ""},
    };
    ASSERT_EQ(cases[0].path.size(), 32u);
    ASSERT_EQ(cases[1].path.size(), 33u);
    for (const auto& c : cases) {
        EXPECT_EQ(zorvak::trace::programColumn(c.path), c.column);
        EXPECT_LE(zorvak::trace::programColumn(c.path).size(), 32u);
    }
    EXPECT_EQ(zorvak::trace::programColumn(cases[1].path).size(), 32u);

    SYSTEMTIME t{2026, 1, 0, 2, 3, 4, 5, 0};
    // The 8-character program is padded with 24 blanks, and the line feed inside the text comes
    // out as CR LF, just like the one that ends the line.
    EXPECT_EQ(zorvak::trace::formatLine(t, "C:\\x.exe", 12, 34, " T a\nb"),
              "02/01/2026 03:04:05 -                         C:\\x.exe (12-34) :  T a\r\nb\r\n");
    // The column starts at 22, after 19 characters of date and time and the three of " - ".
    EXPECT_EQ(zorvak::trace::formatLine(t, "", 1, 2, "x").substr(22, 32), std::string(32, ' '));
}

TEST_F(Trace, LongMessagesAreCutWithAnEllipsis)
{
    setLevel(1);
    TraceInit();
    struct Case {
        void (*writer)(const char*);
        const char* prefix;
        std::size_t precision;
    } cases[] = {
        {TraceCritical, " C ", 480},
        {TraceError, " E ", 416},
        {TraceInfo, " T ", 10000},
    };
    // Each writer gets a message of exactly its precision and one that is a character longer. For
    // 480 the second is 477 times "b" plus "cdef", 481 in all, and must come back as the 477 and
    // "...".
    for (const auto& c : cases) {
        std::filesystem::remove(logFile());
        std::string exact(c.precision, 'a');
        std::string over = std::string(c.precision - 3, 'b') + "cdef";
        c.writer(exact.c_str());
        c.writer(over.c_str());
        auto all = lines();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(textOf(all[0]), c.prefix + exact);
        EXPECT_EQ(textOf(all[1]), c.prefix + std::string(c.precision - 3, 'b') + "...");
    }
    std::filesystem::remove(logFile());
    // Of the 70 characters in the name only 64 may appear, and here the cut adds no dots.
    TraceFailedCall(std::string(70, 'n').c_str(), 0x80090016);
    TraceFailedCallIgnored("SCardConnectA", 0x8010000C);
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(textOf(all[0]), " E Failed call to " + std::string(64, 'n') + "; ret code is 0x80090016");
    EXPECT_EQ(textOf(all[1]), " ? Failed call to SCardConnectA; ret code is 0x8010000C; ignored");
}

TEST_F(Trace, LevelDecidesWhichLinesAreWritten)
{
    struct Case {
        bool setLevelValue;
        DWORD level;
        std::vector<std::string> expected;
    } cases[] = {
        {false, 0, {" C crit", " E err", " E Failed call to f; ret code is 0x00000005", " E Out of memory"}},
        {true, 1,
         {" C crit", " E err", " E Failed call to f; ret code is 0x00000005", " E Out of memory", " T info"}},
        {true, 0x0102, // only the low byte counts
         {" C crit", " E err", " E Failed call to f; ret code is 0x00000005", " E Out of memory", " T info",
          " T detail", " T dump: len=1, data=", "\t2a "}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(logFile());
        HKEY key;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key);
        // Without this the second and third rounds would still be right, but the first could
        // inherit a stored level. Deleting a value that is not there does no harm, so the result
        // is ignored.
        RegDeleteValueA(key, "LogLevel");
        RegCloseKey(key);
        if (c.setLevelValue)
            setLevel(c.level);
        TraceInit();
        TraceCritical("crit");
        TraceError("err");
        TraceFailedCall("f", 5);
        EXPECT_EQ(TraceOutOfMemory(), NTE_NO_MEMORY);
        TraceInfo("info");
        TraceDetail("detail");
        BYTE b = 0x2a;
        TraceHexDump("dump", &b, 1);
        std::vector<std::string> texts;
        // Dump rows start with a tab and have no head, so they are compared whole.
        for (const auto& line : lines())
            texts.push_back(line[0] == '\t' ? line : textOf(line));
        EXPECT_EQ(texts, c.expected);
    }
}

TEST_F(Trace, HexDumpRowsAndLimit)
{
    setLevel(2);
    TraceInit();
    TraceHexDump("empty", nullptr, 0);
    // One byte more than the limit, so that the closing "..." row has to appear.
    std::vector<unsigned char> data(5001);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    TraceHexDump("big", data.data(), static_cast<int>(data.size()));
    auto all = lines();
    // One line for the empty dump, one heading for the big one, 157 rows (5000 / 32 is 156 and a
    // remainder of 8) and the row of dots.
    ASSERT_EQ(all.size(), 1u + 1u + 157u + 1u);
    EXPECT_EQ(textOf(all[0]), " T empty: len=0, data=");
    EXPECT_EQ(textOf(all[1]), " T big: len=5001, data=");
    std::string firstRow = "\t";
    for (int i = 0; i < 32; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", i);
        firstRow += hex;
    }
    EXPECT_EQ(all[2], firstRow);
    // Row 156 starts at byte 156 * 32 = 4992. The data repeats every 256 bytes and 4992 is 19 *
    // 256 + 128, hence 0x80.
    EXPECT_EQ(all[2 + 156], "\t80 81 82 83 84 85 86 87 "); // bytes 4992..4999
    EXPECT_EQ(all.back(), "\t...");
}

TEST_F(Trace, LogDirWithOrWithoutBackslashAndLimits)
{
    struct Case {
        std::string value;
        bool terminated;
        std::string logDir;
    } cases[] = {
        {"C:\\Logs", true, "C:\\Logs\\"},
        {"C:\\Logs\\", true, "C:\\Logs\\"},
        {"C:\\Logs", false, "C:\\Logs\\"}, // stored without its terminator
        {"", true, "\\"},
        {"/var/log/x", true, "/var/log/x/"},  // a host folder takes "/"
        {"/var/log/x/", true, "/var/log/x/"}, // and keeps the one it has
    };
    // TraceInit runs again for each value, so every case must replace the folder left by the one
    // before.
    for (const auto& c : cases) {
        setString("LogDir", c.value, c.terminated);
        TraceInit();
        EXPECT_EQ(std::string(TraceGetLogDir()), c.logDir);
    }

    // 128 characters: no room for the backslash, and the file name is still whole.
    std::string dir = "C:\\" + std::string(124, 'd') + "\\";
    ASSERT_EQ(dir.size(), 128u);
    std::filesystem::create_directories(hostPath(dir));
    setString("LogDir", dir);
    TraceInit();
    EXPECT_EQ(std::string(TraceGetLogDir()), dir);
    TraceError("far away");
    auto far = readLines(hostPath(dir + "zorsccsp261216.log"));
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(textOf(far[0]), " E far away");

    // 143 characters and a terminator exceed the 129 bytes that the reader offers, so the query
    // fails.
    std::string tooLong = "C:\\" + std::string(140, 'e');
    setString("LogDir", tooLong);
    TraceInit(); // a value that does not fit leaves the folder as it was
    EXPECT_EQ(std::string(TraceGetLogDir()), dir);
}

TEST_F(Trace, TheDaysFileIsInsideTheLogFolderWhateverItsForm)
{
    // The control panel's trace and the agent's (read through the wide registry interface): a
    // Windows folder or a host folder, with or without its separator, holds the day's file, and
    // nothing else is made beside or inside it.
    const std::filesystem::path host = machineRootPath() / "hostlogs";
    struct Case {
        std::string logDir;
        std::filesystem::path folder;
    } cases[] = {
        {"C:\\Logs", hostPath("C:\\Logs")},
        {"C:\\Logs\\", hostPath("C:\\Logs")},
        {host.string(), host},
        {host.string() + "/", host},
    };
    struct Component {
        const char* word;
        TraceCharacterMode mode;
    } components[] = {{TRACE_MODULE_CONTROL_PANEL, TraceCharacterMode::Ansi},
                      {TRACE_MODULE_AGENT, TraceCharacterMode::Wide}};
    // Each folder form is read through both registry interfaces, because the two readers handle
    // size, failure and conversion in code of their own.
    for (const auto& component : components) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(component.word) + " in " + c.logDir);
            // Both possible folders are emptied, so a file left by an earlier round cannot be
            // taken for one made in this round. The folder under test is then made again, as the
            // trace does not create it.
            std::filesystem::remove_all(c.folder);
            std::filesystem::remove_all(machineRootPath() / "drive_c" / "Logs");
            std::filesystem::create_directories(c.folder);
            setString("LogDir", c.logDir);
            TraceSetModule(component.word, component.mode);
            TraceInit();
            TraceError("where am I");
            const std::filesystem::path file = c.folder / (std::string(component.word) + "261216.log");
            const auto all = readLines(file);
            ASSERT_EQ(all.size(), 1u) << file;
            EXPECT_EQ(textOf(all[0]), " E where am I");
            std::vector<std::string> made;
            for (const auto& entry : std::filesystem::directory_iterator(c.folder))
                made.push_back(entry.path().filename().string());
            // Had the separator been forgotten, the file would land beside the folder, for
            // instance as "Logszorcertupdate261216.log". The parent is therefore searched for
            // names containing the module word, and a hit is listed with "../" so that the
            // comparison below fails.
            for (const auto& entry : std::filesystem::directory_iterator(c.folder.parent_path()))
                if (entry.path() != c.folder && entry.path().filename().string().find(component.word) != std::string::npos)
                    made.push_back("../" + entry.path().filename().string());
            EXPECT_EQ(made, std::vector<std::string>{file.filename().string()});
        }
    }
    // Word and mode are shared by the whole process, so they are put back for the tests that
    // follow.
    TraceSetModule(TRACE_MODULE_PROVIDER, TraceCharacterMode::Ansi);
}

// fileName takes all it needs as arguments, so no fixture, registry or clock is involved.
TEST(TraceFileName, FolderlessFilesGoToTheDriveRoot)
{
    SYSTEMTIME t{2026, 12, 0, 16, 0, 0, 0, 0};
    EXPECT_EQ(zorvak::trace::fileName("", TRACE_MODULE_PROVIDER, t), "\\zorsccsp261216.log");
    EXPECT_EQ(zorvak::trace::fileName("C:\\Logs\\", TRACE_MODULE_AGENT, t), "C:\\Logs\\zorcertupdate261216.log");
}

TEST_F(Trace, AgentReadsWideSettingsAndWritesWideMessages)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const WString dir = u"C:\\Logs";
    // The wide interface counts bytes: 7 characters and the terminator are 16.
    RegSetValueExW(key, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>((dir.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    // At level 2 a dump would be written in ANSI mode, so its absence below is due to the wide
    // mode alone.
    setLevel(2);
    TraceSetModule(TRACE_MODULE_AGENT, TraceCharacterMode::Wide);
    TraceInit();
    EXPECT_EQ(std::string(TraceGetLogDir()), "C:\\Logs\\");
    TraceErrorW(u"caf\u00e9 \u4e2d");
    BYTE b = 1;
    TraceHexDump("none in the agent", &b, 1);
    auto all = readLines(hostPath("C:\\Logs\\zorcertupdate261216.log"));
    ASSERT_EQ(all.size(), 1u);
    // The accented letter becomes the single byte E9, and the Chinese character, which the code
    // page lacks, becomes "?".
    EXPECT_EQ(textOf(all[0]), " E caf\xE9 ?");
}

TEST_F(Trace, ErrorUrlTemplateIsFilledAsText)
{
    char url[521];
    // No ErrUrl is stored yet, so the default template gives the name alone.
    FormatErrorUrl("help/E12.htm", url);
    EXPECT_STREQ(url, "help/E12.htm");

    setString("ErrUrl", "https://help.example/%s?x=%d%n%x");
    FormatErrorUrl("help/E12.htm", url);
    // "%d%n%x" must come through untouched, which would not happen if the template were handed to
    // a printf-style function.
    EXPECT_STREQ(url, "https://help.example/help/E12.htm?x=%d%n%x");

    // An empty value counts as none, and the default applies again.
    setString("ErrUrl", "");
    FormatErrorUrl("n", url);
    EXPECT_STREQ(url, "n");

    setString("ErrUrl", "https://h/%s");
    std::string name(600, 'z');
    FormatErrorUrl(name.c_str(), url);
    // The filled address would have 10 + 600 = 610 characters; 520 remain, and the terminator
    // takes the last byte of the buffer.
    EXPECT_EQ(std::strlen(url), 520u);
}

TEST_F(Trace, RegistryDwordNeedsExactlyFourBytes)
{
    DWORD four = 0x01020304;
    setBytes("Four", REG_DWORD, &four, 4);
    // Two bytes fit the reader's buffer and the query succeeds, so only the check of the returned
    // size can refuse this value.
    WORD two = 7;
    setBytes("Two", REG_BINARY, &two, 2);
    DWORD out = 99;
    EXPECT_EQ(GetRegEntryDword(kKey, "Four", &out), 1);
    EXPECT_EQ(out, 0x01020304u);
    // 99 is put back so that an output changed by one of the failing calls would show.
    out = 99;
    EXPECT_EQ(GetRegEntryDword(kKey, "Two", &out), 0);
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(GetRegEntryDword(kKey, "Missing", &out), 0);
    EXPECT_EQ(GetRegEntryDword("Software\\Nothing", "Four", &out), 0);
    EXPECT_EQ(out, 99u);
}

TEST_F(Trace, CompanionLibrariesComeOnlyFromTheInstallationFolder)
{
    char buffer[261];
    // Cleared first, so that the code checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryFromCspPath("ZorPinPad.dll", buffer), nullptr);
    EXPECT_STREQ(buffer, "ZorPinPad.dll");
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    setString("CSPpath", "C:\\Program Files\\Zorvak");
    EXPECT_EQ(LoadLibraryFromCspPath("ZorPinPad.dll", buffer), nullptr); // not installed there
    // The load fails here as well, yet the buffer now holds the full path that was tried, which
    // proves where the library was looked for.
    EXPECT_STREQ(buffer, "C:\\Program Files\\Zorvak\\ZorPinPad.dll");
}

TEST(TraceHelpers, StringCopiesAndByteReversal)
{
    struct Case {
        const char* source;
        DWORD size;
        const char* expected;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"", 4, ""},
        {nullptr, 4, ""},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char out[8];
        // Filling with "x" makes a missing terminator visible, as the comparison would run on into
        // the filler.
        std::memset(out, 'x', sizeof out);
        ZOR_Utl_StrCopyN(c.source, out, c.size);
        EXPECT_STREQ(out, c.expected);
        std::memset(out, 'x', sizeof out);
        ZOR_Utl_StrCopyTrunc(c.source, out, c.size);
        EXPECT_STREQ(out, c.expected);
    }
    // A size of 0 leaves not even room for a terminator, so the "q" has to survive.
    char untouched[2] = {'q', 0};
    ZOR_Utl_StrCopyN("abc", untouched, 0);
    EXPECT_STREQ(untouched, "q");
    ZOR_Utl_StrCopyN("abc", nullptr, 5); // nothing happens

    const BYTE in[] = {1, 2, 3, 4, 5};
    BYTE out[5];
    ReverseBytes(in, out, 5);
    EXPECT_EQ(std::vector<BYTE>(out, out + 5), (std::vector<BYTE>{5, 4, 3, 2, 1}));
    ReverseBytes(out, out, 4); // in place
    // Only the first four bytes are turned round, 5 4 3 2 into 2 3 4 5; the 1 behind them lies
    // outside the count.
    EXPECT_EQ(std::vector<BYTE>(out, out + 5), (std::vector<BYTE>{2, 3, 4, 5, 1}));
}

// Two processes append long lines to one file: every line arrives whole.
TEST_F(Trace, ConcurrentProcessesNeverInterleaveLines)
{
    // The helpers write information lines and read the level from the registry themselves, so it
    // has to be stored before they start.
    setLevel(1);
    const int perProcess = 400;
    std::vector<pid_t> children;
    for (const char* tag : {"A", "B"}) {
        std::string exe = win::testing::selfExecutable().string();
        std::string count = std::to_string(perProcess);
        // Together with the program name these are the four arguments that main looks for.
        char* argv[] = {exe.data(), const_cast<char*>("--append-lines"), const_cast<char*>(tag), count.data(),
                        nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
    }
    // Both helpers must have ended before the file is read, or lines still to come would be
    // missing from the counts.
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The pattern is anchored at both ends and allows only "x" after the number, so a piece of
    // another line anywhere inside breaks the match.
    const std::regex whole(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - .{32} \(\d+-\d+\) :  T ([AB])([0-9]+) (x+)$)");
    int seen[2] = {0, 0};
    for (const auto& line : lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
        EXPECT_EQ(m[3].length(), 3000);
        // The pattern alone would not notice a lost line; counting 400 for each tag does.
        ++seen[m[1] == "A" ? 0 : 1];
    }
    EXPECT_EQ(seen[0], perProcess);
    EXPECT_EQ(seen[1], perProcess);
}

// The helper branch returns before the test framework starts. No fixture runs there, so it sets
// clock and module word itself, to the same values as the fixture, and both helpers then append to
// the same day's file.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--append-lines") {
        static ManualClock clock;
        clock.set(SYSTEMTIME{2026, 12, 0, 16, 13, 5, 1, 0});
        setClock(&clock);
        TraceSetModule(TRACE_MODULE_PROVIDER);
        TraceInit();
        int n = std::atoi(argv[3]);
        // The number tells the lines of one helper apart, and 3000 characters make each line long
        // while staying under the 10000 at which TraceInfo cuts.
        for (int i = 0; i < n; ++i)
            TraceInfo((std::string(argv[2]) + std::to_string(i) + " " + std::string(3000, 'x')).c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The trace is the user's alone whatever the umask, and a link planted in its place is not
// written through.
TEST_F(Trace, FileIsOwnerOnlyAndNeverALink)
{
    setLevel(1);
    TraceInit();
    // With a mask of 0 nothing is taken away from the mode asked for, so the 0600 seen below must
    // come from the trace itself. The old mask is put back before anything is checked.
    const mode_t previous = ::umask(0);
    TraceInfo("first");
    ::umask(previous);
    EXPECT_EQ(std::filesystem::status(logFile()).permissions(), std::filesystem::perms(0600));

    // The first line has already created the file, so it must go before a link can take its name.
    std::filesystem::remove(logFile());
    const auto elsewhere = machineRootPath() / "elsewhere.txt";
    std::ofstream(elsewhere) << "kept\n";
    std::filesystem::create_symlink(elsewhere, logFile());
    TraceInfo("through the link");
    std::ifstream in(elsewhere);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text would have a second line had the trace followed the link.
    EXPECT_EQ(text, "kept\n");
}

// A FIFO planted where the trace goes holds no program up: the line is dropped at once. The
// writer runs in a child, waited for within a bound.
TEST_F(Trace, FifoInTheTracesPlaceIsRefusedAtOnce)
{
    setLevel(1);
    TraceInit();
    // Opening a FIFO for writing normally waits until a reader turns up, and here none ever does.
    ASSERT_EQ(::mkfifo(logFile().c_str(), 0600), 0);
    // The write happens in a child, so a writer that hangs costs a failed test and not a test run
    // that never ends.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TraceInfo("into the fifo");
        ::_exit(0);
    }
    int status = -1;
    // The wait ends after 10 seconds whether or not the child has finished, and `status` is only
    // looked at when it has.
    if (!win::testing::waitForChild(pid, 10, status))
        FAIL() << "the trace writer still waits on the FIFO after 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    // lstat looks at the entry itself, so the check shows that the trace neither removed nor
    // replaced the FIFO.
    ASSERT_EQ(::lstat(logFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
}
