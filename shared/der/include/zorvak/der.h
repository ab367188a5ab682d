// A small DER reader and writer driven by constant templates.
//
// A template is one block of nodes; a parse works on a private copy of it and leaves, in the
// copy, a pointer and a length for every value (pointing into the input, which must outlive
// the copy). Nothing is allocated while parsing. The writer turns a filled template back into
// DER, from the end of the output area backwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

struct DerNode {
    std::uint32_t flags;  // low byte: identifier octet; higher bits: DER_ options
    std::int32_t length;  // children / alternatives / fixed-value length; after parsing, value length
    const void* pointer;  // child table (offset in nodes when DER_RELATIVE), fixed value, or parsed value
};

inline constexpr std::uint32_t DER_RAW = 0x100;
inline constexpr std::uint32_t DER_EXPLICIT = 0x200;
inline constexpr std::uint32_t DER_RELATIVE = 0x400;
inline constexpr std::uint32_t DER_OPTIONAL = 0x800;
inline constexpr std::uint32_t DER_CHOICE = 0x1000;
inline constexpr std::uint32_t DER_ANY = 0x2000;

/// Deepest nesting the reader follows (templates and skipped encodings alike).
inline constexpr int DER_MAX_DEPTH = 32;

struct DerCursor {
    DerNode* templateStart;
    const win::BYTE* input;
    const win::BYTE* limit;
    const win::BYTE* position;
    int tag;         // identifier octet of the last header read
    long length;     // its length, -1 for an indefinite length
    int depth;
};

/// A cursor over the input for a template copy.
DerCursor DerMakeCursor(DerNode* templateStart, const win::BYTE* input, std::size_t length);

bool DerReadHeader(DerCursor* cursor);
int DerPeekTag(const DerCursor* cursor);
bool DerSkipEndOfContents(DerCursor* cursor);
bool DerParse(DerCursor* cursor, DerNode* node);
/// Length of the node's encoding; with an output end, writes it so that it ends exactly there.
/// -1 when the node cannot be encoded.
long DerEncode(const DerNode* templateStart, const DerNode* node, win::BYTE* end);

/// The node that a DER_RELATIVE pointer names (the child table, alternatives or inner node).
DerNode* DerChildren(DerNode* templateStart, const DerNode* node);
const DerNode* DerChildren(const DerNode* templateStart, const DerNode* node);
/// True when the parsed node was present.
inline bool DerPresent(const DerNode& node) { return node.pointer != nullptr; }
inline const win::BYTE* DerBytes(const DerNode& node) { return static_cast<const win::BYTE*>(node.pointer); }

/// Called after each element of a SEQUENCE OF with the filled template copy; non-zero goes on.
using DerElementCallback = int (*)(void* userData, DerNode* filled);

/// Walks the SEQUENCE OF captured (raw) by the list node, parsing every element with a fresh
/// copy of the template in the destination area (templateSize nodes).
bool DerForEachElement(const DerNode* list, DerNode* area, const DerNode* templateNodes, std::size_t templateSize,
                       DerElementCallback callback, void* userData);

// ---- templates ------------------------------------------------------------------------------------

enum DerCertificateNode {
    CERT_ROOT, CERT_TBS, CERT_SIG_ALG, CERT_SIGNATURE, CERT_VERSION_X, CERT_SERIAL, CERT_TBS_SIG_ALG, CERT_ISSUER,
    CERT_VALIDITY, CERT_SUBJECT, CERT_SPKI, CERT_ISSUER_UID, CERT_SUBJECT_UID, CERT_EXTENSIONS_X, CERT_VERSION,
    CERT_TBS_SIG_ALG_OID, CERT_TBS_SIG_ALG_PARAMS, CERT_NOT_BEFORE, CERT_NOT_AFTER, CERT_SPKI_ALG, CERT_PUBLIC_KEY,
    CERT_EXTENSIONS, CERT_NOT_BEFORE_UTC, CERT_NOT_BEFORE_GEN, CERT_NOT_AFTER_UTC, CERT_NOT_AFTER_GEN,
    CERT_SPKI_ALG_OID, CERT_SPKI_ALG_PARAMS, CERT_SIG_ALG_OID, CERT_SIG_ALG_PARAMS, CERT_NODES
};
enum DerExtensionNode { EXT_ROOT, EXT_OID, EXT_CRITICAL, EXT_VALUE, EXT_NODES };
enum DerAccessNode { AD_ROOT, AD_METHOD, AD_NAME, AD_OTHER, AD_RFC822, AD_DNS, AD_X400, AD_DIRECTORY, AD_EDI,
                     AD_URI, AD_IP, AD_REGISTERED, AD_NODES };
enum DerAuthorityKeyIdNode { AKI_ROOT, AKI_KEY_ID, AKI_ISSUER, AKI_SERIAL, AKI_NODES };
enum DerZorInfoNode { ZI_ROOT, ZI_OWNER_ALGO_PARAM, ZI_CA_USER_ID, ZI_USER_ID, ZI_NODES };
enum DerPurposeNode { PURPOSE_OID, PURPOSE_NODES };
enum DerOcspResponseNode { OR_ROOT, OR_STATUS, OR_BYTES_X, OR_BYTES, OR_TYPE, OR_RESPONSE, OR_NODES };
enum DerBasicResponseNode {
    BR_ROOT, BR_TBS, BR_SIG_ALG, BR_SIGNATURE, BR_CERTS_X, BR_VERSION_X, BR_RESPONDER, BR_PRODUCED_AT,
    BR_RESPONSES, BR_RESPONSE_EXT_X, BR_SIG_ALG_OID, BR_SIG_ALG_PARAMS, BR_CERTS, BR_CERT, BR_VERSION,
    BR_BY_NAME_X, BR_BY_KEY_X, BR_RESPONSE_EXT, BR_BY_NAME, BR_SINGLE, BR_BY_KEY, BR_CERT_ID, BR_CERT_STATUS,
    BR_THIS_UPDATE, BR_NEXT_UPDATE_X, BR_SINGLE_EXT_X, BR_CERT_ID_ALG, BR_ISSUER_NAME_HASH, BR_ISSUER_KEY_HASH,
    BR_SERIAL, BR_GOOD, BR_REVOKED, BR_UNKNOWN, BR_NEXT_UPDATE, BR_SINGLE_EXT, BR_CERT_ID_ALG_OID,
    BR_CERT_ID_ALG_NULL, BR_REVOCATION_TIME, BR_REASON_X, BR_REASON, BR_NODES
};
enum DerOcspRequestNode {
    RQ_ROOT, RQ_TBS, RQ_SIGNATURE_X, RQ_NAME_X, RQ_LIST, RQ_EXT_X, RQ_SIGNATURE, RQ_NAME_DN, RQ_REQUEST, RQ_EXT,
    RQ_SIG_ALG, RQ_SIG_BITS, RQ_SIG_CERTS_X, RQ_NAME, RQ_CERT_ID, RQ_SINGLE_EXT_X, RQ_NONCE_EXT, RQ_ACCEPT_EXT,
    RQ_SIG_ALG_OID, RQ_SIG_ALG_NULL, RQ_SIG_CERTS, RQ_CERT_ID_ALG, RQ_NAME_HASH, RQ_KEY_HASH, RQ_SERIAL,
    RQ_SINGLE_EXT_LIST, RQ_NONCE_OID, RQ_NONCE_VALUE, RQ_ACCEPT_OID, RQ_ACCEPT_VALUE, RQ_SIG_CERT,
    RQ_CERT_ID_ALG_OID, RQ_CERT_ID_ALG_NULL, RQ_SINGLE_EXT, RQ_SINGLE_EXT_OID, RQ_SINGLE_EXT_VALUE, RQ_ACCEPT_SEQ,
    RQ_ACCEPT_BASIC_OID, RQ_NODES
};

extern const DerNode kDerCertificateTemplate[CERT_NODES];
extern const DerNode kDerExtensionTemplate[EXT_NODES];
extern const DerNode kDerAccessDescriptionTemplate[AD_NODES];
extern const DerNode kDerAuthorityKeyIdTemplate[AKI_NODES];
extern const DerNode kDerZorInfoTemplate[ZI_NODES];
extern const DerNode kDerPurposeTemplate[PURPOSE_NODES];
extern const DerNode kDerOcspResponseTemplate[OR_NODES];
extern const DerNode kDerBasicOcspResponseTemplate[BR_NODES];
extern const DerNode kDerOcspRequestTemplate[RQ_NODES];

// Template entry points: copy the template into the caller's area and parse.
bool ParseCertificate(DerNode (&area)[CERT_NODES], const win::BYTE* input, std::size_t length);
bool ParseBasicOcspResponse(DerNode (&area)[BR_NODES], const win::BYTE* input, std::size_t length);
bool ParseOcspResponse(DerNode (&area)[OR_NODES], const win::BYTE* input, std::size_t length);
bool ParseAuthorityKeyId(DerNode (&area)[AKI_NODES], const win::BYTE* input, std::size_t length);

/// The user-type characters of a ZorInfo value's owner_algo_param text.
bool GetZorInfoUserTypeChars(const win::BYTE* value, std::size_t length, char* first, char* second);

/// Seconds since 1970-01-01 UTC of a UTCTime (twoDigitYear) or GeneralizedTime text; 0 when the
/// text cannot be read.
std::int64_t DerTimeToSeconds(const char* text, std::size_t length, bool twoDigitYear);

// ---- certificate extensions --------------------------------------------------------------------

struct DerValue {
    const win::BYTE* data;
    std::size_t length;
};

struct CertExtensionSummary {
    DerValue authorityInfoAccess;
    DerValue authorityKeyId;
    DerValue zorInfo;
    DerValue extendedKeyUsage;
    DerValue cardId;
};

// Extension-walk callbacks (each returns 1). User data: CertExtensionSummary* for
// CollectCertExtensions; DerValue* for FindAiaExtension, FindOcspAccessLocation, FindEkuExtension
// and FindNonceExtension; int* for HasOcspSigningPurpose.
int CollectCertExtensions(void* userData, DerNode* extension);
int FindAiaExtension(void* userData, DerNode* extension);
int FindOcspAccessLocation(void* userData, DerNode* accessDescription);
int FindEkuExtension(void* userData, DerNode* extension);
int FindNonceExtension(void* userData, DerNode* extension);
int HasOcspSigningPurpose(void* userData, DerNode* purpose);

/// A raw list node over an encoding held elsewhere (for DerForEachElement).
inline DerNode DerRawNode(const win::BYTE* data, std::size_t length)
{
    return DerNode{0x30 | DER_RAW, static_cast<std::int32_t>(length), data};
}
