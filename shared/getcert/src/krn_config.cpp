// The signed parameter set of a card: checking, storage and refresh.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "win/private_files.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "zorvak/getcert.h"
#include "zorvak/ini_r.h"
#include "zorvak/krn_config.h"
#include "getcert_internal.h"

using namespace win;

namespace {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void fail(const GcLogHandler* log, const char* operation, const char* text)
{
    GcLog(log, GC_LOG_ERROR, "%s : %s", operation, text);
}

int result(const GcLogHandler* log, const char* operation, int rc)
{
    GcLog(log, GC_LOG_TRACE, "%s : return code = %d", operation, rc);
    return rc;
}

bool decodeBase64(const std::string& text, std::string& out)
{
    unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (text.empty() || Base64Decode(text.c_str(), &bytes, &length) != 1)
        return false;
    out.assign(reinterpret_cast<const char*>(bytes), length);
    std::free(bytes);
    return true;
}

X509Ptr decodeCertificate(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool digest(const EVP_MD* md, const std::string& data, std::string& out)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), value, &length, md, nullptr) != 1)
        return false;
    out.assign(reinterpret_cast<const char*>(value), length);
    return true;
}

// Reads the time as UTC. Since -1 stands for failure and verifyCert refuses negative results,
// dates before 1970 are treated as undecodable.
long long asnTimeToUnix(const ASN1_TIME* time)
{
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return -1;
    return static_cast<long long>(timegm(&parts));
}

/// 0 when the certificate's signature verifies under the key and now lies in its validity.
int verifyCert(X509* cert, EVP_PKEY* key, const GcLogHandler* log, const char* operation)
{
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    // The caller's key decides what is proved: the CA's own key checks a self-signed CA
    // certificate, and the same key then checks a signer's.
    if (X509_verify(cert, key) != 1) {
        fail(log, operation, "failed to verify the certificate signature");
        return 1;
    }
    const long long from = asnTimeToUnix(X509_get0_notBefore(cert));
    const long long to = asnTimeToUnix(X509_get0_notAfter(cert));
    if (from < 0 || to < 0) {
        GcLog(log, GC_LOG_ERROR, "%s : failed to decode the validity period of certificate \"%s\"", operation, name);
        return 1;
    }
    const long long now = GcNow();
    if (now < from) {
        GcLog(log, GC_LOG_ERROR, "%s : certificate \"%s\" is not yet valid", operation, name);
        return 1;
    }
    if (now > to) {
        GcLog(log, GC_LOG_ERROR, "%s : certificate \"%s\" is no longer valid", operation, name);
        return 1;
    }
    return 0;
}

/// 1 verified, 0 not, -1 library failure.
int verifySignature(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) != 1)
        return -1;
    const int rc = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Zero and negative results both become 0, so a signature with a malformed encoding counts as
    // not verified. -1 is kept for a context that could not be created or set up.
    return rc == 1 ? 1 : 0;
}

/// Compares a Base64 hash (SHA-256 or SHA-1 by its length) with the data's digest: 0 equal,
/// 2 different or a bad length, -1 library or decoding failure of the hash.
int checkHash(const std::string& dataBase64, const std::string& hashBase64, const char* name,
              const GcLogHandler* log)
{
    std::string data;
    std::string hash;
    char text[128];
    if (!decodeBase64(dataBase64, data)) {
        std::snprintf(text, sizeof text, "the B64 decoding of %s has failed", name);
        fail(log, "KRNConfig_Validate", text);
        return 2;
    }
    if (!decodeBase64(hashBase64, hash)) {
        std::snprintf(text, sizeof text, "the B64 decoding of %sHash has failed", name);
        fail(log, "KRNConfig_Validate", text);
        return -1;
    }
    std::string value;
    if (hash.size() == 32) {
        if (!digest(EVP_sha256(), data, value)) {
            fail(log, "KRNConfig_Validate", "failed SHA256 Init/Update/Final");
            return -1;
        }
    } else if (hash.size() == 20) {
        if (!digest(EVP_sha1(), data, value)) {
            fail(log, "KRNConfig_Validate", "failed SHA1 Init/Update/Final");
            return -1;
        }
    } else {
        std::snprintf(text, sizeof text, "the B64 encoding of %sHash is invalid", name);
        fail(log, "KRNConfig_Validate", text);
        return 2;
    }
    if (value != hash) {
        std::snprintf(text, sizeof text, "hash mismatch on the %s parameter", name);
        fail(log, "KRNConfig_Validate", text);
        return 2;
    }
    return 0;
}

std::string userKeyPath(const char* environment, const char* tokenId)
{
    return std::string("Software\\Zorvak\\KRN\\GetCertificate\\") + environment + "\\" + tokenId;
}

std::filesystem::path parameterFolder(const char* environment, const std::string& tokenId)
{
    char appData[1024] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, appData) != S_OK)
        return {};
    return hostPath(std::string(appData) + "\\Zorvak Services\\Parameters\\" + environment + "\\" + tokenId);
}

bool readWhole(const std::filesystem::path& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool writeWhole(const std::filesystem::path& path, const std::string& data)
{
    // The user's alone, whatever the umask.
    std::FILE* out = win::openPrivateStream(path, "wb");
    if (!out)
        return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
    // fclose is called first so that the stream is closed even after a short write, and its result
    // counts because buffered data may fail to reach the disk only then.
    return std::fclose(out) == 0 && written;
}

/// Opens (or makes) the set's lock. Made with default security: the lock is the user's own.
HANDLE openLock(const char* tokenId)
{
    const std::string name = KRNConfig_LockName(tokenId);
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    // Creation follows only when no mutex of that name can be opened. It is made without ownership
    // (FALSE), so either way the caller must still go through takeLock. Null means that neither
    // worked.
    if (lock == nullptr)
        lock = CreateMutexA(nullptr, FALSE, name.c_str());
    return lock;
}

/// Waits for the lock, at most KRN_LOCK_WAIT_MS: a process that keeps it (or died with it)
/// cannot hold every other one of the user forever.
bool takeLock(HANDLE lock, const char* operation, const GcLogHandler* log)
{
    const DWORD wait = WaitForSingleObject(lock, KRN_LOCK_WAIT_MS);
    // An abandoned mutex does belong to the waiter, so it counts as taken and must be released
    // like any other. Its last owner may have stopped in the middle of a write; KRNConfig_Validate
    // checks the signature and hashes of what is read afterwards.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        return true;
    GcLog(log, GC_LOG_ERROR, "%s : error 0x%08lx from WaitForSingleObject", operation,
          (unsigned long)(wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError()));
    return false;
}

// Asks for the size first, then for the data. Only REG_SZ is accepted, and found is false for an
// absent value, another type or a value that grew between the two calls.
std::string queryString(HKEY key, const char* name, bool* found)
{
    DWORD size = 0;
    DWORD type = 0;
    *found = false;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return {};
    std::vector<char> value(size + 1, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
        return {};
    *found = true;
    return value.data();
}

/// One value of the INI section, whatever its length. 0, or the reader's code.
int iniValue(IniPackage* package, const char* key, std::string& out)
{
    std::vector<char> buffer(4096);
    for (;;) {
        const int rc = IniGetValue(package, key, buffer.data(), buffer.size());
        // Grows the buffer fourfold until the value fits, from 4096 bytes up to 64 MB in seven
        // steps (4096 * 4^7 = 67108864). At that size INI_TOO_LARGE goes to the caller like any
        // other code.
        if (rc == INI_TOO_LARGE && buffer.size() < (64u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc == 0)
            out = buffer.data();
        return rc;
    }
}

// True for empty text as well, which the numeric reader in KRNConfig_ExtractParams turns into 0. A
// sign or a space makes it false.
bool digitsOnly(const std::string& text)
{
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// Writes 14 digits in UTC, the form KRNConfig_ParseTime reads: 86400 becomes "19700102000000". The
// fixed width, largest unit first, makes text order equal to time order, which
// GetTokenIdFromUserID relies on.
std::string formatTime(long long unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

} // namespace

namespace getcert_internal {

bool hasPurpose(X509* cert, const char* oid)
{
    // Null stands for a missing extension as well as for one that does not decode; a certificate
    // without stated purposes therefore has none here.
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr)
        return false;
    bool found = false;
    char text[128];
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        // The last argument asks for the dotted form even for purposes the library has a name for;
        // without it the comparison with a dotted OID would fail for those.
        OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
        found = std::strcmp(text, oid) == 0;
    }
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return found;
}

} // namespace getcert_internal

// The Global prefix makes one mutex serve all sessions of the machine. Where such names are
// refused the plain name is used, and the lock then holds only within the session.
std::string KRNConfig_LockName(const char* tokenId)
{
    return std::string(globalNamesRefused() ? "KRNConfig_" : "Global\\KRNConfig_") + (tokenId != nullptr ? tokenId : "");
}

// Reads fixed-width fields without separators, as UTC: "20240229120000" gives tm_year 124, tm_mon
// 1 and tm_mday 29, because struct tm counts years from 1900 and months from 0. Fewer than six
// fields is a failure and leaves the output unchanged.
bool KRNConfig_ParseTime(const std::string& text, long long* outUnixSeconds)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    *outUnixSeconds = static_cast<long long>(timegm(&parts));
    return true;
}

// Also closes the mutex handle, which a plain delete would not do; for that reason it is the
// deleter of the pointers in GetKRNSecureParams. Null is accepted.
void KRNConfig_Free(KRNConfig* config)
{
    if (config == nullptr)
        return;
    if (config->lock != nullptr)
        CloseHandle(config->lock);
    delete config;
}

// Fills the fields from the decoded list without checking its signature, so they may be relied on
// only after KRNConfig_Validate has accepted the set. Both loaders call it first because the
// validation needs the dates, the flags and the hashes found here. Returns 0 or KRN_UNPARSABLE.
int KRNConfig_ExtractParams(KRNConfig* config, const GcLogHandler* log)
{
    static const char* kName = "KRNConfig_ExtractParams";
    std::string list;
    if (!decodeBase64(config->paramList, list)) {
        fail(log, kName, "the B64 decoding of the ParamList value has failed");
        return KRN_UNPARSABLE;
    }
    GcLog(log, GC_LOG_TRACE, "%s : decoded ParamList = %s", kName, list.c_str());
    // The decoded list consists of bare key lines, so a section header is put in front to give the
    // parser a section to select.
    const std::string text = "[DUMMY]\n" + list;
    IniPackage* ini = nullptr;
    if (IniOpenBuffer(&ini, text.data(), text.size()) > 1 || ini == nullptr ||
        IniSelectSection(ini, "DUMMY") > 1) {
        if (ini != nullptr)
            IniClose(ini, false);
        fail(log, kName, "failed to initialize the ini_r parser");
        return KRN_UNPARSABLE;
    }
    int rc = 0;
    // After the first failure the later calls do nothing, so the list of fields below needs no
    // test between its lines, and the log names the first missing element.
    auto required = [&](const char* key, std::string& out, const char* message) {
        if (rc != 0)
            return;
        if (iniValue(ini, key, out) != 0) {
            char text[160];
            std::snprintf(text, sizeof text, message != nullptr ? message : "ParamList element %s not found", key);
            fail(log, kName, text);
            rc = KRN_UNPARSABLE;
        }
    };
    // Builds on required, so a missing element and a non-numeric one end in the same code. An
    // empty value passes the digit test and is stored as 0.
    auto numeric = [&](const char* key, int& out, const char* message) {
        std::string value;
        required(key, value, message);
        if (rc != 0)
            return;
        if (!digitsOnly(value)) {
            fail(log, kName, message);
            rc = KRN_UNPARSABLE;
            return;
        }
        out = value.empty() ? 0 : std::atoi(value.c_str());
    };
    int flag = 0;
    numeric("KRNFlag", flag, "ParamList element KRNFlag not found or not numeric");
    config->krnFlag = static_cast<DWORD>(flag);
    required("Timestamp", config->timestamp, nullptr);
    required("NextUpdate", config->nextUpdate, nullptr);
    numeric("RetryAfter", config->retryAfter, "ParamList element RetryAfter not numeric");
    required("EndDate", config->endDate, nullptr);
    numeric("TimeDiff", config->timeDiff, "ParamList element TimeDiff not numeric");
    required("TokenId", config->tokenId, nullptr);
    required("Uid", config->uid, nullptr);
    if (rc == 0) {
        // This element may be absent without failing the set; the flag lets a caller tell an
        // absent list from an empty one.
        config->hasAllowedCardReaders = iniValue(ini, "AllowedCardReaders", config->allowedCardReaders) == 0;
        if (!config->hasAllowedCardReaders) {
            config->allowedCardReaders.clear();
            GcLog(log, GC_LOG_TRACE, "%s : ParamList element %s not found", kName, "AllowedCardReaders");
        }
    }
    // The hashes stand inside the signed list, while SeeAllJpg and IPBlockList travel beside it.
    // Requiring them here lets KRNConfig_Validate extend the list's signature to that data.
    if (rc == 0 && (config->krnFlag & 0x01) != 0)
        required("SeeAllJpgHash", config->seeAllJpgHash, nullptr);
    if (rc == 0 && (config->krnFlag & 0x20) != 0) {
        numeric("IPBlockListId", config->ipBlockListId, "ParamList element IPBlockListId not found or not numeric");
        required("IPBlockListHash", config->ipBlockListHash, nullptr);
    }
    IniClose(ini, false);
    return rc;
}

namespace {

/// A parameter list whose signature verified, by the CA certificate and the three signed values
/// it was checked on: the CA's and the signer's certificates verified and the signer authorized.
/// Their validity periods are what still depends on the clock: they are checked at every use.
struct VerifiedList {
    std::string caName;
    long long caFrom = 0, caTo = 0;
    std::string signerName;
    long long signerFrom = 0, signerTo = 0;
};

// Guards g_verifiedLists and is held only around lookups and inserts, the validity check of a hit
// included. The decoding and signature checks run outside it, so two threads may verify the same
// list at once and then store equal entries.
std::mutex g_verifiedListsLock;
// Keyed by the SHA-256 value from verifiedListKey. Only lists that passed the full check are
// entered; failures are worked out afresh at each call.
std::map<std::string, VerifiedList> g_verifiedLists;
constexpr std::size_t kMaxVerifiedLists = 16; // the whole set is dropped when it is full

// Any change to the CA certificate or to one of the three texts changes the key, so an entry
// proves nothing about other input. Returns an empty string if hashing fails, which
// checkListSignature takes as a sign not to use the store.
std::string verifiedListKey(const KRNConfig* config, const BYTE* caCertDer, DWORD caCertLength)
{
    std::string key;
    auto add = [&key](const void* data, std::size_t size) {
        // Each part is preceded by its length so that moving a boundary changes the hash input:
        // "ab" + "c" and "a" + "bc" would otherwise give the same bytes.
        const std::uint64_t length = size;
        key.append(reinterpret_cast<const char*>(&length), sizeof length);
        key.append(static_cast<const char*>(data), size);
    };
    add(caCertDer, caCertDer ? caCertLength : 0);
    add(config->paramList.data(), config->paramList.size());
    add(config->paramSignature.data(), config->paramSignature.size());
    add(config->paramCert.data(), config->paramCert.size());
    std::string digestValue;
    digest(EVP_sha256(), key, digestValue);
    return digestValue;
}

std::string subjectLine(X509* cert)
{
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return name;
}

/// verifyCert's check of the validity period, on the kept period.
int validNow(const std::string& name, long long from, long long to, const GcLogHandler* log, const char* operation)
{
    // The endpoints count as valid, as in verifyCert; the two must stay in step, or a kept list
    // would be judged differently from a new one.
    const long long now = GcNow();
    if (now < from) {
        GcLog(log, GC_LOG_ERROR, "%s : certificate \"%s\" is not yet valid", operation, name.c_str());
        return 1;
    }
    if (now > to) {
        GcLog(log, GC_LOG_ERROR, "%s : certificate \"%s\" is no longer valid", operation, name.c_str());
        return 1;
    }
    return 0;
}

/// The signature of the parameter list, its signer and the CA: KRN_VALID (0) or the failure.
int checkListSignature(const KRNConfig* config, const BYTE* caCertDer, DWORD caCertLength, const GcLogHandler* log)
{
    static const char* kName = "KRNConfig_Validate";
    const std::string key = verifiedListKey(config, caCertDer, caCertLength);
    {
        std::lock_guard lock(g_verifiedListsLock);
        auto it = g_verifiedLists.find(key);
        if (it != g_verifiedLists.end() && !key.empty()) {
            const VerifiedList& kept = it->second;
            if (validNow(kept.caName, kept.caFrom, kept.caTo, log, "KRNConfig_VerifyCert") != 0) {
                fail(log, "VerifyCaCert", "failed to validate the Zorvak CA certificate");
                return KRN_INVALID;
            }
            if (validNow(kept.signerName, kept.signerFrom, kept.signerTo, log, "KRNConfig_VerifyCert") != 0)
                return KRN_INVALID;
            return KRN_VALID;
        }
    }
    std::string list;
    std::string signature;
    std::string signerDer;
    if (!decodeBase64(config->paramList, list)) {
        fail(log, kName, "the B64 decoding of the ParamList value has failed");
        return KRN_INVALID;
    }
    if (!decodeBase64(config->paramSignature, signature)) {
        fail(log, kName, "the B64 decoding of the ParamSignature value has failed");
        return KRN_INVALID;
    }
    if (!decodeBase64(config->paramCert, signerDer)) {
        fail(log, kName, "the B64 decoding of the ParamCert value has failed");
        return KRN_INVALID;
    }
    X509Ptr ca = decodeCertificate(std::string(reinterpret_cast<const char*>(caCertDer), caCertLength));
    EVP_PKEY* caKey = ca ? X509_get0_pubkey(ca.get()) : nullptr;
    if (!ca) {
        fail(log, "VerifyCaCert", "failed to decode the Zorvak CA certificate");
        return KRN_INVALID;
    }
    if (caKey == nullptr) {
        fail(log, "VerifyCaCert", "failed to get the public key from the Zorvak CA certificate");
        return KRN_INVALID;
    }
    // The CA certificate is checked with its own key, so it must be self-signed; which CA counts
    // is decided by the caller that passes it in.
    if (verifyCert(ca.get(), caKey, log, "KRNConfig_VerifyCert") != 0) {
        fail(log, "VerifyCaCert", "failed to validate the Zorvak CA certificate");
        return KRN_INVALID;
    }
    X509Ptr signer = decodeCertificate(signerDer);
    if (!signer) {
        fail(log, kName, "failed to decode the signer certificate");
        return KRN_INVALID;
    }
    // The signer must be issued directly by this CA, since no intermediate certificates are taken
    // into account.
    if (verifyCert(signer.get(), caKey, log, "KRNConfig_VerifyCert") != 0)
        return KRN_INVALID;
    // A valid certificate from the same CA is not enough: it must also carry the purpose for
    // signing parameters, or another holder's certificate could sign a set.
    if (!getcert_internal::hasPurpose(signer.get(), kOidParameterSigner)) {
        fail(log, kName, "the signer of the parameter data is not an authorized signer");
        return KRN_INVALID;
    }
    EVP_PKEY* signerKey = X509_get0_pubkey(signer.get());
    if (signerKey == nullptr) {
        fail(log, kName, "failed to get the signer public key");
        return KRN_INVALID;
    }
    int verified = verifySignature(signerKey, EVP_sha256(), list, signature);
    if (verified == 0)
        verified = verifySignature(signerKey, EVP_sha1(), list, signature);
    if (verified < 0) {
        fail(log, kName, "failed to verify the signature of the parameter list");
        return KRN_INTERNAL;
    }
    if (verified == 0) {
        fail(log, kName, "the signature of the KRN parameters is not correct");
        return KRN_INVALID;
    }
    if (!key.empty()) {
        VerifiedList kept;
        kept.caName = subjectLine(ca.get());
        kept.caFrom = asnTimeToUnix(X509_get0_notBefore(ca.get()));
        kept.caTo = asnTimeToUnix(X509_get0_notAfter(ca.get()));
        kept.signerName = subjectLine(signer.get());
        kept.signerFrom = asnTimeToUnix(X509_get0_notBefore(signer.get()));
        kept.signerTo = asnTimeToUnix(X509_get0_notAfter(signer.get()));
        std::lock_guard lock(g_verifiedListsLock);
        if (g_verifiedLists.size() >= kMaxVerifiedLists)
            g_verifiedLists.clear();
        g_verifiedLists[key] = std::move(kept);
    }
    return KRN_VALID;
}

} // namespace

// Checks in an order that gives each result its meaning: signature, date formats, attached data,
// then the clock. KRN_OUT_OF_WINDOW and KRN_REFRESH_DUE are therefore returned only for a set
// whose content has already been verified, which is why KRNConfig_InitFromRegistry may still hand
// such a set out.
int KRNConfig_Validate(KRNConfig* config, int source, const BYTE* caCertDer, DWORD caCertLength,
                       const GcLogHandler* log)
{
    static const char* kName = "KRNConfig_Validate";
    if (int rc = checkListSignature(config, caCertDer, caCertLength, log); rc != KRN_VALID)
        return result(log, kName, rc);
    long long timestamp = 0, nextUpdate = 0, endDate = 0, resched = 0;
    const struct {
        const std::string& text;
        long long* value;
        const char* name;
    } times[] = {{config->timestamp, &timestamp, "Timestamp"},
                 {config->nextUpdate, &nextUpdate, "NextUpdate"},
                 {config->endDate, &endDate, "EndDate"}};
    for (const auto& t : times) {
        if (!KRNConfig_ParseTime(t.text, t.value)) {
            char text[96];
            std::snprintf(text, sizeof text, "value of KRN parameter %s is wrong formatted", t.name);
            fail(log, kName, text);
            return result(log, kName, KRN_INVALID);
        }
    }
    // A set that has just arrived starts with the signed NextUpdate as its refresh time. A stored
    // one (source 0) keeps its saved value, which KRNConfig_Reschedule may have moved after a
    // failed refresh.
    if (source == 1)
        config->reschedNextUpdate = config->nextUpdate;
    if (!KRNConfig_ParseTime(config->reschedNextUpdate, &resched)) {
        fail(log, kName, "value of KRN parameter ReschedNextUpdate is wrong formatted");
        return result(log, kName, KRN_INVALID);
    }
    if ((config->krnFlag & 0x01) != 0) {
        if (config->seeAllJpg.empty() || config->seeAllJpgHash.empty()) {
            fail(log, kName, config->seeAllJpg.empty() ? "the B64 decoding of SeeAllJpg has failed" : "internal error");
            return result(log, kName, config->seeAllJpg.empty() ? KRN_INVALID : KRN_INTERNAL);
        }
        if (int rc = checkHash(config->seeAllJpg, config->seeAllJpgHash, "SeeAllJpg", log); rc != 0)
            return result(log, kName, rc);
    }
    if ((config->krnFlag & 0x20) != 0) {
        if (config->ipBlockList.empty() || config->ipBlockListHash.empty()) {
            fail(log, kName, "the B64 decoding of IPBlockList has failed");
            return result(log, kName, KRN_INVALID);
        }
        if (int rc = checkHash(config->ipBlockList, config->ipBlockListHash, "IPBlockList", log); rc != 0)
            return result(log, kName, rc);
    }
    const long long now = GcNow();
    // TimeDiff is in minutes and widens the window at both ends. With 5, the tolerance is 300
    // seconds: a clock 300 seconds before Timestamp is accepted, one 301 seconds before is not.
    const long long tolerance = static_cast<long long>(config->timeDiff) * 60;
    if (now < timestamp - tolerance) {
        fail(log, kName, "your KRN secure parameters may not yet be used");
        return result(log, kName, KRN_OUT_OF_WINDOW);
    }
    if (now > endDate + tolerance) {
        fail(log, kName, "your KRN secure parameters may no longer be used");
        return result(log, kName, KRN_OUT_OF_WINDOW);
    }
    // Tested last, so KRN_REFRESH_DUE implies that the set is still inside its window and can be
    // used if no newer one can be had. No tolerance applies here.
    if (now > resched) {
        GcLog(log, 0, "KRNConfig_Validate : your KRN secure parameters need to be refreshed");
        return result(log, kName, KRN_REFRESH_DUE);
    }
    return result(log, kName, KRN_VALID);
}

// Builds a set from the KRN section of a reply. Only KRN_VALID hands it out; a section that parses
// but is already due for refresh or outside its window is freed and its code returned. The caller
// owns *out and releases it with KRNConfig_Free.
int KRNConfig_InitFromCRS(const char* environment, const char* krnSection, const BYTE* caCertDer, DWORD caCertLength,
                          const GcLogHandler* log, KRNConfig** out)
{
    static const char* kName = "KRNConfig_InitFromCRS";
    (void)environment;
    *out = nullptr;
    const std::string text = std::string("[KRN]\n") + (krnSection != nullptr ? krnSection : "");
    IniPackage* ini = nullptr;
    if (IniOpenBuffer(&ini, text.data(), text.size()) > 1 || ini == nullptr || IniSelectSection(ini, "KRN") > 1) {
        if (ini != nullptr)
            IniClose(ini, false);
        fail(log, kName, "failed to initialize the ini_r parser");
        return result(log, kName, KRN_UNPARSABLE);
    }
    auto config = std::make_unique<KRNConfig>();
    for (auto [key, field] : {std::pair<const char*, std::string*>{"ParamList", &config->paramList},
                              {"ParamSignature", &config->paramSignature},
                              {"ParamCert", &config->paramCert}}) {
        if (iniValue(ini, key, *field) != 0) {
            char message[64];
            std::snprintf(message, sizeof message, "parameter %s not found", key);
            fail(log, kName, message);
            IniClose(ini, false);
            return result(log, kName, KRN_UNPARSABLE);
        }
    }
    int rc = KRNConfig_ExtractParams(config.get(), log);
    if (rc == 0) {
        // Possible only now, because the token id that names the mutex comes out of the parsed
        // list. The mutex is opened but not taken; KRNConfig_Save takes it.
        config->lock = openLock(config->tokenId.c_str());
        if ((config->krnFlag & 0x01) != 0) {
            const int r = iniValue(ini, "SeeAllJpg", config->seeAllJpg);
            // An absent value passes here and leaves the field empty, which KRNConfig_Validate
            // then refuses. Only other reader errors, such as INI_TOO_LARGE, count as unparsable.
            if (r != 0 && r != INI_NOT_FOUND) {
                fail(log, kName, "parameter SeeAllJpg not found");
                rc = KRN_UNPARSABLE;
            }
        }
        if (rc == 0 && (config->krnFlag & 0x20) != 0) {
            const int r = iniValue(ini, "IPBlockList", config->ipBlockList);
            if (r != 0 && r != INI_NOT_FOUND) {
                fail(log, kName, "parameter IPBlockList not found");
                rc = KRN_UNPARSABLE;
            }
        }
    }
    IniClose(ini, false);
    if (rc == 0)
        rc = KRNConfig_Validate(config.get(), 1, caCertDer, caCertLength, log);
    if (rc == 0)
        *out = config.release();
    else
        KRNConfig_Free(config.release());
    return result(log, kName, rc);
}

// Loads a set in two phases: under the lock it copies the registry values and files into memory,
// then it validates that copy. *out is set for KRN_VALID, KRN_REFRESH_DUE and KRN_OUT_OF_WINDOW
// and stays null for other codes, so the caller must look at the code and not only at the pointer.
int KRNConfig_InitFromRegistry(const char* environment, const char* tokenId, const BYTE* caCertDer, DWORD caCertLength,
                               const GcLogHandler* log, KRNConfig** out)
{
    static const char* kName = "KRNConfig_InitFromRegistry";
    *out = nullptr;
    auto config = std::make_unique<KRNConfig>();
    config->lock = openLock(tokenId);
    if (config->lock == nullptr) {
        fail(log, kName, "CreateMutex with empty DACL");
        return result(log, kName, KRN_INTERNAL);
    }
    // Held while the values and files are read, so that a KRNConfig_Save in another process cannot
    // leave this one with half old and half new data.
    if (!takeLock(config->lock, kName, log))
        return result(log, kName, KRN_INTERNAL);
    int rc = 0;
    const std::string path = userKeyPath(environment, tokenId);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        GcLog(log, 0, "%s : registry key %s not found in HKCU", kName, path.c_str());
        rc = KRN_INVALID;
    } else {
        for (auto [name, field] : {std::pair<const char*, std::string*>{"ParamList", &config->paramList},
                                   {"ParamSignature", &config->paramSignature},
                                   {"ParamCert", &config->paramCert},
                                   {"ReschedNextUpdate", &config->reschedNextUpdate}}) {
            bool found = false;
            *field = queryString(key, name, &found);
            if (!found && rc == 0) {
                GcLog(log, GC_LOG_ERROR, "%s : registry entry %s not found", kName, name);
                rc = KRN_INVALID;
            }
        }
        RegCloseKey(key);
    }
    if (rc == 0 && KRNConfig_ExtractParams(config.get(), log) != 0)
        rc = KRN_INVALID;
    if (rc == 0) {
        const std::filesystem::path folder = parameterFolder(environment, tokenId);
        const struct {
            DWORD bit;
            const char* file;
            std::string* field;
        } files[] = {{0x01, "SeeAllJpg.dat", &config->seeAllJpg}, {0x20, "IPBlockList.dat", &config->ipBlockList}};
        for (const auto& f : files) {
            // A file is read only if the list's flags call for it, so a file left from an earlier
            // set is ignored when its flag is off.
            if (rc == 0 && (config->krnFlag & f.bit) != 0 && !readWhole(folder / f.file, *f.field)) {
                GcLog(log, GC_LOG_ERROR, "%s : failed to read \"%s\"", kName, (folder / f.file).c_str());
                rc = KRN_INVALID;
            }
        }
    }
    // Released before validation, which works on the copy in memory and need not keep other
    // processes waiting.
    ReleaseMutex(config->lock);
    if (rc == 0)
        rc = KRNConfig_Validate(config.get(), 0, caCertDer, caCertLength, log);
    // A refresh-due set is still usable, and one out of its window is passed on by
    // GetKRNSecureParams with the request for a new set; both are therefore handed out with their
    // code.
    if (rc == KRN_VALID || rc == KRN_REFRESH_DUE || rc == KRN_OUT_OF_WINDOW)
        *out = config.release();
    return result(log, kName, rc);
}

// Writes the files first and the registry values second, so a file that cannot be written leaves
// the stored parameter list as it was. Returns false at the first failure without undoing what was
// already written; the hashes and the signature let the next load detect files or signatures that
// do not match the list.
bool KRNConfig_Save(const char* environment, KRNConfig* config, const GcLogHandler* log)
{
    static const char* kName = "KRNConfig_Save";
    auto done = [&](bool ok) {
        GcLog(log, GC_LOG_TRACE, "%s : return code = %s", kName, ok ? "TRUE" : "FALSE");
        return ok;
    };
    if (config == nullptr || config->paramList.empty() || config->paramSignature.empty() ||
        config->paramCert.empty() || config->reschedNextUpdate.empty()) {
        fail(log, kName, "null value found");
        return done(false);
    }
    if (config->lock == nullptr)
        config->lock = openLock(config->tokenId.c_str());
    if (config->lock == nullptr || !takeLock(config->lock, kName, log))
        return done(false);
    bool ok = true;
    const std::filesystem::path folder = parameterFolder(environment, config->tokenId);
    const struct {
        const char* file;
        const std::string& data;
    } files[] = {{"SeeAllJpg.dat", config->seeAllJpg}, {"IPBlockList.dat", config->ipBlockList}};
    for (const auto& f : files) {
        if (!ok || f.data.empty())
            continue;
        if (folder.empty() || win::makeUserFolders(folder) != 0) {
            GcLog(log, GC_LOG_ERROR, "%s : failed to build path for \"%s\"", kName, config->tokenId.c_str());
            ok = false;
        } else if (!writeWhole(folder / f.file, f.data)) {
            GcLog(log, GC_LOG_ERROR, "%s : failed to save \"%s\"", kName, (folder / f.file).c_str());
            ok = false;
        }
    }
    if (ok) {
        const std::string path = userKeyPath(environment, config->tokenId.c_str());
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            GcLog(log, GC_LOG_ERROR, "%s : registry key %s could not be created in HKCU", kName, path.c_str());
            ok = false;
        } else {
            // Uid is stored for GetTokenIdFromUserID, which searches the keys without parsing the
            // lists; KRNConfig_InitFromRegistry takes the uid from the parsed list instead.
            for (auto [name, value] : {std::pair<const char*, const std::string*>{"ParamList", &config->paramList},
                                       {"ParamSignature", &config->paramSignature},
                                       {"ParamCert", &config->paramCert},
                                       {"Uid", &config->uid},
                                       {"ReschedNextUpdate", &config->reschedNextUpdate}}) {
                if (ok && RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                                         static_cast<DWORD>(value->size() + 1)) != ERROR_SUCCESS) {
                    GcLog(log, GC_LOG_ERROR, "%s : registry entry %s could not be written to HKCU", kName, name);
                    ok = false;
                }
            }
            RegCloseKey(key);
        }
    }
    ReleaseMutex(config->lock);
    return done(ok);
}

// Pushes the next refresh RetryAfter minutes into the future: with 30, to now + 1800 seconds. The
// change is in memory only, so it must be followed by KRNConfig_Save to last.
void KRNConfig_Reschedule(KRNConfig* config)
{
    config->reschedNextUpdate = formatTime(GcNow() + static_cast<long long>(config->retryAfter) * 60);
}

// Returns 0 when the flag is off, 1 when it is on and the data decodes, and -1 when it does not
// decode. The decoding takes place even with a null outBytes, so 1 promises usable Base64 in both
// cases.
int KRNConfig_isSeeAllJpeg(const KRNConfig* config, std::string* outBytes)
{
    if ((config->krnFlag & 0x01) == 0)
        return 0;
    std::string bytes;
    if (!decodeBase64(config->seeAllJpg, bytes))
        return -1;
    if (outBytes != nullptr)
        *outBytes = std::move(bytes);
    return 1;
}

// Unlike KRNConfig_isSeeAllJpeg it decodes only when the bytes are wanted, so a caller that needs
// just the id, like the item collection behind BuildInfo, avoids the work; 1 then says nothing
// about the data.
int KRNConfig_isCheckBlockIP(const KRNConfig* config, std::string* outBytes, int* outId)
{
    if ((config->krnFlag & 0x20) == 0)
        return 0;
    if (outBytes != nullptr && !decodeBase64(config->ipBlockList, *outBytes))
        return -1;
    if (outId != nullptr)
        *outId = config->ipBlockListId;
    return 1;
}

int KRNConfig_isCheckAllowedReaders(const KRNConfig* config, std::string* outReaders)
{
    if (outReaders != nullptr)
        *outReaders = config->allowedCardReaders;
    return (config->krnFlag & 0x40) != 0 ? 1 : 0;
}

// The number in these names is the bit position counted from 0: bit 1 is 0x02, bit 4 is 0x10 and
// bit 8 is 0x100. The positions 0, 5 and 6 have their own functions above, as data goes with them.
int KRNConfig_isFlagBit1(const KRNConfig* config) { return (config->krnFlag & 0x02) != 0 ? 1 : 0; }
int KRNConfig_isFlagBit2(const KRNConfig* config) { return (config->krnFlag & 0x04) != 0 ? 1 : 0; }
int KRNConfig_isFlagBit3(const KRNConfig* config) { return (config->krnFlag & 0x08) != 0 ? 1 : 0; }
int KRNConfig_isFlagBit4(const KRNConfig* config) { return (config->krnFlag & 0x10) != 0 ? 1 : 0; }
int KRNConfig_isFlagBit7(const KRNConfig* config) { return (config->krnFlag & 0x80) != 0 ? 1 : 0; }
int KRNConfig_isFlagBit8(const KRNConfig* config) { return (config->krnFlag & 0x100) != 0 ? 1 : 0; }

// Yields the parameters for a token from the registry if the stored set is valid, and otherwise
// through an exchange whose result is saved for the next call. A stored set that is only due for
// refresh survives a failed exchange; in the other cases failure ends the call. *out is written
// only on success, while outAddress may be filled even on failure.
bool GetKRNSecureParams(const char* tokenId, const BYTE* caCertDer, DWORD caCertLength, const char* readerName,
                        const char* readerFirmware, const char* readerSerial, KRNSecureParams* out,
                        std::string* outAddress, int* outError, const BYTE* cardModulus, DWORD cardModulusLength)
{
    const GcLogHandler handler{&GcTraceCallback, nullptr};
    const GcLogHandler* log = &handler;
    if (outError != nullptr)
        *outError = 0;
    if (outAddress != nullptr)
        outAddress->clear();
    char environment[129];
    GcEnvironmentName(environment, sizeof environment, "Prod");
    const int normal = static_cast<int>(GcRenewalSetting("NormalCommTimeout", 15, 0, 0xFFFFFFFF, true, nullptr));
    const int extra = static_cast<int>(GcRenewalSetting("ExtraCommTimeout", 30, 0, 0xFFFFFFFF, true, nullptr));

    KRNConfig* stored = nullptr;
    const int loaded = KRNConfig_InitFromRegistry(environment, tokenId, caCertDer, caCertLength, log, &stored);
    std::unique_ptr<KRNConfig, decltype(&KRNConfig_Free)> current(stored, &KRNConfig_Free);
    int fetched = 0;
    // One attempt to get a new set: request, then parse and validate the KRN section. fresh is
    // replaced only on success, so a caller's current set is untouched by a failure. The messages
    // are parameters because a failure is bearable in one case and final in the other.
    auto exchange = [&](int urgency, int timeout, KRNConfig* params, std::unique_ptr<KRNConfig, decltype(&KRNConfig_Free)>& fresh,
                        const char* failed, const char* noSection, const char* invalid) -> bool {
        char* krn = nullptr;
        char* address = nullptr;
        const int rc = AnonymousGetCert(environment, tokenId, caCertDer, caCertLength, timeout, params, urgency,
                                        readerName, readerFirmware, readerSerial, &krn, &address, cardModulus,
                                        cardModulusLength);
        // The address is passed on before the result is examined, so the caller receives it from a
        // failed exchange too.
        if (address != nullptr && outAddress != nullptr)
            *outAddress = address;
        std::free(address);
        if (rc != 0) {
            GcLog(log, GC_LOG_ERROR, "%s", failed);
            // Only the exchange's own failure reaches outError; a missing or invalid section
            // leaves it at 0. After a failed refresh the call can still return true with outError
            // set, since the stored set is then used.
            if (outError != nullptr)
                *outError = rc;
            std::free(krn);
            return false;
        }
        if (krn == nullptr) {
            GcLog(log, GC_LOG_ERROR, "%s", noSection);
            return false;
        }
        KRNConfig* parsed = nullptr;
        const int v = KRNConfig_InitFromCRS(environment, krn, caCertDer, caCertLength, log, &parsed);
        std::free(krn);
        if (v != 0) {
            GcLog(log, GC_LOG_ERROR, "%s", invalid);
            return false;
        }
        fresh.reset(parsed);
        return true;
    };
    if (loaded == KRN_REFRESH_DUE) {
        std::unique_ptr<KRNConfig, decltype(&KRNConfig_Free)> fresh(nullptr, &KRNConfig_Free);
        if (exchange(0, normal, current.get(), fresh, "Failed call to AnonymousGetCert, but the current config is still valid",
                     "No KRN section in the CRS reply, but the current config is still valid",
                     "The KRN section from the GetCert reply could not be validated")) {
            current = std::move(fresh);
            fetched = 1;
        } else {
            // Moves the refresh time on, since otherwise the next call would find the set due
            // again and repeat the exchange at once.
            KRNConfig_Reschedule(current.get());
        }
        if (!KRNConfig_Save(environment, current.get(), log))
            return false;
    } else if (loaded != KRN_VALID) {
        std::unique_ptr<KRNConfig, decltype(&KRNConfig_Free)> fresh(nullptr, &KRNConfig_Free);
        // No usable set exists here, so the request is sent with urgency 1 and the extra timeout
        // added. A set outside its window goes along if there is one; for other codes the loader
        // handed out none.
        const bool ok = exchange(1, normal + extra, loaded == KRN_OUT_OF_WINDOW ? current.get() : nullptr, fresh,
                                 "Failed call to AnonymousGetCert; current KRN processing must stop",
                                 "No KRN section in the CRS reply; current KRN processing must stop",
                                 "The KRN section from the GetCert reply could not be validated");
        if (!ok)
            return false;
        current = std::move(fresh);
        if (!KRNConfig_Save(environment, current.get(), log))
            return false;
        fetched = 1;
    }
    KRNSecureParams params;
    const KRNConfig* c = current.get();
    const int seeAll = KRNConfig_isSeeAllJpeg(c, &params.seeAllJpg);
    if (seeAll < 0) {
        GcLog(log, GC_LOG_ERROR, "GetKRNSecureParams : error %d returned by KRNConfig_isSeeAllJpeg", seeAll);
        return false;
    }
    params.isSeeAllJpeg = seeAll;
    params.ejectAfterSignPlainReader = KRNConfig_isFlagBit1(c);
    params.ejectAfterPaymentPlainReader = KRNConfig_isFlagBit2(c);
    params.pinPadRequired = KRNConfig_isFlagBit3(c);
    params.reportSecurityCenter = KRNConfig_isFlagBit4(c);
    params.ejectAfterSignPinPad = KRNConfig_isFlagBit7(c);
    params.ejectAfterPaymentPinPad = KRNConfig_isFlagBit8(c);
    const int blockIp = KRNConfig_isCheckBlockIP(c, &params.ipBlockList, &params.ipBlockListId);
    if (blockIp < 0) {
        GcLog(log, GC_LOG_ERROR, "GetKRNSecureParams : failed malloc in KRNConfig_isCheckBlockIP");
        return false;
    }
    params.isCheckBlockIP = blockIp;
    params.isCheckAllowedReaders = KRNConfig_isCheckAllowedReaders(c, &params.allowedCardReaders);
    params.hasAllowedCardReaders = c->hasAllowedCardReaders;
    params.uid = c->uid;
    params.isNewlyFetched = fetched;
    *out = std::move(params);
    return true;
}

// Searches the stored sets of the current user for one that belongs to the user id and returns 1
// with its token id, 0 when none matches and -1 on an error. When several match, the one with the
// latest refresh time wins.
int GetTokenIdFromUserID(const char* userId, const BYTE* caCertDer, DWORD caCertLength, std::string* outTokenId)
{
    const GcLogHandler handler{&GcTraceCallback, nullptr};
    const GcLogHandler* log = &handler;
    if (userId == nullptr) {
        GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID needs a userID.");
        return -1;
    }
    if (outTokenId == nullptr) {
        GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID needs a pTokenID != NULL.");
        return -1;
    }
    outTokenId->clear();
    char environment[129];
    GcEnvironmentName(environment, sizeof environment, "Prod");
    X509Ptr ca = decodeCertificate(std::string(reinterpret_cast<const char*>(caCertDer), caCertLength));
    EVP_PKEY* caKey = ca ? X509_get0_pubkey(ca.get()) : nullptr;
    const std::string parent = std::string("Software\\Zorvak\\KRN\\GetCertificate\\") + environment;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS) {
        GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID RegOpenKeyEx FAILED.");
        return -1;
    }
    const std::size_t idLength = std::strlen(userId);
    std::string best;
    std::string bestResched;
    int rc = 0;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof name;
        const LONG e = RegEnumKeyExA(root, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS)
            break;
        if (e != ERROR_SUCCESS) {
            GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID RegEnumKeyExA FAILED.");
            rc = -1;
            break;
        }
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID RegOpenKeyEx FAILED.");
            rc = -1;
            break;
        }
        // found is not looked at: an absent value comes back empty. An empty certificate text
        // fails the decoding below and ends the search, while an absent Uid matches no non-empty
        // user id.
        bool found = false;
        std::string resched = queryString(key, "ReschedNextUpdate", &found);
        if (resched.size() > 255)
            resched.resize(255);
        const std::string paramCert = queryString(key, "ParamCert", &found);
        const std::string uid = queryString(key, "Uid", &found);
        RegCloseKey(key);
        std::string signerDer;
        if (!decodeBase64(paramCert, signerDer)) {
            GcLog(log, GC_LOG_ERROR, "GetTokenIdFromUserID Base64Decode FAILED.");
            rc = -1;
            break;
        }
        // Only a set whose signer the card's CA vouches for may speak for the user.
        X509Ptr signer = decodeCertificate(signerDer);
        // Entries that fail these checks are passed over, so one expired set does not keep a valid
        // one from being found. The signature of the parameter list is checked later, when
        // GetKRNSecureParams loads the chosen set.
        if (caKey == nullptr || !signer || verifyCert(signer.get(), caKey, log, "KRNSecureParams_ValidateCert") != 0 ||
            !getcert_internal::hasPurpose(signer.get(), kOidParameterSigner))
            continue;
        // Matches on the beginning of the stored uid, ignoring case: "ab12" matches "AB123" but
        // not "AB1".
        if (uid.size() < idLength || strncasecmp(uid.c_str(), userId, idLength) != 0)
            continue;
        // Text comparison is enough because the times are 14 digits with the largest unit first:
        // "20250101000000" ranks after "20241231235959". Equal times keep the entry enumerated
        // first.
        if (best.empty() || strcasecmp(resched.c_str(), bestResched.c_str()) > 0) {
            best = name;
            bestResched = resched;
        }
    }
    RegCloseKey(root);
    if (rc != 0)
        return -1;
    if (best.empty())
        return 0;
    GcLog(log, 0, "GetTokenIdFromUserID found <%s>.", best.c_str());
    *outTokenId = best;
    return 1;
}

// Finds the token id first, then loads its parameters with no reader data for a possible exchange.
// A user id without a stored set fails here, because there is no token id to ask a new set for.
bool GetKRNSecureParamsForUserID(const char* userId, const BYTE* caCertDer, DWORD caCertLength, KRNSecureParams* out)
{
    const GcLogHandler handler{&GcTraceCallback, nullptr};
    std::string tokenId;
    const int found = GetTokenIdFromUserID(userId, caCertDer, caCertLength, &tokenId);
    if (found < 0)
        return false;
    if (found == 0) {
        if (userId == nullptr)
            GcLog(&handler, GC_LOG_ERROR, "GetTokenIdFromUserID called with UID = NULL");
        else
            GcLog(&handler, GC_LOG_ERROR, "GetTokenIdFromUserID did not found  a TokenId for UID %s", userId);
        return false;
    }
    KRNSecureParams params;
    if (!GetKRNSecureParams(tokenId.c_str(), caCertDer, caCertLength, nullptr, nullptr, nullptr, &params, nullptr,
                            nullptr))
        return false;
    const std::size_t idLength = std::strlen(userId);
    // The uid is compared again because the search used the registry's separate Uid value, while
    // this one comes out of the validated list, possibly of a set fetched a moment ago.
    if (params.uid.size() < idLength || strncasecmp(params.uid.c_str(), userId, idLength) != 0) {
        GcLog(&handler, GC_LOG_ERROR, "config mismatch.");
        return false;
    }
    *out = std::move(params);
    return true;
}
