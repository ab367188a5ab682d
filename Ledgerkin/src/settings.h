// What the collector reads of the machine: registry values, WIN.INI and known folders.
// Every key is opened read-only and never created; a missing key or value is an empty text.
#pragma once

#include <string>

namespace ledgerkin {

/// HKCU Software\Zorvak\KRN\ControlPanel "Language" (the control panel's language).
std::u16string controlPanelLanguage();
/// HKLM Software\Zorvak "system" (the environment).
std::u16string environmentName();
/// The user's Favorites folder: the "Favorites" shell folder of HKCU, else the known folder.
std::u16string favoritesFolder();
/// The machine's application data folder: the "Common AppData" shell folder of HKLM, else the
/// known folder.
std::u16string commonAppDataFolder();
/// WIN.INI [ZORVAK] DIRECTORY names a folder whose "BIN/Zorvak.exe" exists.
bool olderSuiteInstalled();

/// "<Favorites>\Zorvak Services\Zorvak 6 Login[ (<environment>)].url": the environment is
/// named unless it is empty or "prod" (case ignored).
std::u16string loginShortcutPath(const std::u16string& favorites, const std::u16string& environment);

} // namespace ledgerkin
