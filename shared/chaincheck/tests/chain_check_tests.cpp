// The chain check with the maker's rules over the chain engine, on hierarchies of the test PKI
// made at test time, and the parsing of the maker's extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/pki/pki.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"
#include "zorvak/chain_check.h"

using namespace win;
namespace pki = testbed::pki;

namespace {

// Filled by collect through kLog and searched by logged. The ChainCheck fixture empties it before
// each of its tests, so a match can't come from an earlier one.
std::vector<std::string> g_lines;

// Puts the level in front of the text, as in "1 message", so a search may cover the level too.
void collect(ULONGLONG, const char* text, LONG level)
{
    g_lines.push_back(std::to_string(level) + " " + text);
}

const LogCallback kLog{collect, 0};

// Matches any part of any collected line, so tests can leave out the variable parts, such as
// serial numbers and return codes.
bool logged(const std::string& part)
{
    for (const auto& line : g_lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Puts a certificate into a system store of the current user, where the chain engine looks: "ROOT"
// makes it a trusted root, "CA" offers it as an intermediate. A failed ASSERT ends just this
// helper, and the calling test goes on, already marked as failed.
void addToStore(const pki::Certificate& cert, const char* store)
{
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    ASSERT_NE(s, nullptr);
    auto der = cert.der();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(s, 0);
}

// With no ownerAlgo the certificate gets no ZorInfo at all, which is how the tests make a public
// certificate. Otherwise the second and third elements are fixed texts that the record test
// compares against.
pki::CertSpec spec(const std::string& cn, bool ca, std::optional<std::string> ownerAlgo)
{
    pki::CertSpec s;
    s.commonName = cn;
    s.ca = ca;
    s.cardIdInSubject = false;
    if (ownerAlgo) {
        s.zorInfo = pki::ZorInfo{*ownerAlgo, std::string("CAUSER01"), std::string("SUBJECT01")};
    }
    return s;
}

// Builds the expected key in the form VerifyCertificate takes. The record starts zeroed, as in
// DecodeRsaPublicKey, so the bytes past each length are defined.
RsaPublicKeyRecord keyRecord(const pki::Key& key)
{
    RsaPublicKeyRecord r{};
    auto modulus = key.modulus();
    r.modulusLength = static_cast<WORD>(modulus.size());
    std::memcpy(r.modulus, modulus.data(), modulus.size());
    auto exponent = key.exponent();
    r.exponentLength = static_cast<WORD>(exponent.size());
    std::memcpy(r.exponent, exponent.data(), exponent.size());
    return r;
}

// Keys are made once per process: each test case runs in a process of its own.
struct Keys {
    pki::Key root = pki::Key::generateRsa(2048);
    pki::Key inter = pki::Key::generateRsa(1024);
    pki::Key inter2 = pki::Key::generateRsa(1024);
    pki::Key user = pki::Key::generateRsa(1024);
    pki::Key other = pki::Key::generateRsa(1024);
};
// The static is built on the first call, so tests that need no key don't pay for generating five
// of them.
Keys& keys()
{
    static Keys k;
    return k;
}

class ChainCheck : public win::testing::MachineTest {
protected:
    void SetUp() override { g_lines.clear(); }

    // Runs VerifyCertificate with kLog and without a provider context or a place for an imported
    // key, so the result comes from the checks alone. The DER copy is a local that outlives the
    // call.
    DWORD verify(const pki::Certificate& cert, const RsaPublicKeyRecord* expected, DWORD* flag = nullptr,
                 bool skip = false, CertInfoRecord* info = nullptr)
    {
        auto der = cert.der();
        return VerifyCertificate(&kLog, der.data(), static_cast<DWORD>(der.size()), skip, expected, 0, nullptr, flag,
                                 info);
    }
};

// Each value other than Good changes one thing in the chain or the expected key that the test
// below builds, so a failure can be put down to that change.
enum class Case { Good, IntermediateC, RootNotC, Revoked, FourElements, MissingCardCa, Expired, EndHoldsRoot };

// One row of the table: the change to make, the result it must give and a part of a log line that
// must appear. A null line skips the log check.
struct ChainCase {
    const char* name;
    Case kind;
    DWORD expected;
    const char* line;
};

class ChainRules : public ChainCheck, public ::testing::WithParamInterface<ChainCase> {};

// Builds root, intermediate and end certificate, each signed by the one before, and checks the
// result code together with the log line. Several rows share a code, such as CERT_E_ROLE, and the
// line tells which rule gave it.
TEST_P(ChainRules, MakersRulesOverTheChainEngine)
{
    const ChainCase& c = GetParam();
    Keys& k = keys();
    // The third part of owner_algo_param is the user type that the rules read: 'C' for the root
    // and 'X' for the intermediate in a good chain.
    char rootType = c.kind == Case::RootNotC ? 'X' : 'C';
    pki::Certificate root = pki::issue(spec("Zorvak Test Root", true, pki::ownerAlgoParam('A', '1', rootType, '1', "ROOT")), k.root);
    addToStore(root, "ROOT");
    char interType = c.kind == Case::IntermediateC ? 'C' : 'X';
    pki::Certificate inter =
        pki::issue(spec("Zorvak Test Card CA", true, pki::ownerAlgoParam('A', '1', interType, '1', "CA")), k.inter,
                   &root, &k.root);
    addToStore(inter, "CA");
    const pki::Certificate* issuer = &inter;
    const pki::Key* issuerKey = &k.inter;
    pki::Certificate inter2;
    // A second intermediate makes the chain user, sub CA, card CA, root: four elements, where the
    // good chain has three.
    if (c.kind == Case::FourElements) {
        inter2 = pki::issue(spec("Zorvak Test Sub CA", true, pki::ownerAlgoParam('A', '1', 'X', '1', "SUB")), k.inter2,
                            &inter, &k.inter);
        addToStore(inter2, "CA");
        issuer = &inter2;
        issuerKey = &k.inter2;
    }
    // The 'R' in first place marks the certificate itself as revoked; no revocation list takes
    // part here.
    pki::CertSpec userSpec =
        spec("Test User", false, pki::ownerAlgoParam(c.kind == Case::Revoked ? 'R' : 'A', '1', 'D', '1', "USER"));
    // Both ends of the validity lie in the past, from ten days ago to one day ago (86400 seconds),
    // so the certificate was valid once and is no longer.
    if (c.kind == Case::Expired) {
        userSpec.notBefore = -10 * 86400;
        userSpec.notAfter = -86400;
    }
    pki::Certificate user;
    // The root signs this one directly, so the chain has two elements, and the end certificate
    // carries the 'C' type of a root. The intermediate is still in the store but is not part of
    // the chain.
    if (c.kind == Case::EndHoldsRoot) {
        userSpec = spec("Second Root Key", true, pki::ownerAlgoParam('A', '1', 'C', '1', "TWO"));
        user = pki::issue(userSpec, k.user, &root, &k.root);
    } else {
        user = pki::issue(userSpec, k.user, issuer, issuerKey);
    }

    // The other key belongs to none of the certificates made here, so looking for it in the chain
    // must fail although the chain is otherwise good.
    RsaPublicKeyRecord cardCa = keyRecord(c.kind == Case::MissingCardCa ? k.other : k.root);
    // Starts at a value the call is not expected to set, so reading 0 afterwards shows that it was
    // written. It is checked just for the rows that succeed.
    DWORD flag = 7;
    EXPECT_EQ(verify(user, &cardCa, &flag), c.expected) << c.name;
    if (c.expected == 0) {
        EXPECT_EQ(flag, 0u);
    }
    if (c.line) {
        EXPECT_TRUE(logged(c.line)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChainRules,
    ::testing::Values(
        ChainCase{"good", Case::Good, 0, "OK from CertVerifyCertificateChainPolicy for \"Test User\""},
        ChainCase{"intermediate C", Case::IntermediateC, static_cast<DWORD>(CERT_E_ROLE),
                  "The intermediate certificate has not the 'X' user type"},
        ChainCase{"root not C", Case::RootNotC, static_cast<DWORD>(CERT_E_ROLE),
                  "The root certificate has not the 'C' user type"},
        ChainCase{"revoked", Case::Revoked, static_cast<DWORD>(CERT_E_REVOKED), "The certificate has the revoked"},
        ChainCase{"four elements", Case::FourElements, static_cast<DWORD>(TRUST_E_FAIL),
                  "Unexpected intermediate authority in the verified certificate chain"},
        ChainCase{"missing card CA", Case::MissingCardCa, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
                  "CA PK not found in verified certificate chain"},
        ChainCase{"expired", Case::Expired, static_cast<DWORD>(CERT_E_EXPIRED),
                  "from CertVerifyCertificateChainPolicy"},
        ChainCase{"end certificate holds a root key", Case::EndHoldsRoot, static_cast<DWORD>(TRUST_E_FAIL),
                  "Unexpected intermediate authority"}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores, so the spaces are replaced: "root
        // not C" becomes "root_not_C". The cast is needed because isalnum is undefined for
        // negative char values.
        std::string n = info.param.name;
        for (char& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

// One certificate is both the end and the root of the chain, and it holds the card CA key itself,
// so the key search must cover the only element there is.
TEST_F(ChainCheck, SelfSignedRootAloneIsAccepted)
{
    pki::Certificate root = pki::issue(spec("Lone Root", true, pki::ownerAlgoParam('A', '1', 'C', '1', "R")), keys().root);
    addToStore(root, "ROOT");
    RsaPublicKeyRecord cardCa = keyRecord(keys().root);
    DWORD flag = 7;
    EXPECT_EQ(verify(root, &cardCa, &flag), 0u);
    EXPECT_EQ(flag, 0u);
}

// Without ZorInfo the maker's rules don't reject the chain; the result is 0 and the flag is set to
// 1 to tell the caller. Here the flag starts at 0, so the 1 must come from the call.
TEST_F(ChainCheck, PublicRootWithoutZorInfoSetsTheFlag)
{
    pki::Certificate root = pki::issue(spec("Public Root", true, std::nullopt), keys().root);
    addToStore(root, "ROOT");
    pki::Certificate server = pki::issue(spec("server.example", false, std::nullopt), keys().user, &root, &keys().root);
    DWORD flag = 0;
    EXPECT_EQ(verify(server, nullptr, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_TRUE(logged("ZorInfo extension not found in certificate with serial#"));
    // The same chain with a card CA key to find: the public root holds the key.
    RsaPublicKeyRecord cardCa = keyRecord(keys().root);
    EXPECT_EQ(verify(server, &cardCa, &flag), 0u);
}

// The root is deliberately not added to the store, the one difference from a chain that would
// pass. The exact code is left open; the test asks for a failure and a logged error.
TEST_F(ChainCheck, UntrustedRootFailsWithThePolicyError)
{
    pki::Certificate root = pki::issue(spec("Unknown Root", true, pki::ownerAlgoParam('A', '1', 'C', '1', "R")), keys().root);
    pki::Certificate user = pki::issue(spec("Test User", false, pki::ownerAlgoParam('A', '1', 'D', '1', "U")), keys().user,
                                       &root, &keys().root);
    EXPECT_NE(verify(user, nullptr), 0u);
    EXPECT_TRUE(logged("Error "));
}

// Checks the record field by field on a good certificate, then shows that one revoked certificate
// gives different codes with and without the chain check.
TEST_F(ChainCheck, CertInfoRecordIsFilledAndRevokedIsMalformedWithoutChain)
{
    pki::Certificate root = pki::issue(spec("Info Root", true, pki::ownerAlgoParam('A', '1', 'C', '1', "R")), keys().root);
    addToStore(root, "ROOT");
    // Four different letters, so that a mix-up of two positions would show in the parsed fields.
    pki::CertSpec s = spec("Info User", false, pki::ownerAlgoParam('A', 'K', 'D', 'V', "REST"));
    s.serial = 0x0102AB;
    pki::Certificate user = pki::issue(s, keys().user, &root, &keys().root);
    CertInfoRecord info;
    // Filled with a nonzero pattern, so a field left unwritten or without its terminator can't
    // pass as an empty or correct string.
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(verify(user, nullptr, nullptr, false, &info), 0u);
    // X.509 versions count from zero, so 2 is a version 3 certificate, the version that carries
    // extensions.
    EXPECT_EQ(info.version, 2);
    EXPECT_STREQ(info.serialNumber, "0102ab");
    EXPECT_STREQ(info.subjectCommonName, "Info User");
    EXPECT_STREQ(info.issuerCommonName, "Info Root");
    EXPECT_NE(std::string(info.subjectName).find("CN=Info User"), std::string::npos);
    EXPECT_STREQ(info.ownerAlgoParam, "A:K:D:V:REST");
    // The offsets are those of ParseOwnerAlgoParam: 0, 25, 26 and from 28 on. The 'V' would be at
    // 27.
    EXPECT_EQ(info.ownerAlgoParamFields[0], 'A');
    EXPECT_EQ(info.ownerAlgoParamFields[25], 'K');
    EXPECT_EQ(info.ownerAlgoParamFields[26], 'D');
    EXPECT_STREQ(info.ownerAlgoParamFields + 28, "REST");
    EXPECT_STREQ(info.zorInfoSecond, "CAUSER01");
    EXPECT_STREQ(info.zorInfoThird, "SUBJECT01");
    // Fourteen characters come before the 'Z', as many as a date and time with a four-digit year
    // take.
    EXPECT_EQ(info.validFrom[14], 'Z');
    auto modulus = keys().user.modulus();
    ASSERT_EQ(info.publicKey.modulusLength, modulus.size());
    EXPECT_EQ(0, std::memcmp(info.publicKey.modulus, modulus.data(), modulus.size()));

    pki::Certificate revoked =
        pki::issue(spec("Revoked", false, pki::ownerAlgoParam('R', '1', 'D', '1', "U")), keys().user, &root, &keys().root);
    // The same certificate twice: the chain check reports it as revoked, while the call that skips
    // the chain refuses it as malformed.
    EXPECT_EQ(verify(revoked, nullptr), static_cast<DWORD>(CERT_E_REVOKED));
    EXPECT_EQ(verify(revoked, nullptr, nullptr, true, &info), static_cast<DWORD>(CERT_E_MALFORMED));
}

// The root is trusted and would pass by itself, so the nonzero result comes from the import step.
// Asking for a key handle is what starts that step.
TEST_F(ChainCheck, FailedKeyImportIsTheResult)
{
    pki::Certificate root = pki::issue(spec("Import Root", true, pki::ownerAlgoParam('A', '1', 'C', '1', "R")), keys().root);
    addToStore(root, "ROOT");
    auto der = root.der();
    // Without a provider context the import fails and the failure is the call's result.
    HCRYPTKEY key = 0;
    EXPECT_NE(VerifyCertificate(&kLog, der.data(), static_cast<DWORD>(der.size()), false, nullptr, 0, &key, nullptr,
                                nullptr),
              0u);
    EXPECT_TRUE(logged("CryptImportPublicKeyInfo"));
}

// ---- extensions ------------------------------------------------------------------------------------

CERT_INFO* infoOf(PCCERT_CONTEXT ctx)
{
    return ctx->pCertInfo;
}

// The caller frees the context with CertFreeCertificateContext. The local DER may go at return
// because the context keeps its own copy of the encoded bytes.
PCCERT_CONTEXT contextOf(const pki::Certificate& cert)
{
    auto der = cert.der();
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

// The three sizes are the character counts of the ZorInfo elements, without a terminator.
struct ZorInfoCase {
    const char* name;
    std::size_t first, second, third;
    DWORD expected;
};

class ZorInfoBounds : public ChainCheck, public ::testing::WithParamInterface<ZorInfoCase> {};

// Checks both sides of each field's bound: a value at its limit arrives whole, and a longer one is
// refused with no byte written behind the field.
TEST_P(ZorInfoBounds, OversizeFieldsAreRefused)
{
    const ZorInfoCase& c = GetParam();
    pki::CertSpec s;
    s.commonName = "Bounds";
    s.cardIdInSubject = false;
    // The prefix "A:1:D:1:" has 8 characters, so a size of 180 adds 172 times 'r'. That rest is
    // longer than ParseOwnerAlgoParam accepts, which doesn't matter here, as the extension reader
    // copies the text without parsing it.
    std::string first = "A:1:D:1:" + std::string(c.first > 8 ? c.first - 8 : 0, 'r');
    s.zorInfo = pki::ZorInfo{first, std::string(c.second, 's'), std::string(c.third, 't')};
    pki::Certificate cert = pki::issue(s, keys().user);
    PCCERT_CONTEXT ctx = contextOf(cert);
    ASSERT_NE(ctx, nullptr);
    // Each buffer is 16 bytes longer than its field and filled with 'q', so the byte just after
    // the field shows whether a write went too far.
    std::vector<char> a(OWNER_ALGO_PARAM_SIZE + 16, 'q'), b(ZORINFO_SECOND_SIZE + 16, 'q'), t(ZORINFO_THIRD_SIZE + 16, 'q');
    DWORD rc = GetZorInfoFromCert(&kLog, infoOf(ctx), false, a.data(), b.data(), t.data());
    EXPECT_EQ(rc, c.expected) << c.name;
    // Nothing is written past a field.
    EXPECT_EQ(a[OWNER_ALGO_PARAM_SIZE], 'q');
    EXPECT_EQ(b[ZORINFO_SECOND_SIZE], 'q');
    EXPECT_EQ(t[ZORINFO_THIRD_SIZE], 'q');
    if (rc == 0) {
        EXPECT_EQ(std::strlen(a.data()), first.size());
        EXPECT_EQ(std::strlen(b.data()), c.second);
        EXPECT_EQ(std::strlen(t.data()), c.third);
    }
    CertFreeCertificateContext(ctx);
}

// The limits 180, 80 and 680 are the field sizes less the terminator. The last row goes far past
// its limit, to a length that needs the long form in the encoding.
INSTANTIATE_TEST_SUITE_P(Table, ZorInfoBounds,
                         ::testing::Values(ZorInfoCase{"all at their limits", 180, 80, 680, 0},
                                           ZorInfoCase{"first too long", 181, 10, 10,
                                                       static_cast<DWORD>(CERT_E_MALFORMED)},
                                           ZorInfoCase{"second too long", 20, 81, 10,
                                                       static_cast<DWORD>(CERT_E_MALFORMED)},
                                           ZorInfoCase{"third far too long", 20, 10, 5000,
                                                       static_cast<DWORD>(CERT_E_MALFORMED)}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST_F(ChainCheck, MalformedZorInfoEncodingIsAnError)
{
    // A ZorInfo value that is not a sequence: the decoding error is the result, not a crash.
    pki::CertSpec s;
    s.commonName = "Broken";
    s.cardIdInSubject = false;
    pki::Certificate cert = pki::issue(s, keys().user);
    PCCERT_CONTEXT ctx = contextOf(cert);
    ASSERT_NE(ctx, nullptr);
    // In order: an OCTET STRING instead of a sequence; a sequence that claims 5 bytes but has 3;
    // an element whose 0x84 announces four length octets where one is left; and an empty sequence,
    // which is well formed.
    const struct {
        std::vector<BYTE> value;
    } broken[] = {{{0x04, 0x02, 'a', 'b'}},
                  {{0x30, 0x05, 0x80, 0x7F, 'a'}},
                  {{0x30, 0x03, 0x80, 0x84, 0xFF}},
                  {{0x30, 0x00}}};
    for (const auto& b : broken) {
        CERT_EXTENSION extension{const_cast<char*>(szOID_ZOR_INFO), FALSE,
                                 {static_cast<DWORD>(b.value.size()), const_cast<BYTE*>(b.value.data())}};
        // A shallow copy with its extension list replaced. The other pointers still lead into ctx,
        // which is why the context is freed after the loop.
        CERT_INFO info = *infoOf(ctx);
        info.cExtension = 1;
        info.rgExtension = &extension;
        char first[OWNER_ALGO_PARAM_SIZE];
        DWORD rc = GetZorInfoFromCert(&kLog, &info, true, first, nullptr, nullptr);
        // The empty sequence is the one row of two bytes. It holds no elements, so the call
        // succeeds and the field stays empty.
        if (b.value.size() == 2) {
            EXPECT_EQ(rc, 0u);
            EXPECT_STREQ(first, "");
        } else {
            EXPECT_NE(rc, 0u);
            // Any other code than "not found" shows that the extension was found and that its
            // decoding failed.
            EXPECT_NE(rc, static_cast<DWORD>(ERROR_NOT_FOUND));
        }
    }
    CertFreeCertificateContext(ctx);
}

// The columns s, k, u and v are the characters expected at offsets 0, 25, 26 and 27. Rows with
// result 0 also expect their first character in place, including the zero byte of the empty text.
TEST(OwnerAlgoParam, ParsingTable)
{
    struct Row {
        const char* text;
        int result;
        char s, k, u, v;
        const char* rest;
    } rows[] = {
        {"A:1:C:2:rest", 1, 'A', '1', 'C', '2', "rest"},
        {"A:1:X:2:abc:more", 1, 'A', '1', 'X', '2', "abc"},
        {"A:1:X:2:", 1, 'A', '1', 'X', '2', ""},
        {"R:1:C:2:rest", 0, 'R', '0', '0', '0', nullptr},
        {"A;1:C:2:rest", 0, 'A', '0', '0', '0', nullptr},
        {"A:1:C:2", 0, 'A', '0', '0', '0', nullptr},
        {"", 0, '\0', '0', '0', '0', nullptr},
    };
    for (const auto& r : rows) {
        char out[OWNER_ALGO_PARAM_SIZE + 8];
        // Filled with 'q' so that offset 1 must be written to read '0', and the byte behind the
        // field must stay as it was.
        std::memset(out, 'q', sizeof out);
        EXPECT_EQ(ParseOwnerAlgoParam(r.text, out), r.result) << r.text;
        EXPECT_EQ(out[0], r.s) << r.text;
        EXPECT_EQ(out[OWNER_ALGO_PARAM_SIZE], 'q');
        if (r.result) {
            EXPECT_EQ(out[1], '0');
            EXPECT_EQ(out[25], r.k);
            EXPECT_EQ(out[26], r.u);
            EXPECT_EQ(out[27], r.v);
            EXPECT_STREQ(out + 28, r.rest);
        }
    }
    // A rest text of 151 characters fits; one more is refused.
    char out[OWNER_ALGO_PARAM_SIZE];
    // With the prefix the text has 159 characters, well below the field size, so the refusal at
    // 160 comes from the limit on the rest and not from the whole length.
    std::string text = "A:1:C:2:" + std::string(151, 'z');
    EXPECT_EQ(ParseOwnerAlgoParam(text.c_str(), out), 1);
    EXPECT_EQ(std::strlen(out + 28), 151u);
    text += 'z';
    EXPECT_EQ(ParseOwnerAlgoParam(text.c_str(), out), 0);
}

// Reads the three values back from a real certificate, then covers a certificate without the
// extensions, and last the values with a wrong type or length.
TEST_F(ChainCheck, ContractTypeSerialNumberAndCommonName)
{
    pki::CertSpec s;
    s.commonName = "Contract User";
    s.contractType = "BANK X/1";
    s.cardId = "123456789012";
    pki::Certificate cert = pki::issue(s, keys().user);
    auto der = cert.der();
    char* contract = nullptr;
    EXPECT_EQ(GetContractTypeFromCert(&kLog, der.data(), static_cast<DWORD>(der.size()), false, &contract), 0u);
    ASSERT_NE(contract, nullptr);
    EXPECT_STREQ(contract, "BANK X/1");
    // The text was allocated for the caller with malloc, so it is released with free.
    std::free(contract);

    PCCERT_CONTEXT ctx = contextOf(cert);
    char serial[13];
    EXPECT_EQ(GetSubjectSerialNumber(&kLog, infoOf(ctx), false, serial), 0u);
    EXPECT_STREQ(serial, "123456789012");
    char cn[129];
    EXPECT_EQ(GetCommonName(infoOf(ctx)->Subject.pbData, infoOf(ctx)->Subject.cbData, cn, sizeof cn), 0u);
    EXPECT_STREQ(cn, "Contract User");
    CertFreeCertificateContext(ctx);

    pki::CertSpec plain;
    plain.commonName = "Plain";
    plain.cardIdInSubject = false;
    pki::Certificate none = pki::issue(plain, keys().user);
    auto noneDer = none.der();
    // The variable still holds the freed pointer here; the call overwrites it with null before it
    // looks at the certificate.
    EXPECT_EQ(GetContractTypeFromCert(&kLog, noneDer.data(), static_cast<DWORD>(noneDer.size()), false, &contract),
              static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_TRUE(logged("ZorContractType extension not found in client certificate"));
    PCCERT_CONTEXT noneCtx = contextOf(none);
    // With quiet set the result is the same, and just the notice is left out.
    EXPECT_EQ(GetSubjectSerialNumber(&kLog, infoOf(noneCtx), true, serial), static_cast<DWORD>(ERROR_NOT_FOUND));

    // A UTF8String contract type and a serial number of another length cannot be decoded.
    std::vector<BYTE> utf8 = {0x0C, 0x03, 'A', 'B', 'C'};
    // The tag is the right one, but the value is 5 bytes long where the reader asks for 14.
    std::vector<BYTE> shortSerial = {0x13, 0x03, '1', '2', '3'};
    CERT_EXTENSION serialExtension{const_cast<char*>(szOID_ZOR_SERIAL_NUMBER), FALSE,
                                   {static_cast<DWORD>(shortSerial.size()), shortSerial.data()}};
    CERT_INFO patched = *infoOf(noneCtx);
    patched.cExtension = 1;
    patched.rgExtension = &serialExtension;
    EXPECT_EQ(GetSubjectSerialNumber(&kLog, &patched, true, serial), static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    CertFreeCertificateContext(noneCtx);

    // The contract type re-tagged as a UTF8String inside the certificate bytes.
    std::vector<BYTE> patchedDer = der;
    // The encoded extension value: tag 0x16, length 8, then the eight characters of "BANK X/1".
    // Searching for tag and length as well finds the string's start, so the tag can be changed in
    // place. One byte is replaced by one byte, which keeps the enclosing lengths right and the
    // certificate parseable up to the tag check.
    const BYTE ia5[] = {0x16, 0x08, 'B', 'A', 'N', 'K', ' ', 'X', '/', '1'};
    auto at = std::search(patchedDer.begin(), patchedDer.end(), std::begin(ia5), std::end(ia5));
    // Must hold before the write through the iterator; at the end position there is no byte to
    // change.
    ASSERT_NE(at, patchedDer.end());
    *at = 0x0C;
    EXPECT_EQ(GetContractTypeFromCert(&kLog, patchedDer.data(), static_cast<DWORD>(patchedDer.size()), false, &contract),
              static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    EXPECT_EQ(contract, nullptr);
    EXPECT_TRUE(logged("The ZorContractType extension in the client certificate cannot be decoded"));
    (void)utf8;
}

// Three bytes need six digits and a terminator, so 7 is the smallest buffer that works. With 6 the
// result is empty, and the earlier "xxxxx" shows that the buffer was really cleared.
TEST(SerialNumberText, DigitsMostSignificantFirstOrEmpty)
{
    BYTE bytes[] = {0xEF, 0xCD, 0x0A};
    CRYPT_INTEGER_BLOB serial{3, bytes};
    char out[7];
    SerialNumberToText(&serial, sizeof out, out);
    EXPECT_STREQ(out, "0acdef");
    char small[6] = "xxxxx";
    SerialNumberToText(&serial, sizeof small, small);
    EXPECT_STREQ(small, "");
}

} // namespace
