/*
 * Checks how the block-list parser reads a version and its entries, both from plain text and from
 * an encrypted envelope. Table cases feed text straight in through setText, ask for the version
 * and then parse, which yields a map from address to line number. The envelope test runs
 * decodeFile first and then the same two calls, and repeats it with wrong keys and damaged input.
 * Parsing and the version check are judged separately: a file with an invalid version can still
 * give entries, so the caller has to test the version itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "iplist_envelope.h"
#include "zorcertupdate/iplist_parser.h"

using namespace zorvak;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns an owning pointer that is empty if key generation fails; the caller has to check it
// before use.
KeyPtr makeKey()
{
    return KeyPtr(EVP_RSA_gen(1024), EVP_PKEY_free);
}

struct Parsed {
    bool versionOk = false;
    std::string version;
    IPBlockList list;
};

// Skips decryption, hence no file bytes are given to the parser. Parsing is expected to succeed
// even where the version is invalid, so this helper does not suit a parser without any text.
Parsed parseText(const std::string& text)
{
    CIPListFileParser parser(nullptr, 0);
    parser.setText(text);
    Parsed p;
    p.versionOk = parser.fileVersion(p.version);
    EXPECT_TRUE(parser.parse(p.list));
    return p;
}

} // namespace

TEST(IPListParser, LinesVersionsAndEntries)
{
    // Shared by the LF and CR LF cases, as line endings must change neither the ids nor the
    // address text.
    const IPBlockList fiveLines{{"192.0.2.10", 3}, {"198.51.100.7", 5}};
    struct Case {
        const char* name;
        std::string text;
        bool versionOk;
        std::string version;
        IPBlockList list;
    } cases[] = {
        {"five lines", "# list\n20261201\n192.0.2.10\n\n198.51.100.7\n", true, "20261201", fiveLines},
        {"CR LF", "# list\r\n20261201\r\n192.0.2.10\r\n\r\n198.51.100.7\r\n", true, "20261201", fiveLines},
        {"CR LF empty line before version", "# list\r\n\r\n20261201\r\n192.0.2.10\r\n", false, "",
         {{"20261201", 3}, {"192.0.2.10", 4}}}, // a caller stops at the invalid version
        {"trailing blanks trimmed", "20261201 \t\n192.0.2.10  \t\n", true, "20261201", {{"192.0.2.10", 2}}},
        {"seven digits", "2026120\n192.0.2.10\n", false, "2026120", {{"192.0.2.10", 2}}},
        {"month 13", "20261301\n", false, "20261301", {}},
        {"day 32", "20261232\n", false, "20261232", {}},
        {"date with suffix", "20261201-a\n192.0.2.10\n", true, "20261201-a", {{"192.0.2.10", 2}}},
        {"comments only", "# a\n; b\n c\n", false, "", {}},
        {"empty text", "", false, "", {}},
        {"duplicate: last line wins",
         "20261201\n;\n#\n \n198.51.100.7\n192.0.2.1\n\n\n198.51.100.7\n", true, "20261201",
         {{"198.51.100.7", 9}, {"192.0.2.1", 6}}},
        {"leading space is a comment, leading tab an entry", "20261201\n 192.0.2.10\n\t192.0.2.10\n", true, "20261201",
         {{"\t192.0.2.10", 3}}},
        {"short lines skipped", "20261201\n1.2.3\n\t\n1.2.3.4\n", true, "20261201", {{"1.2.3.4", 4}}},
        {"no final line feed", "20261201\n10.0.0.1", true, "20261201", {{"10.0.0.1", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without text both calls must fail, unlike a text of comments only, which parses to an
        // empty list. parseText expects success and so cannot be used here.
        if (c.text.empty()) {
            CIPListFileParser parser(nullptr, 0);
            std::string v;
            EXPECT_FALSE(parser.fileVersion(v));
            IPBlockList l;
            EXPECT_FALSE(parser.parse(l));
            continue;
        }
        Parsed p = parseText(c.text);
        EXPECT_EQ(p.versionOk, c.versionOk);
        // An expected version is compared also when it is invalid, because the rejected text is
        // still handed back, such as "20261301". With neither a valid nor an expected version
        // there is nothing to compare.
        if (c.versionOk || !c.version.empty())
            EXPECT_EQ(p.version, c.version);
        EXPECT_EQ(p.list, c.list);
    }
}

TEST(IPListParser, ParseWithoutVersionSkipsTheFirstLineAndKeepsOtherEntries)
{
    CIPListFileParser parser(nullptr, 0);
    parser.setText("20261201\n192.0.2.10\n");
    IPBlockList list{{"203.0.113.5", 40}};
    ASSERT_TRUE(parser.parse(list));
    EXPECT_EQ(list, (IPBlockList{{"203.0.113.5", 40}, {"192.0.2.10", 2}}));
}

// Text order equals date order because the year comes first and each part has a fixed width. The
// newest version stands in the middle, so taking simply the first or the last one would fail.
TEST(IPListParser, NewestVersionComparesGreaterAsText)
{
    // Version texts are compared as bytes: March wins over January and February.
    std::vector<std::string> versions{"20260101", "20260301", "20260201"};
    std::string newest;
    for (const auto& v : versions) {
        Parsed p = parseText(v + "\n192.0.2.10\n");
        ASSERT_TRUE(p.versionOk);
        if (newest.empty() || p.version > newest)
            newest = p.version;
    }
    EXPECT_EQ(newest, "20260301");
}

// The order matters: decodeFile has to succeed before fileVersion and parse have any text to work
// on.
TEST(IPListParser, EnvelopeOpensOnlyWithTheEnvironmentKey)
{
    KeyPtr key = makeKey();
    KeyPtr other = makeKey();
    ASSERT_TRUE(key && other);
    const auto file = zorvak::testing::ipListEnvelope("# list\n20261201\n192.0.2.10\n\n198.51.100.7\n", key.get());
    ASSERT_FALSE(file.empty());

    {
        CIPListFileParser parser(file.data(), static_cast<std::int32_t>(file.size()));
        ASSERT_TRUE(parser.decodeFile(key.get()));
        std::string version;
        ASSERT_TRUE(parser.fileVersion(version));
        EXPECT_EQ(version, "20261201");
        IPBlockList list;
        ASSERT_TRUE(parser.parse(list));
        EXPECT_EQ(list, (IPBlockList{{"192.0.2.10", 3}, {"198.51.100.7", 5}}));
    }
    // Each case changes one thing, the key or the bytes. The other key is a valid key of the same
    // size, so only its not being the recipient's can cause the refusal.
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> bytes;
        EVP_PKEY* key;
    } refusals[] = {
        {"another environment's key", file, other.get()},
        {"no key", file, nullptr},
        {"no bytes", {}, key.get()},
        {"not DER", {0x30, 0x03, 0x02, 0x01}, key.get()},
        {"truncated", std::vector<std::uint8_t>(file.begin(), file.begin() + file.size() / 2), key.get()},
    };
    // After a refused decode the parser must hold no text: the version call fails as well and
    // leaves its output empty.
    for (auto& r : refusals) {
        SCOPED_TRACE(r.name);
        CIPListFileParser parser(r.bytes.empty() ? nullptr : r.bytes.data(), static_cast<std::int32_t>(r.bytes.size()));
        EXPECT_FALSE(parser.decodeFile(r.key));
        std::string version;
        EXPECT_FALSE(parser.fileVersion(version));
        EXPECT_TRUE(version.empty());
    }
}
