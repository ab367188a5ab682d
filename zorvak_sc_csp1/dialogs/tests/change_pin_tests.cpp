// The new-PIN dialog and its rules: digits or any characters by contract type, lengths,
// confirmation, bytes outside ASCII, the texts of the caller, and the change on the card.
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>

#include <gtest/gtest.h>

#include "dialog_script.h"
#include "fake_services.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/secret_edit.h"

using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;

namespace {

// The dialog's controls are found by object name: "control1000" is the first PIN field and
// "control1040" the confirmation. The result is null when the dialog has no such field.
SecretEdit* field(QDialog* d, int id)
{
    return d->findChild<SecretEdit*>(QString("control%1").arg(id));
}

/// What a field holds (its owner's view, as the dialog reads it).
std::string contentOf(const SecretEdit* edit)
{
    // One byte more than the capacity, zeroed beforehand, keeps the text terminated even when the
    // field is full.
    char text[SecretEdit::kCapacity + 1] = {};
    edit->copyTo(text, SecretEdit::kCapacity);
    return text;
}

/// What the user does in the dialog: type into the first and second field (UTF-8 text), then
/// press OK (not when `second` is nullptr), or press Cancel.
struct Entry {
    // Input is UTF-8 while the resulting PIN is Windows-1252: the two bytes C3 A9 typed here come
    // out as the single byte E9.
    const char* first;
    const char* second;
    bool cancel = false;
};

/// Types text key by key, characters outside ASCII included (as a keyboard layout would give them).
void typeText(QWidget* edit, const QString& text)
{
    for (QChar c : text) {
        // The character travels as the event's text, so no key code is needed. sendEvent returns
        // after the field has handled the key, so a refusal and its message box are over before
        // the next character is sent.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &release);
    }
}

// One row of the rules table. The rounds are played in the same dialog, so a later round starts
// from whatever the earlier one left in the fields.
struct RuleCase {
    const char* name;
    const char* contractType;
    std::vector<Entry> entries; // one round each, the last one must end the dialog
    // 0 when a new PIN was accepted, 1 when the dialog was cancelled; newPin is compared for 0
    // alone.
    int result;
    const char* newPin; // Windows-1252
    std::vector<std::pair<std::string, std::string>> boxes; // caption, text
    // Empty means that this is not checked.
    std::string firstAfterLastRound;
};

class NewPinRules : public win::testing::MachineTest {
protected:
    FakeServices services;
};

TEST_F(NewPinRules, TheRulesTable)
{
    const std::string T1 = kPinRuleDigits;
    const std::string T2 = kPinRuleLength;
    const std::string T3 = kPinRuleMismatch;
    const std::string D = kRuleCaption;
    const std::string D2 = kRuleCaptionSecondField;
    // Unlisted contract types take six to eight digits: 12345 is refused, 123456 and 12345678
    // pass, and a ninth digit is refused while typing. Listed types allow other characters too.
    // When the ninth digit falls in the second field, that field is emptied after the first box,
    // so the following OK compares 12345678 with nothing and brings the mismatch box as well.
    const RuleCase cases[] = {
        {"digits", "OTHERBANK", {{"246810", "246810"}}, 0, "246810", {}, ""},
        {"eight digits", "OTHERBANK", {{"12345678", "12345678"}}, 0, "12345678", {}, ""},
        {"letters and marks for a listed contract type", "harnik_tesq_harnik", {{"aB!c.d?", "aB!c.d?"}}, 0, "aB!c.d?",
         {}, ""},
        {"a letter for another contract type is refused at once", "OTHERBANK", {{"12a", nullptr}, {"", "", true}}, 1, "",
         {{D, T1}}, ""},
        {"a byte outside ASCII is no digit", "OTHERBANK", {{"12345\xC3\xA9", nullptr}, {"", "", true}}, 1, "", {{D, T1}}, ""},
        {"a byte outside ASCII for a listed contract type", "HARNIK", {{"caf\xC3\xA9s!", "caf\xC3\xA9s!"}}, 0,
         "caf\xE9s!", {}, ""},
        {"a ninth character empties the first field", "OTHERBANK", {{"123456789", nullptr}, {"", "", true}}, 1, "",
         {{D, T1}}, ""},
        {"a ninth character for a listed contract type", "HARNIK", {{"abcdefghi", nullptr}, {"", "", true}}, 1, "",
         {{D, T2}}, ""},
        {"a ninth character in the second field, then OK on the emptied field", "OTHERBANK",
         {{"12345678", "123456789"}, {"", "", true}}, 1, "", {{D2, T1}, {D, T3}}, ""},
        {"different lengths", "OTHERBANK", {{"123456", "1234567"}, {"", "", true}}, 1, "", {{D, T3}}, ""},
        {"one digit differs", "OTHERBANK", {{"123456", "123457"}, {"654321", "654321"}}, 0, "654321", {{D, T3}}, ""},
        {"five characters keep the text", "OTHERBANK", {{"12345", ""}, {"", "", true}}, 1, "", {{D, T1}}, "12345"},
        {"five characters, listed contract type", "HARNIK", {{"abcde", ""}, {"", "", true}}, 1, "", {{D, T2}}, ""},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string firstAfter;
        DialogScript script([&](QDialog* d) {
            // A failed ASSERT leaves just this lambda; DialogScript then closes the dialog so that
            // the call below returns.
            ASSERT_EQ(d->objectName(), "ChPin_DlgBox");
            for (const Entry& e : c.entries) {
                if (e.cancel) {
                    // Read before pressing Cancel, while the dialog and its fields still exist.
                    firstAfter = contentOf(field(d, 1000));
                    d->findChild<QPushButton*>("button2")->click();
                    return;
                }
                typeText(field(d, 1000), QString::fromUtf8(e.first));
                // No second text means that the rule box is expected during typing, so OK is not
                // pressed. An empty string is different: it leaves the second field empty and does
                // press OK.
                if (e.second == nullptr) {
                    continue;
                }
                typeText(field(d, 1040), QString::fromUtf8(e.second));
                d->findChild<QPushButton*>("button1")->click();
            }
        });
        DialogConnection connection;
        // Eight characters and the terminator. The buffer is filled with x so that the string
        // comparison also proves that the terminator was written.
        char newPin[9];
        std::memset(newPin, 'x', sizeof(newPin));
        EXPECT_EQ(ChangePinDialog(c.contractType, nullptr, connection, newPin), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(newPin, c.newPin);
        }
        const auto boxes = script.boxes();
        // Stops here on a different count, because the loop below indexes both lists together.
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].caption, c.boxes[i].first);
            EXPECT_EQ(boxes[i].text, c.boxes[i].second);
        }
        if (!c.firstAfterLastRound.empty()) {
            EXPECT_EQ(firstAfter, c.firstAfterLastRound);
        }
    }
}

TEST_F(NewPinRules, MismatchEmptiesBothFields)
{
    bool emptied = false;
    DialogScript script([&](QDialog* d) {
        QTest::keyClicks(field(d, 1000), "123456");
        QTest::keyClicks(field(d, 1040), "1234567");
        d->findChild<QPushButton*>("button1")->click();
        // click() returns after the mismatch box has been answered, so the fields already show the
        // outcome here.
        emptied = field(d, 1000)->length() == 0 && field(d, 1040)->length() == 0;
        d->findChild<QPushButton*>("button2")->click();
    });
    DialogConnection connection;
    char newPin[9] = {};
    EXPECT_EQ(ChangePinDialog("OTHERBANK", nullptr, connection, newPin), 1);
    EXPECT_TRUE(emptied);
    // The buffer started zeroed, so a cancelled dialog must not have left a PIN in it.
    EXPECT_EQ(newPin[0], '\0');
}

TEST_F(NewPinRules, TheCallersTextsAreShown)
{
    struct Case {
        // A std::string with an explicit length, since the block holds several texts separated by
        // zero bytes. The first row's 54 leaves out the last zero, which data() supplies.
        std::string block;
        const char* title;
        const char* first;
        const char* ok;
    };
    const std::string long200(200, 'L');
    const Case cases[] = {
        {std::string("Nouveau code\0Nouveau PIN :\0Confirmez :\0Valider\0Annuler\0", 54), "Nouveau code", "Nouveau PIN :",
         "Valider"},
        {std::string("Titre\0\0", 7), "Titre", "New PIN :", "OK"},
        {std::string("\0", 1), "", "New PIN :", "OK"},
        {long200 + std::string("\0\0", 2), nullptr, "New PIN :", "OK"},
    };
    for (const Case& c : cases) {
        const PinChangeTexts t = ReadPinChangeTexts(c.block.data());
        // A null title marks the row with 200 letters, whose title must be cut to 160.
        if (c.title != nullptr) {
            EXPECT_EQ(t.title, c.title);
        } else {
            EXPECT_EQ(t.title, std::string(160, 'L'));
        }
        // An empty first text or button falls back to the built-in wording, while an empty title
        // stays empty, as the row with a single zero byte shows.
        EXPECT_EQ(t.first, c.first);
        EXPECT_EQ(t.ok, c.ok);
    }
    QString title;
    QString okText;
    DialogScript script([&](QDialog* d) {
        title = d->windowTitle();
        okText = d->findChild<QPushButton*>("button1")->text();
        d->findChild<QPushButton*>("button2")->click();
    });
    DialogConnection connection;
    char newPin[9] = {};
    const char texts[] = "Wijzig uw PIN\0Nieuwe PIN:\0Bevestig:\0Ga door\0Annuleer\0";
    EXPECT_EQ(ChangePinDialog("OTHERBANK", texts, connection, newPin), 1);
    EXPECT_EQ(title, "Wijzig uw PIN");
    EXPECT_EQ(okText, "Ga door");
}

TEST_F(NewPinRules, TheNewPinGoesToTheCardAndTheOutcomeIsShown)
{
    DialogScript script([](QDialog* d) {
        QTest::keyClicks(field(d, 1000), "975310");
        QTest::keyClicks(field(d, 1040), "975310");
        d->findChild<QPushButton*>("button1")->click();
    });
    DialogConnection connection;
    connection.open = true;
    // The same entry as in the dialog tests, but the accepted PIN is passed on to ReplacePin of
    // the fake, which records it and answers 0.
    EXPECT_EQ(ChangePinOnCard("OTHERBANK", nullptr, connection), 0u);
    EXPECT_EQ(services.replaced, std::vector<std::string>{"975310"});
    EXPECT_FALSE(connection.open); // transaction ended, connection released
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].caption, "  ");
    EXPECT_EQ(script.boxes()[0].text, kPinChanged);
}

TEST_F(NewPinRules, ListedContractTypes)
{
    EXPECT_TRUE(IsListedContractType("Harnik_Tesq_Harnik"));
    EXPECT_TRUE(IsListedContractType("harnik_tesq_harnik"));
    EXPECT_FALSE(IsListedContractType("OTHERBANK"));
    EXPECT_FALSE(IsListedContractType(nullptr));
    // The results are 0 for no objection, 1 for a text that is too long (ten digits against a
    // limit of eight) and 2 for a character that is not allowed, here the space. An empty field
    // gives 0, so the minimum length is not tested by this function.
    EXPECT_EQ(CheckNewPinField("", false), 0);
    EXPECT_EQ(CheckNewPinField("0123456789", true), 1);
    EXPECT_EQ(CheckNewPinField("12 4", false), 2);
}

} // namespace
