// Signed messages: parsing, CryptMsgGetParam, CryptQueryObject.
#include "msg.h"

#include <cstring>
#include <fstream>

#include "decode.h"
#include "store.h"
#include "win/codesign.h"
#include "win/machine.h"
#include "win/text.h"

namespace win::detail {

using namespace der;

namespace {

constexpr DWORD kMsgMagic = 0x4D534720; // "MSG "

struct MsgObj {
    DWORD magic = kMsgMagic;
    SignedMessage message;
};

MsgObj* msgFromHandle(HCRYPTMSG h)
{
    auto* m = static_cast<MsgObj*>(h);
    if (!m || m->magic != kMsgMagic)
        return nullptr;
    return m;
}

} // namespace

const char* digestName(const std::string& oid)
{
    if (oid == szOID_OIWSEC_sha1)
        return "SHA1";
    if (oid == szOID_NIST_sha256)
        return "SHA256";
    if (oid == szOID_NIST_sha384)
        return "SHA384";
    if (oid == szOID_NIST_sha512)
        return "SHA512";
    if (oid == szOID_RSA_MD5)
        return "MD5";
    return nullptr;
}

SignerRef parseSigner(Span encoded)
{
    SignerRef s;
    Tlv si = parseOne(encoded, false);
    if (si.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    s.whole.assign(si.whole.begin(), si.whole.end());
    Reader r(si.content);
    r.expect(TAG_INTEGER);
    Reader ias(r.expect(TAG_SEQUENCE).content);
    Tlv issuer = ias.expect(TAG_SEQUENCE);
    s.issuer.assign(issuer.whole.begin(), issuer.whole.end());
    Tlv serial = ias.expect(TAG_INTEGER);
    s.serialBE.assign(serial.content.begin(), serial.content.end());
    Reader alg(r.expect(TAG_SEQUENCE).content);
    s.digestOid = oidToText(alg.expect(TAG_OID).content);
    if (auto auth = r.optional(0xA0))
        s.authAttrs = Bytes(auth->whole.begin(), auth->whole.end());
    r.expect(TAG_SEQUENCE);
    Tlv sig = r.expect(TAG_OCTET_STRING);
    s.signature.assign(sig.content.begin(), sig.content.end());
    if (auto un = r.optional(0xA1))
        s.unauthAttrs.assign(un->content.begin(), un->content.end());
    return s;
}

SignedMessage parseSignedMessage(Span encoded)
{
    SignedMessage m;
    Tlv ci = parseOne(encoded, true);
    if (ci.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    m.encoded.assign(ci.whole.begin(), ci.whole.end());
    Reader r(ci.content);
    if (oidToText(r.expect(TAG_OID).content) != szOID_RSA_signedData)
        throw Error{CRYPT_E_INVALID_MSG_TYPE};
    Reader explicit0(r.expect(0xA0).content);
    Reader sd(explicit0.expect(TAG_SEQUENCE).content);
    sd.expect(TAG_INTEGER);
    sd.expect(TAG_SET);
    sd.expect(TAG_SEQUENCE); // encapsulated content info (detached or not)
    if (auto certs = sd.optional(0xA0)) {
        Reader cr(certs->content);
        while (!cr.atEnd()) {
            Tlv c = cr.next();
            if (c.tag == TAG_SEQUENCE)
                m.certificates.emplace_back(c.whole.begin(), c.whole.end());
        }
    }
    sd.optional(0xA1); // CRLs are not used
    Reader signers(sd.expect(TAG_SET).content);
    while (!signers.atEnd())
        m.signers.push_back(parseSigner(signers.next().whole));
    return m;
}

std::optional<Bytes> attributeValue(Span attrsContent, const std::string& oid)
{
    Reader r(attrsContent);
    while (!r.atEnd()) {
        Tlv attr = r.expect(TAG_SEQUENCE);
        Reader ar(attr.content);
        if (oidToText(ar.expect(TAG_OID).content) != oid)
            continue;
        Reader values(ar.expect(TAG_SET).content);
        if (values.atEnd())
            return std::nullopt;
        Tlv v = values.next();
        return Bytes(v.whole.begin(), v.whole.end());
    }
    return std::nullopt;
}

bool pkcs7Certificates(Span blob, std::vector<Bytes>& out)
{
    try {
        out = parseSignedMessage(blob).certificates;
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool msgCertificates(HCRYPTMSG msg, std::vector<Bytes>& out)
{
    MsgObj* m = msgFromHandle(msg);
    if (!m)
        return false;
    out = m->message.certificates;
    return true;
}

HCRYPTMSG newMessage(SignedMessage message)
{
    auto* m = new MsgObj;
    m->message = std::move(message);
    return m;
}

static BOOL deliverBytes(const void* src, DWORD size, void* pvData, DWORD* pcbData)
{
    if (!pvData) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(pvData, src, size);
    *pcbData = size;
    return TRUE;
}

static BOOL deliverArena(const Arena& a, void* pvData, DWORD* pcbData)
{
    DWORD size = static_cast<DWORD>(a.used());
    if (!pvData) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    a.copyTo(static_cast<BYTE*>(pvData));
    *pcbData = size;
    return TRUE;
}

static bool readWholeFile(const std::filesystem::path& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

/// DER of a PEM text's first block of the label, if the bytes are PEM.
static bool pemToDer(const Bytes& bytes, const char* label, Bytes& der);

} // namespace win::detail

#include <openssl/pem.h>

namespace win::detail {

static bool pemToDer(const Bytes& bytes, const char* label, Bytes& out)
{
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio)
        return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool ok = false;
    while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        if (std::strcmp(name, label) == 0) {
            out.assign(data, data + len);
            ok = true;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (ok)
            break;
    }
    BIO_free(bio);
    return ok;
}

} // namespace win::detail

namespace win {

using namespace detail;

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg)
{
    if (!hCryptMsg)
        return TRUE;
    MsgObj* m = msgFromHandle(hCryptMsg);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m->magic = 0;
    delete m;
    return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData)
{
    MsgObj* m = msgFromHandle(hCryptMsg);
    if (!m || !pcbData) {
        SetLastError(m ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const SignedMessage& msg = m->message;
    try {
        switch (dwParamType) {
        case CMSG_TYPE_PARAM: {
            DWORD v = CMSG_SIGNED;
            return deliverBytes(&v, sizeof v, pvData, pcbData);
        }
        case CMSG_SIGNER_COUNT_PARAM: {
            DWORD v = static_cast<DWORD>(msg.signers.size());
            return deliverBytes(&v, sizeof v, pvData, pcbData);
        }
        case CMSG_CERT_COUNT_PARAM: {
            DWORD v = static_cast<DWORD>(msg.certificates.size());
            return deliverBytes(&v, sizeof v, pvData, pcbData);
        }
        case CMSG_CERT_PARAM:
            if (dwIndex >= msg.certificates.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return FALSE;
            }
            return deliverBytes(msg.certificates[dwIndex].data(), static_cast<DWORD>(msg.certificates[dwIndex].size()),
                                pvData, pcbData);
        case CMSG_SIGNER_INFO_PARAM: {
            if (dwIndex >= msg.signers.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return FALSE;
            }
            const Bytes& whole = msg.signers[dwIndex].whole;
            Arena a(arenaCapacity(whole.size()));
            decodeSignerInfo(a, span(whole), *a.alloc<CMSG_SIGNER_INFO>());
            return deliverArena(a, pvData, pcbData);
        }
        case CMSG_SIGNER_CERT_INFO_PARAM: {
            if (dwIndex >= msg.signers.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return FALSE;
            }
            const SignerRef& s = msg.signers[dwIndex];
            Arena a(arenaCapacity(s.whole.size()));
            auto* info = a.alloc<CERT_INFO>();
            a.blob(info->Issuer, span(s.issuer));
            Bytes rev(s.serialBE.rbegin(), s.serialBE.rend());
            a.blob(info->SerialNumber, span(rev));
            return deliverArena(a, pvData, pcbData);
        }
        default:
            SetLastError(CRYPT_E_INVALID_MSG_TYPE);
            return FALSE;
        }
    } catch (const Error& e) {
        SetLastError(e.code);
        return FALSE;
    }
}

BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext)
{
    if (phCertStore)
        *phCertStore = nullptr;
    if (phMsg)
        *phMsg = nullptr;
    if (ppvContext)
        *ppvContext = nullptr;
    if (!pvObject) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    Bytes bytes;
    if (dwObjectType == CERT_QUERY_OBJECT_FILE) {
        std::string path = wideToUtf8(static_cast<LPCWSTR>(pvObject));
        if (!readWholeFile(hostPath(path), bytes)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    } else if (dwObjectType == CERT_QUERY_OBJECT_BLOB) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvObject);
        bytes.assign(blob->pbData, blob->pbData + blob->cbData);
    } else {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    auto succeed = [&](DWORD contentType, DWORD format) {
        if (pdwMsgAndCertEncodingType)
            *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        if (pdwContentType)
            *pdwContentType = contentType;
        if (pdwFormatType)
            *pdwFormatType = format;
        return TRUE;
    };
    auto openMessage = [&](Span encoded, DWORD contentType) -> bool {
        try {
            SignedMessage msg = parseSignedMessage(encoded);
            if (phCertStore)
                *phCertStore = memoryStoreWith(msg.certificates);
            if (phMsg)
                *phMsg = newMessage(std::move(msg));
            succeed(contentType, CERT_QUERY_FORMAT_BINARY);
            return true;
        } catch (const Error&) {
            return false;
        }
    };
    bool binary = dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY;
    if (binary && (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED)) {
        std::size_t contentLength = 0;
        Bytes signature;
        if (codesign::splitSignedFile(bytes, contentLength, signature) &&
            openMessage(span(signature), CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED))
            return TRUE;
    }
    if (binary && (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED) &&
        openMessage(span(bytes), CERT_QUERY_CONTENT_PKCS7_SIGNED))
        return TRUE;
    if (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_CERT) {
        Bytes der = bytes;
        DWORD format = CERT_QUERY_FORMAT_BINARY;
        if ((dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED) && pemToDer(bytes, "CERTIFICATE", der))
            format = CERT_QUERY_FORMAT_BASE64_ENCODED;
        else if (!binary)
            der.clear();
        if (!der.empty()) {
            PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
            if (c) {
                if (phCertStore)
                    *phCertStore = memoryStoreWith({der});
                if (ppvContext)
                    *ppvContext = c;
                else
                    CertFreeCertificateContext(c);
                return succeed(CERT_QUERY_CONTENT_CERT, format);
            }
        }
    }
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
}

} // namespace win
