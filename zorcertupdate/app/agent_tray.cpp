#include "agent_tray.h"

#include "tray_icons.h"

namespace zorvak {

QtTrayBackend::QtTrayBackend(QMenu* menu) { m_icon.setContextMenu(menu); }

bool QtTrayBackend::addIcon(int iconId, const std::string& tip)
{
    m_added = true;
    modifyIcon(iconId, tip);
    m_icon.show();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool QtTrayBackend::modifyIcon(int iconId, const std::string& tip)
{
    if (!m_added)
        return false; // before the icon is added an update has no effect
    if (iconId != m_shownId) { // the picture is set again only when it changes
        m_icon.setIcon(trayIcon(iconId));
        m_shownId = iconId;
    }
    const QString text = QString::fromLatin1(tip.c_str());
    if (m_icon.toolTip() != text)
        m_icon.setToolTip(text);
    return m_icon.isVisible();
}

bool QtTrayBackend::removeIcon()
{
    m_added = false;
    m_icon.hide();
    return true;
}

AgentTray::AgentTray(AgentWorkerFactories workers, std::function<void(unsigned)> pause)
{
    m_menu.setTitle("SystrayMenu");
    m_menu.setObjectName("SystrayMenu");
    QAction* exit = m_menu.addAction("Exit");
    exit->setObjectName("Exit");
    connect(exit, &QAction::triggered, this, &AgentTray::exitAgent);
    m_backend = std::make_unique<QtTrayBackend>(&m_menu);
    m_agent = std::make_unique<Agent>(*m_backend, std::move(workers), std::move(pause));
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_agent->trayTick(); });
}

AgentTray::~AgentTray()
{
    m_timer.stop();
    m_agent->shutdown();
}

bool AgentTray::start()
{
    m_timer.start();
    if (!m_agent->initInstance()) {
        m_timer.stop();
        return false;
    }
    return true;
}

void AgentTray::command(int id)
{
    if (id == 105)
        exitAgent();
    // 104 (About): the agent has no About dialog.
}

void AgentTray::exitAgent()
{
    if (!m_agent->running())
        return;
    m_timer.stop(); // no tick reaches the state once the shutdown deletes it
    m_agent->shutdown();
    emit finished();
}

} // namespace zorvak
