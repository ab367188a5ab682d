// The chain engine and the chain policies on a test hierarchy made at test time.
#include <gtest/gtest.h>

#include "test_pki.h"
#include "win/testing/private_machine.h"
#include "win/time.h"
#include "win/wincrypt.h"

using namespace win;
using namespace crypttest;

namespace {

// The serial number keeps the default of CertSpec. Tests that need another set it afterwards: 2
// for the issuing CA, 3 for its cross certificate.
CertSpec caSpec(const std::string& cn, int pathLen = -1)
{
    CertSpec s;
    s.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    s.ca = true;
    s.pathLen = pathLen;
    return s;
}

// Leaves start with serial number 100; a test that needs a different one overrides it, as "End
// Entity" does with 101.
CertSpec leafSpec(const std::string& cn)
{
    CertSpec s;
    s.subject = {{"C", "BE"}, {"CN", cn}};
    s.serial = 100;
    return s;
}

// An index of -1 means that no single chain or element is to blame. Success is 0, -1, -1; a
// partial chain is 0, -1; a fault in the leaf's issuer is 0, 1.
struct PolicyResult {
    DWORD error;
    LONG chain;
    LONG element;
};

// Makes a fresh root, issuing CA and leaf for each test. In the chains built from them, element 0
// is the leaf, 1 the issuing CA and 2 the root. Nothing is trusted until the test puts
// certificates into stores.
class Chains : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        root = makeRoot(caSpec("Test Root"));
        CertSpec is = caSpec("Test Issuing CA");
        is.serial = 2;
        intermediate = issue(root, is);
        leaf = issue(intermediate, leafSpec("Leaf"));
    }

    // Separate from SetUp because MachineEngineSeesOnlyTheMachineRoots places the same
    // certificates differently.
    void install()
    {
        addToStore(root, "ROOT");
        addToStore(intermediate, "CA");
    }

    // The caller frees the returned chain. The leaf's context can be freed here because the chain
    // keeps its own reference. A null `when` means the current time.
    PCCERT_CHAIN_CONTEXT chainOf(const Cert& c, DWORD flags = 0, const FILETIME* when = nullptr,
                                 HCERTCHAINENGINE engine = HCCE_CURRENT_USER, PCERT_CHAIN_PARA para = nullptr)
    {
        PCCERT_CONTEXT ctx = c.context();
        // Requests no usage, so purposes play no part unless a test passes its own parameters.
        CERT_CHAIN_PARA defaultPara{sizeof(CERT_CHAIN_PARA), {}};
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(CertGetCertificateChain(engine, ctx, when, nullptr, para ? para : &defaultPara, flags, nullptr, &chain));
        CertFreeCertificateContext(ctx);
        return chain;
    }

    PolicyResult policy(PCCERT_CHAIN_CONTEXT chain, LPCSTR oid = CERT_CHAIN_POLICY_BASE, DWORD flags = 0,
                        void* extra = nullptr)
    {
        CERT_CHAIN_POLICY_PARA para{sizeof para, flags, extra};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        // The call returns TRUE even when the policy is not met; the verdict is in status.dwError.
        // The expectation therefore only guards against a call that could not be carried out.
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(oid, chain, &para, &status));
        return {status.dwError, status.lChainIndex, status.lElementIndex};
    }

    // For tests that need just the verdict: builds the chain, applies the base policy and frees
    // the chain.
    PolicyResult check(const Cert& c, DWORD policyFlags = 0, const FILETIME* when = nullptr)
    {
        PCCERT_CHAIN_CONTEXT chain = chainOf(c, 0, when);
        PolicyResult r = policy(chain, CERT_CHAIN_POLICY_BASE, policyFlags);
        CertFreeCertificateChain(chain);
        return r;
    }

    Cert root, intermediate, leaf;
};

// The text names the case in a failure message, since the line reported lies in this helper for
// every caller.
void expectPolicy(const PolicyResult& r, DWORD error, LONG chain, LONG element, const char* what)
{
    EXPECT_EQ(error, r.error) << what << std::hex << " got 0x" << r.error;
    EXPECT_EQ(chain, r.chain) << what;
    EXPECT_EQ(element, r.element) << what;
}

} // namespace

TEST_F(Chains, TrustedChainOfThree)
{
    install();
    PCCERT_CHAIN_CONTEXT chain = chainOf(leaf);
    // Assertions rather than expectations, because the lines below index into the chain and its
    // elements.
    ASSERT_EQ(1u, chain->cChain);
    PCERT_SIMPLE_CHAIN sc = chain->rgpChain[0];
    ASSERT_EQ(3u, sc->cElement);
    EXPECT_EQ(CERT_TRUST_NO_ERROR, chain->TrustStatus.dwErrorStatus);
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(CERT_TRUST_NO_ERROR, sc->rgpElement[i]->TrustStatus.dwErrorStatus) << i;
        EXPECT_TRUE(sc->rgpElement[i]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_PREFERRED_ISSUER) << i;
    }
    // issuers found through the authority key identifier; the root has none
    EXPECT_TRUE(sc->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_EXACT_MATCH_ISSUER);
    EXPECT_TRUE(sc->rgpElement[1]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_EXACT_MATCH_ISSUER);
    EXPECT_TRUE(sc->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_NAME_MATCH_ISSUER);
    EXPECT_TRUE(sc->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_FALSE(sc->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    char name[64];
    CertGetNameStringA(sc->rgpElement[1]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    EXPECT_STREQ("Test Issuing CA", name);
    expectPolicy(policy(chain), 0, -1, -1, "trusted");
    // Duplicating adds a reference, so the elements must still be readable after the first free.
    // The second free releases the chain.
    PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(chain);
    CertFreeCertificateChain(chain);
    EXPECT_EQ(3u, dup->rgpChain[0]->cElement);
    CertFreeCertificateChain(dup);
}

TEST_F(Chains, ExpiredElementAndTheClock)
{
    CertSpec is = caSpec("Old Issuing CA");
    // Only the issuing CA ends in 2021. Its root and leaf are still valid in 2026, so the error
    // has to point at element 1.
    is.notAfter = utc(2021, 1, 1);
    Cert oldIntermediate = issue(root, is);
    Cert oldLeaf = issue(oldIntermediate, leafSpec("Leaf Under Old"));
    install();
    addToStore(oldIntermediate, "CA");
    ManualClock clock;
    clock.setFileTime(fileTimeToU64(fileTime(2026, 6, 1)));
    // A fixed clock keeps the results the same whatever the real date is.
    setClock(&clock);
    expectPolicy(check(oldLeaf), CERT_E_EXPIRED, 0, 1, "expired intermediate");
    expectPolicy(check(oldLeaf, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG), 0, -1, -1, "ignored");
    FILETIME early = fileTime(2020, 6, 1);
    // The time passed in wins over the clock: in June 2020 the old CA was still valid, although
    // the clock says 2026.
    expectPolicy(check(oldLeaf, 0, &early), 0, -1, -1, "at a time when it was valid");
    expectPolicy(check(leaf), 0, -1, -1, "valid now");
    clock.setFileTime(fileTimeToU64(fileTime(2041, 1, 1)));
    // In 2041 all three elements are out of date, and the lowest index is the one reported.
    expectPolicy(check(leaf), CERT_E_EXPIRED, 0, 0, "all expired: the end certificate is named");
    // The clock is a local variable of this test, so it must be taken out before it goes out of
    // scope.
    setClock(nullptr);
}

TEST_F(Chains, PolicyErrorsAndTheirIndexes)
{
    // a certificate that names the issuing CA but was signed by another key
    Cert impostor = makeRoot(caSpec("Test Issuing CA"));
    // The installed CA has the same name as the impostor but another key. It is found as the
    // issuer, and the signature of element 0 then fails.
    Cert forged = issue(impostor, leafSpec("Forged"));
    // a certificate issued by an end certificate (basic constraints without cA)
    CertSpec endSpec = leafSpec("End Entity");
    endSpec.serial = 101;
    // An empty sequence leaves cA at its default of false.
    endSpec.extensions = {{szOID_BASIC_CONSTRAINTS2, Bytes{0x30, 0x00}}};
    Cert endEntity = issue(intermediate, endSpec);
    Cert underLeaf = issue(endEntity, leafSpec("Under Leaf"));
    // a hierarchy whose root is nowhere trusted
    Cert strangeRoot = makeRoot(caSpec("Strange Root"));
    Cert strangeLeaf = issue(strangeRoot, leafSpec("Strange Leaf"));
    // an issuer that is nowhere to be found
    Cert orphanIssuer = makeRoot(caSpec("Missing CA"));
    Cert orphan = issue(orphanIssuer, leafSpec("Orphan"));
    install();
    // In the CA store the strange root can be found but is not trusted, which gives an untrusted
    // root. The issuer of "Orphan" goes into no store, which gives a partial chain instead.
    addToStore(strangeRoot, "CA");
    // The end certificate must be findable too, or "Under Leaf" would fail as a partial chain
    // before its issuer's constraints mattered.
    addToStore(endEntity, "CA");

    expectPolicy(check(forged), TRUST_E_CERT_SIGNATURE, 0, 0, "wrong issuer");
    expectPolicy(check(strangeLeaf), CERT_E_UNTRUSTEDROOT, 0, 1, "untrusted root");
    expectPolicy(check(strangeLeaf, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG), 0, -1, -1, "unknown CA allowed");
    // The missing issuer has no element in the chain, so no element index can be given.
    expectPolicy(check(orphan), CERT_E_CHAINING, 0, -1, "partial chain");
    expectPolicy(check(underLeaf), TRUST_E_BASIC_CONSTRAINTS, 0, 1, "end certificate as issuer");

    PCCERT_CHAIN_CONTEXT chain = chainOf(orphan);
    EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(1u, chain->rgpChain[0]->cElement);
    CertFreeCertificateChain(chain);

    // Comes last because it spoils the good chain for the rest of the test. The CA is still in the
    // CA store, so this shows that distrust outweighs a trusted root.
    addToStore(intermediate, "Disallowed");
    expectPolicy(check(leaf), TRUST_E_EXPLICIT_DISTRUST, 0, 1, "distrusted intermediate");
}

TEST_F(Chains, LowerQualityChains)
{
    // the issuing CA's key is certified twice: by the trusted root and by an untrusted one
    Cert otherRoot = makeRoot(caSpec("Other Root"));
    CertSpec cross = caSpec("Test Issuing CA");
    cross.serial = 3;
    // Both CA certificates hold the same name and key, so the leaf's signature fits either one and
    // two complete chains exist.
    Cert crossCert = issueForKey(otherRoot, intermediate, cross);
    install();
    addToStore(otherRoot, "CA");
    addToStore(crossCert, "CA");

    PCCERT_CHAIN_CONTEXT chain = chainOf(leaf, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS);
    EXPECT_EQ(CERT_TRUST_NO_ERROR, chain->TrustStatus.dwErrorStatus);
    ASSERT_EQ(1u, chain->cLowerQualityChainContext);
    // Belongs to the main chain context and goes away with it, so it is not freed separately.
    PCCERT_CHAIN_CONTEXT lower = chain->rgpLowerQualityChainContext[0];
    EXPECT_TRUE(lower->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT);
    // Element 2 is the other root: leaf 0, cross certificate 1, root 2.
    expectPolicy(policy(lower), CERT_E_UNTRUSTEDROOT, 0, 2, "lower-quality chain");
    CertFreeCertificateChain(chain);

    // Without the flag the same two chains exist, but only the best one is returned.
    chain = chainOf(leaf);
    EXPECT_EQ(0u, chain->cLowerQualityChainContext);
    CertFreeCertificateChain(chain);
}

TEST_F(Chains, MachineEngineSeesOnlyTheMachineRoots)
{
    addToStore(root, "ROOT");           // the user's root store
    // The issuing CA goes into the machine's store, so the machine engine finds it and is missing
    // just the root.
    addToStore(intermediate, "CA", true);
    PCCERT_CHAIN_CONTEXT chain = chainOf(leaf, 0, nullptr, HCCE_LOCAL_MACHINE);
    expectPolicy(policy(chain), CERT_E_CHAINING, 0, -1, "machine engine: the user's root is out of sight");
    CertFreeCertificateChain(chain);
    expectPolicy(check(leaf), 0, -1, -1, "user engine");

    Cert other = makeRoot(caSpec("Machine Root"));
    Cert otherLeaf = issue(other, leafSpec("Machine Leaf"));
    addToStore(other, "ROOT", true);
    expectPolicy(check(otherLeaf), 0, -1, -1, "user view includes the machine's roots");
}

TEST_F(Chains, RequestedUsage)
{
    CertSpec s = leafSpec("Server");
    s.eku = {"serverAuth"};
    Cert server = issue(intermediate, s);
    install();
    LPSTR codeSigning = const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING);
    // Asks for one purpose, code signing. The mismatch is recorded while the chain is built, and
    // the base policy then reports it.
    CERT_CHAIN_PARA para{sizeof para, {USAGE_MATCH_TYPE_AND, {1, &codeSigning}}};
    PCCERT_CHAIN_CONTEXT chain = chainOf(server, 0, nullptr, HCCE_CURRENT_USER, &para);
    expectPolicy(policy(chain), CERT_E_WRONG_USAGE, 0, 0, "code signing asked of a server certificate");
    CertFreeCertificateChain(chain);
    chain = chainOf(leaf, 0, nullptr, HCCE_CURRENT_USER, &para); // no purposes named: any
    expectPolicy(policy(chain), 0, -1, -1, "no purposes");
    CertFreeCertificateChain(chain);
}

TEST_F(Chains, SslServerNames)
{
    CertSpec s = leafSpec("Server");
    // The wildcard stands for exactly one label: x.api.example.be matches, while
    // a.b.api.example.be and api.example.be do not.
    s.dnsNames = {"www.example.be", "*.api.example.be"};
    s.eku = {"serverAuth"};
    Cert server = issue(intermediate, s);
    // Has no DNS names, so its common name is what the host is compared with.
    Cert byCommonName = issue(intermediate, leafSpec("cn.example.be"));
    CertSpec c = leafSpec("client.example.be");
    c.eku = {"clientAuth"};
    Cert client = issue(intermediate, c);
    install();

    struct Case {
        const Cert* cert;
        const char16_t* host;
        DWORD checks;
        DWORD error;
    };
    // Each ignore flag is paired with the same kind of failure without it, so the flag is shown to
    // be what makes the case pass.
    const Case cases[] = {
        {&server, u"www.example.be", 0, 0},
        {&server, u"WWW.Example.BE", 0, 0},
        {&server, u"x.api.example.be", 0, 0},
        {&server, u"a.b.api.example.be", 0, CERT_E_CN_NO_MATCH},
        {&server, u"api.example.be", 0, CERT_E_CN_NO_MATCH},
        {&server, u"Server", 0, CERT_E_CN_NO_MATCH}, // the common name does not count beside DNS names
        {&server, u"other.be", SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
        {&byCommonName, u"cn.example.be", 0, 0},
        {&byCommonName, u"xcn.example.be", 0, CERT_E_CN_NO_MATCH},
        {&client, u"client.example.be", 0, CERT_E_WRONG_USAGE},
        {&client, u"client.example.be", SECURITY_FLAG_IGNORE_WRONG_USAGE, 0},
    };
    for (const auto& k : cases) {
        PCCERT_CHAIN_CONTEXT chain = chainOf(*k.cert);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, k.checks, const_cast<WCHAR*>(k.host)};
        PolicyResult r = policy(chain, CERT_CHAIN_POLICY_SSL, 0, &ssl);
        // The host is narrowed character by character for the message, which works because the
        // names are plain ASCII.
        EXPECT_EQ(k.error, r.error) << std::string(k.host, k.host + std::char_traits<char16_t>::length(k.host));
        // Name and purpose faults both lie with the end certificate, hence element 0 of chain 0.
        if (k.error) {
            EXPECT_EQ(0, r.chain);
            EXPECT_EQ(0, r.element);
        }
        CertFreeCertificateChain(chain);
    }

    // an untrusted root fails the SSL policy unless the unknown CA is accepted
    Cert strangeRoot = makeRoot(caSpec("Strange Root"));
    CertSpec ss = leafSpec("Strange");
    ss.dnsNames = {"strange.be"};
    Cert strange = issue(strangeRoot, ss);
    // Makes the root findable, so that the failure is an untrusted root and not a partial chain.
    addToStore(strangeRoot, "CA");
    PCCERT_CHAIN_CONTEXT chain = chainOf(strange);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, 0, const_cast<WCHAR*>(u"strange.be")};
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), policy(chain, CERT_CHAIN_POLICY_SSL, 0, &ssl).error);
    // The same chain is judged again with only the flag changed, so the flag alone explains the
    // different result.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    EXPECT_EQ(0u, policy(chain, CERT_CHAIN_POLICY_SSL, 0, &ssl).error);
    CertFreeCertificateChain(chain);
}
