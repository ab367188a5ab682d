// The control panel's start of the CA certificate installer: the file list, the command line the
// installer receives, and a real installer run elevated (or refused) through the shell.
#include <gtest/gtest.h>

#include "machine_text.h"

#include <filesystem>
#include <fstream>

#include "ca_install.h"
#include "ca_install_action.h"
#include "win/winuser.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/testing/private_machine.h"

#ifdef ROOTDROP
#include "test_pki.h"
#include "win/wincrypt.h"
#endif

namespace fs = std::filesystem;
using namespace quillbay;

namespace {

// Gives each test a "common" folder below the private machine's root, which stands in for the
// folder of the installed certificates.
class CaInstall : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        common = machineRootPath() / "common";
        fs::create_directories(common);
    }
#ifdef ROOTDROP
    /// A root of the maker as the installation's CA.CER.
    void installRoot(long serial)
    {
        crypttest::CertSpec spec;
        spec.subject = {{"O", "Zorvak"}, {"CN", "Zorvak Root CA"}};
        // The serial is the mark by which the tests find this root again in the machine's store,
        // so each test uses its own.
        spec.serial = serial;
        spec.ca = true;
        const crypttest::Cert root = crypttest::makeRoot(spec);
        std::ofstream(common / "CA.CER", std::ios::binary)
            .write(reinterpret_cast<const char*>(root.der.data()), static_cast<std::streamsize>(root.der.size()));
    }
#endif
    // One byte is enough, because the file list depends on which files exist and not on what they
    // hold.
    void touch(const std::string& name) { std::ofstream(common / name).put('x'); }
    fs::path common;
};

TEST_F(CaInstall, FileListFollowsTheFilesOfTheInstallation)
{
    struct Case {
        std::vector<std::string> present;
        std::string environment;
        std::vector<std::string> names; // in the list's order, without folder
    };
    // CA.CER is expected even when it is absent. The environment "prod", in any case, adds
    // nothing. Any other text repeats the listed names with the environment before the extension,
    // keeping its case: "Acc" turns CA_INT.CER into CA_INT_Acc.CER. "production" is not "prod" and
    // so gets its suffix. The third row expects CA2_INT.CER although it creates no such file.
    const Case cases[] = {
        {{"CA.CER"}, "prod", {"CA.CER"}},
        {{}, "PROD", {"CA.CER"}},
        {{"CA.CER", "CA_INT.CER", "CA2.CER"}, "Prod", {"CA.CER", "CA_INT.CER", "CA2.CER", "CA2_INT.CER"}},
        {{"CA.CER", "CA2.CER"}, "beta", {"CA.CER", "CA2.CER", "CA_beta.CER", "CA2_beta.CER"}},
        {{"CA.CER", "CA_INT.CER"}, "Acc", {"CA.CER", "CA_INT.CER", "CA_Acc.CER", "CA_INT_Acc.CER"}},
        {{"CA2.CER"}, "production", {"CA.CER", "CA2.CER", "CA_production.CER", "CA2_production.CER"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        // The rows share one folder. A file left by the row before would change the list of the
        // next one.
        for (const auto& entry : fs::directory_iterator(common))
            fs::remove(entry.path());
        for (const std::string& name : c.present)
            touch(name);
        std::string expected = "/FILE:";
        // The first name follows the colon directly and later ones follow a bar, so two names give
        // "/FILE:<folder>\CA.CER|<folder>\CA2.CER". The folder is expected in its Windows form
        // although CaFileList receives the native path.
        for (const std::string& name : c.names)
            expected += (expected.back() == ':' ? "" : "|") + win::windowsPath(common) + "\\" + name;
        EXPECT_EQ(CaFileList(common.string(), c.environment), expected);
    }
}

TEST_F(CaInstall, InstallerReceivesThreeArgumentsWhateverTheFolders)
{
    struct Case {
        std::string commonRoot, logDir;
        std::string program, logFile;
    };
    // Folders with blanks, a quote or a final backslash are the ones that can break quoting: a
    // backslash before a closing quote would escape it. The second row also has a Unix path, which
    // comes out under Z:, and an empty log folder, which falls back to c:\.
    const Case cases[] = {
        {"C:\\Program Files\\Zorvak\\Common\\", "C:\\Logs\\", "C:\\Program Files\\Zorvak\\Common\\Rootdrop.exe",
         "/LOGFILE:C:\\Logs\\Rootdrop.log"},
        {"/opt/zor vak\"x", "", "Z:\\opt\\zor vak\"x\\Rootdrop.exe", "/LOGFILE:c:\\Rootdrop.log"},
        {"D:\\a b\\", "D:\\log \\", "D:\\a b\\Rootdrop.exe", "/LOGFILE:D:\\log \\Rootdrop.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commonRoot);
        const CaInstallerCommand command = BuildCaInstallerCommand(c.commonRoot, "prod", c.logDir);
        EXPECT_EQ(command.program, "\"" + c.program + "\"");
        // Splitting the parameters again shows what the installer would receive. A folder quoted
        // wrongly would yield more or fewer than three arguments.
        const auto args = win::splitCommandLine(command.parameters, false);
        ASSERT_EQ(args.size(), 3u) << command.parameters;
        // 12 is the length of "Rootdrop.exe"; cutting it off leaves the folder with its final
        // backslash. None of the certificates exist here, so CA.CER is the whole list.
        EXPECT_EQ(args[0], "/FILE:" + c.program.substr(0, c.program.size() - 12) + "CA.CER");
        EXPECT_EQ(args[1], c.logFile);
        EXPECT_EQ(args[2], "/BATCH");
    }
}

#ifdef ROOTDROP
// Serial numbers of the roots in the local machine's ROOT store, or an empty list when the store
// cannot be opened.
std::vector<long> machineRootSerials()
{
    std::vector<long> found;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_REGISTRY_A, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    // Each call frees the context passed to it, and the loop ends on null, so no context is left
    // to free.
    for (win::PCCERT_CONTEXT c = nullptr; store && (c = win::CertEnumCertificatesInStore(store, c)) != nullptr;)
        found.push_back(c->pCertInfo->SerialNumber.pbData[0]);
    if (store)
        win::CertCloseStore(store, 0);
    return found;
}

// The installer itself, started elevated through the shell as the control panel starts it.
TEST_F(CaInstall, ElevatedRunInstallsAndARefusalIsReported)
{
    // The link has no extension although the command names Rootdrop.exe.
    fs::create_symlink(ROOTDROP, common / "Rootdrop");
    installRoot(0x42);
    const std::string folder = common.string();
    quillbay::testing::setMachineText("Software\\Zorvak", "CommonRoot", folder);
    // The blank in the folder's name takes the quoting of the log argument through a real start.
    const fs::path logs = machineRootPath() / "log folder";
    fs::create_directories(logs);
    const CaInstallerCommand command = BuildCaInstallerCommand(folder, "prod", logs.string());

    // The refused run comes first, while the store is still empty. After a successful run, an
    // empty store could no longer show that a refusal installs nothing.
    win::setElevationPolicy(win::ElevationPolicy::Refuse);
    win::DWORD error = 0;
    EXPECT_EQ(RunCaInstaller("runas", command, &error), CaInstallResult::Refused);
    EXPECT_EQ(error, win::ERROR_CANCELLED);
    EXPECT_TRUE(machineRootSerials().empty());

    win::setElevationPolicy(win::ElevationPolicy::Allow);
    EXPECT_EQ(RunCaInstaller("runas", command), CaInstallResult::Installed);
    // The checks above are all EXPECT, which do not leave the test, so this reset is reached even
    // when one of them fails.
    win::setElevationPolicy(std::nullopt);
    EXPECT_EQ(machineRootSerials(), std::vector<long>{0x42});
    EXPECT_TRUE(fs::exists(logs / "Rootdrop.log"));

    // The command was built earlier and still names CA.CER, so the installer starts and then fails
    // on the file. This is Failed, as distinct from Refused and NotStarted.
    fs::remove(common / "CA.CER");
    EXPECT_EQ(RunCaInstaller("runas", command), CaInstallResult::Failed) << "a missing file fails the installer";
}

// The control panel's action from its settings to its boxes.
TEST_F(CaInstall, ActionReportsEachOutcome)
{
    struct Shown {
        std::string text, caption;
        win::UINT flags;
        // Lets whole lists of boxes be compared, which checks their number and order as well.
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> boxes;
    // The fake language text carries its id, so an expected box shows which text was asked for.
    auto text = [](int id) { return "text " + std::to_string(id); };
    auto box = [&](const std::string& t, const std::string& c, win::UINT f) { boxes.push_back({t, c, f}); };

    EXPECT_EQ(InstallCaCertificates(text, box), std::nullopt) << "no CommonRoot: nothing happens";
    EXPECT_TRUE(boxes.empty());

    installRoot(0x43);
    const fs::path logs = machineRootPath() / "logs";
    fs::create_directories(logs);
    quillbay::testing::setMachineText("Software\\Zorvak", "CommonRoot", common.string());
    quillbay::testing::setMachineText("Software\\Zorvak\\KRN", "LogDir", logs.string());
    const Shown installed{"text 901", "text 900", win::MB_OK};
    const Shown failed{"text 902", "text 900", win::MB_OK | win::MB_ICONWARNING};
    const Shown notStarted{"text 90", "text 900", win::MB_OK | win::MB_ICONWARNING};

    struct Case {
        const char* name;
        win::ElevationPolicy policy;
        bool program;
        CaInstallResult result;
        std::vector<Shown> boxes;
    };
    // A refusal shows only the general failure. A program that cannot be started first shows its
    // own text 90 and then the same failure, so that row expects two boxes in this order.
    const Case cases[] = {
        {"installed", win::ElevationPolicy::Allow, true, CaInstallResult::Installed, {installed}},
        {"elevation refused", win::ElevationPolicy::Refuse, true, CaInstallResult::Refused, {failed}},
        {"no installer", win::ElevationPolicy::Allow, false, CaInstallResult::NotStarted, {notStarted, failed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link is made anew for each row. Removing one that is not there, as in the first row,
        // is no error.
        fs::remove(common / "Rootdrop");
        if (c.program)
            fs::create_symlink(ROOTDROP, common / "Rootdrop");
        win::setElevationPolicy(c.policy);
        boxes.clear();
        EXPECT_EQ(InstallCaCertificates(text, box), c.result);
        EXPECT_EQ(boxes, c.boxes);
    }
    win::setElevationPolicy(std::nullopt);
    // Only the first row installs. The refused row and the one without a program must neither add
    // a root nor remove the one already there.
    EXPECT_EQ(machineRootSerials(), std::vector<long>{0x43});
    EXPECT_TRUE(fs::exists(logs / "Rootdrop.log"));
}
#endif

} // namespace
