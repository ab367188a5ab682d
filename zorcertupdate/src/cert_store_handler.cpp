/*
 * Finds the supported CA certificates in the machine's root store, keeps an in-memory view of the
 * user certificates they issued, and writes and deletes certificates in the user's personal store.
 * The constructors take the supported CA names and then load the matching certificates into
 * m_caCertificates. retrieveZorvakUserCertificates() uses that list to fill two maps, card id to
 * serial and serial to certificate. hasCertificateForCardId(), getCertificate() and
 * getAllUserCertificates() answer from these maps and need a retrieve call first, whereas
 * getUserCertificateByCardId() makes it itself. Changes to the personal store reach the maps at
 * the next retrieve.
 */
#include "zorcertupdate/cert_store_handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "win/errors.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

const char* const kProviderName = "Zorvak SC Cryptographic Provider 1";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The value after the first "<field>=" of a one-line name, up to the next '/' or the end.
std::string dnValue(const std::string& dn, const char* field, bool trimTrailingSpaces)
{
    const std::string marker = std::string(field) + "=";
    std::size_t at = dn.find(marker);
    if (at == std::string::npos)
        return {};
    // With dn "/L=Here/CN=Root 1 " and field "CN", the marker is found at 8 and the value starts
    // at 11. No '/' follows, so it runs to the end: "Root 1 ", or "Root 1" when trimmed.
    at += marker.size();
    std::size_t end = dn.find('/', at);
    std::string value = dn.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (trimTrailingSpaces) {
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
    }
    return value;
}

// The value after the first "<field>=" of the X.500 text of a name, up to the next ','.
WString x500Value(const WString& text, const char16_t* field)
{
    const WString marker = WString(field) + u"=";
    std::size_t at = text.find(marker);
    if (at == WString::npos)
        return {};
    // In "CN=Root 1, L=Here" the value of CN starts at 3 and stops at the comma at 9, giving "Root
    // 1"; L gives "Here".
    at += marker.size();
    std::size_t end = text.find(u',', at);
    return text.substr(at, end == WString::npos ? WString::npos : end - at);
}

WString wide(const std::string& text)
{
    // With a length of -1 the count includes the terminator, so "abc" gives n = 4 and the final
    // resize drops the extra character. Empty text gives n = 1 and an empty result; 0 means that
    // the conversion failed.
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return {};
    WString out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// Folds case for ASCII alone: "Root" equals "ROOT", while other letters must be identical. The
// tests against 128 also keep tolower() within the range it accepts. Two empty strings are equal,
// so a name without L matches a subject without L.
bool equalNoCase(const WString& a, const WString& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x < 128)
            x = static_cast<char16_t>(std::tolower(static_cast<int>(x)));
        if (y < 128)
            y = static_cast<char16_t>(std::tolower(static_cast<int>(y)));
        if (x != y)
            return false;
    }
    return true;
}

WString subjectText(PCCERT_CONTEXT cert)
{
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
    if (n == 0)
        return {};
    WString text(n, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(), n);
    text.resize(n - 1);
    return text;
}

// The store search by issuer text also returns certificates whose issuer merely contains the CN,
// so the subject's CN and L are compared in full here.
bool subjectMatches(PCCERT_CONTEXT cert, const WString& cn, const WString& l)
{
    const WString subject = subjectText(cert);
    return equalNoCase(x500Value(subject, u"CN"), cn) && equalNoCase(x500Value(subject, u"L"), l);
}

ZorvakCertificate wrap(PCCERT_CONTEXT cert)
{
    ZorvakCertificate c;
    c.setRawData(cert->pbCertEncoded, cert->cbCertEncoded);
    return c;
}

// Opens the machine-wide roots, so a root that was added for the current user alone is not
// considered. The caller must check for null and close the store.
HCERTSTORE openRoot()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY, kEncoding, 0,
                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"ROOT");
}

HCERTSTORE openPersonal(bool readOnly)
{
    return CertOpenStore(CERT_STORE_PROV_PHYSICAL, kEncoding, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | (readOnly ? CERT_STORE_READONLY_FLAG : 0), u"MY\\.Default");
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace

ZorMSCertStoreHandler::ZorMSCertStoreHandler() : m_providerName(kProviderName)
{
    // The names must be loaded before the search, which walks m_supportedCADNs and finds nothing
    // when it is empty.
    zorvak::GetCertConfigurator::getInstance()->getCADNs(m_supportedCADNs);
    retrieveSupportedZorvakCACertificates(m_caCertificates);
}

ZorMSCertStoreHandler::ZorMSCertStoreHandler(std::vector<std::string> supportedCADNs)
    : m_providerName(kProviderName), m_supportedCADNs(std::move(supportedCADNs))
{
    retrieveSupportedZorvakCACertificates(m_caCertificates);
}

// The caller's list is emptied first, so a failed open or a lack of supported names gives an empty
// list and false. One name can add several certificates, for example an old and a renewed root
// with the same CN and L.
bool ZorMSCertStoreHandler::retrieveSupportedZorvakCACertificates(std::vector<ZorvakCertificate>& caCertificates)
{
    TraceDetail("ZorMSCertStoreHandler::retrieveSupportedZorvakCACertificates <Begin>");
    caCertificates.clear();
    HCERTSTORE store = openRoot();
    if (store != nullptr && !m_supportedCADNs.empty()) {
        for (const std::string& dn : m_supportedCADNs) {
            const WString cn = wide(dnValue(dn, "CN", true));
            const WString l = wide(dnValue(dn, "L", true));
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_STR_W, cn.c_str(), nullptr);
            if (found == nullptr) {
                TraceError(("getCACertificate could not found CADN:" + dn).c_str());
                break;
            }
            // CertFindCertificateInStore() frees the context passed in as the previous one, so the
            // loop body must not free it, and nothing is left open when the search ends with null.
            for (; found != nullptr;
                 found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_STR_W, cn.c_str(), found)) {
                if (subjectMatches(found, cn, l)) {
                    char line[128];
                    std::snprintf(line, sizeof line, "Found CA cert in store with DN=%s", dn.c_str());
                    TraceWrite(line);
                    caCertificates.push_back(wrap(found));
                }
            }
        }
    }
    if (store != nullptr)
        CertCloseStore(store, 0);
    TraceDetail("ZorMSCertStoreHandler::retrieveSupportedZorvakCACertificates <End>");
    return !caCertificates.empty();
}

// Both maps are cleared before the store is opened, so a failure leaves them empty rather than
// stale. When two accepted certificates carry the same card id, the one enumerated later decides
// which serial the id leads to.
bool ZorMSCertStoreHandler::retrieveZorvakUserCertificates()
{
    TraceDetail("ZorMSCertStoreHandler::retrieveZorvakUserCertificates");
    m_userCertificates.clear();
    m_cardIds.clear();
    HCERTSTORE store = openPersonal(true);
    if (store == nullptr)
        return false;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        // Skipping a certificate needs no cleanup, because the next CertEnumCertificatesInStore()
        // call frees the context it is given.
        if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0)
            continue;
        ZorvakCertificate user = wrap(cert);
        std::string cardId, serial;
        user.getCertificateSerialNumberExtension(cardId);
        user.getCertificateSerialNumber(serial);
        if (cardId.empty() || serial.empty())
            continue;
        for (const ZorvakCertificate& ca : m_caCertificates) {
            // A CA's certificate: its subject names the user certificate's issuer and its key
            // verifies the user certificate's signature; a look-alike name alone is not enough.
            if (user.isIssuedBy(ca)) {
                m_userCertificates[serial] = user;
                m_cardIds[cardId] = serial;
                break;
            }
        }
    }
    CertCloseStore(store, 0);
    return true;
}

bool ZorMSCertStoreHandler::getCACertificate(const std::string& caDN, ZorvakCertificate& certificate)
{
    TraceDetail("ZorMSCertStoreHandler::getCACertificate <Begin>");
    TraceDetail(caDN.c_str());
    const std::string wanted = upper(caDN);
    // Apart from case, caDN must equal a supported name as a whole. An unlisted name is refused
    // before the store is opened, even if the root store holds a certificate for it.
    const bool supported = std::any_of(m_supportedCADNs.begin(), m_supportedCADNs.end(),
                                       [&](const std::string& dn) { return upper(dn) == wanted; });
    if (!supported)
        return false;
    HCERTSTORE store = openRoot();
    if (store == nullptr)
        return false;
    const WString cn = wide(dnValue(caDN, "CN", false));
    const WString l = wide(dnValue(caDN, "L", false));
    bool result = false;
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_STR_W, cn.c_str(), nullptr);
    if (found == nullptr)
        TraceError(("getCACertificate could not found CADN:" + caDN).c_str());
    while (found != nullptr) {
        if (subjectMatches(found, cn, l)) {
            certificate.setRawData(found->pbCertEncoded, found->cbCertEncoded);
            // This early exit has to free the context itself, since no further search call will
            // take it over. The encoded bytes belong to the context, so they are read before it is
            // freed.
            CertFreeCertificateContext(found);
            result = true;
            break;
        }
        TraceDetail("ZorMSCertStoreHandler::CertFindCertificateInStore");
        found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_STR_W, cn.c_str(), found);
    }
    CertCloseStore(store, 0);
    return result;
}

bool ZorMSCertStoreHandler::getUserCertificateByCardId(const std::string& cardId, ZorvakCertificate& certificate)
{
    retrieveZorvakUserCertificates();
    auto id = m_cardIds.find(cardId);
    if (id == m_cardIds.end())
        return false;
    auto cert = m_userCertificates.find(id->second);
    if (cert == m_userCertificates.end())
        return false;
    certificate = cert->second;
    return true;
}

// Goes from the card id to the user certificate and uses its issuer name as the DN to look up.
// That name must match a supported DN in getCACertificate(), otherwise the result is false. The
// maps are reloaded on the way.
bool ZorMSCertStoreHandler::getCACertificateForCardId(const std::string& cardId, ZorvakCertificate& certificate)
{
    ZorvakCertificate user;
    if (!getUserCertificateByCardId(cardId, user))
        return false;
    std::string issuer;
    user.getIssuerName(issuer);
    return getCACertificate(issuer, certificate);
}

bool ZorMSCertStoreHandler::getCertificate(const std::string& serial, ZorvakCertificate& certificate)
{
    auto it = m_userCertificates.find(serial);
    if (it == m_userCertificates.end())
        return false;
    certificate = it->second;
    return true;
}

bool ZorMSCertStoreHandler::getAllUserCertificates(std::vector<ZorvakCertificate>& certificates)
{
    for (const auto& entry : m_userCertificates)
        certificates.push_back(entry.second);
    return true;
}

bool ZorMSCertStoreHandler::hasCertificateForCardId(const std::string& cardId)
{
    return m_cardIds.count(cardId) != 0;
}

bool ZorMSCertStoreHandler::storeCertificateInStore(const std::uint8_t* der, std::size_t length, DWORD keySpec)
{
    HCERTSTORE store = openPersonal(false);
    if (store == nullptr) {
        TraceFailedCall("CertOpenStore", GetLastError());
        return false;
    }
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
    if (context == nullptr) {
        TraceFailedCall("CertCreateCertificateContext", GetLastError());
        CertCloseStore(store, 0);
        return false;
    }
    auto finish = [&](bool result) {
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
        return result;
    };
    ZorvakCertificate cert;
    cert.setRawData(der, length);
    std::string cardId, serial, commonName, ownerAlgoParam, caUserid, subjectUserid;
    cert.getCertificateSerialNumberExtension(cardId);
    cert.getCertificateSerialNumber(serial);
    cert.getCommonName(commonName);
    cert.getZorvakExtensions(ownerAlgoParam, caUserid, subjectUserid);
    // The container name links the certificate to its private key: the card id if the certificate
    // has one, else the subject's user id. With neither, nothing is stored.
    const std::string container = !cardId.empty() ? cardId : subjectUserid;
    if (container.empty()) {
        TraceInfo("user id  is empty in certificate");
        return finish(false);
    }
    WString containerName = wide(container).substr(0, 80);
    WString providerName = wide(m_providerName).substr(0, 64);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = containerName.data();
    info.pwszProvName = providerName.data();
    info.dwProvType = 1; // PROV_RSA_FULL
    info.dwKeySpec = keySpec;
    // The properties are set before the context is added, because the add copies the certificate
    // together with its properties into the store. Set afterwards, they would change just this
    // local context.
    if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        TraceFailedCall("CertSetCertificateContextProperty", GetLastError());
        return finish(false);
    }
    if (commonName.empty())
        return finish(false);
    int n = MultiByteToWideChar(CP_UTF8, 0, commonName.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        TraceFailedCall("ZorMSCertStoreHandler:MultiByteToWideChar", GetLastError());
        return finish(false);
    }
    WString friendly(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, commonName.c_str(), -1, friendly.data(), n);
    // The blob's size is in bytes and includes the terminator: "abc" gives n = 4 and so 8 bytes.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(n * sizeof(char16_t)), reinterpret_cast<BYTE*>(friendly.data())};
    if (!CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob))
        return finish(false);
    return finish(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE);
}

// Takes the certificate out of the in-memory map, by serial number; the Windows store is left to
// removeCertificateFromStore().
bool ZorMSCertStoreHandler::removeCertificate(const ZorvakCertificate& certificate)
{
    std::string serial;
    if (!certificate.getCertificateSerialNumber(serial)) {
        TraceError(("removeCertificate::getCertificateSerialNumber failed for Serial:" + serial).c_str());
        return false;
    }
    auto it = m_userCertificates.find(serial);
    if (it == m_userCertificates.end()) {
        TraceError(("removeCertificate from map  failed for Serial:" + serial).c_str());
        return false;
    }
    m_userCertificates.erase(it);
    return true;
}

bool ZorMSCertStoreHandler::removeCertificateFromStore(const ZorvakCertificate& certificate)
{
    const std::uint8_t* der = nullptr;
    std::size_t length = 0;
    certificate.getRawData(&der, &length);
    if (der == nullptr || length == 0) {
        TraceError("Error reading certificate raw data");
        return false;
    }
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
    if (context == nullptr) {
        TraceFailedCall("CertCreateCertificateContext", GetLastError());
        return false;
    }
    HCERTSTORE store = openPersonal(false);
    if (store == nullptr) {
        TraceFailedCall("CertOpenStore", GetLastError());
        CertFreeCertificateContext(context);
        return false;
    }
    bool result = false;
    // Deletion needs the store's own context, and the one built from the encoded bytes belongs to
    // no store, so the certificate is looked up again. CERT_FIND_SUBJECT_CERT compares issuer and
    // serial number.
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, context->pCertInfo, nullptr);
    if (found == nullptr) {
        TraceFailedCall("CertFindCertificateInStore", GetLastError());
    } else if (!CertDeleteCertificateFromStore(found)) { // frees `found` either way
        TraceFailedCall("CertDeleteCertificateFromStore", GetLastError());
    } else {
        TraceCritical("Certificate is successfully removed from the Certificate Store");
        result = true;
    }
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
    return result;
}
