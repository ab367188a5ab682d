// The RSA key utility, the browser configuration checker and the update agent's connectivity
// test as seen from the control panel (against a stand-in agent of the same user).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_test.h"
#include "stand_ins.h"
#include "config_checker.h"
#include "rsa_key.h"
#include "win/errors.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"

using namespace quillbay;
namespace cc = quillbay::config_checker;
namespace fs = std::filesystem;

namespace {

// ---- RSA key utility ----------------------------------------------------------------------------

struct RsaFixture : ::testing::Test {
    static RSA* generate(int bits)
    {
        RSA* rsa = RSA_new();
        BIGNUM* e = BN_new();
        BN_set_word(e, RSA_F4);
        EXPECT_EQ(RSA_generate_key_ex(rsa, bits, e, nullptr), 1);
        BN_free(e);
        return rsa;
    }
    static std::string pemOf(RSA* rsa)
    {
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_RSAPrivateKey(mem, rsa, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long size = BIO_get_mem_data(mem, &data);
        std::string pem(data, static_cast<std::size_t>(size));
        BIO_free(mem);
        return pem;
    }
    static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
};

TEST_F(RsaFixture, DigestsAndBase64ThroughBioChains)
{
    Bytes digest;
    ASSERT_TRUE(RsaKey::computeSHA1(bytes("abc"), digest));
    const unsigned char sha1abc[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                     0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(digest, Bytes(std::begin(sha1abc), std::end(sha1abc)));
    ASSERT_TRUE(RsaKey::computeSHA256(bytes("abc"), digest));
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);

    struct Case {
        std::string data;
        std::string text;
    } cases[] = {{"f", "Zg=="}, {"foob", "Zm9vYg=="}, {std::string(100, 'x'), ""}};
    for (const Case& c : cases) {
        std::string text, error;
        ASSERT_TRUE(RsaKey::Base64Encode(bytes(c.data), text, error)) << c.data;
        EXPECT_EQ(text.find_first_of(" \r\n"), std::string::npos) << "a long text has no line breaks";
        if (!c.text.empty())
            EXPECT_EQ(text, c.text);
        Bytes back;
        ASSERT_TRUE(RsaKey::Base64Decode(text, back));
        EXPECT_EQ(back, bytes(c.data));
    }
    std::string text, error;
    EXPECT_FALSE(RsaKey::Base64Encode({}, text, error));
    EXPECT_EQ(error, "no data for base64 convertion");
    Bytes nothing;
    EXPECT_FALSE(RsaKey::Base64Decode("", nothing));
}

TEST_F(RsaFixture, CompactBlobBecomesCryptoApiPublicKeyBlob)
{
    RSA* rsa = generate(1024);
    Bytes compact;
    ASSERT_TRUE(RsaKey::ToPublicKeyBlob(rsa, compact));
    ASSERT_EQ(compact[0] * 256 + compact[1], 128);
    Bytes capi;
    ASSERT_TRUE(RsaKey::PublicKeyBlobToCapiBlob(compact.data(), compact.size(), capi));
    // PUBLICKEYBLOB, version 2, CALG_RSA_KEYX, "RSA1", 1024 bits, exponent 65537, modulus little-endian
    ASSERT_EQ(capi.size(), 20u + 128u);
    EXPECT_EQ(capi[0], 0x06);
    EXPECT_EQ(std::memcmp(capi.data() + 8, "RSA1", 4), 0);
    EXPECT_EQ(capi[12] | (capi[13] << 8), 1024);
    EXPECT_EQ(capi[16] | (capi[17] << 8) | (capi[18] << 16), 65537);
    EXPECT_EQ(capi[20], compact[2 + 127]) << "least significant modulus byte first";

    struct Cut {
        std::size_t length;
        const char* why;
    } cuts[] = {{0, "empty"}, {1, "half a length field"}, {2 + 128, "no exponent length"},
                {2 + 128 + 2 + 1, "exponent cut"}};
    for (const Cut& c : cuts) {
        Bytes out;
        EXPECT_FALSE(RsaKey::PublicKeyBlobToCapiBlob(compact.data(), c.length, out)) << c.why;
        EXPECT_TRUE(out.empty()) << c.why;
    }
    RSA_free(rsa);
}

TEST_F(RsaFixture, Iso9796SignaturesVerifyWithTheSameKeyWhicheverHalfTheSignerSent)
{
    RSA* rsa = generate(1024);
    RsaKey key;
    std::string error;
    ASSERT_TRUE(key.LoadPrivateKeyPem(pemOf(rsa), error)) << error;
    // the signer sends s or n - s, whichever is smaller: sign until both kinds were verified
    bool sentAsIs = false, sentAsComplement = false;
    for (int i = 0; i < 64 && !(sentAsIs && sentAsComplement); ++i) {
        Bytes data = bytes("payment order " + std::to_string(i));
        Bytes signature, digest;
        ASSERT_TRUE(key.sign9796(data, signature, error)) << error;
        ASSERT_TRUE(RsaKey::computeSHA1(data, digest));
        EXPECT_EQ(key.verify9796(signature, digest, error), 1) << i;
        Bytes other = digest;
        other[0] ^= 1;
        EXPECT_EQ(key.verify9796(signature, other, error), 0) << i;
        Bytes raw(128);
        ASSERT_EQ(RSA_public_decrypt(128, signature.data(), raw.data(), rsa, RSA_NO_PADDING), 128);
        ((raw[127] & 15) == 6 ? sentAsIs : sentAsComplement) = true;
    }
    EXPECT_TRUE(sentAsIs);
    EXPECT_TRUE(sentAsComplement);
    RSA_free(rsa);
}

TEST_F(RsaFixture, Pkcs1SignaturesAndTheSha256Block)
{
    RSA* rsa = generate(2048);
    RsaKey key;
    std::string error;
    ASSERT_TRUE(key.SetPrivateKey(rsa, error));
    Bytes digest;
    ASSERT_TRUE(RsaKey::computeSHA256(bytes("transfer"), digest));
    Bytes block;
    ASSERT_TRUE(RsaKey::BuildPkcs1Sha256Block(digest, 256, block));
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(block[256 - 32 - 19 - 1], 0x00);
    // the DigestInfo part of the block is what a PKCS#1 signer pads itself
    Bytes digestInfo(block.end() - 32 - 19, block.end());
    Bytes signature;
    ASSERT_TRUE(key.signPKCS1(digestInfo, signature, error)) << error;
    EXPECT_EQ(key.verifyPKCS1(signature, digest, error), 1);
    Bytes other = digest;
    other[5] ^= 0x80;
    EXPECT_EQ(key.verifyPKCS1(signature, other, error), 0);
    Bytes broken = signature;
    broken[10] ^= 1;
    EXPECT_EQ(key.verifyPKCS1(broken, digest, error), -1);
    EXPECT_FALSE(RsaKey::BuildPkcs1Sha256Block(digest, 8192, block)) << "at most 4096 bytes";
    RSA_free(rsa);
}

TEST_F(RsaFixture, KeysFromFilesAndTheFailureTexts)
{
    RSA* rsa = generate(1024);
    fs::path folder = fs::temp_directory_path() / ("quillbay_rsa_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        std::ofstream(folder / "key.pem") << pemOf(rsa);
        unsigned char* der = nullptr;
        int length = i2d_RSA_PUBKEY(rsa, &der);
        std::ofstream(folder / "pub.der", std::ios::binary).write(reinterpret_cast<char*>(der), length);
        OPENSSL_free(der);
        std::ofstream(folder / "junk.der") << "not a key";
    }
    RsaKey empty;
    std::string error;
    Bytes a, b;
    unsigned char fingerprint[16];
    EXPECT_FALSE(empty.GetModulusAndPrivateExponent(a, b, error));
    EXPECT_EQ(error, "we need to load  privatekey first.");
    EXPECT_FALSE(empty.GetKeyFingerprint(fingerprint, error));
    EXPECT_EQ(error, "The key is not initialized!");
    EXPECT_FALSE(empty.sign9796(a, b, error));
    EXPECT_EQ(error, "we need a privatekey for signature.");
    EXPECT_EQ(empty.verify9796(a, b, error), -1);
    EXPECT_EQ(error, "we need a publicekey for signature.");
    EXPECT_FALSE(empty.SetPrivateKey(nullptr, error));
    EXPECT_EQ(error, "Can not use input private Key");
    EXPECT_FALSE(empty.LoadPrivateKeyPem("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", error));
    EXPECT_EQ(error, "corrupted data privatekey.");
    EXPECT_FALSE(empty.LoadPrivateKeyFile((folder / "none.pem").string(), error));
    EXPECT_EQ(error, "Can not open file" + (folder / "none.pem").string());
    EXPECT_FALSE(empty.LoadPublicKeyFile((folder / "junk.der").string(), error));
    EXPECT_EQ(error.rfind("corrupted data public key.", 0), 0u);

    RsaKey signer;
    ASSERT_TRUE(signer.LoadPrivateKeyFile((folder / "key.pem").string(), error)) << error;
    Bytes modulus, exponent;
    ASSERT_TRUE(signer.GetModulusAndPrivateExponent(modulus, exponent, error));
    EXPECT_EQ(modulus.size(), 128u);
    EXPECT_EQ(exponent.size(), 128u);
    Bytes data = bytes("statement"), signature, digest;
    ASSERT_TRUE(signer.sign9796(data, signature, error));
    ASSERT_TRUE(RsaKey::computeSHA1(data, digest));

    RsaKey verifier;
    ASSERT_TRUE(verifier.LoadPublicKeyFile((folder / "pub.der").string(), error)) << error;
    EXPECT_TRUE(verifier.hasPublicKey());
    EXPECT_EQ(verifier.verify9796(signature, digest, error), 1);
    unsigned char f1[16], f2[16];
    ASSERT_TRUE(signer.GetKeyFingerprint(f1, error));
    ASSERT_TRUE(verifier.GetKeyFingerprint(f2, error));
    EXPECT_EQ(std::memcmp(f1, f2, 16), 0) << "the fingerprint is the public key's";

    RSA* copy = nullptr;
    RsaKey::DuplicateKey(rsa, copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(BN_cmp(RSA_get0_n(copy), RSA_get0_n(rsa)), 0);
    RsaKey::DuplicateKey(nullptr, copy);
    EXPECT_EQ(copy, nullptr);
    fs::remove_all(folder);
    RSA_free(rsa);
}

TEST(Iso9796, RedundancyLayoutAndTheDigestLimit)
{
    Bytes digest(20);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(i + 1);
    Bytes representative;
    ASSERT_TRUE(RsaKey::Iso9796Redundancy(digest, 1024, representative));
    ASSERT_EQ(representative.size(), 128u);
    EXPECT_EQ(representative[0] & 0xC0, 0x40) << "the top bits: 01";
    EXPECT_EQ(representative[127] & 0x0F, 6) << "ends in the nibble 6";
    EXPECT_EQ(representative[127] >> 4, digest[19] & 0x0F) << "low nibble of the last digest byte";
    // the byte before the last holds the permuted nibbles of the last digest byte (0x14 -> 0x39)
    EXPECT_EQ(representative[126], 0x39);
    EXPECT_FALSE(RsaKey::Iso9796Redundancy(Bytes(20), 256, representative)) << "160 bits need a key of 320";
    EXPECT_TRUE(RsaKey::Iso9796Redundancy(Bytes(20), 320, representative));
}

// ---- browser configuration checks ---------------------------------------------------------------

class Checker : public win::testing::MachineTest {
protected:
    static void setDword(win::HKEY root, const std::string& path, const char* name, win::DWORD value)
    {
        setRegDword(root, path, name, value);
    }
    static void setString(win::HKEY root, const std::string& path, const char* name, const std::string& value)
    {
        setRegString(root, path, name, value);
    }
    static std::optional<win::DWORD> userValue(const std::string& path, const char* name)
    {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, &key) != 0)
            return std::nullopt;
        win::DWORD value = 0, size = sizeof value, type = 0;
        win::LONG status = win::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size);
        win::RegCloseKey(key);
        return status == 0 ? std::optional<win::DWORD>(value) : std::nullopt;
    }
    /// Defines an option as the browser's setup does; `defaultValue` < 0 leaves it out.
    static void define(const std::string& option, win::DWORD checked, win::DWORD unchecked, long long defaultValue,
                       const std::string& regPath, const std::string& valueName)
    {
        std::string key = "Software\\Microsoft\\Internet Explorer\\AdvancedOptions\\" + option;
        setDword(win::HKEY_LOCAL_MACHINE, key, "CheckedValue", checked);
        setDword(win::HKEY_LOCAL_MACHINE, key, "UncheckedValue", unchecked);
        if (defaultValue >= 0)
            setDword(win::HKEY_LOCAL_MACHINE, key, "DefaultValue", static_cast<win::DWORD>(defaultValue));
        if (!regPath.empty())
            setString(win::HKEY_LOCAL_MACHINE, key, "RegPath", regPath);
        setString(win::HKEY_LOCAL_MACHINE, key, "ValueName", valueName);
    }
    static constexpr const char* kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
};

TEST_F(Checker, EqualityTestsByDefinitionAndSetting)
{
    struct Case {
        const char* what;
        long long defaultValue;
        std::optional<win::DWORD> setting; // none: the user has no value
        bool withRegPath;
        int expected;
    } cases[] = {
        {"setting equals the checked value", 1, 1, true, 1},
        {"setting equals the unchecked value", 1, 0, true, 0},
        {"setting matches neither", 1, 7, true, -1},
        {"missing setting counts as the default", 1, std::nullopt, true, 1},
        {"missing setting with an unchecked default", 0, std::nullopt, true, 0},
        {"definition without RegPath", 1, 1, false, -1},
        {"definition without DefaultValue", -1, 1, true, -1},
    };
    for (const Case& c : cases) {
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft");
        win::RegDeleteTreeA(win::HKEY_CURRENT_USER, "Software\\Microsoft");
        define("HTTP\\GENABLE", 1, 0, c.defaultValue, c.withRegPath ? kSettings : "", "EnableHttp1_1");
        if (c.setting)
            setDword(win::HKEY_CURRENT_USER, kSettings, "EnableHttp1_1", *c.setting);
        EXPECT_EQ(cc::IsHttp11Checked(), c.expected) << c.what;
    }
}

TEST_F(Checker, CacheFlushWithoutDefaultAndXmlHttpMustExist)
{
    define("CRYPTO\\CACHE_FLUSH", 1, 0, -1, kSettings, "ClearTemporaryCache");
    EXPECT_EQ(cc::IsCacheFlushChecked(), 0) << "a missing DefaultValue of this option counts as 0";
    define("CRYPTO\\XMLHTTP", 1, 0, 1, "Software\\Microsoft\\Internet Explorer\\Main", "XMLHTTP");
    setDword(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\Main", "Other", 0);
    EXPECT_EQ(cc::IsNativeXmlHttpChecked(), -1) << "no default for a missing XMLHTTP setting";
    cc::CorrectNativeXmlHttp();
    EXPECT_EQ(cc::IsNativeXmlHttpChecked(), 1);

    setDword(win::HKEY_CURRENT_USER, kSettings, "ClearTemporaryCache", 1);
    cc::CorrectCacheFlush();
    EXPECT_EQ(userValue(kSettings, "ClearTemporaryCache"), 0u) << "set to its unchecked value";

    define("HTTP\\PROXY", 1, 0, 0, "Software\\Microsoft\\Windows\\Missing", "ProxyHttp1.1");
    cc::CorrectHttp11Proxy();
    EXPECT_EQ(userValue("Software\\Microsoft\\Windows\\Missing", "ProxyHttp1.1"), std::nullopt)
        << "corrections do not create the user's key";
}

TEST_F(Checker, SecureProtocolsAreReadAsBitsAndSsl3IsNeverSwitchedOn)
{
    define("CRYPTO\\SSL3.0", 0x20, 0, 0xA0, kSettings, "SecureProtocols");
    define("CRYPTO\\TLS1.0", 0x80, 0, 0xA0, kSettings, "SecureProtocols");
    struct Case {
        win::DWORD setting;
        int ssl, tls, secure;
    } cases[] = {
        {0xA0, 1, 1, 1},
        {0x80, 0, 1, 1}, // SSL 3.0 off, TLS 1.0 on: secure
        {0x20, 1, 0, 1},
        {0x08, 0, 0, 0},
    };
    for (const Case& c : cases) {
        setDword(win::HKEY_CURRENT_USER, kSettings, "SecureProtocols", c.setting);
        EXPECT_EQ(cc::IsSsl30Checked(), c.ssl) << c.setting;
        EXPECT_EQ(cc::IsTls10Checked(), c.tls) << c.setting;
        EXPECT_EQ(cc::IsSecureProtocolChecked(), c.secure) << c.setting;
    }
    setDword(win::HKEY_CURRENT_USER, kSettings, "SecureProtocols", 0x08);
    cc::ProtocolCorrection done = cc::CorrectSecureProtocols();
    EXPECT_TRUE(done.tls10Set);
    EXPECT_TRUE(done.ssl30Refused);
    EXPECT_EQ(userValue(kSettings, "SecureProtocols"), 0x88u) << "TLS bits added, SSL 3.0 left off";
}

TEST_F(Checker, ProtectedModeIsReportedNeverSwitchedOff)
{
    const std::string zone = std::string(kSettings) + "\\Zones\\2";
    EXPECT_EQ(cc::IsTrustedZoneProtectedModeOn(), -1);
    EXPECT_FALSE(cc::CorrectTrustedZoneProtectedMode());
    struct Case {
        win::DWORD value;
        int expected;
    } cases[] = {{0, 1}, {3, 0}, {1, -1}};
    for (const Case& c : cases) {
        setDword(win::HKEY_CURRENT_USER, zone, "2500", c.value);
        EXPECT_EQ(cc::IsTrustedZoneProtectedModeOn(), c.expected) << c.value;
        EXPECT_EQ(cc::CorrectTrustedZoneProtectedMode(), c.expected == 1);
        EXPECT_EQ(userValue(zone, "2500"), c.value) << "nothing written";
    }
}

TEST_F(Checker, ServiceZoneFromTheUsersZoneMap)
{
    const std::string domains = std::string(kSettings) + "\\ZoneMap\\Domains";
    setDword(win::HKEY_CURRENT_USER, domains + "\\bank.example", "https", 2);
    setDword(win::HKEY_CURRENT_USER, domains + "\\other.example\\www", "*", 4);
    struct Case {
        const char* url;
        int zone;
    } cases[] = {
        {"https://bank.example/", 2},
        {"https://secure.bank.example:443/login", 2},
        {"http://bank.example/", 3}, // only https is trusted
        {"https://www.other.example/", 4},
        {"https://other.example/", 3},
        {"https://evilbank.example/", 3},
        {"no address", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cc::MapUrlToZone(c.url), c.zone) << c.url;

    EXPECT_EQ(cc::_IsZorvakInTrustedSites(), -1) << "no service address set";
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ConfigChecker", "ServiceUrl", "https://secure.bank.example/");
    EXPECT_EQ(cc::_IsZorvakInTrustedSites(), 1);
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ConfigChecker", "ServiceUrl", "https://www.other.example/");
    EXPECT_EQ(cc::_IsZorvakInTrustedSites(), 0);
}

TEST_F(Checker, DefaultBrowserAndVersion)
{
    EXPECT_EQ(cc::DefaultBrowserName(), "");
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Clients\\StartMenuInternet", "", "FIREFOX.EXE");
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Clients\\StartMenuInternet\\FIREFOX.EXE", "", "Mozilla Firefox");
    EXPECT_EQ(cc::DefaultBrowserName(), "Mozilla Firefox");

    setString(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "Version", "9.11.1 (winblue)");
    EXPECT_EQ(cc::BrowserVersion(), "9.11.1 (winblue)");
    EXPECT_EQ(cc::BrowserVersionDetail(), "(winblue)");
    EXPECT_EQ(cc::BrowserVersionBase(), "9.11.1 ");
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "svcVersion", "11.0");
    EXPECT_EQ(cc::BrowserVersion(), "11.0");
    EXPECT_EQ(cc::BrowserVersionDetail(), "");
    EXPECT_EQ(cc::ModuleName(false), "quillbay_checker_tests");
}

TEST(Clock, ServerDateWithinTheAllowedMinutes)
{
    const std::time_t now = 1798070400; // Thu, 24 Dec 2026 00:00:00 GMT
    struct Case {
        std::optional<std::string> header;
        int allowed;
        int expected;
    } cases[] = {
        {"Thu, 24 Dec 2026 00:04:00 GMT", 5, 1},
        {"Thu, 24 Dec 2026 00:04:00 GMT", 3, 0},
        {"Wed, 23 Dec 2026 23:56:00 GMT", 5, 1}, // behind counts the same
        {"Wed, 23 Dec 2026 23:50:00 GMT", 5, 0},
        {"yesterday", 5, -1},
        {std::nullopt, 5, -1}, // the request failed
    };
    for (const Case& c : cases)
        EXPECT_EQ(cc::CheckClock(c.allowed, [&] { return c.header; }, now), c.expected) << c.header.value_or("none");
    EXPECT_EQ(cc::ParseHttpDate("Thu, 24 Dec 2026 00:00:00 GMT"), now);
}

// ---- update agent's connectivity test ------------------------------------------------------------

class AgentTest : public win::testing::MachineTest {};

TEST_F(AgentTest, VerdictOfTheRunningAgent)
{
    using namespace std::chrono;
    struct Case {
        const char* what;
        std::optional<StandInAgent::Answer> agent; // none: no agent runs
        milliseconds agentStartsAfter;
        bool expected;
        milliseconds atMost;
    } cases[] = {
        {"agent answers Ok", StandInAgent::Answer::Ok, 0ms, true, 1500ms},
        {"agent answers NotOk: no waiting for the time-out", StandInAgent::Answer::NotOk, 0ms, false, 1500ms},
        {"agent starting late is found by a later probe", StandInAgent::Answer::Ok, 500ms, true, 2500ms},
        {"agent gives no verdict: time-out", StandInAgent::Answer::Silent, 0ms, false, 3000ms},
        {"no agent", std::nullopt, 0ms, false, 3000ms},
    };
    const AgentTestTiming timing{8, 200, 1000};
    for (const Case& c : cases) {
        std::optional<StandInAgent> agent;
        if (c.agent)
            agent.emplace(*c.agent, c.agentStartsAfter);
        if (!c.agentStartsAfter.count() && c.agent)
            std::this_thread::sleep_for(200ms); // let the stand-in create its objects
        auto began = steady_clock::now();
        EXPECT_EQ(RunAgentTest(timing), c.expected) << c.what;
        EXPECT_LT(steady_clock::now() - began, c.atMost) << c.what;
        if (agent)
            EXPECT_EQ(agent->requests(), 1) << c.what;
    }
}

TEST_F(AgentTest, StaleVerdictIsClearedBeforeTheRequest)
{
    ZorCertUpdateConnectivityTestLauncher names;
    EXPECT_NE(names.userName().size(), 0u);
    EXPECT_EQ(names.okEventName(), win::ansiToWide("Global\\zorcertupdate_connectivity_test_Ok_") + names.userName());
    // an Ok left from an earlier request that nobody waited for must not answer this one
    win::HANDLE ok = win::CreateEventW(nullptr, win::FALSE, win::FALSE, names.okEventName().c_str());
    win::SetEvent(ok);
    StandInAgent agent(StandInAgent::Answer::NotOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(RunAgentTest({3, 100, 2000}));
    win::CloseHandle(ok);
}

} // namespace
