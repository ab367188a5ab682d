// The collector's pictures, drawn at start: step numbers, logos, the result marks and the
// language versions of the web platform's screens that the steps point at.
#pragma once

#include <string>

#include <QColor>
#include <QPixmap>

namespace ledgerkin {

inline const QColor kBlue(0x1F, 0x4E, 0x9C);
inline const QColor kCream(0xFF, 0xF9, 0xE6);

QPixmap stepPicture(int number);      ///< 49 x 49
QPixmap arrowPicture();               ///< 24 x 34, from the older suite to the platform
QPixmap olderSuiteLogo();             ///< 78 x 34
QPixmap platformLogo();               ///< 105 x 44
QPixmap successMark();                ///< 33 x 33
QPixmap failureMark();                ///< 33 x 33
/// The platform's tab bar with the transactions tab (601 x 58), its navigation panel with the
/// counterparties entry (166 x 176) and the upload button (166 x 78); set "en", "fr" or "nl".
QPixmap portalTabs(const std::string& set);
QPixmap navigationPanel(const std::string& set);
QPixmap uploadButton(const std::string& set);

} // namespace ledgerkin
