// The test PKI: keys, certificates with the maker's extensions, and the whole set of CAs,
// user, signer and server certificates a test run needs, made at run time (no key is ever
// committed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace testbed::pki {

using Bytes = std::vector<std::uint8_t>;

// ---- object identifiers -------------------------------------------------------------------------
inline constexpr const char* kOidZorInfo = "2.999.1.8.1";
inline constexpr const char* kOidContractType = "2.999.1.8.2";
inline constexpr const char* kOidCardId = "2.5.4.5";
inline constexpr const char* kOidCrsSigner = "1.3.6.1.4.1.32473.1.5";      // signs registration replies
inline constexpr const char* kOidParameterSigner = "1.3.6.1.4.1.32473.1.3"; // signs parameter sets
inline constexpr const char* kOidPinDataSigner = "1.3.6.1.4.1.32473.1.12";  // signs PIN data for the browser
inline constexpr const char* kOidOcspSigning = "1.3.6.1.5.5.7.3.9";
inline constexpr const char* kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kOidClientAuth = "1.3.6.1.5.5.7.3.2";
/// Certificate policies a payment server's certificate carries in production.
inline const std::vector<std::string> kProductionServerPolicies = {"2.999.1.9.6", "2.999.1.9.7", "2.999.1.9.16.2",
                                                                   "2.999.1.9.16.10"};

// ---- the maker's extensions ---------------------------------------------------------------------
/// ZorInfo: SEQUENCE { [0] IMPLICIT ownerAlgoParam OPTIONAL, [1] IMPLICIT caUserid OPTIONAL,
/// [2] IMPLICIT subjectUserid OPTIONAL }, each an octet string holding text.
struct ZorInfo {
    std::optional<std::string> ownerAlgoParam;
    std::optional<std::string> caUserId;
    std::optional<std::string> subjectUserId;

    bool operator==(const ZorInfo&) const = default;
};

/// The owner_algo_param text "s:k:u:v:rest": status (R = revoked), key, user type (C root,
/// X intermediate, D service), and the v letter, one character each.
std::string ownerAlgoParam(char status, char key, char userType, char v, const std::string& rest);

Bytes encodeZorInfo(const ZorInfo& info);
/// Nullopt when the bytes are not a ZorInfo value.
std::optional<ZorInfo> decodeZorInfo(const Bytes& der);
/// The contract type extension's value: an IA5String.
Bytes encodeContractType(const std::string& contractType);
/// The card id extension's value: a PrintableString of 12 characters.
Bytes encodeCardId(const std::string& cardId);

/// `digits` (decimal) followed by two check digits: the number they form modulo 97. Card ids
/// are ten digits starting with 4, 6, 7 or 8 and their check digits; user ids eleven digits
/// starting with 5 and theirs. Throws std::invalid_argument for anything but 1 to 16 digits.
std::string withCheckDigits(const std::string& digits);

// ---- keys and certificates ----------------------------------------------------------------------
class Key {
public:
    Key() = default;
    static Key generateRsa(int bits);
    static Key fromPem(const std::string& pem); // a private key; throws std::runtime_error

    EVP_PKEY* get() const { return m_key.get(); }
    explicit operator bool() const { return m_key != nullptr; }
    int bits() const;
    std::string privatePem() const; // PKCS#8, unencrypted
    std::string publicPem() const;  // SubjectPublicKeyInfo
    Bytes modulus() const;          // big-endian, no leading zero
    Bytes exponent() const;
    /// SHA-1 of 30 82 L 02 82 M 00 modulus 02 03 exponent (the CA key hash of the FPB).
    Bytes caKeyHash() const;

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

class Certificate {
public:
    Certificate() = default;
    static Certificate fromDer(const Bytes& der); // throws std::runtime_error
    static Certificate fromPem(const std::string& pem);

    X509* get() const { return m_cert.get(); }
    explicit operator bool() const { return m_cert != nullptr; }
    Bytes der() const;
    std::string pem() const;
    /// The value (extnValue contents) of an extension by dotted OID.
    std::optional<Bytes> extension(const std::string& oid) const;
    std::string subjectCommonName() const;

private:
    std::shared_ptr<X509> m_cert;
};

/// What a certificate says.
struct CertSpec {
    std::string commonName;
    std::string organization = "Zorvak Test";
    std::string country = "BE";
    std::string locality; // L, between C and O; none when empty
    /// Also put the card id into the subject as its serialNumber attribute.
    bool cardIdInSubject = true;

    bool ca = false;
    int pathLength = -1; // -1: no limit
    /// The key usage bits as OpenSSL names them ("digitalSignature,keyEncipherment");
    /// empty: keyCertSign,cRLSign for a CA, digitalSignature,keyEncipherment otherwise.
    std::string keyUsage;
    std::vector<std::string> extendedKeyUsages; // dotted OIDs
    std::vector<std::string> policies;          // dotted OIDs
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    std::string ocspUrl; // authority information access, when not empty

    std::optional<ZorInfo> zorInfo;
    std::optional<std::string> contractType;
    std::optional<std::string> cardId; // 12 characters

    std::int64_t serial = 0;        // 0: a random serial
    std::int64_t notBefore = -3600; // seconds from now
    std::int64_t notAfter = 2 * 365 * 86400;
};

/// Issues a certificate for `subjectKey`. Without an issuer it is self-signed with that key.
/// Signed with SHA-256. Throws std::runtime_error.
Certificate issue(const CertSpec& spec, const Key& subjectKey, const Certificate* issuer = nullptr,
                  const Key* issuerKey = nullptr);

/// Verifies `leaf` against the trusted roots and untrusted intermediates with OpenSSL's
/// chain builder; returns the verification error text, empty when the chain verifies.
std::string verifyChain(const Certificate& leaf, const std::vector<Certificate>& roots,
                        const std::vector<Certificate>& intermediates = {});

// ---- the whole test PKI -------------------------------------------------------------------------
struct WorldOptions {
    /// Where the service's OCSP responder listens (authority information access).
    std::string ocspUrl = "http://127.0.0.1/ocsp";
    std::string contractType = "ZORVAK-TEST";
    std::string pin = "123456";
    /// Card profiles need the card emulator's profile builder.
    bool cardProfiles = true;
    /// The 4096-bit card CA takes a while to make; tests that do not need it leave it out.
    bool with4096 = true;
};

/// Writes the test PKI into `folder` (created when missing) with "manifest.json" naming every
/// file (paths relative to the folder). Private keys are written with mode 0600.
/// Returns the manifest text. Throws std::runtime_error.
std::string generateWorld(const std::filesystem::path& folder, const WorldOptions& options = {});

} // namespace testbed::pki
