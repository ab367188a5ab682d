// The host's access to the eID card through the eID middleware's PKCS#11 module, loaded at run
// time for one operation: slot discovery, certificates, chains, data objects, signing and the
// check of a server's signature.
//
// The module is the file named by the value EidPkcs11Module of the suite's key (HKLM, an
// absolute path chosen by the administrator); without that value the library "beidpkcs11.dll"
// is looked for in the library folders of the machine (never the current directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/module.h"

struct _CK_FUNCTION_LIST;

class EidService {
public:
    static constexpr const char* kModuleName = "beidpkcs11.dll";
    static constexpr const char* kModuleSetting = "EidPkcs11Module";
    /// How often a signing tries again after the module answered a general error.
    static constexpr int kGeneralErrorRetries = 3;

    /// Loads and initialises the module and chooses the first slot with an eID card; throws
    /// VumoException after having finalised what it set up.
    EidService();
    ~EidService();
    EidService(const EidService&) = delete;
    EidService& operator=(const EidService&) = delete;

    /// The module file this machine names (the setting, else the bare library name).
    static std::string modulePath();

    void finalize();
    bool isEidSlot(unsigned long slot);
    bool checkAtr(const unsigned char* atr, std::size_t length);
    unsigned long getKeyType() const { return m_keyType; }
    unsigned long getChosenSlot() const { return m_slot; }

    // Certificates "Authentication", "Signature", "CA", "Root"; chains "Authentication" and
    // "Signature" (holder's PEM then the CA's PEM, no terminator).
    const unsigned char* getCertificate(const std::string& identifier);
    std::uint32_t getCertificateLength(const std::string& identifier);
    const unsigned char* getCertificateChain(const std::string& identifier);
    std::uint32_t getCertificateChainLength(const std::string& identifier);

    const unsigned char* getIdentityFile();
    std::uint32_t getIdentityFileLength();
    const unsigned char* getAddressFile();
    std::uint32_t getAddressFileLength();
    const unsigned char* getPhotoFile();
    std::uint32_t getPhotoFileLength();
    const unsigned char* getIdentitySignatureFile();
    std::uint32_t getIdentitySignatureFileLength();
    const unsigned char* getAddressSignatureFile();
    std::uint32_t getAddressSignatureFileLength();
    const unsigned char* getRrnCertificateFile();
    std::uint32_t getRrnCertificateFileLength();

    /// The serial number of the first certificate handed in (later calls return it again).
    const unsigned char* getSerialNumber(const unsigned char* der, std::uint32_t length);
    std::uint32_t getSerialNumberLength(const unsigned char* der, std::uint32_t length);

    void signData(const std::string& label, const std::string& hashName, const unsigned char* data,
                  std::uint32_t length);
    void signHash(const std::string& label, const std::string& hashName, const unsigned char* hash,
                  std::uint32_t length);
    const unsigned char* getSignature() const { return m_signature; }
    std::uint32_t getSignatureLength() const { return m_signatureLength; }

    static bool addHashId(const std::string& hashName, const unsigned char* hash, std::uint32_t hashLength,
                          unsigned char* out, std::uint32_t& outLength);
    static void verifySignature(const std::string& hashName, const unsigned char* data, std::uint32_t dataLength,
                                unsigned char* signature, std::uint32_t signatureLength, const unsigned char* der,
                                std::uint32_t derLength);

private:
    struct Item {
        unsigned char* bytes = nullptr;
        std::uint32_t length = 0;
    };

    void construct();
    Item& certificateItem(const std::string& identifier);
    Item& chainItem(const std::string& identifier);
    void readCertificate(const std::string& label, Item& item);
    void buildCertificateChain(const std::string& identifier, Item& item);
    void retrieveData(unsigned long attributeType, const std::string& value, Item& item);
    Item& dataItem(Item& item, unsigned long attributeType, const char* value);
    void extractSerialNumber(const unsigned char* der, std::uint32_t length);
    unsigned long openSession();
    unsigned long findPrivateKey(unsigned long session, const std::string& label);
    void closeSession(unsigned long session);
    void allocateSignature();
    static void freeItem(Item& item);

    unsigned char* m_signature = nullptr;
    std::uint32_t m_signatureLength = 0;
    Item m_serialNumber;
    Item m_authentication, m_signatureCertificate, m_ca, m_root;
    Item m_authenticationChain, m_signatureChain;
    unsigned long m_keyType = 38;
    Item m_identity, m_address, m_photo, m_identitySignature, m_addressSignature, m_rrnCertificate;
    win::HMODULE m_module = nullptr;
    _CK_FUNCTION_LIST* m_functions = nullptr;
    unsigned long* m_slots = nullptr;
    unsigned long m_slot = 0;
};
