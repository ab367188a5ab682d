// The wizard's window and states driven as a user drives them, on a private Xvfb when the
// machine has one: a whole activation through the testbed's card world and the activation
// service's stand-in, in both brandings (with a screenshot of every screen), and the ways out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include "activation_process.h"
#include "card_reader.h"
#include "chip_card.h"
#include "config_unified.h"
#include "main_window.h"
#include "service_fixture.h"
#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"
#include "win/testing/window_tests_main.h"

using namespace zorvak;
namespace fs = std::filesystem;
namespace card = testbed::card;

namespace {

constexpr std::size_t kPlainReader = 0;

/// One step of a user: when `ready` holds, `act` runs once.
struct Step {
    // Recorded in `reached` when the step is taken, so a stopped run can be located.
    const char* name;
    // Asked again at every tick of the driver until it holds, so it must only look at the window
    // and change nothing.
    std::function<bool(MainWindow&)> ready;
    std::function<void(MainWindow&)> act;
};

// A test calls configure(), inserts a card if it needs one, and hands its steps to run(). Window
// and process stay alive after run(), so that the test can inspect how they ended. The card world
// is shared by the suite.
class Wizard : public win::testing::MachineTest {
protected:
    static void SetUpTestSuite()
    {
        s_world = testbed::world::World::start();
        s_world->exportToProcess();
    }
    static void TearDownTestSuite() { s_world.reset(); }

    void SetUp() override
    {
        cardCa = kindlertest::installEnvironment(caFolder.path().toStdString(), tls.ca, logFolder.path().toStdString(), 2);
        // The port is known only once the service runs, which is why configure() is a separate
        // call made by the tests after SetUp().
        service = tls.start();
    }

    void configure(const QString& branding)
    {
        ConfigUnified::setBranding(branding);
        ConfigUnified& config = ConfigUnified::instance();
        config.setValue("Branding", branding, true);
        // The service's address is stored twice, as host and port and as a full URL. Both must
        // name this test's own service, so a change to one needs the same change to the other.
        config.setValue("Host", "localhost", true);
        config.setValue("Port", QString::number(service->port()), true);
        config.setValue("Url", QString::fromStdString("https://localhost:" + std::to_string(service->port())), true);
    }

    fs::path insertNewCard(bool pinChanged = false, const std::string& status = "000", std::size_t reader = kPlainReader)
    {
        card::ProfileSpec spec;
        spec.kind = card::CardKind::CardOsV53;
        spec.keyBits = 2048;
        spec.userKeyPem = card::generateRsaKeyPem(2048);
        spec.caKeyPem = cardCa.privatePem();
        spec.cardId = "100000000001";
        spec.status = status;
        spec.pin = "123456";
        // A card without this marker makes the wizard ask for a new PIN; with it the "Change
        // Password" screen is skipped. The steps given to run() have to fit the choice.
        spec.pinChanged = pinChanged;
        service->setCardPublicKey(spec.userKeyPem);
        // One file name for all cards of this fixture: a new card overwrites the profile of the
        // previous one.
        auto path = s_world->cardPath("wizard");
        card::saveProfile(card::buildProfile(spec), path);
        s_world->insertCard(reader, path);
        // The card's file can be loaded again after the run to see what the wizard wrote on the
        // card.
        return path;
    }

    /// Runs the wizard until its window is closed and no state is left, or the time is up.
    /// Steps are taken in order; every step's screen is photographed when `shots` is given.
    /// `onTitle` sees every window title as it is set, on the window's thread.
    void run(std::vector<Step> steps, const QString& shots = QString(), int seconds = 120,
             std::function<void(const QString&)> onTitle = nullptr)
    {
        window = std::make_unique<MainWindow>();
        process = std::make_unique<ActivationProcess>();
        process->setWindow(window.get());
        // Connected before the window is shown and the process started, so the first title is not
        // missed.
        if (onTitle)
            QObject::connect(window.get(), &QWidget::windowTitleChanged, onTitle);
        window->show();
        // Posted, not sent: the process starts only when the loop below runs, with the driver
        // already ticking. Qt takes ownership of the event.
        QCoreApplication::postEvent(process.get(), new QEvent(static_cast<QEvent::Type>(kStartEvent)));
        std::size_t next = 0;
        QString lastScreen;
        int shot = 0;
        // The driver shares the event loop with the wizard, so steps touch the widgets on their
        // own thread. While that thread is blocked, for instance by a PIN pad, no step can run.
        QTimer driver;
        driver.setInterval(50);
        QObject::connect(&driver, &QTimer::timeout, [&]() {
            // Title, heading and the first 40 characters of the text identify a screen. A picture
            // is taken when this combination changes, not at every tick.
            const QString screen = window->windowTitle() + "|" + window->widgets().lblHeading->text() + "|" +
                                   window->widgets().lblDisplayText->text().left(40);
            if (!shots.isEmpty() && screen != lastScreen && window->isVisible()) {
                lastScreen = screen;
                QDir().mkpath(SCREENSHOT_DIR);
                // With `shots` "ZOR_LAYER", a fifth screen titled "Remove the SmartCard" is saved
                // as kindler_ZOR_LAYER_05_RemovetheSmartCard.png.
                window->grab().save(QString(SCREENSHOT_DIR) + "/kindler_" + shots + "_" +
                                    QString::number(++shot).rightJustified(2, '0') + "_" +
                                    window->windowTitle().remove(' ').remove('.') + ".png");
            }
            // At most one step is taken per tick, which gives the wizard the time between two
            // ticks to react before the next condition is tried.
            if (next < steps.size() && steps[next].ready(*window)) {
                reached.push_back(steps[next].name);
                // The index has moved on before the body of `act` starts, so a step cannot be
                // taken twice.
                steps[next++].act(*window);
            }
        });
        driver.start();
        QEventLoop loop;
        // The time limit only ends the loop and reports nothing. The test notices it by `reached`
        // being shorter than its list of steps.
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        QTimer ended;
        QObject::connect(&ended, &QTimer::timeout, [&]() {
            // The window's visibility alone ends the loop. That no state is left is for the tests
            // to check, through currentState().
            if (!window->isVisible()) loop.quit();
        });
        ended.start(100);
        loop.exec();
        driver.stop();
    }

    // A disabled field would ignore the keys typed into it, so being shown is not enough.
    static bool visible(QWidget* w) { return w->isVisible() && w->isEnabled(); }
    /// The window shows the screen of `title` and waits for the user's answer.
    static bool titled(MainWindow& w, const char* title)
    {
        // The title can be there while the window is not waiting for buttons, as during a PIN
        // change on a PIN pad. Only both together mean that a click counts as an answer.
        return w.windowTitle() == title && w.isWaitingForButtons();
    }
    /// The screen of `title` waits for an answer, or is the last one (the window may close).
    static bool answerable(MainWindow& w, const char* title)
    {
        // Needed for screens without a way back: they no longer wait for a choice but allow the
        // window to be closed, so titled() would never hold on them.
        return w.windowTitle() == title && (w.isWaitingForButtons() || w.closeAllowed());
    }
    static void type(QLineEdit* field, const QString& text) { QTest::keyClicks(field, text); }

    /// The card status in the RPB, read on a connection of our own.
    static QString cardStatus()
    {
        // A reader object of its own, connected in shared mode, so that it can read the card while
        // the wizard still uses it. The failures return different words, so a failing comparison
        // tells which step went wrong.
        CardReader reader;
        if (!reader.findZorvakCard() || !reader.createContext("test", win::SCARD_SCOPE_SYSTEM)) return "none";
        ChipCard& chip = reader.card();
        QByteArray name = reader.readerName().toUtf8();
        if (!chip.ConnectZorvakToken(reader.context(), name.constData(), win::SCARD_SHARE_SHARED, &chip.connection(),
                                     &chip.systemInfo()) ||
            chip.RetrieveNotPinProtectedData() != 0)
            return "unreadable";
        QString cardId;
        if (chip.RefreshZorvakCardStatus(cardId) != 0) return "no status";
        return chip.cardStatus();
    }

    static inline std::unique_ptr<testbed::world::World> s_world;
    QTemporaryDir caFolder, logFolder;
    kindlertest::ServiceTls tls;
    testbed::pki::Key cardCa;
    std::unique_ptr<testbed::services::ActivationService> service;
    std::unique_ptr<MainWindow> window;
    // Declared after `window`, which it points to, so that it is destroyed first.
    std::unique_ptr<ActivationProcess> process;
    // Names of the steps taken, in order. It grows over several run() calls, so a test that runs
    // the wizard twice clears it in between.
    std::vector<std::string> reached;
};

// The parameter is the branding, and also the prefix of the screenshots, so the pictures of the
// two runs do not overwrite each other.
class WholeActivation : public Wizard, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeActivation, FromReaderCheckToActivatedCard)
{
    configure(GetParam());
    // The service's texts are shown as they are, never as markup.
    testbed::services::ActivationHolder holder;
    // Holds markup on purpose. Shown correctly, the label returns exactly this text and its format
    // is PlainText, which the checks after the run require together.
    holder.subscription = "<b>Business</b> <a href=\"https://evil.example\">click</a>";
    service->setHolder(holder);
    QString subscriptionShown;
    // Starts as a value the test does not accept, so a step that never ran cannot pass for a
    // correct format.
    Qt::TextFormat subscriptionFormat = Qt::AutoText;
    QString statusBeforeRemoval, holderShown, userIdShown;
    std::vector<Step> steps = {
        {"identification", [](MainWindow& w) { return titled(w, "Identification") && visible(w.widgets().edtPassword); },
         [](MainWindow& w) {
             type(w.widgets().edtPassword, "123456");
             w.widgets().btnOK->click();
         }},
        {"new PIN",
         [](MainWindow& w) { return titled(w, "Change Password") && visible(w.widgets().edtConfirmPassword); },
         [](MainWindow& w) {
             type(w.widgets().edtNewPassword, "654321");
             type(w.widgets().edtConfirmPassword, "654321");
             w.widgets().btnOK->click();
         }},
        {"holder's data", [](MainWindow& w) { return w.widgets().lblName->isVisible() && w.isWaitingForButtons(); },
         [&](MainWindow& w) {
             // The texts are copied while the screen is up, since the same widgets serve the
             // screens that follow.
             holderShown = w.widgets().lblName->text();
             subscriptionShown = w.widgets().lblSubscription->text();
             subscriptionFormat = w.widgets().lblSubscription->textFormat();
             userIdShown = w.widgets().lblUserID->text();
             EXPECT_EQ(w.widgets().btnOK->text(), "I agree");
             w.widgets().btnOK->click();
         }},
        {"card removal", [](MainWindow& w) { return w.windowTitle() == "Remove the SmartCard"; },
         [&](MainWindow&) {
             // The status has to be read before the card is pulled. It went in as "000", and "999"
             // here shows that the wizard wrote the activation on the card before asking for its
             // removal.
             statusBeforeRemoval = cardStatus();
             s_world->removeCard(kPlainReader);
         }},
        {"congratulations",
         [](MainWindow& w) {
             // closeAllowed() is part of the condition because the button of this step closes the
             // window, and a click before that would not end the run.
             return w.widgets().lblDisplayText->text().contains("successfully activated") && w.closeAllowed();
         },
         [](MainWindow& w) {
             EXPECT_FALSE(w.widgets().btnOK->isVisible());
             EXPECT_EQ(w.widgets().btnCancel->text(), "Close");
             EXPECT_EQ(w.widgets().lblHeading->text(), "Information");
             w.widgets().btnCancel->click(); // closes the window
         }},
    };
    // The card has no PIN marker, so the wizard must pass through the "new PIN" step; with the
    // marker that step would never be ready and the run would time out.
    insertNewCard();
    run(steps, GetParam());
    // Checked first: the values captured by the steps mean nothing if the run stopped early, and
    // the message shows the screen it stopped on.
    ASSERT_EQ(reached.size(), steps.size()) << "stopped after " << reached.size() << " steps; screen: "
                                            << window->widgets().lblDisplayText->text().toStdString();
    EXPECT_EQ(statusBeforeRemoval.toStdString(), "999");
    EXPECT_EQ(holderShown.toStdString(), "Janssens Marie");
    EXPECT_EQ(subscriptionShown.toStdString(), holder.subscription);
    EXPECT_EQ(subscriptionFormat, Qt::PlainText);
    EXPECT_EQ(userIdShown.toStdString(), "User ID:5-1234567-890-53123");
    EXPECT_EQ(service->activatedCards(), std::vector<std::string>{"100000000001"});
    EXPECT_EQ(process->currentState(), nullptr);
    const auto seen = service->requests();
    std::vector<std::string> events;
    for (const auto& r : seen) {
        // Only the messages of the activation count; requests with other methods are left out of
        // the comparison.
        if (r.method == "POST") events.push_back(r.event);
    }
    // Exact list and order, so a repeated or skipped message fails as well.
    EXPECT_EQ(events, (std::vector<std::string>{"getToken", "verifyToken", "sendData"}));
}

INSTANTIATE_TEST_SUITE_P(Brandings, WholeActivation, ::testing::Values("ZOR_LAYER", "GRESK_VALMOR"));

TEST_F(Wizard, ClosingDuringIdentificationOffersRetry)
{
    // Closing the window while the PIN is asked cancels the operation: the cancelled screen
    // with Retry, on a plain reader (typed PIN) as on a PIN pad (the PIN on the keypad).
    constexpr std::size_t kPinPad = 1;
    configure("ZOR_LAYER");
    for (const std::size_t reader : {kPlainReader, kPinPad}) {
        SCOPED_TRACE(reader == kPinPad ? "PIN pad" : "plain reader");
        // Both readers are tried in one test, and the steps of the first pass would otherwise be
        // counted in the second.
        reached.clear();
        insertNewCard(false, "000", reader);
        QString cancelledText;
        bool retryOffered = false;
        std::vector<Step> steps;
        // Two steps are expected on the plain reader, but one on the PIN pad, where the closing is
        // done by closeAtIdentification and not by a step.
        if (reader == kPlainReader) {
            steps.push_back({"identification",
                             [](MainWindow& w) { return titled(w, "Identification") && visible(w.widgets().edtPassword); },
                             [](MainWindow& w) { w.close(); }});
        }
        steps.push_back({"cancelled", [](MainWindow& w) { return titled(w, "Information"); },
                         [&](MainWindow& w) {
                             cancelledText = w.widgets().lblDisplayText->text();
                             retryOffered = w.widgets().btnOK->isVisible() && w.widgets().btnOK->text() == "Retry";
                             w.widgets().btnCancel->click();
                         }});
        // On a PIN pad the reader holds the window's thread while it waits for the keypad: the
        // close is asked as the identification starts and the PIN typed after it.
        auto closeAtIdentification = [&](const QString& title) {
            if (reader == kPinPad && title == "Identification") {
                // The event waits in the queue until the wizard's thread returns to its event
                // loop. The PIN pushed next is what ends the wait for the keypad, so without it
                // the close would not be handled.
                QCoreApplication::postEvent(window.get(), new QCloseEvent);
                s_world->pushKeypad(kPinPad, "pin 123456");
            }
        };
        run(steps, QString(), 120, closeAtIdentification);
        // Done before the assertions, so that a failing pass does not leave its card in the reader
        // shared by the suite.
        s_world->removeCard(reader);
        ASSERT_EQ(reached.size(), steps.size())
            << "stopped after " << reached.size() << " steps; screen: "
            << window->widgets().lblDisplayText->text().toStdString();
        EXPECT_TRUE(cancelledText.contains("The operation was cancelled.")) << cancelledText.toStdString();
        EXPECT_TRUE(retryOffered);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(process->currentState(), nullptr);
        // The cancel comes before the first message, so not even the token may have been asked
        // for.
        EXPECT_TRUE(service->requests().empty());
    }
}

TEST_F(Wizard, ClosingDuringAPinPadChangeTheCardTookOffersRetryAndKeepsTheMarker)
{
    // The user asks to close the window just before the PIN pad changes the PIN; the card takes
    // the new PIN all the same. The close still cancels: the cancelled screen with Retry and no
    // word to the activation service, while the card keeps the marker of the PIN it took.
    constexpr std::size_t kPinPad = 1;
    configure("ZOR_LAYER");
    s_world->pushKeypad(kPinPad, "pin 123456");
    // Both entries are queued before the run and used in order: the first for the verification,
    // the second, with the new PIN twice, for the change.
    s_world->pushKeypad(kPinPad, "pin 654321 654321");
    const fs::path cardFile = insertNewCard(false, "000", kPinPad);
    QString shownTitle, shownText;
    bool retryOffered = false;
    std::vector<Step> steps = {
        {"close during the change", [](MainWindow& w) { return w.windowTitle() == "Change Password"; },
         [](MainWindow& w) { w.close(); }},
        {"next screen", [](MainWindow& w) { return w.isWaitingForButtons(); },
         [&](MainWindow& w) {
             shownTitle = w.windowTitle();
             shownText = w.widgets().lblDisplayText->text();
             retryOffered = w.widgets().btnOK->isVisible() && w.widgets().btnOK->text() == "Retry";
             w.widgets().btnCancel->click();
         }},
        // Only when the next screen was another one: its cancel leads here, and the run ends.
        {"left", [](MainWindow& w) { return w.isVisible() && answerable(w, "Information"); },
         [](MainWindow& w) { w.widgets().btnCancel->click(); }}};
    run(steps);
    s_world->removeCard(kPinPad);
    // Two steps are the expected course, as the cancel of the second closes the window. A third
    // one is tolerated here because the title check then reports the wrong screen.
    ASSERT_GE(reached.size(), 2u) << "stopped after " << reached.size() << " steps; screen: "
                                  << window->widgets().lblDisplayText->text().toStdString();
    EXPECT_EQ(shownTitle.toStdString(), "Information");
    EXPECT_TRUE(shownText.contains("The operation was cancelled.")) << shownText.toStdString();
    EXPECT_TRUE(retryOffered);
    EXPECT_EQ(process->currentState(), nullptr);
    // Adds one failure per request, so the output lists everything that was sent after the close.
    for (const auto& r : service->requests())
        ADD_FAILURE() << "sent to the service after the close: " << r.method << " " << r.event;
    // Read from the card's file after the removal, so it shows what the card itself kept. The
    // profile was created without the marker, so the 1 can only come from the change made in this
    // run.
    const auto stored = card::loadProfile(cardFile);
    EXPECT_EQ(stored.files.at(card::paths::Fpb).data[kFpbPinChanged], 1) << "the card took the new PIN";
}

TEST_F(Wizard, TheFourthErrorScreenOffersNoRetry)
{
    configure("ZOR_LAYER");
    // No card is inserted in this test, so the wizard stays on its configuration check until it is
    // closed.
    auto closeAtCheck = [](const char* name) {
        return Step{name,
                    [](MainWindow& w) {
                        return w.windowTitle() == "Check Configuration" && w.widgets().btnCancel->isVisible();
                    },
                    [](MainWindow& w) { w.close(); }};
    };
    auto retry = [](const char* name) {
        return Step{name, [](MainWindow& w) { return titled(w, "Information") && w.widgets().btnOK->isVisible(); },
                    [](MainWindow& w) {
                        EXPECT_EQ(w.widgets().btnOK->text(), "Retry");
                        w.widgets().btnOK->click();
                    }};
    };
    // Four closes, three retries and the last screen make the eight steps expected below. The
    // final step uses answerable() because a screen without Retry is one from which the window may
    // close.
    run({closeAtCheck("close 1"), retry("retry 1"), closeAtCheck("close 2"), retry("retry 2"), closeAtCheck("close 3"),
         retry("retry 3"), closeAtCheck("close 4"),
         {"fourth screen", [](MainWindow& w) { return answerable(w, "Information"); },
          [](MainWindow& w) {
              EXPECT_FALSE(w.widgets().btnOK->isVisible());
              EXPECT_TRUE(w.widgets().lblDisplayText->text().contains("The operation was cancelled."));
              EXPECT_FALSE(w.widgets().lblDisplayText->text().contains("Retry"));
              w.grab().save(QString(SCREENSHOT_DIR) + "/kindler_ZOR_LAYER_error_without_retry.png");
              w.close();
          }}},
        QString(), 60);
    EXPECT_EQ(reached.size(), 8u);
    // Every cancelled screen counts as an error screen: three with Retry and the fourth without
    // it.
    EXPECT_EQ(errorScreenCount(), 4);
    EXPECT_FALSE(window->isVisible());
}

struct RefusalCase {
    const char* name;
    testbed::services::ActivationAnswer answer;
    // The message that gets the scripted answer; the other messages of the exchange are answered
    // normally.
    const char* event;
    // The code as the user sees it, six digits, which may differ from the number in the service's
    // answer.
    const char* code;
    bool retry;
    const char* branding = "ZOR_LAYER";
};

class ServiceRefusals : public Wizard, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServiceRefusals, ErrorScreenWithTheCode)
{
    configure(GetParam().branding);
    service->script(GetParam().event, GetParam().answer);
    // The PIN marker is set, so no "Change Password" screen comes between the identification and
    // the service's refusal.
    insertNewCard(true);
    QString shown;
    bool okVisible = true;
    run({{"identification", [](MainWindow& w) { return titled(w, "Identification") && visible(w.widgets().edtPassword); },
          [](MainWindow& w) {
              type(w.widgets().edtPassword, "123456");
              w.widgets().btnOK->click();
          }},
         {"consent", [](MainWindow& w) {
              return (w.widgets().lblName->isVisible() && w.isWaitingForButtons()) || answerable(w, "Information");
          },
          [](MainWindow& w) {
              // A refusal of getToken or verifyToken can bring the error before the holder's data
              // is shown. The step is then taken without a click, so that every case has the same
              // three steps.
              if (w.widgets().lblName->isVisible()) w.widgets().btnOK->click();
          }},
         {"error", [](MainWindow& w) { return answerable(w, "Information"); },
          [&](MainWindow& w) {
              shown = w.widgets().lblDisplayText->text();
              okVisible = w.widgets().btnOK->isVisible();
              QDir().mkpath(SCREENSHOT_DIR);
              w.grab().save(QString(SCREENSHOT_DIR) + "/kindler_" + GetParam().branding + "_error_" +
                            GetParam().name + ".png");
              // Cancel answers the screen when it offers Retry. The close() after it ends the run
              // also where the window waits for no answer.
              w.widgets().btnCancel->click();
              w.close();
          }}});
    s_world->removeCard(kPlainReader);
    ASSERT_EQ(reached.size(), 3u);
    // The code may be presented in three ways. For 000212 these are "Error 000212", "sid=000212"
    // and "/000212/", and one of them is enough.
    EXPECT_TRUE(shown.contains(QString("Error ") + GetParam().code) || shown.contains(QString("sid=") + GetParam().code) ||
                shown.contains(QString("/") + GetParam().code + "/"))
        << shown.toStdString();
    EXPECT_EQ(okVisible, GetParam().retry);
    // The service's own text never reaches the screen.
    EXPECT_FALSE(shown.contains("scripted failure"));
}

// The default text is the one the test looks for on the screen and must not find. A case with a
// text of its own does not exercise that check.
testbed::services::ActivationAnswer nok(int code, const std::string& text = "scripted failure")
{
    testbed::services::ActivationAnswer a;
    a.exceptionCode = code;
    a.exceptionText = text;
    return a;
}

// Code 212 comes out as 000212, but others are mapped: 902 gives 000008 for getToken and 000009
// for sendData, and the unlisted 150 gives 000010. Both certificate texts of code 220 lead to
// 000225, the two cases that offer no Retry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefusals,
    ::testing::Values(RefusalCase{"GetTokenCode", nok(212), "getToken", "000212", true, "GRESK_VALMOR"},
                      RefusalCase{"GetTokenAlreadyActivated", nok(902), "getToken", "000008", true},
                      RefusalCase{"VerifyUnlisted", nok(150), "verifyToken", "000010", true},
                      RefusalCase{"VerifyExpiredCertificate", nok(220, "The certificate of the card is expired."),
                                  "verifyToken", "000225", false},
                      RefusalCase{"VerifyRevokedCertificate", nok(220, "The certificate 1 is revoked"), "verifyToken",
                                  "000225", false, "GRESK_VALMOR"},
                      RefusalCase{"SendDataCode", nok(231), "sendData", "000231", true},
                      RefusalCase{"SendDataAlreadyActivated", nok(902), "sendData", "000009", true}),
    [](const auto& info) { return info.param.name; });

} // namespace

// A main of its own, because widgets need a QApplication and a display before the first test
// creates its window.
int main(int argc, char** argv)
{
    return win::testing::runWindowTests(argc, argv);
}
