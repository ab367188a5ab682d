// A scripted PKCS#11 module: it plays an eID token through the calls the browser host makes and
// answers what a real token cannot be made to answer on demand (PIN errors, a cancel on the
// reader, general errors, no slots, a token that goes away during an operation).
//
// The script is the file named by ZORVAK_SCRIPTED_P11 (a test double's own setting; nothing
// of the suite reads it). One instruction a line:
//   slots N               number of slots, each with a token (default 1; 0: no reader)
//   atr HEX               the value of the tokens' "ATR" data object (default: an RSA eID ATR)
//   initialize RV         what C_Initialize answers (hexadecimal)
//   finalize RV           what C_Finalize answers
//   sign RV RV ...        successive answers of C_SignFinal and C_Sign, then CKR_OK for good
//   removed CALL          from the first call named CALL on, every call answers CKR_DEVICE_REMOVED
//   hold CALL             the call named CALL does not return for five minutes (a PIN pad that
//                         nobody answers), then goes on as if the token had been removed
//   trace PATH            append one line per call: its name and main arguments
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

struct Script {
    CK_ULONG slots = 1;
    std::vector<unsigned char> atr = {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};
    CK_RV initialize = CKR_OK;
    CK_RV finalize = CKR_OK;
    std::vector<CK_RV> sign;
    std::size_t signIndex = 0;
    std::string removedAt;
    bool removed = false;
    std::string holdAt;
    std::string tracePath;
};

Script g_script;
std::mutex g_mutex;

// Objects of every token: 1 "ATR", 2 private key "Authentication", 3 private key "Signature".
constexpr CK_OBJECT_HANDLE kAtrObject = 1;
constexpr CK_OBJECT_HANDLE kAuthenticationKey = 2;
constexpr CK_OBJECT_HANDLE kSignatureKey = 3;

struct Search {
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_OBJECT_HANDLE> found;
    bool active = false;
};
Search g_search;

std::vector<unsigned char> fromHex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

void loadScript()
{
    g_script = Script();
    const char* path = std::getenv("ZORVAK_SCRIPTED_P11");
    if (!path)
        return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "slots")
            words >> g_script.slots;
        else if (word == "atr") {
            std::string hex;
            words >> hex;
            g_script.atr = fromHex(hex);
        } else if (word == "initialize")
            words >> std::hex >> g_script.initialize;
        else if (word == "finalize")
            words >> std::hex >> g_script.finalize;
        else if (word == "sign") {
            CK_RV rv;
            while (words >> std::hex >> rv)
                g_script.sign.push_back(rv);
        } else if (word == "removed")
            words >> g_script.removedAt;
        else if (word == "hold")
            words >> g_script.holdAt;
        else if (word == "trace")
            words >> g_script.tracePath;
    }
}

void trace(const std::string& line)
{
    if (g_script.tracePath.empty())
        return;
    std::ofstream out(g_script.tracePath, std::ios::app);
    out << line << "\n";
}

/// Records the call; true when the token has gone away (the call then answers
/// CKR_DEVICE_REMOVED).
bool enter(const std::string& call, const std::string& arguments = std::string())
{
    trace(arguments.empty() ? call : call + " " + arguments);
    if (call == g_script.holdAt) {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        g_script.removed = true;
    }
    if (!g_script.removedAt.empty() && call == g_script.removedAt)
        g_script.removed = true;
    return g_script.removed;
}

std::string hexOf(const unsigned char* bytes, CK_ULONG length)
{
    std::string text;
    char two[3];
    for (CK_ULONG i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

bool initialized = false;

CK_RV C_Initialize(CK_VOID_PTR)
{
    std::lock_guard lock(g_mutex);
    loadScript();
    enter("C_Initialize");
    if (g_script.initialize != CKR_OK)
        return g_script.initialize;
    initialized = true;
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR)
{
    std::lock_guard lock(g_mutex);
    enter("C_Finalize");
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = false;
    return g_script.finalize;
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    std::lock_guard lock(g_mutex);
    enter("C_GetSlotList");
    if (!list) {
        *count = g_script.slots;
        return CKR_OK;
    }
    if (*count < g_script.slots) {
        *count = g_script.slots;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < g_script.slots; ++i)
        list[i] = 10 + i;
    *count = g_script.slots;
    return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    std::lock_guard lock(g_mutex);
    static CK_SESSION_HANDLE next = 100;
    if (enter("C_OpenSession", std::to_string(slot)))
        return CKR_DEVICE_REMOVED;
    *session = next++;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_CloseSession", std::to_string(session)))
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

bool attributeIs(const CK_ATTRIBUTE& attribute, const char* text)
{
    return attribute.ulValueLen == std::strlen(text) && std::memcmp(attribute.pValue, text, attribute.ulValueLen) == 0;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR search, CK_ULONG count)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_FindObjectsInit"))
        return CKR_DEVICE_REMOVED;
    CK_OBJECT_CLASS wanted = ~0ul;
    const CK_ATTRIBUTE* label = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (search[i].type == CKA_CLASS && search[i].ulValueLen == sizeof(CK_OBJECT_CLASS))
            std::memcpy(&wanted, search[i].pValue, sizeof wanted);
        if (search[i].type == CKA_LABEL)
            label = &search[i];
    }
    g_search = Search{session, {}, true};
    if (label && wanted == CKO_DATA && attributeIs(*label, "ATR"))
        g_search.found.push_back(kAtrObject);
    if (label && wanted == CKO_PRIVATE_KEY && attributeIs(*label, "Authentication"))
        g_search.found.push_back(kAuthenticationKey);
    if (label && wanted == CKO_PRIVATE_KEY && attributeIs(*label, "Signature"))
        g_search.found.push_back(kSignatureKey);
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_FindObjects"))
        return CKR_DEVICE_REMOVED;
    *count = 0;
    while (*count < max && !g_search.found.empty()) {
        objects[(*count)++] = g_search.found.front();
        g_search.found.erase(g_search.found.begin());
    }
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_FindObjectsFinal"))
        return CKR_DEVICE_REMOVED;
    g_search.active = false;
    return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_GetAttributeValue", std::to_string(object)))
        return CKR_DEVICE_REMOVED;
    if (object != kAtrObject || count != 1 || attributes[0].type != CKA_VALUE)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!attributes[0].pValue) {
        attributes[0].ulValueLen = g_script.atr.size();
        return CKR_OK;
    }
    if (attributes[0].ulValueLen < g_script.atr.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(attributes[0].pValue, g_script.atr.data(), g_script.atr.size());
    attributes[0].ulValueLen = g_script.atr.size();
    return CKR_OK;
}

CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    std::lock_guard lock(g_mutex);
    char text[64];
    std::snprintf(text, sizeof text, "mechanism=0x%lx key=%lu", mechanism->mechanism, key);
    if (enter("C_SignInit", text))
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG length)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_SignUpdate", std::to_string(length)))
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

/// The next scripted answer of a signing call, and a fixed signature on CKR_OK.
CK_RV signAnswer(CK_BYTE_PTR signature, CK_ULONG_PTR length)
{
    const CK_RV rv = g_script.signIndex < g_script.sign.size() ? g_script.sign[g_script.signIndex++] : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    if (*length < 64)
        return CKR_BUFFER_TOO_SMALL;
    for (int i = 0; i < 64; ++i)
        signature[i] = static_cast<CK_BYTE>(i + 1);
    *length = 64;
    return CKR_OK;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR signature, CK_ULONG_PTR length)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_SignFinal"))
        return CKR_DEVICE_REMOVED;
    return signAnswer(signature, length);
}

CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR length)
{
    std::lock_guard lock(g_mutex);
    if (enter("C_Sign", hexOf(data, dataLength)))
        return CKR_DEVICE_REMOVED;
    return signAnswer(signature, length);
}

CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST list;
    std::memset(&list, 0, sizeof list);
    list.version = {2, 40};
    list.C_Initialize = C_Initialize;
    list.C_Finalize = C_Finalize;
    list.C_GetSlotList = C_GetSlotList;
    list.C_OpenSession = C_OpenSession;
    list.C_CloseSession = C_CloseSession;
    list.C_FindObjectsInit = C_FindObjectsInit;
    list.C_FindObjects = C_FindObjects;
    list.C_FindObjectsFinal = C_FindObjectsFinal;
    list.C_GetAttributeValue = C_GetAttributeValue;
    list.C_SignInit = C_SignInit;
    list.C_SignUpdate = C_SignUpdate;
    list.C_SignFinal = C_SignFinal;
    list.C_Sign = C_Sign;
    return list;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}
