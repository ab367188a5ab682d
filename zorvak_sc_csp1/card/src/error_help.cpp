// Error keys, extended error codes and help pages; the dialogs' help addresses; rendering of
// received buffers for the trace.
//
// A help page with a value is copied, filled in, into a new file of the user's temporary folder:
// its name is reserved with GetTempFileName and the page file is created exclusively, so no other
// user's file (or link) of a predictable name is ever written.
#include "zorvak/card/error_help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "card_internal.h"
#include "win/private_files.h"
#include "win/env.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/showcmd.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/trace.h"

using namespace win;
using zorvak::card::CopyBounded;
using zorvak::card::Format;

namespace {

// Both pointers are null until SetHelpContractTypeFunctions is called, so BuildHelpPageAddress
// tests each before use. The strings the functions return are released with free, so they must
// come from malloc.
HelpContractTypeFunctions g_contractTypes{nullptr, nullptr};

struct KeyCode {
    const char* key;
    LONG code;
};

// Searched from the top without regard to case by GetExtendedErrorCode. A key that is missing here
// is reported as ZOR_ERR_OTHER.
constexpr KeyCode kKeyCodes[] = {
    {ERRKEY_BAD_BRANDING_SIGNATURE, ZOR_ERR_BAD_BRANDING_SIGNATURE},
    {ERRKEY_INACTIVE_CARD, ZOR_ERR_INACTIVE_CARD},
    {ERRKEY_WRONG_USER, ZOR_ERR_WRONG_USER},
    {ERRKEY_WRONG_CARD, ZOR_ERR_WRONG_CARD},
    {ERRKEY_RED_PIN, ZOR_ERR_RED_PIN},
    {ERRKEY_RED_PIN_X, ZOR_ERR_RED_PIN_X},
    {ERRKEY_BLOCKED_PIN, ZOR_ERR_BLOCKED_PIN},
    {ERRKEY_WRONG_CA, ZOR_ERR_WRONG_CA},
    {ERRKEY_WRONG_TIME, ZOR_ERR_WRONG_TIME},
    {ERRKEY_WRONG_RECIPIENT, ZOR_ERR_WRONG_RECIPIENT},
    {ERRKEY_COMM_ERR, ZOR_ERR_COMM},
    {ERRKEY_SCARD_ERR, ZOR_ERR_SCARD},
    {ERRKEY_FAILED_GET_CERT, ZOR_ERR_FAILED_GET_CERT},
    {ERRKEY_NO_CARD_READER, ZOR_ERR_NO_CARD_READER},
    {ERRKEY_PINPAD_ERR, ZOR_ERR_PINPAD},
    {ERRKEY_CONFIG_ERROR, ZOR_ERR_CONFIG},
    {ERRKEY_NO_ZORVAK_READER, ZOR_ERR_NO_ZORVAK_READER},
    {ERRKEY_NO_PINPAD, ZOR_ERR_NO_PINPAD},
    {ERRKEY_ORANGE_PIN, ZOR_ERR_ORANGE_PIN},
};

// Folds only the ASCII letters, so the result doesn't depend on the locale. Neither pointer may be
// null.
bool EqualsNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) {
            return false;
        }
    }
    // The loop also ends when just one text has run out; only two terminators make the texts
    // equal, so "abc" and "ab" differ.
    return *a == *b;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    return text.size() >= n && EqualsNoCase(text.substr(0, n).c_str(), prefix);
}

// Turns every byte that is not an ASCII letter or digit into an underscore, so "A-1/b" becomes
// "A_1_b". Without separators and dots, a contract type stays a single component of a path,
// registry key or URL.
std::string Sanitized(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

// Takes over a malloc'ed string and frees it after copying; the caller must not use the pointer
// again. Null gives an empty text.
std::string TakeText(char* text)
{
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Gives nullopt when the key or the value can't be read, which callers tell apart from a value
// that is present but empty. A value of more than 1023 bytes doesn't fit and counts as unreadable.
std::optional<std::string> ReadRegistryText(const char* keyPath, const char* valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    char buffer[1024] = {};
    // One byte is held back for the terminator, since registry strings may be stored without one.
    DWORD size = sizeof buffer - 1;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return std::nullopt;
    }
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    return std::string(buffer);
}

// Asks for neither type nor data, so a value of any type or size counts, even an empty one.
bool RegistryValueExists(const char* keyPath, const char* valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

/// The file a page address names, without one pair of surrounding quotes and a "file://".
std::string FilePathOfAddress(const char* address)
{
    std::string path = address ? address : "";
    if (!path.empty() && path.front() == '"') {
        path.erase(0, 1);
    }
    if (!path.empty() && path.back() == '"') {
        path.pop_back();
    }
    if (StartsWithNoCase(path, "file://")) {
        path.erase(0, 7);
    }
    return path;
}

// An unreadable file gives nullopt and an empty one an empty text. ShowErrorHelpWithValue uses
// this merely to learn whether a page exists, while CopyHelpPageWithValue also refuses empty text.
std::optional<std::string> ReadWholeFile(const std::string& windowsFile)
{
    if (windowsFile.empty()) {
        return std::nullopt;
    }
    std::string text;
    if (readWholeFile(hostPath(windowsFile), text) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return text;
}

/// A new file of the user's temporary folder, created exclusively, holding `text`.
std::optional<std::string> WriteNewTemporaryPage(const std::string& text)
{
    char folder[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPath returns 0 on failure and, when the buffer is too small, the size it would need;
    // in both cases folder holds no usable path.
    if (length == 0 || length >= sizeof folder) {
        TraceFailedCall("GetTempPath", GetLastError());
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        char reserved[MAX_PATH + 1] = {};
        // With 0 as the number, GetTempFileName picks a free name and creates an empty file under
        // it, which keeps the name taken while the page is being made.
        if (GetTempFileNameA(folder, "zor", 0, reserved) == 0) {
            TraceFailedCall("GetTempFileName", GetLastError());
            return std::nullopt;
        }
        std::string page = reserved;
        // The page gets the reserved name with another extension, so that it opens as HTML:
        // zor1A2B.tmp leads to zor1A2B.html.
        std::size_t dot = page.rfind('.');
        if (dot != std::string::npos) {
            page.erase(dot);
        }
        page += ".html";
        bool fits = page.size() <= MAX_PATH;
        // The x in the mode makes the opening fail if the file exists already. The .html name was
        // not itself reserved, so this is what keeps an existing file from being overwritten.
        std::FILE* file = fits ? win::openPrivateStream(hostPath(page), "wbx") : nullptr;
        // Removed only after the page was opened, so the name stays reserved until then, and
        // before the checks below, so that no path leaves the empty file behind.
        DeleteFileA(reserved);
        if (!fits) {
            return std::nullopt;
        }
        if (!file) {
            continue; // taken meanwhile: reserve another name
        }
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose stands first so that the file is closed even after a failed fwrite. Its result
        // counts as well, because buffered data may only reach the disk at that point.
        written = std::fclose(file) == 0 && written;
        if (!written) {
            DeleteFileA(page.c_str());
            return std::nullopt;
        }
        return page;
    }
    return std::nullopt;
}

} // namespace

// Replaces both functions at once; there is no lock, and later help pages use the new pair.
void SetHelpContractTypeFunctions(const HelpContractTypeFunctions& functions)
{
    g_contractTypes = functions;
}

// Never fails: null and unknown keys both give ZOR_ERR_OTHER.
LONG GetExtendedErrorCode(const char* key)
{
    if (key) {
        for (const auto& entry : kKeyCodes) {
            if (EqualsNoCase(entry.key, key)) {
                return entry.code;
            }
        }
    }
    return ZOR_ERR_OTHER;
}

HINSTANCE ShowErrorHelp(const char* key, const CardConnection* connection, const char* contractType,
                        ProviderRecord* record)
{
    return ShowErrorHelpWithValue(key, connection, contractType, nullptr, nullptr, record);
}

// Records the error code, finds the page for the key, fills in the value if there is a
// placeholder, and opens the result. It returns nullptr when nothing was to be shown, otherwise
// the result of ShellExecute, which is above 32 on success. connection, contractType and record
// are handed on to BuildHelpPageAddress.
HINSTANCE ShowErrorHelpWithValue(const char* key, const CardConnection* connection, const char* contractType,
                                 const char* placeholder, const char* value, ProviderRecord* record)
{
    if (!key) {
        return nullptr;
    }
    if (record) {
        // Set before the test for suppressed pages, so the code is there for the caller even if no
        // page is opened.
        record->extendedError = GetExtendedErrorCode(key);
        // A silent context (CRYPT_SILENT) shows nothing: its caller learns the error by its code.
        if (record->suppressHelpPages || record->silent) {
            return nullptr;
        }
    }
    char address[521] = {};
    BuildHelpPageAddress(key, connection, contractType, record, address);
    // The address may point into a folder for the contract type. If that page can't be read, the
    // address is replaced by the one built from the key alone, which is not checked in turn.
    if (!ReadWholeFile(FilePathOfAddress(address))) {
        FormatErrorUrl(key, address);
    }
    std::string target = address;
    if (placeholder) {
        char copy[MAX_PATH + 1] = {};
        // If the copy can't be made, target keeps the original address, so the user sees the page
        // with its placeholder rather than no page.
        if (CopyHelpPageWithValue(address, key, placeholder, value, copy)) {
            target = std::string("file://") + copy;
        }
    }
    TraceInfo(Format("Help page %s opened for %s", target.c_str(), key).c_str());
    return ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void BuildHelpPageAddress(const char* key, const CardConnection* connection, const char* contractType,
                          ProviderRecord* record, char* out)
{
    if (!out) {
        return;
    }
    std::string contract;
    // HELP_NO_CARD is a marker compared by address: the contract type is then taken as given and
    // no function is called. Any other pointer, null included, goes to forCardOrReader.
    if (connection == HELP_NO_CARD) {
        contract = contractType ? contractType : "";
    } else {
        if (g_contractTypes.forCardOrReader) {
            contract = TakeText(g_contractTypes.forCardOrReader(connection));
        }
        // The card or reader gave no answer, so the caller's text is tried through forText.
        // Without a text or without that function the contract stays UNDEFINED, and the address is
        // built from the key alone.
        if (contract.empty() || contract == "UNDEFINED") {
            if (!contractType || contractType[0] == '\0') {
                contract = "UNDEFINED";
            } else if (g_contractTypes.forText) {
                contract = TakeText(g_contractTypes.forText(contractType));
            } else {
                contract = "UNDEFINED";
            }
        }
    }
    std::string relative;
    if (key) {
        relative = key;
        if (!contract.empty() && contract != "UNDEFINED") {
            // The contract type becomes a folder in front of the key: contract "A-1" and key "X"
            // give A_1\X. If this is longer than MAX_PATH, the bare key is used.
            std::string full = Sanitized(contract) + "\\" + key;
            if (full.size() <= MAX_PATH) {
                relative = full;
            }
        }
    }
    FormatErrorUrl(relative.c_str(), out);
}

// Fills the value into a copy and leaves the original page as it is. out must have room for
// MAX_PATH + 1 bytes and is written only on success. The new page stays on disk, since it is
// opened after the return.
bool CopyHelpPageWithValue(const char* address, const char* key, const char* placeholder, const char* value,
                           char* out)
{
    if (!out || !placeholder || !value || !key) {
        return false;
    }
    std::size_t length = std::strlen(placeholder);
    // Only a value exactly as long as the placeholder is accepted, so the page keeps its size:
    // "XXXX" takes "1234" but not "123".
    if (length == 0 || length != std::strlen(value)) {
        return false;
    }
    auto text = ReadWholeFile(FilePathOfAddress(address));
    if (!text || text->empty()) {
        return false;
    }
    // The search goes on behind the inserted value, so a value that itself contains the
    // placeholder is not replaced again and the loop ends.
    for (std::size_t at = text->find(placeholder); at != std::string::npos; at = text->find(placeholder, at + length)) {
        text->replace(at, length, value);
    }
    auto page = WriteNewTemporaryPage(*text);
    if (!page) {
        TraceError(Format("The help page %s could not be filled in", key).c_str());
        return false;
    }
    CopyBounded(out, MAX_PATH + 1, page->c_str(), page->size());
    return true;
}

// Returns the number of the one installed edition, 0 if there are several and -1 if there is none.
// productName may be null; otherwise it needs 10 bytes and is left empty unless exactly one
// edition was found.
int GetSetupEdition(char* productName)
{
    struct Edition {
        const char* value;
        int number;
        const char* product;
    };
    static constexpr Edition kEditions[] = {
        {"Setup version", 1, "CL"},
        {"Setup version GRESK", 2, "GRESK"},
        {"Setup version Harnik", 3, "Harnik"},
        {"VOSK Setup version", 4, "VOSK"},
    };
    int found = 0;
    const Edition* edition = nullptr;
    // Runs through the whole table without stopping at a hit, because the count decides between
    // one edition and several.
    for (const auto& e : kEditions) {
        if (RegistryValueExists("Software\\Zorvak\\KRN", e.value)) {
            ++found;
            edition = &e;
        }
    }
    if (productName) {
        productName[0] = '\0';
    }
    if (found == 0) {
        return -1;
    }
    if (found > 1) {
        return 0;
    }
    if (productName) {
        CopyBounded(productName, 10, edition->product, std::strlen(edition->product));
    }
    return edition->number;
}

// Looks first under the HELP key of the installed product and then under the older GetCertificate
// key. out needs 521 bytes; it is emptied at the start, so it holds an empty text when false is
// returned for a missing key or value.
bool FindHelpUrl(char* out, const char* helpKey, const char* contractType)
{
    if (!out) {
        return true;
    }
    out[0] = '\0';
    if (!helpKey) {
        return false;
    }
    char product[10] = {};
    int edition = GetSetupEdition(product);
    TraceInfo(Format("Installed MSI (%d) %s", edition, edition <= 0 ? "COHABITATION" : product).c_str());
    std::string environment = ReadRegistryText("Software\\Zorvak\\KRN", "System").value_or("prod");
    std::string contract = contractType ? contractType : "";
    if (contract == "UNDEFINED") {
        contract.clear();
    }
    contract = Sanitized(contract);

    std::string productText = product;
    // With several editions the product can't be told from the setup values, so the Cohabitation
    // key is asked which one belongs to this contract type. If it has no entry, productText stays
    // empty and the product lookup is skipped.
    if (edition == 0) {
        auto cohabitation = ReadRegistryText("Software\\Zorvak\\Cohabitation", contract.c_str());
        if (cohabitation) {
            productText = *cohabitation;
            TraceInfo(Format("MSI %s found for the contract type %s", productText.c_str(), contract.c_str()).c_str());
        } else {
            TraceInfo(Format("MSI not found for the contract type %s", contract.c_str()).c_str());
        }
    }
    // Replaces the first %s by hand instead of passing registry text to printf as a format, so
    // other percent signs stay as they are. With contract AB, "pages/%sindex" becomes
    // "pages/AB/index"; without a contract it becomes "pages/index".
    auto build = [&](const std::string& templ) {
        std::string url = templ;
        std::size_t at = url.find("%s");
        if (at != std::string::npos) {
            url.replace(at, 2, contract.empty() ? std::string() : contract + "/");
        }
        CopyBounded(out, 521, url.c_str(), url.size());
    };
    if (!productText.empty()) {
        std::string keyPath = Format("Software\\Zorvak\\%s\\HELP\\%s", productText.c_str(), environment.c_str());
        auto value = ReadRegistryText(keyPath.c_str(), helpKey);
        if (value) {
            build(*value);
            TraceInfo(Format("Help URL: %s", out).c_str());
            return true;
        }
        TraceInfo(Format("Key not found %s\\%s", keyPath.c_str(), helpKey).c_str());
    }
    TraceInfo("Help URL (we use the old logic)");
    std::string keyPath = Format("Software\\Zorvak\\KRN\\GetCertificate\\%s", environment.c_str());
    auto value = ReadRegistryText(keyPath.c_str(), helpKey);
    if (!value) {
        return false;
    }
    build(*value);
    return true;
}

// Returns a malloc'ed text that the caller frees, except when memory runs out: the result is then
// the constant FORMAT_DATA_OUT_OF_MEMORY, which must be told apart by its address and not freed.
char* FormatDataForTrace(const BYTE* data, DWORD length, bool forceHex)
{
    std::string text;
    // Rows of 16 bytes: offset, hex values, then characters. Missing cells of the last row are
    // filled with three blanks, the width of one value, so that the character column stays
    // aligned. Control bytes below 32 appear as blanks there and can't break the line.
    auto longDump = [&]() {
        text = "\n";
        for (DWORD row = 0; row < length; row += 16) {
            text += Format("  %04X    ", static_cast<unsigned>(row));
            for (DWORD i = row; i < row + 16; ++i) {
                text += i < length ? Format("%02x ", data[i]) : std::string("   ");
            }
            text += "    ";
            for (DWORD i = row; i < row + 16 && i < length; ++i) {
                text += data[i] < 32 ? ' ' : static_cast<char>(data[i]);
            }
            text += "\n";
        }
    };
    auto shortDump = [&]() {
        for (DWORD i = 0; i < length; ++i) {
            text += Format("%02X ", data[i]);
        }
        text += " (\"";
        for (DWORD i = 0; i < length; ++i) {
            text += data[i] < 32 ? ' ' : static_cast<char>(data[i]);
        }
        text += "\")\n";
    };
    // Null data is treated as empty whatever length says, so none of the loops below reads through
    // the pointer.
    if (!data) {
        length = 0;
    }
    if (forceHex) {
        longDump();
    } else {
        bool endsWithZero = length > 0 && data[length - 1] == 0;
        DWORD n = length == 0 ? 0 : (endsWithZero ? (length >= 2 ? length - 2 : 0) : length - 1);
        bool printable = true;
        for (DWORD i = 0; i < n; ++i) {
            BYTE c = data[i];
            // Tab, newline and the range 32 to 126 count as text; the first other byte ends the
            // test and leads to a hex dump.
            if (!(c == '\t' || c == '\n' || (c >= 32 && c <= 126))) {
                printable = false;
                break;
            }
        }
        if (!printable) {
            // Up to 24 bytes fit on one line with their characters behind them; longer data goes
            // into rows.
            if (length <= 24) {
                shortDump();
            } else {
                longDump();
            }
        } else {
            text.assign(reinterpret_cast<const char*>(data), n);
            if (endsWithZero) {
                text += "\\0";
            }
            text += "\n";
        }
    }
    char* result = static_cast<char*>(std::malloc(text.size() + 1));
    if (!result) {
        return const_cast<char*>(FORMAT_DATA_OUT_OF_MEMORY);
    }
    std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}
