// The certificate registration service on loopback (see registration_service.h).
#include "testbed/services/registration_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testbed/services/process.h"
#include "win/time.h"
#include "win/winscard.h"

namespace testbed::services {

namespace fs = std::filesystem;

namespace {

// Returns the lines between a section's header and the next empty line:
// "[VKT]\r\nA=1\r\nB=2\r\n\r\n" gives "A=1\r\nB=2". The last section may run to the end of the
// text. A missing section gives an empty string, which items() turns into an empty map.
std::string crlfSection(const std::string& text, const std::string& name)
{
    const std::string header = "[" + name + "]\r\n";
    const size_t at = text.find(header);
    if (at == std::string::npos)
        return {};
    const size_t from = at + header.size();
    const size_t end = text.find("\r\n\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Splits at the first '=' only, so base64 padding stays in the value. Lines without '=', such as
// section headers, are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> items(const std::string& body)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each trailing '=':
// "TQ==" decodes to 3 bytes and is cut to 1. Malformed text gives an empty result.
pki::Bytes unbase64(const std::string& text)
{
    pki::Bytes out(text.size(), 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t length = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --length;
    out.resize(length);
    return out;
}

pki::Bytes sha256(const std::string& data)
{
    pki::Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

pki::Bytes sha1(const std::string& data)
{
    pki::Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

/// An RSA public key from its big-endian modulus (exponent 65537).
EVP_PKEY* keyFromModulus(const pki::Bytes& modulus)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) <= 0 || EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    // The key holds its own copy of the numbers, so all the helpers are freed whether or not it
    // was made. The caller owns the returned key; null means that the modulus was not usable.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return key;
}

/// True when the signature is PKCS#1 v1.5 with the DigestInfo of md (SHA-1 unless given) over the digest.
bool verifyDigest(EVP_PKEY* key, const pki::Bytes& digest, const pki::Bytes& signature, const EVP_MD* md = EVP_sha1())
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_verify does not hash: it takes the finished digest, and md only names the algorithm
    // expected inside the signature. Errors can be negative, hence the comparison with 1.
    const bool ok = context != nullptr && EVP_PKEY_verify_init(context) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(context, md) > 0 &&
                    EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    return ok;
}

pki::Bytes signWith(EVP_PKEY* key, const EVP_MD* md, const std::string& data)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    pki::Bytes signature;
    // The first EVP_DigestSign call only reports the largest possible size; the second signs and
    // sets the true length. A failure here leaves the signature empty.
    if (EVP_DigestSignInit(context, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        signature.resize(length);
        EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    return signature;
}

// Reads the clock through the win layer instead of time(), so the DATE_SIGNED check follows the
// time which that layer reports.
std::time_t nowUtc()
{
    win::FILETIME ft{};
    win::GetSystemTimeAsFileTime(&ft);
    return static_cast<std::time_t>(win::fileTimeToUnix(win::fileTimeToU64(ft)));
}

void writeText(const fs::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the file is complete before an
    // openssl process reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

pki::Bytes readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return pki::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Gives 14 digits in UTC, so 0 becomes "19700101000000". DATE_SIGNED in requests is parsed with
// the same pattern.
std::string utcStamp(std::int64_t unixSeconds)
{
    const std::time_t value = static_cast<std::time_t>(unixSeconds);
    struct tm parts {};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

// Joins the names of the connected readers with '|'. The result is empty when there is no smart
// card context or no reader.
std::string allReadersAllowed()
{
    std::string allowed;
    win::SCARDCONTEXT context = 0;
    if (win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context) != win::SCARD_S_SUCCESS)
        return allowed;
    // The first call asks only for the size, the second fills the buffer. The names come one after
    // another, each ended by a null, and an empty name ends the list.
    win::DWORD length = 0;
    if (win::SCardListReadersA(context, nullptr, nullptr, &length) == win::SCARD_S_SUCCESS) {
        std::string names(length, '\0');
        win::SCardListReadersA(context, nullptr, names.data(), &length);
        for (const char* name = names.c_str(); *name; name += std::strlen(name) + 1) {
            std::string shortName = name;
            // Cuts the last word, so "Test Reader 0" becomes "Test Reader". Without a space rfind
            // returns npos, and the minimum keeps the whole name.
            shortName.resize(std::min(shortName.size(), shortName.rfind(' ')));
            allowed += (allowed.empty() ? "" : "|") + shortName;
        }
    }
    win::SCardReleaseContext(context);
    return allowed;
}

std::string base64(const pki::Bytes& data)
{
    // Every 3 bytes begun need 4 characters, and EVP_EncodeBlock adds a null: 5 bytes reserve 9
    // characters, and the resize below leaves 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64(const std::string& data)
{
    return base64(pki::Bytes(data.begin(), data.end()));
}

std::string signedParameterSet(const std::string& paramList, const pki::Certificate& signer, const pki::Key& key,
                               bool sha1, const std::string& extraLines)
{
    // The signature covers the plain list, not its base64 form. extraLines are added after it and
    // are not signed.
    const pki::Bytes signature = signWith(key.get(), sha1 ? EVP_sha1() : EVP_sha256(), paramList);
    std::string text = "ParamList=" + base64(paramList) + "\nParamSignature=" + base64(signature) +
                       "\nParamCert=" + base64(signer.der());
    if (!extraLines.empty())
        text += "\n" + extraLines;
    return text;
}

// Issues all the service's certificates under the given CA, writes the files that openssl needs
// into the work folder, and starts the TLS server. The environment keys are the ones accepted for
// requests that carry no card key.
RegistrationService::RegistrationService(pki::Certificate ca, pki::Key caKey, std::vector<pki::Key> environmentKeys,
                                         const std::string& workFolder, unsigned short port)
    : m_ca(std::move(ca)), m_caKey(std::move(caKey)), m_environmentKeys(std::move(environmentKeys)),
      m_folder(workFolder)
{
    fs::create_directories(m_folder);
    // The service's certificates carry the maker's extension as the CA's own service users do.
    std::string caUserId = "ZORVAKCA";
    // The CA's own user id is preferred; the default stays when the extension is missing, cannot
    // be decoded or has no user id.
    if (auto value = m_ca.extension(pki::kOidZorInfo)) {
        if (auto info = pki::decodeZorInfo(*value); info && info->subjectUserId)
            caUserId = *info->subjectUserId;
    }
    const pki::ZorInfo service{pki::ownerAlgoParam('V', '2', 'D', '1', "ZORVAK SERVICE"), caUserId, "SCRS"};
    // Stores a new key in the referenced member and returns the certificate that belongs to it. A
    // server certificate also gets the loopback names and keyEncipherment.
    auto issued = [&](const std::string& name, std::vector<std::string> ekus, pki::Key& key, bool server = false) {
        key = pki::Key::generateRsa(2048);
        pki::CertSpec spec;
        spec.commonName = name;
        spec.cardIdInSubject = false;
        spec.extendedKeyUsages = std::move(ekus);
        spec.keyUsage = "digitalSignature";
        spec.zorInfo = service;
        if (server) {
            spec.dnsNames = {"localhost"};
            spec.ipAddresses = {"127.0.0.1"};
            spec.keyUsage = "digitalSignature,keyEncipherment";
        }
        return pki::issue(spec, key, &m_ca, &m_caKey);
    };
    m_signer = issued("Zorvak Test Registration Signer", {pki::kOidCrsSigner}, m_signerKey);
    // Has the same key and common name as m_signer, but client authentication in place of the
    // signer purpose. Replies can therefore always be signed with m_signerKey, and only the
    // purpose in the certificate changes.
    pki::CertSpec plain;
    plain.commonName = "Zorvak Test Registration Signer";
    plain.cardIdInSubject = false;
    plain.keyUsage = "digitalSignature";
    plain.extendedKeyUsages = {pki::kOidClientAuth};
    plain.zorInfo = service;
    m_signerNoPurpose = pki::issue(plain, m_signerKey, &m_ca, &m_caKey);
    m_responder = issued("Zorvak Test OCSP Responder", {pki::kOidOcspSigning}, m_responderKey);
    m_parameterSigner = issued("Zorvak Test Parameter Signer", {pki::kOidParameterSigner}, m_parameterSignerKey);
    m_server = issued("localhost", {pki::kOidServerAuth}, m_serverKey, true);
    writeText(fs::path(m_folder) / "ca.pem", m_ca.pem());
    writeText(fs::path(m_folder) / "responder.pem", m_responder.pem());
    {
        const fs::path keyFile = fs::path(m_folder) / "responder.key";
        writeText(keyFile, m_responderKey.privatePem());
        fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Started last, because a request may arrive at once and answer() needs the certificates, keys
    // and files made above.
    m_tls = std::make_unique<TlsServer>(m_serverKey.get(), m_server.get(),
                                        [this](const std::string& request) { return answer(request); }, port);
}

RegistrationService::~RegistrationService()
{
    // The server goes first, since its callback uses the other members.
    m_tls.reset();
}

unsigned short RegistrationService::port() const
{
    return m_tls->port();
}

std::string RegistrationService::url() const
{
    // The host name must be one that the server certificate lists, and "localhost" is its DNS
    // name.
    return "https://localhost:" + std::to_string(port()) + "/crs";
}

// replyFor() copies the script when it starts, so a reply already under way keeps the old one.
void RegistrationService::setScript(RegistrationScript script)
{
    std::lock_guard guard(m_lock);
    m_script = std::move(script);
}

std::vector<RegistrationRequest> RegistrationService::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

// Produces the OCSP answer for m_signer by running openssl, once for each state, and then serves
// it from the cache. The answer is about m_signer even when the reply carries m_signerNoPurpose.
// The cache and the files have no lock here; answer() calls in one at a time.
pki::Bytes RegistrationService::signerOcsp(OcspState state)
{
    const int key = static_cast<int>(state);
    if (auto found = m_ocspCache.find(key); found != m_ocspCache.end())
        return found->second;
    const fs::path folder(m_folder);
    const std::string stem = "state" + std::to_string(key);
    writeText(folder / "signer.pem", m_signer.pem());
    // The index of issued certificates `openssl ocsp` answers from.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_signer.get());
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = BN_bn2hex(number);
    std::string index;
    // The index has tab-separated fields: status, expiry, revocation time, serial number, file
    // name and subject. The revocation time is filled only for a revoked certificate. For Unknown
    // the index stays empty, so openssl does not find the serial number and answers "unknown".
    if (state != OcspState::Unknown) {
        const bool revoked = state == OcspState::Revoked;
        index = std::string(revoked ? "R" : "V") + "\t301231235959Z\t" + (revoked ? "250101000000Z" : "") + "\t" +
                hex + "\tunknown\t/CN=Zorvak Test Registration Signer\n";
    }
    OPENSSL_free(hex);
    BN_free(number);
    writeText(folder / (stem + ".index"), index);
    // A full path, because runProgram() does not search PATH.
    const std::string openssl = "/usr/bin/openssl";
    // Without a nonce the answer is not tied to a single request, which is what allows it to be
    // cached.
    RunResult request = runProgram({openssl, "ocsp", "-issuer", (folder / "ca.pem").string(), "-cert",
                                    (folder / "signer.pem").string(), "-no_nonce", "-reqout",
                                    (folder / (stem + ".req")).string()});
    if (request.exitCode != 0)
        throw std::runtime_error("openssl ocsp request: " + request.output);
    // The responder signs with its own key, and -ndays 1 sets the next update one day ahead.
    RunResult response = runProgram({openssl, "ocsp", "-index", (folder / (stem + ".index")).string(), "-rsigner",
                                     (folder / "responder.pem").string(), "-rkey", (folder / "responder.key").string(),
                                     "-CA", (folder / "ca.pem").string(), "-reqin", (folder / (stem + ".req")).string(),
                                     "-respout", (folder / (stem + ".resp")).string(), "-ndays", "1"});
    if (response.exitCode != 0)
        throw std::runtime_error("openssl ocsp response: " + response.output);
    // The reply carries the BasicOCSPResponse, without the outer OCSPResponse.
    const pki::Bytes whole = readBytes(folder / (stem + ".resp"));
    // d2i moves the pointer it is given, so it works on p and not on the buffer itself.
    const unsigned char* p = whole.data();
    OCSP_RESPONSE* parsed = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(whole.size()));
    OCSP_BASICRESP* basic = parsed != nullptr ? OCSP_response_get1_basic(parsed) : nullptr;
    pki::Bytes der;
    if (basic != nullptr) {
        // The first i2d call returns only the length; the second writes the bytes and moves out
        // along.
        const int n = i2d_OCSP_BASICRESP(basic, nullptr);
        der.resize(static_cast<size_t>(n));
        unsigned char* out = der.data();
        i2d_OCSP_BASICRESP(basic, &out);
    }
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(parsed);
    // Checked before the cache is filled, so a failed attempt is not remembered.
    if (der.empty())
        throw std::runtime_error("openssl ocsp gave no basic response");
    m_ocspCache[key] = der;
    return der;
}

// Parses and checks the request, then builds the signed reply that the script asks for. The checks
// run in the order framing, hash, signature, version and date; a failed one stops those after it
// and turns the reply into a refusal. The parsed fields and the fault stay in request, which
// answer() records.
std::string RegistrationService::replyFor(RegistrationRequest& request)
{
    RegistrationScript script;
    {
        // Only the copy is made under the lock, so the script's callbacks can call setScript() or
        // requests() without a deadlock.
        std::lock_guard guard(m_lock);
        script = m_script;
    }
    const std::string& text = request.text;
    // A request hashed with SHA-256 (ALGO_HASH H02) is answered in kind: its reply is hashed and
    // signed with SHA-256 and carries its [KRN] section before [DATA].
    bool sha256Reply = false;
    // framing: the envelope, one empty line, the signed body
    const std::string envelopeHead = "[SECURITY]\r\nRES_HASH=";
    const size_t bodyAt = text.find("\r\n\r\n[SECURITY_INFO]\r\n");
    if (text.compare(0, envelopeHead.size(), envelopeHead) != 0 || bodyAt == std::string::npos) {
        request.fault = "framing";
    } else {
        const auto envelope = items(text.substr(0, bodyAt));
        // Skips the 4 characters of the empty line. The hash and signature cover everything from
        // "[SECURITY_INFO]" to the end, so a single changed byte shows up as a hash fault.
        const std::string body = text.substr(bodyAt + 4);
        request.securityInfo = items(crlfSection(body, "SECURITY_INFO"));
        request.vkt = items(crlfSection(body, "VKT"));
        // A missing EMERGENCY entry gives an empty string.
        request.urgency = items(crlfSection(body, "REQUEST"))["EMERGENCY"];
        sha256Reply = request.securityInfo["ALGO_HASH"] == "H02";
        const pki::Bytes digest = sha256Reply ? sha256(body) : sha1(body);
        const pki::Bytes claimed = unbase64(envelope.count("RES_HASH") ? envelope.at("RES_HASH") : "");
        const pki::Bytes signature = unbase64(envelope.count("RES_SIGN") ? envelope.at("RES_SIGN") : "");
        // A missing or malformed RES_HASH decodes to nothing and so cannot equal the digest.
        // Checking this first tells a changed body apart from a wrong key.
        if (claimed != digest) {
            request.fault = "hash";
        } else if (request.securityInfo.count("PK_MOD")) {
            // The request brings the card's public modulus itself, in hex: "C0FF" becomes the
            // bytes C0 and FF. A good signature thus proves possession of that key, not who owns
            // it.
            const std::string& hexModulus = request.securityInfo["PK_MOD"];
            pki::Bytes modulus;
            for (size_t i = 0; i + 1 < hexModulus.size(); i += 2)
                modulus.push_back(static_cast<std::uint8_t>(std::stoi(hexModulus.substr(i, 2), nullptr, 16)));
            EVP_PKEY* key = keyFromModulus(modulus);
            if (key == nullptr || !verifyDigest(key, digest, signature, sha256Reply ? EVP_sha256() : EVP_sha1()))
                request.fault = "card signature";
            // Set even when the check failed: it tells which kind of key the request was measured
            // against, and fault tells the outcome.
            request.signedBy = "card";
            EVP_PKEY_free(key);
        } else {
            bool verified = false;
            // Any one of the configured keys may match, and the rest are skipped after the first
            // success. With no keys, such a request is refused.
            for (const pki::Key& key : m_environmentKeys)
                verified = verified || verifyDigest(key.get(), digest, signature, sha256Reply ? EVP_sha256() : EVP_sha1());
            if (!verified)
                request.fault = "environment signature";
            request.signedBy = "environment";
        }
        if (request.fault.empty() && request.securityInfo["VERSION"] != "2")
            request.fault = "version";
        if (request.fault.empty()) {
            const std::string& date = request.securityInfo["DATE_SIGNED"];
            struct tm parts {};
            // Needs exactly 14 characters, read as UTC, and allows 600 seconds either way: a
            // request stamped 10:00:00 passes at 10:10:00 and fails at 10:10:01.
            if (date.size() != 14 || strptime(date.c_str(), "%Y%m%d%H%M%S", &parts) == nullptr ||
                std::llabs(static_cast<long long>(timegm(&parts)) - static_cast<long long>(nowUtc())) > 600)
                request.fault = "date signed";
        }
    }
    if (!request.fault.empty()) {
        // Starting from a default script drops the test's own settings, so they do not mix with
        // the refusal.
        script = RegistrationScript{};
        script.status = -5;
        script.failureReason = "Request refused: " + request.fault;
    }

    const pki::Certificate& signer = script.signerWithoutPurpose ? m_signerNoPurpose : m_signer;
    // Reply lines end in a plain line feed, unlike the CRLF that requests must use.
    std::string info = "[SECURITY_INFO]\nSIGNER_CERT=" + base64(signer.der()) +
                       "\nSIGNER_OCSP=" + base64(signerOcsp(script.ocsp)) + "\nALGO_ASCII=A01\nALGO_HASH=" + (sha256Reply ? "H02" : "H01") + "\nALGO_SIGN=S02";
    std::string signedPart = info;
    std::string result = "[RESULT]\nSTATUS=" + std::to_string(script.status);
    if (script.status == 0) {
        result += "\nVERSION=2";
        if (!script.urlInfo.empty())
            result += "\nURL_INFO=" + script.urlInfo;
        pki::Bytes user = script.userCertificate ? script.userCertificate(request) : pki::Bytes();
        // A krnFor callback replaces a fixed krn text. It runs after userCertificate, and both
        // receive the parsed request.
        if (script.krnFor)
            script.krn = script.krnFor(request);
        std::string data = "\n[DATA]\nALGO_ASCII=A01\nUSER_CERT=" + base64(user) + "\nCA_CERT=" + base64(m_ca.der()) +
                           "\nCA_CRL=";
        // A user id in the script wins over the request's SIGN_USERID. Setting it to an empty
        // string leaves the USERID line out altogether.
        std::string userId = script.userId.value_or(request.securityInfo.count("SIGN_USERID")
                                                        ? request.securityInfo["SIGN_USERID"]
                                                        : std::string());
        if (!userId.empty())
            data += "\nUSERID=" + userId;
        // The two reply forms differ in more than order: with SHA-256 the [KRN] section is written
        // even when empty, while with SHA-1 it follows [DATA] and appears only when there is text
        // for it.
        if (sha256Reply)
            signedPart += "\n[KRN]\n" + script.krn;
        signedPart += data;
        if (!sha256Reply && !script.krn.empty())
            signedPart += "\n[KRN]\n" + script.krn;
    } else {
        if (!script.failureReason.empty())
            result += "\nFAILURE_REASON=" + script.failureReason;
        if (!script.urlError.empty())
            result += "\nURL_ERROR=" + script.urlError;
    }
    // The extra space makes the digest belong to a text that is not sent. badSignature does the
    // same for the signature below, so each fault can be produced alone while the other value
    // stays right.
    const std::string hashed = script.badHash ? signedPart + " " : signedPart;
    const pki::Bytes digest = sha256Reply ? sha256(hashed) : sha1(hashed);
    const pki::Bytes signature = signWith(m_signerKey.get(), sha256Reply ? EVP_sha256() : EVP_sha1(),
                                          script.badSignature ? signedPart + " " : signedPart);
    // [RESULT] and [SECURITY] stand outside the signed part, so neither the status nor the failure
    // reason is covered by the hash. The hashed text starts at "[SECURITY_INFO]", without the line
    // feed before it.
    return result + "\n[SECURITY]\nRES_HASH=" + base64(digest) + "\nRES_SIGN=" + base64(signature) + "\n" + signedPart;
}

// Takes everything after the HTTP headers as the request, without looking at the method or path.
// If the headers have no end, the text is empty and replyFor() reports a framing fault.
TlsAnswer RegistrationService::answer(const std::string& httpRequest)
{
    RegistrationRequest request;
    const size_t bodyAt = httpRequest.find("\r\n\r\n");
    request.text = bodyAt == std::string::npos ? std::string() : httpRequest.substr(bodyAt + 4);
    // One request at a time: the OCSP files are shared.
    static std::mutex serial;
    // The mutex is static, so it holds across all services in the process. It also protects
    // m_ocspCache.
    std::lock_guard one(serial);
    const std::string reply = replyFor(request);
    {
        // Recorded before the answer is returned for sending, so a client that has its reply will
        // find the request in requests(). m_lock is taken only now because replyFor() locks it
        // too.
        std::lock_guard guard(m_lock);
        m_requests.push_back(request);
    }
    return plainAnswer(reply, "Content-Type: text/plain\r\n");
}

} // namespace testbed::services
