// The certificate registration service on loopback (TLS under the test PKI): it reads the signed
// request, checks its framing, hash, signature (under the card key named by PK_MOD or under the
// environment's request-signing key), VERSION and DATE_SIGNED, and answers with a signed reply
// (LF lines, SIGNER_CERT and SIGNER_OCSP, [DATA], [KRN]) or with the status and faults a test
// asks for. The signer's OCSP response is made by `openssl ocsp` from an index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/pki/pki.h"
#include "testbed/services/tls_server.h"

namespace testbed::services {

/// What the signer's OCSP response says. Each response is current for one day from when it was
/// made: a test that moves its clock past that sees a stale one.
enum class OcspState { Good, Revoked, Unknown };

/// A request as the service read it.
struct RegistrationRequest {
    std::string text;
    std::map<std::string, std::string> securityInfo; // [SECURITY_INFO] items
    std::map<std::string, std::string> vkt;          // [VKT] items
    std::string urgency;                             // EMERGENCY
    /// Empty when the request passed every check, else what was wrong.
    std::string fault;
    /// Which key signed it: "card" (PK_MOD) or "environment".
    std::string signedBy;
};

/// How the service answers the next requests.
struct RegistrationScript {
    int status = 0;
    std::string failureReason;
    std::string urlInfo;
    std::string urlError;
    /// The certificate to return (DER); empty: no [DATA] certificate (a reply without one fails).
    std::function<pki::Bytes(const RegistrationRequest&)> userCertificate;
    /// USERID of [DATA]; nullopt: the request's SIGN_USERID when it had one, else none.
    std::optional<std::string> userId;
    /// Body of [KRN]; empty: no [KRN] section.
    std::string krn;
    /// When set, the body of [KRN] for the request (in place of krn).
    std::function<std::string(const RegistrationRequest&)> krnFor;
    OcspState ocsp = OcspState::Good;
    bool badHash = false;      // RES_HASH of other bytes
    bool badSignature = false; // RES_SIGN made over other bytes
    /// Signer certificate without the registration signer purpose.
    bool signerWithoutPurpose = false;
};

class RegistrationService {
public:
    /// ca/caKey: the card CA (it issues the signer, the responder and the TLS server);
    /// environmentKeys: the request-signing keys' public halves accepted for anonymous requests;
    /// workFolder: where the OCSP index and its files are kept; port: 0 for one of the system's
    /// choosing (a service started again takes its predecessor's).
    RegistrationService(pki::Certificate ca, pki::Key caKey, std::vector<pki::Key> environmentKeys,
                        const std::string& workFolder, unsigned short port = 0);
    ~RegistrationService();

    /// "https://localhost:<port>/crs"
    std::string url() const;
    unsigned short port() const;

    void setScript(RegistrationScript script);
    std::vector<RegistrationRequest> requests() const;

    /// The signer certificate of the replies and its key (a test signs with it, e.g. a [KRN]).
    const pki::Certificate& signer() const { return m_signer; }
    /// A parameter-set signer under the same CA.
    const pki::Certificate& parameterSigner() const { return m_parameterSigner; }
    const pki::Key& parameterSignerKey() const { return m_parameterSignerKey; }

    /// The BasicOCSPResponse of the signer in the given state (DER).
    pki::Bytes signerOcsp(OcspState state);

    /// The reply text for a request (what the server sends).
    std::string replyFor(RegistrationRequest& request);

private:
    TlsAnswer answer(const std::string& httpRequest);

    pki::Certificate m_ca;
    pki::Key m_caKey;
    std::vector<pki::Key> m_environmentKeys;
    std::string m_folder;
    pki::Key m_signerKey;
    pki::Certificate m_signer;
    pki::Certificate m_signerNoPurpose;
    pki::Key m_responderKey;
    pki::Certificate m_responder;
    pki::Key m_parameterSignerKey;
    pki::Certificate m_parameterSigner;
    pki::Key m_serverKey;
    pki::Certificate m_server;
    mutable std::mutex m_lock;
    RegistrationScript m_script;
    std::vector<RegistrationRequest> m_requests;
    std::map<int, pki::Bytes> m_ocspCache;
    std::unique_ptr<TlsServer> m_tls;
};

/// Base64 (standard alphabet, no line breaks).
std::string base64(const pki::Bytes& data);
std::string base64(const std::string& data);

/// The [KRN] body of a parameter set signed by `signer`: ParamList (the lines given, "\n"
/// between), ParamSignature (SHA-256 unless sha1), ParamCert, plus extra lines (SeeAllJpg, ...).
std::string signedParameterSet(const std::string& paramList, const pki::Certificate& signer, const pki::Key& key,
                               bool sha1 = false, const std::string& extraLines = "");

/// "YYYYMMDDhhmmss" of a UTC time (Unix seconds), the form of the parameter set's times.
std::string utcStamp(std::int64_t unixSeconds);

/// Every reader of the card world as the PIN dialog compares them (each name without its last
/// word), joined by "|": an AllowedCardReaders value that allows them all.
std::string allReadersAllowed();

} // namespace testbed::services
