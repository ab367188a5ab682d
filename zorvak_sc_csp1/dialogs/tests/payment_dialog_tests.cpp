// The payment confirmation dialog in a console program, driven as a user would drive it, against
// scripted card services: paging, the scroll bar of tall pages, details addresses, the
// certificate viewer, cancel, and the PIN afterwards; screenshots of both editions.
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialog_script.h"
#include "fake_services.h"
#include "test_support.h"
#include "testbed/payment/payment.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/handle.h"
#include "win/thread.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/payment_dialog.h"

using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;
namespace fs = std::filesystem;

namespace {

// Client positions inside the buttons.
const QPoint kSignAt(420, 445), kCancelAt(490, 445), kCertificateAt(560, 445), kDetailsAt(420, 398),
    kPreviousAt(490, 398), kNextAt(560, 398);

constexpr int kSignDisabled = 2105;
constexpr int kSignNormal = 2103, kCertificateNormal = 2109, kDetailsNormal = 2112, kDetailsDisabled = 2114,
              kPreviousDisabled = 2117, kNextNormal = 2118, kNextDisabled = 2120;

void press(QDialog* d, QPoint p)
{
    click(d, p.x(), p.y());
    QTest::qWait(20);
}

class PaymentDialog : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        installEditions();
        for (int i = 0; i < 3; ++i)
            pages.pages.push_back({testbed::payment::jpegPage(480, i == 1 ? 1000 : 200, i),
                                   i == 0 ? "https://bank.example/details?id=1&x=<b>" : ""});
        pages.certificate = {0x30, 0x03, 0x02, 0x01, 0x07};
    }
    void TearDown() override
    {
        UnloadBrandingLibrary();
        unsetenv("ZORVAK_TEST_CERTIFICATE_VIEWER");
    }

    int inquire(const char* contractType = "Harnik_Tesq_Harnik")
    {
        return InquirePIN_EP_Sec(contractType, nullptr, pages, nullptr, nullptr, &reader, &connection);
    }

    /// The PIN dialog after the payments: the card goes in and the PIN is typed.
    void insertCardAndTypePin(QDialog* d)
    {
        services.insertCard();
        ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled(); }));
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    }

    FakeServices services;
    PaymentPages pages;
    std::string reader;
    DialogConnection connection;
};

TEST_F(PaymentDialog, PagingShowsEachPaymentWithItsButtonsAndScrollBar)
{
    DialogScript script([&](QDialog* d) {
        if (d->objectName() != "Auth_DlgBox_EP") {
            return; // the PIN dialog afterwards is cancelled below
        }
        auto* scroll = d->findChild<QScrollBar*>("control1089");
        ASSERT_NE(scroll, nullptr);
        // page 1: a short picture, a details address, no way back
        EXPECT_TRUE(visible(d, kPreviousDisabled));
        EXPECT_TRUE(visible(d, kNextNormal) || visible(d, kNextNormal + 1));
        EXPECT_TRUE(visible(d, kDetailsNormal) || visible(d, kDetailsNormal + 1));
        EXPECT_FALSE(scroll->isEnabled());
        press(d, kDetailsAt);
        // page 2: 1000 pixels high, steps of a fiftieth, no details
        press(d, kNextAt);
        EXPECT_TRUE(scroll->isEnabled());
        EXPECT_EQ(scroll->maximum(), 1000 - 314);
        EXPECT_EQ(scroll->singleStep(), 20);
        EXPECT_EQ(scroll->pageStep(), 200);
        EXPECT_TRUE(visible(d, kDetailsDisabled));
        press(d, kDetailsAt);
        // page 3: the last one
        press(d, kNextAt);
        EXPECT_TRUE(visible(d, kNextDisabled));
        EXPECT_EQ(scroll->value(), 0);
        press(d, kPreviousAt);
        press(d, kPreviousAt);
        EXPECT_TRUE(visible(d, kPreviousDisabled));
        press(d, kCancelAt);
    });
    EXPECT_EQ(inquire(), 1);
    // Only the page with an address opened one, and as given.
    EXPECT_EQ(services.keys(), std::vector<std::string>{"url:https://bank.example/details?id=1&x=<b>"});
}

TEST_F(PaymentDialog, SigningLeadsToThePinAndCancelOnAnyPageEndsWithOne)
{
    for (int cancelOn : {0, 1, 2}) {
        SCOPED_TRACE(cancelOn);
        services.removeCard();
        int pinDialogs = 0;
        DialogScript script([&](QDialog* d) {
            if (d->objectName() == "Auth_DlgBox") {
                ++pinDialogs;
                insertCardAndTypePin(d);
                return;
            }
            for (int page = 1; page <= 3; ++page) {
                if (page == cancelOn) {
                    press(d, kCancelAt);
                    return;
                }
                if (page < 3)
                    press(d, kNextAt);
            }
            EXPECT_TRUE(visible(d, kSignNormal) || visible(d, kSignNormal + 1));
            press(d, kSignAt);
        });
        const int answer = inquire();
        EXPECT_EQ(answer, cancelOn == 0 ? 0 : 1);
        EXPECT_EQ(pinDialogs, cancelOn == 0 ? 1 : 0);
        if (answer == 0) {
            EXPECT_EQ(services.pinsVerified(), std::vector<std::string>{"123456"});
            EXPECT_TRUE(connection.open);
        }
    }
}

TEST_F(PaymentDialog, SeeAllModeOpensSigningOnlyOnceTheLastPaymentWasShown)
{
    pages.seeAllPicture = testbed::payment::jpegPage(480, 200, 9);
    services.removeCard();
    int pinDialogs = 0;
    DialogScript script([&](QDialog* d) {
        if (d->objectName() == "Auth_DlgBox") {
            ++pinDialogs;
            insertCardAndTypePin(d);
            return;
        }
        // Page 0, the set's picture: no details, no way back, signing closed.
        EXPECT_TRUE(visible(d, kPreviousDisabled));
        EXPECT_TRUE(visible(d, kDetailsDisabled));
        EXPECT_TRUE(visible(d, kNextNormal) || visible(d, kNextNormal + 1));
        for (int page = 0; page < 3; ++page) {
            SCOPED_TRACE(page);
            EXPECT_TRUE(visible(d, kSignDisabled));
            press(d, kSignAt);
            EXPECT_TRUE(d->isVisible());
            press(d, kNextAt);
        }
        // The last payment opened signing, and going back keeps it open.
        press(d, kPreviousAt);
        EXPECT_FALSE(visible(d, kSignDisabled));
        EXPECT_TRUE(visible(d, kSignNormal) || visible(d, kSignNormal + 1));
        press(d, kSignAt);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(pinDialogs, 1);
}

TEST_F(PaymentDialog, TheCertificateViewerGetsTheFileAsItsOneArgument)
{
    // A log folder with a space in its name, and a stand-in viewer that records its arguments.
    const std::string logDir = "C:\\Log Files; rm -rf x\\";
    fs::create_directories(hostPath(logDir));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(logDir.c_str()),
                   static_cast<DWORD>(logDir.size() + 1));
    RegCloseKey(key);
    const fs::path work = hostPath("C:\\viewer");
    fs::create_directories(work);
    const fs::path viewer = work / "viewer.sh";
    const fs::path record = work / "arguments.txt";
    {
        std::ofstream s(viewer);
        s << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; cat \"$a\" | od -An -tx1; done; } > '"
          << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
    }
    fs::permissions(viewer, fs::perms::owner_all);
    setenv("ZORVAK_TEST_CERTIFICATE_VIEWER", viewer.c_str(), 1);

    DialogScript script([&](QDialog* d) {
        press(d, kCertificateAt);
        ASSERT_TRUE(waitFor([&] { return fs::exists(record); }));
        press(d, kCancelAt);
    });
    EXPECT_EQ(inquire(), 1);
    std::ifstream in(record);
    std::string count, path, bytes;
    std::getline(in, count);
    std::getline(in, path);
    std::getline(in, bytes);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(path.rfind(hostPath(logDir).string(), 0), 0u) << path;
    EXPECT_NE(path.find("zor"), std::string::npos) << path;
    EXPECT_EQ(bytes, " 30 03 02 01 07");
    // The viewer may read the file later: it stays until the next view replaces it.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(ViewCertificate(pages));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PaymentDialog, ABrowserThatAsksForItGetsTheDialogMinimisedAtFirst)
{
    char name[32];
    std::snprintf(name, sizeof name, "%012d", static_cast<int>(GetCurrentProcessId()));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(event, nullptr);
    bool minimisedAtFirst = false;
    bool restored = false;
    DialogScript script([&](QDialog* d) {
        minimisedAtFirst = d->isMinimized();
        restored = waitFor([d] { return !d->isMinimized(); });
        press(d, kCancelAt);
    });
    EXPECT_EQ(inquire(), 1);
    CloseHandle(event);
    EXPECT_TRUE(minimisedAtFirst);
    EXPECT_TRUE(restored);
    EXPECT_FALSE(IsBrowserIE());
}

/// Screenshots of the first, middle and last page in both editions.
TEST_F(PaymentDialog, ScreenshotsOfBothEditions)
{
    for (const auto& [name, contract] : {std::pair{"harnik", "Harnik_Tesq_Harnik"}, std::pair{"generic", "OTHERBANK"}}) {
        SCOPED_TRACE(name);
        const std::string prefix = std::string("payment_") + name + "_";
        DialogScript script([&](QDialog* d) {
            DialogScript::screenshot(d, prefix + "first");
            press(d, kNextAt);
            DialogScript::screenshot(d, prefix + "middle");
            press(d, kNextAt);
            const QImage last = DialogScript::screenshot(d, prefix + "last");
            // the page counter's box and the picture area are painted
            EXPECT_NE(last.pixelColor(300, 150), last.pixelColor(30, 150));
            press(d, kCancelAt);
        });
        EXPECT_EQ(inquire(contract), 1);
    }
}

} // namespace
