// The PIN-pad reader migration against the testbed's private pcscd: a plain reader with the card,
// the maker's PIN pad plugged in and out while the migration runs, and a user who answers each
// dialog and message box. Each dialog leaves a picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <set>

#include "actions.h"
#include "card_world_fixture.h"
#include "language_table.h"
#include "offscreen_application.h"
#include "pin_pad_migration.h"
#include "smart_card_access.h"
#include "stand_ins.h"
#include "win/dialoghost.h"
#include "zorvak/trace.h"

using namespace quillbay;
namespace fs = std::filesystem;

namespace {

QApplication& application() { return quillbay::testing::offscreenApplication(); }

// The values are positions in the world's list of readers, so their order must match the setup in
// SetUpTestSuite().
enum Reader : std::size_t { kPlain, kPad };

/// What the user does in a dialog: the test's answer, given the dialog.
using Answer = std::function<void(QDialog*)>;

// The button is found by its object name. A name that the dialog lacks gives a null pointer and
// ends the test program with a crash, not with a failed check.
void click(QWidget* dialog, const char* button) { dialog->findChild<QPushButton*>(button)->click(); }
Answer ok() { return [](QDialog* d) { click(d, "IDOK"); }; }
Answer cancel() { return [](QDialog* d) { click(d, "IDCANCEL"); }; }
Answer type(const QString& pin)
{
    // The PIN is captured by value because the answer runs much later, when the dialog opens, and
    // the argument of type() is gone by then.
    return [pin](QDialog* d) {
        QTest::keyClicks(d->findChild<QLineEdit*>("control1082"), pin);
        click(d, "IDOK");
    };
}
/// New PIN and confirmation, pair after pair in the same dialog (it stays open after a refusal).
Answer typeNew(std::vector<std::pair<QString, QString>> attempts)
{
    return [attempts](QDialog* d) {
        for (const auto& [pin, confirmation] : attempts) {
            // Both edits are emptied before each attempt, so that text left from a refused one
            // cannot mix with the new one.
            for (const char* edit : {"control1089", "control1090"})
                d->findChild<QLineEdit*>(edit)->clear();
            QTest::keyClicks(d->findChild<QLineEdit*>("control1089"), pin);
            QTest::keyClicks(d->findChild<QLineEdit*>("control1090"), confirmation);
            click(d, "IDOK");
        }
    };
}
Answer typeNew(const QString& pin, const QString& confirmation) { return typeNew({{pin, confirmation}}); }

// Runs the migration with a simulated user. The hook set in SetUp() calls shown() for each window
// that opens; it notes the window in seen, takes a picture and runs the next answer queued for
// that dialog id. A test therefore puts cards into readers, fills answers, calls run() and
// compares seen and the final state with what it expects. Answers may also plug readers or move
// cards while the migration waits.
class Migration : public quillbay::testing::CardWorldTest {
protected:
    // The world with its two readers is started once and shared by the tests of the suite. A test
    // must therefore set up the cards and plugged readers it relies on.
    static void SetUpTestSuite()
    {
        testbed::world::Options options;
        options.readers.resize(2);
        options.readers[kPlain].name = "Zorvak Test Reader";
        options.readers[kPad].name = "Zorvak ZUZ8201 PIN Pad";
        options.readers[kPad].pinPad = options.readers[kPad].makerEscapes = true;
        options.readers[kPad].plugged = false; // the user has not connected the new reader yet
        world() = testbed::world::World::start(options);
        world()->exportToProcess();
    }

    void SetUp() override
    {
        CardWorldTest::SetUp();
        application();
        m_languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
        m_languages.SelectByCode("EN");
        fs::create_directories(SCREENSHOT_DIR);
        // The hook keeps a pointer to this fixture, so TearDown() has to remove it before the
        // object is gone.
        win::ui::setShownHook([this](QWidget* w) { shown(w); });
        // the run's trace, shown when a case fails
        m_logDir = machineRootPath() / "logs";
        fs::create_directories(m_logDir);
        // Folder and level are written before TraceInit(), so that the trace of the run lands
        // where TearDown() and the tests look for it.
        setRegString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", m_logDir.string() + "/");
        setRegDword(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel", 2);
        TraceSetModule(TRACE_MODULE_CONTROL_PANEL);
        TraceInit();
    }
    void TearDown() override
    {
        win::ui::setShownHook(nullptr);
        if (HasFailure()) {
            std::error_code ec;
            // With the error code a folder that cannot be read gives an empty loop instead of an
            // exception during the clean-up.
            for (const auto& f : fs::directory_iterator(m_logDir, ec)) {
                std::ifstream in(f.path());
                std::cout << f.path().filename() << ":\n" << in.rdbuf() << "\n";
            }
        }
    }
    fs::path m_logDir;

    /// Answers for the dialogs by id (176 ... 187), used in order; a dialog without an answer left
    /// is cancelled and fails the test. Message boxes are acknowledged.
    std::map<int, std::vector<Answer>> answers;
    /// What the user saw: dialog ids, "187 disconnect"/"187 connect", and "box: caption: text".
    std::vector<std::string> seen;

    bool run(LanguageTable* languages)
    {
        PPRMigrationCtrl migration(languages, nullptr);
        const bool result = migration.Run();
        // The state is copied because the migration object ends with this function, while the
        // tests ask for the state afterwards.
        m_finalState = migration.state();
        return result;
    }
    PPRMigrationState finalState() const { return m_finalState; }

    static testbed::card::ProfileSpec cardWithPin(const std::string& pin, int maxTries = 5)
    {
        testbed::card::ProfileSpec spec = cardSpec();
        spec.pin = pin;
        spec.maxTries = maxTries;
        return spec;
    }

    /// Verifies a PIN on the card in the plain reader, as the card layer does.
    static int verify(std::string pin)
    {
        // Gives 0 when the card accepts the PIN and 5 when it refuses a wrong one. A refused PIN
        // uses up one of the card's tries, so the number of calls matters.
        SmartCardAccess access;
        int tries = -1;
        std::string detail;
        return access.verifyPin(reader(kPlain), pin, tries, detail);
    }

    LanguageTable m_languages;

private:
    void shown(QWidget* w)
    {
        // A message box is a QDialog as well, so it has to be recognised first. Otherwise it would
        // be looked up among the numbered dialogs.
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            seen.push_back("box: " + box->windowTitle().toStdString() + ": " + box->text().toStdString());
            // named after its text: "box_your_password_has_been_changed", ...
            std::string name = "box_";
            // Characters other than letters and digits become underscores, which makes the text
            // usable as a file name. The first 60 characters are enough to tell the boxes apart.
            for (QChar c : box->text().left(60).toLower())
                name += c.isLetterOrNumber() ? static_cast<char>(c.toLatin1()) : '_';
            picture(w, name);
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        // The dialog id is the number that follows the first six characters of the object name.
        const int id = dialog->objectName().mid(6).toInt();
        std::string what = std::to_string(id);
        // Dialog 187 serves for two different warnings, so its property is added to the noted text
        // to tell them apart.
        if (id == 187)
            what += dialog->property("disconnect").toBool() ? " disconnect" : " connect";
        seen.push_back(what);
        std::string name = what;
        std::replace(name.begin(), name.end(), ' ', '_');
        picture(w, name);
        // the run's texts: never a PIN in the clear, never an empty window
        EXPECT_FALSE(dialog->windowTitle().isEmpty()) << what;
        // Checked as soon as the dialog opens, before the answer types anything.
        for (QLineEdit* edit : dialog->findChildren<QLineEdit*>())
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << what;
        auto& queue = answers[id];
        if (queue.empty()) {
            ADD_FAILURE() << "no answer for dialog " << what;
            // The dialog has to be closed here, or its event loop would wait for a user who never
            // acts and the test would hang.
            dialog->reject();
            return;
        }
        // The answer is copied and taken off the queue before it runs. A click inside it can open
        // a message box, which leads back into this function while the answer is still running.
        Answer answer = queue.front();
        queue.erase(queue.begin());
        answer(dialog);
    }
    void picture(QWidget* w, const std::string& name)
    {
        // A window seen again in the same test keeps its first picture.
        if (!m_pictures.insert(name).second)
            return;
        w->grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/quillbay_migration_" + name + ".png"));
    }

    PPRMigrationState m_finalState = PPRMigrationState::Starting;
    std::set<std::string> m_pictures;
};

const std::string kChanged = "box: Warning: Your password has been changed.";

TEST_F(Migration, FullRoadFromThePlainReaderToTheNewPinPad)
{
    insert(kPlain, cardWithPin("ABC123"));
    answers[176] = {ok()};
    answers[177] = {type("abc123")}; // the card takes letters in upper case
    // Four attempts in one dialog: five digits are too few, the second pair differs in its last
    // digit, the third contains a letter, and the fourth is accepted. The first three each bring
    // up one box, in the order listed in expected below.
    answers[178] = {typeNew({{"12345", "12345"}, {"24681357", "24681358"}, {"2468135A", "2468135A"},
                             {"24681357", "24681357"}})};
    bool bothSeen = false;
    // This answer returns without a click. It only changes the readers and leaves a timer behind,
    // since the dialog has to notice both changes itself while its event loop runs.
    answers[179] = {[&](QDialog* d) {
        // the user takes the card out, then connects the new reader; the dialog closes itself
        auto* dialog = static_cast<SwitchSmartCards*>(d);
        world()->removeCard(kPlain);
        world()->plugReader(kPad, true);
        // The dialog is the timer's parent, so the timer ends with it and cannot touch a dialog
        // that is gone.
        auto* watch = new QTimer(d);
        QObject::connect(watch, &QTimer::timeout, d, [&bothSeen, dialog, watch] {
            // both seen: Cancel goes grey while the dialog waits a moment before it closes
            if (dialog->cardRemovedSeen() && dialog->newReaderSeen() &&
                !dialog->findChild<QPushButton*>("IDCANCEL")->isEnabled() && !bothSeen) {
                bothSeen = true;
                watch->stop();
                EXPECT_EQ(dialog->findChild<QLabel*>("control1094")->property("picture").toInt(), 1108);
                EXPECT_EQ(dialog->findChild<QLabel*>("control1099")->property("picture").toInt(), 1106);
                EXPECT_TRUE(dialog->findChild<QLabel*>("control1097")->property("check").toBool());
                dialog->grab().save(QString(SCREENSHOT_DIR) + "/quillbay_migration_179_ready.png");
            }
        });
        watch->start(100);
    }};
    answers[180] = {[](QDialog* d) { click(d, "IDCANCEL"); }}; // its only button: Close
    EXPECT_TRUE(run(&m_languages));
    EXPECT_EQ(finalState(), PPRMigrationState::Finished);
    EXPECT_TRUE(bothSeen);
    const std::vector<std::string> expected = {
        "176", "177", "178", "box: Change PIN code: Your password must consist of 6 to 8 numbers.",
        "box: Change PIN code: Your two passwords do not match. Please try again",
        "box: Change PIN code: Your password must consist of 6 to 8 numbers.", kChanged, "179", "180"};
    EXPECT_EQ(seen, expected);
    std::string trace;
    // The trace may be spread over several files, so all of them are joined before the search.
    for (const auto& f : fs::directory_iterator(m_logDir)) {
        std::ifstream in(f.path());
        trace.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const char* line : {"PPRMigrationState::CheckingPPRConnection OK", "PPRMigrationState::CheckingTRConnection OK.",
                             "PPRMigrationState::CheckCardConnected OK.", "PPRMigrationCtrl::VerifyPin verifyPin OK.",
                             "PPRMigrationCtrl::_ModifyPin OK.", "PPRMigrationCtrl::Finished."})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    // The old PIN is looked for as it was typed and as the card takes it, and the new one as well.
    for (const char* pin : {"abc123", "ABC123", "24681357"})
        EXPECT_EQ(trace.find(pin), std::string::npos) << "a PIN in the trace";

    // the card now takes the new PIN, and only that
    world()->plugReader(kPad, false);
    // The card was taken out during the run, so it is loaded again from the file in which the
    // world keeps it, with the changed PIN.
    insert(kPlain, testbed::card::loadProfile(world()->cardPath("card" + std::to_string(kPlain))));
    // The old PIN is tried first and must fail, which costs one of the five tries and leaves
    // enough for the new one.
    EXPECT_EQ(verify("ABC123"), 5);
    EXPECT_EQ(verify("24681357"), 0);
}

TEST_F(Migration, DigitsOnlyPinGoesStraightToTheReaderSwitch)
{
    insert(kPlain, cardWithPin("123456"));
    // There is no answer for dialog 178 on purpose. If the migration asked for a new PIN although
    // this one is digits only, shown() would report a failure.
    answers[176] = {ok()};
    answers[177] = {type("123456")};
    answers[179] = {cancel()};
    EXPECT_TRUE(run(nullptr)) << "a cancel after the pre-checks is no failure";
    EXPECT_EQ(finalState(), PPRMigrationState::Stopped);
    EXPECT_EQ(seen, (std::vector<std::string>{"176", "177", "179"}));
}

TEST_F(Migration, WrongPinsAndAWrongLengthAskAgainABlockedCardEnds)
{
    struct Case {
        const char* what;
        int maxTries;
        std::vector<Answer> pins;
        std::vector<std::string> seen;
        PPRMigrationState state;
    } cases[] = {
        {"too short, then wrong, then right",
         5,
         {type("12345"), type("654321"), type("123456")},
         {"176", "177", "box: Error: The entered password is not 6, 7 or 8 characters long.", "177",
          "box: Error: You entered an incorrect password. Attention: you have 4 tries left!", "177", "179"},
         PPRMigrationState::Stopped},
        {"the last try fails: the card is blocked",
         1,
         {type("654321")},
         {"176", "177",
          "box: Error: Your Card is blocked. You entered 5 times a wrong password and need to order a new card."},
         PPRMigrationState::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new card, since the one before may be blocked or have fewer tries. The
        // card is taken out again at the end of the loop for the same reason.
        insert(kPlain, cardWithPin("123456", c.maxTries));
        seen.clear();
        answers[176] = {ok()};
        answers[177] = c.pins;
        answers[179] = {cancel()};
        EXPECT_TRUE(run(nullptr));
        EXPECT_EQ(finalState(), c.state);
        EXPECT_EQ(seen, c.seen);
        remove(kPlain);
    }
}

TEST_F(Migration, CardInTheNewPinPadShowsTheWrongReaderThenAsksAgain)
{
    // The profile is built once, so the same card moves from one reader to the other.
    const auto card = testbed::card::buildProfile(cardWithPin("123456"));
    // The insert-card dialog opens three times. After the first OK the card lies in the reader
    // that is not yet counted, so the dialog just opens again. The second OK leads to the
    // wrong-reader dialog 181, and the third finds the card in the plain reader and goes on to the
    // PIN.
    answers[176] = {[&](QDialog* d) {
                        // the user connects the new reader too early and puts the card into it
                        world()->plugReader(kPad, true);
                        insert(kPad, card);
                        click(d, "IDOK");
                    },
                    ok(), ok()};
    answers[181] = {[&](QDialog* d) {
        remove(kPad);
        insert(kPlain, card);
        // Cancel in this dialog does not stop the run; it leads back to the insert-card dialog,
        // where the card is now found.
        click(d, "IDCANCEL");
    }};
    answers[177] = {cancel()};
    EXPECT_TRUE(run(nullptr));
    // the reader list of the pre-checks holds only the plain reader: the new one counts from the
    // second look, after the insert-card dialog opened again
    EXPECT_EQ(seen, (std::vector<std::string>{"176", "176", "181", "176", "177"}));
    EXPECT_EQ(finalState(), PPRMigrationState::Stopped);
}

TEST_F(Migration, PreChecksWaitForTheUserAndTheirCancelEndsWithFalse)
{
    struct Case {
        const char* what;
        bool padPlugged, plainPlugged;
        std::vector<Answer> warnings;
        // What run() returns: false when the user cancels a warning of the pre-checks, true once
        // dialog 176 was reached, even if it is cancelled there.
        bool result;
        std::vector<std::string> seen;
    } cases[] = {
        {"new reader already connected: unplugged after the warning", true, true,
         {[](QDialog* d) {
              world()->plugReader(kPad, false);
              click(d, "IDOK");
          }},
         true, {"187 disconnect", "176"}},
        {"new reader already connected: the warning again after OK, then Cancel", true, true, {ok(), cancel()},
         false, {"187 disconnect", "187 disconnect"}},
        {"no plain reader: connected after the warning", false, false,
         {[](QDialog* d) {
              world()->plugReader(kPlain, true);
              click(d, "IDOK");
          }},
         true, {"187 connect", "176"}},
        {"no plain reader: Cancel", false, false, {cancel()}, false, {"187 connect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world()->plugReader(kPad, c.padPlugged);
        world()->plugReader(kPlain, c.plainPlugged);
        seen.clear();
        answers[187] = c.warnings;
        answers[176] = {cancel()};
        EXPECT_EQ(run(&m_languages), c.result);
        EXPECT_EQ(seen, c.seen);
        // Removes the answers that were not used, so that a cancel left for dialog 176 cannot
        // serve the next case.
        answers.clear();
    }
}

TEST_F(Migration, CancelAtEachDialogStopsTheRun)
{
    insert(kPlain, cardWithPin("PIN123"));
    // The card stays in the reader for all cases, so their order matters. Only the last case
    // changes the PIN; if it came earlier, the following ones would type pin123 on a card that
    // expects 123456.
    struct Case {
        const char* what;
        std::map<int, std::vector<Answer>> answers;
        std::vector<std::string> seen;
    } cases[] = {
        {"insert card", {{176, {cancel()}}}, {"176"}},
        {"current PIN", {{176, {ok()}}, {177, {cancel()}}}, {"176", "177"}},
        {"new PIN", {{176, {ok()}}, {177, {type("pin123")}}, {178, {cancel()}}}, {"176", "177", "178"}},
        {"reader switch", {{176, {ok()}}, {177, {type("pin123")}}, {178, {typeNew("123456", "123456")}}, {179, {cancel()}}},
         {"176", "177", "178", kChanged, "179"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        answers = c.answers;
        EXPECT_TRUE(run(nullptr));
        EXPECT_EQ(finalState(), PPRMigrationState::Stopped);
        EXPECT_EQ(seen, c.seen);
    }
    // Cancelling the reader switch does not undo the new PIN, as the card was already changed when
    // that dialog opened.
    EXPECT_EQ(verify("123456"), 0) << "the change of the last case was made";
}

TEST_F(Migration, SwitchDialogCountsTheOldReaderUnpluggedAsTheCardRemoved)
{
    insert(kPlain, cardWithPin("123456"));
    const std::string oldReader = reader(kPlain);
    // The dialog is run on its own here, without the migration around it, and is told the name of
    // the reader it has to watch.
    SwitchSmartCards dialog(nullptr, nullptr, oldReader);
    answers[179] = {[](QDialog*) {
        // The card is never taken out of the reader. Unplugging the reader with the card inside
        // has to count as the removal, or the dialog would wait for ever.
        world()->plugReader(kPlain, false); // the card stays in it
        world()->plugReader(kPad, true);
    }};
    // Starts at a value that is neither Accepted nor Rejected, so a dialog that never ran is
    // noticed.
    int result = -1;
    win::ui::runDialog([&] { return result = dialog.exec(); });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_TRUE(dialog.cardRemovedSeen());
    EXPECT_TRUE(dialog.newReaderSeen());
}

TEST_F(Migration, TheSevenActionDispatcherStartsItForId10)
{
    insert(kPlain, cardWithPin("123456"));
    answers[176] = {cancel()};
    // The dispatcher gives nothing back that could be checked, so the opened insert-card dialog is
    // the proof that the migration was started.
    RunWqzSetAction(10, m_languages, nullptr, "WQZ");
    EXPECT_EQ(seen, (std::vector<std::string>{"176"}));
}

TEST_F(Migration, PinDialogsKeepNoPinOnceTheyClosed)
{
    // the PIN leaves the dialog once, and nothing of it stays in the dialog's edits
    answers[177] = {type("abc123")};
    answers[178] = {typeNew("24681357", "24681357")};
    VerifyPinCode current(nullptr, nullptr);
    MigChangePin fresh(nullptr, nullptr);
    win::ui::runDialog([&] { return current.exec(); });
    win::ui::runDialog([&] { return fresh.exec(); });
    EXPECT_EQ(current.takePin(), "abc123");
    // The first call takes the PIN out of the dialog, so a second one finds nothing.
    EXPECT_EQ(current.takePin(), "");
    EXPECT_EQ(fresh.takePin(), "24681357");
    for (QDialog* d : std::initializer_list<QDialog*>{&current, &fresh})
        for (QLineEdit* edit : d->findChildren<QLineEdit*>())
            EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();

    // a PIN text is overwritten before it is let go
    std::string pin = "24681357-and-some-more-to-leave-the-small-buffer";
    const char* bytes = pin.data();
    const std::size_t size = pin.size();
    wipePin(pin);
    EXPECT_TRUE(pin.empty());
    // Looks at the old buffer after the string was emptied: all 48 bytes must be zero. This needs
    // wipePin() to keep the buffer, because the pointer would no longer be valid if the buffer
    // were released.
    EXPECT_EQ(std::count(bytes, bytes + size, '\0'), static_cast<long>(size));
}

} // namespace
