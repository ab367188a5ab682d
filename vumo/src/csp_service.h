// The host's gateway to the maker's card: the maker's provider through the CryptoAPI, with the
// software provider beside it for public-key work. One instance lives for one operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/capi.h"

/// The provider's private parameters and extended errors the host uses.
namespace zorvak_param {
inline constexpr win::DWORD PP_CA_MODULUS = 1001;
inline constexpr win::DWORD PP_CA_PUB_EXP = 1002;
inline constexpr win::DWORD PP_CERTIFICATE_STATUS = 1007;
inline constexpr win::DWORD PP_CERTIFICATE_STATUS_WITH_CERTIFICATE = 1008;
inline constexpr win::DWORD PP_GET_EXTENDED_ERROR = 1010;
inline constexpr win::DWORD PP_SUPPRESS_HTML_ERRORS = 1011;
inline constexpr win::DWORD PP_ANONYMOUS_GETCERT = 1012;
inline constexpr win::DWORD CERTIFICATE_STATUS_RECORD_SIZE = 8204;
inline constexpr win::DWORD CERTIFICATE_FIELD_SIZE = 8192;
inline constexpr win::DWORD CERTIFICATE_RESULT_SIZE = 8344;
inline constexpr std::int32_t WRONG_CARD = -204;
} // namespace zorvak_param

inline constexpr const char* kZorvakProviderName = "Zorvak SC Cryptographic Provider 1";

/// The code the host reports for a failed provider call: -18 for a cancelled dialog, else the
/// provider's extended error, else the last error; -666 when the extended error cannot be read.
std::int32_t toProviderErrorCode(win::HCRYPTPROV provider, win::DWORD lastError);

/// Converts hexadecimal text (even length, either case); without `out` only the length is set.
bool hexToBinary(const char* text, std::size_t textLength, unsigned char* out, std::size_t* outLength);

/// One CryptoAPI hash object, destroyed with the wrapper.
class CspHash {
public:
    CspHash(win::HCRYPTPROV provider, const std::string& hashName);
    ~CspHash();
    CspHash(const CspHash&) = delete;
    CspHash& operator=(const CspHash&) = delete;
    void hashData(const unsigned char* data, std::size_t length);
    win::HCRYPTHASH getHandle() const;

private:
    win::HCRYPTHASH m_hash = 0;
};

class CSPService {
public:
    using Bytes = std::vector<unsigned char>;

    CSPService();
    ~CSPService();
    CSPService(const CSPService&) = delete;
    CSPService& operator=(const CSPService&) = delete;

    /// Hashes on the card provider and signs on the card; the card identity (first 12
    /// characters) goes to the provider as the signature's description.
    void signHash(std::string cardId, std::string hashName, const unsigned char* data, std::uint32_t length);
    const unsigned char* getSignature() const { return signature.data(); }
    std::uint32_t getSignatureLength() const { return static_cast<std::uint32_t>(signature.size()); }

    /// Deciphers a session key with the card's exchange key, then the data with it. 0 or a
    /// negative code; raises nothing.
    int decrypt(win::ALG_ID sessionKeyAlgorithm, win::ALG_ID keyEncryptionAlgorithm, const unsigned char* encryptedKey,
                int encryptedKeyLength, const unsigned char* encryptedData, int encryptedDataLength, Bytes& decrypted);

    /// The first field of the provider's certificate status (a context of its own).
    int getCertificateStatus();

    const unsigned char* getCertificate();
    std::uint32_t getCertificateLength();
    const char* getCardId() const { return cardId; }
    const unsigned char* getCaCertificate();
    std::uint32_t getCaCertificateLength();
    const unsigned char* getCertificateChain();
    std::uint32_t getCertificateChainLength();
    void clearCertificateChain();
    const unsigned char* getServerSerialNumber() const { return serverSerialNumber.data(); }
    std::uint32_t getServerSerialNumberLength() const { return static_cast<std::uint32_t>(serverSerialNumber.size()); }

    void verifyCertificate(const unsigned char* der, int length, unsigned char withoutCardCa);
    void verifySignature(const char* hashName, const unsigned char* content, std::uint32_t contentLength,
                         const unsigned char* signatureBytes, std::uint32_t signatureLength, const unsigned char* der,
                         std::uint32_t derLength);

    /// The fixed IV of the PIN data cipher, of the algorithm's block length.
    static Bytes fixedIv(win::ALG_ID algorithm);

private:
    void retrieveCertificate();
    bool getCertificateFromProvider();
    bool getCertificateAnonymously();
    void loadCaCertificate();
    void getCaPublicKey(unsigned char* modulus, std::uint16_t& modulusLength, unsigned char* exponent,
                        std::uint16_t& exponentLength);
    void buildCertificateChain();
    void fillServerSerialNumber(const char* serialText, bool logFailure);

    win::HCRYPTPROV cardProvider = 0;
    win::HCRYPTPROV softwareProvider = 0;
    Bytes signature;
    Bytes serverSerialNumber;
    Bytes certificate;
    char cardId[13] = {};
    Bytes caCertificate;
    Bytes certificateChain;
    win::HCRYPTKEY verifiedKey = 0;
    bool certificateRetrieved = false;
    bool caSearched = false;
};
