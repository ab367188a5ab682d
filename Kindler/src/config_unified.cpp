/*
 * Keeps the settings as text in one map with upper-case keys, filled once from constants and the
 * registry and then changed through setValue. The getters pass their key through resolve, which
 * brings it to the stored form. The current branding lives outside the map, so it can be set
 * before the store exists; the help links and the resource folder are built in fill from the
 * branding of that moment, and a later setBranding does not change them. Error links are built
 * anew on each call.
 */
#include "config_unified.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSettings>
#include <QUrl>

#include "registry_settings.h"
#include "win/registry.h"

namespace zorvak {

namespace {

constexpr const char* kZorLayer = "ZOR_LAYER";
constexpr const char* kGreskValmor = "GRESK_VALMOR";

std::recursive_mutex& creationLock()
{
    static std::recursive_mutex m;
    return m;
}

QString& currentBranding()
{
    static QString b = QString::fromLatin1(kZorLayer);
    return b;
}

const char* const kHelpPages[] = {"ChangePassword", "Identification", "VerifyCard"};
const char* const kLanguages[] = {"DE", "EN", "FR", "NL"};

// "FR" becomes "fr-BE" and "en" becomes "en-US"; every language but English gets the Belgian
// region.
QString languageTag(const QString& language)
{
    QString lower = language.toLower();
    return lower + (language.compare("EN", Qt::CaseInsensitive) == 0 ? "-US" : "-BE");
}

} // namespace

ConfigUnified& ConfigUnified::instance()
{
    static ConfigUnified* store = nullptr;
    // The mutex is recursive because fill locks it again on the same thread. The pointer is set
    // after fill has finished, so no caller gets a half-filled store. For the same reason fill
    // must not call instance(): it would still find no store and start another one.
    std::lock_guard<std::recursive_mutex> guard(creationLock());
    if (!store) {
        auto* created = new ConfigUnified();
        created->fill();
        store = created;
    }
    return *store;
}

ConfigUnified::ConfigUnified() : m_registry(openRegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Zorvak")))
{
}

// Defined here because unique_ptr needs the full QSettings type to delete it, and the header only
// declares that class.
ConfigUnified::~ConfigUnified() = default;

// Tries the exact path first and then searches all keys without regard to case. A missing value
// and an empty one both give "", so callers cannot tell them apart.
QString ConfigUnified::registryText(const QString& path) const
{
    // Registry names are compared without regard to case, whoever wrote them.
    if (m_registry->contains(path)) {
        return m_registry->value(path).toString();
    }
    const QStringList keys = m_registry->allKeys();
    for (const QString& key : keys) {
        if (key.compare(path, Qt::CaseInsensitive) == 0) {
            return m_registry->value(key).toString();
        }
    }
    return QString();
}

QString ConfigUnified::webHost(bool withProductionLabel, const QString& environment) const
{
    QString domain = registryText("Kindler/WebDomain");
    if (domain.isEmpty()) {
        domain = kDefaultWebDomain;
    }
    QString env = environment.toLower();
    if (env.isEmpty() || (!withProductionLabel && env == "prod")) {
        return "www." + domain;
    }
    return "www." + env + "." + domain;
}

QString ConfigUnified::helpLink(const QString& page, const QString& language) const
{
    // Reads the stored System value directly, so fill has to set System before it builds the help
    // links.
    QString link = "https://" + webHost(true, m_values.value("SYSTEM"));
    if (branding() == kZorLayer) {
        link += "/shunter.html?loc=" + languageTag(language) + "&sid=" + page.toLower();
    } else {
        link += "/content/Zorvak_6_shortcuts/kindler/" + branding().toLower() + "/" + language.toLower() + "/" +
                page.toLower() + "/index.html";
    }
    return link;
}

void ConfigUnified::fill()
{
    std::lock_guard<std::recursive_mutex> guard(creationLock());
    // Keys are stored in upper case because resolve looks them up that way; a key set twice keeps
    // the later value, as Language does below.
    auto set = [this](const QString& key, const QString& value) { m_values.insert(key.toUpper(), value); };
    auto orDefault = [this](const char* path, const char* fallback) {
        QString v = registryText(path);
        return v.isEmpty() ? QString::fromLatin1(fallback) : v;
    };

    set("Language", "EN");
    set("Host", orDefault("Kindler/ActivationHost", kDefaultActivationHost));
    set("Path", "/activation");
    set("Port", "443");
    set("Url", "");
    set("Branding", kZorLayer);
    set("BankLogoId", "");
    set("AlphaNumericPin", "N");

    set("LogDir", registryText("KRN/LogDir"));
    // Text that is not a number, or no text at all, is stored as "0", so reading the filled
    // LogLevel with getInt raises no error box.
    bool numeric = false;
    int level = registryText("KRN/LogLevel").toInt(&numeric);
    set("LogLevel", QString::number(numeric ? level : 0));
    set("System", registryText("KRN/System"));
    // A missing or empty setup language leaves the wizard in English rather than without one.
    QString language = registryText("KRN/SetupLanguage").trimmed();
    set("Language", language.isEmpty() ? QStringLiteral("EN") : language);

    set("PinLetterURL", orDefault("Kindler/PinLetterURL", kDefaultPinLetterUrl));
    // Three pages in four languages give twelve entries, with keys such as
    // HELPLINKS/VERIFYCARD/FR.
    for (const char* page : kHelpPages) {
        for (const char* lang : kLanguages) {
            set(QString("HelpLinks/%1/%2").arg(page, lang), helpLink(page, lang));
        }
    }
    set("GetCertificate/CertDir", registryText("CommonRoot"));
    set("GetCertificate/URI", orDefault("Kindler/GetCertificateURI", kDefaultGetCertificateUri));
    set("CardPresentTimeout", "10000");
    set("ForceAnyProxyAuth", "0");
    set("NormalCommTimeout", "15");
    set("LocalResourceFolder",
        registryText("KRN/CSPpath") + (branding() == kGreskValmor ? "Gresk\\resources\\" : "ZorLayer\\resources\\"));
    set("DefaultBranding", ":/ui/icons/ZOR_LAYER/Kindler");
}

// A help key without a language is completed from the system locale, not from the Language
// setting: "HelpLinks/VerifyCard" on a fr_BE system becomes "HELPLINKS/VERIFYCARD/FR".
// systemLanguage yields one of the four languages in kLanguages, so fill has made that entry.
QString ConfigUnified::resolve(const QString& key) const
{
    QString k = key.trimmed().toUpper();
    for (const char* page : kHelpPages) {
        if (k == QString("HELPLINKS/%1").arg(page).toUpper()) {
            return k + "/" + systemLanguage(true).toUpper();
        }
    }
    return k;
}

// The box is modal: getString and getInt wait here until the user closes it. Where a key may be
// absent, the tryGet methods report that without a box.
void ConfigUnified::showError(const QString& code)
{
    QMessageBox::critical(nullptr, QCoreApplication::translate("MainWindow", "Kindler Tool"),
                          errorText(code, QString(), true), QMessageBox::Ok);
}

QString ConfigUnified::getString(const QString& key)
{
    auto it = m_values.constFind(resolve(key));
    if (it == m_values.constEnd()) {
        showError("000006");
        return QString();
    }
    return *it;
}

// A stored "-1" also gives -1, but without an error box.
int ConfigUnified::getInt(const QString& key)
{
    auto it = m_values.constFind(resolve(key));
    if (it == m_values.constEnd()) {
        showError("000002");
        return -1;
    }
    bool ok = false;
    int v = it->toInt(&ok, 10);
    if (!ok) {
        showError("000003");
        return -1;
    }
    return v;
}

// On failure value keeps what the caller put in it.
bool ConfigUnified::tryGetInt(const QString& key, int& value)
{
    auto it = m_values.constFind(resolve(key));
    if (it == m_values.constEnd()) {
        return false;
    }
    bool ok = false;
    int v = it->toInt(&ok, 10);
    if (ok) {
        value = v;
    }
    return ok;
}

bool ConfigUnified::tryGetString(const QString& key, QString& value)
{
    auto it = m_values.constFind(resolve(key));
    if (it == m_values.constEnd()) {
        return false;
    }
    value = *it;
    return true;
}

// The key is put in upper case but not trimmed or completed as in resolve, so pass it in full and
// without outer blanks. A blank language is stored as "EN", which keeps the links from getting an
// empty language part.
bool ConfigUnified::setValue(const QString& key, const QString& value, bool create)
{
    QString k = key.toUpper();
    if (!create && !m_values.contains(k)) {
        return false;
    }
    if (k == "LANGUAGE" && value.trimmed().isEmpty()) {
        m_values.insert(k, "EN");
        return true;
    }
    m_values.insert(k, value);
    return true;
}

QString ConfigUnified::environment()
{
    // Read afresh: the settings object keeps what it read at creation.
    win::DWORD size = 0;
    const char16_t* key = u"Software\\Zorvak\\KRN";
    // The first call asks for the size in bytes, terminator included: "acc" needs 8 bytes, so 4
    // units are reserved and the resize below drops the terminator, leaving 3. If the value grows
    // between the two calls, the second one fails and the result is empty.
    if (win::RegGetValueW(win::HKEY_LOCAL_MACHINE, key, u"System", win::RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            win::ERROR_SUCCESS ||
        size < 2) {
        return QString();
    }
    std::u16string text(size / 2, u'\0');
    if (win::RegGetValueW(win::HKEY_LOCAL_MACHINE, key, u"System", win::RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
        win::ERROR_SUCCESS) {
        return QString();
    }
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return QString::fromStdU16String(text);
}

QString ConfigUnified::errorText(const QString& code, const QString& message, bool replace)
{
    // Reads the map directly: with a missing key getString would call showError, which calls this
    // method again without end.
    QString language = m_values.value("LANGUAGE");
    if (language.isEmpty()) {
        language = "EN";
    }
    QString address = "https://" + webHost(false, environment());
    if (branding() == kZorLayer) {
        address += "/shunter.html?loc=" + languageTag(language) + "&sid=" + code;
    } else {
        address += "/content/Zorvak_6_shortcuts/kindler/" + branding().toLower() + "/" + language.toLower() + "/" +
                   code + "/index.html";
    }
    QString link = " <a href=\"" + address + "\">" + QCoreApplication::translate("QObject", "More info") + "</a>";
    QString text = message;
    if (replace) {
        text = QCoreApplication::translate(
                   "QObject", "Something went wrong.<br>Click the following link for more information (Error ") +
               code + ").";
    }
    return text + link;
}

// "es_ES" becomes "en_ES", or "en" with cut. A name shorter than two letters, such as "C", becomes
// plain "en".
QString ConfigUnified::supportedLanguage(const QString& localeName, bool cut)
{
    QString name = localeName;
    QString two = name.left(2).toLower();
    if (two != "en" && two != "de" && two != "nl" && two != "fr") {
        name = "en" + name.mid(2);
    }
    return cut ? name.left(2) : name;
}

QString ConfigUnified::systemLanguage(bool cut)
{
    return supportedLanguage(QLocale::system().name(), cut);
}

bool ConfigUnified::systemProxyFor(const QByteArray& url, QString& proxy)
{
    proxy.clear();
    const auto proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QString::fromUtf8(url))));
    for (const QNetworkProxy& p : proxies) {
        // Only the first entry counts. If it has no host name, the connection is direct, even when
        // proxies follow in the list.
        if (p.hostName().isEmpty()) {
            break;
        }
        proxy = p.hostName() + ":" + QString::number(p.port());
        break;
    }
    return true;
}

// The match ignores case but the constant's own spelling is stored, since other code compares with
// ==. Other text, also empty text, selects ZOR_LAYER.
void ConfigUnified::setBranding(const QString& branding)
{
    currentBranding() =
        branding.compare(kGreskValmor, Qt::CaseInsensitive) == 0 ? QString(kGreskValmor) : QString(kZorLayer);
}

QString ConfigUnified::branding()
{
    return currentBranding();
}

} // namespace zorvak
