/*
 * Lets QSettings read a registry key by registering a custom format with its own read function.
 * openRegistrySettings writes a small marker file whose name holds the key path in hexadecimal; Qt
 * opens that file and hands it to readRegistry, which decodes the name, opens the key and copies
 * its values and subkeys into Qt's map. The file's content is never parsed. The format and the
 * marker folder are function-local statics, so they are set up on first use and shared by all
 * settings objects.
 */
#include "registry_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <vector>

#include "win/registry.h"

using namespace win;

namespace {

// The settings "file" of a key: an empty marker in a private folder; its name carries the key
// path, which the read function takes back from the device it is handed.
constexpr const char* kMarkerSuffix = ".zorvakreg";

// Marker names: the key path in hexadecimal, "_", a number of its own (so that every settings
// object reads the registry afresh instead of sharing what Qt cached for an earlier one).
QString keyPathOfMarker(const QString& fileName)
{
    // "484b4c4d_3.zorvakreg" gives "484b4c4d", which decodes to "HKLM". Hexadecimal digits contain
    // no underscore, so a key path with underscores of its own still splits correctly.
    QString base = QFileInfo(fileName).fileName().section('_', 0, 0);
    return QString::fromUtf8(QByteArray::fromHex(base.toLatin1()));
}

// "HKLM\Software\Zorvak" gives HKEY_LOCAL_MACHINE and "Software\Zorvak". The hive name is matched
// in any case; another hive returns false and leaves both outputs untouched.
bool splitHive(const QString& keyPath, HKEY& hive, std::u16string& sub)
{
    QString hiveName = keyPath.section('\\', 0, 0).toUpper();
    QString rest = keyPath.section('\\', 1);
    if (hiveName == "HKEY_LOCAL_MACHINE" || hiveName == "HKLM") {
        hive = HKEY_LOCAL_MACHINE;
    } else if (hiveName == "HKEY_CURRENT_USER" || hiveName == "HKCU") {
        hive = HKEY_CURRENT_USER;
    } else {
        return false;
    }
    sub = rest.toStdU16String();
    return true;
}

QVariant valueOf(DWORD type, const std::vector<BYTE>& data)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        // Registry text is usually stored with its terminating NUL, which would otherwise become
        // part of the QString.
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return QString::fromStdU16String(text);
    }
    case REG_MULTI_SZ: {
        std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        QStringList list;
        std::size_t start = 0;
        // An empty string ends the list. With "a", NUL, "b", NUL, NUL the starts are 0, 2 and 4;
        // at 4 stands a NUL, so the result is "a", "b". Data without a final NUL ends at its last
        // character.
        while (start < all.size() && all[start] != u'\0') {
            std::size_t end = all.find(u'\0', start);
            if (end == std::u16string::npos) {
                end = all.size();
            }
            list << QString::fromStdU16String(all.substr(start, end - start));
            start = end + 1;
        }
        return list;
    }
    case REG_DWORD:
        if (data.size() >= 4) {
            // The bytes are little-endian: 34 12 00 00 gives 0x1234. The result is a signed int,
            // so FF FF FF FF reads as -1.
            return static_cast<int>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
        }
        break;
    case REG_QWORD:
        if (data.size() >= 8) {
            qint64 v = 0;
            for (int i = 7; i >= 0; --i) {
                v = (v << 8) | data[static_cast<std::size_t>(i)];
            }
            return v;
        }
        break;
    default:
        break;
    }
    // Binary data, other types and numbers with too few bytes arrive here and are passed on as raw
    // bytes.
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
}

void readKey(HKEY key, const QString& prefix, QSettings::SettingsMap& map)
{
    for (DWORD i = 0;; ++i) {
        // A value name has at most 16383 characters, so this holds the longest one and its NUL.
        char16_t name[16384];
        DWORD nameLength = 16384;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
            break;
        }
        std::vector<BYTE> data(size);
        // The first call replaced nameLength by the length without the NUL; unless it is reset,
        // the second call would find the buffer too small for the name.
        nameLength = 16384;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
            continue;
        }
        data.resize(size);
        QString valueName = QString::fromStdU16String(std::u16string(name, nameLength));
        // The key's default value is what Qt's native format calls "Default".
        map.insert(prefix + (valueName.isEmpty() ? QStringLiteral("Default") : valueName), valueOf(type, data));
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
            // The prefix builds Qt's paths: the subkey "KRN" is read with prefix "KRN/", so its
            // value "LogDir" is stored as "KRN/LogDir".
            readKey(child, prefix + QString::fromStdU16String(std::u16string(name, nameLength)) + '/', map);
            RegCloseKey(child);
        }
    }
}

bool readRegistry(QIODevice& device, QSettings::SettingsMap& map)
{
    auto* file = qobject_cast<QFile*>(&device);
    if (!file) {
        return false;
    }
    HKEY hive = nullptr;
    std::u16string sub;
    if (!splitHive(keyPathOfMarker(file->fileName()), hive, sub)) {
        return false;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return true; // a missing key reads as an empty one
    }
    readKey(key, QString(), map);
    RegCloseKey(key);
    return true;
}

bool refuseWrite(QIODevice&, const QSettings::SettingsMap&)
{
    return false;
}

QSettings::Format registryFormat()
{
    // Registered once, because Qt has only a limited number of places for custom formats.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("zorvakreg"), readRegistry, refuseWrite, Qt::CaseInsensitive);
    return format;
}

const QString& markerFolder()
{
    // The folder is static so that the markers outlive the call; QTemporaryDir removes it with its
    // contents when the program ends.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/kindler-registry-XXXXXX"));
    static const QString path = folder.path();
    return path;
}

} // namespace

namespace zorvak {

std::unique_ptr<QSettings> openRegistrySettings(const QString& keyPath)
{
    // Qt reads a settings file only when it exists and is not empty: the marker holds one line.
    static std::atomic<unsigned> counter{0};
    QString marker = markerFolder() + '/' + QString::fromLatin1(keyPath.toUtf8().toHex()) + '_' +
                     QString::number(++counter) + kMarkerSuffix;
    QFile file(marker);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.write("registry key\n");
        file.close();
    }
    auto settings = std::make_unique<QSettings>(marker, registryFormat());
    settings->sync();
    return settings;
}

} // namespace zorvak
