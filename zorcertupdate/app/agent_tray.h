// The agent on Qt: the tray icon through QSystemTrayIcon with its "SystrayMenu" ("Exit"), the
// 250 ms tray timer, and the shutdown from the menu, from the session's end or from a signal.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "zorcertupdate/agent.h"
#include "zorcertupdate/tray.h"

namespace zorvak {

/// The shell's icon as QSystemTrayIcon; the right button opens the menu, other clicks do nothing.
class QtTrayBackend : public TrayBackend {
public:
    explicit QtTrayBackend(QMenu* menu);
    bool addIcon(int iconId, const std::string& tip) override;
    bool modifyIcon(int iconId, const std::string& tip) override;
    bool removeIcon() override;
    QSystemTrayIcon& icon() { return m_icon; }

private:
    QSystemTrayIcon m_icon;
    int m_shownId = -1;
    bool m_added = false;
};

class AgentTray : public QObject {
    Q_OBJECT
public:
    explicit AgentTray(AgentWorkerFactories workers = AgentWorkerFactories::standard(),
                       std::function<void(unsigned)> pause = {});
    ~AgentTray() override;

    /// Start-up; false when the agent must end at once.
    bool start();
    /// The hidden window's commands: 104 About (no dialog), 105 Exit.
    void command(int id);
    QMenu& menu() { return m_menu; }
    Agent& agent() { return *m_agent; }

signals:
    /// The shutdown is done: every worker has ended.
    void finished();

public slots:
    void exitAgent();

private:
    QMenu m_menu;
    std::unique_ptr<QtTrayBackend> m_backend;
    std::unique_ptr<Agent> m_agent;
    QTimer m_timer;
};

} // namespace zorvak
