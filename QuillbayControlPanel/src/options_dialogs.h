// The options dialogs of the full action set: the provider's check frequency and error switch,
// the suite's three option bits, and the client module's time-out of the user.
#pragma once

#include <QDialog>

#include "win/types.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quillbay {

class LanguageTable;

/// The value a frequency field shows: 0 becomes 1, above 10 becomes 10.
win::DWORD NormalizedFrequency(win::DWORD value);
/// The value a time-out shows: 60..600 seconds, rounded down to a multiple of 10.
win::DWORD NormalizedTimeOut(win::DWORD value);
/// The leading decimal number of a text (a leading minus gives a negative number), 0 without one.
long LeadingNumber(const QString& text);

/// Two arrows beside a field: up adds, down subtracts.
class UpDownArrows : public QWidget {
    Q_OBJECT
public:
    UpDownArrows(QWidget* parent, int id);
    QToolButton* up = nullptr;
    QToolButton* down = nullptr;
signals:
    /// The change of an up-down control: a delta of 0 or less for the up arrow, positive down.
    void deltaPos(int delta);
};

class OptionsDialogBase : public QDialog {
    Q_OBJECT
protected:
    OptionsDialogBase(LanguageTable& languages, int resource, int title);
    QLabel* label(int id, int text);
    QLineEdit* field(int id);
    QCheckBox* checkBox(int id, int text);
    void addButtons();
    bool eventFilter(QObject* watched, QEvent* event) override;
    /// A field lost the focus.
    virtual void fieldLeft(QLineEdit* field) = 0;

    LanguageTable& m_languages;
public:
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
};

class CCspOptions : public OptionsDialogBase {
    Q_OBJECT
public:
    explicit CCspOptions(LanguageTable& languages);
    void accept() override;
    void ShowFrequency(win::DWORD value);
    win::DWORD frequency() const { return m_frequency; }

    QLabel* notice = nullptr;
    QLineEdit* frequencyField = nullptr;
    UpDownArrows* arrows = nullptr;
    QCheckBox* hideErrors = nullptr;
    bool writable = false;

protected:
    void fieldLeft(QLineEdit* field) override;

private:
    std::string m_key;
    win::DWORD m_frequency = 7;
};

class CRipOptions : public OptionsDialogBase {
    Q_OBJECT
public:
    explicit CRipOptions(LanguageTable& languages);
    void accept() override;

    QLabel* notice = nullptr;
    QCheckBox* bits[3] = {};
    bool writable = false;

protected:
    void fieldLeft(QLineEdit*) override {}
};

class CQelOptions : public OptionsDialogBase {
    Q_OBJECT
public:
    explicit CQelOptions(LanguageTable& languages);
    void accept() override;
    void ShowTimeOut(win::DWORD value);
    win::DWORD timeOut() const { return m_timeOut; }

    QLineEdit* minutes = nullptr;
    QLineEdit* seconds = nullptr;
    UpDownArrows* minuteArrows = nullptr;
    UpDownArrows* secondArrows = nullptr;

protected:
    void fieldLeft(QLineEdit* field) override;

private:
    void takeFields();
    win::DWORD m_timeOut = 60;
};

} // namespace quillbay
