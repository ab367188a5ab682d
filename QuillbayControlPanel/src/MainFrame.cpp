/*
 * Builds the main window around the action view and keeps its language and placement in the user's
 * registry key. The constructor creates the view first, because the language menu is built from
 * the view's language table, and leaves the start language to a timer. Both that choice and a
 * click on a language item end in SetLanguage, which renews the texts and stores the code. The
 * placement is read at construction and written once, on close or destruction.
 */
#include "MainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>

#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/text.h"

namespace quillbay {

QString qs(const win::WString& text) { return QString::fromUtf16(text.data(), static_cast<int>(text.size())); }

CMainFrame::CMainFrame(const std::string& productCode, QWidget* parent) : QMainWindow(parent)
{
    setObjectName("CMainFrame");
    m_fileMenu = menuBar()->addMenu(QString::fromUtf8("&Fichier"));
    m_exit = m_fileMenu->addAction(QString::fromUtf8("&Quitter"));
    m_exit->setObjectName("command57665");
    connect(m_exit, &QAction::triggered, this, &QWidget::close);
    m_secondMenu = menuBar()->addMenu(QString::fromUtf8("&Affichage"));
    QAction* statusBarItem = m_secondMenu->addAction(QString::fromUtf8("Barre d'é&tat"));
    statusBarItem->setObjectName("command59393");

    m_view = new CVKTControlPanelView(productCode, this);
    setCentralWidget(m_view);
    placeWindow();
    buildLanguageMenu();
    // Runs from the event loop, after the constructor has returned. With this as context object,
    // Qt drops the call if the frame is destroyed first.
    QTimer::singleShot(10, this, [this] { ChooseStartLanguage(); });
}

// Covers a frame destroyed without a close event; after a close the flag in storePlacement makes
// this a no-op.
CMainFrame::~CMainFrame() { storePlacement(); }

void CMainFrame::placeWindow()
{
    const QRect desktop = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry()
                                                           : QRect(0, 0, 1024, 768);
    // On a 1024 x 768 screen the defaults are left 212 and top 184, which centres a window of 600
    // x 400.
    const int defaultLeft = (desktop.width() - 600) / 2;
    const int defaultTop = (desktop.height() - 400) / 2;
    win::DWORD left = 0, top = 0, width = 0, height = 0;
    ZOR_Utl_RegReadDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinLeft", &left,
                         static_cast<win::DWORD>(defaultLeft));
    ZOR_Utl_RegReadDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinTop", &top,
                         static_cast<win::DWORD>(defaultTop));
    ZOR_Utl_RegReadDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinWidth", &width, 600);
    ZOR_Utl_RegReadDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinHeight", &height, 400);
    int x = static_cast<int>(left), y = static_cast<int>(top);
    int w = static_cast<int>(width), h = static_cast<int>(height);
    // The registry holds unsigned numbers, so 0xFFFFFFFF comes back as -1 here. A negative
    // position resets its own axis, position and size together, and leaves the other axis as
    // stored.
    if (x < 0) {
        x = defaultLeft;
        w = 600;
    }
    if (y < 0) {
        y = defaultTop;
        h = 400;
    }
    resize(w, h);
    move(x, y);
}

void CMainFrame::storePlacement()
{
    if (m_placementStored)
        return;
    // Set before the position check, so a close with the frame left of or above the origin stores
    // nothing, and the destructor doesn't try again. The earlier placement then stays in the
    // registry.
    m_placementStored = true;
    const QRect frame = frameGeometry();
    if (frame.left() < 0 || frame.top() < 0)
        return;
    ZOR_Utl_RegWriteDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinLeft", static_cast<win::DWORD>(frame.left()));
    ZOR_Utl_RegWriteDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinTop", static_cast<win::DWORD>(frame.top()));
    // Position comes from the frame but size from the inner area, to match move() and resize() in
    // placeWindow. Storing the frame's size would make the window grow at each start.
    ZOR_Utl_RegWriteDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinWidth", static_cast<win::DWORD>(width()));
    ZOR_Utl_RegWriteDword(win::HKEY_CURRENT_USER, kControlPanelUserKey, "WinHeight", static_cast<win::DWORD>(height()));
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    storePlacement();
    QMainWindow::closeEvent(event);
}

void CMainFrame::buildLanguageMenu()
{
    LanguageTable& languages = m_view->languages();
    // With fewer than two languages there is nothing to choose. The pointer is cleared because
    // SetLanguage tests it before setting the menu title, and m_languageActions stays empty.
    if (languages.Count() < 2) {
        menuBar()->removeAction(m_secondMenu->menuAction());
        m_secondMenu->deleteLater();
        m_secondMenu = nullptr;
        return;
    }
    // The status-bar item serves as the anchor: inserting each language before it keeps them in
    // table order. It can be removed only after the loop.
    QAction* first = m_secondMenu->actions().value(0);
    for (int i = 0; i < languages.Count(); ++i) {
        const int command = kFirstLanguageCommand + i;
        auto* item = new QAction(qs(languages.MenuText(i)), m_secondMenu);
        item->setObjectName(QString("command%1").arg(command));
        item->setCheckable(true);
        m_secondMenu->insertAction(first, item);
        m_languageActions[command] = item;
        if (command <= kLastLanguageCommand)
            connect(item, &QAction::triggered, this, [this, command] { SetLanguage(command); });
    }
    // the status-bar item goes; the languages stay
    if (first) {
        m_secondMenu->removeAction(first);
        first->deleteLater();
    }
}

QAction* CMainFrame::languageAction(int command) const
{
    // Looks up with find so that an unknown command adds no null entry, which the loop in
    // SetLanguage would dereference.
    auto it = m_languageActions.find(command);
    return it == m_languageActions.end() ? nullptr : it->second;
}

// Overrides the LanguageMenu interface, as which the frame is handed to LanguageTable::Select.
// Commands without an item are ignored.
void CMainFrame::setItem(int command, const win::WString& text, bool checked)
{
    if (QAction* item = languageAction(command)) {
        item->setText(qs(text));
        item->setChecked(checked);
    }
}

void CMainFrame::ChooseStartLanguage()
{
    bool stored = false;
    std::string code = ReadText(win::HKEY_CURRENT_USER, kControlPanelUserKey, "Language", nullptr, &stored);
    if (!stored) {
        // Reached when the user has no stored language. SetLanguage below writes its choice under
        // the user key and name read above, so a later start can find it there.
        const char* key = m_view->productCode() == "VOSK" ? "Software\\Zorvak\\VOSK" : kSuiteKey;
        code = ReadText(win::HKEY_LOCAL_MACHINE, key, "SetupLanguage", "");
    }
    SetLanguage(m_view->languages().Find(code));
}

void CMainFrame::SetLanguage(int command)
{
    LanguageTable& languages = m_view->languages();
    // Must come first: the index, code and texts read below are those of the table's current
    // language.
    languages.Select(command, this);
    // Marks follow the table's index rather than the command. Qt unchecks a checked item when it
    // is clicked again, and this loop restores the mark; setChecked doesn't emit triggered, so
    // SetLanguage isn't entered again.
    for (auto& [itemCommand, item] : m_languageActions)
        item->setChecked(itemCommand == kFirstLanguageCommand + languages.CurrentIndex());
    ZOR_Utl_RegWriteString(win::HKEY_CURRENT_USER, kControlPanelUserKey, "Language", languages.CurrentCode().c_str());
    m_exit->setText(qs(languages.Text(10)));
    m_fileMenu->setTitle(qs(languages.Text(11)));
    if (m_secondMenu && languages.Count() >= 2)
        m_secondMenu->setTitle(qs(languages.Text(12)));
    const win::WString version = win::utf8ToWide(m_view->productVersion());
    // Texts 5 and 6 take the version in place of "%s"; text 7 is shown without it. A product
    // without an action set lands in the default case.
    switch (m_view->kind()) {
    case ActionSetKind::FullKrn:
        setWindowTitle(qs(ReplacePercentS(languages.Text(5), version)));
        break;
    case ActionSetKind::Wqz:
        setWindowTitle(qs(ReplacePercentS(languages.Text(6), version)));
        break;
    case ActionSetKind::FullByMask:
        setWindowTitle((m_view->productCode() == "GRESK" ? QString("PELLOR ") : QString()) + qs(languages.Text(7)));
        break;
    default:
        setWindowTitle("Unknown application");
        break;
    }
    m_view->viewport()->update();
}

} // namespace quillbay
