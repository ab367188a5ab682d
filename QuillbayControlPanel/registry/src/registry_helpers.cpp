/*
 * Wraps the ANSI registry functions in short helpers that open a key, use it and close it again
 * before returning, so no handle outlives a call. The text readers meet in readText and fall back
 * to a copied default, while the writers share writeValue, which makes a missing key. Readers ask
 * for query rights alone, whereas writers and deleters ask for full access.
 */
#include "qel/registry_helpers.h"

#include <cstdlib>
#include <cstring>

using namespace win;

namespace {

// The result is or-ed into the access mask. Numbers other than 32 and 64 add no flag, which leaves
// the choice of view to Windows.
REGSAM viewFlag(int view)
{
    if (view == 32)
        return KEY_WOW64_32KEY;
    if (view == 64)
        return KEY_WOW64_64KEY;
    return 0;
}

char* copyText(const char* text)
{
    if (!text)
        return nullptr;
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

// RegCreateKeyExA opens an existing key or makes it along with missing parents, so a write needs
// no set-up. On true the caller owns the handle and must close it.
bool openForWrite(HKEY root, const char* key, HKEY* handle)
{
    return RegCreateKeyExA(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, handle,
                           nullptr) == ERROR_SUCCESS;
}

int writeValue(HKEY root, const char* key, const char* name, DWORD type, const BYTE* data, DWORD size)
{
    HKEY handle = nullptr;
    if (!openForWrite(root, key, &handle))
        return 0;
    const LONG rc = RegSetValueExA(handle, name, 0, type, data, size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? 1 : 0;
}

/// The value's bytes as a terminated text: the buffer holds what the registry gave plus a
/// terminator of our own, whatever the stored value ends with.
char* readText(HKEY root, const char* key, const char* name, int view)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_QUERY_VALUE | viewFlag(view), &handle) != ERROR_SUCCESS)
        return nullptr;
    char* text = nullptr;
    // Sizing and reading are separate calls, so the size may be out of date by the second one.
    // Three rounds bound the loop if the value keeps growing; other failures end it at once with
    // null.
    for (int attempt = 0; attempt < 3 && !text; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExA(handle, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            break;
        // The extra byte keeps buffer[got] in range when got equals size. A value of 0 bytes gives
        // an empty text, not null, so callers count it as read.
        auto* buffer = static_cast<char*>(std::calloc(size + 1, 1));
        if (!buffer)
            break;
        DWORD got = size;
        const LONG rc = RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &got);
        if (rc == ERROR_SUCCESS && got <= size) {
            buffer[got] = '\0';
            text = buffer;
        } else {
            std::free(buffer);
            if (rc != ERROR_MORE_DATA) // the value grew between the two reads: ask again
                break;
        }
    }
    RegCloseKey(handle);
    return text;
}

} // namespace

extern "C" {

int ZOR_Utl_RegReadDword(HKEY root, const char* key, const char* name, DWORD* result, DWORD def)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) {
        *result = def;
        return 0;
    }
    // Zeroed because a shorter value fills just the leading bytes: the single byte 05 gives 5. A
    // value longer than 4 bytes fails with ERROR_MORE_DATA and yields the default.
    BYTE bytes[4] = {};
    DWORD size = sizeof bytes;
    const LONG rc = RegQueryValueExA(handle, name, nullptr, nullptr, bytes, &size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
        *result = def;
        return 0;
    }
    DWORD value = 0;
    std::memcpy(&value, bytes, sizeof value);
    *result = value;
    return 1;
}

int ZOR_Utl_RegReadFlag(HKEY root, const char* key, const char* name, int* result, int def)
{
    DWORD value = 0;
    const int rc = ZOR_Utl_RegReadDword(root, key, name, &value, def ? 1 : 0);
    *result = value != 0 ? 1 : 0;
    return rc;
}

int ZOR_Utl_RegReadStringView(HKEY root, const char* key, const char* name, char** result, const char* def,
                              int view)
{
    // The old text is freed before the read, so *result must be null or come from malloc, and key,
    // name and def must not point into it.
    std::free(*result);
    *result = readText(root, key, name, view);
    if (*result)
        return 1;
    *result = copyText(def);
    return 0;
}

int ZOR_Utl_RegReadString(HKEY root, const char* key, const char* name, char** result, const char* def)
{
    return ZOR_Utl_RegReadStringView(root, key, name, result, def, 0);
}

int ZOR_Utl_RegWriteDword(HKEY root, const char* key, const char* name, DWORD value)
{
    return writeValue(root, key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

int ZOR_Utl_RegWriteFlag(HKEY root, const char* key, const char* name, int flag)
{
    return ZOR_Utl_RegWriteDword(root, key, name, flag ? 1 : 0);
}

int ZOR_Utl_RegWriteString(HKEY root, const char* key, const char* name, const char* text)
{
    const char* value = text ? text : "";
    // The size of a REG_SZ value counts the terminator: "abc" is written as 4 bytes.
    return writeValue(root, key, name, REG_SZ, reinterpret_cast<const BYTE*>(value),
                      static_cast<DWORD>(std::strlen(value) + 1));
}

LONG ZOR_Utl_RegDeleteValue(HKEY root, const char* key, const char* name)
{
    HKEY handle = nullptr;
    if (const LONG rc = RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &handle); rc != ERROR_SUCCESS)
        return rc;
    const LONG deleted = RegDeleteValueA(handle, name);
    const LONG closed = RegCloseKey(handle);
    // The handle is closed either way; a failed delete outranks the result of the close.
    return deleted != ERROR_SUCCESS ? deleted : closed;
}

LONG ZOR_Utl_RegDeleteKey(HKEY root, const char* key, const char* subKey)
{
    HKEY handle = nullptr;
    if (const LONG rc = RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &handle); rc != ERROR_SUCCESS)
        return rc;
    const LONG deleted = RegDeleteKeyA(handle, subKey);
    const LONG closed = RegCloseKey(handle);
    return deleted != ERROR_SUCCESS ? deleted : closed;
}

int ZOR_Utl_RegIsMachineKeyWritable(const char* key)
{
    // The probe is a real write, so a key made by it stays behind after the dummy value is
    // deleted.
    if (!ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, key, "____dummyParam", "____dummyValue"))
        return 0;
    ZOR_Utl_RegDeleteValue(HKEY_LOCAL_MACHINE, key, "____dummyParam");
    return 1;
}

} // extern "C"
