// Qt settings on the registry: a QSettings format of ours whose "file" names a registry key, so
// the wizard reads HKEY_LOCAL_MACHINE\Software\Zorvak the way Qt's native format reads it on
// Windows (values by key path such as "KRN/LogDir"; REG_SZ as text, REG_DWORD as a number).
// Read-only: the format refuses to write.
#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace zorvak {

/// A settings object on the registry key `keyPath` ("HKEY_LOCAL_MACHINE\\Software\\Zorvak" or
/// "HKEY_CURRENT_USER\\..."). The key is read when the object is made.
std::unique_ptr<QSettings> openRegistrySettings(const QString& keyPath);

} // namespace zorvak
