/*
 * Reads HKLM values whose key path depends on the environment name stored in the suite key. The
 * environment readers first fetch that name, put it into the caller's path format and then query
 * the value under the resulting key. A missing key or value is reported through the optional log
 * callback and comes back as GC_ERR_REGISTRY.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/registry.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
constexpr const char* kSystemValue = "system";
constexpr int kLogError = 3;
constexpr size_t kMaxPath = 1024;

void regLog(GcRegLogCallback log, const char* format, const char* a, const char* b = nullptr)
{
    if (log == nullptr)
        return;
    // Holds the longest message: two names of at most 1024 characters each plus the fixed words.
    char text[2200];
    std::snprintf(text, sizeof text, format, a, b);
    log(text, kLogError);
}

// Builds the key path from the format and the environment name, cut to 1024 characters.
int envKeyPath(const char* keyFormat, GcRegLogCallback log, char (&path)[kMaxPath + 1])
{
    // The size passed on is 129, so at most 128 characters of the name and its terminating zero
    // arrive here.
    char environment[129] = {};
    int rc = GetRegEntrySystemLogged(log, sizeof environment, environment);
    if (rc != 0)
        return rc;
    // The format is the caller's constant text with one "%s"; the environment name only fills it.
    std::snprintf(path, sizeof path, keyFormat, environment);
    return 0;
}

// Reads a value of an HKLM key into a buffer; the number of bytes read.
int readValue(const char* keyPath, const char* valueName, BYTE* data, DWORD* size, GcRegLogCallback log)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        regLog(log, "Registry key %s not found.", keyPath);
        return GC_ERR_REGISTRY;
    }
    // The value's type is not asked for, so callers get raw bytes and must know the format. On
    // entry size is the room in data, on return the bytes the value has.
    LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, data, size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        // Cutting the name to 1024 characters keeps the message within regLog's buffer.
        char name[kMaxPath + 1];
        std::snprintf(name, sizeof name, "%s", valueName);
        regLog(log, "Registry value %s\\%s not found.", keyPath, name);
        return GC_ERR_REGISTRY;
    }
    return 0;
}

} // namespace

int GetRegEntrySystemLogged(GcRegLogCallback log, DWORD size, char* outName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        regLog(log, "Registry key %s not found.", kSuiteKey);
        return GC_ERR_REGISTRY;
    }
    char buffer[257] = {};
    // One byte less than the buffer is offered. The last byte stays zero, so the text is
    // terminated even when the registry data is not.
    DWORD bufferSize = sizeof buffer - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, kSystemValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bufferSize);
    RegCloseKey(key);
    // An empty name counts as missing, since no key path could be built from it.
    if (rc != ERROR_SUCCESS || buffer[0] == '\0') {
        regLog(log, "Registry value %s\\%s not found).", kSuiteKey, kSystemValue);
        return GC_ERR_REGISTRY;
    }
    if (outName != nullptr && size > 0) {
        std::strncpy(outName, buffer, size - 1);
        outName[size - 1] = '\0';
    }
    return 0;
}

int GetRegEntryFromEnvKey(const char* keyFormat, const char* valueName, void* data, DWORD size,
                          GcRegLogCallback log)
{
    char path[kMaxPath + 1];
    int rc = envKeyPath(keyFormat, log, path);
    if (rc != 0)
        return rc;
    // The query overwrites its size argument, so it gets a copy; the caller does not learn how
    // many bytes were read.
    DWORD read = size;
    return readValue(path, valueName, static_cast<BYTE*>(data), &read, log);
}

int GCGetRegString(const char* keyFormat, const char* valueName, char* outText, DWORD* inOutSize,
                   GcRegLogCallback log)
{
    if (inOutSize == nullptr)
        return GC_ERR_REGISTRY;
    char path[kMaxPath + 1];
    int rc = envKeyPath(keyFormat, log, path);
    if (rc != 0)
        return rc;
    // Size query: with no data buffer the registry reports only the length, which for stored text
    // normally includes the terminating zero.
    if (outText == nullptr) {
        DWORD needed = 0;
        rc = readValue(path, valueName, nullptr, &needed, log);
        if (rc == 0)
            *inOutSize = needed;
        return rc;
    }
    std::vector<BYTE> buffer(*inOutSize);
    DWORD read = *inOutSize;
    rc = readValue(path, valueName, buffer.data(), &read, log);
    if (rc != 0)
        return rc;
    // The last byte read is taken to be the stored terminating zero. A value "abc" reads as 4
    // bytes, 3 are copied and the zero is written anew. The caller still gets 4 as the size.
    size_t copy = read > 0 ? read - 1 : 0;
    if (*inOutSize > 0) {
        copy = std::min<size_t>(copy, *inOutSize - 1);
        std::memcpy(outText, buffer.data(), copy);
        outText[copy] = '\0';
    }
    *inOutSize = read;
    return 0;
}
