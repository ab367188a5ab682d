/*
 * Reads texts out of version resources and words the display lines for setup versions kept in the
 * registry. SetupVersionLine asks one private reader for the same value in each registry view and
 * chooses the wording by which views answered. AppendBuildNumber uses that reader for the 64-bit
 * view alone. ReadVersionString does not touch the registry: it goes from the resource's size to
 * its block, to the first translation and then to the named text.
 */
#include "version_lines.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "win/module.h"
#include "win/registry.h"
#include "win/version.h"

using namespace win;

namespace quillbay {
namespace {

constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";

std::optional<std::string> readSuiteText(const char* valueName, DWORD view)
{
    char value[512] = {};
    // In and out: the call reads the buffer's size here. A text that does not fit in 512 bytes
    // with its terminator fails the call and counts as missing.
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kSuiteKey, valueName, RRF_RT_REG_SZ | view, nullptr, value, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(value);
}

} // namespace

int ReadVersionString(const char* file, const char* name, std::string* result)
{
    if (!result)
        return -3;
    *result = "NA";
    std::string path;
    if (file) {
        path = file;
    } else {
        char own[MAX_PATH] = {};
        if (GetModuleFileNameA(nullptr, own, MAX_PATH) == 0)
            return -1;
        path = own;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0)
        return -1;
    std::vector<BYTE> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()))
        return -1;
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4)
        return -1;
    // Four bytes of the block: language, then code page. 0x0409 and 0x04E4 with "FileVersion" give
    // "\StringFileInfo\040904E4\FileVersion".
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    char subBlock[128];
    std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04X%04X\\%s", translation[0], translation[1], name);
    if (!VerQueryValueA(block.data(), subBlock, &value, &length) || !value)
        return -1;
    *result = static_cast<const char*>(value);
    return 0;
}

std::optional<std::string> SetupVersionLine(const std::string& label, const char* valueName,
                                            const std::string& nameShown)
{
    const auto v64 = readSuiteText(valueName, RRF_SUBKEY_WOW6464KEY);
    const auto v32 = readSuiteText(valueName, RRF_SUBKEY_WOW6432KEY);
    if (!v64 && !v32)
        return std::nullopt;
    if (v64 && !v32)
        return label + " " + *v64 + " (64-bit) - " + nameShown;
    // One view has answered by now, so without v64 there must be a v32.
    if (!v64)
        return label + " " + *v32 + " (32-bit) - " + nameShown;
    if (*v64 == *v32)
        return label + " " + *v64 + " (64/32-bit) - " + nameShown;
    return label + " " + *v64 + " (64-bit), " + *v32 + " (32-bit) - " + nameShown;
}

std::string AppendBuildNumber(std::string line, const char* valueName)
{
    if (const auto build = readSuiteText(valueName, RRF_SUBKEY_WOW6464KEY))
        line += " " + *build;
    return line;
}

} // namespace quillbay
