/*
 * Builds the three modal options dialogs and moves their values between registry and widgets. The
 * constructors lay out widgets through the helpers of OptionsDialogBase, which take texts from the
 * language table once, so the language must be selected beforehand. In the two dialogs with number
 * fields, arrow clicks and fields losing the focus end in one Show method that normalizes the
 * number, stores it in a member and rewrites the field. Overridden accept methods write the result
 * back; Cancel leaves the registry as it was.
 */
#include "options_dialogs.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "MainFrame.h"
#include "language_table.h"
#include "qel/registry_helpers.h"
#include "settings.h"

namespace quillbay {

win::DWORD NormalizedFrequency(win::DWORD value)
{
    if (value == 0)
        return 1;
    return value > 10 ? 10 : value;
}

// Clamping comes first; as both limits are multiples of 10, the rounding cannot leave the range
// again. 65 gives 60, 599 gives 590 and 1000 gives 600.
win::DWORD NormalizedTimeOut(win::DWORD value)
{
    if (value < 60)
        value = 60;
    if (value > 600)
        value = 600;
    return value - value % 10;
}

long LeadingNumber(const QString& text)
{
    const QString trimmed = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == '-' || trimmed[i] == '+')) {
        negative = trimmed[i] == '-';
        ++i;
    }
    long value = 0;
    // isDigit also accepts digits of other scripts, for which subtracting '0' would give a wrong
    // value; the limit of 128 keeps to ASCII. Reading stops at the first other character, so "12
    // min" gives 12.
    for (; i < trimmed.size() && trimmed[i].isDigit() && trimmed[i].unicode() < 128; ++i) {
        value = value * 10 + (trimmed[i].unicode() - '0');
        if (value > 0x7FFFFFFFL)
            value = 0x7FFFFFFFL;
    }
    return negative ? -value : value;
}

UpDownArrows::UpDownArrows(QWidget* parent, int id) : QWidget(parent)
{
    setObjectName(QString("control%1").arg(id));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up = new QToolButton(this);
    up->setObjectName("up");
    up->setArrowType(Qt::UpArrow);
    up->setFixedSize(16, 11);
    down = new QToolButton(this);
    down->setObjectName("down");
    down->setArrowType(Qt::DownArrow);
    down->setFixedSize(16, 11);
    layout->addWidget(up);
    layout->addWidget(down);
    // The up arrow sends the negative delta, so the handlers add on 0 or less and subtract on a
    // positive value.
    connect(up, &QToolButton::clicked, this, [this] { emit deltaPos(-1); });
    connect(down, &QToolButton::clicked, this, [this] { emit deltaPos(1); });
}

OptionsDialogBase::OptionsDialogBase(LanguageTable& languages, int resource, int title) : m_languages(languages)
{
    setObjectName(QString("dialog%1").arg(resource));
    setWindowTitle(qs(languages.Text(title)));
    setModal(true);
}

QLabel* OptionsDialogBase::label(int id, int text)
{
    auto* widget = new QLabel(qs(m_languages.Text(text)), this);
    widget->setObjectName(QString("control%1").arg(id));
    widget->setWordWrap(true);
    return widget;
}

QLineEdit* OptionsDialogBase::field(int id)
{
    auto* widget = new QLineEdit(this);
    widget->setObjectName(QString("control%1").arg(id));
    widget->setFixedWidth(48);
    // The dialog watches its fields itself: this filter is what brings their loss of focus to
    // eventFilter and on to fieldLeft.
    widget->installEventFilter(this);
    return widget;
}

QCheckBox* OptionsDialogBase::checkBox(int id, int text)
{
    auto* widget = new QCheckBox(qs(m_languages.Text(text)), this);
    widget->setObjectName(QString("control%1").arg(id));
    return widget;
}

// Call this after the derived constructor has created its QVBoxLayout: the button row is appended
// to that layout through an unchecked cast, and its place at the bottom depends on being added
// last.
void OptionsDialogBase::addButtons()
{
    ok = new QPushButton(qs(m_languages.Text(50)), this);
    ok->setObjectName("IDOK");
    ok->setDefault(true);
    cancel = new QPushButton(qs(m_languages.Text(51)), this);
    cancel->setObjectName("IDCANCEL");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

bool OptionsDialogBase::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        if (auto* edit = qobject_cast<QLineEdit*>(watched))
            fieldLeft(edit);
    }
    // The event is only observed, not consumed, so the field still does its own handling of the
    // lost focus.
    return QDialog::eventFilter(watched, event);
}

// ---- provider options -------------------------------------------------------------------------------

CCspOptions::CCspOptions(LanguageTable& languages) : OptionsDialogBase(languages, 132, 100)
{
    auto* layout = new QVBoxLayout(this);
    notice = label(1017, 90);
    layout->addWidget(notice);
    auto* row = new QHBoxLayout;
    row->addWidget(label(1000, 102));
    frequencyField = field(1002);
    row->addWidget(frequencyField);
    arrows = new UpDownArrows(this, 1004);
    row->addWidget(arrows);
    row->addWidget(label(1010, 104));
    row->addStretch();
    layout->addLayout(row);
    hideErrors = checkBox(1003, 103);
    layout->addWidget(hideErrors);
    addButtons();

    // The key depends on the suite's environment; it is kept in a member so that accept writes to
    // the same key that was read here.
    m_key = GetCertMachineKey(SuiteEnvironment());
    win::DWORD value = 7;
    ZOR_Utl_RegReadDword(win::HKEY_LOCAL_MACHINE, m_key.c_str(), "check_freq", &value, 7);
    writable = ZOR_Utl_RegIsMachineKeyWritable(m_key.c_str()) != 0;
    ShowFrequency(value);
    win::DWORD hide = 0;
    ZOR_Utl_RegReadBool(win::HKEY_LOCAL_MACHINE, kSuiteKey, "DontShowNonFatalCommErr", &hide, 0);
    hideErrors->setChecked(hide != 0);
    notice->setVisible(!writable);
    // Without write access the stored values stay visible but cannot be edited, and Cancel is the
    // button that remains usable.
    for (QWidget* w : std::initializer_list<QWidget*>{frequencyField, arrows, hideErrors, ok})
        w->setEnabled(writable);
    // m_frequency has already been normalized to 1..10, so the subtraction cannot wrap below zero:
    // down from 1 gives 0, which shows as 1 again, and up from 10 gives 11, which shows as 10.
    connect(arrows, &UpDownArrows::deltaPos, this,
            [this](int delta) { ShowFrequency(delta <= 0 ? m_frequency + 1 : m_frequency - 1); });
}

void CCspOptions::ShowFrequency(win::DWORD value)
{
    const win::DWORD shown = NormalizedFrequency(value);
    // The focus returns to the field only when the number had to be corrected, as when 15 becomes
    // 10; a disabled field is left alone.
    if (shown != value && frequencyField->isEnabled())
        frequencyField->setFocus();
    m_frequency = shown;
    frequencyField->setText(QString::number(shown));
}

void CCspOptions::fieldLeft(QLineEdit* field)
{
    if (field != frequencyField)
        return;
    // An empty field falls back to 7, the same default as for the registry value. Without this
    // case LeadingNumber would return 0 and the field would show 1.
    if (field->text().isEmpty()) {
        m_frequency = 7;
        field->setText("7");
        field->setFocus();
        return;
    }
    // A negative entry such as -3 becomes a very large unsigned number here and therefore shows as
    // 10.
    ShowFrequency(static_cast<win::DWORD>(LeadingNumber(field->text())));
}

void CCspOptions::accept()
{
    // A number confirmed with Enter has not left its field yet: it counts as left.
    fieldLeft(frequencyField);
    QDialog::accept();
    // Whether the key can be written was determined when the dialog opened; if not, the dialog
    // just closes.
    if (!writable)
        return;
    ZOR_Utl_RegWriteDword(win::HKEY_LOCAL_MACHINE, m_key.c_str(), "check_freq", m_frequency);
    ZOR_Utl_RegWriteDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "DontShowNonFatalCommErr", hideErrors->isChecked() ? 1 : 0);
}

// ---- suite options ----------------------------------------------------------------------------------

CRipOptions::CRipOptions(LanguageTable& languages) : OptionsDialogBase(languages, 133, 200)
{
    auto* layout = new QVBoxLayout(this);
    notice = label(1018, 90);
    layout->addWidget(notice);
    const int ids[3] = {1005, 1006, 1007};
    const int texts[3] = {202, 203, 204};
    for (int i = 0; i < 3; ++i) {
        bits[i] = checkBox(ids[i], texts[i]);
        layout->addWidget(bits[i]);
    }
    layout->addWidget(label(1011, 210));
    addButtons();

    win::DWORD enabled = 0;
    ZOR_Utl_RegReadDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Enabled", &enabled, 0);
    writable = ZOR_Utl_RegIsMachineKeyWritable(kSuiteKey) != 0;
    for (int i = 0; i < 3; ++i) {
        // Bit i of the value belongs to box i: a stored 5 checks the first and the third box.
        bits[i]->setChecked((enabled >> i) & 1u);
        bits[i]->setEnabled(writable);
    }
    notice->setVisible(!writable);
    ok->setEnabled(writable);
}

void CRipOptions::accept()
{
    QDialog::accept();
    if (!writable)
        return;
    // This reverses the constructor's reading of the bits: first and third box checked give 1 + 4
    // = 5.
    const win::DWORD value = (bits[0]->isChecked() ? 1 : 0) + (bits[1]->isChecked() ? 2 : 0) + (bits[2]->isChecked() ? 4 : 0);
    ZOR_Utl_RegWriteDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "Enabled", value);
}

// ---- client module options ----------------------------------------------------------------------------

CQelOptions::CQelOptions(LanguageTable& languages) : OptionsDialogBase(languages, 162, 1500)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label(1049, 1501));
    auto* row = new QHBoxLayout;
    minutes = field(1043);
    minuteArrows = new UpDownArrows(this, 1048);
    seconds = field(1045);
    secondArrows = new UpDownArrows(this, 1047);
    row->addWidget(minutes);
    row->addWidget(minuteArrows);
    row->addWidget(label(1050, 1502));
    row->addWidget(seconds);
    row->addWidget(secondArrows);
    row->addWidget(label(1051, 1503));
    row->addStretch();
    layout->addLayout(row);
    addButtons();

    win::DWORD value = 60;
    ZOR_Utl_RegReadDword(win::HKEY_CURRENT_USER, kQelModuleUserKey, "TimeOut", &value, 60);
    ShowTimeOut(value);
    // The arrows change the whole time-out rather than one field, so seconds carry into minutes: 1
    // min 50 s plus 10 shows as 2 min 0 s. m_timeOut is at least 60, so taking away 60 cannot
    // wrap; the result 0 is raised to 60 again.
    connect(minuteArrows, &UpDownArrows::deltaPos, this,
            [this](int delta) { ShowTimeOut(delta <= 0 ? m_timeOut + 60 : m_timeOut - 60); });
    connect(secondArrows, &UpDownArrows::deltaPos, this,
            [this](int delta) { ShowTimeOut(delta <= 0 ? m_timeOut + 10 : m_timeOut - 10); });
}

void CQelOptions::ShowTimeOut(win::DWORD value)
{
    m_timeOut = NormalizedTimeOut(value);
    minutes->setText(QString::number(m_timeOut / 60));
    seconds->setText(QString::number(m_timeOut % 60));
}

// Reads both fields as one number of seconds. Empty minutes count as one minute and empty seconds
// as none. Entries of 2 and 75 make 195, which is rounded to 190 and shown as 3 and 10.
void CQelOptions::takeFields()
{
    long value = minutes->text().isEmpty() ? 60 : 60 * LeadingNumber(minutes->text());
    if (!seconds->text().isEmpty())
        value += LeadingNumber(seconds->text());
    ShowTimeOut(static_cast<win::DWORD>(value));
}

// Whichever field was left, both are read again, because too many seconds also change the minutes.
void CQelOptions::fieldLeft(QLineEdit*) { takeFields(); }

void CQelOptions::accept()
{
    // A value confirmed with Enter is taken as if its field had been left.
    takeFields();
    // Minutes and seconds are stored as one total in seconds, already limited to 60..600. It goes
    // to the current user's hive, so there is no check for machine-wide write access as in the
    // other two dialogs.
    ZOR_Utl_RegWriteDword(win::HKEY_CURRENT_USER, kQelModuleUserKey, "TimeOut", m_timeOut);
    QDialog::accept();
}

} // namespace quillbay
