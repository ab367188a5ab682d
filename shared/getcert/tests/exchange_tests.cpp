// The exchange against the local registration service: what is stored and what is refused.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "registration_fixture.h"
#include "win/time.h"
#include "zorvak/chain_check.h"
#include "zorvak/getcert.h"

using namespace win;
using namespace regtest;
using testbed::services::OcspState;
using testbed::services::RegistrationRequest;

namespace {

/// The card's certificates in the user's MY store: their serial texts.
std::vector<std::string> storedSerials()
{
    // Nothing is filtered by card: each certificate in MY adds a serial, so the tests' counts
    // include other cards' certificates. A store that does not open gives an empty list.
    std::vector<std::string> serials;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    PCCERT_CONTEXT cert = nullptr;
    // CertEnumCertificatesInStore frees the context passed in, so the loop owes no release of its
    // own once it has run to the null at the end.
    while (store != nullptr && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        char serial[81] = {};
        SerialNumberToText(&cert->pCertInfo->SerialNumber, sizeof serial, serial);
        serials.push_back(serial);
    }
    if (store != nullptr)
        CertCloseStore(store, 0);
    return serials;
}

/// The record of a card exchange signed by the environment's key (the card itself is not needed
/// to see how a reply is taken).
struct CardRecord {
    // Value-initialised, so the fields the constructor does not set are zero or null.
    GCCardDataStruct card{};
    CardRecord()
    {
        const pki::Bytes der = world().ca.der();
        // d2i_X509 advances the pointer it is given, hence a separate p; der has to stay alive
        // until the parse is done.
        const unsigned char* p = der.data();
        card.caCertificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // X509_get_pubkey returns a reference of its own, to be released separately from the
        // certificate.
        card.caPublicKey = X509_get_pubkey(card.caCertificate);
        std::strcpy(card.cardId, kCardId);
        const pki::Bytes modulus = world().caKey.modulus();
        std::memcpy(card.caModulus, modulus.data(), modulus.size());
        // The CA key has 2048 bits, so 256 bytes are copied and recorded here.
        card.caModulusLength = static_cast<DWORD>(modulus.size());
        // The bytes 01 00 01 are the exponent 65537, the same read from either end.
        card.caExponent[0] = 1;
        card.caExponent[1] = 0;
        card.caExponent[2] = 1;
        card.caExponentLength = 3;
    }
    ~CardRecord() { ReleaseGCCardDataStruct(&card); }
};

// What one GetCertificate call gave back, reduced to values that need no freeing. For the
// parameter set and the certificate only their presence is kept, which is what the refusal tests
// ask about.
struct Outcome {
    int rc = 0;
    int status = 0;
    std::string address;
    bool krn = false;
    bool certificate = false;
};

// Calls GetCertificate directly, beneath the two entry points the other tests use, so its return
// code and the service's status can be checked apart. The service's address is passed in here,
// whereas AnonymousGetCert takes no address argument.
Outcome exchange(CardRecord& record, LogLines& log)
{
    Outcome o;
    BYTE* user = nullptr;
    BYTE* ca = nullptr;
    DWORD userLength = 0;
    DWORD caLength = 0;
    char* address = nullptr;
    char* krn = nullptr;
    char environment[] = "DEV";
    o.rc = GetCertificate(true, nullptr, 10, world().service->url().c_str(), &user, &userLength, &ca, &caLength,
                          &address, &krn, &record.card, &GetCertSignCallback, environment, &log.handler, &o.status,
                          nullptr, 1);
    // A null address becomes an empty string, so tests can compare it without a separate null
    // case.
    o.address = address != nullptr ? address : "";
    o.krn = krn != nullptr;
    o.certificate = user != nullptr;
    // The outputs belong to the caller. On a refusal some are still null, which free accepts.
    std::free(user);
    std::free(ca);
    std::free(address);
    std::free(krn);
    return o;
}

class Exchange : public RegistrationTest {};

// Follows one successful retrieval from end to end: the request as the service received it, the
// certificate and its key-provider property in MY, the fate of the older copies, and the recorded
// time.
TEST_F(Exchange, AnonymousRetrievalStoresTheCertificateForTheCardsContainer)
{
    // An older copy of the card's certificate is replaced; another card's stays.
    addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", world().cardCertificate(kCardId, 365 * 86400, 1001));
    // This copy has another card id but the same key as the first, because cardCertificate issues
    // for the one cardKey. It staying in the store shows that a shared key alone does not get a
    // certificate replaced.
    addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", world().cardCertificate("400000000128", 365 * 86400, 1002));
    RegistrationScript script;
    // Serial 2001 is 7D1 in hexadecimal, which is how the search further down recognises the new
    // certificate.
    script.userCertificate = [](const RegistrationRequest&) { return world().cardCertificate(kCardId, 365 * 86400, 2001); };
    script.urlInfo = "https://info.example/welcome";
    world().service->setScript(script);

    char* krn = nullptr;
    char* address = nullptr;
    const pki::Bytes ca = world().ca.der();
    const pki::Bytes cardKey = world().cardKey.modulus();
    ASSERT_EQ(AnonymousGetCert("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), 10, nullptr, 0, "Reader A",
                               "ZO01", "0123456789", &krn, &address, cardKey.data(), static_cast<DWORD>(cardKey.size())),
              0);
    EXPECT_STREQ(address, "https://info.example/welcome");
    std::free(krn);
    std::free(address);

    // The service is shared by all tests in the program and its list may hold earlier requests, so
    // the last one is taken.
    const RegistrationRequest request = world().service->requests().back();
    EXPECT_EQ(request.fault, "");
    EXPECT_EQ(request.signedBy, "environment");
    EXPECT_EQ(request.urgency, "0");
    EXPECT_EQ(request.vkt.at("CARDID"), kCardId);
    // The three reader arguments arrive joined by colons in one item.
    EXPECT_EQ(request.vkt.at("READERNAME"), "Reader A:ZO01:0123456789");
    EXPECT_EQ(request.vkt.at("CSPNAME"), "Zorvak SC Cryptographic Provider 1");
    // The card's modulus was given to the call, yet it must not appear in the request's security
    // information.
    EXPECT_EQ(request.securityInfo.count("PK_MOD"), 0u);

    // In MY with the key-provider information that names the provider and the card's container.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    int found = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        char serial[81] = {};
        SerialNumberToText(&cert->pCertInfo->SerialNumber, sizeof serial, serial);
        DWORD size = 0;
        // The older copies have serials 1001 and 1002, which are 3E9 and 3EA, so neither matches
        // and both would be skipped.
        if (std::string(serial).find("07d1") == std::string::npos && std::string(serial).find("7d1") == std::string::npos)
            continue;
        // The first call has no buffer and yields the size; the second fills the buffer.
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<BYTE> buffer(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        // The structure's string pointers lead into the same buffer, so the buffer must outlive
        // every use of info.
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        EXPECT_EQ(WString(info->pwszContainerName), u"400000000039");
        EXPECT_EQ(WString(info->pwszProvName), u"Zorvak SC Cryptographic Provider 1");
        // Key specification 1 is AT_KEYEXCHANGE.
        EXPECT_EQ(info->dwKeySpec, 1u);
        ++found;
    }
    CertCloseStore(store, 0);
    EXPECT_EQ(found, 1);
    const auto serials = storedSerials();
    EXPECT_EQ(serials.size(), 2u) << "the older copy is gone, the other card's certificate stays";
    // Passes only if the time just written can be found and parsed again, since each failure to
    // read it would answer that an exchange is due.
    EXPECT_FALSE(IsGetCertificateDue(kCardId, nullptr)) << "LAST_CONNECTION recorded";
}

// Each case starts with one certificate of the card's own key in MY and has the service reply with
// another. Either the reply takes its place or the call fails with -199 and the store is as
// before.
TEST_F(Exchange, AnonymousRetrievalStoresOnlyACertificateOfTheCardsKey)
{
    // With the card's key (read from the card) or without it (the parameter set's exchange), a
    // certificate of another key takes nothing: the card's certificate stays, alone.
    static const pki::Key otherKey = pki::Key::generateRsa(2048);
    // Card id, user and names are the same whichever key is passed, so a refusal can only come
    // from the key.
    auto certificateOf = [](const pki::Key& key, std::int64_t serial) {
        pki::CertSpec spec;
        spec.commonName = "Card Holder";
        spec.extendedKeyUsages = {pki::kOidClientAuth};
        spec.zorInfo = pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'U', '1', kUserId), "ZORVAKCA2048", kUserId};
        spec.cardId = kCardId;
        spec.serial = serial;
        return pki::issue(spec, key, &world().ca, &world().caKey).der();
    };
    const pki::Bytes cardKey = world().cardKey.modulus();
    struct Case {
        const char* what;
        // When false, the call gets a null modulus of length 0, and the certificate already in the
        // store is what the reply's key can be compared with.
        bool keyGiven;
        const pki::Key* replyKey;
        int rc;
    } cases[] = {
        {"card's key given, reply of another key", true, &otherKey, -199},
        {"no key given, reply of another key than the stored certificate's", false, &otherKey, -199},
        {"no key given, reply of the stored certificate's key", false, &world().cardKey, 0},
    };
    // Raised twice per case, so the first stores 5101 and is sent 5102, the second 5103 and 5104.
    // Distinct serials are what make the before and after lists comparable.
    std::int64_t serial = 5100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
        PCCERT_CONTEXT cert = nullptr;
        // Deleting frees the context, so it cannot be handed back to continue the enumeration;
        // each round starts again from the first certificate until none is left.
        while ((cert = CertEnumCertificatesInStore(my, nullptr)) != nullptr)
            CertDeleteCertificateFromStore(cert);
        CertCloseStore(my, 0);
        const pki::Bytes own = certificateOf(world().cardKey, ++serial);
        addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", own);
        const std::vector<std::string> before = storedSerials();
        const pki::Bytes reply = certificateOf(*c.replyKey, ++serial);
        RegistrationScript script;
        // The reply is captured by value because the service keeps the script beyond this
        // statement and runs the function when the request comes in.
        script.userCertificate = [reply](const RegistrationRequest&) { return reply; };
        world().service->setScript(script);
        const pki::Bytes ca = world().ca.der();
        EXPECT_EQ(AnonymousGetCert("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), 10, nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, c.keyGiven ? cardKey.data() : nullptr,
                                   c.keyGiven ? static_cast<DWORD>(cardKey.size()) : 0),
                  c.rc);
        const std::vector<std::string> after = storedSerials();
        // One certificate is expected in both outcomes: a renewal replaces the old one and does
        // not add to it.
        ASSERT_EQ(after.size(), 1u);
        if (c.rc == 0)
            EXPECT_NE(after, before) << "the renewed certificate replaced the card's";
        else
            EXPECT_EQ(after, before) << "the card's own certificate stays";
    }
}

TEST_F(Exchange, RepliesThatFailTheirChecksChangeNothing)
{
    // Present before every case; a refused reply must not remove it nor open any page.
    addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", world().cardCertificate(kCardId, 365 * 86400, 3001));
    // Each case spoils one thing in an otherwise complete reply. All of them return GC_ERR_REPLY,
    // so the logged code is what proves that the intended check refused the reply.
    struct Case {
        const char* name;
        // Applied last, over the good script, so a case states just what differs.
        std::function<void(RegistrationScript&)> change;
        int rc;
        const char* line; // the reply check's own code, as logged
        // Left at zero the real clock is used; the stale response case sets three days.
        std::int64_t clockSkewSeconds = 0;
    } cases[] = {
        {"signer revoked", [](RegistrationScript& s) { s.ocsp = OcspState::Revoked; }, GC_ERR_REPLY, "rc=-2078"},
        {"signer unknown to the responder", [](RegistrationScript& s) { s.ocsp = OcspState::Unknown; }, GC_ERR_REPLY,
         "rc=-2079"},
        {"stale OCSP response", [](RegistrationScript&) {}, GC_ERR_REPLY, "rc=-2077", 3 * 86400},
        {"bad hash", [](RegistrationScript& s) { s.badHash = true; }, GC_ERR_REPLY, "rc=-2076"},
        {"bad signature", [](RegistrationScript& s) { s.badSignature = true; }, GC_ERR_REPLY, "rc=-2071"},
        {"signer without the registration purpose", [](RegistrationScript& s) { s.signerWithoutPurpose = true; },
         GC_ERR_REPLY, "rc=-2073"},
        {"USERID of another user", [](RegistrationScript& s) { s.userId = "5000000000002"; }, GC_ERR_REPLY,
         "rc=-2052"},
        {"status -14 under a bad signature",
         [](RegistrationScript& s) {
             // The refusal status and its help page must both be ignored here, because the
             // signature vouching for them is bad: the result is the signature's code and a status
             // of 0.
             s.status = -14;
             s.urlError = "https://help.example/revoked";
             s.badSignature = true;
         },
         GC_ERR_REPLY, "rc=-2071"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationScript script;
        // Certificate, page and parameter set are all offered, so that finding none of them
        // afterwards means something.
        script.userCertificate = [](const RegistrationRequest&) { return world().cardCertificate(); };
        script.urlInfo = "https://info.example/page";
        script.krn = "ParamList=AAAA";
        c.change(script);
        world().service->setScript(script);
        // Declared outside the condition because setClock is given its address and it must live
        // until the exchange is over.
        ManualClock clock;
        if (c.clockSkewSeconds != 0) {
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            // FILETIME counts units of 100 nanoseconds, ten million to a second: three days are
            // 259200 seconds, or 2592000000000 units ahead.
            clock.setFileTime(fileTimeToU64(now) + static_cast<std::uint64_t>(c.clockSkewSeconds) * 10000000ULL);
            setClock(&clock);
        }
        CardRecord record;
        LogLines log;
        const Outcome o = exchange(record, log);
        // Taken out before the checks and before clock goes out of scope, so no later case runs on
        // a moved clock or a dangling pointer.
        setClock(nullptr);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_TRUE(log.contains(c.line)) << log.text;
        EXPECT_EQ(o.address, "") << "no page opened for a refused reply";
        EXPECT_FALSE(o.krn) << "no parameter set taken from a refused reply";
        EXPECT_FALSE(o.certificate);
        EXPECT_EQ(o.status, 0) << "the status of an unverified reply is not taken";
        // The count shows that the earlier certificate was not removed and that the offered one
        // was not added.
        EXPECT_EQ(storedSerials().size(), 1u);
    }
}

// Sends the same signed refusal through GetCertificate, GC_GetCertificate and AnonymousGetCert,
// because each reports it differently. Unlike in the refused replies above, status and address are
// taken here.
TEST_F(Exchange, StatusesAndAddressesOfVerifiedReplies)
{
    struct Case {
        const char* name;
        // The status the service sends, which is not always the one reported: -4 with a
        // SignValidPeriod reason comes out as -20.
        int status;
        const char* reason;
        const char* urlError;
        int exchangeRc;
        // Also the value expected in the status output of GetCertificate, so the translation to
        // -20 has already happened at that level.
        int gcRc;     // GC_GetCertificate
        // Here -7 and -20 come through unchanged, while -3 and -8 are reported as the general
        // -199.
        int anonRc;   // AnonymousGetCert
        // Empty where the service named no page and also where the page was plain http: that
        // address is dropped but the status still counts.
        const char* address;
    } cases[] = {
        {"card id not the card's", -7, "", "https://help.example/cardid", GC_ERR_STATUS, -7, -7,
         "https://help.example/cardid"},
        {"general refusal", -3, "", "", GC_ERR_STATUS, -3, -199, ""},
        {"signed outside the window", -4, "signature outside SignValidPeriod", "", GC_ERR_STATUS, -20, -20, ""},
        {"page that is not https", -8, "", "http://help.example/plain", GC_ERR_STATUS, -8, -199, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationScript script;
        script.status = c.status;
        script.failureReason = c.reason;
        script.urlError = c.urlError;
        world().service->setScript(script);
        CardRecord record;
        LogLines log;
        const Outcome o = exchange(record, log);
        // At this level all four cases return the same GC_ERR_STATUS; the difference lies in
        // o.status.
        EXPECT_EQ(o.rc, c.exchangeRc);
        EXPECT_EQ(o.status, c.gcRc);
        EXPECT_EQ(o.address, c.address);

        const pki::Bytes ca = world().ca.der();
        BYTE* cert = nullptr;
        DWORD length = 0;
        char environment[] = "DEV";
        EXPECT_EQ(GC_GetCertificate(kCardId, nullptr, nullptr, 0, ca.data(), static_cast<DWORD>(ca.size()),
                                    &GetCertSignCallback, environment, world().service->url().c_str(), 10, nullptr,
                                    nullptr, nullptr, 0, nullptr, nullptr, nullptr, &cert, &length, nullptr, nullptr,
                                    nullptr),
                  c.gcRc);
        EXPECT_EQ(cert, nullptr);
        char* address = nullptr;
        EXPECT_EQ(AnonymousGetCert("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), 10, nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, &address, nullptr, 0),
                  c.anonRc);
        // The address is expected to be the same as from the direct exchange, even where the
        // return code has become -199.
        EXPECT_EQ(std::string(address != nullptr ? address : ""), c.address);
        std::free(address);
    }
}

// Counts the requests at the service before and after, since a return code alone would not show
// that nothing was sent.
TEST_F(Exchange, BadArgumentsNeverReachTheService)
{
    const size_t before = world().service->requests().size();
    const pki::Bytes ca = world().ca.der();
    BYTE* cert = nullptr;
    DWORD length = 0;
    char environment[] = "DEV";
    // The card id has 11 digits where kCardId has 12; the call answers 1.
    EXPECT_EQ(GC_GetCertificate("40000000003", nullptr, nullptr, 0, ca.data(), static_cast<DWORD>(ca.size()),
                                &GetCertSignCallback, environment, world().service->url().c_str(), 10, nullptr, nullptr,
                                nullptr, 0, nullptr, nullptr, nullptr, &cert, &length, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(world().service->requests().size(), before);
    // Without an installed request-signing key nothing is signed, and nothing is sent.
    setString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "IDR_RC_DEV_KEY", "");
    // The card id is valid this time, so the refusal comes from the changed key entry and has its
    // own code, -179.
    EXPECT_EQ(AnonymousGetCert("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), 10, nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              -179);
    EXPECT_EQ(world().service->requests().size(), before);
}

} // namespace
