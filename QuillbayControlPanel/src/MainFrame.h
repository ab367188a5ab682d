// The control panel's main window: the frame with its two menus around the action view, the
// language menu, the window title and the window placement kept per user.
#pragma once

#include <map>
#include <string>

#include <QMainWindow>

#include "ControlPanelView.h"
#include "language_table.h"

class QAction;
class QMenu;

namespace quillbay {

class CMainFrame : public QMainWindow, private LanguageMenu {
    Q_OBJECT
public:
    explicit CMainFrame(const std::string& productCode, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CVKTControlPanelView* view() const { return m_view; }
    QMenu* fileMenu() const { return m_fileMenu; }
    /// The second menu, or nullptr once it was removed (fewer than two languages).
    QMenu* languageMenu() const { return m_secondMenu; }
    QAction* exitAction() const { return m_exit; }
    /// The menu item of a language command, or nullptr.
    QAction* languageAction(int command) const;

    /// Makes the language of `command` current, stores it and renews menus, title and view.
    void SetLanguage(int command);
    /// The first update's language choice: the stored one, else the installation's.
    void ChooseStartLanguage();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setItem(int command, const win::WString& text, bool checked) override;
    void buildLanguageMenu();
    void placeWindow();
    void storePlacement();

    CVKTControlPanelView* m_view = nullptr;
    QMenu* m_fileMenu = nullptr;
    QMenu* m_secondMenu = nullptr;
    QAction* m_exit = nullptr;
    std::map<int, QAction*> m_languageActions;
    bool m_placementStored = false;
};

/// A wide text as a QString.
QString qs(const win::WString& text);

} // namespace quillbay
