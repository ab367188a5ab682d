// Signed messages: parsing, CryptMsgGetParam, CryptQueryObject.
#include "msg.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "decode.h"
#include "store.h"
#include "context.h"
#include "win/codesign.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/text.h"

namespace win::detail {

using namespace der;

namespace {

// Parses PKCS #7 signedData into a SignedMessage, hands it out behind a message handle and checks
// signers' signatures with OpenSSL. CryptQueryObject finds the bytes in a file or blob, has
// parseSignedMessage split them up, and wraps the result with newMessage; CryptMsgGetParam then
// reads from that handle until CryptMsgClose frees it. Signature checks work on a SignerRef
// instead: the caller takes the content's digest with signerDigest and passes it to verifySigner,
// while checkSignerAgainstMessage compares the signer with the message around it. Parsing reports
// errors by throwing, and the public functions turn those into a FALSE return.
constexpr DWORD kMsgMagic = 0x4D534720; // "MSG "

// What an HCRYPTMSG points to. The magic number comes first so that msgFromHandle can tell a
// message from another kind of handle before it touches the message itself.
struct MsgObj {
    DWORD magic = kMsgMagic;
    SignedMessage message;
};

// Gives null both for a null handle and for a wrong magic number, so callers that treat the two
// differently, as CryptMsgClose does, must test for null first.
MsgObj* msgFromHandle(HCRYPTMSG h)
{
    auto* m = static_cast<MsgObj*>(h);
    if (!m || m->magic != kMsgMagic)
        return nullptr;
    return m;
}

} // namespace

// The names returned here serve as lookup keys for EVP_get_digestbyname as well as for digest(),
// so an algorithm added here becomes usable in both signerDigest and verifySignerWithKey.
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

// An unknown algorithm gives empty bytes rather than an error. Callers have to test for that or
// pass the result on to verifySigner, which answers NTE_BAD_ALGID.
Bytes signerDigest(const SignerRef& signer, Span data)
{
    const char* name = digestName(signer.digestOid);
    return name ? digest(name, data) : Bytes();
}

namespace {

/// Signature algorithms by the key type they need and the digest they name (null: any).
struct SignatureAlgorithm {
    const char* oid;
    int keyType;
    const char* digestOid;
};
// Rows with a null digest OID carry the plain key algorithm as the signature algorithm, so the
// digest comes from the signer's own digestOid. The other rows fix the digest, and
// signatureFitsKey then requires digestOid to agree.
const SignatureAlgorithm kSignatureAlgorithms[] = {
    {szOID_RSA_RSA, EVP_PKEY_RSA, nullptr},
    {szOID_RSA_MD5RSA, EVP_PKEY_RSA, szOID_RSA_MD5},
    {szOID_RSA_SHA1RSA, EVP_PKEY_RSA, szOID_OIWSEC_sha1},
    {szOID_RSA_SHA256RSA, EVP_PKEY_RSA, szOID_NIST_sha256},
    {szOID_RSA_SHA384RSA, EVP_PKEY_RSA, szOID_NIST_sha384},
    {szOID_RSA_SHA512RSA, EVP_PKEY_RSA, szOID_NIST_sha512},
    {"1.2.840.10045.2.1", EVP_PKEY_EC, nullptr},
    {"1.2.840.10045.4.1", EVP_PKEY_EC, szOID_OIWSEC_sha1},
    {"1.2.840.10045.4.3.2", EVP_PKEY_EC, szOID_NIST_sha256},
    {"1.2.840.10045.4.3.3", EVP_PKEY_EC, szOID_NIST_sha384},
    {"1.2.840.10045.4.3.4", EVP_PKEY_EC, szOID_NIST_sha512},
};

// The first row with the signature OID decides, and an OID not in the table is refused. For
// example, szOID_RSA_SHA256RSA with an RSA key but a digestOid of szOID_NIST_sha384 finds its row,
// passes the key type test and still gives false, because the row names SHA-256.
bool signatureFitsKey(const SignerRef& signer, const EVP_PKEY* key)
{
    for (const auto& a : kSignatureAlgorithms) {
        if (signer.signatureOid == a.oid)
            return EVP_PKEY_get_base_id(key) == a.keyType && (!a.digestOid || signer.digestOid == a.digestOid);
    }
    return false;
}

// One deleter with an overload per OpenSSL type, so the same name serves in each unique_ptr and
// the pointer type picks the matching free function.
struct OpenSslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

} // namespace

namespace {

/// The content of the signer's signed attribute when it is there and carries `tag`.
std::optional<Bytes> signedAttribute(const SignerRef& signer, const char* oid, BYTE tag)
{
    if (!signer.authAttrs)
        return std::nullopt;
    // authAttrs holds the whole [0] element, so its header has to come off before attributeValue
    // can walk the attributes inside.
    Tlv attrs = parseOne(span(*signer.authAttrs));
    auto value = attributeValue(attrs.content, oid);
    if (!value)
        return std::nullopt;
    // attributeValue returns the value with its header. Parsing it again lets the tag be checked
    // and leaves only the content; a value of another type is treated like a missing attribute.
    Tlv t = parseOne(span(*value));
    if (t.tag != tag)
        return std::nullopt;
    return Bytes(t.content.begin(), t.content.end());
}

// Shared by verifySigner, which takes the key from a certificate, and the countersignature check,
// which takes it from a CERT_INFO. The digest algorithm is tested before the key, so an unknown
// digest gives NTE_BAD_ALGID even when the key is null.
DWORD verifySignerWithKey(Span contentDigest, const SignerRef& signer, EVP_PKEY* key)
{
    const char* mdName = digestName(signer.digestOid);
    const EVP_MD* md = mdName ? EVP_get_digestbyname(mdName) : nullptr;
    // The length must match the algorithm, 32 bytes for SHA-256 for instance. This also catches
    // the empty result of signerDigest and a digest taken with a different algorithm.
    if (!md || contentDigest.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
        return NTE_BAD_ALGID;
    if (!key)
        return NTE_BAD_SIGNATURE;
    if (!signatureFitsKey(signer, key))
        return NTE_BAD_ALGID;
    bool ok = false;
    if (signer.authAttrs) {
        // With signed attributes the signature covers the attributes and not the content. The
        // messageDigest attribute is the one link between the two, so without this comparison a
        // valid signature would say nothing about the content.
        auto signedDigest = signedAttribute(signer, szOID_RSA_messageDigest, TAG_OCTET_STRING);
        if (!signedDigest ||
            !std::equal(signedDigest->begin(), signedDigest->end(), contentDigest.begin(), contentDigest.end()))
            return TRUST_E_BAD_DIGEST;
        // The signer is const and its stored encoding must keep the [0] tag, so the tag is changed
        // in a copy. Both tags take one byte, so the length bytes after them stay correct.
        Bytes signedBytes = *signer.authAttrs;
        signedBytes[0] = TAG_SET; // the signature covers the attributes as a SET
        std::unique_ptr<EVP_MD_CTX, OpenSslFree> ctx(EVP_MD_CTX_new());
        // EVP_DigestVerify hashes the attribute bytes itself, so they are passed whole and not as
        // a digest.
        ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx.get(), signer.signature.data(), signer.signature.size(), signedBytes.data(),
                              signedBytes.size()) == 1;
    } else {
        // without signed attributes the signature is over the content's digest itself
        std::unique_ptr<EVP_PKEY_CTX, OpenSslFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
        // EVP_PKEY_verify takes a finished digest and does no hashing. Setting the digest
        // algorithm makes an RSA check also compare the algorithm identifier inside the
        // signature's padding.
        ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
             EVP_PKEY_verify(ctx.get(), signer.signature.data(), signer.signature.size(), contentDigest.data(),
                             contentDigest.size()) == 1;
    }
    return ok ? 0 : NTE_BAD_SIGNATURE;
}

} // namespace

DWORD verifySigner(Span contentDigest, const SignerRef& signer, PCCERT_CONTEXT cert)
{
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and the
    // context's own pointer stays put.
    const unsigned char* p = cert->pbCertEncoded;
    std::unique_ptr<X509, OpenSslFree> x(d2i_X509(nullptr, &p, cert->cbCertEncoded));
    // X509_get0_pubkey lends a key that belongs to the X509, so x has to live until the check
    // returns. A certificate that does not decode passes a null key.
    return verifySignerWithKey(contentDigest, signer, x ? X509_get0_pubkey(x.get()) : nullptr);
}

DWORD checkSignerAgainstMessage(const SignedMessage& msg, const SignerRef& signer)
{
    // The digestAlgorithms set stands ahead of the signers in the message; a signer using an
    // algorithm that was not announced there is refused before its attributes are looked at.
    if (std::find(msg.digestAlgorithms.begin(), msg.digestAlgorithms.end(), signer.digestOid) ==
        msg.digestAlgorithms.end())
        return NTE_BAD_ALGID;
    // The content type is signed only by way of an attribute, so without signed attributes there
    // is nothing to compare. When they are present, a missing contentType attribute counts as a
    // mismatch.
    if (signer.authAttrs) {
        auto type = signedAttribute(signer, szOID_RSA_contentType, TAG_OID);
        if (!type || oidToText(span(*type)) != msg.contentType)
            return CRYPT_E_UNEXPECTED_MSG_TYPE;
    }
    return 0;
}

// Reads the fields in the order the SignerInfo encoding fixes, since each expect call takes the
// next element. A wrong tag throws, so a caller never receives a half-filled signer.
SignerRef parseSigner(Span encoded)
{
    SignerRef s;
    Tlv si = parseOne(encoded, false);
    if (si.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    // The full encoding is kept because CMSG_ENCODED_SIGNER returns it as it is and
    // CMSG_SIGNER_INFO_PARAM decodes it again.
    s.whole.assign(si.whole.begin(), si.whole.end());
    Reader r(si.content);
    r.expect(TAG_INTEGER);
    Reader ias(r.expect(TAG_SEQUENCE).content);
    Tlv issuer = ias.expect(TAG_SEQUENCE);
    // The issuer is stored with its header, as an encoded name, but the serial number as bare
    // content bytes with the most significant byte first.
    s.issuer.assign(issuer.whole.begin(), issuer.whole.end());
    Tlv serial = ias.expect(TAG_INTEGER);
    s.serialBE.assign(serial.content.begin(), serial.content.end());
    Reader alg(r.expect(TAG_SEQUENCE).content);
    s.digestOid = oidToText(alg.expect(TAG_OID).content);
    // Stored with its header, unlike the unauthenticated attributes below, because the signature
    // check needs the complete encoding. An absent element leaves authAttrs unset, which selects
    // the other way of verifying.
    if (auto auth = r.optional(0xA0))
        s.authAttrs = Bytes(auth->whole.begin(), auth->whole.end());
    Reader sigAlg(r.expect(TAG_SEQUENCE).content);
    s.signatureOid = oidToText(sigAlg.expect(TAG_OID).content);
    Tlv sig = r.expect(TAG_OCTET_STRING);
    s.signature.assign(sig.content.begin(), sig.content.end());
    if (auto un = r.optional(0xA1))
        s.unauthAttrs.assign(un->content.begin(), un->content.end());
    return s;
}

// Goes down through ContentInfo, its explicit [0] wrapper and SignedData in encoding order. One
// malformed signer or algorithm identifier throws and so rejects the whole message.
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
    // digestAlgorithms: algorithm identifiers only, each an OID with optional parameters
    Reader digests(sd.expect(TAG_SET).content);
    // Each entry may hold an OID and at most one further element, its parameters. An entry with a
    // third element throws, so other data cannot ride along in this set.
    while (!digests.atEnd()) {
        Reader id(digests.expect(TAG_SEQUENCE).content);
        m.digestAlgorithms.push_back(oidToText(id.expect(TAG_OID).content));
        if (!id.atEnd())
            id.next();
        if (!id.atEnd())
            throw Error{CRYPT_E_ASN1_ERROR};
    }
    // encapsulated content info (detached or not)
    Reader content(sd.expect(TAG_SEQUENCE).content);
    // Only the type is kept. The content, if there is one, is left unread, so a caller must get
    // the bytes to digest by other means.
    m.contentType = oidToText(content.expect(TAG_OID).content);
    if (auto certs = sd.optional(0xA0)) {
        Reader cr(certs->content);
        while (!cr.atEnd()) {
            Tlv c = cr.next();
            // Elements of the set with another tag are skipped, so CMSG_CERT_COUNT_PARAM and the
            // certificate indexes count plain certificates only.
            if (c.tag == TAG_SEQUENCE)
                m.certificates.emplace_back(c.whole.begin(), c.whole.end());
        }
    }
    // The call still has to be made: it steps over a [1] element when there is one, so that the
    // next expect meets the signer set.
    sd.optional(0xA1); // CRLs are not used
    Reader signers(sd.expect(TAG_SET).content);
    while (!signers.atEnd())
        m.signers.push_back(parseSigner(signers.next().whole));
    return m;
}

// Takes the attributes without their outer header. The first attribute with the OID settles the
// result: if its value set is empty the answer is none, even if a later attribute repeats the OID.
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
        // The parse finishes before the assignment, so a blob that fails leaves `out` as it was.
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
    // Copies the list, so the result stays usable after the message is closed.
    out = m->message.certificates;
    return true;
}

HCRYPTMSG newMessage(SignedMessage message)
{
    auto* m = new MsgObj;
    m->message = std::move(message);
    return m;
}

// Follows the CryptoAPI size convention. For a 4-byte value, a null pvData stores 4 and succeeds;
// a 2-byte buffer stores 4 and fails with ERROR_MORE_DATA; a 16-byte buffer receives the value and
// the stored size drops to 4.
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
    // The size is what the arena has used, covering the structure and the data placed behind it,
    // so callers need to ask for it rather than rely on sizeof.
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
    // Goes through copyTo and not a plain memcpy, because the structure holds pointers to data in
    // the same arena.
    a.copyTo(static_cast<BYTE*>(pvData));
    *pcbData = size;
    return TRUE;
}

/// DER of a PEM text's first block of the label, if the bytes are PEM.
static bool pemToDer(const Bytes& bytes, const char* label, Bytes& der);

} // namespace win::detail

#include <openssl/pem.h>

namespace win::detail {

static bool pemToDer(const Bytes& bytes, const char* label, Bytes& out)
{
    // A memory BIO made this way reads straight from `bytes` without copying, so the vector must
    // stay unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio)
        return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool ok = false;
    // Each successful read allocates name, header and data anew, so all three are freed in every
    // round, before the break. Blocks with other labels are passed over, and input that is not PEM
    // ends the loop at once with `out` untouched.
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
    // Closing a null handle succeeds, so this test comes before msgFromHandle, which would report
    // it as invalid.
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

// Each case builds its answer and hands it to deliverBytes or deliverArena, so all parameters
// share the same size convention. A bad handle is reported ahead of a missing pcbData.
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
            // Constant, since newMessage accepts nothing but a SignedMessage.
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
            // The structure is allocated before the data it refers to, because the caller reads
            // the start of pvData as a CMSG_SIGNER_INFO. The decoding is repeated on each call,
            // including the one that only asks for the size.
            decodeSignerInfo(a, span(whole), *a.alloc<CMSG_SIGNER_INFO>());
            return deliverArena(a, pvData, pcbData);
        }
        case CMSG_ENCODED_SIGNER: {
            if (dwIndex >= msg.signers.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return FALSE;
            }
            const Bytes& whole = msg.signers[dwIndex].whole;
            return deliverBytes(whole.data(), static_cast<DWORD>(whole.size()), pvData, pcbData);
        }
        case CMSG_SIGNER_CERT_INFO_PARAM: {
            if (dwIndex >= msg.signers.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return FALSE;
            }
            const SignerRef& s = msg.signers[dwIndex];
            Arena a(arenaCapacity(s.whole.size()));
            // Only the issuer and serial number are filled in, the pair that identifies the
            // signer's certificate in a store.
            auto* info = a.alloc<CERT_INFO>();
            a.blob(info->Issuer, span(s.issuer));
            // CryptoAPI integers start with the least significant byte, so the encoded bytes 01 02
            // 03 are delivered as 03 02 01.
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

BOOL CryptMsgVerifyCountersignatureEncoded(HCRYPTPROV_LEGACY, DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                            DWORD cbSignerInfo, const BYTE* pbSignerInfoCountersignature,
                                            DWORD cbSignerInfoCountersignature, PCERT_INFO pciCountersigner)
{
    if (!pbSignerInfo || !pbSignerInfoCountersignature || !pciCountersigner) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    if (!(dwEncodingType & PKCS_7_ASN_ENCODING)) {
        SetLastError(CRYPT_E_UNKNOWN_ALGO);
        return FALSE;
    }
    try {
        SignerRef signer = parseSigner(Span(pbSignerInfo, cbSignerInfo));
        SignerRef counter = parseSigner(Span(pbSignerInfoCountersignature, cbSignerInfoCountersignature));
        // A countersignature signs the first signer's signature value, not the message content, so
        // that value is what gets digested, with the countersigner's algorithm.
        Bytes digest = signerDigest(counter, span(signer.signature));
        if (digest.empty()) {
            SetLastError(NTE_BAD_ALGID);
            return FALSE;
        }
        BYTE* spki = nullptr;
        DWORD spkiSize = 0;
        // The key arrives as a CryptoAPI structure, but OpenSSL reads DER, so it is encoded first.
        // On failure the error set by the encoder is left for the caller.
        if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &pciCountersigner->SubjectPublicKeyInfo,
                                 CRYPT_ENCODE_ALLOC_FLAG, nullptr, &spki, &spkiSize))
            return FALSE;
        const unsigned char* p = spki;
        std::unique_ptr<EVP_PKEY, OpenSslFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiSize)));
        // The encoder allocated this buffer for the caller to release with LocalFree. d2i_PUBKEY
        // has built its own key by now, so the buffer is no longer needed.
        LocalFree(spki);
        DWORD rc = verifySignerWithKey(span(digest), counter, key.get());
        // The shared check reports a digest mismatch with a trust error; this function reports it
        // as CRYPT_E_HASH_VALUE.
        if (rc == TRUST_E_BAD_DIGEST)
            rc = CRYPT_E_HASH_VALUE;
        if (rc) {
            SetLastError(rc);
            return FALSE;
        }
        return TRUE;
    } catch (const Error& e) {
        SetLastError(e.code);
        return FALSE;
    }
}

// Tries the expected content types in a fixed order, embedded signature, then bare signed message,
// then certificate, and stops at the first that parses. Type and format outputs are written only
// on success.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext)
{
    // Cleared before any check, so every failing return leaves the caller with null handles and
    // nothing to free.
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
    // A file with an embedded signature is opened by its trailer: only the signature is read.
    // The whole file is read only when another content type is expected of it.
    Bytes bytes;
    Bytes embedded;
    bool hasEmbedded = false;
    const bool binary = dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY;
    const bool wantsEmbedded = binary && (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED);
    if (dwObjectType == CERT_QUERY_OBJECT_FILE) {
        const auto path = hostPath(wideToUtf8(static_cast<LPCWSTR>(pvObject)));
        ReadOnlyFile file;
        if (DWORD e = file.open(path)) {
            SetLastError(e);
            return FALSE;
        }
        if (wantsEmbedded) {
            std::uint64_t contentLength = 0;
            DWORD e = codesign::readSignature(file, contentLength, embedded);
            // A file without a signature is not an error here, since it may still match another
            // expected type. Other failures end the query.
            if (e && e != TRUST_E_NOSIGNATURE) {
                SetLastError(e);
                return FALSE;
            }
            hasEmbedded = !e;
        }
        if (dwExpectedContentTypeFlags & ~CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) {
            if (DWORD e = readWholeFile(path, bytes)) {
                SetLastError(e);
                return FALSE;
            }
        }
    } else if (dwObjectType == CERT_QUERY_OBJECT_BLOB) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvObject);
        bytes.assign(blob->pbData, blob->pbData + blob->cbData);
        std::size_t contentLength = 0;
        hasEmbedded = wantsEmbedded && codesign::splitSignedFile(bytes, contentLength, embedded);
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
    // A parse error only gives false, so the next content type can be tried. The store is filled
    // before the message is moved into its handle, because the move empties the certificate list.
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
    if (hasEmbedded && openMessage(span(embedded), CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED))
        return TRUE;
    if (binary && (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED) &&
        openMessage(span(bytes), CERT_QUERY_CONTENT_PKCS7_SIGNED))
        return TRUE;
    if (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_CERT) {
        // Starts as the raw bytes, which pemToDer replaces only when it finds a certificate block.
        // PEM with the base64 flag gives the decoded block; DER with the binary flag stays as it
        // is; DER with only the base64 flag is cleared and so matches nothing.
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
                // The context passes to the caller, who must free it. If nobody asked for it, it
                // served only to prove that the bytes are a certificate and is released here.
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
