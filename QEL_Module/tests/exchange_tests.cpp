// Whole exchanges against the document-server simulator: chunks, received files, faults, new
// logins, hostile reply archives, the log, and a plain C program through squid.
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "qel_fixture.h"
#include "testbed/services/squid.h"

namespace qeltest {
namespace {

std::string replyArchive()
{
    return testbed::services::tarGz({{"statement.xml", "<statement/>"}, {"report.pdf", pattern(70000, 9)}});
}

class ExchangeTest : public QelTest {};

// The character columns of the trace's dump lines joined: what was sent and received as text.
std::string dumpedText(const std::string& log)
{
    std::string text;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 6 + 48 && line[4] == ':' && line[5] == ' ' &&
            line.find_first_not_of("0123456789abcdef") == 4)
            text += line.substr(6 + 48);
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return text;
}

TEST_F(ExchangeTest, AttachmentsArriveByteExactInChunksAndRepliesLandInTheWorkingFolder)
{
    DocumentServerOptions options;
    options.replyArchive = replyArchive();
    options.partSize = 4096;
    options.expectedToken = "token-of-the-test-user";
    auto server = startServer(options);
    auto files = attachmentFiles({0, 61440, 61441});
    QEL_SESSION s = readySession();
    for (const auto& f : files)
        ASSERT_EQ(qel_addAttachment(s, f.c_str()), 1);
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);

    auto exchanges = server->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& x = exchanges[0];
    EXPECT_EQ(x.requestDocument, readAll(request));
    EXPECT_EQ(x.numberOfAttachments, 3);
    EXPECT_EQ(x.totalSizeOfAttachments, 61440 + 61441);
    EXPECT_TRUE(x.downloadConfirmed);
    auto entries = testbed::services::untarGz(x.archive);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].name, "file_" + std::to_string(i + 1));
        EXPECT_EQ(entries[i].data, readAll(files[i])) << i;
    }
    size_t chunks = (x.archive.size() + 61439) / 61440;
    std::vector<int> expected;
    for (size_t i = 1; i <= chunks; ++i)
        expected.push_back(int(i));
    EXPECT_EQ(x.partIndexes, expected);

    std::string response = qel_getResponseDocument(s);
    EXPECT_EQ(fs::path(response).parent_path(), work);
    EXPECT_EQ(readAll(response), DocumentServerOptions().responseDocument);
    ASSERT_EQ(qel_getNumberOfAttachments(s), 2);
    EXPECT_EQ(fs::path(qel_getAttachment(s, 0)), work / "statement.xml");
    EXPECT_EQ(readAll(qel_getAttachment(s, 1)), pattern(70000, 9));
    qel_endSession(s);
    EXPECT_FALSE(fs::exists(work / "statement.xml"));
    EXPECT_FALSE(fs::exists(response));
    for (const auto& e : fs::directory_iterator(work))
        ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(ExchangeTest, FaultsOfTheServerBecomeSessionErrors)
{
    struct Case {
        const char* label;
        DocumentServerOptions options;
        int result;
        int code;
    };
    auto with = [](auto change) {
        DocumentServerOptions o;
        o.replyArchive = replyArchive();
        o.partSize = 10000;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"403 on the first chunk", with([](auto& o) { o.failRequest = 1; o.failStatus = 403; }), 0, -2603},
        {"500 on a download", with([](auto& o) { o.failRequest = 2; o.failStatus = 500; }), 0, -2700},
        {"connection dropped (and again on the retry of a fresh one)", with([](auto& o) { o.failRequest = 2; o.failEveryRequest = true; }), 0, -2252},
        {"interim 100 before every answer", with([](auto& o) { o.interimContinue = true; }), 1, 0},
        {"header lines ending in LF only", with([](auto& o) { o.bareLineFeeds = true; o.partSize = 1000; }), 1, 0},
        {"no reason phrase", with([](auto& o) { o.noReasonPhrase = true; }), 1, 0},
        {"a slow server", with([](auto& o) { o.delayMs = 300; }), 1, 0},
        {"401 while the token is valid: no new login", with([](auto& o) { o.failRequest = 1; o.failStatus = 401; }), 0,
         -2601},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = startServer(c.options);
        QEL_SESSION s = readySession();
        auto files = attachmentFiles({100});
        qel_addAttachment(s, files[0].c_str());
        EXPECT_EQ(qel_call(s), c.result);
        if (c.code == -2252) {
            // the transfer error a dropped connection gives (52: nothing returned, or 56)
            EXPECT_TRUE(qel_getLastErrorCode(s) == -2252 || qel_getLastErrorCode(s) == -2256) << qel_getLastErrorCode(s);
        } else {
            EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        }
        if (c.result == 1) {
            ASSERT_EQ(qel_getNumberOfAttachments(s), 2);
            EXPECT_EQ(readAll(qel_getAttachment(s, 1)), pattern(70000, 9));
        } else {
            EXPECT_EQ(qel_getResponseDocument(s), nullptr);
            EXPECT_EQ(qel_getLastErrorCode(s), -1006);
        }
        if (std::string(c.label).rfind("401", 0) == 0) {
            EXPECT_EQ(server->exchanges().size(), 1u);
        }
        qel_endSession(s);
    }
}

TEST_F(ExchangeTest, AnExpiredTokenRefusedGetsOneNewLoginAndTheWholeExchangeAgain)
{
    ::setenv("ZORVAK_QEL_TOKEN_LIFETIME", "-10", 1);
    struct Case {
        const char* label;
        bool failEveryRequest;
        int result;
        int code;
        size_t exchanges;
    } const cases[] = {
        {"refused once", false, 1, 0, 2},
        {"refused again after the new login", true, 0, -2601, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentServerOptions options;
        options.failRequest = 1;
        options.failStatus = 401;
        options.failEveryRequest = c.failEveryRequest;
        auto server = startServer(options);
        QEL_SESSION s = readySession();
        auto files = attachmentFiles({200000});
        qel_addAttachment(s, files[0].c_str());
        EXPECT_EQ(qel_call(s), c.result);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code);
        EXPECT_EQ(server->exchanges().size(), c.exchanges);
        if (c.result == 1) {
            EXPECT_EQ(testbed::services::untarGz(server->exchanges().back().archive).at(0).data, readAll(files[0]));
        }
        qel_endSession(s);
    }
}

TEST_F(ExchangeTest, HostileReplyArchivesWriteOnlyInsideTheWorkingFolder)
{
    // Files next to the working folder that the names aim at.
    writeAll(root / "x", "outside");
    writeAll(root / "statement", "outside");
    DocumentServerOptions options;
    options.replyArchive = testbed::services::tarGz({{"..\\x", "1"},
                                                     {"../x", "2"},
                                                     {"a/b", "3"},
                                                     {(root / "statement").string(), "4"},
                                                     {"c:d", "5"},
                                                     {std::string(300, 'n'), "6"}});
    auto server = startServer(options);
    QEL_SESSION s = readySession();
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
    ASSERT_EQ(qel_getNumberOfAttachments(s), 6);
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        std::string p = qel_getAttachment(s, i);
        EXPECT_EQ(fs::path(p).parent_path(), work) << p;
        // "..\\x" and "../x" both become ".._x": the later entry's bytes are what lies there.
        EXPECT_EQ(readAll(p), i < 2 ? std::string("2") : std::to_string(i + 1));
        paths.push_back(p);
    }
    EXPECT_EQ(readAll(work / ".._x"), "2") << "the second entry of the same safe name overwrote the first";
    EXPECT_EQ(readAll(root / "x"), "outside");
    EXPECT_EQ(readAll(root / "statement"), "outside");
    qel_endSession(s);
    EXPECT_EQ(readAll(root / "x"), "outside") << "clean-up deletes nothing outside the working folder";
    EXPECT_EQ(readAll(root / "statement"), "outside");
    EXPECT_TRUE(fs::exists(root / "request.xml"));
    for (const auto& p : paths)
        EXPECT_FALSE(fs::exists(p)) << p;
}

// Bytes that do not compress.
std::string noise(size_t n)
{
    std::mt19937 random(7);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

// What lies in a folder (the working folder is also the session's temporary folder here).
std::vector<std::string> contents(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

// Replies a hostile or broken server sends: each fails the call with its code, reports no
// received file and leaves nothing of the reply in the working folder, neither after the call
// nor after the session.
TEST_F(ExchangeTest, RepliesCutShortOversizedOrStalledFailAndLeaveNothingBehind)
{
    const std::vector<TarEntry> entries = {{"first.xml", "<first/>"}, {"second.bin", pattern(30000, 3)}};
    const std::string whole = testbed::services::tarGz(entries);
    std::string badCheck = whole;
    badCheck[badCheck.size() - 8] ^= 1; // the CRC of the trailer
    struct Case {
        const char* label;
        std::function<void(DocumentServerOptions&)> reply;
        const char* maxReplyBytes; // a shorter bound, through the test switch
        const char* idleSeconds;
        int code;
    } const cases[] = {
        {"gzip stream without its 8-byte trailer", [&](auto& o) { o.replyArchive = whole.substr(0, whole.size() - 8); },
         nullptr, nullptr, -2004},
        {"gzip stream cut cleanly after a whole entry",
         [&](auto& o) { o.replyArchive = testbed::services::tarGzCutAfter(entries, 1); }, nullptr, nullptr, -2004},
        {"gzip stream with a bad check value", [&](auto& o) { o.replyArchive = badCheck; }, nullptr, nullptr, -2004},
        {"a plain tar archive cut after a whole entry",
         [&](auto& o) { o.replyArchive = testbed::services::tarArchive(entries).substr(0, 1024); }, nullptr, nullptr,
         -2004},
        {"an entry without a name after a good one",
         [&](auto& o) { o.replyArchive = testbed::services::tarGz({{"first.xml", "<first/>"}, {"", "x"}}); }, nullptr,
         nullptr, -2005},
        {"2147483647 parts announced",
         [&](auto& o) {
             o.replyArchive = whole;
             o.announcedParts = 2147483647;
             o.failRequest = 6; // a module that keeps asking is stopped here
             o.failStatus = 500;
             o.failEveryRequest = true;
         },
         nullptr, nullptr, -2263},
        {"one part more than the bound", [&](auto& o) { o.replyArchive = whole; o.announcedParts = 16385; }, nullptr,
         nullptr, -2263},
        {"an archive that expands past the bound",
         [&](auto& o) { o.replyArchive = testbed::services::tarGz({{"zeros", std::string(3000000, '\0')}}); },
         "1000000", nullptr, -2263},
        {"parts that together pass the bound",
         [&](auto& o) { o.replyArchive = noise(1200000); o.partSize = 400000; }, "1000000", nullptr, -2263},
        {"a response document past the bound", [&](auto& o) { o.responseDocument = noise(1200000); }, "1000000",
         nullptr, -2263},
        {"a server that stops sending in the middle of a part",
         [&](auto& o) {
             o.replyArchive = testbed::services::tarGz({{"noise.bin", noise(50000)}});
             o.partSize = 20000;
             o.stallPart = 2;
         },
         nullptr, "2", -2228},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentServerOptions options;
        c.reply(options);
        auto server = startServer(options);
        if (c.maxReplyBytes)
            ::setenv("ZORVAK_QEL_MAX_REPLY_BYTES", c.maxReplyBytes, 1);
        if (c.idleSeconds)
            ::setenv("ZORVAK_QEL_IDLE_SECONDS", c.idleSeconds, 1);
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), 0);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        EXPECT_EQ(qel_getNumberOfAttachments(s), 0);
        EXPECT_EQ(contents(work), std::vector<std::string>()) << "after the call";
        qel_endSession(s);
        EXPECT_EQ(contents(work), std::vector<std::string>()) << "after the session";
        EXPECT_LE(server->requests(), 5) << "the module asked for parts it was never going to take";
        ::unsetenv("ZORVAK_QEL_MAX_REPLY_BYTES");
        ::unsetenv("ZORVAK_QEL_IDLE_SECONDS");
    }
}

// What lies in a folder: each name with its bytes (a link with its target, a folder marked).
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out[e.path().filename().string()] = e.is_symlink()     ? "link to " + fs::read_symlink(e.path()).string()
                                            : e.is_directory() ? "a folder"
                                                               : readAll(e.path());
    return out;
}

// A reply archive whose first entries bear the names of files already in the working folder:
// when the archive fails further on, the call fails and the working folder is as it was, those
// files included; a whole archive replaces them.
TEST_F(ExchangeTest, AFailedReplyArchiveLeavesTheWorkingFolderAsItFoundIt)
{
    // The caller's files, set again before each reply (so each case shows its own fault).
    auto callersFiles = [&] {
        writeAll(work / "request.xml", "<the caller's own request/>");
        writeAll(work / "keep_me.txt", "the caller's own notes");
        fs::create_directories(work / "folder");
        writeAll(work / "folder" / "inside.txt", "inside");
        writeAll(root / "outside.txt", "outside");
        if (!fs::is_symlink(work / "link"))
            fs::create_symlink(root / "outside.txt", work / "link");
    };
    callersFiles();
    const auto before = snapshot(work);

    const std::vector<TarEntry> colliding = {{"request.xml", "<from the server/>"}, {"keep_me.txt", "from the server"}};
    auto with = [&](TarEntry last) {
        std::vector<TarEntry> entries = colliding;
        entries.push_back(std::move(last));
        return entries;
    };
    // Two entries of one header and one data block each, then the third's header and 1,000 of
    // its 30,000 bytes, in a whole gzip stream.
    const std::string cutShort =
        testbed::services::gzip(testbed::services::tarArchive(with({"third.bin", pattern(30000, 5)})).substr(0, 4 * 512 + 512 + 1000));
    struct Case {
        const char* label;
        std::string archive;
        int code;
    } const cases[] = {
        {"an entry cut short after them", cutShort, -2006},
        {"an entry without a name after them", testbed::services::tarGz(with({"", "x"})), -2005},
        {"an entry named as a folder of the working folder", testbed::services::tarGz(with({"folder", "x"})), -2006},
        {"an entry named as a link of the working folder", testbed::services::tarGz(with({"link", "x"})), -2006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        callersFiles();
        DocumentServerOptions options;
        options.replyArchive = c.archive;
        auto server = startServer(options);
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), 0);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        EXPECT_EQ(qel_getNumberOfAttachments(s), 0);
        EXPECT_EQ(snapshot(work), before) << "after the call";
        qel_endSession(s);
        EXPECT_EQ(snapshot(work), before) << "after the session";
        EXPECT_EQ(readAll(work / "folder" / "inside.txt"), "inside");
        EXPECT_EQ(readAll(root / "outside.txt"), "outside");
    }

    SCOPED_TRACE("the whole archive");
    callersFiles();
    DocumentServerOptions options;
    options.replyArchive = testbed::services::tarGz(colliding);
    auto server = startServer(options);
    QEL_SESSION s = readySession();
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
    ASSERT_EQ(qel_getNumberOfAttachments(s), 2);
    EXPECT_EQ(std::string(qel_getAttachment(s, 0)), (work / "request.xml").string());
    EXPECT_EQ(std::string(qel_getAttachment(s, 1)), (work / "keep_me.txt").string());
    auto after = snapshot(work);
    EXPECT_EQ(after["request.xml"], "<from the server/>");
    EXPECT_EQ(after["keep_me.txt"], "from the server");
    // Besides the response document, nothing else came or went (no private folder is left).
    const std::string response = fs::path(qel_getResponseDocument(s)).filename().string();
    EXPECT_EQ(after.erase(response), 1u);
    auto expected = before;
    expected["request.xml"] = "<from the server/>";
    expected["keep_me.txt"] = "from the server";
    EXPECT_EQ(after, expected);
    qel_endSession(s);
}

// Header values of the server cannot forge the counters, and a name never reaches the caller
// with a control byte in it.
TEST_F(ExchangeTest, HeaderLinesAndNamesOfTheServerAreReadWhole)
{
    // A header line whose 1,024th character begins a counter of its own.
    std::string pad = "X-Pad: ";
    pad += std::string(1023 - pad.size(), 'p') + "qelResponseAttachmentTotalParts: 3\r\n";
    struct Case {
        const char* label;
        std::string archive;
        std::string headers;
        std::vector<std::string> names; // received, in the working folder
    } const cases[] = {
        {"no archive: the tail of a long line asks for nothing", "", pad, {}},
        {"with an archive: the real count holds", testbed::services::tarGz({{"a.xml", "<a/>"}}), pad, {"a.xml"}},
        {"a line over the bound is dropped whole, not cut",
         testbed::services::tarGz({{"a.xml", "<a/>"}}),
         "X-Long: " + std::string(9000, 'l') + "\r\nqelResponseAttachmentTotalParts: 7" + std::string(9000, ' ') + "\r\n",
         {"a.xml"}},
        {"a plain tar archive, whole", testbed::services::tarArchive({{"a.xml", "<a/>"}}), "", {"a.xml"}},
        {"control bytes in names become \"_\"",
         testbed::services::tarGz({{"line\nfeed.txt", "1"}, {"esc\x1b[31mred.txt", "2"}, {"tab\tdel\x7f", "3"}}), "",
         {"line_feed.txt", "esc_[31mred.txt", "tab_del_"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentServerOptions options;
        options.replyArchive = c.archive;
        options.extraHeaderLines = c.headers;
        auto server = startServer(options);
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
        std::vector<std::string> names;
        for (int i = 0; i < qel_getNumberOfAttachments(s); ++i) {
            std::string path = qel_getAttachment(s, i);
            EXPECT_EQ(fs::path(path).parent_path(), work);
            EXPECT_TRUE(fs::exists(path)) << path;
            names.push_back(fs::path(path).filename().string());
        }
        EXPECT_EQ(names, c.names);
        // The archive is one part: asked for once, or not at all without an archive.
        auto fields = server->exchanges().at(0).fields;
        if (c.archive.empty())
            EXPECT_EQ(fields.count("qelPart"), 0u);
        else
            EXPECT_EQ(fields["qelPart"], "1");
        qel_endSession(s);
    }
}

TEST_F(ExchangeTest, CredentialsNeverReachTheSessionLog)
{
    ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, kModuleKey, "loglevelCurl", 0x1111);
    ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, kModuleKey, "TimeOut", 30);
    auto server = startServer();
    QEL_SESSION s = readySession();
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
    std::string log = readAll(qel_getLogFile(s));
    std::string dumped = dumpedText(log);
    EXPECT_NE(log.find("=> Send header"), std::string::npos) << "the trace is on";
    EXPECT_NE(dumped.find("POST /qel/exchange"), std::string::npos) << dumped;
    for (const std::string& text : {log, dumped})
        EXPECT_EQ(text.find("token-of-the-test-user"), std::string::npos);
    EXPECT_NE(dumped.find("Authorization: <hidden>"), std::string::npos);
    EXPECT_NE(log.find("SendAndReceive_curl result: 0"), std::string::npos);
    for (const std::string& head : server->heads()) {
        EXPECT_NE(head.find("Authorization: Bearer token-of-the-test-user\r\n"), std::string::npos);
        size_t first = head.find("QEL-Timeout:30\r\n");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(head.find("QEL-Timeout", first + 1), std::string::npos) << "once";
    }
    qel_endSession(s);
}

TEST_F(ExchangeTest, TransportLinesGoToTheLogOfTheSessionRunningTheExchange)
{
    auto server = startServer();
    QEL_SESSION first = readySession();
    QEL_SESSION second = readySession();
    ASSERT_EQ(qel_call(first), 1);
    ASSERT_EQ(qel_call(second), 1);
    ASSERT_EQ(qel_setRequestDocument(first, request.c_str()), 1);
    ASSERT_EQ(qel_call(first), 1) << "the first session's transport, made before the second's";
    auto count = [](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("CURL process: sending chunk 1 / 1"); at != std::string::npos;
             at = log.find("CURL process: sending chunk 1 / 1", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(readAll(qel_getLogFile(first))), 2u);
    EXPECT_EQ(count(readAll(qel_getLogFile(second))), 1u);
    qel_endSession(first);
    qel_endSession(second);
}

TEST_F(ExchangeTest, WithoutAWorkingFolderTheRepliesGoToTheTemporaryFolder)
{
    DocumentServerOptions options;
    options.replyArchive = replyArchive();
    auto server = startServer(options);
    QEL_SESSION s = qel_beginSession();
    ASSERT_EQ(qel_setRequestDocument(s, request.c_str()), 1);
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
    std::string response = qel_getResponseDocument(s);
    std::string received = qel_getAttachment(s, 0);
    // Paths of this system, as the program can open them.
    EXPECT_EQ(response[0], '/') << response;
    EXPECT_EQ(readAll(response), DocumentServerOptions().responseDocument) << response;
    EXPECT_EQ(readAll(received), "<statement/>") << received;
    EXPECT_EQ(fs::path(received).parent_path(), fs::path(response).parent_path());
    qel_endSession(s);
    EXPECT_FALSE(fs::exists(received));
}

TEST_F(ExchangeTest, PaymentSigningRequestsAreExchangedButNotUnpacked)
{
    writeAll(request, "<ePaymentSignRequest/>");
    DocumentServerOptions options;
    options.replyArchive = replyArchive();
    auto server = startServer(options);
    setMachineText("Software\\Zorvak\\QEL_Module\\prod", "ePaymentSignRequestUrl", server->url());
    QEL_SESSION s = readySession();
    EXPECT_EQ(qel_call(s), -2010);
    EXPECT_EQ(server->exchanges().size(), 1u);
    EXPECT_EQ(qel_getResponseDocument(s), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -1006);
    EXPECT_FALSE(fs::exists(work / "statement.xml"));
    qel_endSession(s);
}

// The C program's output lines.
std::string runProgram(const std::vector<std::string>& args, int& status)
{
    std::string command = QEL_C_SESSION;
    for (const auto& a : args)
        command += " '" + a + "'";
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0)
        out.append(buffer.data(), n);
    status = ::pclose(p);
    return out;
}

TEST_F(ExchangeTest, APlainCProgramRunsAWholeSessionThroughSquid)
{
    if (!testbed::services::Squid::available())
        GTEST_SKIP() << "squid is not installed";
    testbed::services::Squid squid(testbed::services::SquidOptions {});
    proxytest::writeUserSettings({false, squid.address(), "", ""});
    ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, kModuleKey, "keepTempFiles", 1);
    DocumentServerOptions options;
    options.replyArchive = replyArchive();
    options.expectedToken = "token-of-the-test-user";
    auto server = startServer(options);
    auto files = attachmentFiles({0, 61440, 61441});

    int status = 0;
    std::string out = runProgram({work.string(), request.string(), files[0], files[1], files[2]}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("user USER00000042"), std::string::npos) << out;
    EXPECT_NE(out.find("received " + (work / "statement.xml").string() + " 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("received " + (work / "report.pdf").string() + " 70000\n"), std::string::npos) << out;
    EXPECT_EQ(readAll(work / "report.pdf"), pattern(70000, 9));

    auto entries = testbed::services::untarGz(server->exchanges().at(0).archive);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(entries[i].data, readAll(files[i])) << i;
    EXPECT_NE(squid.accessLog().find("CONNECT localhost:" + std::to_string(server->port())), std::string::npos)
        << squid.accessLog();
}

} // namespace
} // namespace qeltest
