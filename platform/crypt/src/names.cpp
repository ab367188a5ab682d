// Name texts: CertNameToStr, CertRDNValueToStr, CertFindRDNAttr and CertGetNameString.
#include <cstring>
#include <string>

#include "decode.h"
#include "names.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Turns encoded X.500 names and certificate fields into text for the CryptoAPI name functions.
// nameText decodes a whole name and joins its attributes, firstAttr picks out a single one, and
// both rely on rdnValueText for the values. certNameString builds on these and on altNames, with a
// chain of fallbacks for each requested name type. The public functions work in wide text
// throughout and finish in putWide or putAnsi, which share one rule for sizes and truncation.
struct ShortName {
    const char* oid;
    const char16_t* name;
};

// Used for the X.500 form only. An attribute type missing here is still printed, with its OID as
// the key, so adding a row changes the text produced for existing names.
const ShortName kShortNames[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},
    {"2.5.4.7", u"L"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.24", u"X21Address"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.46", u"dnQualifier"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"1.2.840.113549.1.9.2", u"UnstructuredName"},
    {"1.2.840.113549.1.9.8", u"UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"0.9.2342.19200300.100.1.1", u"UID"},
};

// Decoded values of these types are held as 16-bit characters, UTF-8 strings included, so
// rdnValueText copies them without converting.
bool isWideType(DWORD type)
{
    return type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING || type == CERT_RDN_UNIVERSAL_STRING;
}

// Relies on the numeric order of the CERT_RDN constants: the string types form one run, and octet
// strings and encoded blobs lie below it.
bool isStringType(DWORD type) { return type >= CERT_RDN_NUMERIC_STRING && type <= CERT_RDN_UTF8_STRING; }

// Finds values that would be misread in a joined name: separators, quotes, line breaks, or spaces
// at either end that would be lost. An empty value is quoted too and shows as a pair of quotes.
bool needsQuotes(const WString& v)
{
    if (v.empty())
        return true;
    if (v.front() == u' ' || v.back() == u' ')
        return true;
    for (char16_t c : v)
        if (c == u',' || c == u'+' || c == u'=' || c == u'"' || c == u'\n' || c == u'\r' || c == u'<' ||
            c == u'>' || c == u'#' || c == u';')
            return true;
    return false;
}

WString quoted(const WString& v)
{
    WString out = u"\"";
    for (char16_t c : v) {
        // A quote inside the value is doubled, so a"b becomes "a""b".
        if (c == u'"')
            out += u"\"\"";
        else
            out.push_back(c);
    }
    out += u"\"";
    return out;
}

} // namespace

WString rdnValueText(DWORD type, const CERT_RDN_VALUE_BLOB& value)
{
    if (!value.pbData || value.cbData == 0)
        return {};
    if (isWideType(type)) {
        // The size is in bytes and the text in 16-bit units, so an odd last byte is dropped: 5
        // bytes give 2 characters.
        WString w(value.cbData / 2, u'\0');
        std::memcpy(w.data(), value.pbData, w.size() * 2);
        return w;
    }
    if (isStringType(type)) {
        std::string s(reinterpret_cast<const char*>(value.pbData), value.cbData);
        if (isValidUtf8(s))
            return utf8ToWide(s);
        WString w;
        // Bytes that are not valid UTF-8 are taken as Latin-1, where each byte is its own code
        // point: 0xE9 becomes U+00E9.
        for (unsigned char c : s)
            w.push_back(c);
        return w;
    }
    // octet strings and other encodings show as hexadecimal
    return utf8ToWide("#" + hexText(der::Span(value.pbData, value.cbData), false));
}

// Throws der::Error on a malformed name, so callers need a catch.
WString nameText(const CERT_NAME_BLOB& name, DWORD strType)
{
    // The decoded name points into this arena, so the arena has to outlive `info` and each use of
    // its attributes.
    Arena a(arenaCapacity(name.cbData));
    CERT_NAME_INFO info{};
    decodeName(a, der::Span(name.pbData, name.cbData), false, info);

    // The low 16 bits choose the form and the rest are flags. If both separator flags are set, the
    // semicolon wins over the line break.
    DWORD form = strType & 0xFFFF;
    WString rdnSep = u", ";
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG)
        rdnSep = u"; ";
    else if (strType & CERT_NAME_STR_CRLF_FLAG)
        rdnSep = u"\r\n";
    WString plusSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? u" " : u" + ";
    bool quote = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);

    WString out;
    for (DWORD k = 0; k < info.cRDN; ++k) {
        // Reversal affects the RDNs only: with three of them, k = 0, 1, 2 reads 2, 1, 0.
        // Attributes inside one RDN keep their order.
        DWORD i = (strType & CERT_NAME_STR_REVERSE_FLAG) ? info.cRDN - 1 - k : k;
        const CERT_RDN& rdn = info.rgRDN[i];
        if (k)
            out += rdnSep;
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
            if (j)
                out += plusSep;
            // The simple form skips this step and lists values without keys.
            if (form == CERT_X500_NAME_STR || form == CERT_OID_NAME_STR) {
                WString key;
                if (form == CERT_X500_NAME_STR)
                    for (const auto& s : kShortNames)
                        if (std::strcmp(s.oid, attr.pszObjId) == 0)
                            key = s.name;
                // For an OID of 1.2.3 with no short name, the X.500 form writes OID.1.2.3= and the
                // OID form writes 1.2.3=.
                if (key.empty())
                    key = utf8ToWide((form == CERT_X500_NAME_STR ? "OID." : "") + std::string(attr.pszObjId));
                out += key + u"=";
            }
            WString v = rdnValueText(attr.dwValueType, attr.Value);
            bool text = isStringType(attr.dwValueType);
            // Hexadecimal values stay unquoted. They begin with #, which needsQuotes would
            // otherwise pick up, hence the test for a string type.
            out += (quote && text && needsQuotes(v)) ? quoted(v) : v;
        }
    }
    return out;
}

// Without a buffer, returns the size needed, counting the terminator. Otherwise the text is cut to
// fit and always terminated: "abcd" with csz 3 writes "ab" and a null, and returns 3.
DWORD putWide(const WString& text, LPWSTR psz, DWORD csz)
{
    if (!psz || csz == 0)
        return static_cast<DWORD>(text.size() + 1);
    DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), csz - 1);
    std::memcpy(psz, text.data(), n * sizeof(WCHAR));
    psz[n] = 0;
    return n + 1;
}

DWORD putAnsi(const WString& wide, LPSTR psz, DWORD csz)
{
    // Converted before measuring, because the ANSI text can differ in length from the wide one;
    // size and truncation count bytes here.
    std::string text = wideToAnsi(wide);
    if (!psz || csz == 0)
        return static_cast<DWORD>(text.size() + 1);
    DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), csz - 1);
    std::memcpy(psz, text.data(), n);
    psz[n] = 0;
    return n + 1;
}

/// Values of the general names of the extension (subject or issuer alternative name) with the
/// context tag (0x81 e-mail, 0x82 DNS).
std::vector<WString> altNames(PCERT_INFO info, bool issuer, BYTE tag)
{
    std::vector<WString> out;
    PCERT_EXTENSION ext = CertFindExtension(issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2,
                                            info->cExtension, info->rgExtension);
    if (!ext)
        return out;
    // A malformed extension ends the walk without an error, and names found before the bad element
    // are still returned.
    try {
        der::Tlv seq = der::parseOne(der::Span(ext->Value.pbData, ext->Value.cbData));
        der::Reader r(seq.content);
        while (!r.atEnd()) {
            der::Tlv g = r.next();
            if (g.tag == tag)
                out.push_back(utf8ToWide(std::string(g.content.begin(), g.content.end())));
        }
    } catch (const der::Error&) {
    }
    return out;
}

/// The value of the first attribute with the OID in the name (empty when none).
static bool firstAttr(const CERT_NAME_BLOB& name, const char* oid, WString& value)
{
    try {
        Arena a(arenaCapacity(name.cbData));
        CERT_NAME_INFO info{};
        decodeName(a, der::Span(name.pbData, name.cbData), false, info);
        // A null OID means any attribute: the first one in the name is taken, whatever its type.
        if (!oid) {
            for (DWORD i = 0; i < info.cRDN; ++i)
                for (DWORD j = 0; j < info.rgRDN[i].cRDNAttr; ++j) {
                    value = rdnValueText(info.rgRDN[i].rgRDNAttr[j].dwValueType, info.rgRDN[i].rgRDNAttr[j].Value);
                    return true;
                }
            return false;
        }
        PCERT_RDN_ATTR attr = CertFindRDNAttr(oid, &info);
        if (!attr)
            return false;
        // The attribute points into the local arena, so its text is made here, before the arena
        // goes away.
        value = rdnValueText(attr->dwValueType, attr->Value);
        return true;
    } catch (const der::Error&) {
        return false;
    }
}

// Returns an empty string when nothing fits, and the issuer flag switches both the name and the
// alternative name extension. Type-specific data arrives through typePara: a DWORD of string flags
// for the RDN type, an OID string for the attribute type.
WString certNameString(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara)
{
    PCERT_INFO info = cert->pCertInfo;
    bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB& name = issuer ? info->Issuer : info->Subject;
    WString v;
    switch (type) {
    case CERT_NAME_EMAIL_TYPE: {
        auto mails = altNames(info, issuer, 0x81);
        if (!mails.empty())
            return mails.front();
        if (firstAttr(name, szOID_RSA_emailAddr, v))
            return v;
        return {};
    }
    case CERT_NAME_RDN_TYPE: {
        DWORD strType = typePara ? *static_cast<DWORD*>(typePara) : CERT_SIMPLE_NAME_STR;
        try {
            return nameText(name, strType);
        } catch (const der::Error&) {
            return {};
        }
    }
    case CERT_NAME_ATTR_TYPE:
        if (firstAttr(name, static_cast<const char*>(typePara ? typePara : szOID_COMMON_NAME), v))
            return v;
        return {};
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        DWORD size = 0;
        // The friendly name is a property of this certificate, so it is not used when the issuer's
        // name is wanted. The first call asks only for the size in bytes.
        if (!issuer && CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) &&
            size >= 2) {
            WString f(size / 2, u'\0');
            CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, f.data(), &size);
            // The stored property includes its terminator, which must not become part of the text.
            // If nothing is left, the simple display name is used instead.
            while (!f.empty() && f.back() == 0)
                f.pop_back();
            if (!f.empty())
                return f;
        }
        [[fallthrough]];
    }
    case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
        // The order sets the preference: common name, unit, organization, then e-mail. Only when
        // all are missing do the alternative name's e-mail and finally any attribute at all get
        // their turn.
        for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME,
                                szOID_RSA_emailAddr})
            if (firstAttr(name, oid, v))
                return v;
        auto mails = altNames(info, issuer, 0x81);
        if (!mails.empty())
            return mails.front();
        if (firstAttr(name, nullptr, v))
            return v;
        return {};
    }
    case CERT_NAME_DNS_TYPE: {
        auto dns = altNames(info, issuer, 0x82);
        if (!dns.empty())
            return dns.front();
        // The common name stands in only when the extension yields no DNS name; otherwise the
        // first DNS entry is returned.
        if (firstAttr(name, szOID_COMMON_NAME, v))
            return v;
        return {};
    }
    default:
        return {};
    }
}

} // namespace win::detail

namespace win {

using namespace detail;

DWORD CertNameToStrW(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz, DWORD csz)
{
    WString text;
    // A missing name counts as empty text. The result is then 1, for the terminator alone, and a
    // name that fails to decode gives the same result with the last error set.
    if (pName && pName->pbData) {
        try {
            text = nameText(*pName, dwStrType);
        } catch (const der::Error& e) {
            SetLastError(e.code);
            text.clear();
        }
    }
    return putWide(text, psz, csz);
}

DWORD CertNameToStrA(DWORD enc, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPSTR psz, DWORD csz)
{
    WString text;
    if (pName && pName->pbData) {
        try {
            text = nameText(*pName, dwStrType);
        } catch (const der::Error& e) {
            SetLastError(e.code);
            text.clear();
        }
    }
    (void)enc;
    return putAnsi(text, psz, csz);
}

DWORD CertRDNValueToStrW(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz, DWORD csz)
{
    WString text = pValue ? rdnValueText(dwValueType, *pValue) : WString();
    return putWide(text, psz, csz);
}

DWORD CertRDNValueToStrA(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPSTR psz, DWORD csz)
{
    WString text = pValue ? rdnValueText(dwValueType, *pValue) : WString();
    return putAnsi(text, psz, csz);
}

// Compares OIDs exactly and returns the first match in name order. The result points into pName's
// own array, so it is valid only as long as that structure and must not be freed.
PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName)
{
    if (!pszObjId || !pName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (DWORD i = 0; i < pName->cRDN; ++i)
        for (DWORD j = 0; j < pName->rgRDN[i].cRDNAttr; ++j)
            if (std::strcmp(pName->rgRDN[i].rgRDNAttr[j].pszObjId, pszObjId) == 0)
                return &pName->rgRDN[i].rgRDNAttr[j];
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString)
{
    // A null certificate yields empty text, so the caller sees a return of 1, the same as for a
    // name that was not found.
    WString text = pCertContext ? certNameString(pCertContext, dwType, dwFlags, pvTypePara) : WString();
    return putWide(text, pszNameString, cchNameString);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString)
{
    WString text = pCertContext ? certNameString(pCertContext, dwType, dwFlags, pvTypePara) : WString();
    return putAnsi(text, pszNameString, cchNameString);
}

} // namespace win
