// Certificate contexts, their properties, hashes and public keys.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "context.h"
#include "decode.h"
#include "names.h"
#include "store.h"
#include "win/text.h"

namespace win::detail {

// Hashes the bytes with the named OpenSSL digest. An unknown name or a failing digest gives an
// empty result instead of an exception, so an empty return is the only sign of failure.
Bytes digest(const char* name, der::Span bytes)
{
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (!md)
        return {};
    // The buffer starts at the largest size OpenSSL can produce and is cut to the length reported,
    // for example 20 bytes for SHA1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr))
        return {};
    out.resize(len);
    return out;
}

// Checks the one signature on the subject against the issuer's public key. Names, validity dates
// and extensions are not compared, so a true result says nothing else about the pair.
bool signedBy(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer)
{
    // d2i_X509 moves the pointer it is given past the bytes it read, so it works on the local p
    // and the context's own pointer stays put.
    const unsigned char* p = subject->pbCertEncoded;
    X509* s = d2i_X509(nullptr, &p, subject->cbCertEncoded);
    p = issuer->pbCertEncoded;
    X509* i = d2i_X509(nullptr, &p, issuer->cbCertEncoded);
    bool ok = false;
    if (s && i)
        if (EVP_PKEY* key = X509_get0_pubkey(i))
            ok = X509_verify(s, key) == 1;
    X509_free(s);
    X509_free(i);
    return ok;
}

// Checks the outer shape (a SEQUENCE of to-be-signed part, algorithm and signature bits, with
// nothing after them), then builds the CertData that contexts share. Throws der::Error on bad
// encoding and does not verify the signature.
std::shared_ptr<CertData> parseCertificate(der::Span encoded)
{
    der::Tlv outer = der::parseOne(encoded, true);
    if (outer.tag != der::TAG_SEQUENCE)
        throw der::Error{CRYPT_E_ASN1_BADTAG};
    der::Reader r(outer.content);
    der::Tlv tbs = r.expect(der::TAG_SEQUENCE);
    r.expect(der::TAG_SEQUENCE);
    r.expect(der::TAG_BIT_STRING);
    if (!r.atEnd())
        throw der::Error{CRYPT_E_ASN1_ERROR};
    auto data = std::make_shared<CertData>();
    // The encoding is copied before it is decoded, and decodeCertInfo and the hash read that copy,
    // so the result does not depend on the caller's buffer.
    data->encoded.assign(outer.whole.begin(), outer.whole.end());
    Arena a(arenaCapacity(data->encoded.size()));
    auto* info = a.alloc<CERT_INFO>(); // first in the arena: the block starts with it
    decodeCertInfo(a, der::span(data->encoded), *info);
    (void)tbs;
    // keep only what the decoding used
    data->infoBlock = std::make_unique<BYTE[]>(a.used());
    // The arena is local to this function, so the decoded block moves to memory owned by CertData.
    // The cast below relies on CERT_INFO lying at offset 0 of that block.
    a.copyTo(data->infoBlock.get());
    data->info = reinterpret_cast<CERT_INFO*>(data->infoBlock.get());
    data->sha1 = digest("SHA1", der::span(data->encoded));
    return data;
}

// Turns the public pointer back into the internal object. The cast works because callers are
// handed the address of the ctx member, which therefore has to stay at the start of CertCtx. Null
// or a wrong magic value gives nullptr, which each caller handles in its own way.
CertCtx* certFromHandle(PCCERT_CONTEXT c)
{
    auto* ctx = reinterpret_cast<CertCtx*>(const_cast<CERT_CONTEXT*>(c));
    if (!ctx || ctx->magic != kCertMagic)
        return nullptr;
    return ctx;
}

// Wraps an entry in a new context. The certificate data and the property bag are shared with the
// entry, not copied, so a property set through one context shows in the others made from the same
// entry.
CertCtx* newContext(const Entry& e, StoreObj* store, Snapshot snapshot, std::size_t index)
{
    auto* c = new CertCtx;
    c->data = e.data;
    // An entry without properties gets a bag of its own, since the property functions lock
    // c->props->mutex without a null check.
    c->props = e.props ? e.props : std::make_shared<PropBag>();
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING;
    // These pointers lead into c->data, and the shared pointer held by the context keeps them
    // valid for as long as the context lives.
    c->ctx.pbCertEncoded = c->data->encoded.data();
    c->ctx.cbCertEncoded = static_cast<DWORD>(c->data->encoded.size());
    c->ctx.pCertInfo = c->data->info;
    c->backend = e.backend;
    c->snapshot = std::move(snapshot);
    c->index = index;
    if (store) {
        // The context holds a reference to its store. CertFreeCertificateContext gives it back
        // when the last context reference goes.
        storeAddRef(store);
        c->store = store;
        c->ctx.hCertStore = store;
    }
    return c;
}

// ---- serialized form ---------------------------------------------------------------------------
static void putDword(Bytes& out, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Reads a DWORD written by putDword. The range check throws on truncated input, and the parsers
// below lean on it instead of checking the length of each header themselves.
static DWORD getDword(der::Span s, std::size_t off)
{
    if (off + 4 > s.size())
        throw der::Error{CRYPT_E_ASN1_ERROR};
    return DWORD(s[off]) | (DWORD(s[off + 1]) << 8) | (DWORD(s[off + 2]) << 16) | (DWORD(s[off + 3]) << 24);
}

// Writes one record per property (id, the value 1, length, bytes) and then the certificate in the
// same layout. A single 20-byte property thus takes 32 bytes ahead of the certificate record. The
// certificate has to come last because parseSerializedEntry stops at it.
Bytes serializeEntry(const CertData& data, const std::map<DWORD, Bytes>& props)
{
    Bytes out;
    for (const auto& [id, value] : props) {
        putDword(out, id);
        putDword(out, 1);
        putDword(out, static_cast<DWORD>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    putDword(out, kSerializedCertElement);
    putDword(out, X509_ASN_ENCODING);
    putDword(out, static_cast<DWORD>(data.encoded.size()));
    out.insert(out.end(), data.encoded.begin(), data.encoded.end());
    return out;
}

Entry parseSerializedEntry(der::Span blob)
{
    Entry e;
    e.props = std::make_shared<PropBag>();
    std::size_t pos = 0;
    while (pos < blob.size()) {
        DWORD id = getDword(blob, pos);
        // Reading at pos + 8 proves that all 12 header bytes are present, so the subtraction below
        // cannot wrap. The middle DWORD, at pos + 4, is not looked at.
        DWORD len = getDword(blob, pos + 8);
        pos += 12;
        if (len > blob.size() - pos)
            throw der::Error{CRYPT_E_ASN1_ERROR};
        der::Span value = blob.subspan(pos, len);
        pos += len;
        if (id == kSerializedCertElement) {
            e.data = parseCertificate(value);
            // The certificate ends the entry; bytes after it are ignored. Input that runs out
            // before a certificate record is rejected after the loop.
            break;
        }
        e.props->values[id] = Bytes(value.begin(), value.end());
    }
    if (!e.data)
        throw der::Error{CRYPT_E_ASN1_ERROR};
    return e;
}

// ---- CRYPT_KEY_PROV_INFO in its stored form --------------------------------------------------------
// Seven DWORDs (container offset, provider offset, type, flags, parameter count, parameter offset,
// key spec), then the parameters (four DWORDs each: id, data offset, size, flags), then the data.
// Offsets count from the start; 0 means absent.
static Bytes packKeyProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    // The header takes the first 28 bytes, so no string or parameter can start at offset 0 and 0
    // is free to mean absent.
    Bytes out(28, 0);
    auto setAt = [&](std::size_t off, DWORD v) {
        for (int i = 0; i < 4; ++i)
            out[off + i] = static_cast<BYTE>(v >> (8 * i));
    };
    auto appendWide = [&](LPCWSTR s) -> DWORD {
        if (!s)
            return 0;
        // Strings start on a multiple of 4. Without parameters, a two-character container name
        // lies at 28 and ends at 34 with its terminator, so the provider name starts at 36.
        while (out.size() % 4)
            out.push_back(0);
        DWORD off = static_cast<DWORD>(out.size());
        std::size_t n = wideLength(s);
        // The loop runs up to and including n to store the terminator, which wideAt needs to find
        // the end.
        for (std::size_t i = 0; i <= n; ++i) {
            out.push_back(static_cast<BYTE>(s[i] & 0xFF));
            out.push_back(static_cast<BYTE>(s[i] >> 8));
        }
        return off;
    };
    setAt(8, info.dwProvType);
    setAt(12, info.dwFlags);
    setAt(24, info.dwKeySpec);
    DWORD params = 0;
    if (info.cProvParam && info.rgProvParam) {
        params = static_cast<DWORD>(out.size());
        // Room for the whole parameter table is made before any data is appended, so the table
        // stays contiguous and entry i is found at params + 16 * i.
        out.resize(out.size() + 16 * info.cProvParam, 0);
        setAt(16, info.cProvParam);
        setAt(20, params);
        for (DWORD i = 0; i < info.cProvParam; ++i) {
            const auto& p = info.rgProvParam[i];
            DWORD dataOff = static_cast<DWORD>(out.size());
            if (p.pbData)
                out.insert(out.end(), p.pbData, p.pbData + p.cbData);
            std::size_t base = params + 16 * i;
            setAt(base, p.dwParam);
            setAt(base + 4, p.pbData ? dataOff : 0);
            setAt(base + 8, p.pbData ? p.cbData : 0);
            setAt(base + 12, p.dwFlags);
        }
    }
    // appendWide runs before setAt is entered, and setAt indexes out afresh, so growth of the
    // vector does no harm to the header write.
    setAt(0, appendWide(info.pwszContainerName));
    setAt(4, appendWide(info.pwszProvName));
    return out;
}

// Reads a string up to its terminator. Offset 0 gives an empty string; reaching the end of the
// block without a terminator throws.
static WString wideAt(der::Span s, DWORD off)
{
    WString w;
    if (!off)
        return w;
    for (std::size_t i = off; i + 1 < s.size(); i += 2) {
        char16_t c = static_cast<char16_t>(s[i] | (s[i + 1] << 8));
        if (!c)
            return w;
        w.push_back(c);
    }
    throw der::Error{CRYPT_E_ASN1_ERROR};
}

/// Unpacks the stored form into a flat CRYPT_KEY_PROV_INFO.
static void unpackKeyProvInfo(Arena& a, der::Span s)
{
    // The structure is allocated first so that it begins the block, as callers of
    // CertGetCertificateContextProperty expect. Pointer fields are written through a.set because
    // the block is copied to the caller's memory afterwards.
    auto* info = a.alloc<CRYPT_KEY_PROV_INFO>();
    info->dwProvType = getDword(s, 8);
    info->dwFlags = getDword(s, 12);
    info->dwKeySpec = getDword(s, 24);
    for (int which = 0; which < 2; ++which) {
        // The container offset is at byte 0 and the provider offset at byte 4. An absent name is
        // skipped and nothing is allocated for it.
        DWORD off = getDword(s, which * 4);
        if (!off)
            continue;
        WString w = wideAt(s, off);
        auto* p = a.alloc<WCHAR>(w.size() + 1);
        std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
        a.set(which == 0 ? info->pwszContainerName : info->pwszProvName, p);
    }
    DWORD count = getDword(s, 16);
    DWORD params = getDword(s, 20);
    if (count && params) {
        // Each parameter takes 16 bytes, so a 60-byte block can hold 3 at the very most. Checking
        // this first keeps a damaged count from driving a huge allocation.
        if (count > s.size() / 16)
            throw der::Error{CRYPT_E_ASN1_ERROR};
        auto* list = a.alloc<CRYPT_KEY_PROV_PARAM>(count);
        for (DWORD i = 0; i < count; ++i) {
            std::size_t base = params + 16 * i;
            list[i].dwParam = getDword(s, base);
            DWORD dataOff = getDword(s, base + 4);
            DWORD size = getDword(s, base + 8);
            list[i].dwFlags = getDword(s, base + 12);
            if (dataOff) {
                // Testing the offset first keeps the subtraction from wrapping, and comparing with
                // the remainder avoids a sum of offset and size that could overflow.
                if (dataOff > s.size() || size > s.size() - dataOff)
                    throw der::Error{CRYPT_E_ASN1_ERROR};
                list[i].cbData = size;
                a.set(list[i].pbData, a.bytes(s.subspan(dataOff, size)));
            }
        }
        info->cProvParam = count;
        a.set(info->rgProvParam, list);
    }
}

/// The computed value of a property, or false when it is not a computed one.
static bool computedProperty(const CertCtx& c, DWORD id, Bytes& out)
{
    switch (id) {
    case CERT_SHA1_HASH_PROP_ID:
        // SHA1 was computed once in parseCertificate; the MD5 below is computed anew on each
        // request.
        out = c.data->sha1;
        return true;
    case CERT_MD5_HASH_PROP_ID:
        out = digest("MD5", der::span(c.data->encoded));
        return true;
    case CERT_KEY_IDENTIFIER_PROP_ID: {
        PCERT_INFO info = c.data->info;
        if (auto* ext = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension)) {
            try {
                // The extension value wraps the identifier in an OCTET STRING of its own, so only
                // the inner content is returned. A value that does not decode, or has another tag,
                // falls through to the hash of the public key.
                der::Tlv t = der::parseOne(der::Span(ext->Value.pbData, ext->Value.cbData));
                if (t.tag == der::TAG_OCTET_STRING) {
                    out.assign(t.content.begin(), t.content.end());
                    return true;
                }
            } catch (const der::Error&) {
            }
        }
        const auto& key = info->SubjectPublicKeyInfo.PublicKey;
        out = digest("SHA1", der::Span(key.pbData, key.cbData));
        return true;
    }
    default:
        return false;
    }
}

// The size protocol shared by the getters: a null buffer asks for the size, a short one fails with
// ERROR_MORE_DATA and the needed size, and otherwise the data is copied and its real size
// reported.
static BOOL deliver(const void* src, DWORD size, void* pvData, DWORD* pcbData)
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
    if (size)
        std::memcpy(pvData, src, size);
    *pcbData = size;
    return TRUE;
}

} // namespace win::detail

namespace win {

using namespace detail;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded)
{
    if (!pbCertEncoded || !cbCertEncoded) {
        SetLastError(CRYPT_E_ASN1_ERROR);
        return nullptr;
    }
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    try {
        Entry e;
        e.data = parseCertificate(der::Span(pbCertEncoded, cbCertEncoded));
        // This context belongs to no store, so properties set on it stay in memory.
        return &newContext(e, nullptr, nullptr, 0)->ctx;
    } catch (const der::Error& err) {
        SetLastError(err.code);
        return nullptr;
    }
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c)
        return nullptr;
    // No copy is made: the same pointer comes back, and each duplicate needs its own
    // CertFreeCertificateContext.
    c->refs.fetch_add(1);
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c)
        return TRUE;
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The store
    // pointer is read out beforehand because the context is gone by the time the store is
    // released.
    if (c->refs.fetch_sub(1) == 1) {
        StoreObj* store = c->store;
        c->magic = 0;
        delete c;
        if (store)
            storeRelease(store);
    }
    return TRUE;
}

BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB a, PCRYPT_INTEGER_BLOB b)
{
    if (!a || !b)
        return FALSE;
    // equal values: compare without the high-order sign bytes (stored last)
    auto trimmed = [](PCRYPT_INTEGER_BLOB x) {
        DWORD n = x->cbData;
        // A top byte is dropped only when it repeats the sign of the byte below. 05 00 shrinks to
        // 05, while 80 00 (128) keeps its zero, as 80 alone would mean -128. One byte always
        // remains of a non-empty number.
        while (n > 1 && ((x->pbData[n - 1] == 0 && !(x->pbData[n - 2] & 0x80)) ||
                         (x->pbData[n - 1] == 0xFF && (x->pbData[n - 2] & 0x80))))
            --n;
        return n;
    };
    DWORD na = trimmed(a), nb = trimmed(b);
    return na == nb && (na == 0 || std::memcmp(a->pbData, b->pbData, na) == 0);
}

BOOL CertCompareCertificateName(DWORD, PCERT_NAME_BLOB a, PCERT_NAME_BLOB b)
{
    if (!a || !b)
        return FALSE;
    // Names match only when their encodings are identical; case or string type differences count
    // as different names.
    return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0);
}

BOOL CertCompareCertificate(DWORD enc, PCERT_INFO a, PCERT_INFO b)
{
    if (!a || !b)
        return FALSE;
    // Issuer and serial number together identify a certificate, so nothing else is compared.
    return CertCompareCertificateName(enc, &a->Issuer, &b->Issuer) &&
           CertCompareIntegerBlob(&a->SerialNumber, &b->SerialNumber);
}

// Sets a property, or removes it when pvData is null. A blob of zero length is not a removal: it
// stores an empty value.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c || dwPropId == 0) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    std::optional<Bytes> value;
    if (pvData) {
        if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            value = packKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
        } else if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID || dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
            SetLastError(E_INVALIDARG); // provider handles are not kept with certificates here
            return FALSE;
        } else {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            if (blob->cbData && !blob->pbData) {
                SetLastError(E_INVALIDARG);
                return FALSE;
            }
            value = Bytes(blob->pbData, blob->pbData + blob->cbData);
        }
    }
    if (c->store && !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
        // The store is written before memory is changed, so a reported failure leaves the property
        // as it was. With the ignore flag the value in memory changes even if the store could not
        // take it.
        DWORD err = storePersistProperty(c->store, c->backend, *c->data, dwPropId, value);
        if (err && !(dwFlags & CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG)) {
            SetLastError(err);
            return FALSE;
        }
    }
    std::lock_guard lock(c->props->mutex);
    if (value)
        c->props->values[dwPropId] = std::move(*value);
    else
        c->props->values.erase(dwPropId);
    return TRUE;
}

// Looks for a stored value first, then for a key spec derived from the key provider info, then for
// a computed value. A stored hash or key identifier therefore overrides the computed one.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c || !pcbData) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    Bytes stored;
    bool found = false;
    {
        std::lock_guard lock(c->props->mutex);
        auto it = c->props->values.find(dwPropId);
        if (it != c->props->values.end()) {
            stored = it->second;
            found = true;
        }
        if (!found && dwPropId == CERT_KEY_SPEC_PROP_ID) {
            auto kp = c->props->values.find(CERT_KEY_PROV_INFO_PROP_ID);
            // The key spec is the DWORD at offset 24 of the packed form, so at least 28 bytes must
            // be there.
            if (kp != c->props->values.end() && kp->second.size() >= 28) {
                DWORD spec = DWORD(kp->second[24]) | (DWORD(kp->second[25]) << 8) | (DWORD(kp->second[26]) << 16) |
                             (DWORD(kp->second[27]) << 24);
                return deliver(&spec, sizeof spec, pvData, pcbData);
            }
        }
    }
    if (!found && computedProperty(*c, dwPropId, stored))
        found = true;
    if (!found) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID)
        return deliver(stored.data(), static_cast<DWORD>(stored.size()), pvData, pcbData);
    try {
        // Key provider info is held packed, but callers expect a structure with pointers. It is
        // unpacked even for a size query, because the unpacked size differs from the stored one.
        Arena a(4096 + stored.size() * 4);
        unpackKeyProvInfo(a, der::span(stored));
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
    } catch (const der::Error& e) {
        SetLastError(e.code);
        return FALSE;
    }
}

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c)
        return 0;
    std::lock_guard lock(c->props->mutex);
    // Start with 0 and pass each result back in; ids come in ascending order and 0 ends the walk.
    // Computed properties are not listed unless a value was stored for them.
    auto it = c->props->values.upper_bound(dwPropId);
    return it == c->props->values.end() ? 0 : it->first;
}

BOOL CryptHashCertificate(HCRYPTPROV_LEGACY, ALG_ID Algid, DWORD, const BYTE* pbEncoded, DWORD cbEncoded,
                          BYTE* pbComputedHash, DWORD* pcbComputedHash)
{
    const char* name = nullptr;
    switch (Algid) {
    // Algorithm 0 selects SHA1. The input is hashed as plain bytes and is not parsed as a
    // certificate.
    case 0:
    case CALG_SHA1: name = "SHA1"; break;
    case CALG_MD5: name = "MD5"; break;
    case CALG_SHA_256: name = "SHA256"; break;
    case CALG_SHA_384: name = "SHA384"; break;
    case CALG_SHA_512: name = "SHA512"; break;
    default: SetLastError(NTE_BAD_ALGID); return FALSE;
    }
    if (!pcbComputedHash || (!pbEncoded && cbEncoded)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Bytes h = digest(name, der::Span(pbEncoded, cbEncoded));
    return deliver(h.data(), static_cast<DWORD>(h.size()), pbComputedHash, pcbComputedHash);
}

BOOL CryptHashCertificate2(LPCWSTR pwszCNGHashAlgid, DWORD, void*, const BYTE* pbEncoded, DWORD cbEncoded,
                           BYTE* pbComputedHash, DWORD* pcbComputedHash)
{
    if (!pwszCNGHashAlgid || !pcbComputedHash || (!pbEncoded && cbEncoded)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Names are matched exactly, including case; anything else gives NTE_BAD_ALGID.
    WString name = pwszCNGHashAlgid;
    const char* md = nullptr;
    if (name == u"SHA1")
        md = "SHA1";
    else if (name == u"MD5")
        md = "MD5";
    else if (name == u"SHA256")
        md = "SHA256";
    else if (name == u"SHA384")
        md = "SHA384";
    else if (name == u"SHA512")
        md = "SHA512";
    if (!md) {
        SetLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    Bytes h = digest(md, der::Span(pbEncoded, cbEncoded));
    return deliver(h.data(), static_cast<DWORD>(h.size()), pbComputedHash, pcbComputedHash);
}

/// Modulus and exponent of an RSA public key info (throws der::Error).
static void rsaParts(PCERT_PUBLIC_KEY_INFO info, der::Span& modulus, der::Span& exponent)
{
    if (!info || !info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0)
        throw der::Error{NTE_BAD_ALGID};
    der::Tlv seq = der::parseOne(der::Span(info->PublicKey.pbData, info->PublicKey.cbData));
    der::Reader r(seq.content);
    modulus = r.expect(der::TAG_INTEGER).content;
    exponent = r.expect(der::TAG_INTEGER).content;
    // DER puts a zero byte before a number whose top bit is set, so a 2048-bit modulus arrives as
    // 257 bytes and leaves as 256. The spans point into the caller's key and copy nothing.
    while (!modulus.empty() && modulus[0] == 0)
        modulus = modulus.subspan(1);
}

DWORD CertGetPublicKeyLength(DWORD, PCERT_PUBLIC_KEY_INFO pPublicKey)
{
    try {
        der::Span n, e;
        rsaParts(pPublicKey, n, e);
        if (n.empty())
            return 0;
        DWORD bits = static_cast<DWORD>(n.size() * 8);
        // Subtracts the unused high bits: 128 bytes with a top byte of 0x40 give 1023. The loop
        // ends because rsaParts has removed leading zeros, so the top byte has a bit set.
        for (BYTE top = n[0]; !(top & 0x80); top <<= 1)
            --bits;
        return bits;
    } catch (const der::Error& err) {
        SetLastError(err.code);
        return 0;
    }
}

BOOL CertComparePublicKeyInfo(DWORD, PCERT_PUBLIC_KEY_INFO a, PCERT_PUBLIC_KEY_INFO b)
{
    if (!a || !b)
        return FALSE;
    try {
        der::Span na, ea, nb, eb;
        rsaParts(a, na, ea);
        rsaParts(b, nb, eb);
        return na.size() == nb.size() && std::equal(na.begin(), na.end(), nb.begin()) && ea.size() == eb.size() &&
               std::equal(ea.begin(), ea.end(), eb.begin());
    } catch (const der::Error&) {
    }
    // Reached when either key is not RSA or does not decode; the raw key bits are then compared.
    return a->PublicKey.cbData == b->PublicKey.cbData &&
           std::memcmp(a->PublicKey.pbData, b->PublicKey.pbData, a->PublicKey.cbData) == 0;
}

} // namespace win
