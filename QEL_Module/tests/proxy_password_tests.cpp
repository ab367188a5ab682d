// The stored proxy password: its stored form, adapters added or gone, and the installation's
// key settings.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_password.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {

// Builds an adapter entry from its address bytes. The bytes behind the given ones stay zero, and
// the length is the number given. The list must fit into the address field, as std::copy does not
// check it.
MacAddressEntry adapter(std::initializer_list<unsigned char> bytes)
{
    MacAddressEntry e {};
    std::copy(bytes.begin(), bytes.end(), e.address);
    e.length = static_cast<std::uint32_t>(bytes.size());
    return e;
}

// Key settings as an installation would have them (made up per test run, never in the module).
ProxyKeySettings someKeys(unsigned char seed)
{
    // The same seed gives the same settings each time, and the seeds used here give different
    // ones. That is how a test plays another installation.
    ProxyKeySettings k {};
    // Seed 1 gives 31, 38, 45 and so on. Larger sums wrap at 256 through the cast: with seed 3 the
    // last byte is 93 + 217 = 310, stored as 54.
    for (int i = 0; i < 32; ++i)
        k.filler[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    // Exactly 16 characters, copied without a terminating null.
    std::memcpy(k.vector, "v3ct0r-of-16-chr", 16);
    // Seed 1 gives 'b', seed 2 gives 'c'. The byte stays a letter, so the vector holds no zero
    // byte that would end it early when it is stored as registry text.
    k.vector[0] = static_cast<unsigned char>('a' + seed % 26);
    return k;
}

// The adapter the passwords are encrypted with; kSecond stands for an adapter that had no part in
// it.
const MacAddressEntry kFirst = adapter({0x00, 0x16, 0x3e, 0x11, 0x22, 0x33});
const MacAddressEntry kSecond = adapter({0x02, 0x42, 0xac, 0x11, 0x00, 0x02});

TEST(ProxyPasswordTest, RoundTripAndAdaptersAddedBeforeTheOneThatMadeIt)
{
    const ProxyKeySettings keys = someKeys(1);
    // The shortest password, one with blanks, one as long as the 16-byte vector, and one of 127
    // characters, which with its null fills the 128-byte output exactly.
    const std::string passwords[] = {"p", "s3cret with blanks", "0123456789abcdef", std::string(127, 'x')};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        std::string stored;
        ASSERT_EQ(encryptProxyPasswordWith(password.c_str(), {kFirst}, keys, stored), 0);
        char out[128];
        // The stored text was made with kFirst alone, yet kSecond is listed ahead of it:
        // decryption has to go on to later adapters when the first does not fit.
        ASSERT_EQ(decryptProxyPasswordWith(stored.c_str(), {kSecond, kFirst}, keys, out), 0);
        EXPECT_EQ(std::string(out), password);
    }
}

TEST(ProxyPasswordTest, StoredTextsThatCannotBeOursAreRefused)
{
    const ProxyKeySettings keys = someKeys(1);
    std::string stored;
    // A genuine stored text, so that the last three cases fail because of the adapters or the
    // settings and not because of the text's form.
    ASSERT_EQ(encryptProxyPasswordWith("password", {kFirst}, keys, stored), 0);
    // The code tells the stages apart: -2 for a text of the wrong form, even with the right
    // adapter and settings; -5 for a well-formed text that no given adapter and setting opens; -4
    // when there is no adapter to try.
    struct Case {
        const char* label;
        std::string text;
        std::vector<MacAddressEntry> adapters;
        ProxyKeySettings keys;
        int rc;
    } const cases[] = {
        {"three padding characters", "QUJDRA===", {kFirst}, keys, -2},
        {"padding in the middle", "QU=DRA==", {kFirst}, keys, -2},
        {"padding followed by letters", "QUJD=ABC", {kFirst}, keys, -2},
        {"not base64", "!!!!", {kFirst}, keys, -2},
        {"empty", "", {kFirst}, keys, -2},
        {"too long", std::string(208, 'A'), {kFirst}, keys, -2},
        {"made on another machine", stored, {kSecond}, keys, -5},
        {"other installation settings", stored, {kFirst}, someKeys(2), -5},
        {"no adapter", stored, {}, keys, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char out[128];
        // Filled with 'z' first, so a leading zero afterwards can only have been written by the
        // failed call.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(decryptProxyPasswordWith(c.text.c_str(), c.adapters, c.keys, out), c.rc);
        EXPECT_EQ(out[0], '\0') << "nothing of a failed attempt stays behind";
    }
}

TEST(ProxyPasswordTest, FailureTextsNameTheSetting)
{
    // -5 has a text of its own, while the text for -7 carries the number at its end.
    EXPECT_EQ(proxyPasswordFailureText(-5), "Invalid HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_NTLM_Password value !");
    EXPECT_EQ(proxyPasswordFailureText(-7),
              "Error decrypting the Proxy password HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_NTLM_Password : -7");
}

// These tests go through the registry. The ones above hand settings and adapters straight to the
// functions and need no machine.
class ProxyKeySettingsTest : public win::testing::MachineTest {};

TEST_F(ProxyKeySettingsTest, KeySettingsComeFromTheInstallation)
{
    ProxyKeySettings read {};
    // Nothing is registered yet, so reading the settings fails, and the decryption that depends on
    // them answers -7 for the same reason.
    EXPECT_FALSE(readProxyKeySettings(read));
    char out[128];
    EXPECT_EQ(decryptProxyPassword("QUJDRA==", out), -7);

    const ProxyKeySettings keys = someKeys(3);
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module", 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // One byte short on purpose: a filler of the wrong length has to be refused, even with a good
    // vector beside it.
    win::RegSetValueExA(key, "ProxyPasswordFiller", 0, win::REG_BINARY, keys.filler, 31);
    std::string vector(reinterpret_cast<const char*>(keys.vector), 16);
    // 17 bytes are the 16 characters and the terminating null that belongs to a REG_SZ value.
    win::RegSetValueExA(key, "ProxyPasswordVector", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(vector.c_str()),
                        17);
    EXPECT_FALSE(readProxyKeySettings(read)) << "a filler of 31 bytes";
    // Replaces the short filler under the same name. The vector stays as written, so the length
    // was the only thing wrong.
    win::RegSetValueExA(key, "ProxyPasswordFiller", 0, win::REG_BINARY, keys.filler, 32);
    win::RegCloseKey(key);
    ASSERT_TRUE(readProxyKeySettings(read));
    EXPECT_EQ(std::memcmp(read.filler, keys.filler, 32), 0);
    EXPECT_EQ(std::memcmp(read.vector, keys.vector, 16), 0);
}

} // namespace
} // namespace qel
