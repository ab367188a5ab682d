// The wizard's settings store: built-in defaults, a few registry values (below the machine's
// Software\Zorvak key, the suite's key under "KRN/"), command-line overrides; help and error
// links, the user's language, the system proxy and the current branding.
#pragma once

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

class QSettings;

namespace zorvak {

class ConfigUnified {
public:
    /// The one store, created and filled on first use.
    static ConfigUnified& instance();

    /// The value; an absent key shows error "000006" and gives "".
    QString getString(const QString& key);
    /// The value as a decimal number; -1 after error "000002" (no key) or "000003" (not a number).
    int getInt(const QString& key);
    bool tryGetInt(const QString& key, int& value);
    bool tryGetString(const QString& key, QString& value);
    /// Stores when the key exists or `create` is set.
    bool setValue(const QString& key, const QString& value, bool create);

    /// The message followed by the "More info" link to the help page of `code`; with `replace`
    /// the message becomes the general "Something went wrong" text.
    QString errorText(const QString& code, const QString& message, bool replace);
    /// The registry value "KRN/System", read now.
    QString environment();
    /// The system locale's name (fr_BE), its language replaced by "en" when not en, de, nl or fr;
    /// with `cut` only the two letters.
    static QString systemLanguage(bool cut);
    /// The same rule for a given locale name.
    static QString supportedLanguage(const QString& localeName, bool cut);
    /// "host:port" of the system proxy for the URL, empty for a direct connection. Always true.
    bool systemProxyFor(const QByteArray& url, QString& proxy);

    static void setBranding(const QString& branding);
    static QString branding();

    ConfigUnified(const ConfigUnified&) = delete;
    ConfigUnified& operator=(const ConfigUnified&) = delete;
    ~ConfigUnified();

private:
    ConfigUnified();
    void fill();
    QString resolve(const QString& key) const;
    QString registryText(const QString& path) const;
    QString helpLink(const QString& page, const QString& language) const;
    QString webHost(bool withProductionLabel, const QString& environment) const;
    void showError(const QString& code);

    QMap<QString, QString> m_values;
    std::unique_ptr<QSettings> m_registry;
};

// Where the built-in service addresses come from when the registry names none (the installer
// may set them under Software\Zorvak\Kindler: ActivationHost, WebDomain, PinLetterURL,
// GetCertificateURI).
inline constexpr const char* kDefaultActivationHost = "kindler.acc.zorvak.example";
inline constexpr const char* kDefaultWebDomain = "zorvak.example";
inline constexpr const char* kDefaultPinLetterUrl = "https://www.zorvak.example/kindler";
inline constexpr const char* kDefaultGetCertificateUri = "https://getcert.acc.zorvak.example:443/get_cert";

} // namespace zorvak
