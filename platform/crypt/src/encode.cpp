// CryptEncodeObject(Ex) for the structures the suite builds itself.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "der.h"
#include "win/wincrypt.h"

namespace win {

namespace {

using der::Bytes;

// Takes big-endian two's complement bytes. A leading zero is dropped only while the next byte has
// its high bit clear, because otherwise the sign would change: 00 00 7F becomes 7F, but 00 80
// stays. Empty input is encoded as the value 0.
Bytes integerBE(Bytes be)
{
    while (be.size() > 1 && be[0] == 0 && !(be[1] & 0x80))
        be.erase(be.begin());
    if (be.empty())
        be.push_back(0);
    return der::encode(der::TAG_INTEGER, be);
}

/// Unsigned big-endian bytes as a DER INTEGER (a zero byte added before a high bit).
Bytes unsignedInteger(Bytes be)
{
    while (be.size() > 1 && be[0] == 0)
        be.erase(be.begin());
    if (!be.empty() && (be[0] & 0x80))
        be.insert(be.begin(), 0);
    // The zero just inserted survives integerBE, since a byte with its high bit set follows it.
    return integerBE(std::move(be));
}

// Returns false for a type it does not know and throws der::Error when the structure has unusable
// values. The type is a small integer carried in a pointer, so the caller must rule out real
// string pointers first.
bool encodeStruct(LPCSTR type, const void* info, Bytes& out)
{
    switch (reinterpret_cast<std::uintptr_t>(type)) {
    case 19: { // RSA_CSP_PUBLICKEYBLOB: a PUBLICKEYBLOB in, RSAPublicKey out
        const auto* blob = static_cast<const BYTE*>(info);
        BLOBHEADER h;
        RSAPUBKEY k;
        // The headers are copied out, so the input needs no particular alignment.
        std::memcpy(&h, blob, sizeof h);
        std::memcpy(&k, blob + sizeof h, sizeof k);
        if (h.bType != PUBLICKEYBLOB || k.magic != RSA1_MAGIC || k.bitlen == 0 || k.bitlen % 8)
            throw der::Error{CRYPT_E_BAD_ENCODE};
        // The modulus follows the headers, least significant byte first, and is reversed for DER.
        // No size is passed in, so the caller must supply bitlen / 8 bytes there.
        const BYTE* le = blob + sizeof h + sizeof k;
        Bytes n(le, le + k.bitlen / 8);
        std::reverse(n.begin(), n.end());
        // An exponent of 65537 gives 00 01 00 01 here, which unsignedInteger shortens to 01 00 01.
        Bytes e = {static_cast<BYTE>(k.pubexp >> 24), static_cast<BYTE>(k.pubexp >> 16),
                   static_cast<BYTE>(k.pubexp >> 8), static_cast<BYTE>(k.pubexp)};
        out = der::encode(der::TAG_SEQUENCE, der::concat({der::span(unsignedInteger(n)), der::span(unsignedInteger(e))}));
        return true;
    }
    case 25: { // X509_OCTET_STRING
        const auto* b = static_cast<const CRYPT_DATA_BLOB*>(info);
        out = der::encode(der::TAG_OCTET_STRING, der::Span(b->pbData, b->cbData));
        return true;
    }
    case 27: { // X509_INTEGER
        int v = *static_cast<const int*>(info);
        Bytes be = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                    static_cast<BYTE>(v)};
        // Drops leading bytes that merely repeat the sign of the next one, keeping at least one
        // byte. Example: 128 stays 00 80, -1 shrinks to FF and -129 to FF 7F.
        while (be.size() > 1 && ((be[0] == 0 && !(be[1] & 0x80)) || (be[0] == 0xFF && (be[1] & 0x80))))
            be.erase(be.begin());
        out = der::encode(der::TAG_INTEGER, be);
        return true;
    }
    case 28: // X509_MULTI_BYTE_INTEGER: little-endian two's complement in
    case 38: { // X509_MULTI_BYTE_UINT: little-endian unsigned in
        const auto* b = static_cast<const CRYPT_INTEGER_BLOB*>(info);
        Bytes be(b->pbData, b->pbData + b->cbData);
        std::reverse(be.begin(), be.end());
        // The same bytes differ by type: a single 80 becomes 02 01 80 (-128) as type 28, but 02 02
        // 00 80 (128) as type 38.
        out = reinterpret_cast<std::uintptr_t>(type) == 38 ? unsignedInteger(be) : integerBE(be);
        return true;
    }
    case 34: { // X509_SEQUENCE_OF_ANY
        const auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
        Bytes content;
        // The values are joined as they stand, so each must already be a complete DER element. No
        // values give an empty sequence, 30 00.
        for (DWORD i = 0; i < s->cValue; ++i)
            content.insert(content.end(), s->rgValue[i].pbData, s->rgValue[i].pbData + s->rgValue[i].cbData);
        out = der::encode(der::TAG_SEQUENCE, content);
        return true;
    }
    case 8: { // X509_PUBLIC_KEY_INFO
        const auto* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(info);
        Bytes alg = der::encodeOid(k->Algorithm.pszObjId ? k->Algorithm.pszObjId : "");
        // Two bytes are just the header of an empty OID, the result of a null or malformed
        // pszObjId.
        if (alg.size() <= 2)
            throw der::Error{CRYPT_E_BAD_ENCODE};
        // Parameters are copied in as finished DER. When there are none, an explicit NULL (05 00)
        // is written, the form RSA keys use.
        if (k->Algorithm.Parameters.cbData)
            alg.insert(alg.end(), k->Algorithm.Parameters.pbData,
                       k->Algorithm.Parameters.pbData + k->Algorithm.Parameters.cbData);
        else
            alg.insert(alg.end(), {der::TAG_NULL, 0});
        // The content of a BIT STRING starts with the count of unused bits in its last byte.
        Bytes bits = {static_cast<BYTE>(k->PublicKey.cUnusedBits)};
        bits.insert(bits.end(), k->PublicKey.pbData, k->PublicKey.pbData + k->PublicKey.cbData);
        out = der::encode(der::TAG_SEQUENCE, der::concat({der::span(der::encode(der::TAG_SEQUENCE, alg)),
                                                          der::span(der::encode(der::TAG_BIT_STRING, bits))}));
        return true;
    }
    default:
        return false;
    }
}

} // namespace

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded)
{
    if (!lpszStructType || !pvStructInfo || !pcbEncoded ||
        (dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    Bytes out;
    try {
        // The range test must come first: a type given as an OID string is a real pointer and is
        // refused here before encodeStruct can treat it as a number.
        if (reinterpret_cast<std::uintptr_t>(lpszStructType) > 0xFFFF || !encodeStruct(lpszStructType, pvStructInfo, out)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    } catch (const der::Error& e) {
        SetLastError(e.code);
        return FALSE;
    }
    DWORD size = static_cast<DWORD>(out.size());
    // With this flag pvEncoded is the address of a pointer that receives the new block, and the
    // incoming value of *pcbEncoded is ignored. The block then belongs to the caller.
    if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
        if (!pvEncoded) {
            SetLastError(E_INVALIDARG);
            return FALSE;
        }
        void* mem = (pEncodePara && pEncodePara->pfnAlloc) ? pEncodePara->pfnAlloc(size) : std::malloc(size);
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memcpy(mem, out.data(), size);
        *static_cast<void**>(pvEncoded) = mem;
        *pcbEncoded = size;
        return TRUE;
    }
    // Without a buffer the call is a size query: it succeeds and reports the bytes needed.
    if (!pvEncoded) {
        *pcbEncoded = size;
        return TRUE;
    }
    // The needed size is stored even on failure, so the caller can enlarge the buffer and call
    // again. Nothing is written to the buffer.
    if (*pcbEncoded < size) {
        *pcbEncoded = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(pvEncoded, out.data(), size);
    *pcbEncoded = size;
    return TRUE;
}

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded)
{
    return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr, pbEncoded, pcbEncoded);
}

} // namespace win
