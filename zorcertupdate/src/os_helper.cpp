#include "zorcertupdate/os_helper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win/module.h"
#include "win/session.h"
#include "win/thread.h"
#include "win/text.h"
#include "win/version.h"
#include "win/winscard.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorvak/getcert.h"
#include "zorvak/mac_addresses.h"
#include "zorvak/registry_parameter.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak {

namespace {

std::mutex queryLock;
ReaderInfoQuery readerInfoQuery;

std::string ansi(const WString& text)
{
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::string machineText(const char* key, const char* value)
{
    std::string out;
    ZorvakRegistryParameter(HKEY_LOCAL_MACHINE).getString(key, value, out, "");
    return out;
}

} // namespace

void OSHelper::setReaderInfoQuery(ReaderInfoQuery query)
{
    std::lock_guard<std::mutex> guard(queryLock);
    readerInfoQuery = std::move(query);
}

std::string OSHelper::getOsDetails()
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info))
        return {};
    std::string servicePack;
    if (info.szCSDVersion[0] != 0) {
        char buffer[256] = {0};
        if (WideCharToMultiByte(CP_ACP, 0, info.szCSDVersion, -1, buffer, sizeof buffer, nullptr, nullptr) == 0)
            return {};
        servicePack = buffer;
    }
    char text[512] = {0};
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        std::snprintf(text, sizeof text, "Windows NT %lu.%lu Build %lu ", static_cast<unsigned long>(info.dwMajorVersion),
                      static_cast<unsigned long>(info.dwMinorVersion), static_cast<unsigned long>(info.dwBuildNumber));
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        const DWORD build = info.dwBuildNumber;
        std::snprintf(text, sizeof text, "Windows 9x Build %lu.%lu.%lu ", static_cast<unsigned long>(build >> 24 & 0xFF),
                      static_cast<unsigned long>(build >> 16 & 0xFF), static_cast<unsigned long>(build & 0xFFFF));
    } else {
        return {};
    }
    return text + servicePack;
}

std::string OSHelper::getComputerName()
{
    char buffer[16] = {0};
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size))
        return "UNKNOWN";
    std::string name = buffer;
    if (name.size() > 79)
        name.resize(79);
    return name;
}

std::string OSHelper::getIeVersion()
{
    std::string version;
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE);
    if (hklm.getString("Software\\Microsoft\\Internet Explorer", "svcVersion", version, "") && !version.empty())
        return version;
    version.clear();
    hklm.getString("Software\\Microsoft\\Internet Explorer", "version", version, "");
    return version;
}

bool OSHelper::getReaderList(std::vector<std::string>& readers)
{
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall("SCardEstablishContext", static_cast<DWORD>(rc));
        return false;
    }
    DWORD chars = 0;
    rc = SCardListReadersW(context, nullptr, nullptr, &chars);
    WString names;
    if (rc == SCARD_S_SUCCESS) {
        names.assign(chars, u'\0');
        rc = SCardListReadersW(context, nullptr, names.data(), &chars);
    }
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall("SCardListReaders", static_cast<DWORD>(rc));
        SCardReleaseContext(context);
        return false;
    }
    ReaderInfoQuery query;
    {
        std::lock_guard<std::mutex> guard(queryLock);
        query = readerInfoQuery;
    }
    bool result = true;
    for (std::size_t at = 0; at < names.size() && names[at] != 0;) {
        const WString name(names.c_str() + at);
        at += name.size() + 1;
        std::string entry = ansi(name);
        if (entry.empty()) {
            result = false;
            break;
        }
        std::string firmware, serial;
        int found = 0;
        if (query) {
            found = query(entry, firmware, serial);
        } else { // the maker's PIN-pad reader, asked through its escapes as the provider asks it
            char firmwareText[20] = {0}, serialText[20] = {0};
            found = p_get_zor_reader_info_with_ctx(context, entry.c_str(), firmwareText, serialText);
            firmware = firmwareText;
            serial = serialText;
        }
        if (found == 1 && !firmware.empty()) {
            entry += ":" + firmware.substr(0, 20);
            if (!serial.empty())
                entry += ":" + serial.substr(0, 20);
        }
        readers.push_back(entry);
    }
    SCardReleaseContext(context);
    return result;
}

int OSHelper::getFileVersion(const std::string& path, char* out, std::size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    DWORD handle = 0;
    DWORD infoSize = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (infoSize == 0)
        return -1;
    std::vector<BYTE> block(infoSize);
    if (!GetFileVersionInfoA(path.c_str(), handle, infoSize, block.data()))
        return -1;
    void* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || length < 4)
        return -1;
    const auto* pair = static_cast<const WORD*>(translation);
    char subBlock[64];
    std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04X%04X\\FileVersion", pair[0], pair[1]);
    void* text = nullptr;
    if (!VerQueryValueA(block.data(), subBlock, &text, &length) || text == nullptr)
        return -1;
    std::snprintf(out, std::min<std::size_t>(size, 256), "%s", static_cast<const char*>(text));
    return 0;
}

std::string OSHelper::getCspVersion()
{
    WString folder;
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE);
    std::string path = "zorvak_sc_csp1.dll";
    if (hklm.getString(WString(u"Software\\Zorvak\\KRN"), u"CSPpath", folder, u""))
        path = ansi(folder) + path; // the value ends with a backslash; none is added
    char version[256] = {0};
    return getFileVersion(path, version, sizeof version) == 0 ? std::string(version) : "UNKNOWN";
}

std::string OSHelper::getCspName() { return "Zorvak SC Cryptographic Provider 1"; }

bool OSHelper::getAdapterAddresses(std::vector<std::string>& addresses)
{
    MacAddressEntry* entries = nullptr;
    DWORD count = 0;
    char* message = nullptr;
    DWORD rc = GetMacAddresses(&entries, &count, &message);
    std::free(message);
    if (rc != 0 || count == 0) {
        std::free(entries);
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        std::string text;
        char part[4];
        const std::uint32_t length = std::min<std::uint32_t>(entries[i].length, 12);
        for (std::uint32_t b = 0; b < length; ++b) {
            std::snprintf(part, sizeof part, b == 0 ? "%02X" : "-%02X", entries[i].address[b]);
            text += part;
        }
        addresses.push_back(text);
    }
    std::free(entries);
    return true;
}

std::string OSHelper::getCrypt32Version()
{
    char version[256] = {0};
    return getFileVersion("crypt32.dll", version, sizeof version) == 0 ? std::string(version) : "UNKNOWN";
}

std::string OSHelper::getCapicomVersion()
{
    char version[256] = {0};
    return getFileVersion("capicom.dll", version, sizeof version) == 0 ? std::string(version) : "UNKNOWN";
}

std::string OSHelper::getSetupVersion() { return machineText(SUITE_KEY, "Setup version"); }
std::string OSHelper::getSetupVersionHarnik() { return machineText(SUITE_KEY, "Setup version Harnik"); }
std::string OSHelper::getSetupVersionVOSK() { return machineText(SUITE_KEY, "VOSK Setup version"); }
std::string OSHelper::getSetupVersionGRESK() { return machineText(SUITE_KEY, "Setup version GRESK"); }

std::string OSHelper::getScreenResolution()
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width == 0 || height == 0)
        return "unknown";
    return std::to_string(width) + "/" + std::to_string(height);
}

bool isRemoteSession() { return GetSystemMetrics(SM_REMOTESESSION) == 1; }

bool isConsoleSession()
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info)) {
        TraceError("getOsVersion Failed.");
        return false;
    }
    if (info.dwMajorVersion == 5 && info.dwMinorVersion == 0)
        return true;
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return false;
    return WTSGetActiveConsoleSessionId() == session;
}

} // namespace zorvak
