/*
 * Builds a small PKI, installs its certificates, writes a card profile and inserts the card, so
 * that tests can drive the provider against a card they control. Tests change the member settings
 * first, then call makeCard, which fills the keys and certificates that the later helpers reuse.
 * Removal can be immediate or run on a background thread that watches the provider's trace.
 * TearDown joins that thread before the base fixture, the service and the card are taken down.
 */
#include "win/testing/reader_wait.h"
#include "card_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <ctime>
#include <chrono>
#include <iostream>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/winscard.h"
#include "testbed/services/machine_registration.h"
#include "testbed/services/registration_service.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"

using namespace win;

namespace csp_test {
namespace {

// Puts a certificate in a system store and, when a container is named, links it to that container
// of the provider. A failed ASSERT leaves only this helper, so the caller carries on.
void addToStore(DWORD location, const char* name, const Bytes& der, const std::string& container)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &context))
        << std::hex << GetLastError();
    if (!container.empty()) {
        // The property structure holds only pointers into these two strings, so they must live
        // until the property has been set.
        WString wideContainer = ansiToWide(container);
        WString wideProvider = ansiToWide(kProviderName);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = wideContainer.data();
        info.pwszProvName = wideProvider.data();
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

// The result matters to makeCard, which asserts it; the removal paths only use the call to let the
// reader settle.
bool waitForReader(std::size_t reader, DWORD flag)
{
    return win::scard::testing::waitForReaderState(processWorld().readerName(reader), flag);
}

} // namespace

void CardTest::SetUp()
{
    // The base fixture comes first; the trace is then switched on because removeCardOnceTraced and
    // the failure output both read it.
    ProviderTest::SetUp();
    setTraceSettings(2);
}

void CardTest::TearDown()
{
    // The end of the provider's trace tells why a card operation failed.
    if (HasFailure()) {
        // Only the last 12000 characters are printed: a trace of 15000 starts at 3000, a shorter
        // one at 0. It is read before the base TearDown runs.
        const std::string trace = readTrace();
        std::cout << trace.substr(trace.size() > 12000 ? trace.size() - 12000 : 0) << std::endl;
    }
    // The removal thread uses this object and the trace, so it must end before anything is torn
    // down. Joining also clears m_inserted if the thread took the card out, which avoids a second
    // removal below.
    joinRemoval();
    ProviderTest::TearDown();
    m_service.reset();
    if (m_inserted)
        removeCard();
}

// Order matters: the CA key and certificate sign the user certificate, both go into the stores,
// the machine is registered with them, and only then is the card written and inserted. Settings
// changed after this call do not reach the card or its certificate.
void CardTest::makeCard(int bits, std::size_t reader, const std::string& pin)
{
    namespace pki = testbed::pki;
    m_caKey = pki::Key::generateRsa(2048);
    pki::CertSpec caSpec;
    caSpec.commonName = "Zorvak Test Card CA";
    caSpec.ca = true;
    caSpec.cardIdInSubject = false;
    caSpec.zorInfo = pki::ZorInfo{std::string("V:K:C:1:rest"), std::string("CA000001"), std::string("CA000001")};
    m_caCert = pki::issue(caSpec, m_caKey);
    addToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", m_caCert.der(), "");

    m_userKey = pki::Key::generateRsa(bits);
    pki::CertSpec userSpec;
    userSpec.commonName = "Test holder";
    userSpec.cardId = kCardId;
    userSpec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), m_userId};
    userSpec.serial = m_certificateSerial;
    if (!m_contractType.empty())
        userSpec.contractType = m_contractType;
    m_userCert = pki::issue(userSpec, m_userKey, &m_caCert, &m_caKey);
    addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", m_userCert.der(), m_container);
    if (m_registered)
        registerMachine();

    // Works on a copy of m_cardSpec. The fields assigned below override whatever a test put there,
    // so the card always agrees with the certificate just issued.
    testbed::card::ProfileSpec spec = m_cardSpec;
    spec.uid = m_userId;
    spec.userKeyPem = m_userKey.privatePem();
    spec.keyBits = bits;
    spec.userCertificateDer = m_userCert.der();
    spec.caKeyPem = m_caKey.privatePem();
    spec.cardId = kCardId;
    spec.pin = pin;
    auto path = processWorld().cardPath("card");
    testbed::card::CardProfile profile = testbed::card::buildProfile(spec);
    if (!m_fpbCaHash.empty()) {
        Bytes& fpb = profile.file(testbed::card::paths::Fpb)->data;
        // The hash goes in after the first two bytes; 20 bytes fill offsets 2 to 21, so the record
        // must be at least 22 bytes long.
        std::copy(m_fpbCaHash.begin(), m_fpbCaHash.end(), fpb.begin() + 2);
    }
    testbed::card::saveProfile(profile, path);
    m_reader = reader;
    processWorld().insertCard(reader, path);
    // Set before the wait is asserted, so that TearDown still removes the card when the reader
    // never reports it.
    m_inserted = true;
    ASSERT_TRUE(waitForReader(reader, SCARD_STATE_PRESENT));
}

// Needs the CA made by makeCard. The signer it issues is kept, because storeParameterSet signs
// later sets with it.
void CardTest::registerMachine()
{
    // The environment, the last exchange just made (the certificate needs no renewal) and the
    // card's signed parameter set: every reader of the card world allowed, nothing else asked for.
    m_parameterSigner = testbed::services::issueParameterSigner(m_caCert, m_caKey);
    testbed::services::MachineRegistration registration;
    registration.parameters = parameterSet(m_parameters.empty() ? "KRNFlag=0" : m_parameters, "", m_parameterExtraLines);
    registration.containers = {m_container};
    ASSERT_NO_THROW(testbed::services::registerMachine(registration, m_parameterSigner, m_caCert));
}

// Only describes the set and stores nothing; registerMachine and storeParameterSet both build
// theirs here, so card and user ids stay the same in both.
testbed::services::ParameterSetSpec CardTest::parameterSet(const std::string& flagLine,
                                                           const std::string& allowedReaders,
                                                           const std::string& extraLines) const
{
    testbed::services::ParameterSetSpec spec;
    spec.cardId = kCardId;
    spec.userId = m_userId;
    spec.flagLine = flagLine;
    spec.allowedReaders = allowedReaders;
    spec.extraLines = extraLines;
    return spec;
}

void CardTest::removeCardOnceTraced(const std::string& marker, int settleMs)
{
    // Assigning to a std::thread that is still joinable ends the process, so an earlier removal is
    // finished first.
    joinRemoval();
    m_removedLater = false;
    m_removedAt = {};
    // Only trace text written after this point counts. With 5000 characters already there, a
    // marker at 4800 is ignored, so call this before starting the operation that writes the
    // marker.
    const std::size_t from = readTrace().size();
    m_remover = std::thread([this, marker, settleMs, from] {
        // If the marker does not appear within 90 seconds the thread gives up with the card still
        // inserted and m_removedAt unset, which expectWaitedForRemoval reports as a failure.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (readTrace().find(marker, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > limit)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        // Taken before the removal itself, so a call that returns because of the removal cannot
        // appear to have returned earlier.
        m_removedAt = std::chrono::steady_clock::now();
        processWorld().removeCard(m_reader);
        m_removedLater = true;
    });
}

// Can be called repeatedly. The thread only raises m_removedLater; m_inserted is updated here, on
// the test's own thread, after the join.
void CardTest::joinRemoval()
{
    if (m_remover.joinable())
        m_remover.join();
    if (m_removedLater) {
        m_inserted = false;
        waitForReader(m_reader, SCARD_STATE_EMPTY);
        m_removedLater = false;
    }
}

void CardTest::expectWaitedForRemoval(std::chrono::steady_clock::time_point returned, const std::string& trace)
{
    // The join comes first because m_removedAt is not atomic and may be read only once the thread
    // has ended.
    joinRemoval();
    EXPECT_NE(m_removedAt, std::chrono::steady_clock::time_point{});
    EXPECT_GE(returned, m_removedAt);
    EXPECT_EQ(trace.find("IsCardStillConnected report card not present anymore"), std::string::npos);
}

// Replaces what the registration stored, and relies on the signer that registerMachine created, so
// the machine must have been registered before.
void CardTest::storeParameterSet(const std::string& flagLine, const std::string& allowedReaders,
                                 const std::string& extraLines)
{
    ASSERT_NO_THROW(testbed::services::storeParameterSet(parameterSet(flagLine, allowedReaders, extraLines),
                                                         m_parameterSigner, m_caCert));
}

// Certifies the existing user key again under the same CA and ids with another serial, so the key
// on the card still fits the new certificate.
Bytes CardTest::serviceCertificate(std::int64_t serial) const
{
    testbed::pki::CertSpec spec;
    spec.commonName = "Test holder";
    spec.cardId = kCardId;
    spec.zorInfo = testbed::pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), m_userId};
    spec.serial = serial;
    return testbed::pki::issue(spec, m_userKey, &m_caCert, &m_caKey).der();
}

// Call it after makeCard, since the service is given the card's CA certificate and key.
void CardTest::startService()
{
    m_environmentKey = testbed::pki::Key::generateRsa(1024);
    const auto folder = machineRootPath() / "service";
    std::filesystem::create_directories(folder);
    const std::string keyFile = (folder / "IDR_RC_PROD_KEY.pem").string();
    { std::ofstream(keyFile) << m_environmentKey.privatePem(); }
    m_service = std::make_unique<testbed::services::RegistrationService>(
        m_caCert, m_caKey, std::vector<testbed::pki::Key>{m_environmentKey}, (folder / "crs").string());
    testbed::services::RegistrationScript script;
    // The callback keeps a pointer to the fixture and may run at any request; TearDown resets the
    // service while the fixture still exists.
    script.userCertificate = [this](const testbed::services::RegistrationRequest&) { return serviceCertificate(7001); };
    m_service->setScript(script);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\Prod", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              0);
    const std::string url = m_service->url();
    // The length of a REG_SZ value includes the terminating zero, hence the size plus one.
    RegSetValueExA(key, "URI", 0, REG_SZ, reinterpret_cast<const BYTE*>(url.c_str()), static_cast<DWORD>(url.size() + 1));
    RegCloseKey(key);
    // The registry gets a Windows form of the path: /tmp/key.pem becomes Z:\tmp\key.pem.
    std::string windowsKeyFile = "Z:" + keyFile;
    std::replace(windowsKeyFile.begin(), windowsKeyFile.end(), '/', '\\');
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              0);
    RegSetValueExA(key, "IDR_RC_PROD_KEY", 0, REG_SZ, reinterpret_cast<const BYTE*>(windowsKeyFile.c_str()),
                   static_cast<DWORD>(windowsKeyFile.size() + 1));
    RegCloseKey(key);
}

void CardTest::removeCard()
{
    processWorld().removeCard(m_reader);
    m_inserted = false;
    waitForReader(m_reader, SCARD_STATE_EMPTY);
}

HCRYPTPROV CardTest::acquireCard(DWORD flags)
{
    return acquire(m_container.c_str(), flags);
}

void CardTest::keypad(const std::string& entry)
{
    processWorld().pushKeypad(m_reader, entry);
}

// The value is the wrong hash followed directly by the right one, so two 20-byte hashes give 40
// bytes. The right one is computed from the CA key, so makeCard must have run.
void CardTest::installCaKeyHashCorrection(const Bytes& wrong, const char* environment)
{
    Bytes modulus, exponent;
    testbed::card::rsaPublicParts(m_caKey.publicPem(), modulus, exponent);
    Bytes pair = wrong;
    const Bytes right = testbed::card::caKeyHash(modulus, exponent);
    pair.insert(pair.end(), right.begin(), right.end());
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, kCaKeyHashPairsKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
              0);
    // Both names are deleted first, leaving at most one correction. The result is ignored because
    // a value may not exist.
    for (const char* name : {"ACC", "PROD"})
        win::RegDeleteValueA(key, name);
    if (environment)
        win::RegSetValueExA(key, environment, 0, win::REG_BINARY, pair.data(), static_cast<win::DWORD>(pair.size()));
    win::RegCloseKey(key);
}

Bytes sha256Of(const Bytes& data)
{
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

DWORD CardTest::signHash(HCRYPTHASH hash, Bytes& signature)
{
    // 256 bytes hold the signature of a 2048-bit key; a 1024-bit key fills 128, and the final
    // resize cuts the buffer to the length reported.
    signature.assign(256, 0);
    DWORD length = 256;
    if (!CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length)) {
        signature.clear();
        return GetLastError();
    }
    signature.resize(length);
    return 0;
}

bool CardTest::opensslVerifies(const Bytes& signature, const Bytes& digest, const char* digestName)
{
    // CryptoAPI returns RSA signatures with the least significant byte first, while OpenSSL
    // expects the most significant first, so the bytes are reversed.
    Bytes bigEndian(signature.rbegin(), signature.rend());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_userKey.get(), nullptr);
    // The digest is passed as already computed and is not hashed again; digestName must name the
    // algorithm that made it. A failed setup step and a mismatch both give false.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(digestName)) == 1 &&
              EVP_PKEY_verify(ctx, bigEndian.data(), bigEndian.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace csp_test
