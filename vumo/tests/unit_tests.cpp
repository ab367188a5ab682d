// The host's parts in process: exception text, reply codes, dispatcher, reply framing, tab id
// rules, registry readers and log level.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "caller_monitor.h"
#include "dispatcher.h"
#include "host_runner.h"
#include "log.h"
#include "registry_readers.h"
#include "reply_writer.h"
#include "vumo_exception.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using nlohmann::json;

namespace {

// The text is the message followed by the code as unsigned 32-bit hex without padding: -101
// becomes 2^32 - 101, shown as 0xffffff9b, while 0 stays 0x0. message() keeps the bare message.
TEST(VumoExceptionTest, FullTextCarriesTheCodeInHex)
{
    struct Case {
        const char* message;
        std::int32_t code;
        const char* text;
    } cases[] = {
        {"No slots found", -101, "No slots found [0xffffff9b]"},
        {"Failure", -666, "Failure [0xfffffd66]"},
        {"Zero", 0, "Zero [0x0]"},
        {"Positive", 0x2a, "Positive [0x2a]"},
    };
    for (const auto& c : cases) {
        const VumoException e(c.message, c.code);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.code(), c.code);
        // A copy has to carry the full text and the message too, since exceptions may be copied
        // when thrown or caught by value.
        const VumoException copy = e;
        EXPECT_STREQ(copy.what(), c.text);
        EXPECT_EQ(copy.message(), c.message);
    }
}

// Several internal codes may share one reply code, as -19 and -103 both give -3. Codes without a
// reply of their own become -1, including positive ones such as 1223 and both ends of the 32-bit
// range. A new internal code therefore reaches the browser as -1 until it is mapped.
TEST(ResponseCodeTest, Table)
{
    const std::pair<std::int32_t, std::int32_t> table[] = {
        {0, 0},      {-201, -2},  {-19, -3},   {-103, -3},  {-204, -4},  {-205, -5},  {-214, -6},  {-101, -6},
        {-102, -6},  {-23, -7},   {-208, -8},  {-206, -9},  {-209, -10}, {-27, -11},  {-210, -12}, {-211, -13},
        {-61, -14},  {-62, -15},  {-32, -16},  {-202, -17}, {-33, -17},  {-18, -18},  {-218, -19}, {-34, -19},
        {-207, -20}, {-35, -20},  {-203, -21}, {-36, -21},  {-37, -22},  {-215, -23}, {-212, -24}, {-213, -25},
        {-216, -26}, {-217, -27}, {-219, -28}, {-60, -60},  {-200, -1},  {-22, -1},   {-29, -1},   {-666, -1},
        {-2, -1},    {-26, -1},   {-30, -1},   {1, -1},     {1223, -1},  {INT32_MIN, -1}, {INT32_MAX, -1},
    };
    for (const auto& [internal, reply] : table)
        EXPECT_EQ(toResponseErrorCode(internal), reply) << internal;
}

// Two kinds of failure are kept apart. An operation that runs and fails still returns a reply with
// an error code, while a request with a missing or wrongly typed field makes dispatch throw.
// Method names are case-sensitive, and tabClosed is not an operation of the dispatcher. A card id
// of 11 characters gives error -1; one of 12 gets as far as the smart-card call and gives -2.
TEST(DispatcherTest, OperationsAndFailures)
{
    CallerMonitor monitor;
    struct Case {
        const char* request;
        const char* reply; // nullptr: the dispatcher throws
    } cases[] = {
        {R"({"method":"version"})", R"({"error_code":0,"response":{"version":"2.0"}})"},
        {R"({"method":"Version"})", R"({"error_code":-1,"message":"Unsupported operation"})"},
        {R"({"method":"tabClosed"})", R"({"error_code":-1,"message":"Unsupported operation"})"},
        // Without a smart-card service: no readers, no card, no failure.
        {R"({"method":"getCardReaders"})", R"({"error_code":0,"response":{"card_readers":[]}})"},
        {R"({"method":"isZorvakCardAvailable"})", R"({"error_code":0,"response":{"available":false}})"},
        // No eID module on this machine.
        {R"({"method":"getBeidVersion"})", R"({"error_code":-60})"},
        {R"({"method":"launchKindler","parameters":{"cmd_line_args":""}})", R"({"error_code":-1})"},
        {R"({"method":"decryptPin","parameters":{"data":"a","certificate":"b"}})", R"({"error_code":-1})"},
        {R"({"method":"getZorvakCardVersion","parameters":{"reader":"r","cardid":"12345678901"}})",
         R"({"error_code":-1,"response":{"error":-1}})"},
        {R"({"method":"getZorvakCardVersion","parameters":{"reader":"r","cardid":"123456789012"}})",
         R"({"error_code":-1,"response":{"error":-2,"msg":"0x8010001D"}})"},
        {R"({"method":"launchKindler"})", nullptr},
        {R"({"method":"launchKindler","parameters":{"cmd_line_args":5}})", nullptr},
        {R"({"method":"decryptPin","parameters":{"data":"a"}})", nullptr},
        {R"({"method":null})", nullptr},
        {R"({})", nullptr},
        {R"([1])", nullptr},
        {R"(null)", nullptr},
    };
    for (const auto& c : cases) {
        // Each case is parsed into its own object, so nothing dispatch does to a request can reach
        // the next case.
        json request = json::parse(c.request);
        if (c.reply)
            EXPECT_EQ(serializeReply(dispatch(request, monitor)), c.reply) << c.request;
        else
            EXPECT_ANY_THROW(dispatch(request, monitor)) << c.request;
    }
}

// Keys come out in sorted order whatever the order of assignment, because the JSON object is an
// ordered map. Valid UTF-8 is written as it is, not as escapes.
TEST(ReplyTest, CompactSortedAndAlwaysWritable)
{
    json reply;
    reply["message"] = "caf\xC3\xA9";
    reply["error_code"] = -1;
    EXPECT_EQ(serializeReply(reply), "{\"error_code\":-1,\"message\":\"caf\xC3\xA9\"}");

    // ANSI text that is not UTF-8 (as a handler might take it from Windows) still gives a reply.
    reply["message"] = "Lecteur \xE9tat";
    // The byte E9 followed by "t" is no valid UTF-8 sequence, so it is replaced by U+FFFD (EF BF
    // BD). The library's default error handling would throw here and the run would have no reply.
    EXPECT_EQ(serializeReply(reply), "{\"error_code\":-1,\"message\":\"Lecteur \xEF\xBF\xBDtat\"}");

    // The prefix is the body's length in bytes, four bytes with the lowest first. The expected
    // string needs its explicit size of 6, as the literal contains NULs.
    EXPECT_EQ(frameText("{}"), std::string("\x02\x00\x00\x00{}", 6));
    // 300 is 0x012C, so the prefix reads 2C 01 00 00; this catches a length cut to one byte or
    // written in the wrong order.
    EXPECT_EQ(frameText(std::string(300, 'a')).substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
}

// The flag set to true drops the whole response from the logged text and keeps the error code, so
// a failed decryption can still be traced. The reply itself is not changed.
TEST(ReplyTest, DecryptedPinStaysOutOfTheLog)
{
    const json reply = {{"error_code", 0}, {"response", {{"pin", "1234"}}}};
    EXPECT_EQ(replyLogText(reply, true), R"({"error_code":0})");
    EXPECT_EQ(replyLogText(reply, false), R"({"error_code":0,"response":{"pin":"1234"}})");
    const json failure = {{"error_code", -18}};
    EXPECT_EQ(replyLogText(failure, true), R"({"error_code":-18})");
}

// Eight threads race for the gate, and claim() may return true for just one of them. Only the
// thread that wins may call write().
TEST(ReplyTest, OnlyOneReplyLeavesARun)
{
    // The frame is about 20 bytes and fits the pipe's buffer, so the winning thread can finish its
    // write before anything is read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ReplyGate gate(fds[1]);
    std::atomic<int> writers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (gate.claim()) {
                ++writers;
                gate.write(R"({"error_code":)" + std::to_string(-i) + "}");
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The read loop ends only once the write end is closed; left open, read() would block after
    // the last byte.
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    EXPECT_EQ(writers.load(), 1);
    ASSERT_GE(out.size(), 4u);
    // Comparing the lowest length byte is enough for a body this short: {"error_code":-7} has 17
    // bytes, so the output must be 21 bytes long. A second frame would make it longer.
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(out[0])) + 4, out.size()) << "one frame only";
}

TEST(CallerMonitorTest, TabIdsAndEventNames)
{
    CallerMonitor monitor;
    monitor.setBrowserPid(4242);
    EXPECT_EQ(monitor.eventName(), "monitoring_4242");
    monitor.setTabId("17");
    EXPECT_EQ(monitor.eventName(), "monitoring_4242_17");
    // Pid 42 with tab 4217 and pid 4242 with tab 17 no longer share a name.
    CallerMonitor other;
    // Without the underscore, both pairs would run together as 424217.
    other.setBrowserPid(42);
    other.setTabId("4217");
    EXPECT_NE(other.eventName(), monitor.eventName());

    // An empty tab id is no tab: the browser's own event.
    other.setTabId("");
    EXPECT_EQ(other.eventName(), "monitoring_42");

    // Only ASCII digits are accepted: no sign, space, path characters or digits of other scripts.
    // The underscore is refused as well, since it separates pid and tab in the event name.
    for (const char* bad : {"1a", "-5", " 5", "5 ", "..\\x", "\xD9\xA3", "1_2"}) {
        EXPECT_THROW(monitor.setTabId(bad), std::invalid_argument) << bad;
        // A refused id also clears the one set before: the monitor still held "17" when the first
        // bad value arrived.
        EXPECT_EQ(monitor.tabId(), "") << bad;
    }
}

class CallerCheckTest : public win::testing::MachineTest {};

TEST_F(CallerCheckTest, WalksEndWithoutABrowser)
{
    vumo_test::setSuiteString("system", "DEV"); // the waiver never accepts a missing browser
    CallerMonitor monitor;
    // The idle process is its own parent; the walk ends there.
    EXPECT_FALSE(findBrowserAncestor(0, 1, monitor));
    EXPECT_FALSE(findBrowserAncestor(0x7FFFFFF0, 1, monitor)); // no such process
    EXPECT_FALSE(isCallerSupported(monitor));                  // this test program is no browser
    // A walk that finds no browser must leave the pid at 0.
    EXPECT_EQ(monitor.browserPid(), 0u);
}

class RegistryReaderTest : public win::testing::MachineTest {};

// A failed read still writes the output: it receives the default, or an empty string when the
// default is null. The variables start with other values so that an output left untouched would
// show up.
TEST_F(RegistryReaderTest, SuiteKeyAbsent)
{
    win::DWORD level = 7;
    EXPECT_FALSE(readRegistryDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "LogLevel", level, 0));
    EXPECT_EQ(level, 0u);
    std::string text = "previous";
    EXPECT_FALSE(readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", text, ""));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "system", text, "Prod"));
    EXPECT_EQ(text, "Prod");
    text = "previous";
    EXPECT_FALSE(readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "system", text, nullptr));
    EXPECT_EQ(text, "");
    // An absent level counts as 0, which is "error"; without a folder there is no log file path
    // either.
    EXPECT_EQ(getLogLevel(), "error");
    EXPECT_EQ(getLogDir(), "");
    EXPECT_EQ(getLogFilePath("vumo"), "");
}

TEST_F(RegistryReaderTest, ValuesAndLogLevels)
{
    // The log file goes into the folder, whether LogDir ends in a separator or not.
    const std::pair<const char*, const char*> dirs[] = {{"C:\\Logs\\", "C:\\Logs\\vumo_%Y%m%d.log"},
                                                        {"C:\\Logs", "C:\\Logs\\vumo_%Y%m%d.log"},
                                                        {"/var/log/zorvak/", "/var/log/zorvak/vumo_%Y%m%d.log"},
                                                        {"/var/log/zorvak", "/var/log/zorvak/vumo_%Y%m%d.log"}};
    for (const auto& [dir, file] : dirs) {
        vumo_test::setSuiteString("LogDir", dir);
        // The separator added follows the style of the folder, backslash or slash, and the date
        // pattern stays unexpanded in the path. Each pass sees the new value, so the folder must
        // be read afresh on each call.
        EXPECT_EQ(getLogFilePath("vumo"), file) << dir;
    }
    const std::pair<std::uint32_t, const char*> levels[] = {{0, "error"}, {1, "info"},  {2, "trace"},
                                                            {3, "error"}, {4, "trace"}, {5, "error"}};
    // Levels are not a rising scale: 4 means trace just as 2 does, while 3 and 5 fall back to
    // error.
    for (const auto& [value, text] : levels) {
        vumo_test::setSuiteDword("LogLevel", value);
        EXPECT_EQ(getLogLevel(), text) << value;
    }

    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kSuiteKey, 0, win::KEY_ALL_ACCESS, &key), 0);
    const char raw[] = {'a', 'b', 'c'}; // no terminating NUL
    // The size of 3 leaves out a terminator, so the reader has to rely on the stored length to
    // return "abc" and nothing beyond it.
    win::RegSetValueExA(key, "Raw", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(raw), 3);
    const char embedded[] = "ab\0cd";
    // Six bytes are stored: ab, a NUL, cd and the final NUL. The text read back ends at the first
    // NUL, and the binary type does not prevent the read.
    win::RegSetValueExA(key, "Embedded", 0, win::REG_BINARY, reinterpret_cast<const win::BYTE*>(embedded), 6);
    const win::BYTE two[] = {0x34, 0x12};
    // A value shorter than four bytes is accepted: 34 12, lowest byte first, gives 0x1234 with the
    // upper bytes zero.
    win::RegSetValueExA(key, "Short", 0, win::REG_BINARY, two, 2);
    const win::BYTE eight[8] = {1};
    // Eight bytes do not fit a DWORD, so this read must fail and give the default 9, not the first
    // four bytes.
    win::RegSetValueExA(key, "Long", 0, win::REG_BINARY, eight, 8);
    win::RegCloseKey(key);

    std::string text;
    EXPECT_TRUE(readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Raw", text, "x"));
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Embedded", text, "x"));
    EXPECT_EQ(text, "ab");
    win::DWORD value = 0;
    EXPECT_TRUE(readRegistryDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Short", value, 9));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_FALSE(readRegistryDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Long", value, 9));
    EXPECT_EQ(value, 9u);
}

// The enumerators return one name per call and false at the end. After that false, a new loop has
// to start again at the first entry, which the second round checks by finding all three subkeys
// again.
TEST_F(RegistryReaderTest, EnumerationsRestartAndStop)
{
    const char* uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    for (const char* sub : {"A", "B", "C"}) {
        win::HKEY key = nullptr;
        // The keys are created in the 64-bit view, matching the 64 passed to the readers below.
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (std::string(uninstall) + "\\" + sub).c_str(), 0,
                                       nullptr, 0, win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  0);
        // The size of 2 counts the character and its terminating NUL.
        win::RegSetValueExA(key, "DisplayName", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("x"), 2);
        win::RegSetValueExA(key, "DisplayVersion", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("1"), 2);
        win::RegCloseKey(key);
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> names;
        std::string name;
        while (enumRegistrySubkey(win::HKEY_LOCAL_MACHINE, uninstall, name, 64))
            names.push_back(name);
        EXPECT_EQ(names.size(), 3u);
    }
    std::vector<std::string> values;
    std::string name;
    while (enumRegistryValueName(win::HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\A", name, 64))
        values.push_back(name);
    EXPECT_EQ(values.size(), 2u);
    std::string displayName;
    EXPECT_TRUE(readRegistryStringView(win::HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\B", "DisplayName",
                                       displayName, "", 64));
    EXPECT_EQ(displayName, "x");

    name.clear();
    // A key that does not exist ends the enumeration on the first call, so callers can use the
    // same loop for it.
    EXPECT_FALSE(enumRegistrySubkey(win::HKEY_LOCAL_MACHINE, "Software\\Absent", name, 0));
}

} // namespace
