// The [VKT] items of a registration request: the machine, its readers, the card and the installed
// software.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/session.h"
#include "win/version.h"
#include "win/winscard.h"
#include "win/wscapi.h"
#include "zorvak/agent_probe.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"
#include "zorvak/mac_addresses.h"
#include "zorvak/proxy.h"

using namespace win;

namespace {

constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
// Counts the terminating NUL, so BuildInfo lets the joined text grow to 2047 characters at most.
constexpr std::size_t kInfoBuffer = 2048;
/// Written at every log level.
constexpr int kLogNotice = 1;

// Gives an empty string for a missing key or value, a type that is not text, and data that does
// not fit the 1023 bytes offered, so a caller cannot tell these cases apart; keyHasValue answers
// the narrower question of existence. REG_EXPAND_SZ text comes back with its variables unexpanded.
// Longer text is cut to maxLength, not refused.
std::string readString(HKEY root, const char* keyPath, const char* valueName, std::size_t maxLength)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    char value[1024] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    std::string text(value, strnlen(value, size));
    if (text.size() > maxLength)
        text.resize(maxLength);
    return text;
}

// Passes no buffer, so only the existence of the value is tested: an empty value or one of a
// non-text type still counts.
bool keyHasValue(HKEY root, const char* keyPath, const char* valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Joins the parts with colons and drops an empty or null part together with its colon: name "R",
// firmware "ZO12" and serial "0123456789" give "R:ZO12:0123456789", and without both facts just
// "R".
std::string readerItem(const std::string& name, const char* firmware, const char* serial)
{
    std::string item = name;
    if (firmware != nullptr && firmware[0] != '\0')
        item += std::string(":") + firmware;
    if (serial != nullptr && serial[0] != '\0')
        item += std::string(":") + serial;
    return item;
}

/// The system's other readers with their ZUZ8201 facts, in the order the service lists them. False
/// when they could not be listed (no context, or a listing that failed or is not a proper list).
bool otherReaders(const char* cardReader, const GcLogHandler* log, std::vector<std::string>& items)
{
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        GcLog(log, GC_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX", "SCardEstablishContext",
              static_cast<unsigned long>(static_cast<DWORD>(rc)));
        return false;
    }
    constexpr DWORD kListSize = 2581;
    // Two zero bytes more than the service is told about, so the walk over the names meets an end
    // even when the list fills the whole size.
    std::vector<char> names(kListSize + 2, '\0');
    DWORD length = kListSize;
    rc = SCardListReadersA(context, nullptr, names.data(), &length);
    bool complete = true;
    if (rc != SCARD_S_SUCCESS) {
        GcLog(log, GC_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX", "SCardListReaders",
              static_cast<unsigned long>(static_cast<DWORD>(rc)));
        complete = false;
    } else if (length < 2 || length > kListSize || names[length - 1] != '\0' || names[length - 2] != '\0') {
        // A proper list ends in two NULs, the last name's own and the list's. The length tests
        // come first in the condition because they keep the two index expressions inside the
        // buffer.
        GcLog(log, GC_LOG_ERROR, "Invalid output from SCardListReaders");
        complete = false;
    } else {
        // Each step skips one name and its NUL; the empty name at the end stops the loop. The
        // names A and B, each with its NUL, plus one more NUL yield A and then B.
        for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
            const std::string reader(name, strnlen(name, 128));
            if (cardReader != nullptr && reader == cardReader)
                continue;
            char firmware[17] = {};
            char serial[17] = {};
            const int found = p_get_zor_reader_info_with_ctx(context, reader.c_str(), firmware, serial);
            // Only 1 means the reader was identified. With 0 (another model) or -1 (no connection,
            // for instance no card inserted) the reader is still reported, by its bare name.
            if (found == 1) {
                items.push_back(readerItem(reader, firmware, serial));
            } else {
                GcLog(log, GC_LOG_TRACE, "p_get_zor_reader_info_with_ctx returned %d for the reader %s", found,
                      reader.c_str());
                items.push_back(reader);
            }
        }
    }
    SCardReleaseContext(context);
    return complete;
}

std::string hexSerial(const char* entry)
{
    return std::string(entry, strnlen(entry, 12));
}

} // namespace

// Both texts are emptied first because a platform id other than NT or 9x still returns 0 and then
// leaves them empty. Text that exceeds its buffer is cut by snprintf without an error.
int GetWindowsInfo(char* shortText, std::size_t shortSize, char* longText, std::size_t longSize)
{
    if (shortSize > 0)
        shortText[0] = '\0';
    if (longSize > 0)
        longText[0] = '\0';
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)))
        return GC_ERR_WINDOWS_VERSION;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        std::snprintf(shortText, shortSize, "NT");
        std::snprintf(longText, longSize, "Windows NT %lu.%lu Build %lu %s", (unsigned long)info.dwMajorVersion,
                      (unsigned long)info.dwMinorVersion, (unsigned long)info.dwBuildNumber, info.szCSDVersion);
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // On 9x the build number packs three fields: 0x040A08AE splits into 4, 10 and 0x08AE,
        // shown as 4.10.2222.
        const DWORD build = info.dwBuildNumber;
        std::snprintf(shortText, shortSize, "9x");
        std::snprintf(longText, longSize, "Windows 9x Build %lu.%lu.%lu %s", (unsigned long)((build >> 24) & 0xFF),
                      (unsigned long)((build >> 16) & 0xFF), (unsigned long)(build & 0xFFFF), info.szCSDVersion);
    }
    return 0;
}

// Works in three stages: load the version block, read its first language and code page pair, then
// use that pair to name the string to fetch. Failure at any stage leaves the output empty and
// returns GC_ERR_FILE_VERSION; the callers here then put "UNKNOWN" in its place.
int GetFileVersionString(const char* fileName, char* out, std::size_t size, const GcLogHandler* log)
{
    if (size > 0)
        out[0] = '\0';
    DWORD handle = 0;
    const DWORD infoSize = GetFileVersionInfoSizeA(fileName, &handle);
    if (infoSize == 0) {
        GcLog(log, GC_LOG_TRACE, "Error 0x%08lx from GetFileVersionInfoSize(%s).", (unsigned long)GetLastError(),
              fileName);
        return GC_ERR_FILE_VERSION;
    }
    std::vector<BYTE> block(infoSize);
    if (!GetFileVersionInfoA(fileName, handle, infoSize, block.data())) {
        GcLog(log, GC_LOG_TRACE, "No version information found in %s.", fileName);
        return GC_ERR_FILE_VERSION;
    }
    void* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || length < 4) {
        GcLog(log, GC_LOG_TRACE, "No translation information found in %s.", fileName);
        return GC_ERR_FILE_VERSION;
    }
    WORD pair[2];
    std::memcpy(pair, translation, sizeof pair);
    char path[64];
    // The pair 0x0409, 0x04B0 becomes \StringFileInfo\040904B0\FileVersion, 36 characters, well
    // inside the 64-byte buffer.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04X%04X\\FileVersion", pair[0], pair[1]);
    void* text = nullptr;
    if (!VerQueryValueA(block.data(), path, &text, &length) || text == nullptr) {
        GcLog(log, GC_LOG_TRACE, "No file version information found in %s.", fileName);
        return GC_ERR_FILE_VERSION;
    }
    std::snprintf(out, size, "%s", static_cast<const char*>(text));
    return 0;
}

namespace {

/// Loads a library from the folder of CSPPath (else by its bare name).
HMODULE loadFromCspPath(const char* name, const GcLogHandler* log, char* path, std::size_t pathSize)
{
    // The limit leaves room for a backslash and the name within 260 characters: for the 18
    // characters of zorvak_sc_csp1.dll the folder may have 241, and 241 + 1 + 18 = 260.
    std::string folder = readString(HKEY_LOCAL_MACHINE, kSuiteKey, "CSPPath", 260 - std::strlen(name) - 1);
    std::string full = name;
    if (!folder.empty()) {
        if (folder.back() != '\\')
            folder += '\\';
        full = folder + name;
    }
    std::snprintf(path, pathSize, "%.260s", full.c_str());
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr)
        GcLog(log, GC_LOG_ERROR, "Failed call to LoadLibrary (\"%s\")", path);
    return module;
}

// The return code is looked at first because a failed query leaves no meaningful health value; a
// number outside 0 to 3 becomes UNKNOWN.
const char* healthText(LONG rc, int health)
{
    if (rc != S_OK)
        return "ERROR";
    switch (health) {
    case 0: return "GOOD";
    case 1: return "NOTMONITORED";
    case 2: return "POOR";
    case 3: return "SNOOZE";
    default: return "UNKNOWN";
    }
}

} // namespace

int GetSecurityCenterInfo(char* out, std::size_t size)
{
    // The order here must match the order of the labels in the format string below, since the
    // values are paired with them by position alone.
    static const DWORD classes[7] = {WSC_SECURITY_PROVIDER_SERVICE,
                                     WSC_SECURITY_PROVIDER_USER_ACCOUNT_CONTROL,
                                     WSC_SECURITY_PROVIDER_FIREWALL,
                                     WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS,
                                     WSC_SECURITY_PROVIDER_ANTIVIRUS,
                                     WSC_SECURITY_PROVIDER_ANTISPYWARE,
                                     WSC_SECURITY_PROVIDER_INTERNET_SETTINGS};
    const char* values[7];
    HMODULE library = LoadLibraryA("wscapi.dll");
    auto query = library != nullptr
                     ? procAddress<WscGetSecurityProviderHealthFn>(library, "WscGetSecurityProviderHealth")
                     : nullptr;
    for (int i = 0; i < 7; ++i) {
        if (query == nullptr) {
            values[i] = "Not applicable";
            continue;
        }
        // Starts outside the known range, so a call that succeeds without storing a value is
        // reported as UNKNOWN and not as GOOD.
        auto health = static_cast<WSC_SECURITY_PROVIDER_HEALTH>(-1);
        const LONG rc = query(classes[i], &health);
        values[i] = healthText(rc, health);
    }
    if (library != nullptr)
        FreeLibrary(library);
    const int n = std::snprintf(out, size,
                                "WSCSERVICE=%s\r\nUAC=%s\r\nFIREWALL=%s\r\nAUTOUPDATE=%s\r\nANTIVIRUS=%s\r\n"
                                "ANTISPYWARE=%s\r\nINTERNETSETTINGS=%s",
                                values[0], values[1], values[2], values[3], values[4], values[5], values[6]);
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

// Returns -1 for buffers that cannot hold the results, 0 when the reader is not recognised and 1
// when it is. The name is tested before any command is sent, so escape commands go only to readers
// whose name contains ZUZ8201. A result of 1 does not promise a serial number: it stays empty when
// the second command fails.
int DetectZuz8201Reader(ULONG_PTR cardHandle, const char* readerName, char* firmware, std::size_t firmwareSize,
                        char* serial, std::size_t serialSize)
{
    if (firmware == nullptr || serial == nullptr || firmwareSize < 5 || serialSize < 11)
        return -1;
    firmware[0] = '\0';
    serial[0] = '\0';
    if (readerName == nullptr || std::strstr(readerName, "ZUZ8201") == nullptr)
        return 0;
    const BYTE identify[5] = {0x03, 0x00, 0x00, 0x00, 0x00};
    BYTE answer[256] = {};
    DWORD length = 0;
    // The reply must be six bytes, 0x81 0x04 and then four characters that begin with ZO; anything
    // else counts as a different reader.
    if (SCardControl(static_cast<SCARDHANDLE>(cardHandle), IOCTL_CCID_ESCAPE, identify, sizeof identify, answer,
                     sizeof answer, &length) != SCARD_S_SUCCESS ||
        length != 6 || answer[0] != 0x81 || answer[1] != 0x04 || answer[2] != 'Z' || answer[3] != 'O')
        return 0;
    // The four characters from offset 2 are the firmware text, with ZO included: a reply ending in
    // 'Z' 'O' '1' '2' gives "ZO12".
    std::memcpy(firmware, answer + 2, 4);
    firmware[4] = '\0';
    const BYTE serialCommand[5] = {0x09, 0x00, 0x00, 0x00, 0x00};
    length = 0;
    if (SCardControl(static_cast<SCARDHANDLE>(cardHandle), IOCTL_CCID_ESCAPE, serialCommand, sizeof serialCommand,
                     answer, sizeof answer, &length) == SCARD_S_SUCCESS &&
        length == 15) {
        std::memcpy(serial, answer + 5, 10);
        serial[10] = '\0';
    }
    return 1;
}

// The caller must supply 17 bytes for the firmware and 11 for the serial number, since no sizes
// are passed. -1 means the reader's name fits but no connection could be made; 0 and 1 come from
// DetectZuz8201Reader or, for 0, from the name test.
int p_get_zor_reader_info_with_ctx(ULONG_PTR context, const char* readerName, char* firmware17, char* serial11)
{
    firmware17[0] = '\0';
    serial11[0] = '\0';
    if (readerName == nullptr || std::strstr(readerName, "ZUZ8201") == nullptr)
        return 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(static_cast<SCARDCONTEXT>(context), readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card,
                      &protocol) != SCARD_S_SUCCESS)
        return -1;
    const int rc = DetectZuz8201Reader(card, readerName, firmware17, 17, serial11, 11);
    // SCARD_LEAVE_CARD ends the connection without resetting or ejecting the card, which other
    // programs may be using through their own shared connections.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return rc;
}

namespace {

/// The items after OSDETAILS, in the order the service reads them. The section ends early,
/// without the items that would follow, when the computer's name cannot be read and when the
/// smart-card service cannot list the readers.
void sectionItems(const GCCardDataStruct* card, const char* certSerials, const GcLogHandler* log, KRNConfig* params,
                  std::vector<std::string>& items)
{
    char computer[32] = {};
    DWORD computerSize = sizeof computer;
    if (!GetComputerNameA(computer, &computerSize)) {
        // The item stays, without a value, and ends the section.
        GcLog(log, GC_LOG_ERROR, "GetComputerNameA failed last error %d", static_cast<int>(GetLastError()));
        items.push_back("COMPUTERNAME=");
        return;
    }
    items.push_back(std::string("COMPUTERNAME=") + computer);
    std::string ie = readString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "svcVersion", 32);
    // The value "version" is consulted only when svcVersion does not exist. A svcVersion that
    // exists but yields no text leads to UNKNOWN instead.
    if (ie.empty() && !keyHasValue(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "svcVersion"))
        ie = readString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "version", 32);
    items.push_back("IEVERSION=" + (ie.empty() ? std::string("UNKNOWN") : ie));
    // The card's own reader takes the item READERNAME without a number and the others then count
    // from READERNAME_1; with no reader name on the card they count from READERNAME_2.
    int readerNumber = 2;
    if (card->readerName[0] != '\0') {
        GcLog(log, GC_LOG_TRACE, ">> Rdrname found in GetCertificate");
        if (card->readerFirmware[0] != '\0')
            GcLog(log, GC_LOG_TRACE, ">> Firmware found in GetCertificate");
        if (card->readerSerial[0] != '\0')
            GcLog(log, GC_LOG_TRACE, ">> serial number found in GetCertificate");
        items.push_back("READERNAME=" + readerItem(card->readerName, card->readerFirmware, card->readerSerial));
        readerNumber = 1;
    }
    // Readers that cannot be listed (no smart-card service, a failed or broken listing) end the
    // section after the card's own reader.
    std::vector<std::string> others;
    if (!otherReaders(card->readerName[0] != '\0' ? card->readerName : nullptr, log, others))
        return;
    for (const std::string& reader : others)
        items.push_back("READERNAME_" + std::to_string(readerNumber++) + "=" + reader);
    if (card->cardSerial[0] != '\0')
        items.push_back(std::string("CARDSN=") + card->cardSerial);
    items.push_back(std::string("CARDID=") + (card->cardId[0] != '\0' ? card->cardId : "UNKNOWN"));
    char version[64] = "UNKNOWN";
    char path[261] = {};
    if (HMODULE self = loadFromCspPath("zorvak_sc_csp1.dll", log, path, sizeof path)) {
        if (GetFileVersionString(path, version, sizeof version, log) != 0)
            std::snprintf(version, sizeof version, "UNKNOWN");
        FreeLibrary(self);
    }
    items.push_back(std::string("VKTVER=") + version);
    items.push_back(std::string("CSPVER=") + version);
    items.push_back(std::string("CSPNAME=") + kGcProviderName);
    MacAddressEntry* macs = nullptr;
    DWORD macCount = 0;
    char* macMessage = nullptr;
    if (GetMacAddresses(&macs, &macCount, &macMessage) != 0) {
        GcLog(log, kLogNotice, "Failed call to GetMacAddresses: %.160s\n",
              macMessage != nullptr ? macMessage : "");
    } else if (macCount == 0) {
        GcLog(log, kLogNotice, "Unable to generate the MACADDR_1 item (no network adapter found).");
    } else {
        for (DWORD i = 0; i < macCount; ++i) {
            std::string text;
            // The second bound keeps a reported length beyond the address field from reading past
            // it. Bytes 00 1A 2B give "00-1A-2B".
            for (std::uint32_t b = 0; b < macs[i].length && b < sizeof macs[i].address; ++b) {
                char hex[4];
                std::snprintf(hex, sizeof hex, b == 0 ? "%02X" : "-%02X", macs[i].address[b]);
                text += hex;
            }
            items.push_back("MACADDR_" + std::to_string(i + 1) + "=" + text);
        }
    }
    std::free(macs);
    std::free(macMessage);
    for (const char* library : {"crypt32.dll", "capicom.dll"}) {
        char libraryVersion[64];
        if (GetFileVersionString(library, libraryVersion, sizeof libraryVersion, log) != 0)
            std::snprintf(libraryVersion, sizeof libraryVersion, "UNKNOWN");
        items.push_back(std::string(library) + "=" + libraryVersion);
    }
    if (certSerials != nullptr) {
        int n = 1;
        // The serials lie 13 bytes apart, 12 characters and a NUL, and an entry that starts with
        // NUL ends the list. The caller must supply that final empty entry, as no count is passed.
        for (const char* entry = certSerials; entry[0] != '\0'; entry += 13)
            items.push_back("UserCid_" + std::to_string(n++) + "=" + hexSerial(entry));
    }
    const struct {
        const char* item;
        const char* value;
    } editions[] = {{"CLMSI", "Setup version"},
                    {"HarnikMSI", "Setup version Harnik"},
                    {"VOSKMSI", "VOSK Setup version"},
                    {"GRESKMSI", "Setup version GRESK"}};
    for (const auto& edition : editions) {
        if (keyHasValue(HKEY_LOCAL_MACHINE, kSuiteKey, edition.value))
            items.push_back(std::string(edition.item) + "=" +
                            readString(HKEY_LOCAL_MACHINE, kSuiteKey, edition.value, 32));
    }
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    items.push_back(width == 0 || height == 0 ? std::string("SCREENRES=unknown")
                                              : "SCREENRES=" + std::to_string(width) + "/" + std::to_string(height));
    const struct {
        const char* item;
        int (*read)();
    } options[] = {{"EMPTYCACHEONCLOSE", IEOptionCacheFlush},
                   {"DONTSAVESSLPAGES", IEOptionCachePages},
                   {"USEPROXYHTTP11", IEOptionProxyHttp11}};
    for (const auto& option : options) {
        const int value = option.read();
        if (value == 0 || value == 1)
            items.push_back(std::string(option.item) + "=" + std::to_string(value));
    }
    if (params != nullptr && KRNConfig_isFlagBit4(params) == 1) {
        // Large enough for the longest text: 86 characters of labels and line breaks plus seven
        // times "Not applicable" (98) make 184, and the NUL 185.
        char block[200];
        if (GetSecurityCenterInfo(block, sizeof block) == 0)
            items.push_back(block);
    }
    int listId = 0;
    // Passing null for the bytes skips the decoding of the list; only the flag and the list's
    // number are needed here.
    if (params != nullptr && KRNConfig_isCheckBlockIP(params, nullptr, &listId) == 1)
        items.push_back(ZOR_IpDetectionItems(listId));
}

} // namespace

// Collects the items first and joins them afterwards, so the size limit is applied in one place.
// On success the caller owns the text and must release it with free; on a failure after the
// argument check *outText is null.
int BuildInfo(const GCCardDataStruct* card, char** outText, const char* certSerials, const GcLogHandler* log,
              KRNConfig* params)
{
    if (outText == nullptr || card == nullptr)
        return GC_ERR_NO_MEMORY;
    *outText = nullptr;
    char shortText[8];
    char osDetails[256];
    if (int rc = GetWindowsInfo(shortText, sizeof shortText, osDetails, sizeof osDetails); rc != 0) {
        GcLog(log, GC_LOG_ERROR, "GetWindowsInfo returned %d", rc);
        return rc;
    }
    std::vector<std::string> items;
    try {
        items.push_back(std::string("OSDETAILS=") + osDetails);
        GcLog(log, GC_LOG_TRACE, "Section len=%zu", items.back().size());
        sectionItems(card, certSerials, log, params, items);

        // The section must fit its 2048-byte buffer: items that would overrun it are left out,
        // whole, from the end of the list backwards (the identifying ones come first).
        std::string text;
        for (const std::string& item : items) {
            // Line breaks stand between items, so the first adds none. With 2000 characters
            // present, an item of 45 gives 2000 + 2 + 45 = 2047 and fits with its NUL; one of 46
            // does not.
            const std::size_t grown = text.size() + (text.empty() ? 0 : 2) + item.size();
            if (grown + 1 > kInfoBuffer) {
                GcLog(log, GC_LOG_TRACE, "Item left out of the request, no room: %.40s", item.c_str());
                // Goes on to the next item, so a shorter one later in the list can still take the
                // room that is left.
                continue;
            }
            if (!text.empty())
                text += "\r\n";
            text += item;
        }
        *outText = static_cast<char*>(std::malloc(text.size() + 1));
        if (*outText == nullptr) {
            GcLog(log, GC_LOG_ERROR, "Out of memory");
            return GC_ERR_NO_MEMORY;
        }
        std::memcpy(*outText, text.c_str(), text.size() + 1);
    } catch (const std::bad_alloc&) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    return 0;
}

namespace {

// Adapts BuildInfo to the callback signature: the untyped context carries the serials and the
// parameter set, and a null context means neither is available.
int buildInfoThunk(void* context, const GCCardDataStruct* card, const GcLogHandler* log, char** outText)
{
    auto* c = static_cast<GcInfoContext*>(context);
    return BuildInfo(card, outText, c != nullptr ? c->certSerials : nullptr, log, c != nullptr ? c->params : nullptr);
}

} // namespace

// The context is kept by pointer, not copied, so it must outlive the builder's use.
GcInfoBuilder GcInfoBuilderFor(GcInfoContext* context)
{
    return GcInfoBuilder{&buildInfoThunk, context};
}
