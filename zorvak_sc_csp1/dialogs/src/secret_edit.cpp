/*
 * Provides a PIN field that keeps its characters in a fixed buffer of its own instead of a string,
 * and shows bullets in their place. Key events append to or shorten the buffer, each change
 * repaints the field and calls the change callback, and the owner fetches the content with copyTo.
 * Return and Tab go to callbacks if they are set, otherwise on to Qt's usual handling. Removed
 * characters are overwritten with zeros.
 */
#include "zorvak/dialogs/secret_edit.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace zorvak::dialogs {
namespace {

void wipeBytes(char* data, int size)
{
    // Volatile keeps the compiler from dropping writes to memory that is not read again, as in the
    // destructor.
    volatile char* p = data;
    for (int i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

} // namespace

SecretEdit::SecretEdit(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAttribute(Qt::WA_KeyCompression, false);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
}

SecretEdit::~SecretEdit()
{
    wipeBytes(m_buffer, kCapacity);
}

// The buffer needs max + 1 bytes, since the terminator comes on top: with 10 characters held and
// max 8, eight are copied and out[8] becomes zero.
int SecretEdit::copyTo(char* out, int max) const
{
    const int n = std::min(m_length, max);
    for (int i = 0; i < n; ++i) {
        out[i] = m_buffer[i];
    }
    out[n] = '\0';
    return n;
}

void SecretEdit::clear()
{
    if (m_length == 0) {
        return;
    }
    wipeBytes(m_buffer, kCapacity);
    m_length = 0;
    changed();
}

QSize SecretEdit::sizeHint() const
{
    return QSize(137, 18);
}

QVariant SecretEdit::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImHints:
        // Asks input methods not to predict or store the text; the surrounding-text queries below
        // get an empty string, so the content does not leave the field that way.
        return int(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor:
        return QString();
    default:
        return QWidget::inputMethodQuery(query);
    }
}

void SecretEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_onReturn) {
            m_onReturn();
        } else {
            event->ignore(); // the dialog's default button
        }
        return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        if (m_onTab) {
            m_onTab();
        } else {
            event->ignore();
        }
        return;
    case Qt::Key_Backspace:
        if (m_length > 0) {
            --m_length;
            m_buffer[m_length] = 0;
            changed();
        }
        return;
    case Qt::Key_Escape:
        event->ignore(); // the dialog decides
        return;
    default:
        break;
    }
    if (event->matches(QKeySequence::Delete) || event->matches(QKeySequence::DeleteEndOfLine) ||
        event->matches(QKeySequence::DeleteStartOfWord)) {
        // There is no caret position inside the text, so these keys empty the whole field.
        clear();
        return;
    }
    // The character comes with the key event, one at a time; nothing of it is kept elsewhere.
    const QString typed = event->text();
    bool added = false;
    for (const QChar c : typed) {
        const ushort u = c.unicode();
        // Control characters are skipped, as is input beyond the capacity. A code below 256 is
        // stored as one byte, so U+00E9 becomes 0xE9, while U+20AC becomes '?'.
        if (u < 0x20 || u == 0x7F || m_length >= kCapacity) {
            continue;
        }
        m_buffer[m_length++] = static_cast<char>(u < 256 ? u : '?');
        added = true;
    }
    if (added) {
        changed();
    } else {
        event->ignore();
    }
}

void SecretEdit::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (autoFillBackground()) {
        painter.fillRect(rect(), palette().color(QPalette::Base));
    }
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int diameter = std::max(4, height() / 3);
    const int step = diameter + 3;
    int x = 3;
    const int y = (height() - diameter) / 2;
    painter.setBrush(painter.pen().color());
    // Bullets stop at the right edge: at 137 by 18 they are 6 wide and 9 apart, so 15 are drawn
    // however long the PIN is.
    for (int i = 0; i < m_length && x + diameter < width(); ++i, x += step) {
        painter.drawEllipse(x, y, diameter, diameter);
    }
    if (hasFocus() && isEnabled()) {
        painter.drawLine(x, 2, x, height() - 3); // the caret after the last bullet
    }
}

void SecretEdit::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

bool SecretEdit::focusNextPrevChild(bool next)
{
    if (!m_onTab) {
        return QWidget::focusNextPrevChild(next);
    }
    m_onTab(); // Tab moves the dialog's keyboard default, not the focus
    return true;
}

void SecretEdit::changed()
{
    update();
    if (m_onChanged) {
        m_onChanged();
    }
}

} // namespace zorvak::dialogs
