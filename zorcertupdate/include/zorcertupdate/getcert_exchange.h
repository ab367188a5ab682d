// One certificate registration exchange of the agent: the signed request for a renewal job, and
// the checks of the service's reply. The reply is trusted only under the job's CA as the user's
// ROOT store holds it, its signer must be an authorised registration signer, and every value the
// agent uses comes from inside the span that the reply's hash and signature cover.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/zorvakcertificate.h"

class ZorMSCertStoreHandler;

namespace zorvak {

/// SIGN_USERID of a job that carries no user id.
inline constexpr const char* kDefaultRequestUserId = "165636268896";

class ZorOpenGetCertDataRequest {
public:
    /// store: where the job's CA certificate is looked up; none: the user's stores for the
    /// configured CAs.
    explicit ZorOpenGetCertDataRequest(ZorMSCertStoreHandler* store = nullptr);
    virtual ~ZorOpenGetCertDataRequest();
    ZorOpenGetCertDataRequest(const ZorOpenGetCertDataRequest&) = delete;
    ZorOpenGetCertDataRequest& operator=(const ZorOpenGetCertDataRequest&) = delete;

    /// Builds the signed body for the job. False with a reason in `error`.
    bool prepare(GetCertJob job, std::string& error);
    /// The complete request text; only after a successful prepare.
    bool buildRequestText(std::string& out) const;

    const std::string& body() const { return m_body; }
    /// The job's CA certificate as the store holds it (empty when none was found): the anchor of
    /// the reply's checks.
    const ZorvakCertificate& caCertificate() const { return m_caCertificate; }

private:
    bool readCACertificateFromCADN(const std::string& caDN, std::string& error);
    bool readCACertificate(const std::string& tokenId, std::string& error);
    bool encodeCACertificate(std::string& error);
    void buildBody(const GetCertJob& job);

    ZorMSCertStoreHandler* m_store;
    std::string m_bodyHeader = "[SECURITY_INFO]";
    std::string m_envelopeHeader = "[SECURITY]";
    std::string m_requestHeader = "[REQUEST]";
    std::string m_factsHeader = "[VKT]";
    EVP_PKEY* m_privateKey = nullptr;
    std::string m_hash;
    std::string m_signature;
    std::string m_version = "2";
    std::string m_textAlgorithm = "A01";
    std::string m_hashAlgorithm = "H02";
    std::string m_signatureAlgorithm = "S02";
    std::string m_userId;
    std::string m_signingDate;
    std::string m_caCertificateText;
    ZorvakCertificate m_caCertificate;
    bool m_certificateWanted = true;
    std::vector<std::string> m_readerLines;
    std::string m_cardSerialNumber;
    std::string m_cardId;
    std::vector<std::string> m_networkAddresses;
    std::string m_body;
};

class ZorOpenGetCertDataReply {
public:
    ZorOpenGetCertDataReply() = default;
    virtual ~ZorOpenGetCertDataReply() = default;

    /// The CA the job's request named, from the user's ROOT store: the only trust anchor, and the
    /// CA_CERT the reply must carry.
    void setTrustedCA(const ZorvakCertificate& ca);
    void setReply(const std::string& reply) { m_reply = reply; }
    /// Every check; false with the reason in `error`. Nothing of a refused reply may be used.
    bool parseReply(std::string& error);
    /// STATUS as a decimal integer (0 when empty or not numeric).
    std::int32_t getStatus() const;
    /// Whether parseReply passed every check.
    bool verified() const { return m_verified; }
    /// For a reply that reports a failure status: whether its signed part verifies (hash, the
    /// signature of an authorised signer under the trusted CA, the signer's OCSP response good).
    bool statusVerified();
    bool getCertificate(ZorvakCertificate& certificate) const;
    void getKRNSection(std::string& out) const { out = m_krn; }
    const std::vector<std::uint8_t>& caCertificateDer() const { return m_caCertificateBin; }

    static bool decodeBase64String(const std::string& text, std::vector<std::uint8_t>& out);
    static bool sha1Digest(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out);

private:
    bool validateEnvelop() const;
    bool validateInfo(std::string& error);
    bool validateCertificate(std::string& error);
    /// The signer under `anchor`: purpose, OCSP response, and the reply signature.
    bool validateSigner(const std::vector<std::uint8_t>& anchor, std::string& error);

    std::string m_reply;
    std::vector<std::uint8_t> m_trustedCA;
    std::string m_signedSpan;
    std::string m_status;
    std::string m_hash;
    std::string m_signature;
    std::string m_signerCertificateText;
    std::string m_ocspResponseText;
    std::string m_userCertificateText;
    std::string m_caCertificateText;
    std::vector<std::uint8_t> m_caCertificateBin;
    std::vector<std::uint8_t> m_userCertificateBin;
    std::vector<std::uint8_t> m_ocspResponseBin;
    std::vector<std::uint8_t> m_signerCertificateBin;
    std::string m_krn;
    bool m_verified = false;
};

/// Standard Base64 without line breaks.
std::string base64Encode(const std::uint8_t* data, std::size_t length);

/// The value of `key` in `section` of a registration message: from the first section header, the
/// first key text, then "=" and up to the line end. False when any of them is missing.
bool findReplyValue(const std::string& text, const std::string& section, const std::string& key, std::string& value);

/// The agent's cryptographic call-back of the OCSP check (hashes and signature checks only).
int AgentOcspCallback(void* context, int operation, const unsigned char* input, int inputLength, unsigned char* output,
                      int outputLength, const unsigned char* certificate, int certificateLength);

} // namespace zorvak
