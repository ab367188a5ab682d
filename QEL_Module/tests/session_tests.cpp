// The session interface: argument checks, limits, getters before an exchange, the server
// address of a request, the session log and demo mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "qel_fixture.h"
#include "win/machine.h"

namespace qeltest {
namespace {

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SessionTest : public QelTest {};

TEST_F(SessionTest, ArgumentChecksAnswerTheirCodes)
{
    QEL_SESSION s = qel_beginSession();
    ASSERT_NE(s, nullptr);
    // The three setters share one signature, so a row can carry the function itself. Null, empty
    // and missing arguments have separate codes, and something of the wrong kind, such as a file
    // given as folder, counts as missing.
    struct Case {
        const char* label;
        int (*function)(QEL_SESSION, const char*);
        const char* argument;
        int code;
    } const cases[] = {
        {"null folder", qel_setWorkingDirectory, nullptr, -1002},
        {"empty folder", qel_setWorkingDirectory, "", -1003},
        {"missing folder", qel_setWorkingDirectory, "C:\\no\\such\\folder", -1004},
        {"a file is no folder", qel_setWorkingDirectory, request.c_str(), -1004},
        {"null document", qel_setRequestDocument, nullptr, -1002},
        {"missing document", qel_setRequestDocument, "/no/such/file.xml", -1004},
        {"a folder is no document", qel_setRequestDocument, work.c_str(), -1004},
        {"null attachment", qel_addAttachment, nullptr, -1002},
        {"empty attachment name", qel_addAttachment, "", -1003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The setters return 0 for any failure; the reason has to be fetched from the session.
        EXPECT_EQ(c.function(s, c.argument), 0);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code);
    }
    // Without a session there is nowhere to keep the error, so it is asked for with a null session
    // as well.
    EXPECT_EQ(qel_setWorkingDirectory(nullptr, work.c_str()), 0);
    EXPECT_EQ(qel_getLastErrorCode(nullptr), -1);
    EXPECT_STREQ(qel_getLastErrorMessage(nullptr), "Valid session requested");
    qel_endSession(s);
}

TEST_F(SessionTest, GettersBeforeAnExchangeAndWithoutAUser)
{
    ::unsetenv("ZORVAK_QEL_ACCESS_TOKEN");
    // The session is begun after the token is gone. Folder and document can still be set, so a
    // missing login does not stop the preparation.
    QEL_SESSION s = readySession();
    EXPECT_EQ(qel_getResponseDocument(s), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -1006);
    // Zero alone could also mean a reply without attachments. The code -1006 tells that there was
    // no exchange yet.
    EXPECT_EQ(qel_getNumberOfAttachments(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -1006);
    // The missing exchange is reported ahead of the bad index. After an exchange, an index out of
    // range gives -1008 instead.
    EXPECT_EQ(qel_getAttachment(s, -1), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -1006);
    EXPECT_EQ(qel_getConnectedPKIUser(s), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -3);
    // Without a login nothing is sent.
    auto server = startServer();
    // A server is running at the registered address, so the call fails for want of a login and not
    // for want of a connection, and the zero requests mean something.
    EXPECT_EQ(qel_call(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -2252);
    EXPECT_EQ(server->requests(), 0);
    qel_endSession(s);
}

TEST_F(SessionTest, AttachmentLimits)
{
    QEL_SESSION s = readySession();
    // 21 files of 10 bytes are 210 bytes in all, so only the number of files can reach its limit.
    auto files = attachmentFiles(std::vector<size_t>(21, 10));
    for (size_t i = 0; i < 20; ++i)
        ASSERT_EQ(qel_addAttachment(s, files[i].c_str()), 1) << i;
    // The first 20 are accepted, the 21st is refused with the code for the number, which differs
    // from the one for the size.
    EXPECT_EQ(qel_addAttachment(s, files[20].c_str()), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -1015);
    qel_endSession(s);

    // Sizes: exactly 500 MB in all is accepted, one byte more refused (sparse files).
    const std::uint64_t limit = 524288000ull;
    fs::path big = root / "files" / "big";
    fs::path rest = root / "files" / "rest";
    fs::path more = root / "files" / "more";
    { std::ofstream(big).close(); std::ofstream(rest).close(); std::ofstream(more).close(); }
    // 524287000 and 1000 bytes make 524288000, the limit itself. The third file brings the sum to
    // 524288001.
    fs::resize_file(big, limit - 1000);
    fs::resize_file(rest, 1000);
    fs::resize_file(more, 1);
    // A new session starts with no attachments, so the 20 files from before do not count here.
    s = readySession();
    ASSERT_EQ(qel_addAttachment(s, big.c_str()), 1);
    ASSERT_EQ(qel_addAttachment(s, rest.c_str()), 1);
    EXPECT_EQ(qel_addAttachment(s, more.c_str()), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -1016);
    qel_endSession(s);

    // Sizes add up beyond 32 bits without wrapping.
    fs::path huge = root / "files" / "huge";
    std::ofstream(huge).close();
    // Cut to 32 bits, this size would be 5 and would pass. The refusal shows that the upper bits
    // are kept.
    fs::resize_file(huge, (1ull << 32) + 5);
    s = readySession();
    EXPECT_EQ(qel_addAttachment(s, huge.c_str()), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -1016);
    qel_endSession(s);
}

TEST_F(SessionTest, ServerAddressOfTheDocumentType)
{
    // "evillocalhost" ends in the allowed text "localhost" but is a different domain, so comparing
    // the ends of the strings is not enough. "qel.localhost:8443" shows that the port does not
    // disturb the comparison. Plain http is accepted in demo mode only.
    struct Case {
        const char* label;
        const char* url; // null: no value
        bool demo;
        int code;
    } const cases[] = {
        {"no address", nullptr, false, -2008},
        {"plain http", "http://qel.localhost/x", false, -1012},
        {"plain http in demo mode", "http://qel.localhost/x", true, 0},
        {"host outside the allowed suffix", "https://evillocalhost/x", false, -1024},
        {"allowed host", "https://qel.localhost:8443/x", false, 0},
        {"host that cannot be parsed", "https://", false, -1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const char* key = c.demo ? "Software\\Zorvak\\QEL_Module\\demo_mode" : "Software\\Zorvak\\QEL_Module\\prod";
        // Takes away the address from the fixture or from an earlier row. Without this the row
        // with no address would find one.
        ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, key, "eBankingRequestUrl");
        if (c.url)
            setMachineText(key, "eBankingRequestUrl", c.url);
        // Written for each row, also as 0, because the demo row would otherwise switch the mode
        // for the rows behind it. It is set before the session begins.
        ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "demoMode", c.demo ? 1 : 0);
        QEL_SESSION s = qel_beginSession();
        ASSERT_NE(s, nullptr);
        // The address is checked as soon as the document is set, since its type decides which
        // address applies. Nothing has to be sent for these errors.
        EXPECT_EQ(qel_setRequestDocument(s, request.c_str()), c.code == 0 ? 1 : 0);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code);
        // The mode is asked for without a session.
        EXPECT_STREQ(qel_workingMode(), c.demo ? "Standard Version: demo working mode"
                                               : "Standard Version: normal working mode");
        qel_endSession(s);
    }
}

TEST_F(SessionTest, RequestDocumentsThatAreNotXml)
{
    QEL_SESSION s = qel_beginSession();
    // The type comes from the root element, so a document that breaks before it has none. In the
    // last row the declaration is well formed and the fault follows right behind it.
    struct Case {
        const char* label;
        std::string content;
        int code;
    } const cases[] = {
        // broken before the root element: no document type
        {"text", "hello", -1011},
        {"empty", "", -1011},
        {"unclosed comment", "<!-- ...", -1011},
        {"broken declaration", "<?xml version=\"1.0\"?><<r/>", -1011},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same file is overwritten for each row, and the one session takes the next document
        // after a refusal.
        writeAll(root / "bad.xml", c.content);
        EXPECT_EQ(qel_setRequestDocument(s, (root / "bad.xml").c_str()), 0);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code);
    }
    qel_endSession(s);
}

TEST_F(SessionTest, SessionLogsAreNumberedAndOffWhenNotActivated)
{
    fs::path logs = root / "logs";
    fs::create_directories(logs);
    setMachineText(kModuleKey, "LogDir", logs.string());
    // Two logs already exist, though empty, so the new session has to take number 3 and leave them
    // alone.
    writeAll(logs / "QEL_1.log", "");
    writeAll(logs / "QEL_2.log", "");
    QEL_SESSION s = qel_beginSession();
    ASSERT_NE(qel_getLogFile(s), nullptr);
    EXPECT_EQ(fs::path(qel_getLogFile(s)), logs / "QEL_3.log");
    // Read while the session is still open: the entries are in the file without waiting for
    // qel_endSession.
    std::string log = readAll(logs / "QEL_3.log");
    EXPECT_NE(log.find(" : QEL_Module version  <7.0.3>\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Session created with UID <USER00000042>"), std::string::npos) << log;
    qel_endSession(s);

    // The switch applies to the next session begun. That session works without a log, and asking
    // for its file gives null and -100.
    ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, kModuleKey, "logActivated", 0);
    s = qel_beginSession();
    EXPECT_EQ(qel_getLogFile(s), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -100);
    qel_endSession(s);
    // Not even an empty file is made under the next free number.
    EXPECT_FALSE(fs::exists(logs / "QEL_4.log"));
}

TEST_F(SessionTest, SessionLogIsTheUsersAloneWhateverTheUmask)
{
    // With a umask of 0 the system takes no permission bits away, so a mode of 0600 can only come
    // from the module itself.
    const mode_t saved = ::umask(0);
    fs::path logs = root / "logs";
    QEL_SESSION s = qel_beginSession();
    ASSERT_NE(qel_getLogFile(s), nullptr);
    // Copied, since the rows below remove and replace the file under this path.
    const fs::path log = qel_getLogFile(s);
    const fs::path elsewhere = root / "elsewhere.log";
    // The rows run in order on one session and each starts from what the one before left.
    // `written` is false where the entry must not reach any file.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool written;
    } const cases[] = {
        {"as the session made it", [] {}, true},
        {"made anew after it was removed", [&] { fs::remove(log); }, true},
        {"opened by all meanwhile", [&] { fs::permissions(log, fs::perms(0666)); }, true},
        {"a link in its place", [&] {
             fs::remove(log);
             fs::create_symlink(elsewhere, log);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Called only because it writes a line to the log. It returns 1 in the last row too: a log
        // that cannot be written does not fail the call.
        EXPECT_EQ(qel_setWorkingDirectory(s, work.c_str()), 1);
        struct stat st {};
        // lstat looks at the link itself. stat would follow it to elsewhere.log, which does not
        // exist, and fail.
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        if (c.written) {
            // The mask drops the bits for the file type. After the third row's change to 0666 the
            // mode has to be back at 0600, so it is set again on writing and not only on creation.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(readAll(log).find("qel_setWorkingDirectory: Dir set to"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(elsewhere)) << "a link is not followed";
    }
    qel_endSession(s);
    ::umask(saved);
}

// The log folder is made with every missing level: the folder an installation registers, of which
// nothing is there yet, and a deep one of the module's own without its last separator.
TEST_F(SessionTest, LogFolderIsMadeWithItsWholePath)
{
    // The first row registers a Windows path under the installation's key, the second a host path
    // under the module's own. `made` is where the folder should appear on the host.
    const struct {
        const char* key;
        std::string dir;
        fs::path made;
    } cases[] = {
        {"Software\\Zorvak", "C:\\ProgramData\\Zorvak Services\\LogFiles\\",
         root / "drive_c" / "ProgramData" / "Zorvak Services" / "LogFiles"},
        {kModuleKey, (root / "deep" / "er" / "logs").string(), root / "deep" / "er" / "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The module's own value comes before the installation's. The fixture sets it, so it has
        // to go or the first row would never be used. In the second row the installation's value
        // still stands and is passed over.
        ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "LogDir");
        setMachineText(c.key, "LogDir", c.dir);
        QEL_SESSION s = qel_beginSession();
        ASSERT_NE(s, nullptr);
        ASSERT_NE(qel_getLogFile(s), nullptr);
        // hostPath turns the drive path into the one below drive_c. The number is 1 because the
        // folder is new.
        EXPECT_EQ(win::hostPath(qel_getLogFile(s)), c.made / "QEL_1.log");
        EXPECT_TRUE(fs::exists(c.made / "QEL_1.log"));
        qel_endSession(s);
    }
}

TEST_F(SessionTest, DemoModeCopiesTheConfiguredReplies)
{
    ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "demoMode", 1);
    writeAll(root / "reply.xml", "<reply/>");
    writeAll(root / "one.txt", "one");
    writeAll(root / "two.txt", "two");
    // In demo mode the address value holds file paths separated by '|': the first is the response
    // document, the rest are the attachments in order. Here that makes two attachments.
    std::string value = (root / "reply.xml").string() + "|" + (root / "one.txt").string() + "|" + (root / "two.txt").string();
    setMachineText("Software\\Zorvak\\QEL_Module\\demo_mode", "eBankingRequestUrl", value);
    QEL_SESSION s = readySession();
    ASSERT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s);
    EXPECT_EQ(readAll(qel_getResponseDocument(s)), "<reply/>");
    ASSERT_EQ(qel_getNumberOfAttachments(s), 2);
    // Each call gives a separate string, even for the same index, and the first can still be read
    // after the second call.
    const char* first = qel_getAttachment(s, 0);
    const char* again = qel_getAttachment(s, 0);
    EXPECT_NE(first, again);
    EXPECT_STREQ(first, again);
    // The copy lies in the working folder and has the extension .xml, although it was made from
    // one.txt.
    EXPECT_EQ(fs::path(first).parent_path(), work);
    EXPECT_EQ(fs::path(first).extension(), ".xml");
    EXPECT_EQ(readAll(qel_getAttachment(s, 1)), "two");
    // Indexes run from 0 to 1 here, so 2 is the first one outside.
    EXPECT_EQ(qel_getAttachment(s, 2), nullptr);
    EXPECT_EQ(qel_getLastErrorCode(s), -1008);
    // A session takes one exchange. The second call is refused with -2000.
    EXPECT_EQ(qel_call(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -2000);
    // The path is copied before the session ends, because the string came from the session.
    std::string kept = first;
    qel_endSession(s);
    EXPECT_FALSE(fs::exists(kept)) << "received files go with the session";

    // A missing response document gives -8000; a missing attachment, further down, gives -8001.
    setMachineText("Software\\Zorvak\\QEL_Module\\demo_mode", "eBankingRequestUrl", (root / "none.xml").string());
    s = readySession();
    EXPECT_EQ(qel_call(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -8000);
    qel_endSession(s);

    // A configured file that is missing fails the call, and the copies made before it go.
    setMachineText("Software\\Zorvak\\QEL_Module\\demo_mode", "eBankingRequestUrl",
                   (root / "reply.xml").string() + "|" + (root / "one.txt").string() + "|" + (root / "none.txt").string());
    // The response document and one.txt can be copied before none.txt turns out to be missing.
    s = readySession();
    EXPECT_EQ(qel_call(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -8001);
    // Checked before qel_endSession, so it is the failed call that cleans up and not the end of
    // the session.
    EXPECT_TRUE(fs::is_empty(work)) << "after the failed call";
    qel_endSession(s);
}

} // namespace
} // namespace qeltest
