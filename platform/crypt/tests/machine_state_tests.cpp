// The installed layout: the machine's state (HKLM and the machine's certificate stores) is
// root's. A process of another user reads it and changes nothing of it, whatever its
// environment says; root changes it. Run as root: the test drops to the unprivileged user
// "nobody" in a child process.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_pki.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/test_switch.h"
#include "win/text.h"
#include "win/wincrypt.h"

using namespace win;
using crypttest::Cert;
using crypttest::makeCa;
using crypttest::subjects;

namespace {

namespace fs = std::filesystem;

// Used as both user and group number, so no account has to be looked up by name.
constexpr uid_t kNobody = 65534;

// Opened without the read-only flag. The unprivileged user is expected to get a handle too, and to
// be refused only when changing something.
HCERTSTORE openMachineRoot()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
}

// Any failure gives "<missing>", including a value too long for the 64 characters of the buffer,
// so the child always has a text to report.
std::string readText(HKEY root, const char16_t* sub, const char16_t* name)
{
    char16_t buf[64] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(root, sub, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return "<missing>";
    return wideToUtf8(buf);
}

// Creating a key that already exists just opens it, so the same helper tests both creating a key
// and opening one with write access.
LONG createKey(HKEY root, const char16_t* sub, REGSAM access)
{
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, 0, access, nullptr, &k, nullptr);
    if (k)
        RegCloseKey(k);
    return rc;
}

LONG setText(HKEY root, const char16_t* sub, const char16_t* name, const char16_t* text)
{
    HKEY k = nullptr;
    // Opens but never creates, so a missing key is returned as an error instead of being made on
    // the way.
    LONG rc = RegOpenKeyExW(root, sub, 0, KEY_SET_VALUE, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    WString w(text);
    // The size is in bytes and includes the terminator: "dev" takes (3 + 1) * 2 = 8.
    rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * 2));
    RegCloseKey(k);
    return rc;
}

/// What each attempt of the unprivileged user gave, "name=result" lines.
using Outcome = std::map<std::string, std::string>;

// Makes the attempts in a forked child, because a process that has given up root cannot get it
// back. The child only records results and sends them through a pipe; the parent turns them into a
// map, and the test judges them there.
Outcome tryAsNobody(const fs::path& userState, const fs::path& machineFile, const Cert& present, const Cert& fresh,
                    const std::vector<std::pair<const char*, const char*>>& env)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {{"pipe", "failed"}};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::ostringstream out;
        // The order matters: groups and group number can be changed only while still root, so the
        // user number goes last. If any step fails nothing is tried, since the attempts would then
        // run with root's rights.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            out << "drop=failed\n";
        } else {
            // Points at a folder owned by the unprivileged user, so that its own registry changes
            // can succeed.
            setenv("XDG_STATE_HOME", userState.c_str(), 1);
            for (const auto& [name, value] : env)
                setenv(name, value, 1);
            out << "euid=" << geteuid() << "\n";
            // Printed after the environment is set, so it shows whether a claimed elevation is
            // believed.
            out << "elevated=" << machineFacts().elevated << "\n";
            out << "hklm-read=" << readText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system") << "\n";
            out << "hklm-set=" << setText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system", u"dev") << "\n";
            out << "hklm-open-for-write=" << createKey(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", KEY_SET_VALUE)
                << "\n";
            out << "hklm-create=" << createKey(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Waiver", KEY_ALL_ACCESS)
                << "\n";
            out << "hklm-delete=" << RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak") << "\n";
            // Read again after the attempts to set and delete, to show that the value survived and
            // not merely that errors were returned.
            out << "hklm-after=" << readText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system") << "\n";
            out << "hkcu-create=" << createKey(HKEY_CURRENT_USER, u"Software\\Zorvak\\Mine", KEY_ALL_ACCESS) << "\n";
            // Goes around the registry functions and tries the file itself, so the protection must
            // also come from the file system.
            int fd = ::open(machineFile.c_str(), O_RDWR);
            out << "file-open-for-write=" << (fd < 0 ? (errno == EACCES ? "EACCES" : "other error") : "opened")
                << "\n";
            if (fd >= 0)
                ::close(fd);

            HCERTSTORE root = openMachineRoot();
            out << "root-open=" << (root ? "yes" : "no") << "\n";
            if (root) {
                out << "root-lists-present=" << subjects(root).count("Installed Root") << "\n";
                // Cleared so that the number reported comes from the call that follows.
                SetLastError(0);
                BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, fresh.der.data(),
                                                              static_cast<DWORD>(fresh.der.size()),
                                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
                out << "root-add=" << (added ? "added" : std::to_string(GetLastError())) << "\n";
                PCCERT_CONTEXT c = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              present.context(), nullptr);
                SetLastError(0);
                // Deleting frees the certificate context even when it fails, so no separate free
                // follows. If the certificate was not found, the result is not the expected access
                // error and the test fails.
                BOOL deleted = c ? CertDeleteCertificateFromStore(c) : FALSE;
                out << "root-delete=" << (deleted ? "deleted" : std::to_string(GetLastError())) << "\n";
                CertCloseStore(root, 0);
            }
            // A newly opened store shows what was really kept, apart from anything the first
            // handle may hold in memory.
            HCERTSTORE again = openMachineRoot();
            out << "root-after=" << (again ? subjects(again).size() : 0) << "\n";
            if (again)
                CertCloseStore(again, 0);
        }
        std::string text = out.str();
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        // Leaves at once, without exit handlers or the test framework's own ending, which belong
        // to the parent. Returning would let the child carry on with the parent's test.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the loop below would never see the end
    // of the data.
    close(fds[1]);
    std::string text;
    char buf[512];
    // Reads to the end before waiting for the child, so the child cannot get stuck on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome outcome;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first "=", so a value may contain more of them. Lines without one are
        // dropped.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            outcome[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return outcome;
}

// Moves the machine's state into a temporary folder but keeps the separation between root and
// other users that the test is about. Leaves the environment as it found it.
class InstalledMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body. TearDown still runs, and finds nothing saved and
        // no folder to remove.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the test changes the machine's state as root, then drops to user "
                         << kNobody;
        if (!testSwitchesBuilt())
            GTEST_SKIP() << "needs a test build: the machine's folder is moved into the test's own";
        // Remembers variables that were not set as well, so TearDown can remove them again instead
        // of leaving them empty.
        for (const char* name : {"ZORVAK_MACHINE_ROOT", "XDG_STATE_HOME", "ZORVAK_MACHINE_STATE_DIR"}) {
            if (const char* v = std::getenv(name))
                m_saved.emplace_back(name, v);
            else
                m_saved.emplace_back(name, std::nullopt);
        }
        std::string pattern = "/tmp/zorvak-installed-XXXXXX";
        // mkdtemp writes the final name into the string it is given, which is why the pattern is a
        // variable.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // mkdtemp opens the folder to its owner alone. The wider mode set next lets the
        // unprivileged user pass through to the folders below.
        m_top = pattern;
        ::chmod(m_top.c_str(), 0755);
        fs::create_directories(m_top / "nobody");
        ASSERT_EQ(::chown((m_top / "nobody").c_str(), kNobody, kNobody), 0);
        // Removed so that a value from outside does not reach the test, which requires
        // privateMachine() to be false.
        unsetenv("ZORVAK_MACHINE_ROOT");
        setenv("ZORVAK_MACHINE_STATE_DIR", (m_top / "machine").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_top / "root").c_str(), 1);
        setMachineFacts(std::nullopt);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        // An empty path means that SetUp stopped before making the folder. Errors in removing it
        // are ignored.
        if (!m_top.empty())
            fs::remove_all(m_top, ec);
    }
    fs::path m_top;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(InstalledMachine, OnlyRootChangesTheMachinesRegistryAndStores)
{
    ASSERT_FALSE(privateMachine());
    EXPECT_EQ(machineStateRoot(), m_top / "machine");
    EXPECT_NE(machineRoot(), machineStateRoot()) << "the user's state stays the user's";
    // Root must count as elevated here; otherwise the refusals below would prove nothing about the
    // other user.
    ASSERT_TRUE(machineFacts().elevated);

    // Root writes the machine's settings and trusts a root certificate.
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system", u"prod"), ERROR_SUCCESS);
    const Cert installed = makeCa("Installed Root");
    // Kept out of the store for now: the child tries to add it and must fail, and root adds it at
    // the end.
    const Cert planted = makeCa("Planted Root");
    HCERTSTORE root = openMachineRoot();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, installed.der.data(),
                                                 static_cast<DWORD>(installed.der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    const fs::path machineFile = m_top / "machine" / "registry" / "registry.db";
    // The child later tries to open this file. Were it absent, that attempt would fail for the
    // wrong reason.
    ASSERT_TRUE(fs::exists(machineFile));

    // The unprivileged user, with the environment a test build would otherwise believe.
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, const char*>> env;
    };
    const Case cases[] = {
        {"plain environment", {}},
        {"claims elevation", {{"ZORVAK_ELEVATED", "1"}}},
        {"asks for virtualization", {{"ZORVAK_ELEVATED", "0"}, {"ZORVAK_VIRTUALIZATION", "1"}}},
    };
    // The child prints error codes as decimal numbers, so the expected one is compared in the same
    // form.
    const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
    // The expectations are the same for every environment, because what the user's variables say
    // must make no difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A result the child did not send reads as an empty string, so a child that died early
        // fails the comparisons below.
        Outcome o = tryAsNobody(m_top / "nobody", machineFile, installed, planted, c.env);
        EXPECT_EQ(o["euid"], std::to_string(kNobody));
        EXPECT_EQ(o["elevated"], "0");
        EXPECT_EQ(o["hklm-read"], "prod") << "reading stays open to every user";
        EXPECT_EQ(o["hklm-set"], denied);
        EXPECT_EQ(o["hklm-open-for-write"], denied);
        EXPECT_EQ(o["hklm-create"], denied);
        EXPECT_EQ(o["hklm-delete"], denied);
        EXPECT_EQ(o["hklm-after"], "prod");
        EXPECT_EQ(o["hkcu-create"], "0") << "the user's own state stays the user's to change";
        EXPECT_EQ(o["file-open-for-write"], "EACCES") << "the machine's file itself is root's";
        EXPECT_EQ(o["root-open"], "yes");
        EXPECT_EQ(o["root-lists-present"], "1");
        EXPECT_EQ(o["root-add"], denied);
        EXPECT_EQ(o["root-delete"], denied);
        // Still one certificate: neither the attempt to add nor the attempt to delete left a
        // trace.
        EXPECT_EQ(o["root-after"], "1");
    }

    // Root still changes both afterwards.
    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system", u"acc"), ERROR_SUCCESS);
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"system"), "acc");
    root = openMachineRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, planted.der.data(),
                                                 static_cast<DWORD>(planted.der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // The first certificate survived the child's attempt to delete it. The second is accepted from
    // root, so its earlier refusal was due to the user and not to the certificate.
    EXPECT_EQ(subjects(root), (std::set<std::string>{"Installed Root", "Planted Root"}));
    CertCloseStore(root, 0);
}

} // namespace
