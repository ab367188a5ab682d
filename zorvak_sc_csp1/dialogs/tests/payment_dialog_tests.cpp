// The payment confirmation dialog in a console program, driven as a user would drive it, against
// scripted card services: paging, the scroll bar of tall pages, details addresses, the
// certificate viewer, the card and its PIN in the dialog (typed or on a PIN pad), the see-all
// demand, cancel and the card's removal; screenshots of both editions.
#include <QScrollBar>
#include <QTest>

#include <atomic>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialog_script.h"
#include "fake_services.h"
#include "pin_pad_hold.h"
#include "test_support.h"
#include "testbed/payment/payment.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/handle.h"
#include "win/thread.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/pin_dialogs.h"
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

constexpr int kSignDisabled = 2105, kCancelDisabled = 2108;
constexpr int kSignNormal = 2103, kCertificateNormal = 2109, kDetailsNormal = 2112, kDetailsDisabled = 2114,
              kPreviousDisabled = 2117, kNextNormal = 2118, kNextDisabled = 2120;

void press(QDialog* d, QPoint p)
{
    click(d, p.x(), p.y());
    QTest::qWait(20);
}

/// The dialog's own PIN edit.
SecretEdit* epEdit(QDialog* d)
{
    return d->findChild<SecretEdit*>("control1004");
}

bool signable(QDialog* d)
{
    return visible(d, kSignNormal) || visible(d, kSignNormal + 1);
}

/// Every dialog but the payment dialog: a PIN dialog must not come after the payments.
void noOtherDialog(QDialog* d)
{
    EXPECT_EQ(d->objectName(), "Auth_DlgBox_EP");
}

void allowThePinPad(FakeServices& s)
{
    s.params.allowedCardReaders = "Zorvak ZUZ8201 PIN Pad 01:ZO01";
    s.params.hasAllowedCardReaders = true;
    s.zuz8201 = true;
    s.pinPadReader = true;
}

constexpr const char* kPadReader = "Zorvak ZUZ8201 PIN Pad 01 00";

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

    int inquire(const char* contractType = "Harnik_Tesq_Harnik", DialogPostProcess* post = nullptr)
    {
        return InquirePIN_EP_Sec(contractType, nullptr, pages, nullptr, post, &reader, &connection);
    }

    /// Waits for the PIN entry to open, types the PIN and presses Return.
    static void typePin(QDialog* d, const char* pin = "123456")
    {
        ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled() && signable(d); }));
        QTest::keyClicks(epEdit(d), pin);
        QTest::keyClick(epEdit(d), Qt::Key_Return);
    }

    FakeServices services;
    PaymentPages pages;
    std::string reader;
    DialogConnection connection;
};

TEST_F(PaymentDialog, PagingShowsEachPaymentWithItsButtonsAndScrollBar)
{
    DialogScript script([&](QDialog* d) {
        auto* scroll = d->findChild<QScrollBar*>("control1089");
        ASSERT_NE(scroll, nullptr);
        // page 1: a short picture, a details address, no way back
        EXPECT_TRUE(visible(d, kPreviousDisabled));
        EXPECT_TRUE(visible(d, kNextNormal) || visible(d, kNextNormal + 1));
        EXPECT_FALSE(scroll->isEnabled());
        // Details open only once a card was checked.
        EXPECT_TRUE(visible(d, kDetailsDisabled));
        press(d, kDetailsAt);
        services.insertCard();
        ASSERT_TRUE(waitFor([d] { return visible(d, kDetailsNormal) || visible(d, kDetailsNormal + 1); }));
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
    // Only the page with an address opened one, and as given, with the card in.
    EXPECT_EQ(services.keys(), std::vector<std::string>{"url:https://bank.example/details?id=1&x=<b>"});
}

TEST_F(PaymentDialog, TheTypedPinIsTakenInTheDialogAndCancelOnAnyPageEndsWithOne)
{
    services.insertCard();
    for (int cancelOn : {0, 1, 2, 3}) {
        SCOPED_TRACE(cancelOn);
        services.verified.clear();
        connection = DialogConnection{};
        int dialogs = 0;
        DialogScript script([&](QDialog* d) {
            noOtherDialog(d);
            ++dialogs;
            // The card is in: the PIN can be typed on any page.
            ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled(); }));
            for (int page = 1; page <= 3; ++page) {
                if (page == cancelOn) {
                    press(d, kCancelAt);
                    return;
                }
                if (page < 3)
                    press(d, kNextAt);
            }
            typePin(d);
        });
        const int answer = inquire();
        EXPECT_EQ(dialogs, 1);
        EXPECT_EQ(answer, cancelOn == 0 ? 0 : 1);
        EXPECT_EQ(services.pinsVerified(), cancelOn == 0 ? std::vector<std::string>{"123456"}
                                                         : std::vector<std::string>{});
        EXPECT_EQ(connection.open, answer == 0);
        if (answer == 0) {
            EXPECT_EQ(reader, "Zorvak Test Reader 00 00");
        }
    }
}

TEST_F(PaymentDialog, AWrongPinLeavesAnotherTryAndARemovedCardClosesTheEntryUntilItIsBack)
{
    services.insertCard();
    DialogScript script([&](QDialog* d) {
        noOtherDialog(d);
        typePin(d, "654321");
        // Red field, then the card is read again and the entry opens anew.
        ASSERT_TRUE(waitFor([] { return PinDialogPictures().pinFieldState == PinRed; }));
        ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled() && signable(d); }));
        services.removeCard();
        ASSERT_TRUE(waitFor([d] { return !epEdit(d)->isEnabled(); }));
        EXPECT_TRUE(visible(d, kSignDisabled));
        EXPECT_TRUE(visible(d, kDetailsDisabled));
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinGrey);
        services.insertCard();
        typePin(d);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.pinsVerified(), (std::vector<std::string>{"654321", "123456"}));
    EXPECT_TRUE(connection.open);
}

TEST_F(PaymentDialog, APinPadTakesThePinInTheDialog)
{
    allowThePinPad(services);
    services.insertCard(kPadReader);
    DialogScript script([&](QDialog* d) {
        noOtherDialog(d);
        EXPECT_TRUE(visible(d, 1091));  // the PIN-pad picture
        EXPECT_FALSE(epEdit(d)->isVisible());
        ASSERT_TRUE(waitFor([d] { return visible(d, 1093); })); // "Enter PIN + OK" hint
        EXPECT_FALSE(signable(d));
        ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
        services.pushPad(5); // a wrong PIN on the keys: the reader asks again
        ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 2; }));
        services.pushPad(0);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_TRUE(connection.open);
    EXPECT_TRUE(services.pinsVerified().empty()); // the PIN never reached the provider
}

TEST_F(PaymentDialog, PinPadResultsThatEndTheDialog)
{
    allowThePinPad(services);
    services.insertCard(kPadReader);
    const struct {
        DWORD pad;
        int answer;
    } cases[] = {{1, 1}, {6, 3}, {10, 3}, {9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pad);
        DialogScript script([&](QDialog*) {
            ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
            services.pushPad(c.pad);
        });
        services.padCalls = 0;
        EXPECT_EQ(inquire(), c.answer);
        EXPECT_FALSE(connection.open);
    }
}

TEST_F(PaymentDialog, APinPadThatCannotBeConnectedIsTriedAgainWithinTheTimeLimit)
{
    // The card stays in the PIN pad but no connection can be had for a while (reset by another
    // program, the service restarted): no removal will come, so the dialog tries again by itself
    // and gives up as failed once its time limit has passed.
    struct Case {
        const char* name;
        int connectFailures;
        int answer;
    };
    const Case cases[] = {{"once", 1, 0}, {"never", -1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCardWaitLimitForTests(c.answer == 0 ? 0 : 2);
        FakeServices fresh;
        allowThePinPad(fresh);
        fresh.connectFailures = c.connectFailures;
        fresh.insertCard(kPadReader);
        DialogScript script([&](QDialog* d) {
            QPointer<QDialog> guard(d);
            if (c.answer != 0) {
                ASSERT_TRUE(waitFor([&] { return !guard || !guard->isVisible(); }));
                return;
            }
            ASSERT_TRUE(waitFor([&] { return fresh.padCalls.load() > 0; }));
            fresh.pushPad(0);
        });
        EXPECT_EQ(inquire(), c.answer);
        EXPECT_EQ(connection.open, c.answer == 0);
        EXPECT_EQ(fresh.connectionsHeld(), c.answer == 0 ? 1 : 0);
        connection = DialogConnection{};
    }
    SetCardWaitLimitForTests(0);
}

TEST_F(PaymentDialog, ACancelWhileAVerifiedPinIsOnItsWayLetsGoOfTheCard)
{
    // The PIN was verified on the reader's keys just as the user pressed cancel: nothing is
    // signed and the connection is let go of, whether the dialog ends at once or, with ejection,
    // still waits for the card to be taken out when the result arrives.
    allowThePinPad(services);
    pages.hasParameters = true;
    pages.parameters = services.params;
    for (const bool eject : {false, true}) {
        SCOPED_TRACE(eject);
        services.insertCard(kPadReader);
        services.padCalls = 0;
        std::atomic<int> calls{0};
        DialogPostProcess post;
        post.kind = 4;
        post.ejectAfterUse = eject ? 1 : 0;
        post.callback = [&](DialogPostProcess&) -> DWORD {
            ++calls;
            return 1;
        };
        DialogScript script([&](QDialog* d) {
            ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
            ASSERT_TRUE(padResultOnItsWay(services, 0));
            press(d, kCancelAt); // before the result is delivered
            if (eject) {
                QTest::qWait(500); // the result arrives while the dialog waits for the card
                EXPECT_TRUE(d->isVisible());
                services.removeCard();
            }
        });
        EXPECT_EQ(inquire("Harnik_Tesq_Harnik", &post), 1);
        EXPECT_FALSE(connection.open);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_GT(services.connections.load(), 0);
        EXPECT_EQ(services.connectionsHeld(), 0);
    }
}

TEST_F(PaymentDialog, CancelLetsGoOfAPinPadEvenWithoutTheMakersReaderAttached)
{
    // Another PIN-pad reader: the dialog is not in PIN-pad mode, yet its PIN pad takes the PIN.
    allowThePinPad(services);
    services.zuz8201 = false;
    services.params.allowedCardReaders = "Zorvak Other Pad 01:ZO01";
    services.insertCard("Zorvak Other Pad 01 00");
    DialogScript script([&](QDialog* d) {
        ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
        press(d, kCancelAt);
    });
    EXPECT_EQ(inquire(), 1);
    // The PIN pad is asked no more once the dialog is gone.
    QTest::qWait(500);
    const int calls = services.padCalls.load();
    QTest::qWait(1000);
    EXPECT_EQ(services.padCalls.load(), calls);
}

TEST_F(PaymentDialog, SeeAllModeOpensThePinEntryOnlyOnceTheLastPaymentWasShown)
{
    pages.seeAllPicture = testbed::payment::jpegPage(480, 200, 9);
    pages.hasParameters = true;
    services.insertCard();
    DialogScript script([&](QDialog* d) {
        noOtherDialog(d);
        // Page 0, the set's picture: no details, no way back.
        EXPECT_TRUE(visible(d, kPreviousDisabled));
        EXPECT_TRUE(visible(d, kNextNormal) || visible(d, kNextNormal + 1));
        ASSERT_TRUE(waitFor([] { return PinDialogPictures().pinFieldState == PinNormal; })); // card checked
        for (int page = 0; page < 3; ++page) {
            SCOPED_TRACE(page);
            EXPECT_FALSE(epEdit(d)->isEnabled());
            EXPECT_TRUE(visible(d, kSignDisabled));
            press(d, kSignAt);
            EXPECT_TRUE(d->isVisible());
            press(d, kNextAt);
        }
        // The last payment opened the entry, and going back keeps it open.
        EXPECT_TRUE(epEdit(d)->isEnabled());
        press(d, kPreviousAt);
        EXPECT_TRUE(epEdit(d)->isEnabled());
        typePin(d);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.pinsVerified(), std::vector<std::string>{"123456"});
}

TEST_F(PaymentDialog, SeeAllModeStartsOverWhenTheCardComesBeforeTheLastPayment)
{
    pages.seeAllPicture = testbed::payment::jpegPage(480, 200, 9);
    pages.hasParameters = true;
    for (bool allSeenFirst : {false, true}) {
        SCOPED_TRACE(allSeenFirst);
        services.removeCard();
        DialogScript script([&](QDialog* d) {
            const int presses = allSeenFirst ? 3 : 2;
            for (int i = 0; i < presses; ++i)
                press(d, kNextAt);
            services.insertCard();
            if (allSeenFirst) {
                // Seen before the card came: the entry opens at once, on the page shown.
                ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled(); }));
                EXPECT_TRUE(visible(d, kNextDisabled));
            } else {
                // Back to the set's picture: three more pages before the PIN.
                ASSERT_TRUE(waitFor([] { return PinDialogPictures().pinFieldState == PinNormal; }));
                ASSERT_TRUE(waitFor([d] { return visible(d, kPreviousDisabled); }));
                press(d, kNextAt);
                press(d, kNextAt);
                EXPECT_FALSE(epEdit(d)->isEnabled());
                press(d, kNextAt);
                EXPECT_TRUE(epEdit(d)->isEnabled());
            }
            typePin(d);
        });
        EXPECT_EQ(inquire(), 0);
    }
}

TEST_F(PaymentDialog, TheInsertedCardsParameterSetIsFetchedWhenTheCallerHadNone)
{
    services.insertCard();
    // None to be had: the dialog ends with the configuration error.
    services.paramsResult = -1;
    {
        DialogScript script([](QDialog*) {});
        EXPECT_EQ(inquire(), 3);
        EXPECT_EQ(services.keys(), std::vector<std::string>{"ConfigError"});
    }
    // One that asks for the card's removal after a payment on a plain reader: the payment is
    // signed in the dialog, which then waits for the card to be taken out.
    services.paramsResult = 0;
    services.params.ejectAfterPaymentPlainReader = 1;
    std::atomic<int> calls{0};
    DialogPostProcess post;
    post.kind = 4;
    post.caCertificate = {0x30, 0x00};
    post.callback = [&](DialogPostProcess& record) -> DWORD {
        ++calls;
        EXPECT_TRUE(record.connection.open);
        EXPECT_EQ(record.readerName, "Zorvak Test Reader 00 00");
        return 1;
    };
    DialogScript script([&](QDialog* d) {
        typePin(d);
        ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
        QTest::qWait(300);
        EXPECT_TRUE(d->isVisible()); // waits for the card to be taken out
        services.removeCard();
    });
    EXPECT_EQ(inquire("Harnik_Tesq_Harnik", &post), 0);
    EXPECT_EQ(post.ejectAfterUse, 1u);
}

TEST_F(PaymentDialog, RefusedReadersEndTheDialogOrHaveTheCardTakenOutFirst)
{
    const struct {
        const char* name;
        int checkReaders, padRequired, ejectPlain;
        const char* key;
        int answer;
    } cases[] = {
        {"reader not in the list", 1, 0, 0, "NoZorvakReader", 3},
        {"PIN pad required", 0, 1, 0, "NoPinpad", 3},
        {"PIN pad required, card out first", 0, 1, 1, "NoPinpad", 1},
    };
    // The caller's parameter set, found before any card was in: the record does not ask for
    // the card's removal, yet a reader refused with removal must not end as if the PIN were
    // verified.
    pages.hasParameters = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fresh;
        pages.parameters = SecureParams{};
        pages.parameters.isCheckAllowedReaders = c.checkReaders;
        pages.parameters.pinPadRequired = c.padRequired;
        pages.parameters.ejectAfterPaymentPlainReader = c.ejectPlain;
        DialogPostProcess post;
        post.kind = 4;
        post.callback = [](DialogPostProcess&) -> DWORD { return 1; };
        fresh.insertCard();
        DialogScript script([&](QDialog* d) {
            if (c.answer != 1)
                return;
            // Everything disabled until the card is out; no PIN is asked for.
            ASSERT_TRUE(waitFor([d] { return visible(d, kCancelDisabled); }));
            EXPECT_FALSE(epEdit(d)->isEnabled());
            EXPECT_TRUE(visible(d, kNextDisabled));
            QTest::qWait(300);
            EXPECT_TRUE(d->isVisible());
            fresh.removeCard();
        });
        EXPECT_EQ(inquire("Harnik_Tesq_Harnik", &post), c.answer);
        EXPECT_FALSE(connection.open);
        EXPECT_EQ(fresh.keys(), std::vector<std::string>{c.key});
        EXPECT_TRUE(fresh.pinsVerified().empty());
    }
}

TEST_F(PaymentDialog, WithEjectionACancelWaitsForTheCardToBeTakenOut)
{
    pages.hasParameters = true;
    DialogPostProcess post;
    post.kind = 4;
    post.ejectAfterUse = 1;
    post.callback = [](DialogPostProcess&) -> DWORD { return 1; };
    for (bool cardIn : {true, false}) {
        SCOPED_TRACE(cardIn);
        if (cardIn)
            services.insertCard();
        else
            services.removeCard();
        DialogScript script([&](QDialog* d) {
            if (cardIn) {
                ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled(); }));
            }
            press(d, kCancelAt);
            if (!cardIn)
                return; // nothing to take out: the dialog ends at once
            QTest::qWait(300);
            EXPECT_TRUE(d->isVisible());
            EXPECT_TRUE(visible(d, kCancelDisabled));
            EXPECT_TRUE(visible(d, kNextDisabled));
            services.removeCard();
        });
        EXPECT_EQ(inquire("Harnik_Tesq_Harnik", &post), 1);
        EXPECT_TRUE(services.pinsVerified().empty());
    }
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

/// Screenshots of the first, middle and last page in both editions, before the card and with
/// the PIN entry open; and of the PIN pad's entry.
TEST_F(PaymentDialog, ScreenshotsOfBothEditions)
{
    for (const auto& [name, contract] : {std::pair{"harnik", "Harnik_Tesq_Harnik"}, std::pair{"generic", "OTHERBANK"}}) {
        SCOPED_TRACE(name);
        services.removeCard();
        const std::string prefix = std::string("payment_") + name + "_";
        DialogScript script([&](QDialog* d) {
            DialogScript::screenshot(d, prefix + "first");
            press(d, kNextAt);
            DialogScript::screenshot(d, prefix + "middle");
            press(d, kNextAt);
            const QImage last = DialogScript::screenshot(d, prefix + "last");
            // the page counter's box and the picture area are painted
            EXPECT_NE(last.pixelColor(300, 150), last.pixelColor(30, 150));
            services.insertCard();
            ASSERT_TRUE(waitFor([d] { return epEdit(d)->isEnabled() && signable(d); }));
            QTest::keyClicks(epEdit(d), "1234");
            DialogScript::screenshot(d, prefix + "pin");
            press(d, kCancelAt);
        });
        EXPECT_EQ(inquire(contract), 1);
    }
    allowThePinPad(services);
    services.insertCard(kPadReader);
    DialogScript script([&](QDialog* d) {
        ASSERT_TRUE(waitFor([d] { return visible(d, 1093); }));
        DialogScript::screenshot(d, "payment_harnik_pinpad");
        press(d, kCancelAt);
    });
    EXPECT_EQ(inquire(), 1);
}

} // namespace
