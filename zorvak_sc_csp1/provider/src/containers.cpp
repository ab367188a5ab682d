/*
 * Takes container names apart, checks them and finds the certificate in the current user's MY
 * store that belongs to one. SplitContainerPath cuts the name out of a path that may also carry a
 * reader, IsValidContainerName judges it by length, leading digit and check digits, and
 * FindContainerCertificate walks the store for a match. The functions share no state, but the
 * order matters: the search compares fixed positions of the name, so it expects one that
 * IsValidContainerName has accepted.
 */
#include "zorvak/csp/containers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "win/errors.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/chain_check.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

/// The 12 characters of the certificate's serial-number extension.
bool subjectSerialNumber(PCCERT_CONTEXT cert, char out[13])
{
    return GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, out) == 0;
}

/// The third element of the ZorInfo extension (the subject's user id); false when the
/// certificate has none.
bool zorInfoUserId(PCCERT_CONTEXT cert, std::string& userId)
{
    char third[ZORINFO_THIRD_SIZE] = {};
    userId.clear();
    if (GetZorInfoFromCert(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, nullptr, nullptr, third) != 0)
        return false;
    userId = third;
    return true;
}

/// Lower-case hexadecimal of the serial number, most significant byte first, when it has at
/// most 6 bytes; else an empty text.
std::string serialText(PCCERT_CONTEXT cert)
{
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    // Six bytes give 12 hexadecimal digits, the length of the serial part in a 26-character name;
    // a longer serial could not match and yields an empty text.
    if (serial.cbData > 6)
        return {};
    std::string text;
    char hex[3];
    // CryptoAPI keeps the serial number least significant byte first, so the loop runs backwards:
    // the bytes 02 01 become "0102".
    for (DWORD i = serial.cbData; i > 0; --i) {
        std::snprintf(hex, sizeof hex, "%02x", serial.pbData[i - 1]);
        text += hex;
    }
    return text;
}

/// Whether the certificate's key-provider information names this provider and the container.
bool namesContainer(PCCERT_CONTEXT cert, const char* containerName)
{
    DWORD size = 0;
    // The first call only asks for the size. A certificate without key-provider information fails
    // here and simply does not match.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        TraceFailedCallIgnored("CertGetCertificateContextProperty", GetLastError());
        return false;
    }
    std::vector<BYTE> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        TraceOutOfMemory();
        return false;
    }
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
        TraceFailedCallIgnored("CertGetCertificateContextProperty", GetLastError());
        return false;
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!info->pwszProvName || !info->pwszContainerName)
        return false;
    // The cuts are compared as they stand. Valid container names have at most 26 characters, so a
    // longer stored name cut to 31 cannot become equal to one.
    std::string provider = wideToAnsi(WStringView(info->pwszProvName)).substr(0, 63);
    std::string container = wideToAnsi(WStringView(info->pwszContainerName)).substr(0, 31);
    return provider == PROVIDER_NAME && container == containerName;
}

} // namespace

// Returns 1 when the last two digits equal the number before them modulo 97. For "400000000039"
// the body is 4000000000, whose remainder is 39, so it passes.
int CheckMod97(const char* text, DWORD expectedLength)
{
    if (!text)
        return 0;
    std::size_t length = std::strlen(text);
    if (length != expectedLength || length < 3)
        return 0;
    // Zero has remainder 0 and would otherwise pass with the check digits 00.
    if (std::strtoull(text, nullptr, 10) == 0)
        return 0;
    std::string body(text, length - 2);
    unsigned long long number = std::strtoull(body.c_str(), nullptr, 10);
    unsigned long long check = std::strtoull(text + length - 2, nullptr, 10);
    // A remainder of 0 may be written as 97 or as 00; both are accepted.
    if (check == 97)
        check = 0;
    return number % 97 == check ? 1 : 0;
}

bool IsValidContainerName(const char* name)
{
    if (!name)
        return false;
    std::size_t length = std::strlen(name);
    if (length == 12)
        return std::strchr("4678", name[0]) && name[0] != '\0' && CheckMod97(name, 12);
    if (length == 13)
        return name[0] == '5' && CheckMod97(name, 13);
    // The long form holds the 13-character user part at index 0 and a 12-character serial at index
    // 14, with one separating character between them. The user part must pass the same check as a
    // 13-character name.
    if (length == 26) {
        if (name[0] != '5' || name[14] != '2')
            return false;
        char user[14];
        std::memcpy(user, name, 13);
        user[13] = '\0';
        if (!CheckMod97(user, 13))
            return false;
        char serial[13];
        std::memcpy(serial, name + 14, 12);
        serial[12] = '\0';
        return std::strtoull(serial, nullptr, 10) > 0;
    }
    return false;
}

// The name is what follows the last backslash and the reader is what stands between the last two:
// "\\.\Reader 1\400000000039" gives "Reader 1" and "400000000039". A null text succeeds with both
// results empty; a part that does not fit its buffer gives false.
bool SplitContainerPath(const char* text, char* name, std::size_t nameSize, char* reader, std::size_t readerSize)
{
    if (!name || !reader || nameSize == 0 || readerSize == 0)
        return false;
    name[0] = '\0';
    reader[0] = '\0';
    if (!text)
        return true;
    const char* last = std::strrchr(text, '\\');
    const char* nameStart = last ? last + 1 : text;
    if (std::strlen(nameStart) + 1 > nameSize)
        return false;
    std::strcpy(name, nameStart);
    if (!last)
        return true;
    const char* previous = nullptr;
    for (const char* p = text; p < last; ++p) {
        if (*p == '\\')
            previous = p;
    }
    // With a single backslash the text before it is not taken as a reader, which stays empty.
    if (!previous)
        return true;
    std::size_t readerLength = static_cast<std::size_t>(last - previous - 1);
    if (readerLength + 1 > readerSize)
        return false;
    std::memcpy(reader, previous + 1, readerLength);
    reader[readerLength] = '\0';
    return true;
}

// Returns 1 with a malloc'ed copy that the caller must free, or 0 with the outputs untouched. The
// first match in store order wins; userId may be null.
int FindContainerCertificate(const char* containerName, BYTE** der, DWORD* length, char* userId,
                             std::size_t userIdSize)
{
    if (!containerName || !der || !length)
        return 0;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "MY");
    if (!store) {
        TraceFailedCall("CertOpenStore CERT_STORE_PROV_SYSTEM (\"MY\")", GetLastError());
        return 0;
    }
    std::size_t nameLength = std::strlen(containerName);
    int found = 0;
    PCCERT_CONTEXT cert = nullptr;
    // Each enumeration call frees the context passed to it, so continue leaks nothing. Testing
    // found first keeps the matching context from being passed on and freed; it is released after
    // the loop.
    while (!found && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        std::string serial = serialText(cert);
        if (!namesContainer(cert, containerName))
            continue;
        std::string user;
        // A 12-character name is compared with the card id, and the user id is then optional.
        // Other lengths need the user id to begin with the name's first 13 characters, and the
        // 26-character form also needs the serial to match.
        if (nameLength == 12) {
            char cardId[13];
            if (!subjectSerialNumber(cert, cardId) || std::strcmp(cardId, containerName) != 0)
                continue;
            zorInfoUserId(cert, user);
        } else {
            if (!zorInfoUserId(cert, user) || user.size() < 13 || user.compare(0, 13, containerName, 13) != 0)
                continue;
            if (nameLength == 26 && serial != std::string(containerName + 14, 12))
                continue;
        }
        auto* copy = static_cast<BYTE*>(std::malloc(cert->cbCertEncoded));
        if (!copy) {
            TraceOutOfMemory();
            break;
        }
        std::memcpy(copy, cert->pbCertEncoded, cert->cbCertEncoded);
        *der = copy;
        *length = cert->cbCertEncoded;
        if (userId && userIdSize > 0)
            ZOR_Utl_StrCopyN(user.c_str(), userId, static_cast<DWORD>(userIdSize));
        found = 1;
    }
    if (cert)
        CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    if (!found)
        TraceErrorF("No certificate that matches container %s", containerName);
    return found;
}
