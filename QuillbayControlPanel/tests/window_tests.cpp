// The control panel's real windows, driven as a user drives them (on a private Xvfb when the
// machine has one): the grid in each language and edition, the options dialogs with and without
// the right to write the machine's settings, and the card actions through the provider on the
// emulated card in a plain and in a PIN-pad reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include "MainFrame.h"
#include "actions.h"
#include "card_dialogs.h"
#include "card_info.h"
#include "card_fixture.h"
#include "options_dialogs.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/dialoghost.h"
#include "win/machine.h"
#include "win/shellexec.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/testing/private_machine.h"
#include "win/testing/window_tests_main.h"

namespace fs = std::filesystem;
using namespace quillbay;
using namespace win;

namespace {

// Drives the real windows with simulated mouse and keyboard input and checks what they show, what
// they write to the registry, and what reaches the card. The usual path is to prepare the
// registry, open a frame, install a hook that answers dialogs, and double-click an action; the
// hook runs while that double-click is still being handled, so it has to close each dialog it
// gets. The hook is one setting for the whole process and is removed before the test's locals go.
// QUILLBAY_PLAIN_READERS decides at build time whether the plain-reader card tests are compiled or
// all the others.
void screenshot(QWidget* widget, const std::string& name)
{
    // Waiting paint and layout events are handled first, so the picture shows the window's current
    // state.
    QApplication::processEvents();
    fs::create_directories(SCREENSHOT_DIR);
    widget->grab().save(QString::fromStdString((fs::path(SCREENSHOT_DIR) / ("quillbay_" + name + ".png")).string()));
}

/// The main window of a product, shown, its first language chosen.
std::unique_ptr<CMainFrame> openFrame(const std::string& product)
{
    auto frame = std::make_unique<CMainFrame>(product);
    CVKTControlPanelView* view = frame->view();
    // The WQZ set has its own dispatcher because the same number means different things in the two
    // sets: the PIN change is action 1 there and action 11 in the full set. A product without
    // actions gets no dispatcher.
    if (view->kind() == ActionSetKind::Wqz)
        view->setDispatcher(RunWqzSetAction);
    else if (view->kind() != ActionSetKind::None)
        view->setDispatcher(RunFullSetAction);
    frame->show();
    QTest::qWait(60); // the first update's language choice
    return frame;
}

/// Double-clicks the picture of the action with this id.
void runAction(CMainFrame& frame, int id)
{
    CVKTControlPanelView* view = frame.view();
    // An action's id is not its place in the grid, while `pictureRect` wants the place: with the
    // mask 0x2001 action 13 is the second picture, index 1.
    for (std::size_t i = 0; i < view->actions().size(); ++i) {
        if (view->actions()[i].id == id) {
            // Five pixels in from the corner lies on the picture itself, which is what a click has
            // to hit.
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                               view->pictureRect(static_cast<int>(i)).topLeft() + QPoint(5, 5));
            return;
        }
    }
    ADD_FAILURE() << "no action " << id;
}

/// Answers the next dialogs the process shows; each answer gets the dialog.
class Answers {
public:
    explicit Answers(std::function<void(QWidget*)> answer)
    {
        // Replaces whatever hook was set before, so only one `Answers` can be in effect at a time.
        ui::setShownHook([answer](QWidget* w) { answer(w); });
    }
    // The answers capture locals of the test by reference. Declared after those locals, the object
    // is destroyed first and the hook is gone before they are.
    ~Answers() { ui::setShownHook(nullptr); }
};


#ifndef QUILLBAY_PLAIN_READERS
// ---- the grid ---------------------------------------------------------------------------------------------

class Grid : public win::testing::MachineTest {};

TEST_F(Grid, EachLanguageOfBothEditionsShowsItsCaptionsMenusAndTitle)
{
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "ProductVersion", "6.2");
    struct Edition {
        const char* product;
        std::size_t actions;
        int title;
    };
    // The last number of each edition is the text number of its window title in the language
    // table.
    for (const Edition& edition : {Edition{"KRN", 14, 5}, Edition{"WQZ", 7, 6}}) {
        auto frame = openFrame(edition.product);
        CVKTControlPanelView* view = frame->view();
        ASSERT_EQ(view->actions().size(), edition.actions);
        ASSERT_NE(frame->languageMenu(), nullptr);
        EXPECT_EQ(frame->languageMenu()->actions().size(), 4); // the status-bar item made room
        LanguageTable& languages = view->languages();
        // The four language commands are 1000 to 1003, one for each entry of the menu.
        for (int command = 1000; command < 1004; ++command) {
            frame->languageAction(command)->trigger();
            const std::string code = languages.CurrentCode();
            EXPECT_TRUE(frame->languageAction(command)->isChecked()) << code;
            // Choosing one language has to clear the mark of the other three.
            for (int other = 1000; other < 1004; ++other)
                EXPECT_EQ(frame->languageAction(other)->isChecked(), other == command) << code;
            for (const ActionEntry& action : view->actions()) {
                const QString caption = view->captionOf(action);
                EXPECT_FALSE(caption.isEmpty()) << code << " " << action.caption;
                // A "%s" left in a caption would mean its placeholder was not filled in.
                EXPECT_FALSE(caption.contains("%s")) << code;
            }
            const QString title = qs(languages.Text(edition.title)).replace("%s", "6.2");
            // From version "6.2" the WQZ title shows only "6", the other one the whole "6.2".
            EXPECT_EQ(frame->windowTitle(), edition.product == std::string("WQZ") ? qs(languages.Text(edition.title)).replace("%s", "6") : title);
            EXPECT_EQ(frame->fileMenu()->title(), qs(languages.Text(11)));
            EXPECT_EQ(frame->exitAction()->text(), qs(languages.Text(10)));
            // The choice is stored as soon as it is made, without the window being closed.
            EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kControlPanelUserKey, "Language", ""), code);
            screenshot(frame.get(), std::string("grid_") + edition.product + "_" + code);
        }
    }
}

TEST_F(Grid, StartLanguageStoredPlacementAndSelection)
{
    // The settings are written before the frame is opened because they decide how it starts. The
    // lower-case "nl" must select the language whose code is "NL".
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "SetupLanguage", "nl");
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kControlPanelUserKey, "WinLeft", 40);
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kControlPanelUserKey, "WinTop", 30);
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kControlPanelUserKey, "WinWidth", 320);
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kControlPanelUserKey, "WinHeight", 500);
    {
        // The inner block destroys the frame before the registry is read below.
        auto frame = openFrame("KRN");
        EXPECT_EQ(frame->view()->languages().CurrentCode(), "NL");
        EXPECT_EQ(frame->size(), QSize(320, 500));
        // 320 pixels hold two columns: the third picture starts the second row
        EXPECT_EQ(frame->view()->actions()[2].x, 25);
        // The third picture is back at the left edge, x 25, and one row lower.
        EXPECT_EQ(frame->view()->actions()[2].y, 155);
        // a click on the picture selects it, a click beside a small picture does not
        QTest::mouseClick(frame->view()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
        EXPECT_EQ(frame->view()->selection(), 0);
        // The selection stays at 0: a click that hits no picture neither clears it nor moves it.
        QTest::mouseClick(frame->view()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(110, 100));
        EXPECT_EQ(frame->view()->selection(), 0);
        frame->resize(400, 300);
        frame->close();
    }
    DWORD width = 0;
    ZOR_Utl_RegReadDword(HKEY_CURRENT_USER, kControlPanelUserKey, "WinWidth", &width, 0);
    // 400 is the width after the resize, not the 320 the window started with, so the size was
    // stored at the end.
    EXPECT_EQ(width, 400u);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kControlPanelUserKey, "Language", ""), "NL");
}

TEST_F(Grid, ProductsByActionMaskAndProductsWithoutActions)
{
    auto unknown = openFrame("SOMEBANK");
    EXPECT_EQ(unknown->windowTitle(), "Unknown application");
    EXPECT_TRUE(unknown->view()->actions().empty());

    // 0x2001 has bits 0 and 13 set, and a bit's number is the action's id, so exactly actions 0
    // and 13 appear.
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\GRESK", "ActionMask", 0x2001);
    auto gresk = openFrame("GRESK");
    EXPECT_EQ(gresk->windowTitle(), "PELLOR " + qs(gresk->view()->languages().Text(7)));
    ASSERT_EQ(gresk->view()->actions().size(), 2u);
    screenshot(gresk.get(), "grid_GRESK");
    // a double click on the second picture runs action 13: the client module's options
    int seen = 0;
    // The dialog has to be ended here, because `runAction` returns only afterwards.
    Answers answers([&seen](QWidget* w) {
        if (w->objectName() == "dialog162") {
            ++seen;
            static_cast<QDialog*>(w)->reject();
        }
    });
    runAction(*gresk, 13);
    // The count shows that the dialog really came; without it a double click that does nothing
    // would pass.
    EXPECT_EQ(seen, 1);
}

TEST_F(Grid, WebPagesOpenInTheEnvironmentsDomainOnlyWhenBothAreSet)
{
    std::vector<std::string> opened;
    // The hook takes the place of opening a browser and only notes the verb and the target.
    setShellExecuteHook([&opened](const ShellRequest& request) -> DWORD {
        opened.push_back(request.verb + " " + request.file);
        return 0;
    });
    // "acc" names the subkey in which the domain is looked up; the page names stand one level
    // higher and hold for all environments.
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "System", "acc");
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel", "UserGuide", "guide.html");
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel", "WebSite", "index.html");
    auto frame = openFrame("KRN");
    runAction(*frame, 3); // no domain for the environment yet: nothing opens
    EXPECT_TRUE(opened.empty());
    // Written while the frame is open: the next double click must see it, so the domain is read at
    // each action and not once at the start.
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel\\acc", "Domain",
                           "https://acc.bank.example");
    runAction(*frame, 3);
    runAction(*frame, 2);
    runAction(*frame, 4); // FaqEndUser is not set
    // The hook captures `opened` by reference, so it is taken out while that vector still exists.
    setShellExecuteHook({});
    // Action 3 gave the guide and action 2 the web site, in the order of the clicks; domain and
    // page are joined with a backslash. Action 4 added nothing.
    EXPECT_EQ(opened, (std::vector<std::string>{"open https://acc.bank.example\\guide.html",
                                                "open https://acc.bank.example\\index.html"}));
}

// ---- options ----------------------------------------------------------------------------------------------

class Options : public win::testing::MachineTest {
protected:
    // The facts are set for the whole process, so a test that pretends to have no rights must not
    // pass them on to the next one.
    void TearDown() override { setMachineFacts(std::nullopt); }
    std::unique_ptr<CMainFrame> m_frame = nullptr;
};

TEST_F(Options, ReadOnlyWithoutTheRightToWriteTheMachinesSettings)
{
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, GetCertMachineKey("prod").c_str(), "check_freq", 4);
    // 5 is binary 101: the first and third boxes must be checked, the second not.
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kSuiteKey, "Enabled", 5);
    // Set before the dialogs open, as they decide then whether their fields can be changed.
    setMachineFacts(MachineFacts{false, false});
    auto frame = openFrame("KRN");
    int dialogs = 0;
    Answers answers([&](QWidget* w) {
        ++dialogs;
        if (auto* csp = dynamic_cast<CCspOptions*>(w)) {
            EXPECT_FALSE(csp->writable);
            EXPECT_TRUE(csp->notice->isVisible());
            EXPECT_EQ(csp->notice->text(), qs(frame->view()->languages().Text(90)));
            EXPECT_EQ(csp->frequencyField->text(), "4");
            // Everything that could change a setting is disabled, OK included; Cancel stays usable
            // and closes the dialog below.
            for (QWidget* c : std::initializer_list<QWidget*>{csp->frequencyField, csp->arrows, csp->hideErrors, csp->ok})
                EXPECT_FALSE(c->isEnabled());
            screenshot(w, "options_card_readonly");
            csp->cancel->click();
        } else if (auto* rip = dynamic_cast<CRipOptions*>(w)) {
            EXPECT_TRUE(rip->notice->isVisible());
            EXPECT_TRUE(rip->bits[0]->isChecked());
            EXPECT_FALSE(rip->bits[1]->isChecked());
            EXPECT_TRUE(rip->bits[2]->isChecked());
            EXPECT_FALSE(rip->bits[0]->isEnabled());
            EXPECT_FALSE(rip->ok->isEnabled());
            screenshot(w, "options_suite_readonly");
            rip->cancel->click();
        }
    });
    runAction(*frame, 0);
    runAction(*frame, 1);
    // The checks above run inside the hook, so they count only if both dialogs were really shown.
    EXPECT_EQ(dialogs, 2);
}

/// Types into a field as a user does and leaves it with Tab.
void typeAndLeave(QLineEdit* field, const QString& value)
{
    QWidget* window = field->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window, 2000); // offscreen windows never become active
    field->setFocus();
    // The old text is selected and deleted separately because an empty `value` types nothing, and
    // the field would otherwise keep what it had.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, value);
    // Leaving the field is what makes it correct its text, so the caller can read the corrected
    // value straight afterwards.
    QTest::keyClick(field, Qt::Key_Tab);
}

TEST_F(Options, FrequencyFieldCorrectsWhatIsTypedAndOkWritesIt)
{
    auto frame = openFrame("KRN");
    struct Case {
        const char* typed;
        const char* shown;
    };
    // The field holds 1 to 10: "0" and "abc" become 1, "25" and "-3" become 10, and an empty field
    // falls back to the default 7. "6" must stay last, because the arrow below starts from it.
    const Case cases[] = {{"0", "1"}, {"25", "10"}, {"-3", "10"}, {"abc", "1"}, {"", "7"}, {"6", "6"}};
    Answers answers([&](QWidget* w) {
        auto* csp = dynamic_cast<CCspOptions*>(w);
        if (!csp)
            return;
        EXPECT_TRUE(csp->writable);
        EXPECT_FALSE(csp->notice->isVisible());
        EXPECT_EQ(csp->frequencyField->text(), "7"); // the default
        for (const Case& c : cases) {
            typeAndLeave(csp->frequencyField, c.typed);
            EXPECT_EQ(csp->frequencyField->text(), c.shown) << c.typed;
        }
        // One step up from the 6 of the last case. The 7 is then the value that OK must write.
        QTest::mouseClick(csp->arrows->up, Qt::LeftButton);
        EXPECT_EQ(csp->frequencyField->text(), "7");
        csp->hideErrors->setChecked(true);
        screenshot(w, "options_card");
        csp->ok->click();
    });
    runAction(*frame, 0);
    DWORD value = 0;
    EXPECT_EQ(ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, GetCertMachineKey("prod").c_str(), "check_freq", &value, 0), 1);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, kSuiteKey, "DontShowNonFatalCommErr", &value, 0), 1);
    EXPECT_EQ(value, 1u);
}

TEST_F(Options, AValueConfirmedWithEnterIsKept)
{
    auto frame = openFrame("KRN");
    Answers answers([&](QWidget* w) {
        if (auto* csp = dynamic_cast<CCspOptions*>(w)) {
            csp->frequencyField->setFocus();
            csp->frequencyField->selectAll();
            QTest::keyClicks(csp->frequencyField, "3");
            // Enter has to do two things at once: take over the text that is still being edited,
            // and close the dialog, since nothing else here does.
            QTest::keyClick(csp->frequencyField, Qt::Key_Return);
        } else if (auto* qel = dynamic_cast<CQelOptions*>(w)) {
            qel->minutes->setFocus();
            qel->minutes->selectAll();
            QTest::keyClicks(qel->minutes, "4");
            QTest::keyClick(qel->minutes, Qt::Key_Return);
        }
    });
    runAction(*frame, 0);
    runAction(*frame, 13);
    DWORD value = 0;
    ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, GetCertMachineKey("prod").c_str(), "check_freq", &value, 0);
    EXPECT_EQ(value, 3u);
    ZOR_Utl_RegReadDword(HKEY_CURRENT_USER, kQelModuleUserKey, "TimeOut", &value, 0);
    // Minutes and seconds are stored together in seconds: 4 × 60 + 0 = 240.
    EXPECT_EQ(value, 240u);
}

TEST_F(Options, TimeOutFieldsAndSuiteBits)
{
    // One second below the shortest time of one minute, so the dialog must open with 1:0.
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kQelModuleUserKey, "TimeOut", 59);
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kSuiteKey, "Enabled", 0x0F);
    auto frame = openFrame("KRN");
    Answers answers([&](QWidget* w) {
        if (auto* qel = dynamic_cast<CQelOptions*>(w)) {
            EXPECT_EQ(qel->minutes->text(), "1");
            EXPECT_EQ(qel->seconds->text(), "0");
            struct Case {
                const char* minutes;
                const char* seconds;
                const char* shownMinutes;
                const char* shownSeconds;
            };
            // 0:5 is below the minimum and becomes 1:0, 12:0 is above the maximum and becomes
            // 10:0, and 2:37 drops to the full ten, 2:30. The arrows below go on from this last
            // case.
            for (const Case& c : {Case{"0", "5", "1", "0"}, {"12", "0", "10", "0"}, {"2", "37", "2", "30"}}) {
                typeAndLeave(qel->minutes, c.minutes);
                typeAndLeave(qel->seconds, c.seconds);
                EXPECT_EQ(qel->minutes->text(), c.shownMinutes) << c.minutes << ":" << c.seconds;
                EXPECT_EQ(qel->seconds->text(), c.shownSeconds) << c.minutes << ":" << c.seconds;
            }
            QTest::mouseClick(qel->secondArrows->down, Qt::LeftButton);
            QTest::mouseClick(qel->minuteArrows->up, Qt::LeftButton);
            // The seconds go down a step of ten, from 30 to 20, and the minutes up from 2 to 3: 3
            // × 60 + 20 = 200.
            EXPECT_EQ(qel->timeOut(), 200u);
            screenshot(w, "options_client_module");
            qel->ok->click();
        } else if (auto* rip = dynamic_cast<CRipOptions*>(w)) {
            EXPECT_FALSE(rip->notice->isVisible());
            screenshot(w, "options_suite");
            rip->ok->click();
        }
    });
    runAction(*frame, 13);
    runAction(*frame, 1);
    DWORD value = 0;
    ZOR_Utl_RegReadDword(HKEY_CURRENT_USER, kQelModuleUserKey, "TimeOut", &value, 0);
    EXPECT_EQ(value, 200u);
    ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, kSuiteKey, "Enabled", &value, 0);
    EXPECT_EQ(value, 7u); // only the three bits are kept
}

#endif

// ---- card actions through the provider ----------------------------------------------------------------------

class CardActions : public csp_test::CardTest {
protected:
    void SetUp() override
    {
        // The base class goes first, as it prepares the machine whose registry the next line
        // writes to.
        csp_test::CardTest::SetUp();
        ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", "C:\\Logs\\");
    }
    void TearDown() override
    {
        // The hook goes before the base class takes the card world down, so that no dialog is
        // answered with objects that are already gone.
        ui::setShownHook(nullptr);
        csp_test::CardTest::TearDown();
    }
    /// Answers the provider's PIN dialogs with typed PINs (plain reader) and acknowledges boxes.
    void typedPins(const std::string& pin, const std::string& newPin, std::vector<std::string>* boxes,
                   std::function<void(QWidget*)> other = {})
    {
        // Captured by value because the hook is called long after this function has returned.
        // `boxes` is only a pointer, so the caller's vector must live until the hook is removed.
        ui::setShownHook([=](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                if (boxes)
                    boxes->push_back(box->text().toStdString());
                box->button(QMessageBox::Ok)->click();
                return;
            }
            if (w->objectName() == "Auth_DlgBox") {
                auto* edit = w->findChild<QWidget*>("control1000");
                // The PIN field isn't usable as soon as the dialog appears; keys typed before it
                // is enabled would be lost. If it stays disabled for 20 seconds, the ASSERT leaves
                // only this hook, not the test.
                ASSERT_TRUE(QTest::qWaitFor([edit] { return edit->isEnabled(); }, 20000));
                QTest::qWait(100);
                QTest::keyClicks(edit, QString::fromStdString(pin));
                QTest::keyClick(edit, Qt::Key_Return);
            } else if (w->objectName() == "ChPin_DlgBox") {
                // The new PIN is entered in both fields, as the dialog asks for it and its
                // repetition.
                QTest::keyClicks(w->findChild<QWidget*>("control1000"), QString::fromStdString(newPin));
                QTest::keyClicks(w->findChild<QWidget*>("control1040"), QString::fromStdString(newPin));
                screenshot(w, "provider_pin_change");
                w->findChild<QPushButton*>("button1")->click();
            } else if (other) {
                other(w);
            }
        });
    }
    /// Signs with the card's key after a PIN typed on the PIN pad: true when the card took it.
    bool signsWithPinPad(const std::string& pin)
    {
        HCRYPTPROV prov = acquireCard();
        HCRYPTHASH hash = 0;
        if (!prov || !CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash))
            return false;
        CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0);
        // The typing is queued before the signature is asked for, because `signHash` only returns
        // once the PIN has been dealt with.
        keypad("pin " + pin);
        csp_test::Bytes signature;
        const DWORD rc = signHash(hash, signature);
        CryptDestroyHash(hash);
        return rc == 0;
    }
};

#ifndef QUILLBAY_PLAIN_READERS
TEST_F(CardActions, CardInformationShowsTheProvidersRecordOfTheCard)
{
    makeCard(2048, csp_test::kPinPadReader);
    // Queued before the action starts, since the test can't type while `runAction` is busy.
    keypad("pin 123456");
    auto frame = openFrame("KRN");
    LanguageTable& languages = frame->view()->languages();
    std::map<int, QString> shown;
    ui::setShownHook([&](QWidget* w) {
        if (auto* info = dynamic_cast<CDisplayCardInfo*>(w)) {
            for (int id : {1019, 1020, 1026, 1034, 1035, 1036, 1060})
                shown[id] = info->controlText(id);
            screenshot(w, "card_information");
            info->ok->click();
        }
    });
    runAction(*frame, 12);
    ui::setShownHook(nullptr);
    // Builds the expected line as the dialog does: the language's text with its %s, %u or %d
    // replaced by the value.
    auto formatted = [&languages](int format, const std::u16string& value) {
        return qs(languages.Text(format)).replace(QRegularExpression("%[sud]"), QString::fromStdU16String(value));
    };
    EXPECT_EQ(shown[1019], formatted(1403, u"400000000039"));
    EXPECT_EQ(shown[1020], formatted(1404, u"5000000000001"));
    EXPECT_EQ(shown[1026], formatted(1409, u"2048"));
    const csp_test::Bytes modulus = m_userKey.modulus();
    EXPECT_EQ(shown[1035].toStdString(), CardInfoHex(modulus.data(), modulus.size()));
    EXPECT_EQ(shown[1036].size(), 344);
}

TEST_F(CardActions, CardInformationWithoutCardSaysSo)
{
    auto frame = openFrame("KRN");
    QString cardId;
    // A start value that the dialog doesn't show: the empty text expected below can then only come
    // from the dialog, not from a hook that never ran.
    QString userId = "unchanged";
    ui::setShownHook([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            // A box without an OK button is rejected instead, so that it can't hold up the test.
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        } else if (auto* info = dynamic_cast<CDisplayCardInfo*>(w)) {
            cardId = info->controlText(1019);
            userId = info->controlText(1020);
            info->ok->click();
        } else if (w->objectName() == "Auth_DlgBox") {
            // the provider asks for a card: the user gives up with the dialog's Cancel
            QTest::qWait(200);
            // The click goes to the dialog itself at a fixed point, so it depends on the place of
            // Cancel in the dialog's layout.
            QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(430, 85));
        }
    });
    runAction(*frame, 12);
    ui::setShownHook(nullptr);
    EXPECT_EQ(cardId, qs(frame->view()->languages().Text(1402)));
    EXPECT_EQ(userId, "");
}

TEST_F(CardActions, PinChangeOnThePinPadReaderAndTheNewPinSigns)
{
    makeCard(1024, csp_test::kPinPadReader);
    auto frame = openFrame("WQZ");
    keypad("pin 123456");
    // The first line is the current PIN, this one the new PIN typed twice as the PIN pad asks. The
    // order of the two calls is the order of typing.
    keypad("pin 654321 654321");
    std::vector<std::string> boxes;
    ui::setShownHook([&boxes](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        }
    });
    runAction(*frame, 1); // the PIN change of the WQZ set
    ui::setShownHook(nullptr);
    EXPECT_NE(csp_test::readTrace().find("PIN successfully replaced"), std::string::npos);
    // The trace only shows what the provider reports; a signature made with the new PIN shows that
    // the card itself has changed.
    EXPECT_TRUE(signsWithPinPad("654321"));
}

TEST_F(CardActions, PinChangeWithoutTheProviderTellsSo)
{
    // no provider of that name on this machine
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography\\Defaults\\Provider", 0,
                            KEY_ALL_ACCESS, &key),
              0);
    // Without this key the provider can't be found by its name, so the PIN change must fail before
    // it reaches the card.
    RegDeleteTreeA(key, quillbay::kProviderName);
    RegCloseKey(key);
    auto frame = openFrame("KRN");
    std::vector<std::string> boxes;
    typedPins("123456", "975310", &boxes);
    runAction(*frame, 11);
    ui::setShownHook(nullptr);
    // Exactly one box: the failure is told once, by the control panel itself.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(QString::fromStdString(boxes[0]), qs(frame->view()->languages().Text(1301)));
}

TEST_F(CardActions, OwnCertificateIsInMyWithItsContainerAndExported)
{
    makeCard(1024, csp_test::kPinPadReader);
    keypad("pin 123456");
    // the card's certificate as the maker's CA issues it, for the card's container
    {
        namespace pki = testbed::pki;
        // the card's CA key under the name the export looks for, trusted by the machine
        const pki::Key& caKey = m_caKey;
        pki::CertSpec caSpec;
        caSpec.commonName = "Zorvak Certification Authority 3";
        caSpec.ca = true;
        caSpec.cardIdInSubject = false;
        const pki::Certificate ca = pki::issue(caSpec, caKey);
        // The machine's ROOT store is what makes the CA trusted, so the certificate issued below
        // has a valid chain.
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
        ASSERT_NE(root, nullptr);
        const csp_test::Bytes caDer = ca.der();
        ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, caDer.data(),
                                                     static_cast<DWORD>(caDer.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
        CertCloseStore(root, 0);
        pki::CertSpec spec;
        spec.commonName = "Test holder";
        spec.cardId = csp_test::kCardId;
        spec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), m_userId};
        // The serial comes back as the name of the exported file, in lower-case hex with its
        // leading zero: 01a23f.cer.
        spec.serial = 0x01A23F;
        m_userCert = pki::issue(spec, m_userKey, &ca, &caKey);
        const csp_test::Bytes der = m_userCert.der();
        // the registration service the provider asks hands it out (MY holds only the older one)
        startService();
        testbed::services::RegistrationScript script;
        // `der` is captured by value, because the script is used after this block has ended.
        script.userCertificate = [der](const testbed::services::RegistrationRequest&) { return der; };
        m_service->setScript(script);
    }
    // "Last" holds 1, so the subkey "1" is the one whose "Root" leads to the older suite, C:\WQZ5.
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kReinstallKey, "Last", 1);
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Reinstall\\1", "Root", "C:\\WQZ5");
    fs::create_directories(hostPath("C:\\WQZ5\\Data\\Keys\\ZorX509p\\5000000000001"));
    auto frame = openFrame("KRN");
    QString status;
    bool busyAtFirst = false;
    ui::setShownHook([&](QWidget* w) {
        if (auto* install = dynamic_cast<CInstallOwnCertificate*>(w)) {
            // Noted before the first wait: right after it is shown the dialog must already be
            // working, with Cancel disabled.
            busyAtFirst = install->busy() && !install->cancel->isEnabled();
            QTest::keyClick(install, Qt::Key_Escape); // ignored while the provider works
            // A provider slower than a minute fails the test with its trace; the dialog is closed
            // in every case, so a slow run never turns into the test program's time-out.
            const bool inTime = QTest::qWaitFor([install] { return !install->busy(); }, 60000);
            EXPECT_TRUE(inTime) << "the provider still works after 60 s; its trace:\n" << csp_test::readTrace();
            // A late provider gets three more minutes to finish, though the test has already
            // failed, so that the dialog can still be closed in the normal way.
            if (!inTime)
                QTest::qWaitFor([install] { return !install->busy(); }, 180000);
            status = install->status->text();
            screenshot(w, "own_certificate");
            if (install->busy())
                install->done(QDialog::Rejected); // the worker's late answer finds no dialog
            else
                install->cancel->click();
        }
    });
    runAction(*frame, 9);
    ui::setShownHook(nullptr);
    EXPECT_TRUE(busyAtFirst);
    EXPECT_EQ(status, qs(frame->view()->languages().Text(1102)));

    // the card's certificate is in the user's MY store, naming our provider and the container
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    const csp_test::Bytes der = m_userCert.der();
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        // Each call of the enumeration frees the context it is given, so a match must be
        // duplicated to outlive the loop. The sizes are compared first, which keeps `std::equal`
        // within the other certificate's bytes.
        if (cert->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), cert->pbCertEncoded))
            found = CertDuplicateCertificateContext(cert);
    }
    ASSERT_NE(found, nullptr);
    DWORD size = 0;
    // The first call only asks for the size, the second fills a buffer of that size.
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    // The names in this structure point into `buffer`, so it must stay unchanged while they are
    // read.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(wideToUtf8(info->pwszContainerName), csp_test::kCardId);
    EXPECT_EQ(wideToUtf8(info->pwszProvName), quillbay::kProviderName);
    CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    // and copied into the older suite's key folder of the user
    EXPECT_TRUE(fs::exists(hostPath("C:\\WQZ5\\Data\\Keys\\ZorX509p\\5000000000001\\01a23f.cer")));
}

#else
// ---- card actions in plain readers (a world without the maker's PIN pad) ------------------------------

class PlainReaderCardActions : public CardActions {};

TEST_F(PlainReaderCardActions, PinChangeThroughTheProvidersDialogOnAPlainReader)
{
    makeCard(1024, csp_test::kPlainReader);
    auto frame = openFrame("KRN");
    std::vector<std::string> boxes;
    typedPins("123456", "975310", &boxes);
    runAction(*frame, 11);
    ui::setShownHook(nullptr);
    EXPECT_EQ(boxes.size(), 1u); // the provider's own success message
    EXPECT_NE(csp_test::readTrace().find("PIN successfully replaced"), std::string::npos);
}

TEST_F(PlainReaderCardActions, OwnCertificateCancelledAtThePinClosesWithoutText)
{
    makeCard(1024, csp_test::kPlainReader);
    auto frame = openFrame("KRN");
    int pinDialogs = 0;
    bool leftOpen = false;
    ui::setShownHook([&](QWidget* w) {
        if (w->objectName() == "Auth_DlgBox") {
            // Counted to show that one Cancel is enough and the user isn't asked for the PIN a
            // second time.
            ++pinDialogs;
            auto* edit = w->findChild<QWidget*>("control1000");
            ASSERT_TRUE(QTest::qWaitFor([edit] { return edit->isEnabled(); }, 20000));
            QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(430, 85)); // the dialog's Cancel
        } else if (auto* install = dynamic_cast<CInstallOwnCertificate*>(w)) {
            // The dialog may be deleted while the wait below handles events; the guarded pointer
            // then turns null, where `w` and `install` would be left dangling.
            QPointer<QWidget> guard(w);
            (void)QTest::qWaitFor([guard] { return !guard || !guard->isVisible(); }, 60000);
            if (guard && guard->isVisible()) {
                leftOpen = true;
                ADD_FAILURE() << install->status->text().toStdString();
                // Closes the dialog after the failure is noted, as `runAction` would otherwise not
                // return.
                install->cancel->click();
            }
        }
    });
    runAction(*frame, 9); // returns once the dialog has ended
    ui::setShownHook(nullptr);
    EXPECT_EQ(pinDialogs, 1);
    EXPECT_FALSE(leftOpen);
    // A busy cursor set during the work must be taken back on the cancelled path too.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

#endif

} // namespace

int main(int argc, char** argv)
{
    unsetenv("TMP");
    unsetenv("TEMP");
    // The readers are chosen in the callback handed to the test runner; in the build without
    // QUILLBAY_PLAIN_READERS it is empty and the default readers stay.
    return win::testing::runWindowTests(argc, argv, [] {
#ifdef QUILLBAY_PLAIN_READERS
        // The maker's own PIN pad, when present, makes the provider refuse plain readers: this
        // program's card world has plain readers only.
        csp_test::chooseWorldReaders({testbed::world::defaultReaders()[0]});
#endif
    });
}
