// The guided change from a plain card reader to the maker's PIN-pad reader: a card PIN with
// characters other than digits is first changed on the plain reader to 6 to 8 digits, then the
// user removes the card and connects the new reader. Each step is a modal dialog or a message box.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <QDialog>

#include "win/types.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace quillbay {

class LanguageTable;

enum class PPRMigrationState {
    Starting = 0,
    CheckingPPRConnection = 1,
    CheckingTRConnection = 2,
    CheckCardConnected = 3,
    ShowWrongCardReader = 4,
    VerifyPin = 5,
    ChangePin = 6,
    PostCheckPPR = 7,
    Finished = 8,
    Stopped = 9,
};

/// Overwrites a text that held a PIN before it is released.
void wipePin(std::string& text);
void wipePin(QString& text);

class PPRMigrationCtrl {
public:
    /// `languages` (may be null) gives every text of the run; `parent` owns the dialogs.
    PPRMigrationCtrl(LanguageTable* languages, QWidget* parent);

    /// Runs the whole migration; false when the user cancelled one of the two pre-check warnings.
    bool Run();
    PPRMigrationState state() const { return m_state; }

    /// Message `id` (warning icon, caption "Error"; MB_ICONINFORMATION: caption "Warning").
    void showMigrationMessage(int id, win::UINT icon);
    /// Text 1729 with the tries left in place of each "X".
    void showTriesLeft(int triesLeft);

private:
    bool _ShowPreCheckWarningPin(bool disconnect);

    PPRMigrationState m_state = PPRMigrationState::Starting;
    LanguageTable* m_languages;
    QWidget* m_parent;
};

/// The migration's dialogs share their look: a light background, the language table's texts
/// (the resource text where the table has none), OK/Cancel/Close buttons.
class MigrationDialog : public QDialog {
    Q_OBJECT
public:
    MigrationDialog(int dialogId, LanguageTable* languages, QWidget* owner, int titleId, const char* title);

protected:
    /// The dialog takes the size its contents need.
    void showEvent(QShowEvent* event) override;
    QString text(int languageId, const char* resourceText) const;
    QLabel* addText(QBoxLayout* layout, int controlId, int languageId, const char* resourceText);
    QLabel* addPicture(QBoxLayout* layout, int controlId, int picture);
    QLabel* addIcon(QBoxLayout* layout, int controlId, bool check);
    /// A row of buttons: OK (50) with `ok`, then Cancel (51) or Close (52).
    void addButtons(QBoxLayout* layout, bool ok, int closeTextId);

    LanguageTable* m_languages;
};

class CIntroCardTR : public MigrationDialog {
    Q_OBJECT
public:
    CIntroCardTR(LanguageTable* languages, QWidget* owner);
};

class VerifyPinCode : public MigrationDialog {
    Q_OBJECT
public:
    VerifyPinCode(LanguageTable* languages, QWidget* owner);
    ~VerifyPinCode() override;
    /// The PIN typed; the dialog's copies are wiped.
    std::string takePin();
    void accept() override;

private:
    QLineEdit* m_pin;
    std::string m_text;
};

class MigChangePin : public MigrationDialog {
    Q_OBJECT
public:
    MigChangePin(LanguageTable* languages, QWidget* owner);
    ~MigChangePin() override;
    std::string takePin();
    void accept() override;

private:
    QLineEdit* m_new;
    QLineEdit* m_confirm;
    std::string m_text;
};

class SwitchSmartCards : public MigrationDialog {
    Q_OBJECT
public:
    SwitchSmartCards(LanguageTable* languages, QWidget* owner, const std::string& oldReader);
    ~SwitchSmartCards() override;
    void done(int result) override;
    bool cardRemovedSeen() const { return m_removedShown; }
    bool newReaderSeen() const { return m_connectedShown; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tick();
    void stopWatcher();
    static void ReaderSwitchWatcher(SwitchSmartCards* dialog);

    std::string m_oldReader;
    std::atomic<bool> m_cardRemoved{false};
    std::atomic<bool> m_readerConnected{false};
    std::atomic<bool> m_stop{false};
    std::thread m_watcher;
    QTimer* m_timer;
    QLabel* m_cardPicture;
    QLabel* m_cardIcon;
    QLabel* m_readerPicture;
    QLabel* m_readerIcon;
    QPushButton* m_cancel = nullptr;
    bool m_removedShown = false;
    bool m_connectedShown = false;
    bool m_closing = false;
};

class MigraionEnd : public MigrationDialog {
    Q_OBJECT
public:
    MigraionEnd(LanguageTable* languages, QWidget* owner);
};

class WrongCardReader : public MigrationDialog {
    Q_OBJECT
public:
    WrongCardReader(LanguageTable* languages, QWidget* owner);
};

class WarningPrecheck : public MigrationDialog {
    Q_OBJECT
public:
    /// `disconnect`: the maker's PIN pad must be unplugged first; else a plain reader is missing.
    WarningPrecheck(LanguageTable* languages, QWidget* owner, bool disconnect);
};

/// A picture of the migration (1094, 1099, 1103, 1105, 1106, 1108).
QImage migrationPicture(int number);

} // namespace quillbay
