// The renewal on the signing road and the certificate retrieval parameters, against the local
// registration service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/wincrypt.h"
#include "zorvak/chain_check.h"
#include "zorvak/getcert.h"

using namespace win;
using namespace csp_test;

namespace {

// Drives the provider through signatures and certificate requests with a scripted card, PIN pad
// and registration service, then judges the outcome by return codes, the user's MY store, the
// requests the service saw, the trace and the pages opened. The usual order is fixture members
// first, then makeCard, startService, the service's script, a context, a queued PIN and the
// signature. The derived suites share one helper for signing and one for a reply with a foreign
// key. Trace, store and request list keep growing during a test, so several checks note a length
// or count first and look only at what came after.
constexpr DWORD kGetCertificate = 1003;
constexpr DWORD CODE_SEC_E_CERT_UNKNOWN = 0x80090327;
// Unlike 1003, which is set with CryptSetProvParam, this one and 1012 are read with
// CryptGetProvParam: the card id goes in through the first 12 bytes of the same record that
// receives the answer.
constexpr DWORD kCertificateForCardId = 1009;
constexpr DWORD kAnonymousGetCert = 1012;

/// Serial texts of the certificates in the user's MY store.
std::vector<std::string> myStoreSerials()
{
    std::vector<std::string> serials;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in and returns the next one. The loop ends on null, so no
    // context is left to free before the store is closed.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        char serial[81] = {};
        SerialNumberToText(&cert->pCertInfo->SerialNumber, sizeof serial, serial);
        serials.push_back(serial);
    }
    CertCloseStore(store, 0);
    return serials;
}

// Gives the serial in the same text form as myStoreSerials, so that the two can be compared as
// strings. The bytes must be a certificate that parses, because the context is used without a
// check.
std::string serialOf(const Bytes& der)
{
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    char serial[81] = {};
    SerialNumberToText(&cert->pCertInfo->SerialNumber, sizeof serial, serial);
    CertFreeCertificateContext(cert);
    return serial;
}

// Removes only the recorded time of the last exchange and leaves the card's other values under the
// key. With no record, the next signature finds an exchange due. If the key does not exist there
// is nothing to forget, and the function does nothing.
void forgetLastConnection()
{
    HKEY key = nullptr;
    const std::string path = std::string("Software\\Zorvak\\KRN\\GetCertificate\\Prod\\") + kCardId;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key) == 0) {
        RegDeleteValueA(key, "LAST_CONNECTION");
        RegCloseKey(key);
    }
}

/// Card tests that sign a pattern of bytes.
class SigningCardTest : public CardTest {
protected:
    /// Hashes the data on the context and signs it (the PIN comes from the keypad entries queued
    /// before): the call's answer and the signature.
    DWORD signData(HCRYPTPROV prov, ALG_ID algorithm, const Bytes& data, Bytes& signature)
    {
        // A failure here returns at once, since there is no hash to destroy yet. Later failures go
        // through rc, so the hash is destroyed on those paths too.
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, algorithm, 0, 0, &hash))
            return GetLastError();
        DWORD rc = 0;
        if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0))
            rc = GetLastError();
        else
            rc = signHash(hash, signature);
        // The error code is already in rc by now, so whatever this call does to the thread's last
        // error cannot change the answer.
        CryptDestroyHash(hash);
        return rc;
    }

    /// The service answers with a certificate of the card's id, user id and CA, but of another key.
    void answerWithAnotherKeysCertificate(std::int64_t serial)
    {
        testbed::services::RegistrationScript other;
        // The callback runs when a request arrives and reads the fixture's user id and CA at that
        // moment. A fresh RSA key is generated for every reply, so it never matches the card's
        // key, while the card id, user id and issuer do match. That leaves the comparison of keys
        // as the check under test.
        other.userCertificate = [this, serial](const testbed::services::RegistrationRequest&) {
            testbed::pki::CertSpec spec;
            spec.commonName = "Someone else";
            spec.cardId = kCardId;
            spec.zorInfo = testbed::pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), m_userId};
            spec.serial = serial;
            return testbed::pki::issue(spec, testbed::pki::Key::generateRsa(1024), &m_caCert, &m_caKey).der();
        };
        m_service->setScript(other);
    }
};

class Renewal : public SigningCardTest {};

// Follows one renewal from end to end: the signature call itself triggers the exchange, the
// service's certificate takes the place of the old one, and the signature is then made under the
// new one.
TEST_F(Renewal, ADueCertificateIsRenewedBeforeTheSignatureAndTheOldOneIsGone)
{
    // Set before makeCard, which builds the card's certificate. 6001 differs from the 7001
    // expected from the service, so the old and new serial texts can be told apart.
    m_certificateSerial = 6001;
    makeCard(2048);
    startService();
    forgetLastConnection(); // no exchange recorded: one is due
    const std::string oldSerial = serialOf(m_userCert.der());
    const std::string newSerial = serialOf(serviceCertificate(7001));
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const Bytes data = pattern(48);
    keypad("pin 123456");
    Bytes signature;
    ASSERT_EQ(signData(prov, CALG_SHA_256, data, signature), 0u);

    // Must be fatal: the next line takes element 0, which does not exist if no request came in.
    ASSERT_EQ(m_service->requests().size(), 1u);
    const auto request = m_service->requests()[0];
    EXPECT_EQ(request.fault, "");
    EXPECT_EQ(request.signedBy, "card");
    EXPECT_EQ(request.urgency, "1");
    // Only the first four characters of the old serial's text are compared, not the whole serial.
    EXPECT_EQ(request.vkt.at("UserCid_1").substr(0, 4), oldSerial.substr(0, 4));
    // The card's chip serial, and the PIN pad's firmware and serial, as the reader table has them.
    const testbed::world::ReaderSpec pad = testbed::world::defaultReaders()[kPinPadReader];
    EXPECT_EQ(request.vkt.count("CARDSN") ? request.vkt.at("CARDSN") : "<none>", "211234");
    EXPECT_EQ(request.vkt.at("READERNAME"),
              processWorld().readerName(kPinPadReader) + ":" + pad.firmware + ":" + pad.serial);
    const auto serials = myStoreSerials();
    // Comparing the whole list proves two things at once: the new certificate is present, and the
    // old one is gone.
    EXPECT_EQ(serials, std::vector<std::string>{newSerial}) << "the new certificate replaced the old one";
    // The signature made after the renewal verifies with the new certificate.
    m_userCert = testbed::pki::Certificate::fromDer(serviceCertificate(7001));
    // No certificate is passed here; the assignment to m_userCert just above is what makes the
    // check use the new one.
    EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
    EXPECT_NE(readTrace().find("Succeeded call to GetCertificate (container 400000000039)"), std::string::npos);
}

// Signs twice through the default container. The first pass makes the one exchange; the second
// must add none, so the expected request count is 1 after both passes.
TEST_F(Renewal, ADefaultContainerSignatureRightAfterAnExchangeRunsNoOther)
{
    makeCard(1024);
    startService();
    forgetLastConnection(); // the first signature finds an exchange due
    const Bytes data = pattern(32);
    for (int signature = 1; signature <= 2; ++signature) {
        SCOPED_TRACE(signature);
        HCRYPTPROV prov = acquire(nullptr, 0); // the default container: the card in the reader
        ASSERT_NE(prov, 0u) << std::hex << GetLastError();
        keypad("pin 123456");
        Bytes made;
        ASSERT_EQ(signData(prov, CALG_SHA_256, data, made), 0u);
        CryptReleaseContext(prov, 0);
        m_contexts.clear();
        EXPECT_EQ(m_service->requests().size(), 1u) << "the exchange of the first signature is recorded for the card";
    }
}

// Separates failures that let the signature go on from the one that stops it. After a refusal, an
// unreachable service or a reply that fails its checks, the old certificate still signs and stays
// in MY. When the service blocks the card, signing returns CODE_SEC_E_CERT_UNKNOWN and the
// certificate is removed.
TEST_F(Renewal, AFailedExchangeWhileTheCertificateIsStillValid)
{
    struct Case {
        const char* name;
        std::function<void(testbed::services::RegistrationScript&)> script;
        bool serviceDown;
        DWORD rc;
        std::size_t certificatesLeft; // of the card in the test
        bool commErrPage;
    } cases[] = {
        {"refused by the service", [](auto& s) { s.status = -3; }, false, 0, 1, false},
        {"service out of reach", [](auto&) {}, true, 0, 1, true},
        {"a reply that fails its checks", [](auto& s) { s.status = -14; s.badSignature = true; }, false, 0, 1, false},
        {"card blocked by the service", [](auto& s) { s.status = -6; }, false, CODE_SEC_E_CERT_UNKNOWN, 0, false},
    };
    std::string opened;
    // Records what would have been opened instead of opening it, one file per line, so that the
    // case can look for the error page.
    setShellExecuteHook([&](const ShellRequest& request) {
        opened += request.file + "\n";
        return DWORD(0);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCard(1024);
        startService();
        forgetLastConnection();
        testbed::services::RegistrationScript script;
        c.script(script);
        m_service->setScript(script);
        // Comes after setScript, which needs the service object. Taking the service down only now
        // leaves the card set up as in the other cases, but with nobody answering.
        if (c.serviceDown)
            m_service.reset();
        HCRYPTPROV prov = acquireCard();
        const Bytes data = pattern(20);
        keypad("pin 123456");
        Bytes signature;
        // The trace carries on from case to case. Without this mark, the "Continuing" line of an
        // earlier case would satisfy the search in a later one.
        const std::size_t before = readTrace().size();
        EXPECT_EQ(signData(prov, CALG_SHA1, data, signature), c.rc);
        CryptReleaseContext(prov, 0);
        // Checks both directions: the line must appear when the signature succeeds and must be
        // absent when it fails. For the blocked card both sides are false.
        EXPECT_EQ(readTrace().substr(before).find("Continuing despite the previous error") != std::string::npos,
                  c.rc == 0);
        const auto serials = myStoreSerials();
        // Counts only this card's own serial, so certificates of other cards in the store do not
        // matter. The cast matches the signed type std::count returns.
        EXPECT_EQ(std::count(serials.begin(), serials.end(), serialOf(m_userCert.der())),
                  static_cast<std::ptrdiff_t>(c.certificatesLeft));
        EXPECT_EQ(opened.find("CommErr") != std::string::npos, c.commErrPage) << opened;
        opened.clear();
        m_service.reset();
        removeCard();
    }
    // The hook holds a reference to the local string, so it must be taken out before the test
    // returns.
    setShellExecuteHook({});
}

// A reply with a foreign key is treated more strictly than the failures above: the signature does
// not fall back to the old certificate but fails with NTE_BAD_KEY. The store must be unchanged
// after both the renewal and the anonymous retrieval.
TEST_F(Renewal, ACertificateOfAnotherKeyIsNeitherStoredNorUsed)
{
    makeCard(1024);
    startService();
    forgetLastConnection();
    answerWithAnotherKeysCertificate(8001);
    HCRYPTPROV prov = acquireCard();
    const Bytes data = pattern(20);
    keypad("pin 123456");
    Bytes signature;
    EXPECT_EQ(signData(prov, CALG_SHA1, data, signature), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_EQ(myStoreSerials(), std::vector<std::string>{serialOf(m_userCert.der())});

    // The anonymous retrieval reads the card's key from its public zone: the same reply stores
    // nothing there either, and the card's own certificate stays.
    const std::size_t exchanges = m_service->requests().size();
    HCRYPTPROV anonymous = acquire(nullptr, 0);
    ASSERT_NE(anonymous, 0u);
    Bytes record(8344, 0);
    DWORD size = static_cast<DWORD>(record.size());
    // Copies the 12 characters of the card id without a terminator; the record was zero-filled, so
    // a zero byte follows them.
    std::memcpy(record.data(), kCardId, 12);
    // The return value is not looked at. The request count, the store and the trace line below
    // decide the outcome.
    CryptGetProvParam(anonymous, kAnonymousGetCert, record.data(), &size, 0);
    ASSERT_EQ(m_service->requests().size(), exchanges + 1);
    // Tells the two kinds of exchange apart: the renewal is signed by "card", the anonymous
    // retrieval by "environment".
    EXPECT_EQ(m_service->requests().back().signedBy, "environment");
    EXPECT_EQ(myStoreSerials(), std::vector<std::string>{serialOf(m_userCert.der())});
    EXPECT_NE(readTrace().find("The key in the downloaded certificate does not correspond with the one in the card"),
              std::string::npos);
}

// Starts from an empty MY store and goes step by step: retrieval without a service fails,
// anonymous retrieval fills the store, the lookup by card id finds the certificate, and a
// signature verifies with it. Each step relies on the state the one before it left.
TEST_F(Renewal, CertificateRetrievalWithoutAStoredCertificate)
{
    m_container = "unused-container"; // the card's own container holds no certificate
    makeCard(1024);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    PCCERT_CONTEXT cert = nullptr;
    // Starts again from the beginning every time, because deleting frees the context and it could
    // not be passed back as the previous one. The loop ends once the store is empty.
    while ((cert = CertEnumCertificatesInStore(store, nullptr)) != nullptr)
        CertDeleteCertificateFromStore(cert);
    CertCloseStore(store, 0);

    // 1003 with no service answering: no certificate, a failure.
    HCRYPTPROV prov = acquire(nullptr, 0);
    ASSERT_NE(prov, 0u);
    keypad("pin 123456");
    EXPECT_FALSE(CryptSetProvParam(prov, kGetCertificate, nullptr, 0));
    EXPECT_TRUE(myStoreSerials().empty());

    // 1012: anonymous retrieval puts the missing certificate into MY.
    startService();
    Bytes record(8344, 0);
    DWORD size = static_cast<DWORD>(record.size());
    std::memcpy(record.data(), kCardId, 12);
    ASSERT_TRUE(CryptGetProvParam(prov, kAnonymousGetCert, record.data(), &size, 0)) << std::hex << GetLastError();
    ASSERT_EQ(m_service->requests().size(), 1u);
    EXPECT_EQ(m_service->requests()[0].signedBy, "environment");
    EXPECT_EQ(myStoreSerials(), std::vector<std::string>{serialOf(serviceCertificate(7001))});

    // 1009 now finds it.
    size = static_cast<DWORD>(record.size());
    std::memcpy(record.data(), kCardId, 12);
    EXPECT_TRUE(CryptGetProvParam(prov, kCertificateForCardId, record.data(), &size, 0)) << std::hex << GetLastError();

    // The card's container now has its certificate: a signature verifies with it.
    m_container = kCardId;
    HCRYPTPROV signer = acquireCard();
    ASSERT_NE(signer, 0u);
    const Bytes data = pattern(40);
    keypad("pin 123456");
    Bytes signature;
    ASSERT_EQ(signData(signer, CALG_SHA_256, data, signature), 0u);
    m_userCert = testbed::pki::Certificate::fromDer(serviceCertificate(7001));
    EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
    std::cout << "The card without certificate got serial " << serialOf(serviceCertificate(7001))
              << " from the local service; a signature verifies with it." << std::endl;
}

} // namespace

namespace {

class ReaderPolicy : public SigningCardTest {};

// Both cases use the same flag line and the same reader; only the list of allowed readers differs.
// A refusal in the second case therefore comes from the list and not from the flag.
TEST_F(ReaderPolicy, AnotherMakersPinPadSignsOnlyWhenTheParameterSetAllowsIt)
{
    constexpr std::size_t kOtherMakersPad = 2;
    struct Case {
        const char* name;
        const char* flagLine;
        const char* allowed; // nullptr: every reader of the world
        bool signs;
    } cases[] = {
        {"allowed by the set", "KRNFlag=64", nullptr, true},
        {"only the maker's pad allowed", "KRNFlag=64", "Zorvak ZUZ8201 PIN|Zorvak Test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_parameters = c.flagLine;
        makeCard(1024, kOtherMakersPad);
        // The list is a single string with names separated by "|". A null entry skips this step
        // and keeps the set that the fixture made, which allows every reader.
        if (c.allowed != nullptr)
            storeParameterSet(c.flagLine, c.allowed);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        const Bytes data = pattern(20);
        keypad("pin 123456");
        Bytes signature;
        const DWORD rc = signData(prov, CALG_SHA_256, data, signature);
        CryptReleaseContext(prov, 0);
        if (c.signs) {
            EXPECT_EQ(rc, 0u);
            EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
        } else {
            EXPECT_NE(rc, 0u);
            EXPECT_NE(readTrace().find("Not an Zorvak Reader!"), std::string::npos);
        }
        removeCard();
    }
}

} // namespace

namespace {

class RemoveAfterUse : public SigningCardTest {};

// Both cases run on the PIN pad. KRNFlag=128 applies to it, so the signature goes through the
// call-back and the dialog waits for the removal. KRNFlag=2 concerns plain readers only, so here
// it must change nothing.
TEST_F(RemoveAfterUse, TheParameterSetMakesTheDialogDoTheCardWorkItself)
{
    struct Case {
        const char* flagLine;
        bool ejects;
    } cases[] = {{"KRNFlag=128", true}, {"KRNFlag=2", false}}; // after a PIN pad; after a plain reader only
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flagLine);
        m_parameters = c.flagLine;
        makeCard(1024, kPinPadReader);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        const Bytes data = pattern(32);
        keypad("pin 123456");
        const std::size_t before = readTrace().size();
        // Has to be arranged before signing, because the removal is set off by a trace line that
        // is written while signData is still running.
        if (c.ejects)
            removeCardOnceTraced("[ZOR_PostProcessSignHash]");
        Bytes signature;
        EXPECT_EQ(signData(prov, CALG_SHA_256, data, signature), 0u);
        // Taken directly after signing, so that the time spent on releasing and verifying does not
        // count towards the wait for the removal.
        const auto returned = std::chrono::steady_clock::now();
        CryptReleaseContext(prov, 0);
        EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
        // With removal after use the dialog runs the signature through the caller's call-back.
        const std::string trace = readTrace().substr(before);
        EXPECT_EQ(trace.find("[ZOR_PostProcessSignHash]") != std::string::npos, c.ejects);
        if (c.ejects) {
            // The call-back's card reset does not count as a removal: the dialog waits until the
            // card is really taken out.
            expectWaitedForRemoval(returned, trace);
        } else {
            // Only needed here: in the other case the card has already been taken out during the
            // signature.
            removeCard();
        }
    }
}

} // namespace

namespace {

class ParameterSetRefusals : public SigningCardTest {};

// Covers the exchange made for the parameter set, as opposed to the renewal: its reply can carry a
// certificate too, and one of a foreign key must not reach the store.
TEST_F(ParameterSetRefusals, TheSetsExchangeStoresNoCertificateOfAnotherKey)
{
    // No stored set: the PIN dialog fetches one, and the reply carries a certificate for the card
    // id, its user id and its CA, but of another key.
    makeCard(1024, kPinPadReader);
    // Deletes the card's whole key with everything below it, where forgetLastConnection drops a
    // single value. The stored parameter set has to be gone for the dialog to fetch one.
    RegDeleteTreeA(HKEY_CURRENT_USER, (std::string("Software\\Zorvak\\KRN\\GetCertificate\\Prod\\") + kCardId).c_str());
    SetLastConnection(kCardId, nullptr);
    startService();
    answerWithAnotherKeysCertificate(8002);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    Bytes signature;
    // The result is left open on purpose of the checks below, which concern only the first request
    // and the content of the store.
    signData(prov, CALG_SHA_256, pattern(32), signature);
    CryptReleaseContext(prov, 0);
    // Asks for at least one request rather than an exact number, since only the first is examined;
    // it also protects the access to element 0.
    ASSERT_GE(m_service->requests().size(), 1u);
    EXPECT_EQ(m_service->requests()[0].signedBy, "environment");
    EXPECT_EQ(myStoreSerials(), std::vector<std::string>{serialOf(m_userCert.der())})
        << "the card's own certificate stays, alone";
}

// Each case leaves the dialog without a usable set for a different reason and expects its own
// trace line. No PIN is queued, because signing has to fail without one.
TEST_F(ParameterSetRefusals, WithoutAValidSetTheDialogSaysWhyAndDoesNotSign)
{
    struct Case {
        const char* name;
        bool service;
        int status;
        const char* reason;
        const char* url;
        const char* line; // the dialog's own trace line
    } cases[] = {
        {"no set and no service", false, 0, "", "", "Config Error!"},
        {"signed outside the service's window", true, -4, "request outside SignValidPeriod", "", "Wrong Time!"},
        {"card id refused, with the service's page", true, -7, "", "https://help.example/cardid", "l_url"},
        {"refused with a page that is not https", true, -9, "", "http://help.example/plain", "Config Error!"},
    };
    std::string opened;
    setShellExecuteHook([&](const ShellRequest& request) {
        opened += request.file + "\n";
        return DWORD(0);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCard(1024, kPinPadReader);
        RegDeleteTreeA(HKEY_CURRENT_USER, (std::string("Software\\Zorvak\\KRN\\GetCertificate\\Prod\\") + kCardId).c_str());
        SetLastConnection(kCardId, nullptr);
        // Without this branch no service exists at all: the first case never starts one, and each
        // pass resets it at the end.
        if (c.service) {
            startService();
            testbed::services::RegistrationScript script;
            script.status = c.status;
            script.failureReason = c.reason;
            script.urlError = c.url;
            m_service->setScript(script);
        }
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        const Bytes data = pattern(32);
        const std::size_t before = readTrace().size();
        Bytes signature;
        EXPECT_NE(signData(prov, CALG_SHA_256, data, signature), 0u);
        CryptReleaseContext(prov, 0);
        const std::string trace = readTrace().substr(before);
        EXPECT_NE(trace.find(c.line), std::string::npos);
        EXPECT_EQ(opened.find("http://help.example/plain"), std::string::npos) << "only https pages are opened";
        if (c.url[0] == 'h' && c.url[4] == 's')
            EXPECT_NE(opened.find(c.url), std::string::npos);
        opened.clear();
        m_service.reset();
        removeCard();
    }
    setShellExecuteHook({});
}

} // namespace

namespace {

class CaKeyHashCorrection : public SigningCardTest {};

// The card carries a CA hash that matches no CA, and only a correction stored under the machine's
// own environment may put it right. A pair for "ACC" must be ignored on a "PROD" machine, with the
// same result as no pair.
TEST_F(CaKeyHashCorrection, ACardCarryingItsEnvironmentsWrongHashFindsItsCaThroughTheInstalledPair)
{
    const Bytes wrong(20, 0xA5);
    // Must be set before makeCard, so that the card is made with the wrong hash.
    m_fpbCaHash = wrong;
    makeCard(1024);
    struct Case {
        const char* what;
        const char* environment; // the value the pair is stored under; nullptr: none
        bool found;
    } cases[] = {
        {"no correction installed", nullptr, false},
        {"the pair of another environment", "ACC", false},
        {"the pair of the machine's environment", "PROD", true},
    };
    // One context serves all three cases and is acquired before any pair is installed. The last
    // case can only succeed if the correction is looked up during the call and not remembered from
    // the acquisition.
    HCRYPTPROV prov = acquire(nullptr, 0);
    ASSERT_NE(prov, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installCaKeyHashCorrection(wrong, c.environment);
        // A fatal assertion inside a helper only leaves the helper. This check ends the test as
        // well, so that no case runs on a half-installed pair.
        if (HasFatalFailure())
            return;
        const std::size_t before = readTrace().size();
        // The card's certificate by its card id, read from the public zone: its CA comes first.
        Bytes record(8344, 0);
        DWORD size = static_cast<DWORD>(record.size());
        std::memcpy(record.data(), kCardId, 12);
        EXPECT_EQ(CryptGetProvParam(prov, kCertificateForCardId, record.data(), &size, 0) != FALSE, c.found)
            << std::hex << GetLastError();
        const std::string trace = readTrace().substr(before);
        // The two trace lines exclude each other: a found certificate reports the corrected hash,
        // and a failed lookup reports the missing CA. Checking both shows that the failures come
        // from the CA and not from something else.
        EXPECT_EQ(trace.find("Wrong CA Pk hash detected, using the corrected value") != std::string::npos, c.found)
            << trace;
        EXPECT_EQ(trace.find("CA certificate not found in the local store") != std::string::npos, !c.found) << trace;
    }
}

} // namespace
