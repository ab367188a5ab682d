/*
 * Reads an eID card through a PKCS#11 module that is loaded at run time, and signs with the keys
 * on the card. The constructor loads the module, initialises it and takes the first slot whose ATR
 * matches; this also fixes the key type that the signing methods follow. The getters fetch
 * certificates, chains and data files on first use and keep them in items owned by the service, so
 * a returned pointer lives only until the clean-up. Certificate, data and signing calls open their
 * own session on the chosen slot. Failures leave as VumoException with a numeric code, mostly
 * after a fatal log line.
 */
#include "eid_service.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include "log.h"
#include "registry_readers.h"
#include "utilities.h"
#include "vumo_exception.h"

// Last: the header defines macros with common names.
#include <p11-kit/pkcs11.h>

namespace {

constexpr unsigned char kRsaAtr[13] = {0x3B, 0x98, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xAD, 0x13, 0x10};
// A reference byte is compared only in the bits its mask keeps. Mask 0x00 lets any value through,
// as for byte 2, and the final 0xF0 compares just the high half, so 0x10 to 0x1F all match the
// reference 0x10. The reference must hold zeros wherever the mask does, otherwise no card could
// ever match.
constexpr unsigned char kRsaAtrMask[13] = {0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
constexpr unsigned char kEccAtr[20] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                       0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};

/// Logs the failure line "<text><rv in hex>]" at the fatal severity.
void failureLine(const char* text, CK_RV rv)
{
    VUMO_LOG(fatal) << text << std::hex << rv << std::dec << "]";
}

// Logs `line` with the return value and throws `message` with `code`, so the log can carry more
// than the exception. Since it never returns, callers use it as the last statement of a switch
// case without a break; if it could return, those cases would run into the next one.
[[noreturn]] void fail(const char* line, CK_RV rv, const char* message, int code)
{
    failureLine(line, rv);
    throw VumoException(message, code);
}

// Gives lowercase digits without a "0x" prefix, so 255 becomes "ff". A 64-bit value needs at most
// 16 digits and the terminator, which fits the 32 characters.
std::string hex(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

/// The software digest of the signed data; an unknown name fails as the hash calculator does.
std::vector<unsigned char> digestOf(const std::string& hashName, const unsigned char* data, std::size_t length)
{
    int nid = 0;
    // The lookup has two ways to fail, an unknown name or a nid without a digest in OpenSSL; both
    // leave `md` null and end in the same error, code -4.
    const EVP_MD* md = utilities::hashNameToNid(hashName, nid) ? EVP_get_digestbynid(nid) : nullptr;
    if (!md) {
        VUMO_LOG(error) << "Unknown hash algorithm [" << hashName << "]";
        throw VumoException("Unknown hash algorithm", -4);
    }
    // The vector starts at the largest digest size OpenSSL can write and is cut to the real one
    // afterwards, for SHA-256 to 32 bytes. The callers rely on size() being the exact digest
    // length.
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest.data(), &size, md, nullptr) != 1)
        throw VumoException("Hash calculation failed", -5);
    digest.resize(size);
    return digest;
}

} // namespace

// ---- construction and teardown ----------------------------------------------------------------

std::string EidService::modulePath()
{
    std::string path;
    // An unreadable setting and an empty one both fall back to the built-in module name, so the
    // result is either a non-empty setting or kModuleName. construct() depends on this when it
    // looks at the first character of a path.
    if (readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, kModuleSetting, path, nullptr) && !path.empty())
        return path;
    return kModuleName;
}

// C++ runs no destructor for an object whose constructor throws, so whatever construct() had
// acquired has to be released here.
EidService::EidService()
{
    try {
        construct();
    } catch (...) {
        // finalize() can throw too, when C_Finalize fails. Catching that here lets the bare
        // `throw` below pass on the construction error, with its own code, instead of the clean-up
        // error.
        try {
            finalize();
        } catch (const VumoException&) {
            // Only the failure line of the clean-up stays; the construction's own error leaves.
        }
        throw;
    }
}

void EidService::construct()
{
    const std::string path = modulePath();
    VUMO_LOG(trace) << "Open eid dll " << path;
    // The setting names an absolute path; a relative one would be looked for in folders that
    // are not the administrator's choice.
    const bool named = path != kModuleName;
    // A path equal to kModuleName is left to the library search of the loader; any other path must
    // start with "/". For example "lib/eid.so" is refused with -60 before anything is loaded.
    if (named && path.front() != '/') {
        const std::string message = "Open eid failed " + path + " [the setting is not an absolute path]";
        VUMO_LOG(fatal) << message;
        throw VumoException(message, -60);
    }
    m_module = win::LoadLibraryA(path.c_str());
    if (!m_module) {
        const std::string message = "Open eid failed " + path + " [" + utilities::getLastErrorText() + "]";
        VUMO_LOG(fatal) << message;
        throw VumoException(message, -60);
    }
    VUMO_LOG(trace) << "get C_GetFunctionList pointer";
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(win::GetProcAddress(m_module, "C_GetFunctionList"));
    if (!getFunctionList) {
        VUMO_LOG(fatal) << "dlsym eid ZorLayer failed [" << utilities::getLastErrorText() << "]";
        throw VumoException("dlsym eid ZorLayer failed", -102);
    }
    VUMO_LOG(trace) << "Call C_GetFunctionList to retrieve function pointers";
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = getFunctionList(&list);
    if (rv != CKR_OK || !list)
        fail("C_GetFunctionList failed [", rv, "C_GetFunctionList failed", -102);
    // Stored before C_Initialize, so a failure from here on makes finalize() call C_Finalize as
    // well.
    m_functions = list;
    VUMO_LOG(trace) << "C_Initialize";
    rv = m_functions->C_Initialize(nullptr);
    if (rv != CKR_OK)
        fail("C_Initialize failed [", rv, "C_Initialize failed", -102);
    VUMO_LOG(trace) << "C_Initialize succeeded";

    VUMO_LOG(trace) << "Get slot lists for allocation";
    CK_ULONG count = 0;
    // A null list asks for the number of slots only. CK_FALSE also includes readers without a
    // card; for those the later C_OpenSession fails and isEidSlot() just answers false.
    rv = m_functions->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        fail("C_GetSlotList for allocation failed [0x", rv, "C_GetSlotList for allocation failed", -100);
    VUMO_LOG(trace) << "C_GetSlotList succeeded [" << count << "]";
    // calloc may return null for zero elements, which would look like a lack of memory. Asking for
    // at least one element lets an empty list go on to the "No slots found" error, code -101.
    m_slots = static_cast<unsigned long*>(std::calloc(count ? count : 1, sizeof(CK_SLOT_ID)));
    if (!m_slots) {
        VUMO_LOG(fatal) << "slot allocation failed";
        throw VumoException("slot allocation failed", -1);
    }
    VUMO_LOG(trace) << "Get slot lists";
    // `filled` goes in as the capacity and comes back as the number written. If a reader was added
    // since the count, the module answers CKR_BUFFER_TOO_SMALL and construction fails with -100.
    CK_ULONG filled = count;
    rv = m_functions->C_GetSlotList(CK_FALSE, m_slots, &filled);
    if (rv != CKR_OK)
        fail("C_GetSlotList failed [0x", rv, "C_GetSlotList failed", -100);
    if (filled < count) // a reader went away between the two calls
        count = filled;
    if (count == 0) {
        VUMO_LOG(fatal) << "No slots found (no readers)";
        throw VumoException("No slots found", -101);
    }
    // The first matching card wins and the search stops there. This also keeps m_keyType in step
    // with m_slot, because checkAtr() rewrites the key type for each ATR it is given.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (isEidSlot(m_slots[i])) {
            m_slot = m_slots[i];
            VUMO_LOG(trace) << "card found [" << m_slot << "]";
            VUMO_LOG(trace) << "Eid Card found " << m_slot;
            return;
        }
    }
    VUMO_LOG(fatal) << "No eid cards found";
    throw VumoException("No eid cards found", -61);
}

EidService::~EidService()
{
    try {
        finalize();
    } catch (...) {
        // finalize has written its failure line; a destructor lets nothing out.
    }
}

// Resets the item to its unread state: null bytes are what the getters take as the sign to read
// again. Freeing an item that was never filled does nothing.
void EidService::freeItem(Item& item)
{
    std::free(item.bytes);
    item.bytes = nullptr;
    item.length = 0;
}

// Releases everything and leaves null pointers behind, so a second call finds nothing to do. The
// order matters: C_Finalize is code inside the module and must run before the module is unloaded.
// An error from it is kept in `rv` and thrown only at the end, so that memory and module are
// released in that case too.
void EidService::finalize()
{
    CK_RV rv = CKR_OK;
    if (m_functions) {
        VUMO_LOG(trace) << "C_Finalize()";
        rv = m_functions->C_Finalize(nullptr);
        m_functions = nullptr;
        if (rv != CKR_OK)
            failureLine("C_Finalize failed [", rv);
        else
            VUMO_LOG(trace) << "C_Finalize() succeeded";
    }
    std::free(m_slots);
    m_slots = nullptr;
    std::free(m_signature);
    m_signature = nullptr;
    m_signatureLength = 0;
    // These are all the items that the getters of this file fill. A new cached item has to be
    // added to this list, or its buffer is lost when the service goes.
    for (Item* item : {&m_serialNumber, &m_authentication, &m_signatureCertificate, &m_ca, &m_root,
                       &m_authenticationChain, &m_signatureChain, &m_identity, &m_address, &m_photo,
                       &m_identitySignature, &m_addressSignature, &m_rrnCertificate})
        freeItem(*item);
    if (m_module) {
        win::FreeLibrary(m_module);
        m_module = nullptr;
    }
    if (rv != CKR_OK)
        throw VumoException("C_Finalize failed", -109);
}

// Looks for the data object labelled "ATR" on the slot and has its value compared by checkAtr().
// Failures are logged and give false instead of an exception, so one empty or foreign reader does
// not stop construct() from trying the next slot.
bool EidService::isEidSlot(unsigned long slot)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    char label[] = "ATR";
    // PKCS#11 strings carry a length and no terminator, hence 3 for "ATR" although the array has
    // four characters.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label, 3}};
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};

    VUMO_LOG(trace) << "C_OpenSession on slot " << hex(slot);
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = m_functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        failureLine("C_OpenSession failed [0x", rv);
        return false;
    }
    VUMO_LOG(trace) << "C_OpenSession(" << hex(slot) << ") succeeded [" << hex(session) << "]";
    bool result = false;
    bool searching = false;
    // The loop body runs once; `break` serves as a jump to the clean-up below, so that the session
    // is closed on each path.
    do {
        rv = m_functions->C_FindObjectsInit(session, search, 2);
        if (rv != CKR_OK) {
            failureLine("C_FindObjectsInit failed [0x", rv);
            break;
        }
        searching = true;
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        rv = m_functions->C_FindObjects(session, &object, 1, &found);
        if (rv != CKR_OK || found != 1) {
            failureLine("C_FindObjects failed [0x", rv != CKR_OK ? rv : 0);
            break;
        }
        VUMO_LOG(trace) << "C_GetAttributeValue on object " << hex(object);
        rv = m_functions->C_GetAttributeValue(session, object, &value, 1);
        // With a null pValue this first call only reports the length. The limit must be tested
        // before the second call, because ulValueLen is then passed on as the capacity of the
        // 32-byte buffer.
        if (rv != CKR_OK || value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > 32) {
            VUMO_LOG(fatal) << "C_GetAttributeValue failed [0x" << std::hex << rv << ":" << std::dec
                            << static_cast<long>(value.ulValueLen) << "]";
            break;
        }
        unsigned char atr[32] = {};
        value.pValue = atr;
        rv = m_functions->C_GetAttributeValue(session, object, &value, 1);
        if (rv != CKR_OK || value.ulValueLen > 32) {
            VUMO_LOG(fatal) << "C_GetAttributeValue failed [0x" << std::hex << rv << ":" << std::dec
                            << static_cast<long>(value.ulValueLen) << "]";
            break;
        }
        result = checkAtr(atr, value.ulValueLen);
    } while (false);
    // A search may be ended only if C_FindObjectsInit succeeded. Errors while ending it or closing
    // the session are logged and do not change the result.
    if (searching) {
        rv = m_functions->C_FindObjectsFinal(session);
        if (rv != CKR_OK)
            failureLine("C_FindObjectsFinal failed [0x", rv);
    }
    rv = m_functions->C_CloseSession(session);
    if (rv != CKR_OK)
        failureLine("C_CloseSession failed [0x", rv);
    return result;
}

// Chooses the reference by length: 13 bytes for the RSA card, 20 for the ECC card, and any other
// length is no match. On success it records the key type that signData() and signHash() use to
// pick their mechanism; on a mismatch m_keyType keeps the placeholder set on entry.
bool EidService::checkAtr(const unsigned char* atr, std::size_t length)
{
    m_keyType = 38;
    const unsigned char* reference = nullptr;
    const char* line = nullptr;
    if (length == 13) {
        reference = kRsaAtr;
        line = "eid RSA ATR element don't match (EidService) [";
    } else if (length == 20) {
        reference = kEccAtr;
        line = "eid ECC ATR element don't match (EidService) [";
    } else {
        VUMO_LOG(trace) << "eid ATR lengths don't match (EidService) [" << length << "!=" << 13 << " or " << 20 << "]";
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // The ECC reference has no mask, so 0xFF makes all its 20 bytes count in full.
        const unsigned char mask = length == 13 ? kRsaAtrMask[i] : 0xFF;
        if ((atr[i] & mask) != reference[i]) {
            VUMO_LOG(trace) << line << i << ":" << static_cast<char>(atr[i]) << "]";
            return false;
        }
    }
    m_keyType = length == 13 ? CKK_RSA : CKK_EC;
    return true;
}

// ---- certificates, chains and data objects -----------------------------------------------------

unsigned long EidService::openSession()
{
    VUMO_LOG(trace) << "C_OpenSession(" << hex(m_slot) << ")";
    CK_SESSION_HANDLE session = 0;
    // Without CKF_RW_SESSION this is a read-only session, which is enough for reading objects and
    // signing. PKCS#11 requires CKF_SERIAL_SESSION in each call.
    CK_RV rv = m_functions->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        fail("C_OpenSession failed [", rv, "C_OpenSession failed", -104);
    VUMO_LOG(trace) << "C_OpenSession(" << hex(m_slot) << ") succeeded [" << hex(session) << "]";
    return session;
}

// Throws -108 when the module refuses to close. isEidSlot() and the retry in signData() call
// C_CloseSession directly, because there a failed close must not end the work.
void EidService::closeSession(unsigned long session)
{
    VUMO_LOG(trace) << "C_CloseSession(" << hex(session) << ")";
    CK_RV rv = m_functions->C_CloseSession(session);
    if (rv != CKR_OK)
        fail("C_CloseSession failed [", rv, "C_CloseSession failed", -108);
    VUMO_LOG(trace) << "C_CloseSession(" << hex(session) << ") succeeded";
}

namespace {

/// Reads the value of the first object that matches `search` into a new buffer of its exact
/// length. `notFound` is the message for an empty search (a failure line when null).
void readFirstValue(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count,
                    const std::string& notFound, unsigned char*& bytes, std::uint32_t& length)
{
    // From here the session has an active search, and PKCS#11 allows one per session. It is ended
    // with C_FindObjectsFinal after the value has been read.
    CK_RV rv = f->C_FindObjectsInit(session, search, count);
    if (rv != CKR_OK)
        fail("C_FindObjectsInit failed [", rv, "C_FindObjectsInit failed", -111);
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    rv = f->C_FindObjects(session, &object, 1, &found);
    if (rv != CKR_OK)
        fail("C_FindObjects failed [", rv, "C_FindObjects failed", -111);
    if (found == 0) {
        // retrieveData() passes an empty text and gets the general failure line for a missing
        // object. readCertificate() passes a message that names the label, for example "CA
        // certificate not found in this card". Both throw -111.
        if (notFound.empty())
            fail("C_FindObjects failed [", 0, "C_FindObjects failed", -111);
        VUMO_LOG(fatal) << notFound;
        throw VumoException(notFound, -111);
    }
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    VUMO_LOG(trace) << "C_GetAttributeValue for length (" << hex(object) << ")";
    rv = f->C_GetAttributeValue(session, object, &value, 1);
    // The length leaves this function as 32 bits, so a larger value is refused here instead of
    // being cut off at the end.
    if (rv != CKR_OK || value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > 0xFFFFFFFFul)
        fail("C_GetAttributeValue for length failed [", rv, "C_GetAttributeValue for length failed", -111);
    const CK_ULONG size = value.ulValueLen;
    // At least one byte is allocated, so even an empty value yields a non-null pointer. The
    // getters depend on that, since they test the pointer and not the length to see whether an
    // item was read. The buffer comes from calloc because freeItem() releases it with free.
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        static_cast<unsigned char*>(std::calloc(size ? size : 1, 1)), &std::free);
    if (!buffer)
        throw VumoException("C_GetAttributeValue for value failed", -111);
    value.pValue = buffer.get();
    VUMO_LOG(trace) << "C_GetAttributeValue for value (" << hex(object) << ")";
    rv = f->C_GetAttributeValue(session, object, &value, 1);
    // A value that grew between the two calls would not fit: the module then answers
    // CKR_BUFFER_TOO_SMALL, which is a failure like any other.
    if (rv != CKR_OK || value.ulValueLen > size)
        fail("C_GetAttributeValue for value failed [", rv, "C_GetAttributeValue for value failed", -111);
    VUMO_LOG(trace) << "C_FindObjectsFinal(" << hex(session) << ")";
    rv = f->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        fail("C_FindObjectsFinal failed [", rv, "C_FindObjectsFinal failed", -111);
    // The outputs are written only after every step has succeeded. On an earlier exception the
    // unique_ptr frees the buffer and the caller's item stays unread, so a later call tries again.
    bytes = buffer.release();
    length = static_cast<std::uint32_t>(value.ulValueLen);
}

} // namespace

void EidService::readCertificate(const std::string& label, Item& item)
{
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // CK_ATTRIBUTE holds a non-const pointer, so the label is copied into writable bytes. They
    // have to stay alive until the search has been started with them.
    std::vector<char> labelBytes(label.begin(), label.end());
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                             {CKA_LABEL, labelBytes.data(), labelBytes.size()}};
    const CK_SESSION_HANDLE session = openSession();
    readFirstValue(m_functions, session, search, 2, label + " certificate not found in this card", item.bytes,
                   item.length);
    closeSession(session);
}

// Finds a data object by one attribute, either CKA_OBJECT_ID or CKA_LABEL, with `text` as the
// value to match, and reads its value into `item`.
void EidService::retrieveData(unsigned long attributeType, const std::string& text, Item& item)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    std::vector<char> bytes(text.begin(), text.end());
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {attributeType, bytes.data(), bytes.size()}};
    VUMO_LOG(trace) << "retrieveData with " << (attributeType == CKA_OBJECT_ID ? "CKA_OBJECT_ID " : "CKA_LABEL ")
                    << text << " C_OpenSession(" << hex(m_slot) << ")";
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = m_functions->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        fail("C_OpenSession failed [", rv, "C_OpenSession failed", -104);
    readFirstValue(m_functions, session, search, 2, std::string(), item.bytes, item.length);
    closeSession(session);
}

// Maps the identifier to its cached item and reads the card on first use only. The identifier is
// also the label searched on the card, so these four names cannot be changed freely. An unknown
// one throws -62 before a session is opened.
EidService::Item& EidService::certificateItem(const std::string& identifier)
{
    Item* item = nullptr;
    if (identifier == "Authentication")
        item = &m_authentication;
    else if (identifier == "Signature")
        item = &m_signatureCertificate;
    else if (identifier == "CA")
        item = &m_ca;
    else if (identifier == "Root")
        item = &m_root;
    if (!item) {
        VUMO_LOG(fatal) << "Unknown certificate identifier [" << identifier << "]";
        throw VumoException("Unknown certificate identifier", -62);
    }
    if (!item->bytes)
        readCertificate(identifier, *item);
    return *item;
}

const unsigned char* EidService::getCertificate(const std::string& identifier)
{
    return certificateItem(identifier).bytes;
}

std::uint32_t EidService::getCertificateLength(const std::string& identifier)
{
    return certificateItem(identifier).length;
}

// Works like certificateItem(), but only for the two holder certificates: "CA" and "Root" have no
// chain here and throw -62.
EidService::Item& EidService::chainItem(const std::string& identifier)
{
    Item* item = nullptr;
    if (identifier == "Authentication")
        item = &m_authenticationChain;
    else if (identifier == "Signature")
        item = &m_signatureChain;
    if (!item) {
        VUMO_LOG(fatal) << "Unknown certificate identifier [" << identifier << "]";
        throw VumoException("Unknown certificate identifier", -62);
    }
    if (!item->bytes)
        buildCertificateChain(identifier, *item);
    return *item;
}

// Joins the text of the holder certificate and that of the CA certificate, in this order; the root
// is not included. Both are read from the card into local items, separate from the cached
// certificates, and are freed on success as well as on failure.
void EidService::buildCertificateChain(const std::string& identifier, Item& item)
{
    Item ca;
    Item holder;
    try {
        readCertificate("CA", ca);
        if (identifier != "Authentication" && identifier != "Signature") {
            VUMO_LOG(fatal) << "Unknown certificate identifier during building chain [" << identifier << "]";
            throw VumoException("Unknown certificate identifier during building of chain", -62);
        }
        readCertificate(identifier, holder);
        const std::string text = utilities::convertDerToPem(holder.bytes, holder.length) +
                                 utilities::convertDerToPem(ca.bytes, ca.length);
        auto* bytes = static_cast<unsigned char*>(std::malloc(text.size() ? text.size() : 1));
        if (!bytes)
            throw std::bad_alloc();
        // No terminator is added, so the chain must be used together with its length.
        std::memcpy(bytes, text.data(), text.size());
        item.bytes = bytes;
        item.length = static_cast<std::uint32_t>(text.size());
    } catch (...) {
        freeItem(ca);
        freeItem(holder);
        throw;
    }
    freeItem(ca);
    freeItem(holder);
}

const unsigned char* EidService::getCertificateChain(const std::string& identifier)
{
    return chainItem(identifier).bytes;
}

std::uint32_t EidService::getCertificateChainLength(const std::string& identifier)
{
    return chainItem(identifier).length;
}

// Reads the data object on the first call and returns the cached item afterwards. If reading
// throws, the item stays empty unless the value had already been stored, as when only closing the
// session fails; the next call then returns that stored value.
EidService::Item& EidService::dataItem(Item& item, unsigned long attributeType, const char* value)
{
    if (!item.bytes)
        retrieveData(attributeType, value, item);
    return item;
}

// The pointer getter and the length getter of a file share one item, so either may be called first
// and the card is read once. Both must pass the same attribute and value, because whichever runs
// first decides what is cached. Identity and address are found by object id, the other files by
// label.
const unsigned char* EidService::getIdentityFile() { return dataItem(m_identity, CKA_OBJECT_ID, "id").bytes; }
std::uint32_t EidService::getIdentityFileLength() { return dataItem(m_identity, CKA_OBJECT_ID, "id").length; }
const unsigned char* EidService::getAddressFile() { return dataItem(m_address, CKA_OBJECT_ID, "address").bytes; }
std::uint32_t EidService::getAddressFileLength() { return dataItem(m_address, CKA_OBJECT_ID, "address").length; }
const unsigned char* EidService::getPhotoFile() { return dataItem(m_photo, CKA_LABEL, "PHOTO_FILE").bytes; }
std::uint32_t EidService::getPhotoFileLength() { return dataItem(m_photo, CKA_LABEL, "PHOTO_FILE").length; }
const unsigned char* EidService::getIdentitySignatureFile()
{
    return dataItem(m_identitySignature, CKA_LABEL, "SIGN_DATA_FILE").bytes;
}
std::uint32_t EidService::getIdentitySignatureFileLength()
{
    return dataItem(m_identitySignature, CKA_LABEL, "SIGN_DATA_FILE").length;
}
const unsigned char* EidService::getAddressSignatureFile()
{
    return dataItem(m_addressSignature, CKA_LABEL, "SIGN_ADDRESS_FILE").bytes;
}
std::uint32_t EidService::getAddressSignatureFileLength()
{
    return dataItem(m_addressSignature, CKA_LABEL, "SIGN_ADDRESS_FILE").length;
}
const unsigned char* EidService::getRrnCertificateFile()
{
    return dataItem(m_rrnCertificate, CKA_LABEL, "CERT_RN_FILE").bytes;
}
std::uint32_t EidService::getRrnCertificateFileLength()
{
    return dataItem(m_rrnCertificate, CKA_LABEL, "CERT_RN_FILE").length;
}

void EidService::extractSerialNumber(const unsigned char* der, std::uint32_t length)
{
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and `der`
    // stays at the start.
    const unsigned char* p = der;
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!certificate) {
        VUMO_LOG(fatal) << "d2i_X509() failed" << ERR_get_error();
        throw VumoException("d2i_X509() failed", -114);
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    if (!serial || ASN1_STRING_length(serial) <= 0) {
        VUMO_LOG(fatal) << "d2i_X509() failed" << 0;
        throw VumoException("d2i_X509() failed", -114);
    }
    const int size = ASN1_STRING_length(serial);
    auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (!bytes)
        throw std::bad_alloc();
    // The serial belongs to the X509 object, which is freed on return, so its bytes are copied.
    // OpenSSL keeps the magnitude, most significant byte first and without the sign padding of
    // DER: an encoded 00 80 gives the single byte 80.
    std::memcpy(bytes, ASN1_STRING_get0_data(serial), static_cast<std::size_t>(size));
    m_serialNumber.bytes = bytes;
    m_serialNumber.length = static_cast<std::uint32_t>(size);
}

// Only the first call parses `der`. Later calls return the same serial number whatever certificate
// they pass, and getSerialNumberLength() shares this cache.
const unsigned char* EidService::getSerialNumber(const unsigned char* der, std::uint32_t length)
{
    if (!m_serialNumber.bytes)
        extractSerialNumber(der, length);
    return m_serialNumber.bytes;
}

std::uint32_t EidService::getSerialNumberLength(const unsigned char* der, std::uint32_t length)
{
    if (!m_serialNumber.bytes)
        extractSerialNumber(der, length);
    return m_serialNumber.length;
}

// ---- signing ----------------------------------------------------------------------------------

unsigned long EidService::findPrivateKey(unsigned long session, const std::string& label)
{
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    std::vector<char> labelBytes(label.begin(), label.end());
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_LABEL, labelBytes.data(), labelBytes.size()}};
    CK_RV rv = m_functions->C_FindObjectsInit(session, search, 2);
    if (rv != CKR_OK)
        fail("C_FindObjectsInit failed [0x", rv, "C_FindObjectsInit failed", -113);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    rv = m_functions->C_FindObjects(session, &key, 1, &found);
    if (rv != CKR_OK || found != 1)
        fail("C_FindObjects failed [0x", rv != CKR_OK ? rv : 0, "C_FindObjects failed", -113);
    rv = m_functions->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        fail("C_FindObjectsFinal failed [0x", rv, "C_FindObjectsFinal failed", -113);
    return key;
}

// Prepares the one buffer that both signing methods write to, so a new signature replaces the
// previous one. Its 512 bytes hold an RSA signature of up to 4096 bits (512 * 8).
// m_signatureLength is the capacity until signing succeeds and then the real length.
void EidService::allocateSignature()
{
    VUMO_LOG(trace) << "Allocate signature buffer";
    if (!m_signature) {
        m_signature = static_cast<unsigned char*>(std::malloc(512));
        if (!m_signature)
            throw std::bad_alloc();
    }
    std::memset(m_signature, 0, 512);
    m_signatureLength = 512;
}

// Has the module hash and sign the data in one mechanism. Each attempt starts afresh with its own
// session, key lookup and cleared buffer.
void EidService::signData(const std::string& label, const std::string& hashName, const unsigned char* data,
                          std::uint32_t length)
{
    for (int attempt = 0;; ++attempt) {
        const CK_SESSION_HANDLE session = openSession();
        const CK_OBJECT_HANDLE key = findPrivateKey(session, label);
        const bool ec = m_keyType == CKK_EC;
        VUMO_LOG(trace) << (ec ? "EID card with Elliptic - curve used in authentication mode"
                               : "EID card with RSA used in authentication mode");
        CK_MECHANISM mechanism = {0, nullptr, 0};
        // An elliptic-curve key is accepted with SHA-256 only, while an RSA key also takes SHA-1,
        // SHA-384 and SHA-512. So "SHA-384" works on an RSA card and throws -110 on an ECC card.
        if (hashName == "SHA-256")
            mechanism.mechanism = ec ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
        else if (!ec && hashName == "SHA-1")
            mechanism.mechanism = CKM_SHA1_RSA_PKCS;
        else if (!ec && hashName == "SHA-384")
            mechanism.mechanism = CKM_SHA384_RSA_PKCS;
        else if (!ec && hashName == "SHA-512")
            mechanism.mechanism = CKM_SHA512_RSA_PKCS;
        else {
            VUMO_LOG(fatal) << "Unknown mechanism [" << hashName << "]";
            throw VumoException("Unknown mechanism", -110);
        }
        CK_RV rv = m_functions->C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK)
            fail("C_SignInit failed [", rv, "C_SignInit failed", -105);
        rv = m_functions->C_SignUpdate(session, const_cast<unsigned char*>(data), length);
        if (rv != CKR_OK)
            fail("C_SignUpdate failed [", rv, "C_SignUpdate failed", -106);
        allocateSignature();
        CK_ULONG signatureLength = m_signatureLength;
        rv = m_functions->C_SignFinal(session, m_signature, &signatureLength);
        switch (rv) {
        case CKR_OK:
            if (signatureLength > 512)
                fail("C_SignFinal failed [", rv, "C_SignFinal failed", -107);
            m_signatureLength = static_cast<std::uint32_t>(signatureLength);
            // The stored signature has gone through reverseBytes, while signHash() keeps the order
            // the module delivers. verifySignature() tries both orders.
            utilities::reverseBytes(m_signature, m_signatureLength);
            VUMO_LOG(trace) << "signature length [" << m_signatureLength << "]";
            closeSession(session);
            return;
        case CKR_PIN_INCORRECT:
            VUMO_LOG(trace) << "C_SignFinal(" << hex(session) << "): PIN Incorrect, try again.";
            // Code -18 stands for a wrong PIN and also for a cancelled action below; only the
            // message tells them apart. A blocked PIN has its own code, -35.
            throw VumoException("C_SignUpdate failed: PIN incorrect", -18);
        case CKR_PIN_LOCKED:
            fail("C_SignFinal failed [", rv, "C_SignFinal failed with PIN blocked", -35);
        case CKR_FUNCTION_FAILED:
        case CKR_GENERAL_ERROR: {
            // `attempt` counts from 0, so there are kGeneralErrorRetries + 1 attempts in all: a
            // limit of 2 would mean three.
            if (attempt >= kGeneralErrorRetries)
                fail("C_SignFinal failed [", rv, "C_SignFinal failed", -107);
            VUMO_LOG(trace) << "C_SignFinal(" << hex(session) << "): General error with retry ??? try again.";
            // The result of closing is only logged. closeSession() would throw here and so prevent
            // the retry. The `continue` applies to the for loop around the switch and raises
            // `attempt`.
            const CK_RV closed = m_functions->C_CloseSession(session);
            VUMO_LOG(trace) << "C_CloseSession(" << hex(session) << ") [" << hex(closed) << "]";
            continue;
        }
        case CKR_FUNCTION_CANCELED:
            fail("C_SignFinal failed [", rv, "C_SignFinal failed with cancelled action", -18);
        default:
            fail("C_SignFinal failed [", rv, "C_SignFinal failed", -107);
        }
    }
}

// Signs a digest that the caller has already computed. For RSA the block is the hash behind its
// algorithm prefix, because CKM_RSA_PKCS pads but does not hash or name the algorithm. For ECDSA
// it is the bare hash, and hashName plays no part.
void EidService::signHash(const std::string& label, const std::string& hashName, const unsigned char* hash,
                          std::uint32_t length)
{
    const CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = findPrivateKey(session, label);
    allocateSignature();
    // The size covers the largest block addHashId() can build: the 19-byte SHA-512 prefix and the
    // 64-byte hash, 83 bytes together.
    unsigned char block[83] = {};
    std::uint32_t blockLength = 0;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    if (m_keyType == CKK_EC) {
        // The block is the hash itself; a SHA digest is at most 64 bytes.
        if (length > 64) {
            VUMO_LOG(fatal) << "Invalid hash length for ECDSA [" << length << "]";
            throw VumoException("addHashId() failed", -115);
        }
        std::memcpy(block, hash, length);
        blockLength = length;
        mechanism.mechanism = CKM_ECDSA;
    } else {
        VUMO_LOG(trace) << "addHashId()";
        if (!addHashId(hashName, hash, length, block, blockLength)) {
            VUMO_LOG(fatal) << "addHashId() failed [" << 0 << "]";
            throw VumoException("addHashId() failed", -115);
        }
        VUMO_LOG(trace) << "addHashId() succeeded";
    }
    for (int attempt = 0;; ++attempt) {
        // A failed C_Sign ends the signing operation, so each attempt needs a new C_SignInit.
        // Unlike in signData(), the session, key and block are kept between attempts.
        CK_RV rv = m_functions->C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK)
            fail("C_SignInit failed [", rv, "C_SignInit failed", -105);
        CK_ULONG signatureLength = 512;
        rv = m_functions->C_Sign(session, block, blockLength, m_signature, &signatureLength);
        switch (rv) {
        case CKR_OK:
            if (signatureLength > 512)
                fail("C_Sign failed [", rv, "C_Sign failed", -106);
            m_signatureLength = static_cast<std::uint32_t>(signatureLength);
            VUMO_LOG(trace) << "signature length [" << m_signatureLength << "]";
            closeSession(session);
            return;
        case CKR_PIN_INCORRECT:
            VUMO_LOG(trace) << "C_Sign(" << hex(session) << "): PIN Incorrect, try again.";
            throw VumoException("C_Sign failed", -18);
        case CKR_PIN_LOCKED:
            fail("C_Sign failed [", rv, "C_Sign failed with PIN blocked", -35);
        case CKR_FUNCTION_FAILED:
        case CKR_GENERAL_ERROR:
            if (attempt >= kGeneralErrorRetries)
                fail("C_Sign failed [", rv, "C_Sign failed", -106);
            VUMO_LOG(trace) << "C_Sign(" << hex(session) << "): General error with retry ??? try again.";
            continue;
        case CKR_FUNCTION_CANCELED:
            fail("C_Sign failed [", rv, "C_SignFinal failed with cancelled action", -18);
        default:
            fail("C_Sign failed [", rv, "C_Sign failed", -106);
        }
    }
}

// Writes the prefix of the named algorithm and then the hash to `out`, which must have room for 83
// bytes. SHA-256 gives 19 + 32 = 51 bytes, SHA-1 gives 15 + 20 = 35. An unknown name or a wrong
// hash length returns false and leaves both outputs untouched.
bool EidService::addHashId(const std::string& hashName, const unsigned char* hash, std::uint32_t hashLength,
                           unsigned char* out, std::uint32_t& outLength)
{
    struct Prefix {
        const char* name;
        const char* lengthLine;
        std::uint32_t hashLength;
        std::vector<unsigned char> bytes;
    };
    static const Prefix prefixes[] = {
        {"SHA-1", "Invalid hash length for SHA-1 [", 20,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
        {"SHA-256", "Invalid hash length for SHA-256 [", 32,
         {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
        {"SHA-384", "Invalid hash length for SHA-386 [", 48,
         {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30}},
        {"SHA-512", "Invalid hash length for SHA-512 [", 64,
         {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40}},
    };
    for (const Prefix& prefix : prefixes) {
        if (hashName != prefix.name)
            continue;
        if (hashLength != prefix.hashLength) {
            VUMO_LOG(fatal) << prefix.lengthLine << hashLength << "]";
            return false;
        }
        std::memcpy(out, prefix.bytes.data(), prefix.bytes.size());
        std::memcpy(out + prefix.bytes.size(), hash, hashLength);
        outLength = static_cast<std::uint32_t>(prefix.bytes.size() + hashLength);
        return true;
    }
    return false;
}

// Checks an RSA signature over `data` with the public key of the DER certificate; returning
// normally means it matched. An unknown hash name already throws -4 from digestOf(). The signature
// buffer is not const because it may be reversed in place, but it is restored before the method
// returns or throws.
void EidService::verifySignature(const std::string& hashName, const unsigned char* data, std::uint32_t dataLength,
                                 unsigned char* signature, std::uint32_t signatureLength, const unsigned char* der,
                                 std::uint32_t derLength)
{
    const std::vector<unsigned char> digest = digestOf(hashName, data, dataLength);
    const unsigned char* p = der;
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &p, static_cast<long>(derLength)));
    if (!certificate) {
        VUMO_LOG(fatal) << "d2i_x509 failed";
        throw VumoException("d2i_x509 failed", -112);
    }
    // The key is borrowed from the certificate: it must not be freed here, and the certificate has
    // to outlive its last use in `verify`.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    const bool rsa = key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
    int nid = 0;
    if (!utilities::hashNameToNid(hashName, nid)) {
        VUMO_LOG(fatal) << "Unknown hash algo [" << hashName << "]";
        throw VumoException("Unknown hash algo", -110);
    }
    auto verify = [&]() {
        // A missing or non-RSA key counts as a failed check, so after both attempts it ends in the
        // same -28 error as a wrong signature.
        if (!rsa)
            return false;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        // OpenSSL reports errors with zero or negative values, so each step is compared with
        // exactly 1; a plain truth test would take -1 for success. Setting the digest type makes
        // the check cover the algorithm named inside the signature as well as the hash.
        return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbynid(nid)) == 1 &&
               EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest.data(), digest.size()) == 1;
    };
    if (verify())
        return;
    // signData() stores its signatures through reverseBytes, so the other byte order gets a try as
    // well. The second reversal comes before the result is examined, so the caller's bytes are
    // restored on failure too.
    utilities::reverseBytes(signature, signatureLength);
    const bool second = verify();
    utilities::reverseBytes(signature, signatureLength);
    if (!second) {
        VUMO_LOG(fatal) << "RSA_verify failed [" << ERR_get_error() << "]";
        throw VumoException("RSA_verify failed", -28);
    }
}
