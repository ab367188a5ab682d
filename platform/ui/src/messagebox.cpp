// MessageBox and friends on the dialog host.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "win/dialoghost.h"
#include "win/text.h"
#include "win/winuser.h"

namespace win {
namespace {

// Builds a QMessageBox from the MB_ flags and strings of a Windows caller and turns the answer
// back into an ID code. The message-box functions convert their strings to QString and reach
// showBox, which creates, runs and reads the box inside one callable given to ui::runDialog.
// buttonsOf pairs each Qt button with its Windows result; the same list fills the box and later
// translates the click.
struct ButtonChoice {
    QMessageBox::StandardButton button;
    int result;
};

std::vector<ButtonChoice> buttonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
        return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_CANCELTRYCONTINUE:
        // Qt has no standard Try Again or Continue button, so Retry and Ignore stand in. Retry
        // means IDTRYAGAIN here but IDRETRY elsewhere, which is why the result travels with the
        // button.
        return {{QMessageBox::Cancel, IDCANCEL}, {QMessageBox::Retry, IDTRYAGAIN}, {QMessageBox::Ignore, IDCONTINUE}};
    default:
        return {{QMessageBox::Ok, IDOK}};
    }
}

QMessageBox::Icon iconOf(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QString fromWide(LPCWSTR text)
{
    if (text == nullptr) {
        return {};
    }
    return QString::fromUtf16(text);
}

QString fromAnsi(LPCSTR text)
{
    if (text == nullptr) {
        return {};
    }
    return QString::fromStdString(ansiToUtf8(text));
}

// Like the system's boxes, a box grows wide enough for its longest line (up to five eighths of
// the screen) before it wraps; Qt alone would wrap long texts into a tall, narrow box.
void widenForLongLines(QMessageBox& box, const QString& text)
{
    // Finds the text label by the object name Qt gives it internally; if nothing has that name,
    // the box keeps Qt's own layout.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label == nullptr) {
        return;
    }
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (QString line : text.split(QLatin1Char('\n'))) {
        line.replace(QLatin1Char('\t'), QStringLiteral("        "));
        widest = std::max(widest, metrics.horizontalAdvance(line));
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A screen with 1920 usable pixels gives 1920 * 5 / 8 = 1200; a longest line of 1500 then
    // wraps at 1200.
    const int limit = screen != nullptr ? screen->availableGeometry().width() * 5 / 8 : 800;
    label->setMinimumWidth(std::min(widest + metrics.averageCharWidth(), limit));
}

int showBox(HWND owner, const QString& text, const QString& caption, bool captionGiven, UINT type,
            DWORD timeoutMs = INFINITE)
{
    // Widgets belong to the GUI thread, so even the owner look-up happens inside the callable. It
    // captures by reference, which works because showBox waits here for the result.
    return ui::runDialog([&]() -> int {
        QWidget* parent = ui::widgetOf(owner);
        // Only a null caption becomes "Error"; an empty one stays empty.
        QMessageBox box(iconOf(type), captionGiven ? caption : QStringLiteral("Error"), text, QMessageBox::NoButton,
                        parent);
        const std::vector<ButtonChoice> choices = buttonsOf(type);
        QMessageBox::StandardButton escape = QMessageBox::NoButton;
        for (const ButtonChoice& c : choices) {
            box.addButton(c.button);
            if (c.result == IDCANCEL) {
                escape = c.button;
            }
        }
        // A lone OK has no IDCANCEL but must still answer Escape. MB_YESNO and MB_ABORTRETRYIGNORE
        // leave escape unset, and Qt then applies its own detection.
        if (choices.size() == 1) {
            escape = choices.front().button;
        }
        // MB_DEFBUTTON2 is 0x100, so the shift gives index 1, which is No for MB_YESNO. An index
        // past the list leaves the default to Qt.
        const std::size_t defaultIndex = ((type & MB_DEFMASK) >> 8);
        if (defaultIndex < choices.size()) {
            box.setDefaultButton(choices[defaultIndex].button);
        }
        if (escape != QMessageBox::NoButton) {
            box.setEscapeButton(escape);
        }
        if ((type & (MB_TOPMOST | MB_SYSTEMMODAL)) != 0) {
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        }
        widenForLongLines(box, text);
        bool timedOut = false;
        QTimer timer;
        if (timeoutMs != INFINITE) {
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &box, [&box, &timedOut] {
                // done(0) clicks no button, so without the flag a time-out would look like a box
                // the user closed.
                timedOut = true;
                box.done(0);
            });
            // QTimer takes an int: 0x80000000 milliseconds would turn negative, so longer times
            // are capped at 0x7FFFFFFF.
            timer.start(static_cast<int>(std::min<DWORD>(timeoutMs, 0x7FFFFFFF)));
        }
        box.exec();
        if (timedOut) {
            return MB_TIMEDOUT;
        }
        QAbstractButton* clicked = box.clickedButton();
        for (const ButtonChoice& c : choices) {
            if (clicked != nullptr && box.standardButton(clicked) == c.button) {
                return c.result;
            }
        }
        // Closed without a button: the escape button's answer.
        for (const ButtonChoice& c : choices) {
            if (c.button == escape) {
                return c.result;
            }
        }
        // Reached when no button was clicked and no escape button was set above.
        return IDCANCEL;
    });
}

} // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    const int result = showBox(owner, fromAnsi(text), fromAnsi(caption), caption != nullptr, type);
    // The IDs are positive, so a negative number can come only from the host; it becomes 0,
    // MessageBox's failure value.
    return result < 0 ? 0 : result;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    const int result = showBox(owner, fromWide(text), fromWide(caption), caption != nullptr, type);
    return result < 0 ? 0 : result;
}

int MessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD)
{
    return MessageBoxA(owner, text, caption, type);
}

int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD)
{
    return MessageBoxW(owner, text, caption, type);
}

int MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD, DWORD milliseconds)
{
    const int result = showBox(owner, fromAnsi(text), fromAnsi(caption), caption != nullptr, type, milliseconds);
    return result < 0 ? 0 : result;
}

BOOL MessageBeep(UINT)
{
    if (QCoreApplication::instance() != nullptr) {
        // Queued so that the beep runs on the application's thread and the caller does not wait
        // for it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QApplication::beep(); }, Qt::QueuedConnection);
    }
    return TRUE;
}

HWND GetActiveWindow()
{
    return ui::activeDialog();
}

HWND GetForegroundWindow()
{
    return ui::activeDialog();
}

HWND GetFocus()
{
    return ui::activeDialog();
}

HWND GetDesktopWindow()
{
    // As an owner, this null handle gives a box without a parent.
    return nullptr;
}

} // namespace win
