/*
 * Turns a raw card record into numbered display texts and copies the user's certificates from the
 * Windows store into per-user key folders. The display half reads fixed offsets, clamps the
 * lengths stored on the card and fills placeholders in language texts. The export half takes its
 * target folder from the registry, walks the certificates of one issuer and writes those not yet
 * present under a name made from the serial number. It returns no result; its log file tells what
 * happened to a certificate.
 */
#include "card_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cert_utils.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/private_files.h"
#include "win/folders.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/wincrypt.h"

using namespace win;

namespace quillbay {

namespace {

// Fields have a fixed width and may fill it without a terminator, so the length is capped: 13
// digits in a 13-byte field give all 13 characters.
std::string fieldText(const BYTE* record, std::size_t offset, std::size_t capacity)
{
    const char* start = reinterpret_cast<const char*>(record + offset);
    return std::string(start, strnlen(start, capacity));
}

DWORD dwordAt(const BYTE* record, std::size_t offset)
{
    DWORD value = 0;
    // memcpy avoids an unaligned read; the value is taken in the machine's own byte order.
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

WString number(long long value) { return utf8ToWide(std::to_string(value)); }

/// UTF-8 text of the card as UTF-16; empty when the bytes are not UTF-8.
WString fromCardUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call only measures. With an explicit length no terminator is counted, and invalid
    // bytes give 0 because of MB_ERR_INVALID_CHARS.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (needed <= 0)
        return {};
    WString wide(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), needed);
    return wide;
}

} // namespace

std::string CardInfoHex(const BYTE* bytes, std::size_t length)
{
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        out += digits;
        // The separator also follows a final full group: 16 bytes give 33 characters, 17 give 35.
        if ((i + 1) % 16 == 0)
            out += '_';
    }
    return out;
}

int EncodeBase64Text(const BYTE* bytes, std::size_t length, char* out, std::size_t outSize)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters per started group of three, plus the terminator: 256 bytes need 345. Too
    // small a buffer returns -1 with nothing written; otherwise the result is the length without
    // the terminator.
    const std::size_t needed = (length + 2) / 3 * 4 + 1;
    if (outSize < needed)
        return -1;
    std::size_t o = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < length ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < length ? bytes[i + 2] : 0;
        out[o++] = alphabet[b0 >> 2];
        out[o++] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        // Missing bytes count as 0 and their characters become '='. The single byte 0x4D gives
        // "TQ==".
        out[o++] = i + 1 < length ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[o++] = i + 2 < length ? alphabet[b2 & 63] : '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

// Arguments are used strictly in order and arrive as finished text. A lone '%', an unknown
// placeholder or one without a remaining argument is copied through unchanged.
WString FormatText(const WString& format, const std::vector<WString>& arguments)
{
    WString out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        // Width digits and size letters are skipped, not applied: "%5d" with "7" gives "7",
        // without padding.
        while (j < format.size() && (format[j] == u'l' || format[j] == u'h' || (format[j] >= u'0' && format[j] <= u'9')))
            ++j;
        if (j < format.size() && (format[j] == u's' || format[j] == u'd' || format[j] == u'u' || format[j] == u'i') &&
            next < arguments.size()) {
            out += arguments[next++];
            i = j;
            continue;
        }
        out += format[i];
    }
    return out;
}

std::vector<CardInfoField> CardInfoFields(const BYTE* record, const std::function<WString(int)>& text)
{
    // The offsets used below reach up to 1671 + 65, so the record must hold at least 1736 bytes.
    std::vector<CardInfoField> fields;
    auto add = [&](int control, int format, std::vector<WString> arguments) {
        fields.emplace_back(control, FormatText(text(format), arguments));
    };
    add(1060, 1414, {ansiToWide(fieldText(record, 1671, 65))});
    add(1019, 1403, {ansiToWide(fieldText(record, 22, 13))});
    add(1023, 1406, {number(record[1662])});
    // These three bytes are signed: 0xFF shows as -1, not 255.
    add(1024, 1408,
        {number(static_cast<signed char>(record[1658])), number(static_cast<signed char>(record[1659])),
         number(static_cast<signed char>(record[1660]))});
    WORD serial = 0;
    std::memcpy(&serial, record + 1664, sizeof serial);
    add(1025, 1407, {number(serial)});
    add(1020, 1404, {ansiToWide(fieldText(record, 35, 14))});
    const WString userName = fromCardUtf8(fieldText(record, 49, 25));
    // Without a readable user name the list ends here, and the key and issuer fields are left out.
    if (userName.empty())
        return fields;
    add(1021, 1405, {userName});

    // The key lengths come from the card: never more than the record holds.
    const DWORD userLength = std::min<DWORD>(dwordAt(record, 356), 256);
    // The length is in bytes and shown in bits: 256 becomes 2048.
    add(1026, 1409, {number(static_cast<long long>(userLength) * 8)});
    add(1028, 1411, {number(record[1656]), number(record[1657])});
    fields.emplace_back(1031, text(1412));
    char base64[kBase64OutputSize];
    fields.emplace_back(1035, utf8ToWide(CardInfoHex(record + 100, userLength)));
    // If the buffer is too small for the encoded key, the field is left out.
    if (EncodeBase64Text(record + 100, userLength, base64, sizeof base64) >= 0)
        fields.emplace_back(1036, utf8ToWide(base64));

    const WString caName = fromCardUtf8(fieldText(record, 74, 25));
    // Unlike the user name, a missing name here drops just its own line.
    if (!caName.empty())
        add(1033, 1413, {caName});
    // The key starts at 620, so the limit of 512 ends exactly at 1132, where this length is
    // stored. The user key fits the same way: 100 + 256 = 356.
    const DWORD caLength = std::min<DWORD>(dwordAt(record, 1132), 512);
    add(1034, 1409, {number(static_cast<long long>(caLength) * 8)});
    fields.emplace_back(1038, text(1412));
    fields.emplace_back(1037, utf8ToWide(CardInfoHex(record + 620, caLength)));
    if (EncodeBase64Text(record + 620, caLength, base64, sizeof base64) >= 0)
        fields.emplace_back(1039, utf8ToWide(base64));
    return fields;
}

bool IsKeyFolderUserId(const std::string& userId)
{
    if (userId.size() != 13)
        return false;
    // Plain digits exclude dots and separators, so the id stays a single folder name when it is
    // joined to a path.
    for (char c : userId) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string SerialFileName(const BYTE* serialLittleEndian, DWORD length)
{
    std::string name;
    char digits[3];
    // The serial number is stored lowest byte first and is written from the end: 01 A2 03 becomes
    // "03a201.cer". Counting down to 1 keeps the unsigned index from wrapping, and length 0 gives
    // ".cer".
    for (DWORD i = length; i > 0; --i) {
        std::snprintf(digits, sizeof digits, "%02x", serialLittleEndian[i - 1]);
        name += digits;
    }
    return name + ".cer";
}

void ExportOwnCertificates()
{
    namespace fs = std::filesystem;
    // The older suite's last installation.
    DWORD last = 0;
    if (!ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, kReinstallKey, "Last", &last, 0))
        return;
    bool haveRoot = false;
    std::string root = ReadText(HKEY_LOCAL_MACHINE, std::string(kReinstallKey) + "\\" + std::to_string(last), "Root",
                                nullptr, &haveRoot);
    if (!haveRoot)
        return;
    // The parts appended below start with a backslash, so one at the end of the root is removed to
    // avoid doubling it.
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    const char letter = toUpperAscii(SuiteEnvironment()) == "BETA" ? 'b' : 'p';
    const std::string folder = root + "\\Data\\Keys\\ZorX509" + letter + "\\";

    bool haveLogDir = false;
    std::string logDir = ReadText(HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", nullptr, &haveLogDir);
    if (!haveLogDir) {
        char windows[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, MAX_PATH);
        // Ends in a backslash because the log file's name is appended directly.
        logDir = std::string(windows) + "\\Logs\\";
    }
    std::error_code ec;
    // The log and its folder are the user's alone, whatever the umask.
    win::makeUserFolder(hostPath(logDir));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(
        win::openPrivateStream(hostPath(logDir + "WqzCertificateUpdate.log"), "a"), &std::fclose);
    // The log is optional: if it could not be opened, the export goes on without it.
    auto write = [&log](const std::string& text) {
        if (log)
            std::fputs(text.c_str(), log.get());
    };
    const std::time_t now = std::time(nullptr);
    char when[32] = {};
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", std::localtime(&now));
    write("Refresh of directory <" + folder + "> on " + when + "\n");

    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (!store)
        return;
    const WString issuer = u"Zorvak Certification Authority";
    PCCERT_CONTEXT cert = nullptr;
    // Passing the previous context back lets the search free it, so the continue statements below
    // leak nothing. Leaving the loop early would require freeing the current context by hand.
    while ((cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_STR_W, issuer.c_str(),
                                              cert)) != nullptr) {
        char* item = nullptr;
        const int size = GetZorInfoItem(cert->pCertInfo, 2, &item);
        // The text is copied before the item is freed; a missing or empty item gives an empty id,
        // and that certificate is skipped without a log line.
        const std::string userId = size > 0 && item ? item : "";
        std::free(item);
        if (userId.empty())
            continue;
        write("UID <" + userId + ">: ");
        // The user id comes from the certificate: only a plain 13-digit id may name a folder.
        if (!IsKeyFolderUserId(userId)) {
            write("not a valid user id!\n");
            continue;
        }
        const std::string userFolder = folder + userId;
        // Folders are not created here, so a user without one is logged and skipped. The
        // error_code overload returns false instead of throwing.
        if (!fs::is_directory(hostPath(userFolder), ec)) {
            write("not found!\n");
            continue;
        }
        const std::string fileName = SerialFileName(cert->pCertInfo->SerialNumber.pbData,
                                                    cert->pCertInfo->SerialNumber.cbData);
        write("certificate <" + fileName + "> ");
        const fs::path file = hostPath(userFolder + "\\" + fileName);
        // Presence is judged by the serial-number name alone; an existing file is neither compared
        // nor overwritten.
        if (fs::exists(file, ec)) {
            write("already present\n");
            continue;
        }
        write("installed\n");
        if (std::FILE* out = win::openPrivateStream(file, "wb")) {
            std::fwrite(cert->pbCertEncoded, 1, cert->cbCertEncoded, out);
            std::fclose(out);
        }
    }
    CertCloseStore(store, 0);
}

} // namespace quillbay
