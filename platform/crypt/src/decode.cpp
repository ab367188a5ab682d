/*
 * Decodes DER data into the structs of the Windows CryptoAPI. CryptDecodeObjectEx calls
 * decodeStruct, which picks a decoder by type number or OID; the decoder walks the data with
 * Reader and builds the struct, with the strings, arrays and blobs it points to, in one Arena
 * block. The main struct must be the first allocation, because the caller finds it at the start of
 * the copied block. Arena::copyTo then adjusts the recorded pointers to the new address. Bad input
 * raises Error in the decoders, which the public function turns into FALSE and a last-error code.
 */
#include "decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "win/text.h"

namespace win::detail {

using namespace der;

// The block has a fixed size and doesn't grow or move, so pointers into it stay valid while
// decoding goes on.
Arena::Arena(std::size_t capacity) : m_base(new BYTE[capacity]), m_capacity(capacity) {}

// Hands out zeroed memory at offsets that are multiples of 8. The zeroing matters: decoders leave
// absent optional fields alone and rely on them being 0 or null.
void* Arena::raw(std::size_t size)
{
    // Rounds up to the next multiple of 8: with 13 bytes used, 13 + 7 = 20 is cut to 16.
    std::size_t start = (m_used + 7) & ~std::size_t(7);
    // The second test catches a size so large that the sum wraps around and would pass the first.
    if (start + size > m_capacity || start + size < start)
        throw Error{CRYPT_E_ASN1_ERROR};
    m_used = start + size;
    std::memset(m_base.get() + start, 0, size);
    return m_base.get() + start;
}

char* Arena::text(const std::string& s)
{
    // The extra byte is already zero from raw() and ends the string.
    char* p = static_cast<char*>(raw(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
}

BYTE* Arena::bytes(Span b)
{
    // Two zero bytes follow the data, enough to end a narrow or a UTF-16 string for callers that
    // read the blob as text. An empty span still gives a non-null pointer.
    BYTE* p = static_cast<BYTE*>(raw(b.size() + 2));
    if (!b.empty())
        std::memcpy(p, b.data(), b.size());
    return p;
}

void Arena::blob(CRYPTOAPI_BLOB& out, Span b)
{
    // The size leaves out the two padding bytes that bytes() adds.
    out.cbData = static_cast<DWORD>(b.size());
    set(out.pbData, bytes(b));
}

// `dest` must have room for used() bytes. The copied pointers still refer to the arena, so they
// are moved by the distance between the two blocks.
void Arena::copyTo(BYTE* dest) const
{
    std::memcpy(dest, m_base.get(), m_used);
    // Unsigned arithmetic works in both directions. With the arena at 0x1000 and `dest` at 0x5000,
    // a pointer 0x1040 becomes 0x5040.
    auto delta = reinterpret_cast<std::uintptr_t>(dest) - reinterpret_cast<std::uintptr_t>(m_base.get());
    for (std::size_t off : m_pointers) {
        // Read and written with memcpy because the caller's buffer may not be aligned for
        // pointers. Null stays null instead of turning into a stray address.
        std::uintptr_t v;
        std::memcpy(&v, dest + off, sizeof v);
        if (v) {
            v += delta;
            std::memcpy(dest + off, &v, sizeof v);
        }
    }
}

// The decoded structs are far larger than the few bytes that encode them, hence 96 bytes for one
// encoded byte plus a fixed reserve: 10 bytes get 4096 + 960 = 5056. Should that not be enough,
// raw() throws rather than write past the end.
std::size_t arenaCapacity(std::size_t encodedSize) { return 4096 + encodedSize * 96; }

static LPSTR oidText(Arena& a, const Tlv& t)
{
    if (t.tag != TAG_OID)
        throw Error{CRYPT_E_ASN1_BADTAG};
    return a.text(oidToText(t.content));
}

// The parameters are kept with their own tag and length. Missing parameters leave the blob empty,
// while an explicit NULL gives the two bytes 05 00.
void decodeAlgorithm(Arena& a, const Tlv& t, CRYPT_ALGORITHM_IDENTIFIER& out)
{
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(t.content);
    a.set(out.pszObjId, oidText(a, r.expect(TAG_OID)));
    if (!r.atEnd())
        a.blob(out.Parameters, r.next().whole);
}

void decodeBits(Arena& a, const Tlv& t, CRYPT_BIT_BLOB& out)
{
    if (t.content.empty())
        throw Error{CRYPT_E_ASN1_ERROR};
    // The first content byte of a BIT STRING counts the unused bits at the end, 0 to 7. The
    // content 05 A0 gives one data byte, A0, with 5 unused bits.
    BYTE unused = t.content[0];
    if (unused > 7)
        throw Error{CRYPT_E_ASN1_ERROR};
    // The cast relies on CRYPT_BIT_BLOB starting with the same size and pointer fields as
    // CRYPTOAPI_BLOB.
    a.blob(reinterpret_cast<CRYPTOAPI_BLOB&>(out), t.content.subspan(1));
    out.cUnusedBits = unused;
}

void decodePublicKeyInfo(Arena& a, const Tlv& t, CERT_PUBLIC_KEY_INFO& out)
{
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(t.content);
    decodeAlgorithm(a, r.expect(TAG_SEQUENCE), out.Algorithm);
    decodeBits(a, r.expect(TAG_BIT_STRING), out.PublicKey);
}

// DER stores integers highest byte first and the CryptoAPI lowest first, so 01 02 03 becomes 03 02
// 01. A leading sign byte is kept and ends up last: 00 80 becomes 80 00.
void decodeIntegerLE(Arena& a, const Tlv& t, CRYPT_INTEGER_BLOB& out)
{
    if (t.tag != TAG_INTEGER)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Bytes rev(t.content.rbegin(), t.content.rend());
    a.blob(out, span(rev));
}

/// The elements of a SEQUENCE, each of tag `inner`.
static std::vector<Tlv> elementsOf(const Tlv& t, BYTE inner)
{
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    // Collected before anything is allocated, because the callers need the count to size their
    // arrays in the arena. The elements are views into the encoded data, which must outlive them.
    std::vector<Tlv> items;
    Reader r(t.content);
    while (!r.atEnd())
        items.push_back(r.expect(inner));
    return items;
}

static void decodeExtensions(Arena& a, const Tlv& t, DWORD& count, CERT_EXTENSION*& list)
{
    const std::vector<Tlv> items = elementsOf(t, TAG_SEQUENCE);
    // At least one element is allocated, so that an empty list has a count of 0 but a valid
    // pointer. The other list decoders do the same.
    auto* ext = a.alloc<CERT_EXTENSION>(items.size() ? items.size() : 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Reader e(items[i].content);
        a.set(ext[i].pszObjId, oidText(a, e.expect(TAG_OID)));
        // The flag is optional in the encoding; when it is absent, the zeroed memory leaves the
        // extension non-critical.
        if (auto b = e.optional(TAG_BOOLEAN))
            ext[i].fCritical = !b->content.empty() && b->content[0] != 0;
        // Holds the content of the OCTET STRING, which is itself an encoded value that can be
        // passed to CryptDecodeObjectEx under the extension's OID if that is a supported type.
        a.blob(ext[i].Value, e.expect(TAG_OCTET_STRING).content);
    }
    count = static_cast<DWORD>(items.size());
    a.set(list, ext);
}

// Accepts a signed certificate or its bare body. The fields are read in their fixed order, since
// the reader moves forward and an unexpected tag ends the decoding.
void decodeCertInfo(Arena& a, Span encoded, CERT_INFO& out)
{
    Tlv outer = parseOne(encoded, true);
    if (outer.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    // A signed certificate holds the body as its first element; a bare body starts with the
    // version tag or the serial number.
    Tlv body = outer;
    {
        Reader probe(outer.content);
        if (probe.peekTag() == TAG_SEQUENCE) {
            Tlv first = probe.next();
            Reader inner(first.content);
            BYTE t0 = inner.peekTag();
            if (t0 == 0xA0 || t0 == TAG_INTEGER)
                body = first;
        }
    }
    Reader r(body.content);
    // The version counts from zero, so 2 means version 3. The field is absent for version 1, which
    // leaves 0.
    if (auto v = r.optional(0xA0)) {
        Reader vr(v->content);
        Tlv vi = vr.expect(TAG_INTEGER);
        if (vi.content.size() != 1)
            throw Error{CRYPT_E_ASN1_ERROR};
        out.dwVersion = vi.content[0];
    }
    decodeIntegerLE(a, r.expect(TAG_INTEGER), out.SerialNumber);
    decodeAlgorithm(a, r.expect(TAG_SEQUENCE), out.SignatureAlgorithm);
    // Names stay encoded, with tag and length, so they can be compared byte by byte or decoded
    // later as X509_NAME.
    a.blob(out.Issuer, r.expect(TAG_SEQUENCE).whole);
    Reader validity(r.expect(TAG_SEQUENCE).content);
    out.NotBefore = u64ToFileTime(timeToFileTime(validity.next()));
    out.NotAfter = u64ToFileTime(timeToFileTime(validity.next()));
    a.blob(out.Subject, r.expect(TAG_SEQUENCE).whole);
    decodePublicKeyInfo(a, r.expect(TAG_SEQUENCE), out.SubjectPublicKeyInfo);
    // The context tag 0x81 replaces the BIT STRING tag but the content has the same form, so it is
    // wrapped again for decodeBits.
    if (auto u = r.optional(0x81)) {
        Tlv bits{TAG_BIT_STRING, u->content, u->whole};
        decodeBits(a, bits, out.IssuerUniqueId);
    }
    if (auto u = r.optional(0x82)) {
        Tlv bits{TAG_BIT_STRING, u->content, u->whole};
        decodeBits(a, bits, out.SubjectUniqueId);
    }
    if (auto e = r.optional(0xA3)) {
        // Unlike the two unique ids, tag 0xA3 surrounds a complete SEQUENCE, so a second reader is
        // needed to get inside.
        Reader er(e->content);
        decodeExtensions(a, er.expect(TAG_SEQUENCE), out.cExtension, out.rgExtension);
    }
}

// Maps an ASN.1 tag to the CryptoAPI value type. Tags without a type of their own become
// CERT_RDN_ENCODED_BLOB, for which decodeNameValue keeps the whole element.
DWORD rdnValueType(BYTE tag)
{
    switch (tag) {
    case TAG_OCTET_STRING: return CERT_RDN_OCTET_STRING;
    case TAG_NUMERIC_STRING: return CERT_RDN_NUMERIC_STRING;
    case TAG_PRINTABLE_STRING: return CERT_RDN_PRINTABLE_STRING;
    case TAG_T61_STRING: return CERT_RDN_T61_STRING;
    case TAG_VIDEOTEX_STRING: return CERT_RDN_VIDEOTEX_STRING;
    case TAG_IA5_STRING: return CERT_RDN_IA5_STRING;
    case TAG_GRAPHIC_STRING: return CERT_RDN_GRAPHIC_STRING;
    case TAG_VISIBLE_STRING: return CERT_RDN_VISIBLE_STRING;
    case TAG_GENERAL_STRING: return CERT_RDN_GENERAL_STRING;
    case TAG_UNIVERSAL_STRING: return CERT_RDN_UNIVERSAL_STRING;
    case TAG_BMP_STRING: return CERT_RDN_BMP_STRING;
    case TAG_UTF8_STRING: return CERT_RDN_UTF8_STRING;
    default: return CERT_RDN_ENCODED_BLOB;
    }
}

/// UTF-16 code units of a string element's content.
static std::u16string wideOf(const Tlv& t)
{
    std::u16string w;
    switch (t.tag) {
    case TAG_BMP_STRING:
        if (t.content.size() % 2)
            throw Error{CRYPT_E_ASN1_ERROR};
        // Two bytes form one unit, high byte first: 00 41 is "A".
        for (std::size_t i = 0; i + 1 < t.content.size(); i += 2)
            w.push_back(static_cast<char16_t>((t.content[i] << 8) | t.content[i + 1]));
        return w;
    case TAG_UNIVERSAL_STRING: {
        if (t.content.size() % 4)
            throw Error{CRYPT_E_ASN1_ERROR};
        for (std::size_t i = 0; i + 3 < t.content.size(); i += 4) {
            char32_t c = (char32_t(t.content[i]) << 24) | (char32_t(t.content[i + 1]) << 16) |
                         (char32_t(t.content[i + 2]) << 8) | t.content[i + 3];
            // Characters above 0xFFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600,
            // which gives 0xD83D and 0xDE00.
            if (c >= 0x10000) {
                c -= 0x10000;
                w.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                w.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                w.push_back(static_cast<char16_t>(c));
            }
        }
        return w;
    }
    default: {
        // Other string types often hold UTF-8 whatever their tag says, so valid UTF-8 is taken as
        // such. A lone E9 isn't valid and becomes U+00E9 through the Latin-1 path.
        std::string s(t.content.begin(), t.content.end());
        if (t.tag == TAG_UTF8_STRING || isValidUtf8(s))
            return utf8ToWide(s);
        for (unsigned char c : s) // Latin-1
            w.push_back(c);
        return w;
    }
    }
}

// Works by the numeric order of the constants: the encoded blob and octet string types lie below
// CERT_RDN_NUMERIC_STRING and the text types from there on.
static bool isStringTag(BYTE tag) { return rdnValueType(tag) >= CERT_RDN_NUMERIC_STRING; }

/// Fills type and value the way the name decoders keep them.
static void decodeNameValue(Arena& a, const Tlv& v, bool unicode, DWORD& type, CERT_RDN_VALUE_BLOB& value)
{
    type = rdnValueType(v.tag);
    if (type == CERT_RDN_ENCODED_BLOB) {
        a.blob(value, v.whole);
        return;
    }
    if (type == CERT_RDN_OCTET_STRING) {
        a.blob(value, v.content);
        return;
    }
    // BMP, UTF-8 and universal strings come out as UTF-16 even for the non-Unicode struct types;
    // the remaining text types keep their bytes unless Unicode was asked for.
    bool wide = unicode || type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING ||
                type == CERT_RDN_UNIVERSAL_STRING;
    if (!wide) {
        a.blob(value, v.content);
        return;
    }
    std::u16string w = wideOf(v);
    // Room for one more unit leaves a terminating zero that the size doesn't count: "AB" takes 6
    // bytes and reports 4.
    auto* p = static_cast<BYTE*>(a.raw((w.size() + 1) * 2));
    std::memcpy(p, w.data(), w.size() * 2);
    value.cbData = static_cast<DWORD>(w.size() * 2);
    a.set(value.pbData, p);
}

// A name is a SEQUENCE of SETs, and one SET may hold several attributes, hence the two nested
// arrays. Both keep the order of the encoding.
void decodeName(Arena& a, Span encoded, bool unicode, CERT_NAME_INFO& out)
{
    const std::vector<Tlv> rdns = elementsOf(parseOne(encoded), TAG_SET);
    auto* rdn = a.alloc<CERT_RDN>(rdns.size() ? rdns.size() : 1);
    for (std::size_t i = 0; i < rdns.size(); ++i) {
        std::vector<Tlv> attrs;
        Reader ar(rdns[i].content);
        while (!ar.atEnd())
            attrs.push_back(ar.expect(TAG_SEQUENCE));
        auto* attr = a.alloc<CERT_RDN_ATTR>(attrs.size() ? attrs.size() : 1);
        for (std::size_t j = 0; j < attrs.size(); ++j) {
            Reader vr(attrs[j].content);
            a.set(attr[j].pszObjId, oidText(a, vr.expect(TAG_OID)));
            decodeNameValue(a, vr.next(), unicode, attr[j].dwValueType, attr[j].Value);
        }
        rdn[i].cRDNAttr = static_cast<DWORD>(attrs.size());
        a.set(rdn[i].rgRDNAttr, attr);
    }
    out.cRDN = static_cast<DWORD>(rdns.size());
    a.set(out.rgRDN, rdn);
}

// Looks just at the content of `set`, since signer attributes carry a context tag in place of the
// SET tag. Values are kept as whole elements, because their type depends on the attribute's OID.
static void decodeAttributes(Arena& a, const Tlv& set, CRYPT_ATTRIBUTES& out)
{
    std::vector<Tlv> items;
    Reader r(set.content);
    while (!r.atEnd())
        items.push_back(r.expect(TAG_SEQUENCE));
    auto* attr = a.alloc<CRYPT_ATTRIBUTE>(items.size() ? items.size() : 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Reader ar(items[i].content);
        a.set(attr[i].pszObjId, oidText(a, ar.expect(TAG_OID)));
        std::vector<Tlv> values;
        Reader vr(ar.expect(TAG_SET).content);
        while (!vr.atEnd())
            values.push_back(vr.next());
        auto* blobs = a.alloc<CRYPT_ATTR_BLOB>(values.size() ? values.size() : 1);
        for (std::size_t j = 0; j < values.size(); ++j)
            a.blob(blobs[j], values[j].whole);
        attr[i].cValue = static_cast<DWORD>(values.size());
        a.set(attr[i].rgValue, blobs);
    }
    out.cAttr = static_cast<DWORD>(items.size());
    a.set(out.rgAttr, attr);
}

// Also fits a countersignature, which has the same form: codesign.cpp stores one as an unsigned
// attribute, so it appears among UnauthAttrs and its value can be decoded as type 500 again.
void decodeSignerInfo(Arena& a, Span encoded, CMSG_SIGNER_INFO& out)
{
    Tlv si = parseOne(encoded);
    if (si.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(si.content);
    Tlv version = r.expect(TAG_INTEGER);
    out.dwVersion = version.content.empty() ? 0 : version.content.back();
    Reader ias(r.expect(TAG_SEQUENCE).content);
    a.blob(out.Issuer, ias.expect(TAG_SEQUENCE).whole);
    decodeIntegerLE(a, ias.expect(TAG_INTEGER), out.SerialNumber);
    decodeAlgorithm(a, r.expect(TAG_SEQUENCE), out.HashAlgorithm);
    // Both attribute lists are optional; a missing one leaves its count at 0 and its pointer null.
    if (auto auth = r.optional(0xA0))
        decodeAttributes(a, *auth, out.AuthAttrs);
    decodeAlgorithm(a, r.expect(TAG_SEQUENCE), out.HashEncryptionAlgorithm);
    a.blob(out.EncryptedHash, r.expect(TAG_OCTET_STRING).content);
    if (auto unauth = r.optional(0xA1))
        decodeAttributes(a, *unauth, out.UnauthAttrs);
}

static void decodeBasicConstraints2(Arena& a, Span encoded)
{
    // Allocated before parsing, so that it lies at the start of the arena.
    auto* out = a.alloc<CERT_BASIC_CONSTRAINTS2_INFO>();
    Tlv t = parseOne(encoded);
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(t.content);
    if (auto b = r.optional(TAG_BOOLEAN))
        out->fCA = !b->content.empty() && b->content[0] != 0;
    if (auto n = r.optional(TAG_INTEGER)) {
        DWORD v = 0;
        // The sign bit marks a negative number, which can't be a path length.
        if (n->content.size() > 5 || (!n->content.empty() && (n->content[0] & 0x80)))
            throw Error{CRYPT_E_ASN1_ERROR};
        for (BYTE c : n->content)
            v = (v << 8) | c;
        // The separate flag is needed because 0 is a meaningful limit; without it, a limit of 0
        // would look like none.
        out->fPathLenConstraint = TRUE;
        out->dwPathLenConstraint = v;
    }
}

// Handles the older form of the extension, where the subject type is a bit string and a list of
// subtrees may follow. The subtrees are kept as encoded elements.
static void decodeBasicConstraints(Arena& a, Span encoded)
{
    auto* out = a.alloc<CERT_BASIC_CONSTRAINTS_INFO>();
    Tlv t = parseOne(encoded);
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(t.content);
    decodeBits(a, r.expect(TAG_BIT_STRING), out->SubjectType);
    if (auto n = r.optional(TAG_INTEGER)) {
        DWORD v = 0;
        for (BYTE c : n->content)
            v = (v << 8) | c;
        out->fPathLenConstraint = TRUE;
        out->dwPathLenConstraint = v;
    }
    if (auto s = r.optional(TAG_SEQUENCE)) {
        std::vector<Tlv> names;
        Reader sr(s->content);
        while (!sr.atEnd())
            names.push_back(sr.next());
        auto* blobs = a.alloc<CERT_NAME_BLOB>(names.size() ? names.size() : 1);
        for (std::size_t i = 0; i < names.size(); ++i)
            a.blob(blobs[i], names[i].whole);
        out->cSubtreesConstraint = static_cast<DWORD>(names.size());
        a.set(out->rgSubtreesConstraint, blobs);
    }
}

static void decodePolicies(Arena& a, Span encoded)
{
    auto* out = a.alloc<CERT_POLICIES_INFO>();
    const std::vector<Tlv> items = elementsOf(parseOne(encoded), TAG_SEQUENCE);
    auto* info = a.alloc<CERT_POLICY_INFO>(items.size() ? items.size() : 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Reader pr(items[i].content);
        a.set(info[i].pszPolicyIdentifier, oidText(a, pr.expect(TAG_OID)));
        // Qualifiers are optional. Without them the count stays 0 and the array pointer null,
        // unlike an empty list, which has a pointer.
        if (auto q = pr.optional(TAG_SEQUENCE)) {
            const std::vector<Tlv> quals = elementsOf(*q, TAG_SEQUENCE);
            auto* qi = a.alloc<CERT_POLICY_QUALIFIER_INFO>(quals.size() ? quals.size() : 1);
            for (std::size_t j = 0; j < quals.size(); ++j) {
                Reader qq(quals[j].content);
                a.set(qi[j].pszPolicyQualifierId, oidText(a, qq.expect(TAG_OID)));
                if (!qq.atEnd())
                    a.blob(qi[j].Qualifier, qq.next().whole);
            }
            info[i].cPolicyQualifier = static_cast<DWORD>(quals.size());
            a.set(info[i].rgPolicyQualifier, qi);
        }
    }
    out->cPolicyInfo = static_cast<DWORD>(items.size());
    a.set(out->rgPolicyInfo, info);
}

static void decodeEnhancedKeyUsage(Arena& a, Span encoded)
{
    auto* out = a.alloc<CERT_ENHKEY_USAGE>();
    const std::vector<Tlv> items = elementsOf(parseOne(encoded), TAG_OID);
    // An array of string pointers rather than structs; the elements are stored through set() too,
    // so that copyTo can adjust them.
    auto* list = a.alloc<LPSTR>(items.size() ? items.size() : 1);
    for (std::size_t i = 0; i < items.size(); ++i)
        a.set(list[i], oidText(a, items[i]));
    out->cUsageIdentifier = static_cast<DWORD>(items.size());
    a.set(out->rgpszUsageIdentifier, list);
}

// Takes a SET as well as a SEQUENCE and leaves the elements encoded, as they may be of different
// types.
static void decodeSequenceOfAny(Arena& a, Span encoded)
{
    auto* out = a.alloc<CRYPT_SEQUENCE_OF_ANY>();
    Tlv t = parseOne(encoded);
    if (t.tag != TAG_SEQUENCE && t.tag != TAG_SET)
        throw Error{CRYPT_E_ASN1_BADTAG};
    std::vector<Tlv> items;
    Reader r(t.content);
    while (!r.atEnd())
        items.push_back(r.next());
    auto* blobs = a.alloc<CRYPT_DER_BLOB>(items.size() ? items.size() : 1);
    for (std::size_t i = 0; i < items.size(); ++i)
        a.blob(blobs[i], items[i].whole);
    out->cValue = static_cast<DWORD>(items.size());
    a.set(out->rgValue, blobs);
}

// Builds a public key blob in one piece: BLOBHEADER, RSAPUBKEY, then the modulus with its lowest
// byte first. It contains no pointers, so copyTo has nothing to adjust in it.
static void decodeRsaPublicKeyBlob(Arena& a, Span encoded)
{
    Tlv t = parseOne(encoded);
    if (t.tag != TAG_SEQUENCE)
        throw Error{CRYPT_E_ASN1_BADTAG};
    Reader r(t.content);
    Span n = r.expect(TAG_INTEGER).content;
    Span e = r.expect(TAG_INTEGER).content;
    // Leading zeros just keep the DER integer positive and would distort the key size. A 2048-bit
    // modulus has 257 content bytes, of which 256 remain, and 256 * 8 gives 2048.
    while (!n.empty() && n[0] == 0)
        n = n.subspan(1);
    while (!e.empty() && e[0] == 0)
        e = e.subspan(1);
    if (n.empty() || e.size() > 4)
        throw Error{CRYPT_E_ASN1_ERROR};
    std::size_t size = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + n.size();
    auto* p = static_cast<BYTE*>(a.raw(size));
    BLOBHEADER h{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
    DWORD exp = 0;
    // The bytes 01 00 01 add up to 65537.
    for (BYTE c : e)
        exp = (exp << 8) | c;
    RSAPUBKEY k{RSA1_MAGIC, static_cast<DWORD>(n.size() * 8), exp};
    std::memcpy(p, &h, sizeof h);
    std::memcpy(p + sizeof h, &k, sizeof k);
    BYTE* m = p + sizeof h + sizeof k;
    for (std::size_t i = 0; i < n.size(); ++i)
        m[i] = n[n.size() - 1 - i];
}

// A struct type is either a small number passed as a pointer or the text of an OID. The number
// must be sorted out first, because reading such a value as a string would access an invalid
// address.
static std::uintptr_t typeNumber(LPCSTR structType)
{
    auto v = reinterpret_cast<std::uintptr_t>(structType);
    if (v <= 0xFFFF)
        return v;
    std::string oid(structType);
    if (oid == szOID_BASIC_CONSTRAINTS2)
        return 15;
    if (oid == szOID_BASIC_CONSTRAINTS)
        return 13;
    if (oid == szOID_CERT_POLICIES)
        return 16;
    if (oid == szOID_ENHANCED_KEY_USAGE)
        return 36;
    if (oid == szOID_KEY_USAGE)
        return 14;
    if (oid == szOID_SUBJECT_KEY_IDENTIFIER)
        return 25;
    // No case in decodeStruct has the number 0, so an unknown OID ends in its default branch.
    return 0;
}

// Numbers and OIDs share one switch, so an extension's OID gives the same struct as its number. A
// new case has to allocate its result struct before anything else in the arena.
void decodeStruct(Arena& a, LPCSTR structType, Span encoded)
{
    switch (typeNumber(structType)) {
    case 2: // X509_CERT_TO_BE_SIGNED
        decodeCertInfo(a, encoded, *a.alloc<CERT_INFO>());
        return;
    case 6: // X509_NAME_VALUE / X509_ANY_STRING
    case 24: { // X509_UNICODE_NAME_VALUE / X509_UNICODE_ANY_STRING
        auto* out = a.alloc<CERT_NAME_VALUE>();
        Tlv t = parseOne(encoded);
        bool unicode = typeNumber(structType) == 24;
        // The Unicode type accepts text alone; type 6 also takes octet strings and other elements,
        // the latter as encoded blobs.
        if (unicode && !isStringTag(t.tag))
            throw Error{CRYPT_E_ASN1_BADTAG};
        decodeNameValue(a, t, unicode, out->dwValueType, out->Value);
        return;
    }
    case 7: // X509_NAME
        decodeName(a, encoded, false, *a.alloc<CERT_NAME_INFO>());
        return;
    case 20: // X509_UNICODE_NAME
        decodeName(a, encoded, true, *a.alloc<CERT_NAME_INFO>());
        return;
    case 8: // X509_PUBLIC_KEY_INFO
        decodePublicKeyInfo(a, parseOne(encoded), *a.alloc<CERT_PUBLIC_KEY_INFO>());
        return;
    case 13:
        decodeBasicConstraints(a, encoded);
        return;
    case 14: // X509_KEY_USAGE
    case 26: { // X509_BITS
        auto* out = a.alloc<CRYPT_BIT_BLOB>();
        Tlv t = parseOne(encoded);
        if (t.tag != TAG_BIT_STRING)
            throw Error{CRYPT_E_ASN1_BADTAG};
        decodeBits(a, t, *out);
        return;
    }
    case 15:
        decodeBasicConstraints2(a, encoded);
        return;
    case 16:
        decodePolicies(a, encoded);
        return;
    case 19:
        decodeRsaPublicKeyBlob(a, encoded);
        return;
    case 25: { // X509_OCTET_STRING
        auto* out = a.alloc<CRYPT_DATA_BLOB>();
        Tlv t = parseOne(encoded);
        if (t.tag != TAG_OCTET_STRING)
            throw Error{CRYPT_E_ASN1_BADTAG};
        a.blob(*out, t.content);
        return;
    }
    case 27: { // X509_INTEGER
        auto* out = a.alloc<int>();
        Tlv t = parseOne(encoded);
        if (t.tag != TAG_INTEGER)
            throw Error{CRYPT_E_ASN1_BADTAG};
        if (t.content.empty() || t.content.size() > 4)
            throw Error{CRYPT_E_ASN1_ERROR};
        // Starting from -1 extends the sign of a negative number: FF gives -1, while 00 80 gives
        // 128.
        std::int64_t v = (t.content[0] & 0x80) ? -1 : 0;
        for (BYTE c : t.content)
            v = (v << 8) | c;
        *out = static_cast<int>(v);
        return;
    }
    case 28: // X509_MULTI_BYTE_INTEGER
    case 38: { // X509_MULTI_BYTE_UINT
        auto* out = a.alloc<CRYPT_INTEGER_BLOB>();
        Tlv t = parseOne(encoded);
        if (t.tag != TAG_INTEGER)
            throw Error{CRYPT_E_ASN1_BADTAG};
        Span c = t.content;
        // The unsigned type drops the sign byte: 00 80 comes out as 80 for type 38 but as 80 00
        // for type 28.
        if (typeNumber(structType) == 38 && c.size() > 1 && c[0] == 0)
            c = c.subspan(1);
        Tlv u{TAG_INTEGER, c, t.whole};
        decodeIntegerLE(a, u, *out);
        return;
    }
    case 34:
        decodeSequenceOfAny(a, encoded);
        return;
    case 36:
        decodeEnhancedKeyUsage(a, encoded);
        return;
    case 500: // PKCS7_SIGNER_INFO
        decodeSignerInfo(a, encoded, *a.alloc<CMSG_SIGNER_INFO>());
        return;
    default:
        throw Error{ERROR_FILE_NOT_FOUND};
    }
}

// `separator` may be null, and otherwise stands between bytes but not at the ends: 0A FF with ":"
// gives "0A:FF".
std::string hexText(Span bytes, bool upper, const char* separator)
{
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* digits = upper ? up : lo;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && separator)
            out += separator;
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::string serialHex(const CRYPT_INTEGER_BLOB& serial, bool upper)
{
    // The blob has its lowest byte first, so it is reversed for the usual notation: 03 02 01 is
    // shown as 010203.
    Bytes be(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(be.begin(), be.end());
    return hexText(span(be), upper);
}

} // namespace win::detail

// ---- the public decoders -------------------------------------------------------------------
namespace win {

using namespace detail;

// Serves three kinds of call: with CRYPT_DECODE_ALLOC_FLAG it allocates the result itself, with a
// null `pvStructInfo` it reports the size needed, and otherwise it fills the caller's buffer. On
// success `pcbStructInfo` receives the size of the whole block, not just of the struct.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo)
{
    if (!lpszStructType || !pbEncoded || !pcbStructInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    try {
        Arena a(arenaCapacity(cbEncoded));
        // A size query decodes in full as well, since the size isn't known before, so malformed
        // data fails on that first call.
        decodeStruct(a, lpszStructType, der::Span(pbEncoded, cbEncoded));
        DWORD size = static_cast<DWORD>(a.used());
        if (dwFlags & CRYPT_DECODE_ALLOC_FLAG) {
            if (!pvStructInfo) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // The caller has to release the block with the counterpart of the allocator used,
            // which is free() when no allocation function was given.
            void* mem = (pDecodePara && pDecodePara->pfnAlloc) ? pDecodePara->pfnAlloc(size) : std::malloc(size);
            if (!mem) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            a.copyTo(static_cast<BYTE*>(mem));
            *static_cast<void**>(pvStructInfo) = mem;
            *pcbStructInfo = size;
            return TRUE;
        }
        if (!pvStructInfo) {
            *pcbStructInfo = size;
            return TRUE;
        }
        // Reports the size needed, so that the caller can try again with a larger buffer.
        if (*pcbStructInfo < size) {
            *pcbStructInfo = size;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        a.copyTo(static_cast<BYTE*>(pvStructInfo));
        *pcbStructInfo = size;
        return TRUE;
    } catch (const der::Error& e) {
        // Exceptions end here, as callers of this interface expect a return value and a last-error
        // code.
        SetLastError(e.code);
        return FALSE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo)
{
    // The allocation flag is removed because `pvStructInfo` is the result buffer here; with the
    // flag set, it would be taken for the address of a pointer.
    return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                               dwFlags & ~CRYPT_DECODE_ALLOC_FLAG, nullptr, pvStructInfo, pcbStructInfo);
}

// Returns the first match as a pointer into the caller's array, so there is nothing to free. A
// null array is accepted when the count is 0 and gives CRYPT_E_NOT_FOUND.
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[])
{
    if (!pszObjId || (cExtensions && !rgExtensions)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (DWORD i = 0; i < cExtensions; ++i)
        if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
            return &rgExtensions[i];
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

} // namespace win
