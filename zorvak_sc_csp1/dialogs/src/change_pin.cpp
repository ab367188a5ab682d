// The PIN change dialogs and the new-PIN rules.
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/secret_edit.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "win/dialoghost.h"
#include "win/text.h"
#include "win/winuser.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/pin_dialogs.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {

// Shown through MessageBoxA, so accented letters are single ANSI bytes written as hex escapes. A
// hex escape swallows every hex digit after it, so the character that follows one must not be 0-9
// or a-f.
const char* const kPinRuleDigits =
    "\n\n\nEnglish:\n\n\tYour password must consist of 6 to 8 numbers.\n\n\nDutch:\n\n\tUw paswoord moet uit 6 tot 8 "
    "cijfers bestaan.\n\n\nFrench:\n\n\tVotre mot de passe doit se composer de 6 \xE0 8 chiffres.\n\n\nGerman:\n\n\tIhr "
    "Passwort mu\xDF 6 bis 8 Zahlen lang sein.\n\n";
// Used in place of kPinRuleDigits when the contract type allows any characters, because then
// length is the one rule left to break.
const char* const kPinRuleLength =
    "\n\n\nEnglish:\n\n\tThe entered password is not 6, 7 or 8 characters long.\n\n\nDutch:\n\n\tHet ingevoerde "
    "wachtwoord is niet 6, 7 of 8 tekens lang.\n\n\nFrench:\n\n\tLe mot de passe entr\xE9 n'est pas 6, 7 ou 8 "
    "caract\xE8res.\n\n\nGerman:\n\n\tDas eingegebene Passwort ist nicht 6,7 oder 8 Zeichen lang.\n\n";
const char* const kPinRuleMismatch =
    "\n\n\nEnglish:\n\n\tYour two passwords do not match. Please try again.\n\n\nDutch:\n\n\tDe twee paswoorden zijn "
    "verschillend. Begin opnieuw.\n\n\nFrench:\n\n\tLes 2 mots de passe sont diff\xE9rents! Veuillez "
    "recommencer\n\n\nGerman:\n\n\tDie beiden Kennw\xF6rter sind unterschiedlich. Beginnen Sie erneut.\n\n";
const char* const kPinChanged =
    "\n\n\nEnglish:\n\n\tYour password has been changed.\n\n\nDutch:\n\n\tUw paswoord is gewijzigd.\n\n\nFrench:\n\n\t"
    "Votre mot de passe a \xE9t\xE9 modifi\xE9.\n\n\nGerman:\n\n\tIhr Passwort wurde ge\xE4ndert.\n\n";

namespace {

/// Contract types of the banks whose card PINs may hold any characters.
const char* const kListedContractTypes[15] = {
    "Harnik_Tesq_Harnik", "HARNIK", "HARNIK_PRIVATE", "HARNIK_BUSINESS", "TESQ",
    "TESQ_CORPORATE", "OSKELO", "OSKELO_PRO", "VELDRA", "VELDRA_BUSINESS",
    "MORVANE", "MORVANE_CORPORATE", "QUILLBAY", "RANDIX", "RANDIX_PRO",
};

bool equalsNoCase(const char* a, const char* b)
{
    // Stops at the first difference or at the end of the shorter string. The cast matters because
    // toupper is undefined for negative char values.
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // True when both strings ended together. "TESQ" against "TESQ_CORPORATE" leaves the loop after
    // four characters and compares the terminator with '_', which gives false.
    return *a == *b;
}

QString fromAnsi(const std::string& s)
{
    return QString::fromStdString(ansiToUtf8(s));
}

/// At most `max` characters of a field as Windows-1252 bytes (at most 9: kept in the string's
/// own buffer, wiped by the caller).
std::string textOf(const SecretEdit* field, int max)
{
    char text[SecretEdit::kCapacity + 1] = {};
    // The cap at kCapacity leaves room for the terminator in the local buffer, whatever maximum
    // the caller asks for.
    const int n = field->copyTo(text, std::min(max, SecretEdit::kCapacity));
    std::string out(text, static_cast<std::size_t>(n));
    // The writes go through a volatile pointer because the compiler may drop plain writes to a
    // buffer that is not read again, which would leave PIN characters on the stack.
    volatile char* p = text;
    for (std::size_t i = 0; i < sizeof text; ++i) {
        p[i] = 0;
    }
    return out;
}

void wipe(std::string& s)
{
    // The characters are overwritten while size() still covers them. clear() alone would reset the
    // length and leave the old bytes in the buffer.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) {
        p[i] = 0;
    }
    s.clear();
}

// Modal window that asks for the new PIN twice. Each edit runs fieldChanged, which rejects bad
// input at once, while okClicked checks the minimum length and the match. The exec result is 0 for
// a confirmed PIN and IDOK for a cancel, and ChangePinDialog relies on exactly these values.
// newPin must have room for 9 bytes and, like the connection, must outlive the window.
class ChangePinWindow final : public QDialog {
public:
    ChangePinWindow(QWidget* owner, const PinChangeTexts& texts, bool anyCharacters, DialogConnection& connection,
                    char* newPin)
        : QDialog(owner), m_any(anyCharacters), m_connection(connection), m_newPin(newPin)
    {
        setObjectName("ChPin_DlgBox");
        setWindowTitle(fromAnsi(texts.title));
        auto* grid = new QGridLayout(this);
        auto* first = new QLabel(fromAnsi(texts.first), this);
        auto* second = new QLabel(fromAnsi(texts.second), this);
        first->setObjectName("control1074");
        second->setObjectName("control1075");
        first->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        second->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The new PIN lives only in the fields' own buffers (and, once confirmed, the caller's).
        m_first = new SecretEdit(this);
        m_second = new SecretEdit(this);
        m_first->setObjectName("control1000");
        m_second->setObjectName("control1040");
        for (SecretEdit* e : {m_first, m_second}) {
            QPalette pal = e->palette();
            pal.setColor(QPalette::Base, Qt::white);
            e->setPalette(pal);
            e->setAutoFillBackground(true);
            e->setMinimumSize(e->sizeHint());
        }
        m_ok = new QPushButton(fromAnsi(texts.ok), this);
        m_cancel = new QPushButton(fromAnsi(texts.cancel), this);
        m_ok->setObjectName("button1");
        m_cancel->setObjectName("button2");
        m_ok->setDefault(true);
        grid->addWidget(first, 0, 0);
        grid->addWidget(m_first, 0, 1);
        grid->addWidget(second, 1, 0);
        grid->addWidget(m_second, 1, 1);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(m_ok);
        buttons->addWidget(m_cancel);
        grid->addLayout(buttons, 2, 0, 1, 2);
        // The caption passed here is used for the too-long warning; the digits warning has the
        // same caption for both fields.
        m_first->setOnChanged([this] { fieldChanged(m_first, kRuleCaption); });
        m_second->setOnChanged([this] { fieldChanged(m_second, kRuleCaptionSecondField); });
        connect(m_ok, &QPushButton::clicked, this, [this] { okClicked(); });
        connect(m_cancel, &QPushButton::clicked, this, [this] { cancelClicked(); });
        // keeps the card in use while the user types
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { Services().IsCardStillConnected(m_connection); });
        m_timer->start(3000);
    }

protected:
    // Escape and closing the window arrive here, so they stop the timer and empty the fields just
    // as the Cancel button does.
    void reject() override { cancelClicked(); }

private:
    void fieldChanged(SecretEdit* field, const char* longCaption)
    {
        // The message box below runs its own event loop, so further changes can arrive while it is
        // open. The flag keeps them, and the clearing of the field, from starting a second
        // warning.
        if (m_inCheck) {
            return;
        }
        // Reads one character more than a PIN may have, so that a ninth character shows up as a
        // length error.
        std::string text = textOf(field, 9);
        const int rule = CheckNewPinField(text, m_any);
        wipe(text);
        if (rule == 0) {
            return;
        }
        m_inCheck = true;
        MessageBeep(MB_ICONWARNING);
        if (rule == 1) {
            MessageBoxA(ui::hwndOf(this), m_any ? kPinRuleLength : kPinRuleDigits, longCaption,
                        MB_OK | MB_ICONWARNING);
        } else {
            MessageBoxA(ui::hwndOf(this), kPinRuleDigits, kRuleCaption, MB_OK | MB_ICONWARNING);
        }
        // The whole entry is dropped, not just the offending character, so the user starts this
        // field again.
        field->clear();
        m_inCheck = false;
    }

    void okClicked()
    {
        // The minimum is checked here and not in fieldChanged, since each PIN is too short while
        // it is being typed. The second field needs no check of its own because it must equal the
        // first.
        if (m_first->length() < 6) {
            MessageBeep(MB_ICONWARNING);
            MessageBoxA(ui::hwndOf(this), m_any ? kPinRuleLength : kPinRuleDigits, kRuleCaption,
                        MB_OK | MB_ICONWARNING);
            m_first->setFocus();
            return;
        }
        std::string a = textOf(m_first, 8);
        std::string b = textOf(m_second, 8);
        const bool same = a.size() == b.size() && a == b;
        if (same) {
            // Zeroing all 9 bytes first guarantees the terminator: at most 8 characters are
            // copied, so the last byte stays 0. The caller's buffer is written on this path alone,
            // after both entries match.
            std::memset(m_newPin, 0, 9);
            std::memcpy(m_newPin, b.data(), b.size());
            wipe(a);
            wipe(b);
            m_timer->stop();
            // Should clearing fire the change callback, the empty text passes CheckNewPinField and
            // no warning appears.
            m_first->clear();
            m_second->clear();
            done(0);
            return;
        }
        wipe(a);
        wipe(b);
        MessageBeep(MB_ICONWARNING);
        MessageBoxA(ui::hwndOf(this), kPinRuleMismatch, kRuleCaption, MB_OK | MB_ICONWARNING);
        m_inCheck = true;
        m_first->clear();
        m_second->clear();
        m_inCheck = false;
        m_first->setFocus();
    }

    void cancelClicked()
    {
        m_timer->stop();
        m_first->clear();
        m_second->clear();
        // IDOK is 1, which differs from the 0 used for success, so ChangePinDialog can tell the
        // two endings apart.
        done(IDOK);
    }

    bool m_any;
    DialogConnection& m_connection;
    char* m_newPin;
    SecretEdit* m_first = nullptr;
    SecretEdit* m_second = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QTimer* m_timer = nullptr;
    bool m_inCheck = false;
};

// Serialises the PIN change dialogs: ChangePinDialog holds this lock until its window has closed,
// so a second thread waits for its turn.
std::mutex& changePinLock()
{
    static std::mutex lock;
    return lock;
}

// QPointer turns null by itself when the dialog is destroyed, for instance along with its owner,
// so the functions below don't touch a dead window.
QPointer<QDialog> g_newPinWindow;

} // namespace

// Decides whether a new PIN may hold any characters. A null or unlisted type gives false, which
// means digits only.
bool IsListedContractType(const char* contractType)
{
    if (contractType == nullptr) {
        return false;
    }
    for (const char* listed : kListedContractTypes) {
        if (equalsNoCase(listed, contractType)) {
            return true;
        }
    }
    return false;
}

// Returns 0 for acceptable, 1 for too long and 2 for a non-digit. Length is tested first, so nine
// letters give 1, while "12a4" gives 2 in digits-only mode. Short or empty text gives 0 because it
// may still be growing.
int CheckNewPinField(const std::string& text, bool anyCharacters)
{
    if (text.size() >= 9) {
        return 1;
    }
    if (!anyCharacters) {
        for (char c : text) {
            if (c < '0' || c > '9') {
                return 2;
            }
        }
    }
    return 0;
}

// Splits a block of consecutive zero-terminated strings, in the order title, first label, second
// label, OK, Cancel. An empty string ends the block, so "New\0First\0\0" sets two fields and the
// other three keep their initial values. A block with fewer than five strings must end with that
// empty string.
PinChangeTexts ReadPinChangeTexts(const char* texts)
{
    PinChangeTexts t;
    if (texts == nullptr) {
        return t;
    }
    std::string* fields[5] = {&t.title, &t.first, &t.second, &t.ok, &t.cancel};
    const char* p = texts;
    for (int i = 0; i < 5; ++i) {
        const std::size_t n = std::strlen(p);
        if (n == 0 && i > 0) {
            break;
        }
        // Long texts are cut to 160 characters, but the step to the next string uses the full
        // length, so the following fields still line up.
        fields[i]->assign(p, std::min<std::size_t>(n, 160));
        if (n == 0) {
            break;
        }
        p += n + 1;
    }
    return t;
}

// Returns 0 with the PIN in newPin, 1 after a cancel and 3 for any other dialog result.
int ChangePinDialog(const char* contractType, const char* texts, DialogConnection& connection, char newPin[9])
{
    std::lock_guard lock(changePinLock());
    const PinChangeTexts t = ReadPinChangeTexts(texts);
    const bool any = IsListedContractType(contractType);
    const int result = ui::runDialog([&] {
        ChangePinWindow window(ui::widgetOf(GetFocus()), t, any, connection, newPin);
        return window.exec();
    });
    if (result == 0) {
        return 0;
    }
    if (result == IDOK) {
        TraceError("New PIN presentation cancelled by operator or timed out");
        return 1;
    }
    return 3;
}

// Asks for the new PIN and hands it to the card service. The result is 0 on success, 1 on cancel,
// 3 on another dialog failure, or else the code from ReplacePin. The connection's transaction is
// ended and the connection released on each of these paths, so the caller must not do it again.
DWORD ChangePinOnCard(const char* contractType, const char* texts, DialogConnection& connection)
{
    char newPin[9] = {};
    const int asked = ChangePinDialog(contractType, texts, connection, newPin);
    DWORD result = 0;
    if (asked != 0) {
        result = asked == 1 ? 1 : 3;
    } else {
        result = Services().ReplacePin(connection, newPin);
        if (result == 0) {
            MessageBoxA(GetFocus(), kPinChanged, "  ", MB_OK | MB_ICONINFORMATION);
            TraceCritical("PIN successfully replaced");
        } else {
            // A card or service failure: the box does not hold the call beyond the dialogs' limit.
            MessageBoxTimeoutA(GetFocus(), "Connection card error", "  ", MB_OK | MB_ICONERROR, 0,
                               kCardWaitLimitSeconds * 1000);
        }
    }
    // Wiped after ReplacePin has used it, and through volatile for the same reason as in textOf.
    volatile char* p = newPin;
    for (int i = 0; i < 9; ++i) {
        p[i] = 0;
    }
    Services().EndTransactionReset(connection);
    Services().Release(connection);
    return result;
}

// Shows a modeless window with two disabled fields and returns at once. An earlier window is
// closed first, so there is at most one, and it stays until CloseNewPinWindow or the end of its
// owner.
void ShowNewPinWindow(QWidget* owner, const char* texts)
{
    CloseNewPinWindow();
    const PinChangeTexts t = ReadPinChangeTexts(texts);
    // This is the state that SetPinFrameState reuses when it is called with PinSameAgain.
    PinDialogPictures().pinFieldState = 1;
    auto* w = new QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    w->setObjectName("NewPin_DlgBox");
    w->setAttribute(Qt::WA_DeleteOnClose, true);
    w->setWindowTitle(fromAnsi(t.title));
    QFont font("Arial", 10);
    w->setFont(font);
    auto* grid = new QGridLayout(w);
    auto* first = new QLabel(fromAnsi(t.first), w);
    auto* second = new QLabel(fromAnsi(t.second), w);
    first->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    second->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* e1 = new QLineEdit(w);
    auto* e2 = new QLineEdit(w);
    e1->setObjectName("control1000");
    e2->setObjectName("control1040");
    for (QLineEdit* e : {e1, e2}) {
        e->setEnabled(false); // the reader collects the PINs
        QPalette pal = e->palette();
        // The colour goes into the Disabled group because disabled fields are painted from that
        // group.
        pal.setColor(QPalette::Disabled, QPalette::Base, ColourOf(PinDialogPictures().pinFieldColour));
        e->setPalette(pal);
    }
    grid->addWidget(first, 0, 0);
    grid->addWidget(e1, 0, 1);
    grid->addWidget(second, 1, 0);
    grid->addWidget(e2, 1, 1);
    w->show();
    g_newPinWindow = w;
}

void CloseNewPinWindow()
{
    if (g_newPinWindow) {
        g_newPinWindow->close();
        // WA_DeleteOnClose merely schedules the deletion; deleting here destroys the window before
        // this function returns. If it is already gone, the pointer is null and the delete does
        // nothing.
        delete g_newPinWindow.data();
    }
    g_newPinWindow = nullptr;
}

QWidget* NewPinWindow()
{
    return g_newPinWindow.data();
}

} // namespace zorvak::dialogs
