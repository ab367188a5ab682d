// The agent's eighteen tray pictures (icons 136 to 153), drawn at 16 and 32 pixels.
#pragma once

#include <QIcon>

namespace zorvak {

/// The picture of an icon id; a null icon for an id the agent does not have.
QIcon trayIcon(int iconId);

} // namespace zorvak
