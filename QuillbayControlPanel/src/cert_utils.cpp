/*
 * Reads text items out of the certificate extension with a given OID, and holds three independent
 * helpers: a provider lookup, a date-picture translation and a bounds-checked DER header reader.
 * The extension reader decodes twice, first the outer sequence and then one element of it, and
 * hands the caller a malloc'ed string. The DER reader moves the caller's cursor and allocates
 * nothing.
 */
#include "cert_utils.h"

#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "win/errors.h"

using namespace win;

namespace quillbay {

int GetZorInfoItem(const CERT_INFO* info, int index, char** place)
{
    if (!info || !place)
        return 0;
    // searched from the last extension, as the certificate's later entries win
    const CERT_EXTENSION* extension = nullptr;
    for (DWORD i = info->cExtension; i > 0; --i) {
        if (info->rgExtension[i - 1].pszObjId && std::strcmp(info->rgExtension[i - 1].pszObjId, kZorInfoOid) == 0) {
            extension = &info->rgExtension[i - 1];
            break;
        }
    }
    if (!extension)
        return 0;
    // The index is judged by its low 16 bits, so 32768 reads as -32768 and gives 0; the full value
    // is still compared with the element count below.
    if (static_cast<std::int16_t>(index) < 0)
        return 0;
    CRYPT_SEQUENCE_OF_ANY* sequence = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_SEQUENCE_OF_ANY, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &sequence, &size))
        return 0;
    int result = 0;
    if (static_cast<DWORD>(index) < sequence->cValue) {
        // The element read as an octet string gives its content bytes whatever its string type;
        // the element is copied so the decoded sequence stays as it came.
        const CRYPT_DER_BLOB& element = sequence->rgValue[index];
        std::vector<BYTE> copy(element.pbData, element.pbData + element.cbData);
        if (!copy.empty()) {
            // Overwriting the tag leaves length and content alone: 0C 03 41 42 43 becomes 04 03 41
            // 42 43, decodes to ABC and makes the function return 4.
            copy[0] = 0x04;
            CRYPT_DATA_BLOB* octets = nullptr;
            DWORD octetSize = 0;
            if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, copy.data(), static_cast<DWORD>(copy.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &octets, &octetSize)) {
                auto* text = static_cast<char*>(std::malloc(octets->cbData + 1));
                if (!text) {
                    result = -1;
                } else {
                    std::memcpy(text, octets->pbData, octets->cbData);
                    text[octets->cbData] = '\0';
                    // The old text is released once its replacement is complete, so a result of 0
                    // or -1 leaves *place as it was. On entry it must hold null or a malloc'ed
                    // pointer.
                    std::free(*place);
                    *place = text;
                    result = static_cast<int>(octets->cbData + 1);
                }
                LocalFree(octets);
            }
        }
    }
    LocalFree(sequence);
    return result;
}

std::string ProviderDllForName(const std::string& displayName)
{
    struct Row {
        const char* name;
        const char* library;
    };
    static const Row table[] = {
        {"Zorvak SC Cryptographic Provider 2", "zorvak_sc_csp2.dll"},
        {"Zorvak SC Cryptographic Provider 3", "zorvak_sc_csp3.dll"},
        {"Zorvak Soft Cryptographic Provider", "zorvak_soft_csp.dll"},
        {"Zorvak PIN-pad Cryptographic Provider", "zorvak_pp_csp.dll"},
    };
    // The match is exact, case included; provider 1 has no row and gets its library from the
    // fallback.
    for (const Row& row : table) {
        if (displayName == row.name)
            return row.library;
    }
    return "zorvak_sc_csp1.dll";
}

std::string DateFormatToStrftime(const std::string& picture)
{
    std::string out;
    for (std::size_t i = 0; i < picture.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(picture[i])));
        if (c != 'd' && c != 'm' && c != 'y') {
            out += picture[i++];
            continue;
        }
        // A run of one letter, in either case, becomes one conversion chosen by its length:
        // dd.MM.yyyy gives %d.%m.%Y.
        std::size_t run = 0;
        while (i + run < picture.size() && std::tolower(static_cast<unsigned char>(picture[i + run])) == c)
            ++run;
        i += run;
        static const char* const shortForms[] = {"%d", "%m", "%y"};
        static const char* const threeForms[] = {"%a", "%b", "%Y"};
        static const char* const longForms[] = {"%A", "%B", "%Y"};
        const int which = c == 'd' ? 0 : c == 'm' ? 1 : 2;
        out += run <= 2 ? shortForms[which] : run == 3 ? threeForms[which] : longForms[which];
    }
    return out;
}

long DerReadHeader(const BYTE** cursor, const BYTE* end, BYTE* tag)
{
    const BYTE* p = *cursor;
    if (end - p < 2)
        return -1;
    *tag = p[0];
    std::size_t length = p[1];
    p += 2;
    // In the long form the low seven bits count the length bytes that follow: 82 01 0A means 256 +
    // 10 = 266. A count of zero, the indefinite form, is refused, and three bytes cap the length
    // at 16777215.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 3 || static_cast<std::size_t>(end - p) < count)
            return -1;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    // The cursor moves after this test, so a failed read leaves it in place, although *tag may
    // already be written.
    if (static_cast<std::size_t>(end - p) < length)
        return -1;
    *cursor = p;
    return static_cast<long>(length);
}

} // namespace quillbay
