/*
 * Runs ZorMSCertStoreHandler against a test machine's certificate stores, with CA certificates in
 * the local machine's ROOT store and user certificates in the current user's MY store. The fixture
 * makes the CAs and one user key once for the suite, and the tests fill the stores through addTo
 * and then question a handler. CA certificates go into ROOT before the handler is constructed,
 * while user certificates are looked up only after retrieveZorvakUserCertificates has been called.
 * Index removal and store removal are tested separately, the latter by counting what is left in
 * MY.
 */
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"
#include "zorcertupdate/cert_store_handler.h"

using namespace agent_test;
using namespace win;
namespace pki = testbed::pki;

namespace {

// Spelled exactly as getSubjectName returns the subject of ca1, because the lookup test compares
// the two strings.
const std::string kCa1 = "/C=BE/L=ZORVAK/O=CA/CN=Zorvak Certification Authority";
const std::string kCa2 = "/C=BE/CN=CA 4K/O=CA/L=ROVIDEZORO"; // attributes in any order

// The key stays with the certificate because user() needs it to sign what this CA issues.
struct Issued {
    pki::Certificate cert;
    pki::Key key;
};

// Each call generates a fresh key, so two calls with the same arguments give CAs with equal names
// whose signatures do not verify under each other's key.
Issued makeCa(const std::string& locality, const std::string& cn)
{
    Issued ca{{}, pki::Key::generateRsa(1024)};
    pki::CertSpec fields;
    fields.locality = locality;
    fields.organization = "CA";
    fields.commonName = cn;
    fields.ca = true;
    ca.cert = pki::issue(fields, ca.key);
    return ca;
}

// A failed ASSERT here returns only from this helper, and the calling test carries on. Replacing
// an existing entry means that adding the same certificate twice leaves one copy.
void addTo(bool machineRoot, const pki::Certificate& cert)
{
    // The registry provider opens the physical ROOT store, the one kept under the key that the CA
    // test deletes between its cases.
    HCERTSTORE store =
        machineRoot ? CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                    u"ROOT")
                    : CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(store, nullptr);
    const pki::Bytes der = cert.der();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

int countInMy()
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    int n = 0;
    // Each call frees the context passed in as the previous one, so the loop must not free c
    // itself, and nothing is left over once it returns null.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
        ++n;
    CertCloseStore(store, 0);
    return n;
}

class StoreHandler : public win::testing::MachineTest {
protected:
    static void SetUpTestSuite()
    {
        ca1 = new Issued(makeCa("ZORVAK", "Zorvak Certification Authority"));
        ca2 = new Issued(makeCa("ROVIDEZORO", "CA 4K"));
        // Shares its CN with ca1 and differs only in L, so it shows whether the locality is
        // compared too.
        otherL = new Issued(makeCa("ELSEWHERE", "Zorvak Certification Authority"));
        // Carries the same name as ca1 but another key, so only a signature check can tell their
        // user certificates apart.
        lookAlike = new Issued(makeCa("ZORVAK", "Zorvak Certification Authority"));
        userKey = new pki::Key(pki::Key::generateRsa(1024));
    }
    static void TearDownTestSuite()
    {
        delete ca1;
        delete ca2;
        delete otherL;
        delete lookAlike;
        delete userKey;
    }
    // All user certificates share one key and differ in names, ids and issuer. An empty cardId
    // leaves the card id out, and an empty subjectUserid leaves out the whole zorInfo.
    static pki::Certificate user(const Issued& ca, std::optional<std::string> cardId, std::string cn = "Jan Peeters",
                                 std::optional<std::string> subjectUserid = "1234567890123")
    {
        pki::CertSpec fields;
        fields.commonName = cn;
        fields.cardId = cardId;
        if (subjectUserid)
            fields.zorInfo = pki::ZorInfo{"VDU", "CAUID", *subjectUserid};
        return pki::issue(fields, *userKey, &ca.cert, &ca.key);
    }
    // Reads the serial through the handler's own certificate type, so the text has the form that
    // getCertificate is asked with.
    static std::string serialOf(const pki::Certificate& cert)
    {
        std::string s;
        wrap(cert).getCertificateSerialNumber(s);
        return s;
    }

    static inline Issued* ca1 = nullptr;
    static inline Issued* ca2 = nullptr;
    static inline Issued* otherL = nullptr;
    static inline Issued* lookAlike = nullptr;
    static inline pki::Key* userKey = nullptr;
};

// Loading follows the order of the names given and stops at the first one missing. With only ca2
// in ROOT the count is 0, not 1, while with only ca1 it is 1.
TEST_F(StoreHandler, CaCertificatesAreFoundByCnAndLocalityInTheListsOrder)
{
    struct Case {
        const char* what;
        bool withCa1, withCa2, withOtherL;
        int loaded;
    };
    const Case cases[] = {
        {"both present", true, true, false, 2},
        {"right CN, other L is not taken", false, false, true, 0},
        {"other L beside the right ones", true, true, true, 2},
        {"the first missing stops the loading of the second", false, true, false, 0},
        {"the second missing", true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the previous case added. Otherwise the second case would still find ca1 and
        // ca2 from the first and load 2 instead of 0.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\SystemCertificates\\ROOT");
        if (c.withCa1)
            addTo(true, ca1->cert);
        if (c.withCa2)
            addTo(true, ca2->cert);
        if (c.withOtherL)
            addTo(true, otherL->cert);
        ZorMSCertStoreHandler handler({kCa1, kCa2});
        EXPECT_EQ(static_cast<int>(handler.caCertificates().size()), c.loaded);
    }
}

TEST_F(StoreHandler, CaLookupComparesTheWholeNameWithoutRegardToCase)
{
    addTo(true, ca1->cert);
    // Present in the store on purpose: its lookup must fail because the name is not in the
    // handler's list, not because the certificate is absent.
    addTo(true, otherL->cert);
    ZorMSCertStoreHandler handler({kCa1, kCa2});
    struct Case {
        std::string dn;
        bool found;
    };
    // The trailing space shows that a name which merely begins with a supported one is refused.
    const Case cases[] = {
        {kCa1, true},
        {"/C=BE/L=zorvak/O=CA/CN=ZORVAK Certification Authority", true},
        {kCa1 + " ", false},
        {"/C=BE/L=ELSEWHERE/O=CA/CN=Zorvak Certification Authority", false}, // not a supported name
        {kCa2, false}, // supported, not in the store
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        ZorvakCertificate out;
        EXPECT_EQ(handler.getCACertificate(c.dn, out), c.found);
        if (c.found) {
            std::string subject;
            out.getSubjectName(subject);
            // The subject comes from the certificate found, so a request in other letter case
            // still yields the spelling of kCa1.
            EXPECT_EQ(subject, kCa1);
        }
    }
}

TEST_F(StoreHandler, OnlyCertificatesSignedByASupportedCaAreIndexed)
{
    addTo(true, ca1->cert);
    const pki::Certificate genuine = user(*ca1, "800044906331");
    const pki::Certificate forged = user(*lookAlike, "800044906349"); // same issuer name, other key
    const pki::Certificate noCardId = user(*ca1, std::nullopt);
    const pki::Certificate foreign = user(*otherL, "800044906356");
    for (const auto* c : {&genuine, &forged, &noCardId, &foreign})
        addTo(false, *c);

    ZorMSCertStoreHandler handler({kCa1, kCa2});
    ASSERT_TRUE(handler.retrieveZorvakUserCertificates());
    struct Case {
        const char* cardId;
        bool found;
    };
    for (const Case& c : {Case{"800044906331", true}, Case{"800044906349", false}, Case{"800044906356", false}}) {
        SCOPED_TRACE(c.cardId);
        EXPECT_EQ(handler.hasCertificateForCardId(c.cardId), c.found);
        ZorvakCertificate out;
        EXPECT_EQ(handler.getUserCertificateByCardId(c.cardId, out), c.found);
    }
    std::vector<ZorvakCertificate> all;
    EXPECT_TRUE(handler.getAllUserCertificates(all));
    // Of the four certificates in MY only genuine counts: forged fails against the key of ca1,
    // foreign has an unsupported issuer, and noCardId is left out although ca1 signed it.
    ASSERT_EQ(all.size(), 1u);
    ZorvakCertificate bySerial;
    EXPECT_TRUE(handler.getCertificate(serialOf(genuine), bySerial));
    EXPECT_FALSE(handler.getCertificate(serialOf(noCardId), bySerial));

    ZorvakCertificate caOut;
    ASSERT_TRUE(handler.getCACertificateForCardId("800044906331", caOut));
    EXPECT_TRUE(wrap(genuine).isIssuedBy(caOut));
    EXPECT_FALSE(handler.getCACertificateForCardId("800044906349", caOut));

    // Two certificates of one card: both are kept by serial, the card points to one of them.
    const pki::Certificate renewed = user(*ca1, "800044906331");
    addTo(false, renewed);
    // The index does not follow the store by itself in this test; renewed is looked up after a
    // second retrieval. The total must then be 2, so genuine is not counted twice.
    ASSERT_TRUE(handler.retrieveZorvakUserCertificates());
    all.clear();
    handler.getAllUserCertificates(all);
    EXPECT_EQ(all.size(), 2u);
    ZorvakCertificate current;
    ASSERT_TRUE(handler.getUserCertificateByCardId("800044906331", current));
    std::string serial;
    current.getCertificateSerialNumber(serial);
    EXPECT_TRUE(serial == serialOf(genuine) || serial == serialOf(renewed));

    // Removal works once per certificate: the second call finds nothing and returns false, as does
    // a call with an empty certificate.
    EXPECT_TRUE(handler.removeCertificate(wrap(renewed)));
    EXPECT_FALSE(handler.removeCertificate(wrap(renewed)));
    EXPECT_FALSE(handler.getCertificate(serialOf(renewed), bySerial));
    EXPECT_FALSE(handler.removeCertificate(ZorvakCertificate()));
}

TEST_F(StoreHandler, StoredCertificatesNameTheCardsContainerAndProvider)
{
    addTo(true, ca1->cert);
    ZorMSCertStoreHandler handler({kCa1, kCa2});
    struct Case {
        const char* what;
        pki::Certificate cert;
        bool stored;
        std::u16string container;
    };
    // The card id wins over the user id: the first case also carries 1234567890123, yet its
    // container is 800044906331. A card id does not make up for an empty CommonName.
    const Case cases[] = {
        {"card id", user(*ca1, "800044906331"), true, u"800044906331"},
        {"no card id: the subject's user id", user(*ca1, std::nullopt, "Zo\xc3\xab", "9876543210987"), true,
         u"9876543210987"},
        {"neither", user(*ca1, std::nullopt, "Nobody", std::nullopt), false, u""},
        {"no CommonName", user(*ca1, "800044906364", ""), false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted afresh for each case, so a refused certificate must leave MY unchanged and a
        // stored one must add exactly one.
        const int before = countInMy();
        const pki::Bytes der = c.cert.der();
        EXPECT_EQ(handler.storeCertificateInStore(der.data(), der.size(), 1), c.stored);
        EXPECT_EQ(countInMy(), before + (c.stored ? 1 : 0));
        if (!c.stored)
            continue;
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        // The search matches on issuer and serial number taken from this context's pCertInfo, so
        // the probe has to stay alive until the search is done.
        PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, probe->pCertInfo, nullptr);
        ASSERT_NE(found, nullptr);
        DWORD size = 0;
        // The first call only asks for the size, and the second fills a buffer of that size.
        ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<BYTE> buffer(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        // The name pointers in the structure point into the same buffer, so buffer must outlive
        // every use of info.
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        EXPECT_EQ(std::u16string(info->pwszContainerName), c.container);
        EXPECT_EQ(std::u16string(info->pwszProvName), u"Zorvak SC Cryptographic Provider 1");
        EXPECT_EQ(info->dwProvType, 1u);
        EXPECT_EQ(info->dwKeySpec, 1u);
        CertFreeCertificateContext(found);
        CertFreeCertificateContext(probe);
        CertCloseStore(store, 0);

        // Takes the certificate out again, which brings the count back to its value before the
        // case; a repeated removal reports false.
        EXPECT_TRUE(handler.removeCertificateFromStore(wrap(c.cert)));
        EXPECT_EQ(countInMy(), before);
        EXPECT_FALSE(handler.removeCertificateFromStore(wrap(c.cert))); // no longer there
    }
    EXPECT_FALSE(handler.removeCertificateFromStore(ZorvakCertificate()));
}

} // namespace
