/*
 * Reads and writes DER by walking template tables instead of having separate code for each
 * structure. A parse entry copies a table into the caller's area, and DerParse descends through
 * the copy with one shared cursor, giving raw and primitive nodes their position and length in the
 * input. DerEncode follows the same nodes in the other direction, last child first.
 * DerForEachElement repeats the parse over lists that a template keeps raw, and the callbacks at
 * the end pick values out of the elements by OID. Results point into the input, so it must stay
 * unchanged while they are used.
 */
#include "zorvak/der.h"

#include <cstring>

using namespace win;

namespace {

constexpr std::uint32_t kConstructed = 0x20;

// Stores a node index in the pointer field. Index 0 would become a null pointer, which reader and
// writer take as absent; the tables never need it, because node 0 is the root and no node's child.
const void* at(int index) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(index)); }

// node shapes of the templates
DerNode seq(std::uint32_t tag, int count, int first, std::uint32_t options = 0)
{
    return {tag | DER_RELATIVE | options, count, at(first)};
}
// One header around a single inner node. It serves EXPLICIT tags, and also a SEQUENCE OF or an
// OCTET STRING that wraps another encoding, so a list described this way has room for one element
// in the area.
DerNode explicitOf(std::uint32_t tag, int inner, std::uint32_t options = 0)
{
    return {tag | DER_EXPLICIT | DER_RELATIVE | options, 1, at(inner)};
}
// A choice has no identifier octet of its own, so the low byte stays 0 and the tags of the
// alternatives decide.
DerNode choice(int count, int first) { return {DER_CHOICE | DER_RELATIVE, count, at(first)}; }
DerNode prim(std::uint32_t tag, std::uint32_t options = 0) { return {tag | options, 0, nullptr}; }
// A raw node keeps the whole encoding with its header, a prim node the content alone: for 04 02 AA
// BB the first has length 4 and the second length 2.
DerNode raw(std::uint32_t tag, std::uint32_t options = 0) { return {tag | DER_RAW | options, 0, nullptr}; }
DerNode fixed(std::uint32_t tag, const BYTE* value, int length) { return {tag, length, value}; }

constexpr std::uint32_t SEQ = 0x30, INTEGER = 0x02, BITS = 0x03, OCTETS = 0x04, NUL = 0x05, OID = 0x06, ENUM = 0x0A,
                        BOOLEAN_TAG = 0x01, UTC = 0x17, GEN = 0x18, OPT = DER_OPTIONAL, ANY = DER_ANY;

const BYTE kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const BYTE kOidSha1Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const BYTE kOidUserCertificate[] = {0x55, 0x04, 0x24};
const BYTE kOidNonce[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};
const BYTE kOidAcceptable[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x04};
const BYTE kOidBasic[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};

// OIDs of the extension walks (content bytes)
const BYTE kOidAia[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
const BYTE kOidAki[] = {0x55, 0x1D, 0x23};
const BYTE kOidZorInfo[] = {0x88, 0x37, 0x01, 0x08, 0x01};
const BYTE kOidEku[] = {0x55, 0x1D, 0x25};
const BYTE kOidCardId[] = {0x55, 0x04, 0x05};
const BYTE kOidOcspMethod[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
const BYTE kOidOcspSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

template <size_t N>
bool isOid(const DerNode& node, const BYTE (&oid)[N])
{
    // The length is compared first, so memcmp never reads past a shorter value; the null test
    // covers nodes that were absent.
    return node.pointer != nullptr && node.length == static_cast<std::int32_t>(N) &&
           std::memcmp(node.pointer, oid, N) == 0;
}

bool skipEncoding(DerCursor* c);

// Skips the content of an encoding whose header was just read.
bool skipContent(DerCursor* c)
{
    // DerReadHeader has already checked this length against the limit, so the move stays inside
    // the input.
    if (c->length >= 0) {
        c->position += c->length;
        return true;
    }
    // Indefinite content does not state its end, so the inner encodings are skipped one by one
    // until the two zero octets. Each level counts towards the same depth as DerParse, which
    // bounds the recursion between this function and skipEncoding. A failure leaves the depth
    // raised, which does not matter because the whole parse is then given up.
    if (++c->depth > DER_MAX_DEPTH)
        return false;
    for (;;) {
        if (c->position + 2 <= c->limit && c->position[0] == 0 && c->position[1] == 0) {
            c->position += 2;
            --c->depth;
            return true;
        }
        if (!skipEncoding(c))
            return false;
    }
}

bool skipEncoding(DerCursor* c) { return DerReadHeader(c) && skipContent(c); }

} // namespace

// The entries must keep the order of DerCertificateNode, and the children of a node must stand
// side by side, because a node stores just the first index and a count: CERT_TBS has 10 children,
// from CERT_VERSION_X at 4 to CERT_EXTENSIONS_X at 13. Issuer, subject and the extension list are
// raw and so include their headers. The two bit strings start with the octet that counts the
// unused bits.
const DerNode kDerCertificateTemplate[CERT_NODES] = {
    seq(SEQ, 3, CERT_TBS),                          // CERT_ROOT
    seq(SEQ, 10, CERT_VERSION_X),                   // CERT_TBS
    seq(SEQ, 2, CERT_SIG_ALG_OID),                  // CERT_SIG_ALG
    prim(BITS),                                     // CERT_SIGNATURE
    explicitOf(0xA0, CERT_VERSION, OPT),            // CERT_VERSION_X
    prim(INTEGER),                                      // CERT_SERIAL
    seq(SEQ, 2, CERT_TBS_SIG_ALG_OID),              // CERT_TBS_SIG_ALG
    raw(SEQ),                                       // CERT_ISSUER
    seq(SEQ, 2, CERT_NOT_BEFORE),                   // CERT_VALIDITY
    raw(SEQ),                                       // CERT_SUBJECT
    seq(SEQ, 2, CERT_SPKI_ALG),                     // CERT_SPKI
    prim(0x81, OPT),                                // CERT_ISSUER_UID
    prim(0x82, OPT),                                // CERT_SUBJECT_UID
    explicitOf(0xA3, CERT_EXTENSIONS, OPT),         // CERT_EXTENSIONS_X
    prim(INTEGER),                                      // CERT_VERSION
    prim(OID),                                      // CERT_TBS_SIG_ALG_OID
    raw(0, ANY | OPT),                              // CERT_TBS_SIG_ALG_PARAMS
    choice(2, CERT_NOT_BEFORE_UTC),                 // CERT_NOT_BEFORE
    choice(2, CERT_NOT_AFTER_UTC),                  // CERT_NOT_AFTER
    seq(SEQ, 2, CERT_SPKI_ALG_OID),                 // CERT_SPKI_ALG
    prim(BITS),                                     // CERT_PUBLIC_KEY
    raw(SEQ),                                       // CERT_EXTENSIONS
    prim(UTC, OPT),                                 // CERT_NOT_BEFORE_UTC
    prim(GEN, OPT),                                 // CERT_NOT_BEFORE_GEN
    prim(UTC, OPT),                                 // CERT_NOT_AFTER_UTC
    prim(GEN, OPT),                                 // CERT_NOT_AFTER_GEN
    prim(OID),                                      // CERT_SPKI_ALG_OID
    raw(0, ANY | OPT),                              // CERT_SPKI_ALG_PARAMS
    prim(OID),                                      // CERT_SIG_ALG_OID
    raw(0, ANY | OPT),                              // CERT_SIG_ALG_PARAMS
};

// The critical flag is optional because DER leaves out a value equal to its default. EXT_VALUE
// gives the content of the OCTET STRING, which is again an encoding and needs a parse of its own.
const DerNode kDerExtensionTemplate[EXT_NODES] = {
    seq(SEQ, 3, EXT_OID),
    prim(OID),
    prim(BOOLEAN_TAG, OPT),
    prim(OCTETS),
};

// The nine alternatives are the GeneralName forms with context tags 0 to 8. Those with an inner
// structure are raw, as no child table describes them; the others give their content directly.
const DerNode kDerAccessDescriptionTemplate[AD_NODES] = {
    seq(SEQ, 2, AD_METHOD),
    prim(OID),
    choice(9, AD_OTHER),
    raw(0xA0, OPT),
    prim(0x81, OPT),
    prim(0x82, OPT),
    raw(0xA3, OPT),
    raw(0xA4, OPT),
    raw(0xA5, OPT),
    prim(0x86, OPT),
    prim(0x87, OPT),
    prim(0x88, OPT),
};

const DerNode kDerAuthorityKeyIdTemplate[AKI_NODES] = {
    seq(SEQ, 3, AKI_KEY_ID),
    prim(0x80, OPT),
    raw(0xA1, OPT),
    prim(0x82, OPT),
};

const DerNode kDerZorInfoTemplate[ZI_NODES] = {
    seq(SEQ, 3, ZI_OWNER_ALGO_PARAM),
    prim(0x80, OPT),
    prim(0x81, OPT),
    prim(0x82, OPT),
};

const DerNode kDerPurposeTemplate[PURPOSE_NODES] = {prim(OID)};

// The wrapper is optional because a response with an error status carries no bytes. OR_RESPONSE
// holds a complete encoding, which for the basic type goes through ParseBasicOcspResponse.
const DerNode kDerOcspResponseTemplate[OR_NODES] = {
    seq(SEQ, 2, OR_STATUS),
    prim(ENUM),
    explicitOf(0xA0, OR_BYTES, OPT),
    seq(SEQ, 2, OR_TYPE),
    prim(OID),
    prim(OCTETS),
};

// BR_GOOD and BR_UNKNOWN are empty values, so a null or non-null pointer tells whether they were
// present, not the length. BR_REVOKED is a sequence under an implicit tag, hence seq with 0xA1 and
// not explicitOf. When an optional wrapper is absent only its own pointer is cleared: test
// BR_CERTS_X and not BR_CERTS, which still holds its non-null template offset.
const DerNode kDerBasicOcspResponseTemplate[BR_NODES] = {
    seq(SEQ, 4, BR_TBS),                      // BR_ROOT
    seq(SEQ, 5, BR_VERSION_X),                // BR_TBS
    seq(SEQ, 2, BR_SIG_ALG_OID),              // BR_SIG_ALG
    prim(BITS),                               // BR_SIGNATURE
    explicitOf(0xA0, BR_CERTS, OPT),          // BR_CERTS_X
    explicitOf(0xA0, BR_VERSION, OPT),        // BR_VERSION_X
    choice(2, BR_BY_NAME_X),                  // BR_RESPONDER
    prim(GEN),                                // BR_PRODUCED_AT
    explicitOf(SEQ, BR_SINGLE),               // BR_RESPONSES
    explicitOf(0xA1, BR_RESPONSE_EXT, OPT),   // BR_RESPONSE_EXT_X
    prim(OID),                                // BR_SIG_ALG_OID
    raw(0, ANY | OPT),                        // BR_SIG_ALG_PARAMS
    explicitOf(SEQ, BR_CERT),                 // BR_CERTS
    raw(SEQ),                                 // BR_CERT
    prim(INTEGER),                                // BR_VERSION
    explicitOf(0xA1, BR_BY_NAME, OPT),        // BR_BY_NAME_X
    explicitOf(0xA2, BR_BY_KEY, OPT),         // BR_BY_KEY_X
    raw(SEQ),                                 // BR_RESPONSE_EXT
    raw(SEQ),                                 // BR_BY_NAME
    seq(SEQ, 5, BR_CERT_ID),                  // BR_SINGLE
    prim(OCTETS),                             // BR_BY_KEY
    seq(SEQ, 4, BR_CERT_ID_ALG),              // BR_CERT_ID
    choice(3, BR_GOOD),                       // BR_CERT_STATUS
    prim(GEN),                                // BR_THIS_UPDATE
    explicitOf(0xA0, BR_NEXT_UPDATE, OPT),    // BR_NEXT_UPDATE_X
    explicitOf(0xA1, BR_SINGLE_EXT, OPT),     // BR_SINGLE_EXT_X
    seq(SEQ, 2, BR_CERT_ID_ALG_OID),          // BR_CERT_ID_ALG
    prim(OCTETS),                             // BR_ISSUER_NAME_HASH
    prim(OCTETS),                             // BR_ISSUER_KEY_HASH
    prim(INTEGER),                                // BR_SERIAL
    prim(0x80, OPT),                          // BR_GOOD
    seq(0xA1, 2, BR_REVOCATION_TIME, OPT),    // BR_REVOKED
    prim(0x82, OPT),                          // BR_UNKNOWN
    prim(GEN),                                // BR_NEXT_UPDATE
    raw(SEQ),                                 // BR_SINGLE_EXT
    prim(OID),                                // BR_CERT_ID_ALG_OID
    prim(NUL),                                // BR_CERT_ID_ALG_NULL
    prim(GEN),                                // BR_REVOCATION_TIME
    explicitOf(0xA0, BR_REASON, OPT),         // BR_REASON_X
    prim(ENUM),                               // BR_REASON
};

// The fixed OIDs are in place; the other leaves need a pointer and a length before DerEncode.
// Optional nodes with children start with a non-null offset and so count as present; setting that
// pointer to null leaves out the node and everything below it. RQ_ACCEPT_VALUE can wrap a sequence
// in an OCTET STRING, although tag 0x04 lacks the constructed bit, because DER_EXPLICIT is tested
// before that bit.
const DerNode kDerOcspRequestTemplate[RQ_NODES] = {
    seq(SEQ, 2, RQ_TBS),                                         // RQ_ROOT
    seq(SEQ, 3, RQ_NAME_X),                                      // RQ_TBS
    explicitOf(0xA0, RQ_SIGNATURE, OPT),                         // RQ_SIGNATURE_X
    explicitOf(0xA1, RQ_NAME_DN, OPT),                           // RQ_NAME_X
    explicitOf(SEQ, RQ_REQUEST),                                 // RQ_LIST
    explicitOf(0xA2, RQ_EXT),                                    // RQ_EXT_X
    seq(SEQ, 3, RQ_SIG_ALG),                                     // RQ_SIGNATURE
    explicitOf(0xA4, RQ_NAME),                                   // RQ_NAME_DN
    seq(SEQ, 2, RQ_CERT_ID),                                     // RQ_REQUEST
    seq(SEQ, 2, RQ_NONCE_EXT),                                   // RQ_EXT
    seq(SEQ, 2, RQ_SIG_ALG_OID),                                 // RQ_SIG_ALG
    prim(BITS),                                                  // RQ_SIG_BITS
    explicitOf(0xA0, RQ_SIG_CERTS),                              // RQ_SIG_CERTS_X
    raw(SEQ),                                                    // RQ_NAME
    seq(SEQ, 4, RQ_CERT_ID_ALG),                                 // RQ_CERT_ID
    explicitOf(0xA0, RQ_SINGLE_EXT_LIST, OPT),                   // RQ_SINGLE_EXT_X
    seq(SEQ, 2, RQ_NONCE_OID, OPT),                              // RQ_NONCE_EXT
    seq(SEQ, 2, RQ_ACCEPT_OID),                                  // RQ_ACCEPT_EXT
    fixed(OID, kOidSha1Rsa, sizeof kOidSha1Rsa),                 // RQ_SIG_ALG_OID
    prim(NUL),                                                   // RQ_SIG_ALG_NULL
    explicitOf(SEQ, RQ_SIG_CERT),                                // RQ_SIG_CERTS
    seq(SEQ, 2, RQ_CERT_ID_ALG_OID),                             // RQ_CERT_ID_ALG
    prim(OCTETS),                                                // RQ_NAME_HASH
    prim(OCTETS),                                                // RQ_KEY_HASH
    prim(INTEGER),                                                   // RQ_SERIAL
    explicitOf(SEQ, RQ_SINGLE_EXT),                              // RQ_SINGLE_EXT_LIST
    fixed(OID, kOidNonce, sizeof kOidNonce),                     // RQ_NONCE_OID
    prim(OCTETS),                                                // RQ_NONCE_VALUE
    fixed(OID, kOidAcceptable, sizeof kOidAcceptable),           // RQ_ACCEPT_OID
    explicitOf(OCTETS, RQ_ACCEPT_SEQ),                           // RQ_ACCEPT_VALUE
    raw(SEQ),                                                    // RQ_SIG_CERT
    fixed(OID, kOidSha1, sizeof kOidSha1),                       // RQ_CERT_ID_ALG_OID
    prim(NUL),                                                   // RQ_CERT_ID_ALG_NULL
    seq(SEQ, 2, RQ_SINGLE_EXT_OID),                              // RQ_SINGLE_EXT
    fixed(OID, kOidUserCertificate, sizeof kOidUserCertificate), // RQ_SINGLE_EXT_OID
    prim(OCTETS),                                                // RQ_SINGLE_EXT_VALUE
    explicitOf(SEQ, RQ_ACCEPT_BASIC_OID),                        // RQ_ACCEPT_SEQ
    fixed(OID, kOidBasic, sizeof kOidBasic),                     // RQ_ACCEPT_BASIC_OID
};

DerCursor DerMakeCursor(DerNode* templateStart, const BYTE* input, std::size_t length)
{
    return DerCursor{templateStart, input, input + length, input, 0, 0, 0};
}

// A relative pointer is an index from the start of the copy, so a table works in whatever area it
// is copied to. Without the flag the field is an ordinary address.
DerNode* DerChildren(DerNode* templateStart, const DerNode* node)
{
    if (node->flags & DER_RELATIVE)
        return templateStart + reinterpret_cast<std::uintptr_t>(node->pointer);
    return const_cast<DerNode*>(static_cast<const DerNode*>(node->pointer));
}

const DerNode* DerChildren(const DerNode* templateStart, const DerNode* node)
{
    return DerChildren(const_cast<DerNode*>(templateStart), node);
}

// Leaves the cursor at the first content octet. The cursor is written only after all checks have
// passed, so a false result leaves it at the header.
bool DerReadHeader(DerCursor* c)
{
    if (c->position == nullptr || c->limit - c->position < 2)
        return false;
    int tag = c->position[0];
    if ((tag & 0x1F) == 0x1F)
        return false; // high tag numbers are not used
    int first = c->position[1];
    const BYTE* p = c->position + 2;
    long length;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x80) {
        // Only constructed encodings can end with a marker. The primitive branch of DerParse
        // relies on this and adds the length without testing for -1.
        if (!(tag & kConstructed))
            return false;
        length = -1;
    } else {
        // In the long form the low seven bits count the length octets that follow, highest first:
        // for 82 01 00 the count is 2 and the length goes from 0 to 1 to 256.
        int count = first & 0x7F;
        if (c->limit - p < count)
            return false;
        length = 0;
        for (int i = 0; i < count; ++i) {
            // Tested before the shift: a value up to 0x7FFFFF grows to at most 0x7FFFFFFF, which
            // still fits a 32-bit long.
            if (length > (0x7FFFFFFFL >> 8))
                return false;
            length = (length << 8) | p[i];
        }
        p += count;
    }
    // An indefinite length, held as -1, passes this test; its end is found later by the zero
    // marker.
    if (length > c->limit - p)
        return false; // more content announced than remains
    c->tag = tag;
    c->length = length;
    c->position = p;
    return true;
}

int DerPeekTag(const DerCursor* c)
{
    if (c->position == nullptr || c->position >= c->limit)
        return -1;
    return c->position[0];
}

bool DerSkipEndOfContents(DerCursor* c)
{
    if (c->limit - c->position < 2 || c->position[0] != 0 || c->position[1] != 0)
        return false;
    c->position += 2;
    return true;
}

// Matches one node with the encoding at the cursor and calls itself for the children. On success
// the cursor has passed the matched octets, or has not moved if an optional node was absent. After
// a failure the area may be half filled and its values mean nothing.
bool DerParse(DerCursor* c, DerNode* node)
{
    if (c->depth >= DER_MAX_DEPTH)
        return false;
    ++c->depth;
    // The destructor lowers the depth on every return path, so siblings start from the same depth
    // and only real nesting counts towards DER_MAX_DEPTH.
    struct Leave {
        DerCursor* c;
        ~Leave() { --c->depth; }
    } leave{c};

    int t = DerPeekTag(c);
    // In an indefinite-length parent the closing 00 00 stands where a last optional child would.
    // Without this step a DER_ANY node would take the marker for its value.
    if (t == 0)
        t = -1; // a zero byte counts as no tag
    const int expected = static_cast<int>(node->flags & 0xFF);

    if (node->flags & DER_CHOICE) {
        // The loop goes on after the match in order to clear the alternatives not taken, since
        // callers and DerEncode recognise the chosen one by its non-null pointer. For the status
        // 80 00, BR_GOOD gets a pointer, while BR_REVOKED loses the template offset that would
        // make it look present.
        DerNode* alternatives = DerChildren(c->templateStart, node);
        bool matched = false;
        for (int i = 0; i < node->length; ++i) {
            DerNode& alt = alternatives[i];
            if (!matched && t >= 0 && static_cast<int>(alt.flags & 0xFF) == t) {
                matched = true;
                if (!DerParse(c, &alt))
                    return false;
            } else {
                alt.pointer = nullptr;
            }
        }
        return matched;
    }

    // An absent optional node succeeds without moving the cursor, so the next sibling sees the
    // same octet. In a certificate without a version, CERT_TBS starts with 0x02: CERT_VERSION_X
    // expects 0xA0 and is marked absent, then CERT_SERIAL matches.
    if (t < 0 || (!(node->flags & DER_ANY) && t != expected)) {
        if (node->flags & DER_OPTIONAL) {
            node->pointer = nullptr;
            return true;
        }
        return false;
    }

    // Noted before the header is read, because a raw node covers its header, and with an
    // indefinite length the end marker as well.
    const BYTE* start = c->position;
    if (!DerReadHeader(c))
        return false;

    if (node->flags & DER_RAW) {
        if (!skipContent(c))
            return false;
        node->pointer = start;
        node->length = static_cast<std::int32_t>(c->position - start);
        return c->position <= c->limit;
    }

    const BYTE* savedLimit = c->limit;
    // Parsing the children overwrites c->length, so this must be remembered now for the end marker
    // check after them.
    const bool indefinite = c->length < 0;
    // While the children are read, the limit is the end of this node, so an inner length cannot
    // reach into a sibling. With an indefinite length the outer limit stays in force.
    if (!indefinite)
        c->limit = c->position + c->length;

    bool ok = true;
    // Nodes with children keep their template pointer and count, by which DerEncode finds the
    // children again in a parsed copy.
    if (node->flags & DER_EXPLICIT) {
        ok = DerParse(c, DerChildren(c->templateStart, node));
    } else if (c->tag & kConstructed) {
        if (!(node->flags & DER_RELATIVE) && node->pointer == nullptr)
            ok = false;
        DerNode* children = ok ? DerChildren(c->templateStart, node) : nullptr;
        for (int i = 0; ok && i < node->length; ++i)
            ok = DerParse(c, &children[i]);
    } else {
        node->pointer = c->position;
        node->length = static_cast<std::int32_t>(c->length);
        c->position += c->length;
    }
    if (ok && indefinite)
        ok = DerSkipEndOfContents(c);
    c->limit = savedLimit;
    return ok && c->position <= c->limit;
}

namespace {

// Size of the length field: one octet below 128, otherwise a count octet and the significant
// octets. 200 needs 2 (81 C8) and 300 needs 3 (82 01 2C).
int lengthOfLength(long length)
{
    if (length < 0x80)
        return 1;
    int count = 0;
    for (long v = length; v > 0; v >>= 8)
        ++count;
    return 1 + count;
}

// Here end is the start of the content, and the header is placed directly before it. For length
// 300, n is 3 and p lies 4 octets ahead; p[1] becomes 82, then the loop writes 2C and 01 from
// right to left.
void writeHeader(BYTE* end, std::uint32_t tag, long length)
{
    int n = lengthOfLength(length);
    BYTE* p = end - n - 1;
    p[0] = static_cast<BYTE>(tag);
    if (length < 0x80) {
        p[1] = static_cast<BYTE>(length);
    } else {
        p[1] = static_cast<BYTE>(0x80 | (n - 1));
        for (int i = n - 1; i >= 1; --i) {
            p[1 + i] = static_cast<BYTE>(length & 0xFF);
            length >>= 8;
        }
    }
}

} // namespace

// Used in two passes: a null end only adds up the length, and a second call with the end of a
// buffer of that size writes. Going backwards means the content length is known when its header is
// due, so nothing has to be moved. The start of the buffer is not passed in, so the nodes must not
// change between the calls.
long DerEncode(const DerNode* templateStart, const DerNode* node, BYTE* end)
{
    if (node->flags & DER_CHOICE) {
        const DerNode* alternatives = DerChildren(templateStart, node);
        for (int i = 0; i < node->length; ++i)
            if (alternatives[i].pointer != nullptr)
                return DerEncode(templateStart, &alternatives[i], end);
        return 0;
    }
    if ((node->flags & DER_OPTIONAL) && node->pointer == nullptr)
        return 0;
    // The stored octets already include their header, so they are copied as they are and none is
    // added.
    if (node->flags & DER_RAW) {
        if (node->pointer == nullptr || node->length < 0)
            return -1;
        if (end != nullptr)
            std::memcpy(end - node->length, node->pointer, static_cast<size_t>(node->length));
        return node->length;
    }
    long content = 0;
    if (node->flags & DER_EXPLICIT) {
        content = DerEncode(templateStart, DerChildren(templateStart, node), end);
    } else if ((node->flags & 0x20) && (node->flags & DER_RELATIVE)) {
        const DerNode* children = DerChildren(templateStart, node);
        for (int i = node->length - 1; i >= 0; --i) {
            // Each child ends where the one after it begins: with children of 3 and 5 octets, the
            // second ends at end and the first at end - 5.
            long part = DerEncode(templateStart, &children[i], end != nullptr ? end - content : nullptr);
            if (part < 0)
                return -1;
            content += part;
        }
    } else {
        // An empty value needs no pointer, which is how an untouched NUL node becomes 05 00.
        if (node->length < 0 || (node->length > 0 && node->pointer == nullptr))
            return -1;
        content = node->length;
        if (end != nullptr && content > 0)
            std::memcpy(end - content, node->pointer, static_cast<size_t>(content));
    }
    // A failed inner node of an explicit wrapper arrives here as -1. The upper bound keeps the sum
    // below within 32 bits, as tag and length field add at most 6 octets.
    if (content < 0 || content > 0x7FFFFFFFL - 8)
        return -1;
    if (end != nullptr)
        writeHeader(end - content, node->flags & 0xFF, content);
    return content + 1 + lengthOfLength(content);
}

bool DerForEachElement(const DerNode* list, DerNode* area, const DerNode* templateNodes, std::size_t templateSize,
                       DerElementCallback callback, void* userData)
{
    // An optional list that was absent counts as empty: the callback is not called and the walk
    // succeeds.
    if (list->pointer == nullptr)
        return true;
    const BYTE* data = DerBytes(*list);
    if (list->length < 2 || data[0] != 0x30)
        return false;
    DerCursor c = DerMakeCursor(area, data, static_cast<size_t>(list->length));
    if (!DerReadHeader(&c))
        return false;
    const bool indefinite = c.length < 0;
    const BYTE* end = indefinite ? c.limit : c.position + c.length;
    c.limit = end;
    for (;;) {
        if (indefinite) {
            if (DerSkipEndOfContents(&c))
                break;
        } else if (c.position >= end) {
            break;
        }
        const BYTE* before = c.position;
        // The previous element has overwritten values and cleared optional pointers, so each one
        // starts from the untouched template. This also wipes the previous results, so a callback
        // must copy the pointers and lengths it wants to keep.
        std::memcpy(area, templateNodes, templateSize * sizeof(DerNode));
        c.templateStart = area;
        // A template whose root is optional can match without consuming anything; the position
        // test stops that from looping forever.
        if (!DerParse(&c, &area[0]) || c.position == before)
            return false;
        // A callback that returns 0 ends the walk, and the caller gets the same false as for a
        // malformed list.
        if (callback(userData, area) == 0)
            return false;
    }
    return indefinite || c.position == end;
}

namespace {

template <size_t N>
bool parseWith(DerNode* area, const DerNode (&tmpl)[N], const BYTE* input, size_t length)
{
    // The copy comes before the null test, so the area holds defined nodes even when there is no
    // input.
    std::memcpy(area, tmpl, sizeof tmpl);
    if (input == nullptr)
        return false;
    DerCursor c = DerMakeCursor(area, input, length);
    return DerParse(&c, &area[0]);
}

} // namespace

bool ParseCertificate(DerNode (&area)[CERT_NODES], const BYTE* input, std::size_t length)
{
    return parseWith(area, kDerCertificateTemplate, input, length);
}

bool ParseBasicOcspResponse(DerNode (&area)[BR_NODES], const BYTE* input, std::size_t length)
{
    return parseWith(area, kDerBasicOcspResponseTemplate, input, length);
}

bool ParseOcspResponse(DerNode (&area)[OR_NODES], const BYTE* input, std::size_t length)
{
    return parseWith(area, kDerOcspResponseTemplate, input, length);
}

bool ParseAuthorityKeyId(DerNode (&area)[AKI_NODES], const BYTE* input, std::size_t length)
{
    return parseWith(area, kDerAuthorityKeyIdTemplate, input, length);
}

// Takes the last character of one ":" field and the first character of the next; the first letter
// of the text selects the fields. For "V:12:34", k is 1, so field 1 gives '2' and field 2 gives
// '3'. With 'R' the fields are 3 and 4. An empty or missing field gives false, and first may have
// been written by then.
bool GetZorInfoUserTypeChars(const BYTE* value, std::size_t length, char* first, char* second)
{
    DerNode area[ZI_NODES];
    if (!parseWith(area, kDerZorInfoTemplate, value, length) || !DerPresent(area[ZI_OWNER_ALGO_PARAM]))
        return false;
    const char* text = reinterpret_cast<const char*>(area[ZI_OWNER_ALGO_PARAM].pointer);
    const size_t size = static_cast<size_t>(area[ZI_OWNER_ALGO_PARAM].length);
    if (size == 0)
        return false;
    int k;
    if (text[0] == 'V')
        k = 1;
    else if (text[0] == 'R')
        k = 3;
    else
        return false;
    // fields separated by ":"
    size_t fieldStart = 0;
    int field = 0;
    bool haveFirst = false;
    // The index runs up to size itself, so the end of the text closes the last field just as a ":"
    // does.
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == ':') {
            if (field == k) {
                if (i == fieldStart)
                    return false;
                *first = text[i - 1];
                haveFirst = true;
            } else if (field == k + 1) {
                if (i == fieldStart || !haveFirst)
                    return false;
                *second = text[fieldStart];
                return true;
            }
            ++field;
            fieldStart = i + 1;
        }
    }
    return false;
}

std::int64_t DerTimeToSeconds(const char* text, std::size_t length, bool twoDigitYear)
{
    // Only the date and time digits are read: what follows the seconds (fractions of a second,
    // "Z", an offset) is ignored, whatever its length.
    if (text == nullptr || length < 1)
        return 0;
    char digits[16] = {};
    size_t n = 0;
    // A two-digit year gets its century here, so both forms go on as the same 14 digits: 49
    // becomes 2049 and 50 becomes 1950.
    if (twoDigitYear) {
        digits[0] = text[0] < '5' ? '2' : '1';
        digits[1] = text[0] < '5' ? '0' : '9';
        n = 2;
    }
    for (size_t i = 0; i < length && n < 14; ++i)
        digits[n++] = text[i];
    if (n < 14)
        return 0;
    int values[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t p = 0;
    for (int f = 0; f < 6; ++f) {
        int v = 0;
        for (int i = 0; i < widths[f]; ++i, ++p) {
            if (digits[p] < '0' || digits[p] > '9')
                return 0;
            v = v * 10 + (digits[p] - '0');
        }
        values[f] = v;
    }
    int y = values[0];
    unsigned m = static_cast<unsigned>(values[1]), d = static_cast<unsigned>(values[2]);
    // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
    if (m < 1 || m > 12 || d < 1 || d > 31 || values[3] > 23 || values[4] > 59 || values[5] > 60)
        return 0;
    // days from civil date (proleptic Gregorian)
    y -= m <= 2;
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4,
    // yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives day 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    return days * 86400 + values[3] * 3600 + values[4] * 60 + values[5];
}

// Extensions with other OIDs are passed over, and if one occurs twice the later value replaces the
// earlier. Fields without a match are not touched, so the caller must clear the summary before the
// walk.
int CollectCertExtensions(void* userData, DerNode* e)
{
    auto* summary = static_cast<CertExtensionSummary*>(userData);
    DerValue value{DerBytes(e[EXT_VALUE]), static_cast<size_t>(e[EXT_VALUE].length)};
    if (isOid(e[EXT_OID], kOidAia))
        summary->authorityInfoAccess = value;
    else if (isOid(e[EXT_OID], kOidAki))
        summary->authorityKeyId = value;
    else if (isOid(e[EXT_OID], kOidZorInfo))
        summary->zorInfo = value;
    else if (isOid(e[EXT_OID], kOidEku))
        summary->extendedKeyUsage = value;
    else if (isOid(e[EXT_OID], kOidCardId))
        summary->cardId = value;
    return 1;
}

int FindAiaExtension(void* userData, DerNode* e)
{
    if (isOid(e[EXT_OID], kOidAia))
        *static_cast<DerValue*>(userData) = {DerBytes(e[EXT_VALUE]), static_cast<size_t>(e[EXT_VALUE].length)};
    return 1;
}

// The choice in the template clears AD_URI when the location has another form, so such entries are
// skipped. The last match wins, and the address is a stretch of the input with a length, not a
// terminated string.
int FindOcspAccessLocation(void* userData, DerNode* ad)
{
    if (isOid(ad[AD_METHOD], kOidOcspMethod) && DerPresent(ad[AD_URI]))
        *static_cast<DerValue*>(userData) = {DerBytes(ad[AD_URI]), static_cast<size_t>(ad[AD_URI].length)};
    return 1;
}

int FindEkuExtension(void* userData, DerNode* e)
{
    if (isOid(e[EXT_OID], kOidEku))
        *static_cast<DerValue*>(userData) = {DerBytes(e[EXT_VALUE]), static_cast<size_t>(e[EXT_VALUE].length)};
    return 1;
}

int FindNonceExtension(void* userData, DerNode* e)
{
    if (isOid(e[EXT_OID], kOidNonce))
        *static_cast<DerValue*>(userData) = {DerBytes(e[EXT_VALUE]), static_cast<size_t>(e[EXT_VALUE].length)};
    return 1;
}

// The flag is only ever set, never cleared, so the caller has to start it at 0.
int HasOcspSigningPurpose(void* userData, DerNode* purpose)
{
    if (isOid(purpose[PURPOSE_OID], kOidOcspSigning))
        *static_cast<int*>(userData) = 1;
    return 1;
}
