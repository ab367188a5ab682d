// When a renewal exchange is due: the renewal settings, LAST_CONNECTION and the certificate's end.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "win/errors.h"
#include "win/registry.h"
#include "win/time.h"
#include "zorvak/getcert.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

// GcRenewalSetting reads this key itself when fromSuiteKey is set, and otherwise the environment's
// key further down the same path.
constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";

std::string machineKeyPath(const char* environment)
{
    return std::string("Software\\Zorvak\\KRN\\GetCertificate\\") + environment;
}

// Per-user state mirrors the machine path one level deeper: "DEV" and container "400000000039"
// give Software\Zorvak\KRN\GetCertificate\DEV\400000000039, opened under HKEY_CURRENT_USER.
std::string userKeyPath(const char* environment, const char* container)
{
    return machineKeyPath(environment) + "\\" + container;
}

// An empty range counts as all digits, so ParseLastConnection checks the length first.
bool allDigits(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // The cast matters because isdigit is undefined for a negative char, which a registry byte
        // above 127 could be.
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Has no checks of its own: the text must already have passed allDigits. The longest field read is
// the four-digit year, so the int cannot overflow.
int number(const char* text, size_t length)
{
    int value = 0;
    for (size_t i = 0; i < length; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

std::int64_t GcNow()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return fileTimeToUnix(fileTimeToU64(now));
}

// Reads a DWORD setting from HKEY_LOCAL_MACHINE and falls back to defaultValue when it is missing,
// malformed or out of range. The caller gets no sign of which happened; that goes to the log.
DWORD GcRenewalSetting(const char* name, DWORD defaultValue, DWORD minimum, DWORD maximum, bool fromSuiteKey,
                       const GcLogHandler* log)
{
    std::string path = kSuiteKey;
    if (!fromSuiteKey) {
        char environment[129];
        GcEnvironmentName(environment, sizeof environment, "Prod");
        path = machineKeyPath(environment);
    }
    HKEY key = nullptr;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
    }
    // If the key did not open, rc still holds that error and the query was skipped. Type and size
    // are checked too, since a four-byte string would also be read successfully.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        GcLog(log, GC_LOG_TRACE, "Value %u taken by default for registry entry %s", (unsigned)defaultValue, name);
        return defaultValue;
    }
    // Both bounds are allowed. For check_freq with 1 to 10, a stored 0 or 11 is logged as an error
    // and becomes 10.
    if (value < minimum || value > maximum) {
        GcLog(log, GC_LOG_ERROR, "Invalid value assigned to registry entry %s", name);
        GcLog(log, GC_LOG_TRACE, "Value %u taken by default for registry entry %s", (unsigned)defaultValue, name);
        return defaultValue;
    }
    return value;
}

// Takes YYYYMMDD or YYYYMMDDhhmmss in local time and yields UTC Unix seconds. The output is
// written on success alone, so a caller must not use it after false.
bool ParseLastConnection(const char* text, std::int64_t* outUnixSeconds)
{
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if ((length != 8 && length != 14) || !allDigits(text, length))
        return false;
    SYSTEMTIME local{};
    // Years are capped, so 2099 is read as 2035 while month and day stay as written.
    local.wYear = static_cast<WORD>(std::min(number(text, 4), 2035));
    local.wMonth = static_cast<WORD>(number(text + 4, 2));
    local.wDay = static_cast<WORD>(number(text + 6, 2));
    // With eight digits the time fields stay zero, which means local midnight.
    if (length == 14) {
        local.wHour = static_cast<WORD>(number(text + 8, 2));
        local.wMinute = static_cast<WORD>(number(text + 10, 2));
        local.wSecond = static_cast<WORD>(number(text + 12, 2));
    }
    FILETIME localFile{};
    FILETIME utc{};
    // The digits were not range-checked above; SystemTimeToFileTime refuses an impossible date
    // such as month 13.
    if (!SystemTimeToFileTime(&local, &localFile) || !LocalFileTimeToFileTime(&localFile, &utc))
        return false;
    *outUnixSeconds = fileTimeToUnix(fileTimeToU64(utc));
    return true;
}

// Every early exit answers true: without a usable record of the last exchange, a new one is due.
// Only a parsed LAST_CONNECTION can postpone it.
bool IsGetCertificateDue(const char* containerName, const GcLogHandler* log)
{
    const DWORD frequency = GcRenewalSetting("check_freq", 10, 1, 10, false, log);
    char environment[129];
    if (GetRegEntrySystemLogged(nullptr, sizeof environment, environment) != 0)
        return true;
    const std::string path = userKeyPath(environment, containerName != nullptr ? containerName : "");
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        GcLog(log, GC_LOG_TRACE, "Registry key HKCU\\%s not found", path.c_str());
        return true;
    }
    char text[64] = {};
    // One byte is held back so that the zero-filled buffer stays terminated even if the stored
    // string has no terminator.
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, "LAST_CONNECTION", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        GcLog(log, GC_LOG_TRACE, "Registry value HKCU\\%s\\%s not found", path.c_str(), "LAST_CONNECTION");
        return true;
    }
    // A full value is stored as 15 bytes with its terminator, so the cut falls at index 14; eight
    // unterminated characters are cut at 8.
    text[std::min<DWORD>(size, 14)] = '\0'; // at most 14 characters are read
    if (text[0] == '\0')
        return true;
    std::int64_t last = 0;
    if (!ParseLastConnection(text, &last)) {
        GcLog(log, GC_LOG_ERROR, "Invalid value assigned to registry entry %s", "LAST_CONNECTION");
        GcLog(log, GC_LOG_TRACE, "Value %s taken by default for registry entry %s (key %s)", "20020101000000",
              "LAST_CONNECTION", path.c_str());
        return true;
    }
    // Compared in UTC seconds and strictly: with frequency 10 the wait is 864000 seconds, and the
    // exchange is due from the second after that.
    return last + static_cast<std::int64_t>(frequency) * 86400 < GcNow();
}

// Writes the local time in the 14-digit form that ParseLastConnection reads back, under the path
// IsGetCertificateDue opens; the three must change together. The key is created if missing.
bool SetLastConnection(const char* containerName, const GcLogHandler* log)
{
    char environment[129];
    GcEnvironmentName(environment, sizeof environment, "Prod");
    const std::string path = userKeyPath(environment, containerName != nullptr ? containerName : "");
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        GcLog(log, GC_LOG_ERROR, "Failed to open for %s updating the registry key %s", "LAST_CONNECTION", path.c_str());
        return false;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    // The length includes the terminator, as REG_SZ expects: 14 digits make 15 bytes.
    const LONG rc = RegSetValueExA(key, "LAST_CONNECTION", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                   static_cast<DWORD>(std::strlen(text) + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        GcLog(log, GC_LOG_ERROR, "Failed to open for %s updating the registry key %s", "LAST_CONNECTION", path.c_str());
        return false;
    }
    return true;
}

// Also true for a certificate that has already expired. An end exactly the given number of days
// away does not count. Widening days before multiplying keeps the product from wrapping in 32
// bits, which it would from 49711 days on.
bool CertificateExpiresWithin(std::int64_t notAfter, std::int64_t now, DWORD days)
{
    return notAfter < now + static_cast<std::int64_t>(days) * 86400;
}
