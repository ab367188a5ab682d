// Provider and provider-type registrations in the registry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registration_internal.h"
#include "win/capi.h"
#include "win/registry.h"
#include "win/text.h"

namespace win {
namespace {

// Each sub-key is named after a provider and holds its "Image Path", "Type" and "SigInFile"
// values.
constexpr const char* kProviders = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
// Sub-keys are named by typeKeyName; "Name" holds the type's default provider and "TypeName" its
// optional description.
constexpr const char* kProviderTypes = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
// Used below HKEY_CURRENT_USER, with the same sub-key names as the machine's types, but only
// "Name" is read or written there.
constexpr const char* kUserProviders = "Software\\Microsoft\\Cryptography\\Provider";

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Pads to at least three digits: 1 gives "Type 001", 24 gives "Type 024" and 1000 gives "Type
// 1000". Readers and writers must share this form, or a default written under one key would be
// looked up under another.
std::string typeKeyName(DWORD type)
{
    char name[32];
    std::snprintf(name, sizeof name, "Type %03u", static_cast<unsigned>(type));
    return name;
}

// Closes its registry key on scope exit, which lets the functions below return early at any step.
// Opening or creating overwrites the handle without closing an earlier one, so a separate object
// is used for each key.
class Key {
public:
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    LONG open(HKEY root, const std::string& path, REGSAM access = KEY_READ)
    {
        return RegOpenKeyExA(root, path.c_str(), 0, access, &m_key);
    }
    // Opens the key if it already exists, so registering again overwrites the values written and
    // keeps the others.
    LONG create(HKEY root, const std::string& path)
    {
        return RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &m_key, nullptr);
    }
    HKEY get() const { return m_key; }

    // Asks for type and size first, then reads. A value that is missing, not a string or grown
    // between the two calls gives false and leaves `out` alone. REG_EXPAND_SZ text is returned
    // without expanding its variables.
    bool readString(const char* value, std::string& out) const
    {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // The spare byte ends the text even if the value was stored without a terminator. "abc"
        // stored as 4 bytes gets a 5-byte buffer, and the conversion stops at the first zero.
        std::vector<BYTE> data(size + 1);
        if (RegQueryValueExA(m_key, value, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            return false;
        data[size] = 0;
        out = reinterpret_cast<const char*>(data.data());
        return true;
    }
    // `out` is meaningful only on true: a four-byte value of another type is copied into it before
    // the type check rejects it.
    bool readDword(const char* value, DWORD& out) const
    {
        DWORD type = 0;
        DWORD size = sizeof out;
        return RegQueryValueExA(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof out;
    }
    LONG writeString(const char* value, std::string_view text) const
    {
        // A string_view need not be terminated, so the copy supplies the zero that the stored size
        // counts: "abc" is written as 4 bytes.
        std::string data(text);
        return RegSetValueExA(m_key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>(data.size() + 1));
    }
    LONG writeDword(const char* value, DWORD number) const
    {
        return RegSetValueExA(m_key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    }

private:
    HKEY m_key = nullptr;
};

/// The machine (or, with `user`, the user's) default provider of a type.
bool defaultProvider(DWORD type, bool user, std::string& name)
{
    Key key;
    // A user setting that is absent or empty falls through to the machine's default, so asking
    // with `user` set still finds a provider when only the machine names one.
    if (user) {
        if (key.open(HKEY_CURRENT_USER, std::string(kUserProviders) + "\\" + typeKeyName(type)) == ERROR_SUCCESS &&
            key.readString("Name", name) && !name.empty())
            return true;
    }
    Key machine;
    return machine.open(HKEY_LOCAL_MACHINE, providerTypeKeyPath(type)) == ERROR_SUCCESS &&
           machine.readString("Name", name) && !name.empty();
}

/// Copies `text` (bytes, terminator included) under the size-query rule.
BOOL deliver(const void* text, DWORD size, BYTE* out, DWORD* outSize)
{
    // The size is needed in every case. A null `out` only reports it and succeeds; a buffer that
    // is too small gets the needed size and ERROR_MORE_DATA, with nothing copied.
    if (!outSize)
        return fail(ERROR_INVALID_PARAMETER);
    if (!out) {
        *outSize = size;
        return TRUE;
    }
    if (*outSize < size) {
        *outSize = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, text, size);
    *outSize = size;
    return TRUE;
}

BOOL deliverA(const std::string& text, LPSTR out, DWORD* outSize)
{
    return deliver(text.c_str(), static_cast<DWORD>(text.size() + 1), reinterpret_cast<BYTE*>(out), outSize);
}

BOOL deliverW(const std::string& text, LPWSTR out, DWORD* outSize)
{
    WString wide = ansiToWide(text);
    // Sizes are in bytes, not characters: a five-character name needs (5 + 1) * 2 = 12.
    return deliver(wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)), reinterpret_cast<BYTE*>(out),
                   outSize);
}

/// The index-th sub-key of `path` below HKLM.
DWORD enumSubKey(const char* path, DWORD index, std::string& name)
{
    Key key;
    // A parent key that cannot be opened reads as an empty list, so an enumeration before the
    // first registration simply ends.
    if (key.open(HKEY_LOCAL_MACHINE, path) != ERROR_SUCCESS)
        return ERROR_NO_MORE_ITEMS;
    char buffer[512];
    DWORD size = sizeof buffer;
    LONG rc = RegEnumKeyExA(key.get(), index, buffer, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_NO_MORE_ITEMS ? ERROR_NO_MORE_ITEMS : static_cast<DWORD>(rc);
    // On return `size` excludes the terminator, so it is the name's length.
    name.assign(buffer, size);
    return ERROR_SUCCESS;
}

BOOL enumProviders(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, std::string& name)
{
    if (reserved || flags)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD rc = enumSubKey(kProviders, index, name);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    Key key;
    DWORD type = 0;
    // An entry without a DWORD "Type" is an error for its index, not the end of the list; only
    // ERROR_NO_MORE_ITEMS marks the end.
    if (key.open(HKEY_LOCAL_MACHINE, providerKeyPath(name)) != ERROR_SUCCESS || !key.readDword("Type", type))
        return fail(NTE_KEYSET_ENTRY_BAD);
    if (provType)
        *provType = type;
    return TRUE;
}

BOOL enumProviderTypes(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, std::string& typeName)
{
    if (reserved || flags)
        return fail(ERROR_INVALID_PARAMETER);
    std::string keyName;
    DWORD rc = enumSubKey(kProviderTypes, index, keyName);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    unsigned type = 0;
    // The number comes from the key's name, read as decimal despite leading zeros: "Type 024"
    // gives 24, from which providerTypeKeyPath builds the same name again.
    if (std::sscanf(keyName.c_str(), "Type %u", &type) != 1)
        return fail(NTE_PROV_TYPE_ENTRY_BAD);
    Key key;
    if (key.open(HKEY_LOCAL_MACHINE, providerTypeKeyPath(type)) != ERROR_SUCCESS)
        return fail(NTE_PROV_TYPE_ENTRY_BAD);
    typeName.clear();
    // The result is ignored because "TypeName" is optional; a type without one is listed with an
    // empty name.
    key.readString("TypeName", typeName);
    if (provType)
        *provType = type;
    return TRUE;
}

BOOL getDefault(DWORD type, DWORD* reserved, DWORD flags, std::string& name)
{
    if (reserved)
        return fail(ERROR_INVALID_PARAMETER);
    // Exactly one scope is accepted: neither zero nor both flags together pass.
    if (flags != CRYPT_MACHINE_DEFAULT && flags != CRYPT_USER_DEFAULT)
        return fail(NTE_BAD_FLAGS);
    if (!defaultProvider(type, flags == CRYPT_USER_DEFAULT, name))
        return fail(NTE_PROV_TYPE_NOT_DEF);
    return TRUE;
}

BOOL setDefault(const char* name, DWORD type, DWORD* reserved, DWORD flags)
{
    if (reserved)
        return fail(ERROR_INVALID_PARAMETER);
    // The delete flag is removed first, so the scope can be tested by equality whether or not a
    // deletion is asked for.
    DWORD scope = flags & ~CRYPT_DELETE_DEFAULT;
    if (scope != CRYPT_MACHINE_DEFAULT && scope != CRYPT_USER_DEFAULT)
        return fail(NTE_BAD_FLAGS);
    bool user = scope == CRYPT_USER_DEFAULT;
    HKEY root = user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    std::string path = user ? std::string(kUserProviders) + "\\" + typeKeyName(type) : providerTypeKeyPath(type);
    if (flags & CRYPT_DELETE_DEFAULT) {
        // A deletion applies to whatever default is set, so naming a provider is refused, even
        // with an empty string.
        if (name)
            return fail(ERROR_INVALID_PARAMETER);
        Key key;
        if (key.open(root, path, KEY_ALL_ACCESS) != ERROR_SUCCESS)
            return TRUE;
        LONG rc = RegDeleteValueA(key.get(), "Name");
        // A value that is already gone counts as deleted, so repeating the deletion succeeds.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return fail(static_cast<DWORD>(rc));
        return TRUE;
    }
    // An empty name has to stop here, since findProvider would take it as a request for the
    // current default.
    if (!name || !*name)
        return fail(ERROR_INVALID_PARAMETER);
    capi::ProviderEntry entry;
    // A default can only be set to a provider that is registered, complete and of this very type.
    DWORD code = capi::findProvider(name, type, entry);
    if (code != ERROR_SUCCESS)
        return fail(code);
    Key key;
    // Created rather than opened, since a user who never chose a default may have no key for the
    // type.
    LONG rc = key.create(root, path);
    if (rc == ERROR_SUCCESS)
        rc = key.writeString("Name", entry.name);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    return TRUE;
}

} // namespace

namespace capi {

// The order of the checks decides the code: no default, then no such provider, then an incomplete
// entry, then a different type. `entry.name` and `entry.type` are set only on success, but
// `entry.imagePath` may already be filled when the type does not match.
DWORD findProvider(const std::string& requested, DWORD type, ProviderEntry& entry)
{
    std::string name = requested;
    // Passing true lets the user's own default win over the machine's.
    if (name.empty() && !defaultProvider(type, true, name))
        return NTE_PROV_TYPE_NOT_DEF;
    Key key;
    if (key.open(HKEY_LOCAL_MACHINE, providerKeyPath(name)) != ERROR_SUCCESS)
        return NTE_KEYSET_NOT_DEF;
    DWORD registeredType = 0;
    if (!key.readDword("Type", registeredType) || !key.readString("Image Path", entry.imagePath) ||
        entry.imagePath.empty())
        return NTE_KEYSET_ENTRY_BAD;
    if (registeredType != type)
        return NTE_PROV_TYPE_NO_MATCH;
    entry.name = name;
    entry.type = registeredType;
    return ERROR_SUCCESS;
}

} // namespace capi

std::string providerKeyPath(std::string_view name)
{
    return std::string(kProviders) + "\\" + std::string(name);
}

std::string providerTypeKeyPath(DWORD type)
{
    return std::string(kProviderTypes) + "\\" + typeKeyName(type);
}

LONG registerProvider(std::string_view name, std::string_view imagePath, DWORD type)
{
    // A backslash would create nested keys, which the enumeration of direct sub-keys would not
    // list under that name.
    if (name.empty() || name.find('\\') != std::string_view::npos || imagePath.empty())
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG rc = key.create(HKEY_LOCAL_MACHINE, providerKeyPath(name));
    // Each write runs only if the one before succeeded, and the first error is returned. A new key
    // that lacks its path or type is reported by findProvider as NTE_KEYSET_ENTRY_BAD.
    if (rc == ERROR_SUCCESS)
        rc = key.writeString("Image Path", imagePath);
    if (rc == ERROR_SUCCESS)
        rc = key.writeDword("Type", type);
    if (rc == ERROR_SUCCESS)
        rc = key.writeDword("SigInFile", 0);
    return rc;
}

LONG unregisterProvider(std::string_view name)
{
    // An empty name would aim the tree deletion at the parent of all provider keys.
    if (name.empty() || name.find('\\') != std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
    LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, providerKeyPath(name).c_str());
    // Removing an absent provider succeeds. Defaults naming the removed one are left in place, and
    // findProvider then answers NTE_KEYSET_NOT_DEF for them.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The default's name is stored without a lookup, so a type can be registered before its provider,
// unlike in setDefault. An empty `typeName` keeps any description already stored.
LONG registerProviderType(DWORD type, std::string_view defaultProvider, std::string_view typeName)
{
    Key key;
    LONG rc = key.create(HKEY_LOCAL_MACHINE, providerTypeKeyPath(type));
    if (rc == ERROR_SUCCESS)
        rc = key.writeString("Name", defaultProvider);
    if (rc == ERROR_SUCCESS && !typeName.empty())
        rc = key.writeString("TypeName", typeName);
    return rc;
}

BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szProvName,
                         DWORD* pcbProvName)
{
    std::string name;
    DWORD type = 0;
    if (!enumProviders(dwIndex, pdwReserved, dwFlags, &type, name))
        return FALSE;
    // The type is handed out only after the name was delivered, so a call that fails with
    // ERROR_MORE_DATA leaves `*pdwProvType` unchanged, while a size query fills it.
    if (!deliverA(name, szProvName, pcbProvName))
        return FALSE;
    if (pdwProvType)
        *pdwProvType = type;
    return TRUE;
}

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName)
{
    std::string name;
    DWORD type = 0;
    if (!enumProviders(dwIndex, pdwReserved, dwFlags, &type, name))
        return FALSE;
    if (!deliverW(name, szProvName, pcbProvName))
        return FALSE;
    if (pdwProvType)
        *pdwProvType = type;
    return TRUE;
}

BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szTypeName,
                             DWORD* pcbTypeName)
{
    std::string name;
    DWORD type = 0;
    if (!enumProviderTypes(dwIndex, pdwReserved, dwFlags, &type, name))
        return FALSE;
    if (!deliverA(name, szTypeName, pcbTypeName))
        return FALSE;
    if (pdwProvType)
        *pdwProvType = type;
    return TRUE;
}

BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName)
{
    std::string name;
    DWORD type = 0;
    if (!enumProviderTypes(dwIndex, pdwReserved, dwFlags, &type, name))
        return FALSE;
    if (!deliverW(name, szTypeName, pcbTypeName))
        return FALSE;
    if (pdwProvType)
        *pdwProvType = type;
    return TRUE;
}

BOOL CryptGetDefaultProviderA(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, LPSTR pszProvName,
                              DWORD* pcbProvName)
{
    std::string name;
    // The second half runs only if a default was found; whichever half fails has set the last
    // error.
    return getDefault(dwProvType, pdwReserved, dwFlags, name) && deliverA(name, pszProvName, pcbProvName);
}

BOOL CryptGetDefaultProviderW(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, LPWSTR pszProvName,
                              DWORD* pcbProvName)
{
    std::string name;
    return getDefault(dwProvType, pdwReserved, dwFlags, name) && deliverW(name, pszProvName, pcbProvName);
}

BOOL CryptSetProviderExA(LPCSTR pszProvName, DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags)
{
    return setDefault(pszProvName, dwProvType, pdwReserved, dwFlags);
}

BOOL CryptSetProviderExW(LPCWSTR pszProvName, DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags)
{
    std::string name = pszProvName ? wideToAnsi(pszProvName) : std::string();
    // Null must stay null, since setDefault demands it for a deletion and refuses an empty string
    // there.
    return setDefault(pszProvName ? name.c_str() : nullptr, dwProvType, pdwReserved, dwFlags);
}

} // namespace win
