/*
 * Checks the revocation status of one certificate by OCSP. With no response given, it builds a
 * request, sends it through the transport callback and unwraps the answer; a given response is
 * taken as the basic response directly, without request or nonce comparison. Both paths then meet
 * in the same checks of responder, signatures, CertID and dates, which return early on failure, so
 * a status comes out only at the end. Parsed DerNode arrays point into the input buffers, which
 * must outlive them; hashing, signing and verifying go through the crypto callback.
 */
#include "zorvak/ocsp_one.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "win/time.h"
#include "zorvak/der.h"

using namespace win;

namespace {

const BYTE kOidSha1Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const BYTE kOidSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const BYTE kOidBasic[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};

// Buffers come from malloc, both here and in the transport callback, so they must be released with
// free rather than delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<BYTE, Free>;

template <size_t N>
bool isOid(const DerNode& node, const BYTE (&oid)[N])
{
    return node.pointer != nullptr && node.length == static_cast<std::int32_t>(N) &&
           std::memcmp(node.pointer, oid, N) == 0;
}

// A node without a pointer matches nothing, not even zero bytes, so two absent nodes do not count
// as equal.
bool sameBytes(const DerNode& node, const BYTE* data, size_t length)
{
    return node.pointer != nullptr && static_cast<size_t>(node.length) == length &&
           (length == 0 || std::memcmp(node.pointer, data, length) == 0);
}

bool sameNodes(const DerNode& a, const DerNode& b) { return sameBytes(a, DerBytes(b), static_cast<size_t>(b.length)); }

// An algorithm outside the two known ones becomes OCSP_CRYPTO_VERIFY_UNKNOWN, which the crypto
// callbacks answer with 0, so the signature check fails.
int verifyOperation(const DerNode& algorithm)
{
    if (isOid(algorithm, kOidSha1Rsa))
        return OCSP_CRYPTO_VERIFY_SHA1;
    if (isOid(algorithm, kOidSha256Rsa))
        return OCSP_CRYPTO_VERIFY_SHA256;
    return OCSP_CRYPTO_VERIFY_UNKNOWN;
}

int keepGoing(void*, DerNode*) { return 1; }

bool walkExtensions(const DerNode& extensions, DerElementCallback callback, void* userData)
{
    // Scratch nodes, gone on return: a callback may keep pointers into the DER but not into area.
    DerNode area[EXT_NODES];
    return DerForEachElement(&extensions, area, kDerExtensionTemplate, EXT_NODES, callback, userData);
}

// The OCSP address ([6] of an access description with the OCSP method) of an AIA value.
bool ocspAddress(const DerValue& aia, DerValue* address)
{
    // A missing AIA extension is no error: address stays untouched, and the caller sees from its
    // null data that nothing was found.
    if (aia.data == nullptr)
        return true;
    DerNode list = DerRawNode(aia.data, aia.length);
    DerNode area[AD_NODES];
    return DerForEachElement(&list, area, kDerAccessDescriptionTemplate, AD_NODES, FindOcspAccessLocation, address);
}

// Encodes a node of a filled template into a new buffer.
Buffer encode(const DerNode* templateStart, const DerNode* node, long* length)
{
    *length = DerEncode(templateStart, node, nullptr);
    if (*length <= 0)
        return nullptr;
    Buffer out(static_cast<BYTE*>(std::malloc(static_cast<size_t>(*length))));
    // The first pass only measured. This one is given the end of the buffer, since the encoder
    // writes backwards, and must report the same length or the result is dropped.
    if (out != nullptr && DerEncode(templateStart, node, out.get() + *length) != *length)
        return nullptr;
    return out;
}

// Expects the two time choices side by side: callers pass the UTCTime node, and the
// GeneralizedTime node must follow it in the template. The last argument of DerTimeToSeconds tells
// the two forms apart.
std::int64_t timeOf(const DerNode* alternatives)
{
    // alternatives: UTCTime, GeneralizedTime
    if (DerPresent(alternatives[0]))
        return DerTimeToSeconds(reinterpret_cast<const char*>(alternatives[0].pointer),
                                static_cast<size_t>(alternatives[0].length), true);
    if (DerPresent(alternatives[1]))
        return DerTimeToSeconds(reinterpret_cast<const char*>(alternatives[1].pointer),
                                static_cast<size_t>(alternatives[1].length), false);
    return 0;
}

std::int64_t generalizedTime(const DerNode& node)
{
    return DerTimeToSeconds(reinterpret_cast<const char*>(node.pointer), static_cast<size_t>(node.length), false);
}

std::int64_t nowSeconds()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return fileTimeToUnix(fileTimeToU64(ft));
}

} // namespace

int ocsp_one(const BYTE* certificate, int certificateLength, const BYTE* requestor, int requestorLength,
             const BYTE* issuer, int issuerLength, const BYTE* response, int responseLength, void* cryptoContext,
             OcspCryptoFn crypto, const char* responderAddress, void* transportContext, OcspTransportFn transport,
             void* /*resultRecord*/, int options)
{
    // 1. the issuer and the certificate to check
    if (issuer == nullptr || issuerLength <= 0)
        return OCSP_E_NO_ISSUER;
    DerNode issuerCert[CERT_NODES];
    if (!ParseCertificate(issuerCert, issuer, static_cast<size_t>(issuerLength)))
        return OCSP_E_ISSUER;
    const DerNode& issuerKey = issuerCert[CERT_PUBLIC_KEY];
    // A BIT STRING starts with a count of unused bits, which must be 0 for a key made of whole
    // bytes.
    if (issuerKey.length < 1 || DerBytes(issuerKey)[0] != 0)
        return OCSP_E_ISSUER;
    if (certificate == nullptr || certificateLength <= 0)
        return OCSP_E_NO_CERTIFICATE;
    DerNode cert[CERT_NODES];
    if (!ParseCertificate(cert, certificate, static_cast<size_t>(certificateLength)))
        return OCSP_E_CERTIFICATE;
    if (crypto == nullptr)
        return OCSP_E_NAME_HASH;

    const bool building = response == nullptr;
    // Filled only when requestor is given, so each later use sits under the same test.
    DerNode requestorCert[CERT_NODES];
    Buffer address;
    DerValue keyIdentifier{};

    // 2. what a request needs
    if (building) {
        if (requestor != nullptr && !ParseCertificate(requestorCert, requestor, static_cast<size_t>(requestorLength)))
            return OCSP_E_REQUESTOR;
        // A non-empty address from the caller wins, then the requestor certificate's AIA, then
        // that of the certificate being checked.
        const bool callerAddress = responderAddress != nullptr && responderAddress[0] != '\0';
        DerValue found{};
        if (!callerAddress && requestor != nullptr) {
            DerValue aia{};
            if (!walkExtensions(requestorCert[CERT_EXTENSIONS], FindAiaExtension, &aia) || !ocspAddress(aia, &found))
                return OCSP_E_REQUESTOR;
        }
        CertExtensionSummary summary{};
        if (!walkExtensions(cert[CERT_EXTENSIONS], CollectCertExtensions, &summary))
            return OCSP_E_CERTIFICATE;
        // The certificate needs a zorInfo extension with readable user type characters or, without
        // one, a cardId extension. The two characters themselves are not used.
        if (summary.zorInfo.data != nullptr) {
            char first = 0, second = 0;
            if (!GetZorInfoUserTypeChars(summary.zorInfo.data, summary.zorInfo.length, &first, &second))
                return OCSP_E_CERTIFICATE;
        } else if (summary.cardId.data == nullptr) {
            return OCSP_E_CERTIFICATE;
        }
        if (summary.extendedKeyUsage.data != nullptr) {
            DerNode list = DerRawNode(summary.extendedKeyUsage.data, summary.extendedKeyUsage.length);
            DerNode area[PURPOSE_NODES];
            if (!DerForEachElement(&list, area, kDerPurposeTemplate, PURPOSE_NODES, keepGoing, nullptr))
                return OCSP_E_CERTIFICATE;
        }
        if (!callerAddress && found.data == nullptr && !ocspAddress(summary.authorityInfoAccess, &found))
            return OCSP_E_CERTIFICATE;
        const char* text = found.data != nullptr ? reinterpret_cast<const char*>(found.data) : responderAddress;
        if (callerAddress)
            text = responderAddress;
        if (text == nullptr)
            return OCSP_E_NO_ADDRESS;
        // The caller's address is a C string, while one found in DER has no terminator, so its
        // length comes from the node. An address of 20 characters takes 21 bytes, the last for the
        // zero that ends it for transport.
        size_t textLength = text == responderAddress ? std::strlen(text) : found.length;
        address.reset(static_cast<BYTE*>(std::malloc(textLength + 1)));
        if (address == nullptr)
            return OCSP_E_NO_MEMORY;
        std::memcpy(address.get(), text, textLength);
        address.get()[textLength] = 0;
        if (summary.authorityKeyId.data != nullptr) {
            DerNode aki[AKI_NODES];
            if (!ParseAuthorityKeyId(aki, summary.authorityKeyId.data, summary.authorityKeyId.length))
                return OCSP_E_CERTIFICATE;
            // Only a 20-byte identifier can stand in for a SHA-1 key hash; with another length
            // keyIdentifier stays empty and step 3 hashes the issuer's key instead.
            if (DerPresent(aki[AKI_KEY_ID]) && aki[AKI_KEY_ID].length == 20)
                keyIdentifier = {DerBytes(aki[AKI_KEY_ID]), 20};
        }
    }

    // 3. the CertID hashes
    BYTE nameHash[20] = {};
    BYTE keyHash[20] = {};
    const DerNode& issuerName = cert[CERT_ISSUER];
    if (crypto(cryptoContext, OCSP_CRYPTO_SHA1, DerBytes(issuerName), issuerName.length, nameHash, 20, nullptr, 0) <= 0)
        return OCSP_E_NAME_HASH;
    // The computed hash leaves out the unused-bits byte: a 271-byte BIT STRING is hashed over its
    // last 270 bytes. With a given response keyIdentifier is empty, so the hash is then computed
    // from the issuer's key.
    if (keyIdentifier.data != nullptr)
        std::memcpy(keyHash, keyIdentifier.data, 20);
    else if (crypto(cryptoContext, OCSP_CRYPTO_SHA1, DerBytes(issuerKey) + 1, issuerKey.length - 1, keyHash, 20,
                    nullptr, 0) <= 0)
        return OCSP_E_KEY_HASH;

    // 4. build and send the request, or 5. take the given response
    BYTE nonce[256];
    int nonceLength = 0;
    // Owns the received bytes until the function ends, since basic and the nodes of br point into
    // them.
    Buffer answer;
    const BYTE* basic = response;
    size_t basicLength = response != nullptr && responseLength > 0 ? static_cast<size_t>(responseLength) : 0;
    if (building) {
        DerNode rq[RQ_NODES];
        // The shared template stays unchanged. This copy gets its values by pointing nodes at
        // them, and an optional part is left out by clearing its pointer.
        std::memcpy(rq, kDerOcspRequestTemplate, sizeof rq);
        // The callbacks in ocsp_crypto.cpp and ocsp_crypto_capi.cpp cap their output at 32 bytes,
        // so this 256-byte offer yields a 32-byte nonce. A result of zero or less leaves the nonce
        // out of the request, and step 10 then has nothing to compare.
        nonceLength = crypto(cryptoContext, OCSP_CRYPTO_RANDOM, nullptr, 0, nonce, sizeof nonce, nullptr, 0);
        if (nonceLength > static_cast<int>(sizeof nonce))
            nonceLength = sizeof nonce;
        if (nonceLength > 0)
            rq[RQ_NONCE_VALUE] = {rq[RQ_NONCE_VALUE].flags, nonceLength, nonce};
        else
            rq[RQ_NONCE_EXT].pointer = nullptr;
        rq[RQ_NAME_HASH] = {rq[RQ_NAME_HASH].flags, 20, nameHash};
        rq[RQ_KEY_HASH] = {rq[RQ_KEY_HASH].flags, 20, keyHash};
        rq[RQ_SERIAL] = {rq[RQ_SERIAL].flags, cert[CERT_SERIAL].length, cert[CERT_SERIAL].pointer};
        if (options & OCSP_OPTION_SEND_CERTIFICATE)
            rq[RQ_SINGLE_EXT_VALUE] = {rq[RQ_SINGLE_EXT_VALUE].flags, certificateLength, certificate};
        else
            rq[RQ_SINGLE_EXT_X].pointer = nullptr;

        // Room for the unused-bits byte and up to 256 signature bytes. It is declared outside the
        // branch because rq still points here when the whole request is encoded.
        BYTE signatureBits[257];
        Buffer tbs;
        if (requestor != nullptr) {
            rq[RQ_NAME] = {rq[RQ_NAME].flags, requestorCert[CERT_SUBJECT].length, requestorCert[CERT_SUBJECT].pointer};
            long tbsLength = 0;
            // The name must be set before this, as it is part of the signed bytes. The final
            // encode produces these nodes again, so nothing under RQ_TBS may change after signing.
            tbs = encode(rq, &rq[RQ_TBS], &tbsLength);
            if (tbs == nullptr)
                return OCSP_E_NO_MEMORY;
            int signatureLength = crypto(cryptoContext, OCSP_CRYPTO_SIGN, tbs.get(), static_cast<int>(tbsLength),
                                         signatureBits + 1, 256, requestor, requestorLength);
            if (signatureLength <= 0)
                return OCSP_E_REQUEST_SIGNATURE;
            if (signatureLength > 256)
                signatureLength = 256;
            signatureBits[0] = 0;
            rq[RQ_SIG_BITS] = {rq[RQ_SIG_BITS].flags, signatureLength + 1, signatureBits};
            rq[RQ_SIG_CERT] = {rq[RQ_SIG_CERT].flags, requestorLength, requestor};
        } else {
            if (options & OCSP_OPTION_NAME_REQUESTOR)
                rq[RQ_NAME] = {rq[RQ_NAME].flags, cert[CERT_SUBJECT].length, cert[CERT_SUBJECT].pointer};
            else
                rq[RQ_NAME_X].pointer = nullptr;
            rq[RQ_SIGNATURE_X].pointer = nullptr;
        }
        long requestLength = 0;
        Buffer request = encode(rq, &rq[RQ_ROOT], &requestLength);
        if (request == nullptr)
            return OCSP_E_NO_MEMORY;
        if (transport == nullptr)
            return OCSP_E_RESPONSE; // nobody to ask: no answer
        BYTE* received = nullptr;
        int receivedLength = 0;
        int rc = transport(transportContext, reinterpret_cast<const char*>(address.get()), request.get(),
                           static_cast<int>(requestLength), &received, &receivedLength);
        // Taken over before rc is looked at, so the buffer is freed on the error paths too;
        // transport must have allocated it with malloc.
        answer.reset(received);
        if (rc != 0)
            return rc;
        if (receivedLength < 0 || (receivedLength > 0 && received == nullptr))
            return OCSP_E_RESPONSE;
        DerNode outer[OR_NODES];
        if (!ParseOcspResponse(outer, received, static_cast<size_t>(receivedLength)))
            return OCSP_E_RESPONSE;
        if (outer[OR_STATUS].length != 1)
            return OCSP_E_RESPONSE;
        int status = DerBytes(outer[OR_STATUS])[0];
        // OCSP defines no status 4 and none above 6. The other error codes come back negated, so
        // tryLater, which is 3, returns -3.
        if (status == 4 || status > 6)
            return OCSP_E_RESPONSE;
        if (status != 0)
            return -status;
        if (!DerPresent(outer[OR_BYTES_X]) || !isOid(outer[OR_TYPE], kOidBasic))
            return OCSP_E_RESPONSE_TYPE;
        basic = DerBytes(outer[OR_RESPONSE]);
        basicLength = static_cast<size_t>(outer[OR_RESPONSE].length);
    }
    DerNode br[BR_NODES];
    if (basic == nullptr || !ParseBasicOcspResponse(br, basic, basicLength))
        return OCSP_E_BASIC_RESPONSE;

    // 6. the responder certificate and its purpose
    if (!DerPresent(br[BR_CERTS_X]) || !DerPresent(br[BR_CERT]))
        return OCSP_E_NO_RESPONDER;
    const BYTE* responderDer = DerBytes(br[BR_CERT]);
    const int responderLength = br[BR_CERT].length;
    DerNode responder[CERT_NODES];
    if (!ParseCertificate(responder, responderDer, static_cast<size_t>(responderLength)))
        return OCSP_E_RESPONDER;
    DerValue eku{};
    if (!walkExtensions(responder[CERT_EXTENSIONS], FindEkuExtension, &eku))
        return OCSP_E_RESPONDER;
    if (eku.data == nullptr)
        return OCSP_E_RESPONDER_NO_EKU;
    {
        DerNode list = DerRawNode(eku.data, eku.length);
        DerNode area[PURPOSE_NODES];
        int signing = 0;
        if (!DerForEachElement(&list, area, kDerPurposeTemplate, PURPOSE_NODES, HasOcspSigningPurpose, &signing))
            return OCSP_E_RESPONDER;
        if (!signing)
            return OCSP_E_RESPONDER_NOT_OCSP;
    }

    // 7. the response signature
    const DerNode& signature = br[BR_SIGNATURE];
    // The same unused-bits rule as for the issuer's key; the signature proper starts one byte
    // further on.
    if (signature.length < 1 || DerBytes(signature)[0] != 0)
        return OCSP_E_SIGNATURE_BITS;
    {
        long tbsLength = 0;
        // The signed bytes are rebuilt from the parsed nodes rather than cut out of the answer, so
        // the check passes only if encoding them gives back exactly what the responder signed.
        Buffer tbs = encode(br, &br[BR_TBS], &tbsLength);
        if (tbs == nullptr)
            return OCSP_E_NO_MEMORY;
        // The signature travels in the callback's output parameter, which the verify operations
        // only read, so the const can be cast away.
        if (crypto(cryptoContext, verifyOperation(br[BR_SIG_ALG_OID]), tbs.get(), static_cast<int>(tbsLength),
                   const_cast<BYTE*>(DerBytes(signature)) + 1, signature.length - 1, responderDer,
                   responderLength) == 0)
            return OCSP_E_RESPONSE_SIGNATURE;
    }

    // 8. the responder certificate was issued by the issuer
    if (!sameNodes(responder[CERT_ISSUER], issuerCert[CERT_SUBJECT]))
        return OCSP_E_RESPONDER_ISSUER;
    {
        // A matching name can be copied, so the issuer's key must also verify the certificate's
        // signature. The link is direct: no intermediate certificate between issuer and responder
        // is looked for.
        const DerNode& bits = responder[CERT_SIGNATURE];
        if (bits.length < 1 || DerBytes(bits)[0] != 0)
            return OCSP_E_RESPONDER;
        long tbsLength = 0;
        Buffer tbs = encode(responder, &responder[CERT_TBS], &tbsLength);
        if (tbs == nullptr)
            return OCSP_E_NO_MEMORY;
        if (crypto(cryptoContext, verifyOperation(responder[CERT_SIG_ALG_OID]), tbs.get(), static_cast<int>(tbsLength),
                   const_cast<BYTE*>(DerBytes(bits)) + 1, bits.length - 1, issuer, issuerLength) == 0)
            return OCSP_E_RESPONDER_SIGNATURE;
    }

    // 9. the responder certificate is valid now
    const std::int64_t now = nowSeconds();
    {
        std::int64_t notBefore = timeOf(&responder[CERT_NOT_BEFORE_UTC]);
        std::int64_t notAfter = timeOf(&responder[CERT_NOT_AFTER_UTC]);
        if ((notBefore != 0 && now < notBefore) || (notAfter != 0 && now > notAfter))
            return OCSP_E_RESPONDER_VALIDITY;
    }

    // 10. the nonce comes back
    if (nonceLength > 0) {
        DerValue echoed{};
        if (!walkExtensions(br[BR_RESPONSE_EXT], FindNonceExtension, &echoed))
            return OCSP_E_RESPONDER;
        if (echoed.data == nullptr || echoed.length != static_cast<size_t>(nonceLength) ||
            std::memcmp(echoed.data, nonce, echoed.length) != 0)
            return OCSP_E_NONCE;
    }

    // 11. the answer is about what was asked
    if (!sameNodes(br[BR_SERIAL], cert[CERT_SERIAL]) || !sameBytes(br[BR_ISSUER_NAME_HASH], nameHash, 20) ||
        !sameBytes(br[BR_ISSUER_KEY_HASH], keyHash, 20))
        return OCSP_E_CERT_ID;

    // and it is current: thisUpdate not ahead of now, nextUpdate (when given) not passed
    {
        // The skew allowance works in both directions. If it were 300 seconds, thisUpdate could
        // lie up to 300 seconds ahead of now and nextUpdate up to 300 behind, limits included. A
        // time of 0 counts as unreadable and is refused.
        std::int64_t thisUpdate = generalizedTime(br[BR_THIS_UPDATE]);
        if (thisUpdate == 0 || thisUpdate > now + OCSP_TIME_SKEW_SECONDS)
            return OCSP_E_RESPONSE_NOT_CURRENT;
        if (DerPresent(br[BR_NEXT_UPDATE_X])) {
            std::int64_t nextUpdate = generalizedTime(br[BR_NEXT_UPDATE]);
            if (nextUpdate == 0 || nextUpdate + OCSP_TIME_SKEW_SECONDS < now)
                return OCSP_E_RESPONSE_NOT_CURRENT;
        }
    }

    // 12. the status
    if (DerPresent(br[BR_UNKNOWN]))
        return OCSP_UNKNOWN;
    if (DerPresent(br[BR_REVOKED]))
        return OCSP_REVOKED;
    // Good is what remains when neither the unknown nor the revoked choice is present.
    return OCSP_GOOD;
}
