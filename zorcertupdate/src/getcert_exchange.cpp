/*
 * Builds the signed text of a certificate request and checks the server's reply. prepare() gathers
 * job, CA and machine facts into a body, then hashes and signs it; buildRequestText() puts both
 * results in front of that same body. For a reply, parseReply() splits the text, compares the
 * hash, and checks certificates, signature and OCSP answer against the CA from setTrustedCA(),
 * which has to be called first. getCertificate() hands out the user certificate only after all of
 * this has passed. statusVerified() runs the signer checks without needing a user certificate.
 */
#include "zorcertupdate/getcert_exchange.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/os_helper.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"
#include "zorvak/ocsp_one.h"
#include "zorvak/proxy.h"
#include "zorvak/trace.h"

namespace zorvak {

namespace {

// Lets unique_ptr release a certificate through X509_free on the many early returns below.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr decodeX509(const std::vector<std::uint8_t>& der)
{
    // d2i_X509 moves p past the bytes it has read, so p reaches the end of der only when the
    // certificate fills it. Empty input gives a null pointer, just as failed decoding does.
    const unsigned char* p = der.data();
    X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Trailing bytes after the certificate make it another text than the one that was signed.
    if (cert != nullptr && p != der.data() + der.size()) {
        X509_free(cert);
        cert = nullptr;
    }
    return X509Ptr(cert);
}

bool digest(const EVP_MD* md, const std::string& text, std::vector<std::uint8_t>& out)
{
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // buffer has room for the longest digest OpenSSL offers; length tells how much was used, 32
    // bytes for SHA-256.
    if (EVP_Digest(text.data(), text.size(), buffer, &length, md, nullptr) != 1)
        return false;
    out.assign(buffer, buffer + length);
    return true;
}

// Hash and signature of a reply are checked over text without trailing spaces and line ends, so
// "x" and "x \r\n" count as the same. Tabs are kept.
std::string trimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// An expired certificate at the start of the path gives "10:certificate has expired:depth=0";
// depth grows towards the anchor.
std::string verifyText(X509_STORE_CTX* context)
{
    const int error = X509_STORE_CTX_get_error(context);
    return std::to_string(error) + ":" + X509_verify_cert_error_string(error) +
           ":depth=" + std::to_string(X509_STORE_CTX_get_error_depth(context));
}

/// X.509 path check of `cert` with `anchor` as the one trust anchor.
bool verifyUnder(X509* cert, X509* anchor, const char* prefix, std::string& error)
{
    // The stack serves twice, as the extra certificates given at init and as the trusted list. The
    // store stays empty, so nothing but anchor can end the path.
    STACK_OF(X509)* stack = sk_X509_new_null();
    if (stack == nullptr) {
        error = "sk_X509_new failed";
        return false;
    }
    // The stack needs a reference of its own, because sk_X509_pop_free() below releases each
    // element while the caller still owns anchor.
    X509_up_ref(anchor);
    sk_X509_push(stack, anchor);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool ok = false;
    if (store == nullptr || context == nullptr) {
        error = "X509_STORE_new failed";
    } else if (X509_STORE_CTX_init(context, store, cert, stack) == 1) {
        // Has to follow X509_STORE_CTX_init, which sets the context up anew and would discard the
        // trusted list.
        X509_STORE_CTX_set0_trusted_stack(context, stack);
        // Lets a path pass although it holds critical extensions that OpenSSL does not handle
        // itself.
        X509_STORE_CTX_set_flags(context, X509_V_FLAG_IGNORE_CRITICAL);
        ok = X509_verify_cert(context) == 1;
        if (!ok)
            error = std::string(prefix) + verifyText(context);
    } else {
        error = "X509_STORE_CTX_init failed";
    }
    // The context only borrows store and stack, so it goes before them.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    sk_X509_pop_free(stack, X509_free);
    return ok;
}

bool hasSignerPurpose(X509* cert)
{
    // Null when the extension is absent or cannot be decoded; either way the certificate does not
    // count as a signer.
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr)
        return false;
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        char oid[80];
        // The final 1 asks for the dotted number form even when OpenSSL knows a name for the
        // purpose, so the text does not depend on its name table.
        OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages, i), 1);
        found = std::strcmp(oid, kOidCrsSigner) == 0;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

} // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t length)
{
    // Four characters for each started group of three bytes: a 32-byte hash needs 4 * ((32 + 2) /
    // 3) = 44. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
    std::string out(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

// Finds the first key text after the section header and returns what lies between the next '=' and
// the line end. In "[RESULT]\r\nSTATUS=0\r\n", section [RESULT] and key STATUS give "0". Later '='
// signs, such as base64 padding, stay in the value. Without a line end after the value the result
// is false and value is left untouched.
bool findReplyValue(const std::string& text, const std::string& section, const std::string& key, std::string& value)
{
    const std::size_t header = text.find(section);
    if (header == std::string::npos)
        return false;
    const std::size_t keyAt = text.find(key, header);
    if (keyAt == std::string::npos)
        return false;
    const std::size_t equals = text.find('=', keyAt);
    if (equals == std::string::npos)
        return false;
    const std::size_t end = text.find_first_of("\r\n", equals + 1);
    if (end == std::string::npos)
        return false;
    value = text.substr(equals + 1, end - equals - 1);
    return true;
}

// Supplies the hash and signature checks that ocsp_one() asks for. A hash returns the number of
// bytes written, a check returns 1 or 0, and an unknown operation 0. In a check output is read,
// not written: it carries the signature, and input the signed data.
int AgentOcspCallback(void*, int operation, const unsigned char* input, int inputLength, unsigned char* output,
                      int outputLength, const unsigned char* certificate, int certificateLength)
{
    if (operation == OCSP_CRYPTO_SHA1) {
        TraceDetail("OCSP_CALLBACK_HASH begin");
        unsigned char hash[20];
        if (inputLength < 0 || output == nullptr || outputLength < 0 ||
            EVP_Digest(input, static_cast<std::size_t>(inputLength), hash, nullptr, EVP_sha1(), nullptr) != 1)
            return 0;
        // A smaller buffer gets a shortened hash: room for 16 bytes yields 16, room for 32 yields
        // the full 20.
        const int copied = outputLength < 20 ? outputLength : 20;
        std::memcpy(output, hash, static_cast<std::size_t>(copied));
        TraceDetail("OCSP_CALLBACK_HASH end.");
        return copied;
    }
    if (operation != OCSP_CRYPTO_VERIFY_SHA1 && operation != OCSP_CRYPTO_VERIFY_SHA256)
        return 0;
    TraceDetail("OCSP_CALLBACK_VERIFY begin");
    if (certificate == nullptr || certificateLength <= 0) {
        TraceError("OCSP_CALLBACK_VERIFY ptrData empty");
        return 0;
    }
    const unsigned char* p = certificate;
    X509Ptr cert(d2i_X509(nullptr, &p, certificateLength));
    if (!cert) {
        TraceError("OCSP_CALLBACK_VERIFY d2i_X509 failed");
        return 0;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    TraceDetail("OCSP_CALLBACK_VERIFY EVP_VerifyInit");
    // Each step runs only if the one before it succeeded, so the context is freed in one place
    // whatever happened; EVP_MD_CTX_free accepts null.
    int ok = context != nullptr &&
             EVP_VerifyInit(context, operation == OCSP_CRYPTO_VERIFY_SHA1 ? EVP_sha1() : EVP_sha256()) == 1;
    TraceDetail("OCSP_CALLBACK_VERIFY EVP_VerifyUpdate");
    ok = ok && EVP_VerifyUpdate(context, input, static_cast<std::size_t>(inputLength)) == 1;
    // EVP_VerifyFinal can return a negative value on an error, hence the comparison with 1 instead
    // of a plain truth test.
    ok = ok && EVP_VerifyFinal(context, output, static_cast<unsigned int>(outputLength), X509_get0_pubkey(cert.get())) == 1;
    EVP_MD_CTX_free(context);
    if (!ok)
        TraceError("OCSP_CALLBACK_VERIFY failed openssl error:");
    TraceDetail("OCSP_CALLBACK_VERIFY end");
    return ok ? 1 : 0;
}

// ---- request ------------------------------------------------------------------------------------

ZorOpenGetCertDataRequest::ZorOpenGetCertDataRequest(ZorMSCertStoreHandler* store) : m_store(store) {}

ZorOpenGetCertDataRequest::~ZorOpenGetCertDataRequest()
{
    // EVP_PKEY_free accepts null, so an object whose prepare() never loaded a key needs no test
    // here.
    EVP_PKEY_free(m_privateKey);
}

bool ZorOpenGetCertDataRequest::encodeCACertificate(std::string& error)
{
    // Turns m_caCertificate into the base64 text that buildBody() sends. Messages are appended, so
    // what an earlier lookup wrote to error is kept.
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    m_caCertificate.getRawData(&bytes, &length);
    if (bytes == nullptr) {
        error += "ZorOpenGetCertDataRequest::getCaCertificate getRawData failed";
        TraceError("ZorOpenGetCertDataRequest::getCaCertificate getRawData failed");
        return false;
    }
    if (length == 0) {
        error += "getCaCertificate no data for base64 convertion";
        return false;
    }
    m_caCertificateText = base64Encode(bytes, length);
    if (m_caCertificateText.empty()) {
        error += "getCaCertificate base64 convertion failed";
        return false;
    }
    return true;
}

bool ZorOpenGetCertDataRequest::readCACertificateFromCADN(const std::string& caDN, std::string& error)
{
    std::unique_ptr<ZorMSCertStoreHandler> own;
    ZorMSCertStoreHandler* store = m_store;
    if (store == nullptr)
        store = (own = std::make_unique<ZorMSCertStoreHandler>()).get();
    // An empty name fails without asking the store, and prepare() then moves on to the lookup by
    // card.
    if (caDN.empty() || !store->getCACertificate(caDN, m_caCertificate)) {
        error += "ZorOpenGetCertDataRequest::_readCACertificateFromCADN. getCaCertificate failed";
        TraceError("ZorOpenGetCertDataRequest::_readCACertificateFromCADN. getCaCertificate failed");
        return false;
    }
    return encodeCACertificate(error);
}

bool ZorOpenGetCertDataRequest::readCACertificate(const std::string& tokenId, std::string& error)
{
    std::unique_ptr<ZorMSCertStoreHandler> own;
    ZorMSCertStoreHandler* store = m_store;
    if (store == nullptr)
        store = (own = std::make_unique<ZorMSCertStoreHandler>()).get();
    // Second way to the CA, taken by prepare() when the issuer name did not yield one.
    if (!store->getCACertificateForCardId(tokenId, m_caCertificate)) {
        error += "ZorOpenGetCertDataRequest::_readCACertificate. getCaCertificate failed";
        TraceError("ZorOpenGetCertDataRequest::_readCACertificate. getCaCertificate failed");
        return false;
    }
    return encodeCACertificate(error);
}

bool ZorOpenGetCertDataRequest::prepare(GetCertJob job, std::string& error)
{
    m_cardId = job.tokenId;
    m_userId = job.userId.empty() ? kDefaultRequestUserId : job.userId;
    m_cardSerialNumber = job.cardSerialNumber;

    // The key is loaded once and kept for later requests, so a changed environment does not reach
    // an object that already has its key.
    if (m_privateKey == nullptr) {
        std::vector<std::uint8_t> keyText;
        if (!GetCertConfigurator::getInstance()->getEnvironmentKey(keyText) || keyText.empty()) {
            error = "PrivateKey not found in binary";
            return false;
        }
        // BIO_new_mem_buf refers to keyText without copying it, so the text may be cleared only
        // after the key is parsed and the BIO freed.
        BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
        m_privateKey = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")) : nullptr;
        BIO_free(bio);
        std::fill(keyText.begin(), keyText.end(), 0);
        if (m_privateKey == nullptr) {
            error = "ReadPrivateKey from ressource failed.";
            return false;
        }
    }

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // UTC, so the 14 digits from year down to seconds do not depend on the machine's time zone.
    gmtime_r(&now, &parts);
    std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &parts);
    m_signingDate = date;

    m_caCertificateText.clear();
    m_caCertificate = ZorvakCertificate();
    // The issuer name is tried first, then the card. Failing both does not stop the request:
    // CA_CERT= then goes out empty. As the helpers append to error, it can hold text although
    // prepare() returns true.
    if (!readCACertificateFromCADN(job.issuerDN, error) && !readCACertificate(job.tokenId, error)) {
        TraceError("ZorOpenGetCertDataRequest::prepare. _readCACertificate failed");
        // Drops a certificate that was found but could not be encoded, so that text and
        // certificate stay in step.
        m_caCertificateText.clear();
        m_caCertificate = ZorvakCertificate();
    }

    // Needs the user id, date and CA text set above, and has to be finished before the hash and
    // signature below are taken.
    buildBody(job);

    std::vector<std::uint8_t> hash;
    if (!digest(EVP_sha256(), m_body, hash))
        return false;
    m_hash = base64Encode(hash.data(), hash.size());

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    // Signing takes two calls: the first, without a buffer, gives the largest possible size, and
    // the second writes the signature. With some key types the real signature is shorter, hence
    // the resize further down.
    bool signedOk = context != nullptr &&
                    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_privateKey) == 1 &&
                    EVP_DigestSign(context, nullptr, &length,
                                   reinterpret_cast<const unsigned char*>(m_body.data()), m_body.size()) == 1;
    std::vector<std::uint8_t> signature(length);
    signedOk = signedOk && EVP_DigestSign(context, signature.data(), &length,
                                          reinterpret_cast<const unsigned char*>(m_body.data()), m_body.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOk)
        return false;
    signature.resize(length);
    m_signature = base64Encode(signature.data(), signature.size());
    return true;
}

void ZorOpenGetCertDataRequest::buildBody(const GetCertJob& job)
{
    OSHelper facts;
    std::vector<std::string> lines;
    auto add = [&lines](const std::string& name, const std::string& value) { lines.push_back(name + value); };
    // Lines are joined in the order they are added here, and an empty entry becomes the blank line
    // between two sections.
    lines.push_back(m_bodyHeader);
    add("VERSION=", m_version);
    add("ALGO_ASCII=", m_textAlgorithm);
    add("ALGO_HASH=", m_hashAlgorithm);
    add("ALGO_SIGN=", m_signatureAlgorithm);
    add("SIGN_USERID=", m_userId);
    add("DATE_SIGNED=", m_signingDate);
    add("CA_CERT=", m_caCertificateText);
    lines.emplace_back();
    lines.push_back(m_requestHeader);
    add("CERTIFICATE=", m_certificateWanted ? "1" : "0");
    add("EMERGENCY=", job.emergency != 0 ? "1" : "0");
    lines.emplace_back();
    lines.push_back(m_factsHeader);
    add("OSDETAILS=", facts.getOsDetails());
    add("COMPUTERNAME=", facts.getComputerName());
    add("IEVERSION=", facts.getIeVersion());
    m_readerLines.clear();
    // The first reader carries no number and later ones count from 2: READERNAME=, READERNAME_2=,
    // READERNAME_3=. The network addresses further down count from 1.
    if (facts.getReaderList(m_readerLines)) {
        for (std::size_t i = 0; i < m_readerLines.size(); ++i)
            lines.push_back((i == 0 ? std::string("READERNAME=") : "READERNAME_" + std::to_string(i + 1) + "=") +
                            m_readerLines[i]);
    }
    add("CARDSN=", m_cardSerialNumber.empty() ? "UNKNOWN" : m_cardSerialNumber);
    add("CARDID=", m_cardId);
    const std::string cspVersion = facts.getCspVersion();
    add("VKTVER=", cspVersion);
    add("CSPVER=", cspVersion);
    add("CSPNAME=", kGcProviderName);
    m_networkAddresses.clear();
    if (facts.getAdapterAddresses(m_networkAddresses)) {
        for (std::size_t i = 0; i < m_networkAddresses.size(); ++i)
            add("MACADDR_" + std::to_string(i + 1) + "=", m_networkAddresses[i]);
    }
    const std::string crypt32 = facts.getCrypt32Version();
    const std::string capicom = facts.getCapicomVersion();
    add("crypt32.dll=", crypt32.empty() ? "UNKNOWN" : crypt32);
    add("capicom.dll=", capicom.empty() ? "UNKNOWN" : capicom);
    const std::pair<const char*, std::string> setups[] = {{"CLMSI=", facts.getSetupVersion()},
                                                          {"HarnikMSI=", facts.getSetupVersionHarnik()},
                                                          {"VOSKMSI=", facts.getSetupVersionVOSK()},
                                                          {"GRESKMSI=", facts.getSetupVersionGRESK()}};
    // A setup without a version leaves its line out, whereas the two DLL lines above send UNKNOWN
    // instead.
    for (const auto& [name, value] : setups) {
        if (!value.empty())
            add(name, value);
    }
    add("SCREENRES=", facts.getScreenResolution());
    const std::pair<const char*, int> options[] = {{"EMPTYCACHEONCLOSE=", IEOptionCacheFlush()},
                                                   {"DONTSAVESSLPAGES=", IEOptionCachePages()},
                                                   {"USEPROXYHTTP11=", IEOptionProxyHttp11()}};
    // An answer other than 0 or 1 leaves the line out, so the receiver can tell an unknown setting
    // from one that is off.
    for (const auto& [name, answer] : options) {
        if (answer == 0 || answer == 1)
            add(name, std::to_string(answer));
    }
    // The pointer is tested before the flag is read, so a job without a parameter set sends no
    // such line. A return of 0 is what lets the text through.
    if (job.signedParameterSet && KRNConfig_isFlagBit4(job.signedParameterSet.get()) != 0) {
        char center[2048] = {};
        if (GetSecurityCenterInfo(center, sizeof center) == 0)
            lines.emplace_back(center);
    }
    std::string blockList;
    IPUsedList used{};
    GetCertState::getInstance()->getIPBlockListId(blockList);
    GetCertState::getInstance()->getIPUsedList(used);
    // At most size() - 1 characters are taken, so a list without a closing zero does not lead past
    // the array.
    std::string usedText(used.data(), strnlen(used.data(), used.size() - 1));
    add("IPBLOCKLIST=", blockList.empty() ? "UNKNOWN" : blockList);
    add("IPUSED=", usedText.empty() ? "0" : usedText);

    m_body.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the body has no line end after its
        // last line; hash and signature cover exactly this text.
        if (i != 0)
            m_body += "\r\n";
        m_body += lines[i];
    }
}

bool ZorOpenGetCertDataRequest::buildRequestText(std::string& out) const
{
    // m_body goes in byte for byte as it was hashed and signed; one changed space or line end
    // would make RES_HASH and RES_SIGN wrong. prepare() has to succeed first.
    out = m_envelopeHeader + "\r\nRES_HASH=" + m_hash + "\r\nRES_SIGN=" + m_signature + "\r\n\r\n" + m_body;
    return true;
}

// ---- reply --------------------------------------------------------------------------------------

void ZorOpenGetCertDataReply::setTrustedCA(const ZorvakCertificate& ca)
{
    // A certificate without data leaves m_trustedCA empty, which validateCertificate() and
    // statusVerified() both refuse.
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    ca.getRawData(&bytes, &length);
    m_trustedCA.assign(bytes, bytes + (bytes != nullptr ? length : 0));
}

std::int32_t ZorOpenGetCertDataReply::getStatus() const
{
    return static_cast<std::int32_t>(std::strtol(m_status.c_str(), nullptr, 10));
}

bool ZorOpenGetCertDataReply::decodeBase64String(const std::string& text, std::vector<std::uint8_t>& out)
{
    out.clear();
    // Whole groups of four are required, so at least four characters are present when the last two
    // are looked at below.
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::vector<std::uint8_t> buffer(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length <= 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives length 3, the two '=' are taken
    // off, and one byte is left.
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=')
        ++padding;
    if (text[text.size() - 2] == '=')
        ++padding;
    buffer.resize(static_cast<std::size_t>(length) - padding);
    out = std::move(buffer);
    return !out.empty();
}

bool ZorOpenGetCertDataReply::sha1Digest(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out)
{
    // SHA-1 always gives 20 bytes, so the buffer is sized up front and no length is asked for.
    out.resize(20);
    return EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr) == 1;
}

bool ZorOpenGetCertDataReply::getCertificate(ZorvakCertificate& certificate) const
{
    // parseReply() sets m_verified as its last step, so a decoded certificate is not given out
    // before its checks have passed.
    if (!m_verified)
        return false;
    TraceDetail("getCertificate  setRawData BEGIN");
    const bool ok = certificate.setRawData(m_userCertificateBin.data(), m_userCertificateBin.size());
    TraceDetail("getCertificate  setRawData END");
    return ok;
}

bool ZorOpenGetCertDataReply::parseReply(std::string& error)
{
    // Reset before anything can fail, so an object used again does not keep the result of an
    // earlier reply.
    m_verified = false;
    m_krn.clear();
    // The signed span: from the first "[SECURITY_INFO]" to the end. Every value the agent uses is
    // read from inside it, so nothing placed before it (unsigned) can stand in for a signed value.
    const std::size_t spanAt = m_reply.find("[SECURITY_INFO]");
    m_signedSpan = spanAt == std::string::npos ? std::string() : m_reply.substr(spanAt);
    // RES_HASH and RES_SIGN have to stand in this head, since they cannot be part of the text they
    // cover.
    const std::string unsignedHead = spanAt == std::string::npos ? m_reply : m_reply.substr(0, spanAt);

    TraceDetail("parsing  [RESULT]");
    if (!findReplyValue(unsignedHead, "[RESULT]", "STATUS", m_status) || m_status.empty()) {
        error = "NO RESULT IN REPLY";
        return false;
    }
    // A refusal ends here, before any certificate field is looked for. STATUS=5 with the reason
    // "expired" gives "RESULT STATUS=5,FAILURE_REASON=expired".
    if (getStatus() != 0) {
        error = "RESULT STATUS=" + m_status;
        std::string reason;
        if (findReplyValue(unsignedHead, "[RESULT]", "FAILURE_REASON", reason) && !reason.empty())
            error += ",FAILURE_REASON=" + reason;
        return false;
    }
    TraceDetail("parsing  [SECURITY]");
    if (!findReplyValue(unsignedHead, "[SECURITY]", "RES_HASH", m_hash)) {
        error = "NO RES_HASH IN REPLY";
        return false;
    }
    if (!findReplyValue(unsignedHead, "[SECURITY]", "RES_SIGN", m_signature)) {
        error = "NO RES_SIGN IN REPLY";
        return false;
    }
    TraceDetail("parsing  [SECURITY_INFO]");
    if (!findReplyValue(m_signedSpan, "[SECURITY_INFO]", "SIGNER_CERT", m_signerCertificateText)) {
        error = "NO SIGNER_CERT IN REPLY";
        return false;
    }
    if (!findReplyValue(m_signedSpan, "[SECURITY_INFO]", "SIGNER_OCSP", m_ocspResponseText)) {
        error = "NO SIGNER_OCSP IN REPLY";
        return false;
    }
    TraceDetail("parsing  [DATA]");
    if (!findReplyValue(m_signedSpan, "[DATA]", "USER_CERT", m_userCertificateText)) {
        error = "NO USER_CERT IN REPLY";
        return false;
    }
    if (!findReplyValue(m_signedSpan, "[DATA]", "CA_CERT", m_caCertificateText)) {
        error = "NO CA_CERT IN REPLY";
        return false;
    }
    TraceDetail("parsing  [KRN]");
    // The block runs from the end of the [KRN] header line to the next '['. npos is passed on
    // through the three searches, so a missing header, line end or following '[' leads to the same
    // error.
    const std::size_t krnAt = m_signedSpan.find("[KRN]");
    const std::size_t lineEnd = krnAt == std::string::npos ? krnAt : m_signedSpan.find_first_of("\r\n", krnAt);
    const std::size_t next = lineEnd == std::string::npos ? lineEnd : m_signedSpan.find('[', lineEnd);
    if (next == std::string::npos) {
        error = "NO [KRN] IN REPLY";
        return false;
    }
    // Cut out now but stored in m_krn only after the checks, so a refused reply leaves m_krn
    // empty. With CRLF line ends the text starts with '\n', because lineEnd is the position of the
    // '\r'.
    std::string krn = m_signedSpan.substr(lineEnd + 1, next - lineEnd - 1);
    TraceDetail("parsing validateEnvelop");
    // The cheap hash comparison comes before the certificate work. It shows that the text arrived
    // whole; the signature check in validateSigner() is what ties it to the signer.
    if (!validateEnvelop()) {
        error = "_validateEnvelop failed" + error;
        return false;
    }
    TraceDetail("parsing _validateInfo");
    std::string infoError;
    if (!validateInfo(infoError)) {
        error = "_validateInfo failed:" + infoError;
        return false;
    }
    m_krn = std::move(krn);
    m_verified = true;
    return true;
}

bool ZorOpenGetCertDataReply::validateEnvelop() const
{
    std::vector<std::uint8_t> hash;
    if (m_signedSpan.empty() || !digest(EVP_sha256(), trimRight(m_signedSpan), hash))
        return false;
    // The base64 texts are compared, so RES_HASH has to be in the exact form base64Encode()
    // writes, 44 characters for the 32 bytes of SHA-256.
    return base64Encode(hash.data(), hash.size()) == m_hash;
}

bool ZorOpenGetCertDataReply::validateInfo(std::string& error)
{
    TraceDetail("_validateInfo decodeBase64 CA");
    // All four fields are decoded before the checks start, because validateCertificate() and
    // validateSigner() work on the binary members filled here.
    if (!decodeBase64String(m_caCertificateText, m_caCertificateBin)) {
        error = "decodeBase64String::m_szCACertificateBase64 failed";
        return false;
    }
    TraceDetail("_validateInfo decodeBase64 user");
    if (!decodeBase64String(m_userCertificateText, m_userCertificateBin)) {
        error = "decodeBase64String::m_szUserCertificateBase64 failed";
        return false;
    }
    TraceDetail("_validateInfo decodeBase64 ocsprequest");
    if (!decodeBase64String(m_ocspResponseText, m_ocspResponseBin)) {
        error = "decodeBase64String::m_szOCSPResponseBase64 failed";
        return false;
    }
    TraceDetail("_validateInfo decodeBase64 signer");
    if (!decodeBase64String(m_signerCertificateText, m_signerCertificateBin)) {
        error = "decodeBase64String::m_szSignerCertificateBase64 failed";
        return false;
    }
    X509Ptr signer = decodeX509(m_signerCertificateBin);
    if (!signer) {
        error = "d2i_X509 m_vSignerCertificateBin failed";
        return false;
    }
    TraceDetail("_validateInfo _validateCertificate");
    // The order matters: validateCertificate() shows that CA_CERT is the job's CA, and only then
    // may m_caCertificateBin serve as the anchor in validateSigner().
    if (!validateCertificate(error))
        return false;
    if (!validateSigner(m_caCertificateBin, error))
        return false;
    TraceDetail("_validateInfo END.");
    return true;
}

bool ZorOpenGetCertDataReply::validateSigner(const std::vector<std::uint8_t>& anchor, std::string& error)
{
    X509Ptr signer = decodeX509(m_signerCertificateBin);
    if (!signer) {
        error = "d2i_X509 m_vSignerCertificateBin failed";
        return false;
    }
    // The get0 form gives a borrowed key that lives as long as signer, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(signer.get());
    if (key == nullptr) {
        error = "X509_get_pubkey failed with m_vSignerCertificateBin";
        return false;
    }
    std::vector<std::uint8_t> signature;
    // Trimmed the same way as in validateEnvelop(), so that hash and signature cover the same
    // bytes.
    const std::string covered = trimRight(m_signedSpan);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified = decodeBase64String(m_signature, signature) && context != nullptr &&
                          EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                          EVP_DigestVerify(context, signature.data(), signature.size(),
                                           reinterpret_cast<const unsigned char*>(covered.data()), covered.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!verified) {
        error = "reply signature does not verify with the signer's key";
        return false;
    }
    TraceDetail("_validateInfo ocsp one");
    // Hands over the signer certificate, the anchor and the OCSP answer that came with the reply,
    // with AgentOcspCallback doing the hashing and signature checks. A result other than 0 is a
    // failure, and its number goes into the error text.
    const int rc = ocsp_one(m_signerCertificateBin.data(), static_cast<int>(m_signerCertificateBin.size()), nullptr, 0,
                            anchor.data(), static_cast<int>(anchor.size()), m_ocspResponseBin.data(),
                            static_cast<int>(m_ocspResponseBin.size()), nullptr, &AgentOcspCallback, nullptr, nullptr,
                            nullptr, nullptr, 0);
    if (rc != 0) {
        TraceDetail("ocsp_one failed");
        error = "ocsp one failed rc=" + std::to_string(rc);
        return false;
    }
    return true;
}

bool ZorOpenGetCertDataReply::statusVerified()
{
    const std::size_t spanAt = m_reply.find("[SECURITY_INFO]");
    // The anchor is m_trustedCA itself, so the reply needs neither USER_CERT nor CA_CERT. The
    // fields must be read before validateEnvelop() compares the hash and decoded before
    // validateSigner() uses them; the || chain keeps that order and stops at the first failure.
    // m_verified is not touched, so a true result does not open getCertificate().
    if (m_trustedCA.empty() || spanAt == std::string::npos)
        return false;
    m_signedSpan = m_reply.substr(spanAt);
    const std::string head = m_reply.substr(0, spanAt);
    std::string error;
    if (!findReplyValue(head, "[SECURITY]", "RES_HASH", m_hash) ||
        !findReplyValue(head, "[SECURITY]", "RES_SIGN", m_signature) ||
        !findReplyValue(m_signedSpan, "[SECURITY_INFO]", "SIGNER_CERT", m_signerCertificateText) ||
        !findReplyValue(m_signedSpan, "[SECURITY_INFO]", "SIGNER_OCSP", m_ocspResponseText) || !validateEnvelop() ||
        !decodeBase64String(m_signerCertificateText, m_signerCertificateBin) ||
        !decodeBase64String(m_ocspResponseText, m_ocspResponseBin))
        return false;
    X509Ptr signer = decodeX509(m_signerCertificateBin);
    X509Ptr anchor = decodeX509(m_trustedCA);
    if (!signer || !anchor || !verifyUnder(signer.get(), anchor.get(), "verify signer Certerror:num=", error) ||
        !hasSignerPurpose(signer.get()))
        return false;
    return validateSigner(m_trustedCA, error);
}

bool ZorOpenGetCertDataReply::validateCertificate(std::string& error)
{
    X509Ptr signer = decodeX509(m_signerCertificateBin);
    if (!signer) {
        error = "d2i_X509 m_vSignerCertificateBin failed";
        return false;
    }
    X509Ptr ca = decodeX509(m_caCertificateBin);
    if (!ca) {
        error = "d2i_X509 m_vCACertificateBin failed";
        return false;
    }
    X509Ptr user = decodeX509(m_userCertificateBin);
    if (!user) {
        error = "d2i_X509 m_vUserCertificateBin failed";
        return false;
    }
    // The anchor is the job's CA from the user's ROOT store; a reply that names another CA (even a
    // well-formed one of its own making) is refused.
    if (m_trustedCA.empty()) {
        error = "no trusted CA certificate for the job";
        return false;
    }
    // Compared byte for byte, so another certificate with the same CA name or key is refused as
    // well.
    if (m_caCertificateBin != m_trustedCA) {
        error = "CA_CERT of the reply is not the job's CA";
        return false;
    }
    // ca is identical to the trusted CA by now, so the user's and the signer's paths both end in
    // the job's own anchor.
    if (!verifyUnder(user.get(), ca.get(), "verify user Cer error:num=", error))
        return false;
    if (!verifyUnder(signer.get(), ca.get(), "verify signer Certerror:num=", error))
        return false;
    // The path check alone would accept the new user certificate as a signer too, since it comes
    // from the same CA; the purpose tells the two apart.
    if (!hasSignerPurpose(signer.get())) {
        error = "signer certificate lacks the registration signer purpose";
        return false;
    }
    return true;
}

} // namespace zorvak
