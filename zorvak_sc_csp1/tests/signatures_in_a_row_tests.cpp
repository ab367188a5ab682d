// Signatures in a row on one context: what the provider keeps from one signature to the next
// (chain checks, look-ups of the card's certificate, the parameter set's check) must give way to
// whatever changed in between: the trusted and distrusted certificates, the user's store, the
// card in the reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card_fixture.h"
#include "testbed/services/machine_registration.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/wincrypt.h"

using namespace win;
using namespace csp_test;

namespace {

constexpr DWORD kSecCertUnknown = 0x80090327;

void addToStore(DWORD location, const char* name, const Bytes& der)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << std::hex << GetLastError();
    CertCloseStore(store, 0);
}

void removeFromStore(DWORD location, const char* name, const Bytes& der)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, cert->pCertInfo, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
}

class SignaturesInARow : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        // Help pages of refusals open nothing.
        setShellExecuteHook([](const ShellRequest&) -> DWORD { return 0; });
    }
    void TearDown() override
    {
        setShellExecuteHook({});
        CardTest::TearDown();
    }

    /// Signs a SHA-256 hash of `data` on the PIN pad: 0 with a signature the card's certificate
    /// verifies, else the error.
    DWORD signOnPinPad(HCRYPTPROV prov, const Bytes& data)
    {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash))
            return GetLastError();
        DWORD rc = 0;
        Bytes signature;
        keypad("pin 123456");
        if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0))
            rc = GetLastError();
        else
            rc = signHash(hash, signature);
        CryptDestroyHash(hash);
        if (rc == 0 && !opensslVerifies(signature, sha256Of(data), "SHA256"))
            rc = NTE_BAD_SIGNATURE;
        return rc;
    }
};

TEST_F(SignaturesInARow, AChangeOfTheStoresBetweenTwoSignaturesIsSeenByTheSecond)
{
    // Every change makes the second signature fail with the code that the first signature on a
    // context of a new process gets after the same change: a CA the machine no longer trusts
    // leaves the card without a usable key set, a certificate it no longer has or trusts leaves
    // the card without a certificate.
    struct Case {
        const char* what;
        std::function<void()> change;
        DWORD expected;
    } cases[] = {
        {"the card's CA distrusted by the machine",
         [this] { addToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "Disallowed", m_caCert.der()); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"the card's CA distrusted by the user",
         [this] { addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "Disallowed", m_caCert.der()); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"the card's certificate distrusted",
         [this] { addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "Disallowed", m_userCert.der()); },
         kSecCertUnknown},
        {"the card's certificate removed from the user's store",
         [this] { removeFromStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", m_userCert.der()); }, kSecCertUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeCard(1024);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        ASSERT_EQ(signOnPinPad(prov, pattern(40)), 0u);
        c.change();
        EXPECT_EQ(signOnPinPad(prov, pattern(41)), c.expected) << std::hex << "signed on what the stores no "
                                                                              "longer hold, or failed for another reason";
        // The next case starts on stores of its own: the change is taken back and the card out.
        for (const char* store : {"Disallowed"}) {
            for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
                HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, store);
                PCCERT_CONTEXT cert = nullptr;
                while (s && (cert = CertEnumCertificatesInStore(s, nullptr)) != nullptr)
                    CertDeleteCertificateFromStore(cert);
                if (s)
                    CertCloseStore(s, 0);
            }
        }
        removeCard();
    }
}

TEST_F(SignaturesInARow, TheCardsCaCertificateReplacedInTheTrustedRootsIsTheOneUsed)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    ASSERT_EQ(signOnPinPad(prov, pattern(70)), 0u);
    // The CA's certificate renewed on its key: the old one leaves the trusted roots.
    testbed::pki::CertSpec caSpec;
    caSpec.commonName = "Zorvak Test Card CA";
    caSpec.ca = true;
    caSpec.cardIdInSubject = false;
    caSpec.zorInfo = testbed::pki::ZorInfo{std::string("V:K:C:1:rest"), std::string("CA000001"), std::string("CA000001")};
    caSpec.serial = 4242;
    const testbed::pki::Certificate renewed = testbed::pki::issue(caSpec, m_caKey);
    ASSERT_NE(renewed.der(), m_caCert.der());
    addToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", renewed.der());
    removeFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", m_caCert.der());
    EXPECT_EQ(signOnPinPad(prov, pattern(71)), 0u) << "the old CA certificate, no longer trusted, was used";
}

/// A value of the card's stored parameter set (HKCU, the machine's environment "Prod").
std::string parameterValue(const char* name)
{
    const std::string path = std::string("Software\\Zorvak\\KRN\\GetCertificate\\Prod\\") + kCardId;
    char text[16384] = {};
    DWORD size = sizeof text;
    if (RegGetValueA(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return {};
    return text;
}

void setParameterValue(const char* name, const std::string& value)
{
    const std::string path = std::string("Software\\Zorvak\\KRN\\GetCertificate\\Prod\\") + kCardId;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(SignaturesInARow, AParameterSetChangedInTheRegistryIsCheckedAgain)
{
    // Each set stored between two signatures has a signature that does not hold; the second
    // signature is refused as a first one on that set is.
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"the list of another set under the stored signature",
         [this] {
             const std::string signature = parameterValue("ParamSignature");
             storeParameterSet("KRNFlag=0", "Zorvak ZUZ8201 PIN Pad");
             setParameterValue("ParamSignature", signature);
         }},
        {"a signature with one character changed",
         [] {
             std::string signature = parameterValue("ParamSignature");
             signature[signature.size() / 2] = signature[signature.size() / 2] == 'A' ? 'B' : 'A';
             setParameterValue("ParamSignature", signature);
         }},
        {"the signer's certificate of another signer",
         [this] {
             const std::string signer = parameterValue("ParamCert");
             m_parameterSigner = testbed::services::issueParameterSigner(m_caCert, m_caKey);
             storeParameterSet("KRNFlag=0", "");
             ASSERT_NE(parameterValue("ParamCert"), signer);
             const std::string list = parameterValue("ParamList");
             const std::string signature = parameterValue("ParamSignature");
             setParameterValue("ParamCert", signer);
             ASSERT_EQ(parameterValue("ParamList"), list);
             ASSERT_EQ(parameterValue("ParamSignature"), signature);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeCard(1024);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        ASSERT_FALSE(parameterValue("ParamList").empty());
        ASSERT_EQ(signOnPinPad(prov, pattern(60)), 0u);
        c.change();
        EXPECT_NE(signOnPinPad(prov, pattern(61)), 0u) << "signed under a parameter set that does not verify";
        removeCard();
    }
}

TEST_F(SignaturesInARow, AnotherCardInTheSameReaderIsReadAndCheckedAsItsOwn)
{
    struct Case {
        const char* what;
        bool caTrusted; // the second card's CA in the machine's trusted roots
    } cases[] = {
        {"a card of a trusted CA signs with its own key", true},
        {"a card of a CA no longer trusted is refused", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeCard(1024);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        ASSERT_EQ(signOnPinPad(prov, pattern(50)), 0u);
        const Bytes firstCa = m_caCert.der();
        const Bytes firstCertificate = m_userCert.der();
        removeCard();

        // Another card of the same card id and container, under a CA and key of its own, with a
        // chip of its own.
        m_cardSpec.serialNumber = static_cast<std::uint16_t>(m_cardSpec.serialNumber + 1);
        makeCard(1024);
        if (!c.caTrusted)
            removeFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", m_caCert.der());
        const DWORD rc = signOnPinPad(prov, pattern(51));
        if (c.caTrusted)
            EXPECT_EQ(rc, 0u) << std::hex << rc; // verified with the second card's certificate
        else
            EXPECT_NE(rc, 0u);
        removeFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", firstCa);
        removeFromStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", firstCertificate);
        removeCard();
    }
}

} // namespace
