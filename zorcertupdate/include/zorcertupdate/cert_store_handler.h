// The agent's access to the certificate stores: the supported CAs' certificates in the machine's
// root store, the user's certificates they issued in the personal store, storing a new certificate
// linked to the card's key and deleting a replaced one. One handler per thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "win/types.h"
#include "zorcertupdate/zorvakcertificate.h"

class ZorMSCertStoreHandler {
public:
    /// The supported CA names from the settings object.
    ZorMSCertStoreHandler();
    /// The given CA names (one-line form).
    explicit ZorMSCertStoreHandler(std::vector<std::string> supportedCADNs);

    bool retrieveSupportedZorvakCACertificates(std::vector<ZorvakCertificate>& caCertificates);
    bool retrieveZorvakUserCertificates();
    bool getCACertificate(const std::string& caDN, ZorvakCertificate& certificate);
    bool getUserCertificateByCardId(const std::string& cardId, ZorvakCertificate& certificate);
    bool getCACertificateForCardId(const std::string& cardId, ZorvakCertificate& certificate);
    bool getCertificate(const std::string& serial, ZorvakCertificate& certificate);
    bool getAllUserCertificates(std::vector<ZorvakCertificate>& certificates);
    bool hasCertificateForCardId(const std::string& cardId);
    bool storeCertificateInStore(const std::uint8_t* der, std::size_t length, win::DWORD keySpec);
    bool removeCertificate(const ZorvakCertificate& certificate);
    bool removeCertificateFromStore(const ZorvakCertificate& certificate);

    const std::vector<ZorvakCertificate>& caCertificates() const { return m_caCertificates; }

private:
    std::string m_providerName;
    std::vector<std::string> m_supportedCADNs;
    std::vector<ZorvakCertificate> m_caCertificates;
    std::map<std::string, ZorvakCertificate> m_userCertificates;
    std::map<std::string, std::string> m_cardIds;
};
