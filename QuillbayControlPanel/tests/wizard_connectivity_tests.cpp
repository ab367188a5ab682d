// The connectivity test's "Kindler" host with the real activation wizard: the control panel starts
// the wizard installed below CommonRoot in its test mode; the wizard asks the activation service's
// stand-in over TLS of the test PKI, with the CA files the installer puts beside it, and answers
// on its pipe. OK while the service answers, NOK when it is down or answers without a token.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "connectivity_tests.h"
#include "language_table.h"
#include "offscreen_application.h"
#include "service_fixture.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using namespace quillbay;
using testbed::services::ActivationAnswer;
namespace fs = std::filesystem;

namespace {

void setText(win::HKEY root, const char* key, const char* name, const std::string& value, win::DWORD view)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, key, 0, nullptr, 0, win::KEY_ALL_ACCESS | view, nullptr, &h, nullptr), 0);
    win::RegSetValueExA(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>(value.size() + 1));
    win::RegCloseKey(h);
}

std::optional<win::DWORD> storedResult(const std::string& environment)
{
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software\\Zorvak\\KRN\\ControlPanel\\ConnectivityTestResults", 0,
                           win::KEY_READ, &key) != 0)
        return std::nullopt;
    win::DWORD value = 0, size = sizeof value;
    const win::LONG status =
        win::RegQueryValueExA(key, environment.c_str(), nullptr, nullptr, reinterpret_cast<win::BYTE*>(&value), &size);
    win::RegCloseKey(key);
    return status == 0 ? std::optional<win::DWORD>(value) : std::nullopt;
}

struct WizardCase {
    const char* name;
    std::optional<ActivationAnswer> answer; // none: the service is down
    bool passes;
};

void PrintTo(const WizardCase& c, std::ostream* os) { *os << c.name; }

class RealWizard : public win::testing::MachineTest, public ::testing::WithParamInterface<WizardCase> {
protected:
    void SetUp() override
    {
        quillbay::testing::offscreenApplication();
        // The installation: the wizard below CommonRoot ("C:\Zorvak\"), the environment's CA files
        // beside it, the hosts of the environment acc.
        const fs::path root = machineRootPath() / "drive_c" / "Zorvak";
        fs::create_directories(root / "KindlerUnified");
        fs::create_symlink(KINDLER_PROGRAM, root / "KindlerUnified" / "Kindler");
        for (win::DWORD view : {win::DWORD(0), win::DWORD(win::KEY_WOW64_32KEY)})
            setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak", "CommonRoot", "C:\\Zorvak\\", view);
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "System", "acc", 0);
        kindlertest::writeDer((root / "ca_acc.cer").string(), tls.ca);
        testbed::pki::CertSpec serviceCa;
        serviceCa.commonName = "Zorvak Service CA";
        serviceCa.ca = true;
        kindlertest::writeDer((root / "ca2_acc.cer").string(),
                              testbed::pki::issue(serviceCa, testbed::pki::Key::generateRsa(2048)));
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel\\acc\\Hosts", "Host1", "Kindler", 0);
        service = tls.start();
        // Test builds point the wizard's environment at the stand-in.
        setenv("KINDLER_TEST_ENDPOINTS", ("acc=" + service->url()).c_str(), 1);
    }
    void TearDown() override { unsetenv("KINDLER_TEST_ENDPOINTS"); }

    kindlertest::ServiceTls tls;
    std::unique_ptr<testbed::services::ActivationService> service;
};

TEST_P(RealWizard, KindlerHostFollowsTheWizardsAnswer)
{
    const WizardCase& c = GetParam();
    if (c.answer)
        service->script("getToken", *c.answer);
    else
        service.reset();
    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("EN");
    CConnectivityTests dialog(languages, "KRN", true);
    dialog.OnInitDialog(); // the only environment runs as the dialog opens
    ASSERT_TRUE(dialog.hasRun());
    EXPECT_EQ(dialog.lastRunPassed(), c.passes);
    auto* list = dialog.findChild<QListWidget*>("hosts");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text().toStdString(), std::string("Kindler\t") + (c.passes ? "Passed" : "Failed"));
    EXPECT_EQ(storedResult("acc"), c.passes ? 1u : 0u);
    if (service) {
        // The wizard itself asked the service.
        ASSERT_FALSE(service->requests().empty());
        EXPECT_EQ(service->requests()[0].event, "getToken");
    }
    fs::create_directories(SCREENSHOT_DIR);
    dialog.show();
    QApplication::processEvents();
    dialog.grab().save(QString(SCREENSHOT_DIR) + "/quillbay_connectivity_real_wizard_" + c.name + ".png");
}

ActivationAnswer withoutToken()
{
    ActivationAnswer a;
    a.rawBody = "[RESULT]\r\nSTATUS=OK\r\n";
    return a;
}

INSTANTIATE_TEST_SUITE_P(Answers, RealWizard,
                         ::testing::Values(WizardCase{"ServiceAnswers", ActivationAnswer{}, true},
                                           WizardCase{"ServiceDown", std::nullopt, false},
                                           WizardCase{"AnswerWithoutToken", withoutToken(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
