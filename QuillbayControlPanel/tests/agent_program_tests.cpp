// The agent test of the connectivity tests against the real update agent: the agent program runs
// as a second process of the same user on the same machine, with the registration service on
// loopback; the dialog takes its verdict, stores the result and writes the test log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_test.h"
#include "connectivity_tests.h"
#include "language_table.h"
#include "offscreen_application.h"
#include "stand_ins.h"
#include "testbed/pki/agent_ca.h"
#include "testbed/services/registration_service.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"

extern char** environ;

using namespace quillbay;
namespace fs = std::filesystem;
namespace pki = testbed::pki;
using Clock = std::chrono::steady_clock;

namespace {

QApplication& application() { return quillbay::testing::offscreenApplication(); }

std::string readAll(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string folderText(const fs::path& folder)
{
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec))
        all += readAll(f.path());
    return all;
}

/// The update agent program as a child process. The agent runs its exchanges only while its host
/// name resolves to an address other than loopback; the test machine's name resolves to
/// 127.0.0.1, so the agent runs in a host-name namespace of its own whose name is an address of
/// the documentation network.
class AgentProcess {
public:
    explicit AgentProcess(const std::string& program)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        char uidMap[64];
        std::snprintf(uidMap, sizeof uidMap, "%u %u 1\n", unsigned(::getuid()), unsigned(::getuid()));
        m_pid = ::fork();
        if (m_pid == 0) {
            // system calls only between fork and exec
            if (::unshare(CLONE_NEWUTS) != 0) {
                // a user without the right: a user namespace of its own, the same user inside
                if (::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0)
                    ::_exit(120);
                const int map = ::open("/proc/self/uid_map", O_WRONLY);
                if (map < 0 || ::write(map, uidMap, std::strlen(uidMap)) < 0)
                    ::_exit(121);
            }
            static const char name[] = "192.0.2.10";
            if (::sethostname(name, sizeof name - 1) != 0)
                ::_exit(122);
            ::execve(path.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~AgentProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(m_pid, &m_status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(m_pid, &m_status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
        }
    }
    /// The exit code when the process has ended, else -1.
    int ended()
    {
        if (::waitpid(m_pid, &m_status, WNOHANG) != m_pid)
            return -1;
        const int code = WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
        m_pid = -1;
        return code;
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

class RealAgent : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        application();
        // The card CA that the registration service's TLS and signatures chain to, in the ROOT store.
        m_ca = pki::issue(pki::agentCardCaSpec(), m_caKey);
        const pki::Bytes der = m_ca.der();
        win::HCERTSTORE root = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_REGISTRY, win::X509_ASN_ENCODING, 0,
                                                  win::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
        ASSERT_NE(root, nullptr);
        ASSERT_TRUE(win::CertAddEncodedCertificateToStore(root, win::X509_ASN_ENCODING, der.data(),
                                                          static_cast<win::DWORD>(der.size()),
                                                          win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        win::CertCloseStore(root, 0);
        m_service = std::make_unique<testbed::services::RegistrationService>(
            m_ca, m_caKey, std::vector<pki::Key>{m_environmentKey}, (machineRootPath() / "service").string());
        // The service knows no certificate for the agent's test card: the answer of a service that
        // is up.
        testbed::services::RegistrationScript script;
        script.status = -3;
        script.failureReason = "no certificate found for 800044906331";
        m_service->setScript(script);

        // The installation's settings: environment, request-signing key, service address, logs.
        const fs::path keys = win::hostPath("C:\\ProgramData\\Zorvak\\keys");
        fs::create_directories(keys);
        std::ofstream(keys / "IDR_RC_PROD_KEY.pem") << m_environmentKey.privatePem();
        const std::string suite = "Software\\Zorvak\\KRN";
        setRegString(win::HKEY_LOCAL_MACHINE, suite, "IDR_RC_PROD_KEY", win::windowsPath(keys / "IDR_RC_PROD_KEY.pem"));
        setRegString(win::HKEY_LOCAL_MACHINE, suite, "system", "prod");
        m_logDir = machineRootPath() / "logs";
        fs::create_directories(m_logDir);
        setRegString(win::HKEY_LOCAL_MACHINE, suite, "LogDir", win::windowsPath(m_logDir) + "\\");
        setRegDword(win::HKEY_LOCAL_MACHINE, suite, "LogLevel", 2);
        const std::string environment = suite + "\\GetCertificate\\prod"; // the agent's key of the environment
        setRegDword(win::HKEY_LOCAL_MACHINE, environment, "nb_days_bef_exp", 30);
        setRegDword(win::HKEY_LOCAL_MACHINE, environment, "check_freq", 24);
        setRegString(win::HKEY_LOCAL_MACHINE, environment, "URI", m_service->url());
        // The control panel's hosts of the environment.
        setRegString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel\\prod\\Hosts", "Host1",
                     "ZorCertUpdate");
    }

    /// Waits until the agent holds its name; false when it ended or did not within 15 s.
    bool waitForAgent(AgentProcess& agent)
    {
        ZorCertUpdateConnectivityTestLauncher names;
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end) {
            if (names.IsAgentRunning())
                return true;
            if (int code = agent.ended(); code >= 0) {
                m_agentExit = code;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static std::optional<win::DWORD> storedResult()
    {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software\\Zorvak\\KRN\\ControlPanel\\ConnectivityTestResults",
                               0, win::KEY_READ, &key) != 0)
            return std::nullopt;
        win::DWORD value = 0, size = sizeof value;
        const win::LONG status = win::RegQueryValueExA(key, "prod", nullptr, nullptr,
                                                       reinterpret_cast<win::BYTE*>(&value), &size);
        win::RegCloseKey(key);
        return status == 0 ? std::optional<win::DWORD>(value) : std::nullopt;
    }

    pki::Key m_caKey = pki::Key::generateRsa(2048);
    pki::Key m_environmentKey = pki::Key::generateRsa(1024);
    pki::Certificate m_ca;
    std::unique_ptr<testbed::services::RegistrationService> m_service;
    fs::path m_logDir;
    int m_agentExit = -1;
};

TEST_F(RealAgent, DialogTakesTheRunningAgentsVerdictWithTheServiceUpAndDown)
{
    AgentProcess agent(ZORCERTUPDATE_PROGRAM);
    if (!waitForAgent(agent)) {
        if (m_agentExit >= 120 && m_agentExit <= 122)
            GTEST_SKIP() << "no host-name namespace for the agent on this machine (" << m_agentExit << ")";
        FAIL() << "the agent did not start (exit " << m_agentExit << ")\n" << folderText(m_logDir);
    }
    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("EN");
    struct Case {
        const char* what;
        bool serviceUp;
        win::DWORD stored;
        const char* line;
        const char* logLine;
        const char* agentLine;
        const char* picture;
    } cases[] = {
        {"service up", true, 1, "ZorCertUpdate\tPassed", "Connection from zorcertupdate to server succeeded !",
         "Set the result of Connectivity tests to Ok", "agent_ok"},
        {"service down", false, 0, "ZorCertUpdate\tFailed", "Connection from zorcertupdate to server failed !",
         "Set the result of Connectivity tests to NotOk", "agent_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.serviceUp)
            m_service.reset(); // nobody listens on its port any more
        const auto asked = Clock::now();
        CConnectivityTests dialog(languages, "KRN", true); // a single environment runs while opening
        dialog.OnInitDialog();
        const auto took = Clock::now() - asked;
        std::printf("%s: the agent answered in %.2f s\n", c.what, std::chrono::duration<double>(took).count());
        EXPECT_LT(took, std::chrono::seconds(20)) << "a verdict, not the time-out";
        EXPECT_EQ(storedResult(), c.stored) << folderText(m_logDir);
        auto* list = dialog.findChild<QListWidget*>("hosts");
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text().toStdString(), c.line);
        const std::string log = readAll(dialog.logPath());
        EXPECT_NE(log.find("Checking <ZorCertUpdate> ...."), std::string::npos) << log;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        // the agent traces its verdict just after it has signalled it
        const auto traced = Clock::now() + std::chrono::seconds(5);
        while (folderText(m_logDir).find(c.agentLine) == std::string::npos && Clock::now() < traced)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(folderText(m_logDir).find(c.agentLine), std::string::npos) << "the agent's own trace";
        fs::create_directories(SCREENSHOT_DIR);
        dialog.show();
        QApplication::processEvents();
        dialog.grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/quillbay_connectivity_" +
                                                  c.picture + ".png"));
    }
    EXPECT_EQ(agent.ended(), -1) << "the agent still runs";
}

} // namespace
