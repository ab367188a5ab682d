/*
 * Leads the user from a plain card reader to a PIN-pad reader, as a loop over states that each
 * show a modal dialog or ask the card layer and then choose the next state. The PIN is checked on
 * the old reader, changed if it holds anything but digits, and then the user swaps the hardware.
 * The dialogs share a base class that supplies texts, pictures and buttons, and the two PIN
 * dialogs hand their text over once and wipe what is left. The swap dialog polls the readers on a
 * thread of its own, which only sets flags that a GUI timer turns into pictures and the final
 * accept.
 */
#include "pin_pad_migration.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

#include <openssl/crypto.h>

#include "MainFrame.h"
#include "actions.h"
#include "language_table.h"
#include "smart_card_access.h"
#include "win/dialoghost.h"
#include "win/winuser.h"
#include "zorvak/trace.h"

namespace quillbay {

namespace {

// Used for both the dialog palette and the picture canvas, so a picture blends into the dialog
// around it.
const QColor kBackground(236, 233, 216);

// Copies by explicit length, so the result does not depend on a terminator; QString holds UTF-16,
// hence the plain reinterpretation of its units.
win::WString wide(const QString& text)
{
    return win::WString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// A missing table and an empty entry are treated alike: both give the built-in text, which is read
// as UTF-8.
QString languageText(LanguageTable* languages, int id, const char* fallback)
{
    if (languages != nullptr) {
        const win::WString& text = languages->Text(id);
        if (!text.empty())
            return qs(text);
    }
    return QString::fromUtf8(fallback);
}

// Built-in English for the message boxes, used when the language table has no text for the id. An
// id without a case here gets the default text, so a new message needs its own case.
const char* defaultMessage(int id)
{
    switch (id) {
    case 1725: return "Your Card is blocked. You entered 5 times a wrong password and need to order a new card.";
    case 1726: return "The entered password is not 6, 7 or 8 characters long.";
    case 1727: return "There is a problem with your smart card system.";
    case 1728:
        return "You entered an incorrect password. Attention: in total you only have 5 consecutive attempts to enter "
               "the correct password!";
    case 1732: return "Your password has been changed.";
    default: return "Default warning.";
    }
}

// Compares bytes, not characters, and returns true for an empty text. The cast is needed because
// isdigit is undefined for negative char values, which bytes above 127 can be.
bool allDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

/// Takes the text of a PIN edit and leaves nothing of it in the edit.
std::string takeEditText(QLineEdit* edit)
{
    QString text = edit->text();
    std::string pin = text.toStdString();
    // The edit has to let go of its old buffer before the wipe below. While the edit still shared
    // it, wipePin would see a buffer with two owners and leave its contents alone.
    edit->setText(QString(text.size(), QChar(' ')));
    edit->clear();
    wipePin(text); // the edit's former buffer, now ours alone
    return pin;
}

/// Empties a PIN edit, leaving no copy of what it held.
void clearPinEdit(QLineEdit* edit)
{
    std::string rest = takeEditText(edit);
    wipePin(rest);
}

/// A warning triangle, or the green check mark.
void setIcon(QLabel* label, bool check)
{
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (check) {
        p.setBrush(QColor(40, 160, 60));
        p.setPen(Qt::NoPen);
        p.drawEllipse(1, 1, 30, 30);
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(8, 16), QPointF(14, 22), QPointF(24, 10)}));
    } else {
        QPainterPath triangle;
        triangle.moveTo(16, 2);
        triangle.lineTo(31, 29);
        triangle.lineTo(1, 29);
        triangle.closeSubpath();
        p.fillPath(triangle, QColor(240, 190, 30));
        p.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(16, 10, 16, 19);
        p.drawPoint(16, 25);
    }
    // The painter must be finished before the image is converted, since it is still attached to it
    // until then.
    p.end();
    label->setPixmap(QPixmap::fromImage(image));
    label->setProperty("check", check);
}

int runDialog(QDialog& dialog)
{
    // Starts as Rejected and is set from inside the callback, so a dialog that never got to run
    // counts as cancelled.
    int result = QDialog::Rejected;
    win::ui::runDialog([&dialog, &result] {
        result = dialog.exec();
        return result;
    });
    return result;
}

} // namespace

// The bytes are overwritten before the clear, because clear only resets the length and leaves the
// characters in memory. OPENSSL_cleanse is used since a plain memset before a release may be
// optimised away.
void wipePin(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The size counts UTF-16 units, so it is scaled to bytes: a PIN of 8 characters wipes 16 bytes.
// For a shared buffer only the reference is given up, which leaves the last owner to do the
// wiping.
void wipePin(QString& text)
{
    // A buffer shared with another string is left to its other owner: writing to it would give
    // this one a copy of its own and wipe only that.
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

// ---- the run ---------------------------------------------------------------------------------------

PPRMigrationCtrl::PPRMigrationCtrl(LanguageTable* languages, QWidget* parent)
    : m_languages(languages), m_parent(parent)
{
}

void PPRMigrationCtrl::showMigrationMessage(int id, win::UINT icon)
{
    const QString text = languageText(m_languages, id, defaultMessage(id));
    const char16_t* caption = icon == win::MB_ICONINFORMATION ? u"Warning" : u"Error";
    win::MessageBoxW(nullptr, wide(text).c_str(), caption, win::MB_OK | icon);
}

// Puts the count in place of each capital X in the text, so a translation must contain no other
// capital X. The clamp keeps the count to one digit: 3 gives "3", 12 would give "9" and a negative
// value "0".
void PPRMigrationCtrl::showTriesLeft(int triesLeft)
{
    QString text = languageText(m_languages, 1729, "You entered an incorrect password. Attention: you have X tries left!");
    text.replace(QChar('X'), QChar('0' + std::clamp(triesLeft, 0, 9)));
    win::MessageBoxW(nullptr, wide(text).c_str(), nullptr, win::MB_OK | win::MB_ICONWARNING);
}

// Asks the user to unplug the PIN pad (true) or to connect the plain reader (false). It returns
// true for OK, which only means "look again": Run repeats the check itself.
bool PPRMigrationCtrl::_ShowPreCheckWarningPin(bool disconnect)
{
    WarningPrecheck dialog(m_languages, m_parent, disconnect);
    return runDialog(dialog) == QDialog::Accepted;
}

// Each pass handles one state. A state that leaves m_state unchanged is repeated, which is how a
// wrong PIN or a missing reader leads to another try. The result is false only when one of the two
// pre-check warnings is cancelled; Finished and Stopped both return true, so true does not mean
// that the migration was completed.
bool PPRMigrationCtrl::Run()
{
    // What the run owns; released when it ends, the card connection with a card reset.
    SmartCardAccess access;
    std::vector<std::string> readers;
    // Filled by CheckCardConnected and then used by the PIN steps and the swap dialog, so they
    // work with the reader in which the card was found.
    std::string chosenReader;
    std::string pinPadReader;
    std::string detail;
    auto traceError = [](const std::string& text) { TraceError(text.c_str()); };
    auto traceInfo = [](const char* text) { TraceInfo(text); };
    const win::UINT warning = win::MB_ICONWARNING;
    // A reader list that cannot be read is told; the step goes on with what the list holds.
    auto readReaders = [&](const char* failure) {
        if (!access.getCardReaderList(readers, detail)) {
            traceError(failure + detail);
            showMigrationMessage(1727, warning);
        }
        detail.clear();
    };

    // Set here and not only at construction, so a second call begins from the first step again.
    m_state = PPRMigrationState::Starting;
    for (;;) {
        // Emptied on each pass, so a trace line carries only the detail of the step that failed.
        detail.clear();
        switch (m_state) {
        // A first read of the reader list that decides whether to go on at all. The list is not
        // kept, as the next state clears it and reads it anew.
        case PPRMigrationState::Starting:
            if (access.getCardReaderList(readers, detail)) {
                m_state = PPRMigrationState::CheckingPPRConnection;
            } else {
                traceError("PPRMigrationState::Starting " + detail);
                showMigrationMessage(1727, warning);
                m_state = PPRMigrationState::Stopped;
            }
            break;

        // The old reader has to be used first, so this step passes only when no PIN pad is
        // connected. If one is found and the user presses OK, the state stays and the list is read
        // again.
        case PPRMigrationState::CheckingPPRConnection: {
            readers.clear();
            readReaders("PPRMigrationState::CheckingPPRConnection getCardReaderList ");
            unsigned char found = 0;
            if (!access.findPinPadReader(readers, found, pinPadReader, detail)) {
                traceError("PPRMigrationState::Starting " + detail);
                showMigrationMessage(1727, warning);
                m_state = PPRMigrationState::Stopped;
            } else if (found == 0) {
                traceInfo("PPRMigrationState::CheckingPPRConnection OK");
                m_state = PPRMigrationState::CheckingTRConnection;
            } else if (!_ShowPreCheckWarningPin(true)) {
                traceInfo("PPRMigrationState::_ShowPreCheckWarningPin checking PPR operation cancelled.");
                return false;
            }
            break;
        }

        // The counterpart of the step before: here a reader must be found. The list read here is
        // kept for the card search that follows.
        case PPRMigrationState::CheckingTRConnection: {
            readers.clear();
            readReaders("PPRMigrationCtrl::CheckingTRConnection ");
            unsigned char found = 0;
            std::string plainReader;
            if (!access.isATRPresent(readers, found, plainReader, detail)) {
                traceError("PPRMigrationCtrl::CheckingTRConnection isATRPresent " + detail);
                showMigrationMessage(1727, warning);
                m_state = PPRMigrationState::Stopped;
            } else if (found != 0) {
                traceInfo("PPRMigrationState::CheckingTRConnection OK.");
                m_state = PPRMigrationState::CheckCardConnected;
            } else if (!_ShowPreCheckWarningPin(false)) {
                traceInfo("PPRMigrationCtrl::_ShowPreCheckWarningPin TR reader Cancelled.");
                return false;
            }
            break;
        }

        case PPRMigrationState::CheckCardConnected: {
            CIntroCardTR intro(m_languages, m_parent);
            if (runDialog(intro) != QDialog::Accepted) {
                // Cancelling from here on goes through Stopped and so returns true, unlike the two
                // pre-checks above.
                m_state = PPRMigrationState::Stopped;
                break;
            }
            // On the first entry the list still holds what CheckingTRConnection read. It is empty
            // after a search that found no card, and then it is read again so that a reader
            // plugged in meanwhile is seen.
            if (readers.empty())
                readReaders("PPRMigrationCtrl::CheckCardConnected ");
            unsigned char present = 0, notPinPad = 0, makerFirmware = 0;
            // Cleared because the test below needs a name from this search, not one left from an
            // earlier pass.
            chosenReader.clear();
            if (!access.isACardPresent(readers, chosenReader, present, notPinPad, makerFirmware, detail)) {
                traceError("PPRMigrationCtrl::CheckCardConnected" + detail);
                showMigrationMessage(1727, warning);
            }
            if (present != 0 && !chosenReader.empty()) {
                // The card sits in a PIN pad with the maker's firmware, that is, in the new
                // reader. The PIN is to be checked in the old one, so the user is told and the
                // search starts over.
                if (makerFirmware != 0 && notPinPad == 0) {
                    m_state = PPRMigrationState::ShowWrongCardReader;
                } else {
                    traceInfo("PPRMigrationState::CheckCardConnected OK.");
                    m_state = PPRMigrationState::VerifyPin;
                }
            } else {
                readers.clear(); // the insert-card dialog opens again
            }
            break;
        }

        case PPRMigrationState::ShowWrongCardReader: {
            traceInfo("PPRMigrationCtrl::Wrong Card Reader");
            WrongCardReader wrong(m_languages, m_parent);
            runDialog(wrong);
            m_state = PPRMigrationState::CheckCardConnected;
            break;
        }

        case PPRMigrationState::VerifyPin: {
            std::string pin;
            {
                // The inner block ends the dialog, and with it the PIN left in its edit, before
                // the card is asked. The break on cancel leaves the state switch, and the next
                // pass handles Stopped.
                VerifyPinCode dialog(m_languages, m_parent);
                if (runDialog(dialog) != QDialog::Accepted) {
                    m_state = PPRMigrationState::Stopped;
                    traceInfo("PPRMigrationCtrl::VerifyPin Cancelled.");
                    break;
                }
                pin = dialog.takePin();
            }
            // decided before the verification, which wipes the PIN
            const bool digitsOnly = allDigits(pin);
            // Stands for "no count known". It is kept apart from 0, which would be a real count.
            int triesLeft = -1;
            const int result = access.verifyPin(chosenReader, pin, triesLeft, detail);
            wipePin(pin);
            if (result == 0)
                traceInfo("PPRMigrationCtrl::VerifyPin verifyPin OK.");
            else
                traceError("PPRMigrationCtrl::VerifyPin verifyPin NOK details: " + detail);
            // The numbers match PinResult: 2 is no card, 4 a bad length, 5 a wrong PIN and 6 a
            // blocked card. After 4 and 5 the state stays, so the PIN dialog opens again; a
            // blocked card ends the run, and other failures go back to inserting the card.
            switch (result) {
            case 0:
                // A PIN of digits, such as 123456, is kept and the run goes straight to the swap.
                // One such as abc123 must first be replaced, because the new reader takes numbers
                // only.
                m_state = digitsOnly ? PPRMigrationState::PostCheckPPR : PPRMigrationState::ChangePin;
                break;
            case 2:
                showMigrationMessage(1727, warning);
                m_state = PPRMigrationState::CheckCardConnected;
                break;
            case 4: showMigrationMessage(1726, warning); break;
            case 5:
                if (triesLeft == -1)
                    showMigrationMessage(1728, warning);
                else
                    showTriesLeft(triesLeft);
                break;
            case 6:
                showMigrationMessage(1725, warning);
                m_state = PPRMigrationState::Stopped;
                break;
            default:
                showMigrationMessage(1727, warning);
                m_state = PPRMigrationState::CheckCardConnected;
                break;
            }
            break;
        }

        // Reached only after a successful verification on the same access object; modifyPin is
        // therefore given the new PIN alone. A failure ends the run instead of asking again.
        case PPRMigrationState::ChangePin: {
            std::string newPin;
            {
                MigChangePin dialog(m_languages, m_parent);
                if (runDialog(dialog) != QDialog::Accepted) {
                    traceInfo("PPRMigrationCtrl::_ModifyPin Cancelled.");
                    m_state = PPRMigrationState::Stopped;
                    break;
                }
                newPin = dialog.takePin();
            }
            const int result = access.modifyPin(chosenReader, newPin, detail);
            wipePin(newPin);
            if (result != 0) {
                traceError("PPRMigrationCtrl::ChangePin modifyPin NOK details: " + detail);
                showMigrationMessage(1733, warning);
                m_state = PPRMigrationState::Stopped;
            } else {
                traceInfo("PPRMigrationCtrl::_ModifyPin OK.");
                m_state = PPRMigrationState::PostCheckPPR;
                showMigrationMessage(1732, win::MB_ICONINFORMATION);
            }
            break;
        }

        // This dialog has no OK button. It accepts itself once the old card is gone and the new
        // reader is found, so a rejected result means that the user cancelled.
        case PPRMigrationState::PostCheckPPR: {
            SwitchSmartCards dialog(m_languages, m_parent, chosenReader);
            if (runDialog(dialog) == QDialog::Accepted) {
                m_state = PPRMigrationState::Finished;
            } else {
                m_state = PPRMigrationState::Stopped;
                traceInfo("PPRMigrationCtrl::PostCheckPPR Cancelled.");
            }
            break;
        }

        case PPRMigrationState::Finished: {
            // Has only a Close button, which rejects, so the dialog's result says nothing and is
            // ignored.
            MigraionEnd dialog(m_languages, m_parent);
            runDialog(dialog);
            traceInfo("PPRMigrationCtrl::Finished.");
            return true;
        }

        case PPRMigrationState::Stopped:
            return true;
        }
    }
}

// ---- the dialogs ---------------------------------------------------------------------------------

MigrationDialog::MigrationDialog(int dialogId, LanguageTable* languages, QWidget* owner, int titleId,
                                 const char* title)
    : QDialog(owner), m_languages(languages)
{
    setObjectName(QString("dialog%1").arg(dialogId));
    setWindowTitle(text(titleId, title));
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    colours.setColor(QPalette::Button, kBackground);
    setPalette(colours);
}

// The size is fixed here and not in the constructor, because the derived constructors build the
// layout only after the base constructor has run.
void MigrationDialog::showEvent(QShowEvent* event)
{
    if (layout() != nullptr) {
        layout()->setSizeConstraint(QLayout::SetFixedSize);
        adjustSize();
    }
    QDialog::showEvent(event);
}

QString MigrationDialog::text(int languageId, const char* resourceText) const
{
    return languageText(m_languages, languageId, resourceText);
}

QLabel* MigrationDialog::addText(QBoxLayout* layout, int controlId, int languageId, const char* resourceText)
{
    auto* label = new QLabel(text(languageId, resourceText), this);
    label->setObjectName(QString("control%1").arg(controlId));
    label->setWordWrap(true);
    // A word-wrapped label has no natural width of its own; the minimum keeps long texts from
    // collapsing into a narrow column.
    label->setMinimumWidth(320);
    layout->addWidget(label);
    return label;
}

QLabel* MigrationDialog::addPicture(QBoxLayout* layout, int controlId, int picture)
{
    auto* label = new QLabel(this);
    label->setObjectName(QString("control%1").arg(controlId));
    const QImage image = migrationPicture(picture);
    label->setPixmap(QPixmap::fromImage(image));
    label->setMinimumSize(image.size());
    // Records the picture's number, since the pixmap alone does not tell which picture it came
    // from.
    label->setProperty("picture", picture);
    layout->addWidget(label);
    return label;
}

QLabel* MigrationDialog::addIcon(QBoxLayout* layout, int controlId, bool check)
{
    auto* label = new QLabel(this);
    label->setObjectName(QString("control%1").arg(controlId));
    layout->addWidget(label, 0, Qt::AlignTop);
    setIcon(label, check);
    return label;
}

// Without `ok` the only button is the closing one, and it rejects whether it reads Close (text 52)
// or Cancel. Callers of such a dialog must ignore the result or accept by other means.
void MigrationDialog::addButtons(QBoxLayout* layout, bool ok, int closeTextId)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    if (ok) {
        auto* button = new QPushButton(text(50, "OK"), this);
        button->setObjectName("IDOK");
        button->setDefault(true);
        connect(button, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(button);
    }
    auto* close = new QPushButton(text(closeTextId, closeTextId == 52 ? "Close" : "Cancel"), this);
    close->setObjectName("IDCANCEL");
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    layout->addLayout(row);
}

// OK here only says that the user is ready; whether a card is really present is checked by Run
// afterwards.
CIntroCardTR::CIntroCardTR(LanguageTable* languages, QWidget* owner)
    : MigrationDialog(176, languages, owner, 1724, "Insert smartcard")
{
    auto* column = new QVBoxLayout(this);
    addText(column, 1102, 1701, "Please insert you smart card in your current card reader.");
    addPicture(column, 1103, 1103);
    addButtons(column, true, 51);
}

VerifyPinCode::VerifyPinCode(LanguageTable* languages, QWidget* owner)
    : MigrationDialog(177, languages, owner, 1702, "Verify PIN code")
{
    auto* column = new QVBoxLayout(this);
    addText(column, 1080, 1703, "Please enter your current PIN code");
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    auto* label = new QLabel(text(1704, "Current PIN code:"), this);
    label->setObjectName("control1081");
    row->addWidget(label);
    m_pin = new QLineEdit(this);
    m_pin->setObjectName("control1082");
    m_pin->setEchoMode(QLineEdit::Password);
    row->addWidget(m_pin);
    addButtons(column, true, 51);
    m_pin->setFocus();
}

// The edit is a child widget, deleted by the base class after this body, so it can still be used
// here. This also covers Cancel, where accept never took the text.
VerifyPinCode::~VerifyPinCode()
{
    wipePin(m_text);
    clearPinEdit(m_pin);
}

// Does not check the PIN: length and value are judged by the verification, and Run opens a new
// dialog after a refusal.
void VerifyPinCode::accept()
{
    m_text = takeEditText(m_pin);
    QDialog::accept();
}

// Hands the PIN over once; a second call gives an empty text. Wiping the returned string is the
// caller's task.
std::string VerifyPinCode::takePin()
{
    std::string pin = std::move(m_text);
    m_text.clear();
    return pin;
}

MigChangePin::MigChangePin(LanguageTable* languages, QWidget* owner)
    : MigrationDialog(178, languages, owner, 1705, "Change PIN code")
{
    auto* outer = new QHBoxLayout(this);
    addIcon(outer, 1092, false);
    auto* column = new QVBoxLayout;
    outer->addLayout(column);
    addText(column, 1083, 1706,
            "Your current PIN code cannot be used with your new card reader. Please choose a new PIN code:");
    addText(column, 1084, 1707, "Note that your new PIN code must.");
    addText(column, 1085, 1708, "-> only contain numbers");
    addText(column, 1086, 1709, "-> consist of minimum 6 and maximum 8 numbers");
    auto* grid = new QGridLayout;
    column->addLayout(grid);
    // Adds a label and a password edit as one grid row and returns the edit, so that the two
    // fields differ only in their ids and texts.
    auto addRow = [&](int row, int labelId, int languageId, const char* labelText, int editId) {
        auto* label = new QLabel(text(languageId, labelText), this);
        label->setObjectName(QString("control%1").arg(labelId));
        grid->addWidget(label, row, 0);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString("control%1").arg(editId));
        edit->setEchoMode(QLineEdit::Password);
        grid->addWidget(edit, row, 1);
        return edit;
    };
    m_new = addRow(0, 1087, 1710, "New PIN code:", 1089);
    m_confirm = addRow(1, 1088, 1711, "Confirm new PIN code:", 1090);
    auto* hint = new QLabel(text(1712, "(min 6 and max 8 numbers)"), this);
    hint->setObjectName("control1091");
    // Disabled only to show the hint greyed; it takes no input.
    hint->setEnabled(false);
    grid->addWidget(hint, 2, 1);
    addButtons(column, true, 51);
    m_new->setFocus();
}

MigChangePin::~MigChangePin()
{
    wipePin(m_text);
    clearPinEdit(m_new);
    clearPinEdit(m_confirm);
}

// Closes the dialog only for two equal entries of 6 to 8 digits. A mismatch is reported first:
// 123456 with 12345 gives text 1731, while 1234 entered twice gives text 1730. After a refusal
// both edits keep their contents.
void MigChangePin::accept()
{
    QString fresh = m_new->text();
    QString confirmation = m_confirm->text();
    const bool same = fresh == confirmation;
    // Only the characters 0 to 9 count, not digits of other scripts, so the conversion below gives
    // one byte per digit. The length check comes first and matches the 6 to 8 characters of a PIN
    // block.
    const bool digits = fresh.size() >= 6 && fresh.size() <= 8 &&
                        std::all_of(fresh.begin(), fresh.end(), [](QChar c) { return c >= '0' && c <= '9'; });
    // Released before clearPinEdit is called on the same edit. A copy still sharing that buffer
    // would make wipePin skip it.
    wipePin(confirmation);
    if (!same || !digits) {
        wipePin(fresh);
        const QString message = same ? text(1730, "Your password must consist of 6 to 8 numbers.")
                                     : text(1731, "Your two passwords do not match. Please try again");
        win::MessageBoxW(win::ui::hwndOf(this), wide(message).c_str(), wide(windowTitle()).c_str(),
                         win::MB_OK | win::MB_ICONWARNING);
        return; // the dialog stays
    }
    m_text = fresh.toStdString();
    // Given up before the edit is cleared, for the same reason as the confirmation above.
    wipePin(fresh);
    clearPinEdit(m_new);
    clearPinEdit(m_confirm);
    QDialog::accept();
}

std::string MigChangePin::takePin()
{
    std::string pin = std::move(m_text);
    m_text.clear();
    return pin;
}

// Builds two rows, one for the removed card and one for the new reader, each with a picture and a
// warning icon that later turns into a check mark. The timer is only prepared here; it starts
// together with the watcher when the dialog is shown.
SwitchSmartCards::SwitchSmartCards(LanguageTable* languages, QWidget* owner, const std::string& oldReader)
    : MigrationDialog(179, languages, owner, 1713, "Switch smart cards"), m_oldReader(oldReader)
{
    auto* column = new QVBoxLayout(this);
    addText(column, 1092, 1714, "Please remove your smartcard from your card reader.");
    addText(column, 1096, 1717, "Please wait until a green check mark is displayed below.");
    auto* cardRow = new QHBoxLayout;
    column->addLayout(cardRow);
    m_cardPicture = addPicture(cardRow, 1094, 1094);
    m_cardIcon = addIcon(cardRow, 1097, false);
    cardRow->addStretch();
    addText(column, 1093, 1715, "Please connect your new card reader to your computer.");
    addText(column, 1095, 1716, "Please note that this connection process can take some time.");
    addText(column, 1100, 1717, "Please wait until a green check mark is displayed below.");
    auto* readerRow = new QHBoxLayout;
    column->addLayout(readerRow);
    m_readerPicture = addPicture(readerRow, 1099, 1099);
    m_readerIcon = addIcon(readerRow, 1098, false);
    readerRow->addStretch();
    addButtons(column, false, 51);
    // Found by the name that addButtons gives it; renaming it there would leave a null pointer for
    // tick to use.
    m_cancel = findChild<QPushButton*>("IDCANCEL");
    m_timer = new QTimer(this);
    m_timer->setInterval(250);
    connect(m_timer, &QTimer::timeout, this, &SwitchSmartCards::tick);
}

// Needed for a dialog that is destroyed without passing through done: destroying a std::thread
// that is still joinable ends the program.
SwitchSmartCards::~SwitchSmartCards() { stopWatcher(); }

void SwitchSmartCards::showEvent(QShowEvent* event)
{
    MigrationDialog::showEvent(event);
    // A second show must not start a second thread, as assigning to a joinable std::thread
    // terminates the program. The stop flag is reset before the start, since the new loop would
    // otherwise see it and end at once.
    if (!m_watcher.joinable() && !m_closing) {
        m_stop = false;
        m_watcher = std::thread(&SwitchSmartCards::ReaderSwitchWatcher, this);
        m_timer->start();
    }
}

// Runs on its own thread, so that slow card calls do not freeze the dialog. It touches no widgets,
// which Qt allows only on the GUI thread, and reports through two flags that are set once and
// never taken back.
void SwitchSmartCards::ReaderSwitchWatcher(SwitchSmartCards* dialog)
{
    SmartCardAccess access; // the watcher's own
    std::vector<std::string> readers;
    std::string detail, found;
    for (unsigned pass = 0; !dialog->m_stop; ++pass) {
        // The readers are asked on each tenth pass, about every 10 x 50 = 500 ms plus the time of
        // the calls. The stop flag is tested on each pass, so closing does not wait out the full
        // half second.
        if (pass % 10 == 0) {
            if (!dialog->m_cardRemoved) {
                readers.clear();
                detail.clear();
                if (access.getCardReaderList(readers, detail)) {
                    // The card also counts as removed when its reader has vanished from the list.
                    // If the card query fails, nothing is concluded and the next round asks again.
                    bool removed = readers.empty() ||
                                   std::find(readers.begin(), readers.end(), dialog->m_oldReader) == readers.end();
                    unsigned char present = 0, notPinPad = 0, maker = 0;
                    if (!removed && access.isACardPresent(dialog->m_oldReader, present, notPinPad, maker, detail))
                        removed = present == 0;
                    if (removed)
                        dialog->m_cardRemoved = true;
                }
            }
            // Does not depend on the card's removal, so the user may do the two steps in either
            // order.
            if (!dialog->m_readerConnected) {
                readers.clear();
                detail.clear();
                unsigned char connected = 0;
                if (access.getCardReaderList(readers, detail) &&
                    access.findPinPadReader(readers, connected, found, detail) && connected != 0)
                    dialog->m_readerConnected = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Runs on the GUI thread every 250 ms and turns the watcher's flags into pictures. The shown flags
// make each change happen once.
void SwitchSmartCards::tick()
{
    if (m_closing)
        return;
    // Tested before the marks are set, so closing begins on the tick after the second mark
    // appeared. The dialog then stays for another 1500 ms, with Cancel disabled, to let the user
    // see both marks.
    if (m_removedShown && m_connectedShown) {
        m_closing = true;
        m_timer->stop();
        m_cancel->setEnabled(false);
        QTimer::singleShot(1500, this, [this] { done(QDialog::Accepted); });
        return;
    }
    if (m_cardRemoved && !m_removedShown) {
        m_removedShown = true;
        m_cardPicture->setPixmap(QPixmap::fromImage(migrationPicture(1108)));
        m_cardPicture->setProperty("picture", 1108);
        setIcon(m_cardIcon, true);
    }
    if (m_readerConnected && !m_connectedShown) {
        m_connectedShown = true;
        m_readerPicture->setPixmap(QPixmap::fromImage(migrationPicture(1106)));
        m_readerPicture->setProperty("picture", 1106);
        setIcon(m_readerIcon, true);
    }
}

// The flag must be set before the join, or the join would never return. It blocks until a running
// card call has finished, and a second call does nothing more because the thread is no longer
// joinable.
void SwitchSmartCards::stopWatcher()
{
    m_stop = true;
    if (m_watcher.joinable())
        m_watcher.join();
}

// Accept and reject both end here in Qt, so the watcher is stopped however the dialog closes.
// Setting m_closing also keeps tick and showEvent from starting anything again.
void SwitchSmartCards::done(int result)
{
    m_closing = true;
    m_timer->stop();
    stopWatcher(); // before the watcher's state goes
    QDialog::done(result);
}

MigraionEnd::MigraionEnd(LanguageTable* languages, QWidget* owner)
    : MigrationDialog(180, languages, owner, 1718, "Ready to use")
{
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    addIcon(row, 1099, true);
    addText(row, 1098, 1719, "Your new card reader is now ready to be used.");
    addButtons(outer, false, 52);
}

WrongCardReader::WrongCardReader(LanguageTable* languages, QWidget* owner)
    : MigrationDialog(181, languages, owner, 1720, "Wrong card reader")
{
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    addIcon(row, 1097, false);
    addText(row, 1101, 1721,
            "Your new card reader isn't ready to be used yet. Please insert your smart card in your current card "
            "reader");
    addButtons(outer, false, 52);
}

// For `disconnect` it shows the PIN pad with a crossed-out cable (1099), otherwise the plain
// reader connected to the computer (1105). OK makes Run check the readers again, Cancel ends the
// run.
WarningPrecheck::WarningPrecheck(LanguageTable* languages, QWidget* owner, bool disconnect)
    : MigrationDialog(187, languages, owner, disconnect ? 1734 : 1735, "")
{
    setProperty("disconnect", disconnect);
    auto* column = new QVBoxLayout(this);
    addText(column, 1104, disconnect ? 1722 : 1723, "");
    addPicture(column, 1105, disconnect ? 1099 : 1105);
    addButtons(column, true, 51);
}

// ---- pictures ------------------------------------------------------------------------------------

QImage migrationPicture(int number)
{
    QImage image(240, 110, QImage::Format_ARGB32);
    image.fill(kBackground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPen outline(QColor(60, 60, 60), 2);
    auto computer = [&] {
        p.setPen(outline);
        p.setBrush(QColor(200, 210, 225));
        p.drawRoundedRect(QRectF(150, 14, 80, 56), 4, 4);
        p.setBrush(QColor(70, 110, 170));
        p.drawRect(QRectF(156, 20, 68, 44));
        p.setBrush(QColor(200, 210, 225));
        p.drawRect(QRectF(175, 70, 30, 8));
        p.drawRect(QRectF(160, 78, 60, 6));
    };
    auto plainReader = [&](double x) {
        p.setPen(outline);
        p.setBrush(QColor(90, 90, 100));
        p.drawRoundedRect(QRectF(x, 70, 70, 24), 6, 6);
        p.setBrush(QColor(30, 30, 30));
        p.drawRect(QRectF(x + 12, 70, 46, 4));
    };
    // The keys are 12 wide at steps of 16, so the last column ends at x + 10 + 32 + 12 = x + 54,
    // inside the body's width of 66.
    auto pinPad = [&](double x) {
        p.setPen(outline);
        p.setBrush(QColor(80, 80, 95));
        p.drawRoundedRect(QRectF(x, 20, 66, 80), 8, 8);
        p.setBrush(QColor(160, 200, 160));
        p.drawRect(QRectF(x + 8, 28, 50, 14));
        p.setBrush(QColor(220, 220, 220));
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                p.drawRect(QRectF(x + 10 + c * 16, 50 + r * 14, 12, 10));
    };
    auto card = [&](double x, double y) {
        p.setPen(outline);
        p.setBrush(QColor(40, 100, 180));
        p.drawRoundedRect(QRectF(x, y, 46, 30), 4, 4);
        p.setBrush(QColor(220, 190, 60));
        p.drawRect(QRectF(x + 8, y + 8, 10, 9));
    };
    // `y` is the upper end in both directions, and the arrow is 30 long. With y = 30, an upward
    // arrow has its tip at 30 and its barbs at 38; a downward one has its tip at 60 and its barbs
    // at 52.
    auto arrow = [&](double x, double y, bool up) {
        p.setPen(QPen(QColor(210, 30, 30), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const double tip = up ? y : y + 30, tail = up ? y + 30 : y;
        p.drawLine(QPointF(x, tail), QPointF(x, tip));
        const double back = up ? tip + 8 : tip - 8;
        p.drawLine(QPointF(x - 7, back), QPointF(x, tip));
        p.drawLine(QPointF(x + 7, back), QPointF(x, tip));
    };
    // Starts at the reader's right edge and ends at (160, 82), on the computer's foot. The start
    // must follow the reader's place: plainReader(10) is 70 wide, which gives x = 80, and
    // pinPad(20) is 66 wide, which gives x = 86.
    auto cable = [&](double fromX, double fromY, bool crossed) {
        p.setPen(QPen(QColor(40, 40, 40), 3));
        p.setBrush(Qt::NoBrush);
        QPainterPath path(QPointF(fromX, fromY));
        path.cubicTo(QPointF(fromX + 30, fromY), QPointF(130, 95), QPointF(160, 82));
        p.drawPath(path);
        if (crossed) {
            p.setPen(QPen(QColor(210, 30, 30), 5, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(115, 70), QPointF(145, 100));
            p.drawLine(QPointF(145, 70), QPointF(115, 100));
        }
    };
    switch (number) {
    case 1103: // the card goes into the plain reader
        computer();
        plainReader(10);
        cable(80, 82, false);
        card(22, 30);
        arrow(100, 30, false);
        break;
    case 1094: // the card leaves the reader
        computer();
        plainReader(10);
        cable(80, 82, false);
        card(22, 40);
        arrow(100, 30, true);
        break;
    case 1108: // the empty plain reader
        computer();
        plainReader(10);
        cable(80, 82, false);
        break;
    case 1105: // the plain reader connected to the computer
        computer();
        plainReader(10);
        cable(80, 82, false);
        break;
    case 1099: // the PIN pad, not connected
        computer();
        pinPad(20);
        cable(86, 60, true);
        break;
    case 1106: // the PIN pad connected to the computer
        computer();
        pinPad(20);
        cable(86, 60, false);
        break;
    default: break;
    }
    // Ends the painting before the image is returned, while the painter would otherwise still be
    // active on it.
    p.end();
    return image;
}

} // namespace quillbay
