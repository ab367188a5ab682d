// A small reader and writer of DER: enough for certificates, names, extensions and signer
// information. Nothing here allocates for the reader; spans point into the caller's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/types.h"

namespace win::der {

using Bytes = std::vector<BYTE>;
using Span = std::span<const BYTE>;

inline constexpr BYTE TAG_BOOLEAN = 0x01;
inline constexpr BYTE TAG_INTEGER = 0x02;
inline constexpr BYTE TAG_BIT_STRING = 0x03;
inline constexpr BYTE TAG_OCTET_STRING = 0x04;
inline constexpr BYTE TAG_NULL = 0x05;
inline constexpr BYTE TAG_OID = 0x06;
inline constexpr BYTE TAG_ENUMERATED = 0x0A;
inline constexpr BYTE TAG_UTF8_STRING = 0x0C;
inline constexpr BYTE TAG_NUMERIC_STRING = 0x12;
inline constexpr BYTE TAG_PRINTABLE_STRING = 0x13;
inline constexpr BYTE TAG_T61_STRING = 0x14;
inline constexpr BYTE TAG_VIDEOTEX_STRING = 0x15;
inline constexpr BYTE TAG_IA5_STRING = 0x16;
inline constexpr BYTE TAG_UTC_TIME = 0x17;
inline constexpr BYTE TAG_GENERALIZED_TIME = 0x18;
inline constexpr BYTE TAG_GRAPHIC_STRING = 0x19;
inline constexpr BYTE TAG_VISIBLE_STRING = 0x1A;
inline constexpr BYTE TAG_GENERAL_STRING = 0x1B;
inline constexpr BYTE TAG_UNIVERSAL_STRING = 0x1C;
inline constexpr BYTE TAG_BMP_STRING = 0x1E;
inline constexpr BYTE TAG_SEQUENCE = 0x30;
inline constexpr BYTE TAG_SET = 0x31;

/// One element: its tag, the content and the whole encoding (header included).
struct Tlv {
    BYTE tag = 0;
    Span content;
    Span whole;
};

/// Thrown by the reader on malformed input; the API layer turns it into CRYPT_E_ASN1_* codes.
struct Error {
    DWORD code;
};

/// Reads the elements of a content one after another.
class Reader {
public:
    explicit Reader(Span data) : m_data(data) {}
    bool atEnd() const { return m_pos >= m_data.size(); }
    /// Tag of the next element (0 at the end).
    BYTE peekTag() const { return atEnd() ? 0 : m_data[m_pos]; }
    /// The next element; throws Error at the end or on bad lengths.
    Tlv next();
    /// The next element, which must carry `tag` (CRYPT_E_ASN1_BADTAG otherwise).
    Tlv expect(BYTE tag);
    /// The next element when it carries `tag`.
    std::optional<Tlv> optional(BYTE tag);
    Span rest() const { return m_data.subspan(m_pos); }

private:
    Span m_data;
    std::size_t m_pos = 0;
};

/// Parses exactly one element spanning the whole input (trailing bytes are an error unless
/// `allowTrailing`).
Tlv parseOne(Span data, bool allowTrailing = false);

/// Dotted text of an OID's content bytes.
std::string oidToText(Span content);
/// Content bytes of a dotted OID text (empty on a malformed text).
Bytes oidFromText(const std::string& text);

/// FILETIME value (100 ns since 1601) of a UTCTime or GeneralizedTime element.
std::uint64_t timeToFileTime(const Tlv& t);

// ---- writer ----------------------------------------------------------------------------------
void appendLength(Bytes& out, std::size_t length);
Bytes encode(BYTE tag, Span content);
Bytes encode(BYTE tag, const Bytes& content);
Bytes encodeOid(const std::string& text);
Bytes concat(std::initializer_list<Span> parts);

inline Span span(const Bytes& b) { return Span(b.data(), b.size()); }

} // namespace win::der
