// The built host end to end: framing, replies, exit codes and the caller check. The host runs
// under a fake browser (a small program copied as "chrome"). The tab monitor's tests are in
// tab_monitor_tests.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host_runner.h"
#include "utilities.h"
#include "win/kernel.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using namespace vumo_test;

namespace {

const std::string kVersionReply = R"({"error_code":0,"response":{"version":"2.0"}})";

class HostTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        browserFolder = machineRootPath() / "browser";
        chrome = installFakeBrowser(browserFolder, "chrome");
    }
    std::vector<std::string> underChrome() const { return {chrome.string(), hostProgram().string()}; }

    std::filesystem::path browserFolder;
    std::filesystem::path chrome;
};

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string lengthBytes(std::uint32_t n)
{
    return bytes({int(n & 0xFF), int((n >> 8) & 0xFF), int((n >> 16) & 0xFF), int(n >> 24)});
}

// ---- framing ------------------------------------------------------------------------------------

struct FramingCase {
    const char* name;
    std::string input;   // bytes written to the host
    bool closeInput;     // end of input after them
    std::string reply;   // the reply's JSON text, compared byte for byte (framed)
};

std::vector<FramingCase> framingCases()
{
    const std::string invalid = R"({"error_code":-1,"message":"Received invalid json"})";
    const std::string eof = R"x({"error_code":-1,"message":"Unsupported json (EOF detected)"})x";
    const std::string unsupportedJson = R"({"error_code":-1,"message":"Unsupported json"})";
    const std::string unsupportedOperation = R"({"error_code":-1,"message":"Unsupported operation"})";
    const std::string parseError = R"({"error_code":-1,"message":"Error during parsing json"})";
    return {
        {"LengthZero", lengthBytes(0), false, parseError},
        {"EmptyObject", frame("{}"), false, unsupportedJson},
        {"ShortTextIsNotPrefixChecked", frame("[1,2]"), false, unsupportedJson},
        {"Version", frame(R"({"method":"version"})"), false, kVersionReply},
        {"VersionWithTab", frame(R"({"method":"version","vumoTabId":"3"})"), false, kVersionReply},
        {"MethodFirstRequired", frame(R"({"vumoTabId":"3","method":"version"})"), false, invalid},
        {"LeadingBlank", frame(R"( {"method":"version"})"), false, invalid},
        {"TenthByteEofAfterBadPrefix", lengthBytes(20) + "[1,2,3,4," + bytes({0xFF}) + "0123456789", false, invalid},
        {"EofBeforeLength", "", true, eof},
        {"EofAfterLength", lengthBytes(20), true, eof},
        {"EofInsideMessage", lengthBytes(20) + R"({"meth)", true, eof},
        // The rest of a refused message is read before the reply; here the input ends first.
        {"OversizeLengthRefused", lengthBytes(1024 * 1024 + 1) + R"({"method":"version"})", true, invalid},
        {"HugeLengthRefused", lengthBytes(0xFFFFFFF0u) + R"({"method":"version"})", true, invalid},
        {"NotUtf8", frame("{\"method\":\"\xC3\x28\"}"), false, parseError},
        {"OtherCase", frame(R"({"method":"Version"})"), false, unsupportedOperation},
        {"NumberMethod", frame(R"({"method":7})"), false, unsupportedJson},
        {"MissingParameters", frame(R"({"method":"launchKindler"})"), false, unsupportedJson},
        {"TabClosedWithoutTab", frame(R"({"method":"tabClosed"})"), false, unsupportedOperation},
        {"TabClosedNoWaitingRun", frame(R"({"method":"tabClosed","vumoTabId":"7"})"), false,
         R"({"error_code":0,"message":"tabClosed event tabId:[7]. Closing previous vumo for the same tab."})"},
        {"TabClosedEmptyTab", frame(R"({"method":"tabClosed","vumoTabId":""})"), false,
         R"({"error_code":0,"message":"tabClosed event tabId:[]. Closing previous vumo for the same tab."})"},
        {"TabClosedTabNotANumber", frame(R"({"method":"tabClosed","vumoTabId":"7_1"})"), false, unsupportedOperation},
        {"NoEidModule", frame(R"({"method":"getBeidVersion"})"), false, R"({"error_code":-60})"},
    };
}

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class FramingTest : public HostTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, ReplyIsByteExact)
{
    setSuiteString("system", "DEV");
    const FramingCase& c = GetParam();
    HostProcess host(underChrome());
    host.write(c.input);
    if (c.closeInput)
        host.closeInput();
    EXPECT_EQ(host.readAll(), frame(c.reply));
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FramingTest, ::testing::ValuesIn(framingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, VersionReplyIsFramedWith45Bytes)
{
    setSuiteString("system", "DEV");
    HostProcess host(underChrome());
    host.write(frame(R"({"method":"version"})"));
    const std::string out = host.readAll();
    ASSERT_EQ(out.size(), 4u + 45u);
    EXPECT_EQ(out.substr(0, 4), bytes({0x2D, 0, 0, 0}));
    EXPECT_EQ(out.substr(4), kVersionReply);
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostTest, LargestAcceptedLengthIsRead)
{
    setSuiteString("system", "DEV");
    std::string text = R"({"method":"version")";
    text += std::string(1024 * 1024 - text.size() - 1, ' ') + "}";
    HostProcess host(underChrome());
    host.write(frame(text));
    EXPECT_EQ(host.readAll(), frame(kVersionReply));
    EXPECT_EQ(host.wait(), 0);
}

// A refused message is read to its end before the reply: the browser writes all of it before it
// reads the reply, and fails the page's request with its own transport error when the host ends
// in the middle of it. Each refusal leaves the next run to answer.
TEST_F(HostTest, RefusedMessageIsReadToItsEnd)
{
    const std::string invalid = R"({"error_code":-1,"message":"Received invalid json"})";
    std::string oversize = R"({"method":"version")";
    oversize += std::string(1100 * 1000 - oversize.size() - 1, ' ') + "}";
    const std::string badPrefix = "[" + std::string(600 * 1000, ' ') + "]";
    struct Case {
        const char* name;
        std::string input;
        std::string reply; // framed; empty: none
        int exitCode;
    } cases[] = {
        {"Oversize", frame(oversize), frame(invalid), 0},
        {"BadPrefix", frame(badPrefix), frame(invalid), 0},
        // The rest never comes: the byte time-out ends the run, as inside any message.
        {"OversizeRestMissing", frame(oversize).substr(0, 500 * 1000), "", -1},
    };
    setSuiteString("system", "DEV");
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess host(underChrome());
        EXPECT_TRUE(host.write(c.input)) << "the host stopped reading before the end of the message";
        EXPECT_EQ(host.readAll(), c.reply);
        EXPECT_EQ(host.wait(), c.exitCode);

        HostProcess next(underChrome());
        next.write(frame(R"({"method":"version"})"));
        EXPECT_EQ(next.readAll(), frame(kVersionReply));
        EXPECT_EQ(next.wait(), 0);
    }
    std::signal(SIGPIPE, previous);
}

// A large refused message is read in blocks and answered; a sender that stalls in the middle of
// it still meets the byte time-out. The reply is awaited for a bounded time, far beyond what
// reading 60 MiB in blocks takes (read a byte at a time, such a message took longer than that).
TEST_F(HostTest, LargeRefusedMessageIsDrainedInBlocks)
{
    constexpr std::uint32_t kDeclared = 60u << 20;
    constexpr std::uint32_t kChunk = 1u << 20;
    const std::string invalid = R"({"error_code":-1,"message":"Received invalid json"})";
    struct Case {
        const char* name;
        std::string front;   // the length and the message's first bytes
        std::uint32_t sent;  // message bytes sent in all; the input stays open after them
        std::string reply;   // framed; empty: none
        int exitCode;
    } cases[] = {
        {"Oversize", lengthBytes(kDeclared) + R"({"method":"version")", kDeclared, frame(invalid), 0},
        {"BadPrefix", lengthBytes(kDeclared) + "[" + std::string(9, ' '), kDeclared, frame(invalid), 0},
        {"SenderStalls", lengthBytes(kDeclared) + R"({"method":"version")", 8 * kChunk, "", -1},
    };
    setSuiteString("system", "DEV");
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess host(underChrome());
        std::atomic<bool> stop{false};
        std::atomic<bool> written{false};
        std::thread writer([&] {
            if (!host.write(c.front))
                return;
            std::uint32_t left = c.sent - static_cast<std::uint32_t>(c.front.size() - 4);
            const std::string spaces(kChunk, ' ');
            while (left > 0 && !stop) {
                const std::uint32_t n = std::min(left, kChunk);
                if (!host.write(spaces.substr(0, n)))
                    return;
                left -= n;
            }
            written = left == 0;
        });
        const bool ended = host.waitForOutput(std::chrono::seconds(20));
        stop = true;
        writer.join();
        if (!ended)
            host.closeInput(); // the run then ends at the end of its input
        EXPECT_TRUE(ended) << "neither a reply nor the end within 20 s";
        EXPECT_TRUE(written) << "the host stopped reading before the end of what was sent";
        EXPECT_EQ(host.readAll(), c.reply);
        EXPECT_EQ(host.wait(), c.exitCode);
    }
    std::signal(SIGPIPE, previous);
}

std::string decryptPinRequest(const std::string& xml)
{
    const std::string data = utilities::base64Encode(reinterpret_cast<const unsigned char*>(xml.data()), xml.size());
    return R"({"method":"decryptPin","parameters":{"certificate":"AAAA","data":")" + data + R"("},"vumoTabId":"3"})";
}

// Input nested far deeper than any request is: PIN data of tens of thousands of levels is
// malformed like any other (-1; the XML reader descends once per level), whatever stands in
// front of the nesting to make it look like a quoted value, a comment or a declaration to a
// check that reads markup otherwise than the reader; and a request whose JSON nests 300,000
// levels is read without harm. Either way the host stays standing and the next run answers.
TEST_F(HostTest, DeeplyNestedInputLeavesTheHostStanding)
{
    auto levels = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i)
            t += "<a>";
        for (int i = 0; i < n; ++i)
            t += "</a>";
        return t;
    };
    const std::string pinData = R"(<EncData Alg="1.2.3"><EncSessionKey>AAAA</EncSessionKey><B64Data>)" +
                                levels(50000) + "</B64Data></EncData>";
    const std::string pinError = R"({"error_code":-1})";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"PinData", decryptPinRequest(pinData), pinError},
        // The reader takes a quote right after the element name into the name.
        {"QuoteAfterName", decryptPinRequest("<a\"" + levels(30000)), pinError},
        {"ApostropheAfterName", decryptPinRequest("<a'" + levels(30000)), pinError},
        // It ends a document type at '>' whatever the quotes, another declaration whatever the brackets.
        {"QuoteInDocumentType", decryptPinRequest("<!DOCTYPE a \">" + levels(30000)), pinError},
        {"BracketInDeclaration", decryptPinRequest("<!x [>" + levels(30000)), pinError},
        {"UnterminatedComment", decryptPinRequest("<EncData><!-- " + levels(30000)), pinError},
        {"Json", R"({"method":"version","deep":)" + std::string(300000, '[') + std::string(300000, ']') + "}",
         kVersionReply},
    };
    setSuiteString("system", "DEV");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.request.size(), 1024u * 1024u);
        HostProcess host(underChrome());
        host.write(frame(c.request));
        EXPECT_EQ(host.readAll(), frame(c.reply));
        EXPECT_EQ(host.wait(), 0);

        HostProcess next(underChrome());
        next.write(frame(R"({"method":"version"})"));
        EXPECT_EQ(next.readAll(), frame(kVersionReply));
        EXPECT_EQ(next.wait(), 0);
    }
}

TEST_F(HostTest, ByteTimeOutEndsWithoutReply)
{
    setSuiteString("system", "DEV");
    HostProcess host(underChrome());
    host.write(bytes({20, 0})); // half a length, and the input stays open
    EXPECT_EQ(host.readAll(), "");
    EXPECT_EQ(host.wait(), -1);
}

TEST_F(HostTest, EachByteMayTakeUpToTwoSeconds)
{
    struct Case {
        int gapMs; // between the pieces of the request
        bool answered;
    } cases[] = {{1500, true}, {2300, false}};
    setSuiteString("system", "DEV");
    const std::string request = frame(R"({"method":"version"})");
    // Gaps inside the length and inside the text.
    const std::size_t cuts[] = {0, 2, 12, request.size()};
    // A run that gave up has closed its input: later pieces must not end this test program.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gapMs);
        HostProcess host(underChrome());
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
            host.write(request.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
        EXPECT_EQ(host.readAll(), c.answered ? frame(kVersionReply) : "");
        EXPECT_EQ(host.wait(), c.answered ? 0 : -1);
    }
    std::signal(SIGPIPE, previous);
}

// ---- log file -----------------------------------------------------------------------------------

std::string readLogFiles(const std::filesystem::path& folder)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vumo_", 0) == 0) {
            std::ifstream file(entry.path());
            all.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    return all;
}

TEST_F(HostTest, LogFileFollowsTheLevelAndTheLineFormat)
{
    struct Case {
        int level; // -1: absent
        bool trace;
    } cases[] = {{-1, false}, {1, false}, {3, false}, {2, true}, {4, true}};
    setSuiteString("system", "DEV");
    setSuiteString("LogDir", "C:\\Logs\\");
    const auto logs = machineRootPath() / "drive_c" / "Logs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::filesystem::remove_all(logs);
        std::filesystem::create_directories(logs);
        if (c.level >= 0)
            setSuiteDword("LogLevel", static_cast<std::uint32_t>(c.level));
        HostProcess host(underChrome());
        host.write(frame(R"([1,2,3,4,5,6,7])"));
        EXPECT_EQ(host.readAll(), frame(R"({"error_code":-1,"message":"Received invalid json"})"));
        EXPECT_EQ(host.wait(), 0);

        const std::string log = readLogFiles(logs);
        EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 0x[0-9a-f]+ 0x[0-9a-f]+ )"
                                                      R"(error   Received invalid json :\[1,2,3,4,(\n|$))")))
            << log;
        EXPECT_EQ(log.find(" trace   Log level : trace Vumo.exe using OpenSSL 3.0.7 1 Nov 2022") != std::string::npos,
                  c.trace)
            << log;
        EXPECT_EQ(log.find(" trace   ") != std::string::npos, c.trace) << log;
    }
}

// The daily log, the folder it is made in and the purge's memo are the user's alone whatever the
// umask (here none at all): folders 0700, files 0600.
TEST_F(HostTest, LogIsOwnerOnlyWhateverTheUmask)
{
    setSuiteString("system", "DEV");
    setSuiteString("LogDir", "C:\\Logs\\Daily\\");
    setSuiteDword("LogLevel", 2);
    const auto logs = machineRootPath() / "drive_c" / "Logs" / "Daily";
    const mode_t previous = ::umask(0);
    HostProcess host(underChrome());
    ::umask(previous);
    host.write(frame(R"([1,2,3,4,5,6,7])"));
    EXPECT_EQ(host.readAll(), frame(R"({"error_code":-1,"message":"Received invalid json"})"));
    EXPECT_EQ(host.wait(), 0);
    ASSERT_FALSE(readLogFiles(logs).empty());
    auto modeOf = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
    };
    for (const auto& folder : {logs.parent_path(), logs})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    int logFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(modeOf(entry.path()), 0600u);
        logFiles += std::regex_match(entry.path().filename().string(), std::regex(R"(vumo_\d{8}\.log)")) ? 1 : 0;
    }
    EXPECT_EQ(logFiles, 1);
}

// ---- caller check -------------------------------------------------------------------------------

TEST_F(HostTest, CallerThatIsNoBrowserIsRefusedBeforeReading)
{
    setSuiteString("system", "DEV");
    HostProcess host({hostProgram().string()}); // started by this test program
    // Nothing is written and the input stays open: the reply comes without reading it.
    EXPECT_EQ(host.readAll(), bytes({0x33, 0, 0, 0}) + R"({"error_code":-29,"message":"Caller not supported"})");
    EXPECT_EQ(host.wait(), 0);
}

// The operations beyond "version" are a library beside the program, loaded when a run needs
// one: a host whose library is missing still frames its replies, and refuses the callers it
// could not check (the browser's signature is checked by the library) instead of failing open.
TEST_F(HostTest, WithoutItsOperationsLibraryTheHostRefusesWhatItCannotCheck)
{
    setSuiteString("system", "DEV");
    setSuiteString("LogDir", "C:\\Logs\\");
    setSuiteDword("LogLevel", 2);
    const auto logs = machineRootPath() / "drive_c" / "Logs";
    std::filesystem::create_directories(logs);
    const auto folder = machineRootPath() / "suite";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(hostProgram(), folder / "vumo");
    setenv("LD_LIBRARY_PATH", binFolder().c_str(), 1); // the platform's libraries, not the host's own
    const std::string refused = bytes({0x33, 0, 0, 0}) + R"({"error_code":-29,"message":"Caller not supported"})";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"UnsignedBrowserOutsideProduction", {chrome.string(), (folder / "vumo").string()}},
        {"NoBrowser", {(folder / "vumo").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess host(c.argv);
        host.write(frame(R"({"method":"version"})"));
        EXPECT_EQ(host.readAll(), refused);
        EXPECT_EQ(host.wait(), 0);
    }
    unsetenv("LD_LIBRARY_PATH");
    const std::string log = readLogFiles(logs);
    EXPECT_NE(log.find("Cannot load " + (folder / "libvumo_operations.so").string()), std::string::npos) << log;

    // With the library beside it, the same copy checks the browser and answers.
    std::filesystem::copy_file(binFolder() / "libvumo_operations.so", folder / "libvumo_operations.so");
    setenv("LD_LIBRARY_PATH", binFolder().c_str(), 1);
    HostProcess host({chrome.string(), (folder / "vumo").string()});
    host.write(frame(R"({"method":"getBeidVersion"})"));
    EXPECT_EQ(host.readAll(), frame(R"({"error_code":-60})"));
    EXPECT_EQ(host.wait(), 0);
    unsetenv("LD_LIBRARY_PATH");
}

struct EnvironmentCase {
    const char* system; // nullptr: value absent
    bool accepted;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os)
{
    *os << (c.system ? c.system : "(absent)");
}

class UnsignedBrowserTest : public HostTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(UnsignedBrowserTest, SignatureIsWaivedOnlyOutsideProduction)
{
    if (GetParam().system)
        setSuiteString("system", GetParam().system);
    HostProcess host(underChrome());
    host.write(frame(R"({"method":"version"})"));
    const std::string refused = R"({"error_code":-29,"message":"Caller not supported"})";
    EXPECT_EQ(host.readAll(), frame(GetParam().accepted ? kVersionReply : refused));
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Environments, UnsignedBrowserTest,
                         ::testing::Values(EnvironmentCase{nullptr, false}, EnvironmentCase{"Prod", false},
                                           EnvironmentCase{"prod", false}, EnvironmentCase{"beta", true},
                                           EnvironmentCase{"ACC", true}, EnvironmentCase{"Dev", true}),
                         [](const auto& info) {
                             return std::string(info.param.system ? info.param.system : "Absent");
                         });

TEST_F(HostTest, BrowserCopyInTheHomeIsRefusedInProduction)
{
    // Named like Debian's browser, but in a folder of the user and listed by no package.
    const auto copy = installFakeBrowser(machineRootPath() / "home" / "user", "chromium");
    struct Case {
        const char* system; // nullptr: production
        std::string reply;
    } cases[] = {{nullptr, R"({"error_code":-29,"message":"Caller not supported"})"}, {"DEV", kVersionReply}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system ? c.system : "production");
        if (c.system)
            setSuiteString("system", c.system);
        HostProcess host({copy.string(), hostProgram().string()});
        host.write(frame(R"({"method":"version"})"));
        EXPECT_EQ(host.readAll(), frame(c.reply));
        EXPECT_EQ(host.wait(), 0);
    }
}

TEST_F(HostTest, BrowserNamesAreComparedExactly)
{
    setSuiteString("system", "DEV");
    const auto other = installFakeBrowser(browserFolder, "Chrome-Beta");
    HostProcess host({other.string(), hostProgram().string()});
    host.write(frame(R"({"method":"version"})"));
    EXPECT_EQ(host.readAll(), frame(R"({"error_code":-29,"message":"Caller not supported"})"));
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostTest, BrowsersFoundThroughAnIntermediateProcess)
{
    setSuiteString("system", "DEV");
    for (const char* name : {"firefox", "msedge"}) {
        SCOPED_TRACE(name);
        const auto browser = installFakeBrowser(browserFolder, name);
        // browser -> shell -> host: the walk goes on to depth 3.
        HostProcess host({browser.string(), "/bin/sh", "-c", "\"$0\"; exit $?", hostProgram().string()});
        host.write(frame(R"({"method":"version"})"));
        EXPECT_EQ(host.readAll(), frame(kVersionReply));
        EXPECT_EQ(host.wait(), 0);
    }
}

// ---- signing without a card ---------------------------------------------------------------------

TEST_F(HostTest, SigningWithoutItsServiceAnswersWithoutWaiting)
{
    setSuiteString("system", "DEV");
    HostProcess host(underChrome());
    host.write(frame(R"({"method":"signChallengeWithZorvakCard","parameters":{"challenge":"AAAA"},"vumoTabId":"4"})"));
    EXPECT_EQ(host.readAll(), frame(R"({"error_code":-1})"));
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostTest, SigningWithoutChallengeIsUnsupportedJson)
{
    setSuiteString("system", "DEV");
    HostProcess host(underChrome());
    host.write(frame(R"({"method":"signChallengeWithZorvakCard","vumoTabId":"4"})"));
    EXPECT_EQ(host.readAll(), frame(R"({"error_code":-1,"message":"Unsupported json"})"));
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostTest, SecurityComponentsVersionIsTheHigherSetupVersion)
{
    setSuiteString("system", "DEV");
    struct Case {
        const char* setup;   // nullptr: absent
        const char* gresk;
        const char* version;
    } cases[] = {
        {"2.10.0.1", "2.9.5.0", "2.10.0.1"},
        {"5.2", "5.2.0.0", "5.2"},
        {"1.0", "1.0.1", "1.0.1"},
        {nullptr, "3.1", "3.1"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr),
                  0);
        win::RegDeleteValueA(key, "Setup Version");
        win::RegDeleteValueA(key, "Setup version GRESK");
        win::RegCloseKey(key);
        if (c.setup)
            setSuiteString("Setup Version", c.setup);
        if (c.gresk)
            setSuiteString("Setup version GRESK", c.gresk);
        HostProcess host(underChrome());
        host.write(frame(R"({"method":"getSecurityComponentsVersion"})"));
        EXPECT_EQ(host.readAll(), frame(std::string(R"({"error_code":0,"response":{"version":")") + c.version + "\"}}"))
            << (c.setup ? c.setup : "-") << " " << (c.gresk ? c.gresk : "-");
        host.wait();
    }
}

} // namespace
