/*
 * Decodes the identity and address files of the card, both sequences of one tag byte, one length
 * byte and that many value bytes. Each constructor runs its parser once: readElement bounds an
 * element, checkLength tests its length against the limits for that tag, and keep copies the value
 * into the record. An unknown tag is logged and stepped over, while a bad length or a truncated
 * element throws VumoException, so no half-filled record reaches a caller. Fields whose tag never
 * appears keep a null text.
 */
#include "eid_files.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "log.h"
#include "vumo_exception.h"

namespace {

/// Accepted lengths of one element: a range, or a short list of exact lengths.
struct Lengths {
    // The range low to high counts only while exact is empty; rows with exact lengths put 0 in
    // both.
    std::size_t low;
    std::size_t high;
    // This is a view, so copying a Lengths does not copy the numbers. They live as long as the
    // object first initialised with the braced list, which is why the field table is static and
    // the inline limits last just for their call.
    std::initializer_list<std::size_t> exact;

    bool accepts(std::size_t length) const
    {
        if (exact.size() == 0)
            return length >= low && length <= high;
        for (std::size_t n : exact)
            if (n == length)
                return true;
        return false;
    }
};

// The largest value one length byte can hold, so a range up to it accepts whatever length the file
// states.
constexpr std::size_t kAny = 255;

void checkLength(const char* name, const Lengths& lengths, std::size_t length)
{
    if (lengths.accepts(length))
        return;
    VUMO_LOG(error) << "Invalid length for " << name << " [" << length << "]";
    throw VumoException(std::string("Invalid length for ") + name, -1);
}

// Copies the bytes out of the file buffer, so the record does not depend on that buffer
// afterwards. An empty value becomes an allocated empty text, which stays distinct from the null
// text of an absent field. A repeated tag replaces the earlier value.
void keep(EidValue& value, const unsigned char* bytes, std::size_t length)
{
    value.bytes.reset(new char[length + 1]);
    if (length)
        std::memcpy(value.bytes.get(), bytes, length);
    value.bytes[length] = '\0';
    value.length = length;
}

// Reads the bytes as a big-endian number: 01 02 gives (1 << 8) | 2 = 258. Callers have already
// limited the length to one or two bytes, and an empty value would give 0.
std::uint32_t number(const unsigned char* bytes, std::size_t length)
{
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < length; ++i)
        n = (n << 8) | bytes[i];
    return n;
}

// One decoded element; value points into the caller's file buffer and owns nothing, so it must be
// used or copied while that buffer exists.
struct Element {
    unsigned tag;
    std::size_t length;
    const unsigned char* value;
};

/// Reads the element at `position`; a length byte or value that would lie past the end of the
/// file rejects the file (VumoException -1), so nothing beyond `count` is ever read.
Element readElement(const unsigned char* bytes, std::size_t count, std::size_t position)
{
    const unsigned tag = bytes[position];
    // This test must come first: it ensures two header bytes exist, so count - position - 2 below
    // cannot wrap around below zero.
    if (position + 1 >= count) {
        VUMO_LOG(error) << "Truncated element, tag " << tag << " has no length byte";
        throw VumoException("Truncated element with tag " + std::to_string(tag), -1);
    }
    const std::size_t length = bytes[position + 1];
    // With count 10 and position 6, two bytes remain after the header, so length 2 is accepted and
    // length 3 rejected. Comparing with the remainder avoids adding an unchecked length to the
    // position.
    if (length > count - position - 2) {
        VUMO_LOG(error) << "Truncated element, tag " << tag << " length=" << length << " with "
                        << (count - position - 2) << " bytes left";
        throw VumoException("Truncated element with tag " + std::to_string(tag), -1);
    }
    return {tag, length, bytes + position + 2};
}

} // namespace

EidIdentity::EidIdentity(const unsigned char* bytes, std::size_t count)
{
    parse(bytes, count);
}

EidIdentity::~EidIdentity() = default;

void EidIdentity::parse(const unsigned char* bytes, std::size_t count)
{
    struct Field {
        const char* name;
        Lengths lengths;
        EidValue EidIdentity::*value;
    };
    // The tag is the index into this table, so the order of the rows must not change and a new tag
    // needs its row at that position. Tags 0 and 20 have no text member; their null member
    // pointers are never used because the parse loop handles both tags before it calls keep.
    static const Field fields[] = {
        /* 0 */ {"VERSION", {0, 0, {1, 2}}, nullptr},
        /* 1 */ {"CARD_NUMBER", {0, 12, {}}, &EidIdentity::m_cardNumber},
        /* 2 */ {"CHIP_NUMBER", {0, 0, {16}}, &EidIdentity::m_chipNumber},
        /* 3 */ {"BEGIN_CARD_VALIDITY_DATE", {0, 0, {10}}, &EidIdentity::m_validityBegin},
        /* 4 */ {"END_CARD_VALIDITY_DATE", {0, 0, {10}}, &EidIdentity::m_validityEnd},
        /* 5 */ {"CARD_DELIVIRY_MUNICIPALITY", {0, 80, {}}, &EidIdentity::m_issuingMunicipality},
        /* 6 */ {"NATIONAL_NUMBER", {0, 0, {11}}, &EidIdentity::m_nationalNumber},
        /* 7 */ {"NAME", {0, 110, {}}, &EidIdentity::m_surname},
        /* 8 */ {"2FIRST_GIVEN_NAMES", {0, 95, {}}, &EidIdentity::m_firstNames},
        /* 9 */ {"FIRST_LETTER_3rd_NAME", {0, 3, {}}, &EidIdentity::m_thirdNameLetter},
        /* 10 */ {"NATIONALITY", {0, 85, {}}, &EidIdentity::m_nationality},
        /* 11 */ {"BIRTH_LOCATION", {0, 80, {}}, &EidIdentity::m_birthLocation},
        /* 12 */ {"BIRTH_DATE", {0, 0, {11, 12}}, &EidIdentity::m_birthDate},
        /* 13 */ {"SEX", {0, 0, {1}}, &EidIdentity::m_gender},
        /* 14 */ {"NOBLE_CONDITION", {0, 50, {}}, &EidIdentity::m_nobleCondition},
        /* 15 */ {"DOCUMENT_TYPE", {0, 0, {1, 2}}, &EidIdentity::m_documentType},
        /* 16 */ {"SPECIAL_STATUS", {0, 0, {1, 2}}, &EidIdentity::m_specialStatus},
        /* 17 */ {"HASH_PICTURE", {0, 0, {20, 32, 48}}, &EidIdentity::m_pictureHash},
        /* 18 */ {"DUPLICATE", {0, 0, {2}}, &EidIdentity::m_duplicate},
        /* 19 */ {"SPECIAL_ORGANISATION", {0, 1, {}}, &EidIdentity::m_specialOrganisation},
        /* 20 */ {"MEMBER_OF_FAMILY", {0, kAny, {}}, nullptr},
        /* 21 */ {"DATE_AND_COUNTRY_OF_PROTECTION", {0, 13, {}}, &EidIdentity::m_protection},
    };
    std::size_t position = 0;
    while (position < count) {
        const Element element = readElement(bytes, count, position);
        if (element.tag < std::size(fields)) {
            const Field& field = fields[element.tag];
            checkLength(field.name, field.lengths, element.length);
            if (element.tag == 0)
                m_version = number(element.value, element.length);
            else if (element.tag == 20)
                VUMO_LOG(trace) << "MEMBER_OF_FAMILY should be absent";
            else
                keep(this->*field.value, element.value, element.length);
        } else {
            VUMO_LOG(error) << "Unknown TAG " << element.tag << " length=" << element.length;
        }
        // Advances past header and value, also for unknown tags. The step is at least 2, so the
        // loop ends even when every element is empty.
        position += 2 + element.length;
    }
}

EidAddress::EidAddress(const unsigned char* bytes, std::size_t count)
{
    parse(bytes, count);
}

EidAddress::~EidAddress() = default;

void EidAddress::parse(const unsigned char* bytes, std::size_t count)
{
    m_version = 0;
    std::size_t position = 0;
    // The count >= 2 test keeps count - 1 from wrapping for an empty file. The loop needs two
    // bytes for a header, so a single leftover byte ends it quietly, whereas the identity parser
    // rejects such a byte as truncated.
    while (count >= 2 && position < count - 1) {
        const Element element = readElement(bytes, count, position);
        switch (element.tag) {
        case 0:
            // An empty version element is accepted here and leaves the version at 0; in the
            // identity file the same element fails the length check.
            if (element.length != 0) {
                checkLength("VERSION", {0, 0, {1, 2}}, element.length);
                m_version = number(element.value, element.length);
            }
            break;
        case 1:
            checkLength("STREET_AND_NUMBER", {0, 80, {}}, element.length);
            keep(m_street, element.value, element.length);
            break;
        case 2:
            checkLength("ZIP_CODE", {0, 6, {}}, element.length);
            keep(m_zipCode, element.value, element.length);
            break;
        case 3:
            checkLength("MUNICIPALITY", {0, 67, {}}, element.length);
            keep(m_municipality, element.value, element.length);
            break;
        default:
            VUMO_LOG(error) << "Unknown TAG [0x" << std::hex << element.tag << std::dec << "]";
            break;
        }
        position += 2 + element.length;
    }
}
