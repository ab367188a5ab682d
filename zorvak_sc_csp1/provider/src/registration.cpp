// DllRegisterServer and DllUnregisterServer: the provider key and the maker's card types in the
// smart-card database.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win/cspdk.h"
#include "win/errors.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/resources.h"
#include "win/session.h"
#include "win/winscard.h"
#include "zorvak/csp/card_types.h"
#include "zorvak/csp/provider_state.h"

using namespace win;

namespace {

constexpr const char* kProviderParentKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr const char* kSmartCardsKey = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr WORD kSignatureResource = 666;

// Codes up to 0xFFFF are Win32 errors and get wrapped: 5 becomes 0x80070005. Larger ones, such as
// NTE_BAD_SIGNATURE or the SCARD errors, already have the form of an HRESULT and pass unchanged.
HRESULT asHresult(DWORD code)
{
    if (code == 0)
        return S_OK;
    if (code <= 0xFFFF)
        return HRESULT_FROM_WIN32(code);
    return static_cast<HRESULT>(code);
}

std::string providerKeyPath()
{
    return std::string(kProviderParentKey) + "\\" + PROVIDER_NAME;
}

// With no buffer for type, data or size, the query answers just whether the value exists; its
// content is not looked at.
bool hasValue(HKEY key, const char* name)
{
    return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

HMODULE ownModule()
{
    HMODULE module = nullptr;
    // The address of a function in this library finds the library itself, not the program that
    // loaded it. No reference is taken, so the handle must not be freed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&providerKeyPath), &module))
        return nullptr;
    return module;
}

bool ntFamilyVersion5OrLater()
{
    OSVERSIONINFOA version{};
    // The size has to be set before the call, or GetVersionExA fails. A failed call counts as an
    // older system and sends the caller to the signature file.
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 5;
}

/// The signature file beside the library (extension "sig"): 72 to 136 bytes, not all zero.
bool readSignatureFile(const std::string& imagePath, std::vector<BYTE>& bytes)
{
    std::size_t dot = imagePath.rfind('.');
    if (dot == std::string::npos)
        return false;
    // The part up to and including the dot is kept, so "C:\x\csp.dll" leads to "C:\x\csp.sig".
    if (readWholeFile(hostPath(imagePath.substr(0, dot + 1) + "sig"), bytes) != ERROR_SUCCESS)
        return false;
    if (bytes.size() < 72 || bytes.size() > 136)
        return false;
    for (BYTE b : bytes) {
        if (b != 0)
            return true;
    }
    return false;
}

/// Writes the provider key. 0 or an error code.
DWORD registerProviderKey(HMODULE module, const std::string& imagePath)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, providerKeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    DWORD result = 0;
    // The library may have moved since an earlier registration: the path is always written.
    rc = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(imagePath.c_str()),
                        static_cast<DWORD>(imagePath.size() + 1));
    // A Type that is already there stays as it is; only a missing one is written.
    if (rc == ERROR_SUCCESS && !hasValue(key, "Type")) {
        DWORD type = PROV_RSA_FULL;
        rc = RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    }
    if (rc != ERROR_SUCCESS) {
        result = static_cast<DWORD>(rc);
    } else if (FindResourceA(module, MAKEINTRESOURCEA(kSignatureResource), RT_RCDATA) && ntFamilyVersion5OrLater()) {
        // When the image carries the signature resource and the system is recent enough, no
        // Signature value is needed: the SigInFile marker is enough, and an existing one is kept.
        if (!hasValue(key, "SigInFile")) {
            DWORD zero = 0;
            rc = RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
            if (rc != ERROR_SUCCESS)
                result = static_cast<DWORD>(rc);
        }
    } else {
        // Without the resource, or on an older system, the signature is copied from the file
        // beside the library into the registry. A file that is missing or refused gives
        // NTE_BAD_SIGNATURE, which makes DllRegisterServer undo the registration.
        std::vector<BYTE> signature;
        if (!readSignatureFile(imagePath, signature)) {
            result = NTE_BAD_SIGNATURE;
        } else {
            rc = RegSetValueExA(key, "Signature", 0, REG_BINARY, signature.data(),
                                static_cast<DWORD>(signature.size()));
            if (rc != ERROR_SUCCESS)
                result = static_cast<DWORD>(rc);
        }
    }
    // All outcomes after the key was opened meet here, so it is closed once whatever failed.
    RegCloseKey(key);
    return result;
}

LONG introduceCardTypes(SCARDCONTEXT context)
{
    for (const RegisteredCardType& card : REGISTERED_CARD_TYPES) {
        // A mask of 0xFF in every place makes each bit of the ATR count in the comparison.
        std::vector<BYTE> mask(card.atrLength, 0xFF);
        LONG rc = SCardIntroduceCardTypeA(context, card.name, nullptr, nullptr, 0, card.atr, mask.data(),
                                          card.atrLength);
        // A type that is already in the database counts as introduced, so registering twice works.
        // Any other error stops the loop, and the types before it stay introduced.
        if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(ERROR_ALREADY_EXISTS))
            return rc;
    }
    return SCARD_S_SUCCESS;
}

/// Binds the card types to the provider. 0 or an error code.
DWORD registerCardTypes()
{
    // First way: the smart-card database names the provider itself.
    if (introduceCardTypes(0) == SCARD_S_SUCCESS) {
        for (const RegisteredCardType& card : REGISTERED_CARD_TYPES) {
            // A failure here is final: the second way is tried only when introducing the types did
            // not succeed.
            LONG rc = SCardSetCardTypeProviderNameA(0, card.name, SCARD_PROVIDER_CSP, PROVIDER_NAME);
            if (rc != SCARD_S_SUCCESS)
                return static_cast<DWORD>(rc);
        }
        return 0;
    }
    // Second way: introduced through a system context, the provider written by hand.
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS)
        return static_cast<DWORD>(rc);
    rc = introduceCardTypes(context);
    // The context is released before the result is looked at, so the error path does not keep it
    // open.
    SCardReleaseContext(context);
    if (rc != SCARD_S_SUCCESS)
        return static_cast<DWORD>(rc);
    HKEY cards = nullptr;
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSmartCardsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &cards, nullptr);
    if (rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    for (const RegisteredCardType& card : REGISTERED_CARD_TYPES) {
        HKEY key = nullptr;
        rc = RegCreateKeyExA(cards, card.name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = RegSetValueExA(key, "Crypto Provider", 0, REG_SZ, reinterpret_cast<const BYTE*>(PROVIDER_NAME),
                                static_cast<DWORD>(std::strlen(PROVIDER_NAME) + 1));
            RegCloseKey(key);
        }
        // The loop ends with the error still in rc; the parent key is closed below before it is
        // returned.
        if (rc != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(cards);
    return static_cast<DWORD>(rc);
}

} // namespace

// Declared ahead because DllRegisterServer calls it to undo a registration that failed.
ZORVAK_CSP_EXPORT HRESULT DllUnregisterServer();

// A card type counts as registered only when its key holds all three values. They are tested for
// presence, so an entry bound to another provider also passes.
bool IsCardTypeRegistered(const char* cardName)
{
    std::string path = std::string(kSmartCardsKey) + "\\" + cardName;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool complete = hasValue(key, "ATR") && hasValue(key, "ATRMask") && hasValue(key, "Crypto Provider");
    RegCloseKey(key);
    return complete;
}

// Writes the provider key first and the card types after it, the latter only when at least one of
// them is incomplete. A failure in either step removes everything through DllUnregisterServer,
// including entries from an earlier successful run.
ZORVAK_CSP_EXPORT HRESULT DllRegisterServer()
{
    HMODULE module = ownModule();
    // The buffer is zeroed and one byte longer than the size passed on, so the path is terminated
    // even if the call fills all MAX_PATH bytes.
    char path[MAX_PATH + 1] = {};
    if (!module || GetModuleFileNameA(module, path, MAX_PATH) == 0) {
        DWORD code = GetLastError();
        return asHresult(code ? code : ERROR_MOD_NOT_FOUND);
    }
    std::string imagePath(path);
    std::size_t slash = imagePath.rfind('\\');
    std::size_t dot = imagePath.rfind('.');
    // The extension must belong to the file name: in "C:\a.b\csp" the last dot stands before the
    // last backslash, and the path is refused. readSignatureFile relies on this when it swaps the
    // extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

    DWORD rc = registerProviderKey(module, imagePath);
    if (rc == 0) {
        bool allRegistered = true;
        for (const RegisteredCardType& card : REGISTERED_CARD_TYPES)
            allRegistered = allRegistered && IsCardTypeRegistered(card.name);
        if (!allRegistered)
            rc = registerCardTypes();
    }
    if (rc != 0) {
        // The code to return is already in rc, so the outcome of the undoing does not replace it.
        DllUnregisterServer();
        return asHresult(rc);
    }
    return S_OK;
}

// Only a failure to open the parent key is reported, and the card types are then left alone. The
// results of the deletions are ignored, so removing a provider that was not registered still gives
// S_OK.
ZORVAK_CSP_EXPORT HRESULT DllUnregisterServer()
{
    HKEY parent = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProviderParentKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &parent, nullptr);
    if (rc != ERROR_SUCCESS)
        return asHresult(static_cast<DWORD>(rc));
    RegDeleteTreeA(parent, PROVIDER_NAME);
    RegCloseKey(parent);

    // The card types go through a system context; the database itself also takes none.
    SCARDCONTEXT context = 0;
    bool haveContext = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
    for (const RegisteredCardType& card : REGISTERED_CARD_TYPES)
        SCardForgetCardTypeA(haveContext ? context : 0, card.name);
    if (haveContext)
        SCardReleaseContext(context);
    return S_OK;
}
