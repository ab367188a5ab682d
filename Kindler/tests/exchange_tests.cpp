// The activation exchange's transport and the connectivity test against the activation
// service's stand-in over TLS of the test PKI, and the program's test mode as the control panel
// and the browser host start it.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>

#include "activation_reply.h"
#include "connectivity_test.h"
#include "curl_transport.h"
#include "log.h"
#include "service_fixture.h"
#include "testbed/services/loopback_server.h"
#ifdef VUMO_TEST_SUPPORT
#include <filesystem>

#include "host_runner.h"
#endif

using namespace zorvak;
using testbed::services::ActivationAnswer;
using testbed::services::ActivationService;

namespace {

// Gives each test an environment whose CA files and log lie in temporary folders, and a running
// TLS service whose CA is the installed one. Tests script the service's answer, run the client and
// then look at the requests the service recorded.
class ExchangeTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        kindlertest::installEnvironment(caFolder.path().toStdString(), tls.ca, logFolder.path().toStdString(), 7);
        service = tls.start();
    }
    QTemporaryDir caFolder, logFolder;
    kindlertest::ServiceTls tls;
    // Declared last and therefore destroyed first. Tests call reset() on it to take the service
    // down.
    std::unique_ptr<ActivationService> service;
};

struct ConnectivityCase {
    const char* name;
    ActivationAnswer answer;
    bool passes;
};

// An answer with exactly this body, for replies that are malformed or incomplete.
ActivationAnswer raw(const std::string& body, const std::string& statusLine = "HTTP/1.1 200 OK")
{
    ActivationAnswer a;
    a.rawBody = body;
    a.statusLine = statusLine;
    return a;
}

// An answer that carries an exception code; the table uses it for refusals.
ActivationAnswer code(int c, const std::string& statusLine = "HTTP/1.1 200 OK")
{
    ActivationAnswer a;
    a.exceptionCode = c;
    a.statusLine = statusLine;
    return a;
}

class ConnectivityTable : public ExchangeTest, public ::testing::WithParamInterface<ConnectivityCase> {};

TEST_P(ConnectivityTable, PassesWhenTheServiceAnswered)
{
    service->script("getToken", GetParam().answer);
    KindlerConnectivityTest test(service->url(), "EN", "acc");
    EXPECT_EQ(test.run(), GetParam().passes);
    // One run makes exactly one request, so a failure is not retried.
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(service->requests()[0].body, std::string("Event=getToken&cardid=") + kTestCardId + "&url=");
}

// The test asks whether the service can be reached, not whether it accepts the card. Refusals and
// even a page without a result pass, while a status of 300 or above fails whatever the body says.
// STATUS=OK without a token fails as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectivityTable,
    ::testing::Values(ConnectivityCase{"TokenGiven", ActivationAnswer{}, true},
                      ConnectivityCase{"NokInRange", code(100), true},
                      ConnectivityCase{"NokOutOfRange", code(950), true},
                      ConnectivityCase{"ProxyPageWithoutResult", raw("<html>Welcome</html>"), true},
                      ConnectivityCase{"OkWithoutToken", raw("[RESULT]\r\nSTATUS=OK\r\n"), false},
                      ConnectivityCase{"Status299", raw("[RESULT]\r\nSTATUS=OK\r\nTOKEN=t\r\n", "HTTP/1.1 299 Fine"), true},
                      ConnectivityCase{"Status300", raw("[RESULT]\r\nSTATUS=OK\r\nTOKEN=t\r\n", "HTTP/1.1 300 Choices"),
                                       false},
                      ConnectivityCase{"Status500", code(100, "HTTP/1.1 500 Internal Server Error"), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, OnlyTheEnvironmentsCaFilesAreTrusted)
{
    // The server's CA reaches OpenSSL's default file, but the environment names another CA.
    kindlertest::ServiceTls other("Some Other CA");
    // Replaces the CA file that SetUp() installed, so the server's certificate no longer leads to
    // a CA of the environment.
    kindlertest::writeDer(caFolder.path().toStdString() + "/ca_acc.cer", other.ca);
    QFile bundle(logFolder.path() + "/bundle.pem");
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    bundle.write(QByteArray::fromStdString(tls.ca.pem()));
    bundle.close();
    // OpenSSL takes its default CA file from this variable. A client that also loaded the defaults
    // would connect, and the check below would catch it.
    qputenv("SSL_CERT_FILE", bundle.fileName().toUtf8());
    KindlerConnectivityTest test(service->url(), "EN", "acc");
    EXPECT_FALSE(test.run());
    qunsetenv("SSL_CERT_FILE");
}

// ca_acc.cer is still there, so this shows that both files are required. The service sees no
// request, which means the failure comes before anything is sent.
TEST_F(ExchangeTest, AMissingCaFileFailsTheTlsSetUp)
{
    QFile::remove(caFolder.path() + "/ca2_acc.cer");
    KindlerConnectivityTest test(service->url(), "EN", "acc");
    EXPECT_FALSE(test.run());
    EXPECT_EQ(service->requests().size(), 0u);
}

struct RedirectCase {
    const char* name;
    bool toHttps;
    bool passes;
};

// The service answers with a redirect, and two further servers, one TLS and one plain, show where
// the client went.
class Redirects : public ExchangeTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowedOnHttpsOnly)
{
    // Started from the same test PKI, so its certificate is accepted and only the redirect itself
    // is under test.
    auto target = tls.start();
    testbed::services::LoopbackServer plain([](int fd) {
        std::string head, rest;
        testbed::services::readHead(fd, head, rest);
        testbed::services::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
                                       "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=100");
    });
    ActivationAnswer redirect;
    // 307 keeps the method and the body, so the target gets the same request again.
    redirect.statusLine = "HTTP/1.1 307 Temporary Redirect";
    redirect.rawBody = "";
    redirect.extraHeaders = "Location: " +
                            (GetParam().toHttps ? target->url() : "http://127.0.0.1:" + std::to_string(plain.port()) + "/") +
                            "\r\n";
    service->script("getToken", redirect);
    KindlerConnectivityTest test(service->url(), "EN", "acc");
    EXPECT_EQ(test.run(), GetParam().passes);
    EXPECT_EQ(target->requests().size(), GetParam().toHttps ? 1u : 0u);
    // Counts connections and not requests: the client must not even open one to the plain address.
    EXPECT_EQ(plain.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Redirects,
                         ::testing::Values(RedirectCase{"ToHttps", true, true}, RedirectCase{"ToHttp", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, AServiceThatDoesNotAnswerFailsAfterTheTransferLimit)
{
    ActivationAnswer slow;
    // Longer than the upper bound below, so the end can only come from the client's own limit.
    slow.delay = std::chrono::seconds(25);
    service->script("getToken", slow);
    const auto start = std::chrono::steady_clock::now();
    KindlerConnectivityTest test(service->url(), "EN", "acc");
    EXPECT_FALSE(test.run());
    const auto took = std::chrono::steady_clock::now() - start;
    // The window of 19 to 24 seconds has two purposes. The lower bound rules out an early error
    // such as a refused connection, and the upper one shows that the client gave up before the
    // answer was due at 25.
    EXPECT_GE(took, std::chrono::seconds(19));
    EXPECT_LT(took, std::chrono::seconds(24));
}

// Init() opens a session, and each setRequest() with its perform() runs inside it. The first
// request carries no cookie and the second returns the one the service set.
TEST_F(ExchangeTest, OneSessionKeepsItsCookieWhichNeverReachesTheLog)
{
    // The trace is written to the folder that is searched below, at the same level 7 that SetUp()
    // installs.
    ASSERT_EQ(log_init(logFolder.path().toUtf8().constData(), "KindlerUnified", 7, "KindlerUnified"), 0);
    ZorCardActivationWithCurl transport(service->url());
    ASSERT_TRUE(transport.Init());
    std::string reply;
    ASSERT_TRUE(transport.setRequest("Event=getToken&cardid=100000000001&url="));
    ASSERT_TRUE(transport.perform(reply));
    ASSERT_TRUE(transport.setRequest("Event=verifyToken&cardid=100000000001&token=" + service->lastToken() +
                                     "&signature=AAAA"));
    std::string second;
    ASSERT_TRUE(transport.perform(second));
    const auto seen = service->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].cookie.empty());
    ASSERT_FALSE(seen[1].cookie.empty());
    // The session was the service's one: it knew the token (it checks the form of a signature
    // only when it has no card key).
    EXPECT_NE(second.find("STATUS=OK"), std::string::npos) << second;
    // Only the part after the equals sign is searched for, since the name of the cookie may appear
    // in the log. For a=b this is b.
    const std::string value = seen[1].cookie.substr(seen[1].cookie.find('=') + 1);
    const QString log = kindlertest::readAll(logFolder.path());
    // Without this check an empty log would pass the next one.
    EXPECT_TRUE(log.contains("<= Recv header")) << "the trace ran";
    EXPECT_FALSE(log.contains(QString::fromStdString(value)));

    // A new session starts without the cookie.
    ASSERT_TRUE(transport.Init());
    ASSERT_TRUE(transport.perform(reply));
    EXPECT_TRUE(service->requests().back().cookie.empty());
}

// ---- the program's test mode ----------------------------------------------------------------------

struct TestModeCase {
    const char* name;
    std::optional<ActivationAnswer> answer; // none: the service is down
    // Four length bytes, lowest first, and then the text: 02 00 00 00 before OK makes 6 bytes, 03
    // 00 00 00 before NOK makes 7. The sizes are given because the zeros would end a C string.
    QByteArray output;
    // 255 is what the parent sees of an exit code of -1, as only the low eight bits are passed on.
    int exitCode;
};

class ProgramTestMode : public ExchangeTest, public ::testing::WithParamInterface<TestModeCase> {};

TEST_P(ProgramTestMode, FramedAnswerAndExitCode)
{
    // Taken before the service may be reset, so that in the down case the program still gets an
    // address, one where nothing listens any more.
    std::string url = service->url();
    if (GetParam().answer) {
        service->script("getToken", *GetParam().answer);
    } else {
        service.reset();
    }
    QProcess wizard;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KINDLER_TEST_ENDPOINTS", QString::fromStdString("acc=" + url));
    wizard.setProcessEnvironment(environment);
    wizard.start(KINDLER_PROGRAM, {"-t:yes", "-L:FR", "-E:acc"});
    // Well above the transfer limit of about 20 seconds, so a slow failure still ends in an exit
    // code.
    ASSERT_TRUE(wizard.waitForFinished(60000));
    EXPECT_EQ(wizard.readAllStandardOutput(), GetParam().output);
    EXPECT_EQ(wizard.exitCode(), GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramTestMode,
    ::testing::Values(TestModeCase{"ServiceUp", ActivationAnswer{}, QByteArray("\x02\x00\x00\x00OK", 6), 0},
                      TestModeCase{"ServiceDown", std::nullopt, QByteArray("\x03\x00\x00\x00NOK", 7), 255},
                      TestModeCase{"OkWithoutToken", raw("[RESULT]\r\nSTATUS=OK\r\n"),
                                   QByteArray("\x03\x00\x00\x00NOK", 7), 255}),
    [](const auto& info) { return info.param.name; });

} // namespace

// Both programs share one environment and log folder, so the log shows what each of them did.
TEST_F(ExchangeTest, ASecondWizardEndsAtOnceWithMinusOne)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets the wizard run its windows without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess first, second;
    first.setProcessEnvironment(environment);
    second.setProcessEnvironment(environment);
    first.start(KINDLER_PROGRAM, {"-H:localhost", "-B:ZOR_LAYER"});
    ASSERT_TRUE(first.waitForStarted());
    // The first wizard holds the lock once its log says it started.
    for (int i = 0; i < 200 && !kindlertest::readAll(logFolder.path()).contains("Kindler Tool started..."); ++i) {
        // At most 200 pauses of 50 ms, about ten seconds. If the line never comes, the checks
        // below fail instead of the test hanging.
        QThread::msleep(50);
    }
    second.start(KINDLER_PROGRAM, {"-H:localhost"});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 255);
    EXPECT_EQ(first.state(), QProcess::Running);
    const QString log = kindlertest::readAll(logFolder.path());
    // The refused wizard logs its start as well before it finds the lock taken, hence two lines.
    EXPECT_EQ(log.count("Kindler Tool started..."), 2) << log.toStdString();
    EXPECT_TRUE(log.contains("Exiting... An instance of Kindler Tool application is already running!"));
    // The running wizard loaded the card key's provider at its start; the refused one did not.
    for (int i = 0; i < 200 && !kindlertest::readAll(logFolder.path()).contains("ENGINE_load_pcsc return 1"); ++i) {
        QThread::msleep(50);
    }
    const QString started = kindlertest::readAll(logFolder.path());
    EXPECT_EQ(started.count("e_pcsc: ENGINE_load_pcsc ENGINE added"), 1) << started.toStdString();
    // The first wizard would keep running, so it is killed and waited for before its QProcess goes
    // away.
    first.kill();
    first.waitForFinished();
}

#ifdef VUMO_TEST_SUPPORT
// ---- started by the browser host ------------------------------------------------------------------

struct HostLaunchCase {
    const char* name;
    bool serviceUp;
    // The JSON text expected from the host, without its frame.
    std::string reply;
};

class HostLaunchesTestMode : public ExchangeTest, public ::testing::WithParamInterface<HostLaunchCase> {};

// Runs the whole chain: the fake browser starts the host, the host launches the wizard in test
// mode, and the wizard's result comes back as error_code.
TEST_P(HostLaunchesTestMode, ReplyFollowsTheConnectivityTest)
{
    namespace fs = std::filesystem;
    const fs::path bin = fs::path(KINDLER_PROGRAM).parent_path();
    const fs::path root = machineRootPath();
    const fs::path chrome = vumo_test::installFakeBrowser(root / "browser", "chrome");
    // Lays out a suite folder with the host beside its library and the wizard in a folder below.
    fs::create_directories(root / "suite" / "KindlerUnified");
    fs::copy_file(bin / "vumo", root / "suite" / "vumo");
    fs::copy_file(bin / "libvumo_operations.so", root / "suite" / "libvumo_operations.so");
    fs::copy_file(KINDLER_PROGRAM, root / "suite" / "KindlerUnified" / "Kindler");
    // The copies run outside the build folder, so the loader is pointed back to it for shared
    // libraries.
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
    // The host waives the browser's signature in DEV: the wizard then takes the CA files of DEV.
    vumo_test::setSuiteString("system", "DEV");
    for (const char* name : {"ca", "ca2"}) {
        const fs::path folder = caFolder.path().toStdString();
        // Copies the acc files under the DEV names, so the service's CA is still the one the
        // wizard loads.
        fs::copy_file(folder / (std::string(name) + "_acc.cer"), folder / (std::string(name) + "_DEV.cer"));
    }
    // The endpoint stays under acc, since the command line asks for ACC. It is set before the
    // service may be reset, because the address comes from the running service.
    setenv("KINDLER_TEST_ENDPOINTS", ("acc=" + service->url()).c_str(), 1);
    if (!GetParam().serviceUp) {
        service.reset();
    }
    vumo_test::HostProcess host({chrome.string(), (root / "suite" / "vumo").string()});
    host.write(vumo_test::frame(R"({"method":"launchKindler","parameters":{"cmd_line_args":"-T:YES -L:NL -E:ACC"}})"));
    EXPECT_EQ(host.readAll(), vumo_test::frame(GetParam().reply));
    EXPECT_EQ(host.wait(), 0);
    // setenv() changes this process itself, so both variables are removed again for whatever test
    // runs next.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("KINDLER_TEST_ENDPOINTS");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostLaunchesTestMode,
                         ::testing::Values(HostLaunchCase{"ServiceUp", true, R"({"error_code":0})"},
                                           HostLaunchCase{"ServiceDown", false, R"({"error_code":-1})"}),
                         [](const auto& info) { return info.param.name; });
#endif
