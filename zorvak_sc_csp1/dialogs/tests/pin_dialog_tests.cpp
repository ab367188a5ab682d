// The card request and PIN dialogs in a console program (no QApplication of its own), driven
// as a user would drive them, against scripted card services.
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "dialog_script.h"
#include "fake_services.h"
#include "pin_pad_hold.h"
#include "test_support.h"
#include "win/errors.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/pin_dialogs.h"

#include <atomic>

using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;

namespace {

struct Edition {
    const char* name;
    const char* contractType;
    QColor background;
    QColor band;
    QColor row2; // the third one-pixel row at the top of the band
};

const Edition kBank{"harnik", "Harnik_Tesq_Harnik", QColor(204, 227, 246), QColor(0, 59, 101), QColor(0, 32, 63)};
const Edition kGeneric{"generic", "OTHERBANK", QColor(0xDA, 0xD7, 0xD5), QColor(0x93, 0x16, 0x48),
                       QColor(0x93, 0x16, 0x48)};

/// The sign button shows enabled (normal or as the keyboard default).
bool signable(QDialog* d)
{
    return visible(d, 1047) || visible(d, 1076);
}

/// The parameters of a world whose PIN pad is the maker's.
void allowThePinPad(FakeServices& s)
{
    s.params.allowedCardReaders = "Zorvak Test Reader 00|Zorvak ZUZ8201 PIN Pad 01:ZO01";
    s.params.hasAllowedCardReaders = true;
}

/// Inserts the card; when the dialog then asks for the PIN (instead of ending by itself), types
/// it and presses Return.
void insertAndTypePinIfAsked(FakeServices& s, QDialog* d)
{
    s.insertCard();
    QPointer<QDialog> guard(d);
    waitFor([&] { return !guard || !guard->isVisible() || signable(d); });
    if (guard && guard->isVisible()) {
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    }
}

class PinDialog : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        installEditions();
    }
    void TearDown() override { UnloadBrandingLibrary(); }

    int inquire(const char* contractType = "Harnik_Tesq_Harnik", DWORD mode = 0)
    {
        return InquirePIN(contractType, nullptr, mode, nullptr, nullptr, nullptr, &reader, &connection, &refreshed);
    }

    /// Inserts the card and waits for the PIN edit to accept typing.
    void insertAndWaitForEntry(QDialog* d)
    {
        services.insertCard();
        ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled() && signable(d); }));
    }

    FakeServices services;
    std::string reader;
    DialogConnection connection;
    DWORD refreshed = 7;
};

TEST_F(PinDialog, ATypedPinIsVerifiedAndTheConnectionHandedOut)
{
    services.params.isNewlyFetched = 1;
    DialogScript script([this](QDialog* d) {
        EXPECT_FALSE(pinEdit(d)->isEnabled()); // no card yet: grey and disabled
        insertAndWaitForEntry(d);
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.pinsVerified(), std::vector<std::string>{"123456"});
    EXPECT_TRUE(connection.open);
    EXPECT_EQ(reader, "Zorvak Test Reader 00 00");
    EXPECT_EQ(refreshed, 1u);
    EXPECT_TRUE(script.boxes().empty());
}

TEST_F(PinDialog, CancelGivesOne)
{
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        QTest::keyClicks(pinEdit(d), "123");
        click(d, 430, 85); // the cancel button
    });
    EXPECT_EQ(inquire(), 1);
    EXPECT_TRUE(services.pinsVerified().empty());
    EXPECT_FALSE(connection.open);
    EXPECT_TRUE(reader.empty());
}

TEST_F(PinDialog, TabMovesTheKeyboardDefaultAndReturnPressesIt)
{
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        EXPECT_TRUE(visible(d, 1076));  // sign is the default: its highlighted picture shows
        QTest::keyClick(pinEdit(d), Qt::Key_Tab);
        EXPECT_TRUE(visible(d, 1077));  // cancel highlighted
        EXPECT_TRUE(visible(d, 1047));  // sign back to normal
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return); // presses cancel
    });
    EXPECT_EQ(inquire(), 1);
    EXPECT_TRUE(services.pinsVerified().empty());
}

TEST_F(PinDialog, NoCardWithinTheTimeLimitGivesOne)
{
    SetCardWaitLimitForTests(1);
    bool shown = false;
    DialogScript script([&](QDialog*) { shown = true; });
    EXPECT_EQ(inquire(), 1);
    EXPECT_TRUE(shown);
    EXPECT_EQ(services.connections.load(), 0);
}

TEST_F(PinDialog, WrongLengthAndWrongPinColourTheFieldAndAllowAnotherTry)
{
    struct Step {
        const char* typed;
        int expectedState;
    };
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        ASSERT_TRUE(waitFor([d] { return signable(d); }));
        // five characters: orange, nothing sent to the card
        QTest::keyClicks(pinEdit(d), "12345");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinOrange);
        EXPECT_TRUE(services.pinsVerified().empty());
        // the retry runs the card checks again and gives the edit back, white
        ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled() && signable(d); }));
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinNormal);
        pinEdit(d)->clear();
        QTest::keyClicks(pinEdit(d), "654321");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinRed);
        EXPECT_EQ(pinEdit(d)->length(), 0);
        ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled() && signable(d); }));
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinNormal);
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.keys(), std::vector<std::string>{"OrangePin"});
    EXPECT_EQ(services.pinsVerified(), (std::vector<std::string>{"654321", "123456"}));
}

TEST_F(PinDialog, TheRemovedCardIsNoticedByThePresenceThread)
{
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinNormal);
        services.removeCard();
        ASSERT_TRUE(waitFor([d] { return !pinEdit(d)->isEnabled(); }));
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinGrey);
        EXPECT_TRUE(visible(d, 1051)); // the sign button shows disabled again
        // a second insertion is noticed as well
        insertAndWaitForEntry(d);
        click(d, 430, 85);
    });
    EXPECT_EQ(inquire(), 1);
}

TEST_F(PinDialog, CardFailuresEndTheDialogWithTheirHelpPages)
{
    struct Case {
        const char* name;
        std::function<void(FakeServices&)> arrange;
        std::vector<std::string> keys;
        int boxes;
    };
    const Case cases[] = {
        {"blocked PIN", [](FakeServices& s) { s.verifyOverride = 6; }, {}, 0},
        {"unexpected card error", [](FakeServices& s) { s.verifyOverride = 0x6F00; }, {}, 1},
        {"unknown CA", [](FakeServices& s) { s.caResult = 1; }, {"WrongCA"}, 0},
        {"clock outside the parameters", [](FakeServices& s) { s.paramsResult = -20; }, {"WrongTime"}, 0},
        {"parameters unusable", [](FakeServices& s) { s.paramsResult = -3; }, {"ConfigError"}, 0},
        {"wrong card",
         [](FakeServices& s) { s.expectedContainer = "999999999999"; },
         {"WrongCard"},
         0},
        {"reader not allowed",
         [](FakeServices& s) {
             s.params.isCheckAllowedReaders = 1;
             s.params.allowedCardReaders = "Some Other Reader|Zorvak Test Reader 00:ZO01";
             s.params.hasAllowedCardReaders = true;
         },
         {"NoZorvakReader"},
         0},
        {"PIN pad required", [](FakeServices& s) { s.params.pinPadRequired = 1; }, {"NoPinpad"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fresh;
        c.arrange(fresh);
        DialogScript script([&fresh](QDialog* d) { insertAndTypePinIfAsked(fresh, d); });
        EXPECT_EQ(inquire(), 3);
        EXPECT_EQ(fresh.keys(), c.keys);
        EXPECT_EQ(static_cast<int>(script.boxes().size()), c.boxes);
        if (c.boxes == 1) {
            EXPECT_EQ(script.boxes()[0].caption, "PIN verification error");
            EXPECT_NE(script.boxes()[0].text.find("het verifi\xEBren van het paswoord"), std::string::npos);
        }
        services.errorKeys.clear();
    }
}

TEST_F(PinDialog, ACardThatCannotBeUsedIsTriedAgainWithinTheTimeLimit)
{
    // The card stays in its reader but cannot be read or connected for a while (another program
    // reset it, the smart-card service was restarted): no removal will come, so the dialog tries
    // the card again by itself, and gives up as failed once its time limit has passed.
    struct Case {
        const char* name;
        bool pinPad;
        int readFailures;
        int connectFailures;
        int result;
    };
    const Case cases[] = {
        {"read fails once", false, 1, 0, 0},
        {"read fails once on a PIN pad", true, 1, 0, 0},
        {"PIN pad cannot connect once", true, 0, 1, 0},
        {"never readable", false, -1, 0, 3},
        {"PIN pad never connects", true, 0, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCardWaitLimitForTests(c.result == 0 ? 0 : 2);
        FakeServices fresh;
        fresh.readFailures = c.readFailures;
        fresh.connectFailures = c.connectFailures;
        fresh.zuz8201 = c.pinPad;
        fresh.pinPadReader = c.pinPad;
        allowThePinPad(fresh);
        DialogScript script([&](QDialog* d) {
            QPointer<QDialog> guard(d);
            fresh.insertCard(c.pinPad ? "Zorvak ZUZ8201 PIN Pad 01 00" : "Zorvak Test Reader 00 00");
            if (c.result != 0) {
                ASSERT_TRUE(waitFor([&] { return !guard || !guard->isVisible(); }));
                return;
            }
            if (c.pinPad) {
                ASSERT_TRUE(waitFor([&] { return fresh.padCalls.load() > 0; }));
                fresh.pushPad(0);
                return;
            }
            ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled() && signable(d); }));
            QTest::keyClicks(pinEdit(d), "123456");
            QTest::keyClick(pinEdit(d), Qt::Key_Return);
        });
        EXPECT_EQ(inquire(), c.result);
        EXPECT_EQ(connection.open, c.result == 0);
        EXPECT_GE(fresh.reads, 2);
        EXPECT_EQ(fresh.connectionsHeld(), c.result == 0 ? 1 : 0);
        connection = DialogConnection{};
    }
    SetCardWaitLimitForTests(0);
}

TEST_F(PinDialog, ACardErrorBoxNobodyAnswersClosesWithinTheTimeLimit)
{
    // A program with nobody at the screen: the box of an unexpected card error (the service
    // stopped under the PIN check, say) must not hold the call for ever.
    SetCardWaitLimitForTests(1);
    services.verifyOverride = static_cast<DWORD>(SCARD_E_NO_SERVICE);
    DialogScript script([this](QDialog* d) { insertAndTypePinIfAsked(services, d); });
    script.leaveBoxesOpen();
    EXPECT_EQ(inquire(), 3);
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].caption, "PIN verification error");
    EXPECT_EQ(script.forcedBoxes(), 0);
    SetCardWaitLimitForTests(0);
}

TEST_F(PinDialog, APinPadTakesThePinAndTheDialogClosesWhenTheKeypadIsDone)
{
    services.zuz8201 = true;
    services.pinPadReader = true;
    allowThePinPad(services);
    DialogScript script([this](QDialog* d) {
        EXPECT_TRUE(visible(d, 1090));  // the PIN-pad picture
        EXPECT_FALSE(visible(d, 1000)); // no PIN edit in PIN-pad mode
        services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00");
        ASSERT_TRUE(waitFor([d] { return visible(d, 1093); })); // "Enter PIN + OK" hint
        EXPECT_FALSE(visible(d, 1047));
        ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
        services.pushPad(0); // the user typed the PIN on the reader
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_TRUE(connection.open);
    EXPECT_TRUE(services.pinsVerified().empty()); // the PIN never reached the provider
}

TEST_F(PinDialog, ACancelOnThePinPadGivesOne)
{
    services.zuz8201 = true;
    services.pinPadReader = true;
    allowThePinPad(services);
    DialogScript script([this](QDialog* d) {
        services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00");
        ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
        services.pushPad(1);
    });
    EXPECT_EQ(inquire(), 1);
    EXPECT_FALSE(connection.open);
}

TEST_F(PinDialog, ACancelWhileAVerifiedPinIsOnItsWayLetsGoOfTheCard)
{
    // The PIN was verified on the reader's keys just as the user pressed cancel: the dialog ends
    // as cancelled, does no card work with that PIN and lets go of the connection. With ejection
    // the dialog still runs (it waits for the card to be taken out) when the result arrives.
    services.zuz8201 = true;
    services.pinPadReader = true;
    allowThePinPad(services);
    for (const bool eject : {false, true}) {
        SCOPED_TRACE(eject);
        services.params.ejectAfterSignPinPad = eject ? 1 : 0;
        services.removeCard();
        services.padCalls = 0;
        std::atomic<int> calls{0};
        DialogPostProcess post;
        post.kind = 1;
        post.callback = [&](DialogPostProcess&) -> DWORD {
            ++calls;
            return 1;
        };
        DialogScript script([&](QDialog* d) {
            services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00");
            ASSERT_TRUE(waitFor([this] { return services.padCalls.load() > 0; }));
            ASSERT_TRUE(padResultOnItsWay(services, 0));
            click(d, 430, 85); // the cancel button, before the result is delivered
            if (eject) {
                QTest::qWait(500); // the result arrives while the dialog waits for the card
                EXPECT_TRUE(d->isVisible());
                services.removeCard();
            }
        });
        EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 0, nullptr, nullptr, &post, &reader, &connection,
                             nullptr),
                  1);
        EXPECT_FALSE(connection.open);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_GT(services.connections.load(), 0);
        EXPECT_EQ(services.connectionsHeld(), 0);
    }
}

TEST_F(PinDialog, WithEjectionTheCardWorkRunsInTheDialogWhichEndsWhenTheCardIsTakenOut)
{
    services.params.ejectAfterSignPlainReader = 1;
    std::atomic<bool> ranOnUiThread{true};
    std::atomic<int> calls{0};
    DialogPostProcess post;
    post.kind = 1; // signing: the callback answers 1 on success
    post.callback = [&](DialogPostProcess& record) -> DWORD {
        ranOnUiThread = ui::isUiThread();
        ++calls;
        EXPECT_TRUE(record.connection.open);
        EXPECT_EQ(record.readerName, "Zorvak Test Reader 00 00");
        EXPECT_FALSE(record.caCertificate.empty());
        return 1;
    };
    DialogScript script([&](QDialog* d) {
        insertAndWaitForEntry(d);
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
        EXPECT_TRUE(d->isVisible()); // waits for the card to be taken out
        services.removeCard();
    });
    EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 0, nullptr, nullptr, &post, &reader, &connection, nullptr), 0);
    EXPECT_EQ(post.ejectAfterUse, 1u);
    EXPECT_FALSE(ranOnUiThread.load()); // the card work runs on the timer thread
}

TEST_F(PinDialog, WithEjectionACancelWaitsForTheCardToBeTakenOut)
{
    services.params.ejectAfterSignPlainReader = 1;
    DialogPostProcess post;
    post.kind = 1;
    post.callback = [](DialogPostProcess&) -> DWORD { return 1; };
    DialogScript script([&](QDialog* d) {
        insertAndWaitForEntry(d);
        click(d, 430, 85);
        QTest::qWait(300);
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(visible(d, 1050)); // cancel shows disabled
        services.removeCard();
    });
    EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 0, nullptr, nullptr, &post, &reader, &connection, nullptr), 1);
}

TEST_F(PinDialog, APinPadLeftUntouchedGivesUpAfterItsEntryTimeOuts)
{
    services.zuz8201 = true;
    services.pinPadReader = true;
    allowThePinPad(services);
    DialogScript script([&](QDialog*) { services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00"); });
    // nothing is typed on the reader: every round ends with its entry time running out
    EXPECT_EQ(inquire(), 1);
    EXPECT_EQ(services.padCalls.load(), 47);
    EXPECT_FALSE(connection.open);
}

TEST_F(PinDialog, APinChangeOnAPinPadShowsTheNewPinWindowMeanwhile)
{
    services.zuz8201 = true;
    services.pinPadReader = true;
    allowThePinPad(services);
    bool windowShown = false;
    DialogScript script([&](QDialog* d) {
        if (d->objectName() == "NewPin_DlgBox") {
            return;
        }
        services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00");
        ASSERT_TRUE(waitFor([] { return NewPinWindow() != nullptr; }));
        windowShown = true;
        EXPECT_EQ(NewPinWindow()->windowTitle(), "Changer le PIN");
        EXPECT_FALSE(NewPinWindow()->findChild<QLineEdit*>("control1000")->isEnabled());
        DialogScript::screenshot(NewPinWindow(), "pin_pad_new_pin_window");
        services.pushPad(0); // current PIN verified on the reader
        services.pushPad(0); // new PIN typed twice on the reader
        ASSERT_TRUE(waitFor([] { return NewPinWindow() == nullptr; }));
    });
    const char texts[] = "Changer le PIN\0Nouveau PIN :\0Confirmez :\0";
    EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 1, texts, nullptr, nullptr, &reader, &connection, nullptr), 0);
    EXPECT_TRUE(windowShown);
}

TEST_F(PinDialog, TheCardRequestDialogConnectsTheInsertedCard)
{
    DialogScript script([this](QDialog* d) {
        EXPECT_EQ(d->objectName(), "Intro_DlgBox");
        services.insertCard();
    });
    EXPECT_EQ(IntroDialog(nullptr, "Harnik_Tesq_Harnik", nullptr, false, &reader, &connection), 0);
    EXPECT_TRUE(connection.open);
    EXPECT_EQ(reader, "Zorvak Test Reader 00 00");

    // a card already present needs no dialog; a silent context gets 2 instead of a dialog
    EXPECT_EQ(IntroDialog(nullptr, nullptr, nullptr, true, &reader, &connection), 0);
    services.removeCard();
    EXPECT_EQ(IntroDialog(nullptr, nullptr, nullptr, true, &reader, &connection), 2);
    services.readersError = 1;
    EXPECT_EQ(IntroDialog(nullptr, nullptr, nullptr, false, &reader, &connection), 3);
    EXPECT_EQ(services.keys(), std::vector<std::string>{"NoCardReader"});
}

TEST_F(PinDialog, AllowedReaders)
{
    struct Case {
        const char* list;
        bool hasList;
        const char* reader;
        const char* firmware;
        bool allowed;
    };
    const std::string longList(256, 'x');
    const Case cases[] = {
        {"Zorvak Test Reader 00", true, "Zorvak Test Reader 00 00", "", true},
        {"A|Zorvak Test Reader 00|B", true, "Zorvak Test Reader 00 00", "", true},
        {"zorvak test reader 00", true, "Zorvak Test Reader 00 00", "", false},
        {"Pad:ZO01", true, "Pad 01", "ZO01", true},
        {"Pad:ZO01", true, "Pad 01", "ZO02", false},
        {"Pad", true, "Pad 01", "ZO01", true},
        {"Pad", false, "Pad 01", "", false},
        {longList.c_str(), true, "x 1", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsReaderAllowed(c.list, c.hasList, c.reader, c.firmware), c.allowed) << c.list << " / " << c.reader;
    }
    EXPECT_FALSE(IsReaderAllowed("x", true, std::string(130, 'x') + " 0", ""));
}

/// Screenshots of every dialog in both editions, kept under the build folder, with the branded
/// colours checked at their places.
TEST_F(PinDialog, ScreenshotsOfBothEditions)
{
    for (const Edition& e : {kBank, kGeneric}) {
        SCOPED_TRACE(e.name);
        const std::string prefix = std::string(e.name) + "_";
        services.card.contractType = e.contractType;
        services.removeCard();
        services.zuz8201 = false;
        services.pinPadReader = false;

        // card request dialog
        {
            DialogScript script([&](QDialog* d) {
                DialogScript::screenshot(d, prefix + "card_request");
                click(d, 430, 85);
            });
            EXPECT_EQ(IntroDialog(nullptr, e.contractType, nullptr, false, &reader, &connection), 1);
        }
        // PIN dialog, plain reader: waiting, PIN entry, and the error box
        {
            services.verifyOverride = 0x6F00;
            DialogScript script(
                [&](QDialog* d) {
                    const QImage waiting = DialogScript::screenshot(d, prefix + "pin_waiting");
                    insertAndWaitForEntry(d);
                    QTest::keyClicks(pinEdit(d), "123456");
                    const QImage entry = DialogScript::screenshot(d, prefix + "pin_entry");
                    EXPECT_EQ(entry.pixelColor(300, 30), e.background);
                    EXPECT_EQ(entry.pixelColor(338, 108), e.band);
                    EXPECT_EQ(entry.pixelColor(200, 70), e.row2);
                    EXPECT_EQ(entry.pixelColor(310, 92), QColor(Qt::white)); // the PIN field, white
                    EXPECT_EQ(waiting.pixelColor(310, 92), QColor(0xC0, 0xC0, 0xC0)); // grey before the card
                    QTest::keyClick(pinEdit(d), Qt::Key_Return);
                },
                prefix + "pin_error");
            EXPECT_EQ(inquire(e.contractType), 3);
            services.verifyOverride = 0;
        }
        // PIN dialog on a PIN pad
        {
            services.removeCard();
            services.zuz8201 = true;
            services.pinPadReader = true;
            allowThePinPad(services);
            DialogScript script([&](QDialog* d) {
                services.insertCard("Zorvak ZUZ8201 PIN Pad 01 00");
                ASSERT_TRUE(waitFor([d] { return visible(d, 1093); }));
                const QImage pad = DialogScript::screenshot(d, prefix + "pin_pad");
                EXPECT_EQ(pad.pixelColor(20, 60), e.background);
                services.pushPad(0);
            });
            EXPECT_EQ(inquire(e.contractType), 0);
        }
        // PIN change: the current PIN on the plain reader, then the new one
        {
            services.removeCard();
            services.zuz8201 = false;
            services.pinPadReader = false;
            DialogScript script(
                [&](QDialog* d) {
                    if (d->objectName() == "ChPin_DlgBox") {
                        auto* first = d->findChild<QWidget*>("control1000");
                        auto* second = d->findChild<QWidget*>("control1040");
                        QTest::keyClicks(first, "24680");
                        DialogScript::screenshot(d, prefix + "pin_change");
                        QTest::keyClicks(first, "2");
                        QTest::keyClicks(second, "246802");
                        QTest::keyClick(second, Qt::Key_Return);
                        return;
                    }
                    insertAndWaitForEntry(d);
                    QTest::keyClicks(pinEdit(d), "123456");
                    QTest::keyClick(pinEdit(d), Qt::Key_Return);
                },
                prefix + "pin_changed");
            const char texts[] = "Change your PIN\0New PIN:\0Confirm the new PIN:\0OK\0Cancel\0";
            EXPECT_EQ(InquirePIN(e.contractType, nullptr, 1, texts, nullptr, nullptr, &reader, &connection, nullptr), 0);
            EXPECT_EQ(services.replaced.back(), "246802");
            ASSERT_EQ(script.boxes().size(), 1u);
            EXPECT_EQ(script.boxes()[0].text, kPinChanged);
        }
    }
}

} // namespace

namespace {

TEST_F(PinDialog, TheExpectedCardFollowsTheKindOfContainerName)
{
    struct Case {
        const char* name;
        const char* container;
        const char* cardUserId; // empty: the card's user id could not be read
        bool accepted;
    };
    // The inserted card's id is 123456789012.
    const Case cases[] = {
        {"card id of the card", "123456789012", "5123456789053", true},
        {"card id of another card", "999999999999", "5123456789053", false},
        {"card id whose second character is 8", "180000000000", "5123456789053", true},
        {"user id of the card's user", "5123456789053", "5123456789053", true},
        {"user id of another user", "5123456789053", "5000000000001", false},
        {"user id and certificate serial", "5123456789053_200000000001", "5123456789053", true},
        {"user id and serial of another user", "5000000000001_200000000001", "5123456789053", false},
        {"user id, the card's unread", "5123456789053", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fresh;
        fresh.expectedContainer = c.container;
        fresh.card.userId = c.cardUserId;
        DialogScript script([&fresh](QDialog* d) { insertAndTypePinIfAsked(fresh, d); });
        EXPECT_EQ(inquire(), c.accepted ? 0 : 3);
        EXPECT_EQ(fresh.keys(), c.accepted ? std::vector<std::string>{} : std::vector<std::string>{"WrongCard"});
        EXPECT_EQ(fresh.pinsVerified().size(), c.accepted ? 1u : 0u);
    }
}

TEST_F(PinDialog, WithEjectionAFailedCardOperationEndsWithItsCodeNotAsACancel)
{
    struct Case {
        const char* name;
        DWORD kind;
        DWORD answer; // the callback's
        int result;   // InquirePIN's
        DWORD failure;
    };
    const Case cases[] = {
        {"signature made", 1, 1, 0, 0},
        {"card not activated", 1, NTE_BAD_KEY_STATE, 3, NTE_BAD_KEY_STATE},
        {"signature check failed", 1, NTE_FAIL, 3, NTE_FAIL},
        {"card session done", 2, 0, 0, 0},
        {"card gone during a decryption", 3, 1112 /* ERROR_NO_MEDIA_IN_DRIVE */, 3, 1112},
        {"card error in a decryption", 3, SCARD_W_SECURITY_VIOLATION, 3, SCARD_W_SECURITY_VIOLATION},
    };
    services.params.ejectAfterSignPlainReader = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        DialogPostProcess post;
        post.kind = c.kind;
        post.callback = [&](DialogPostProcess&) -> DWORD {
            ++calls;
            return c.answer;
        };
        DialogScript script([&](QDialog* d) {
            insertAndWaitForEntry(d);
            QTest::keyClicks(pinEdit(d), "123456");
            QTest::keyClick(pinEdit(d), Qt::Key_Return);
            ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
            services.removeCard();
        });
        EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 0, nullptr, nullptr, &post, &reader, &connection, nullptr),
                  c.result);
        EXPECT_EQ(post.failure, c.failure);
    }
}

TEST_F(PinDialog, TheHelpButtonOpensTheHelpAddressAndRaisesNoError)
{
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        click(d, 470, 85); // the help button
        ASSERT_TRUE(waitFor([this] { return !services.keys().empty(); }));
        click(d, 430, 85);
    });
    EXPECT_EQ(inquire(), 1);
    EXPECT_EQ(services.keys(), std::vector<std::string>{"help:OpenModeOnLineHelp"});
}

TEST_F(PinDialog, ThePresenceThreadEndsWithTheDialogWhateverItsWaitRound)
{
    // A smart-card service whose waits end only when the card changes or the wait is cancelled.
    services.waitRoundMs = 20000;
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.waitsRunning.load(), 0);
}

} // namespace

namespace {

TEST_F(PinDialog, ThePinFieldKeepsTheTypedPinToItself)
{
    services.correctPin = "12345679";
    DialogScript script([this](QDialog* d) {
        insertAndWaitForEntry(d);
        QWidget* field = d->findChild<QWidget*>("control1000");
        ASSERT_NE(field, nullptr);
        QTest::keyClicks(field, "12345678");
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, "9");
        // Nothing outside the field reads the PIN back: not a line edit with its text, no text
        // property, nothing for an input method.
        EXPECT_EQ(qobject_cast<QLineEdit*>(field), nullptr);
        EXPECT_FALSE(field->property("text").isValid());
        EXPECT_TRUE(field->inputMethodQuery(Qt::ImSurroundingText).toString().isEmpty());
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_EQ(inquire(), 0);
    EXPECT_EQ(services.pinsVerified(), std::vector<std::string>{"12345679"});
}

} // namespace
