// The card emulator on its own: commands in, status words out.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/card/card.h"
#include "apdu_helpers.h"

using namespace testbed::card;

namespace {

using testbed::test::data;
using testbed::test::publicOp;
using testbed::test::sw;

// One command in hex, blanks allowed, and the status word expected for it.
struct Step {
    const char* apdu;
    const char* sw;
};

class CardTest : public ::testing::Test {
protected:
    // Builds and powers up a card whose saved states land in the fixture. A failed ASSERT leaves
    // only this function, not the test that called it.
    void make(ProfileSpec spec = {})
    {
        profile = buildProfile(spec);
        card = std::make_unique<Card>(profile, [this](const CardProfile& p) { saved = p; ++saves; });
        ASSERT_TRUE(card->powerUp());
    }

    Bytes send(const std::string& hex, Protocol protocol = Protocol::T1)
    {
        const Bytes apdu = fromHex(hex);
        return card->transmit(apdu, protocol);
    }

    // Steps run in order on the same card, so each one depends on the selection, PIN state and
    // counters left by those before it. A wrong status does not stop the list.
    void run(const std::vector<Step>& steps, Protocol protocol = Protocol::T1)
    {
        for (const auto& s : steps)
            EXPECT_EQ(sw(send(s.apdu, protocol)), s.sw) << s.apdu;
    }

    // Sends the block for the private-key operation. Lc is one more than the block, for the 00
    // byte put before it: 128 bytes give Lc 81 and Le 80.
    Bytes pso(const Bytes& block)
    {
        Bytes apdu = {0x00, 0x2A, 0x80, 0x86};
        const std::size_t lc = block.size() + 1;
        // Above 255 the extended form is needed: a block of 256 bytes gives Lc 00 01 01 and Le 01
        // 00. Le has no 00 of its own because Lc already marks the form.
        if (lc > 255) {
            apdu.insert(apdu.end(), {0x00, std::uint8_t(lc >> 8), std::uint8_t(lc)});
        } else {
            apdu.push_back(std::uint8_t(lc));
        }
        apdu.push_back(0x00);
        apdu.insert(apdu.end(), block.begin(), block.end());
        if (lc > 255)
            apdu.insert(apdu.end(), {std::uint8_t(block.size() >> 8), std::uint8_t(block.size())});
        else
            apdu.push_back(std::uint8_t(block.size()));
        return card->transmit(apdu, Protocol::T1);
    }

    CardProfile profile;
    // The state last handed to the save callback. It stays empty until the card saves for the
    // first time.
    CardProfile saved;
    int saves = 0;
    std::unique_ptr<Card> card;
};

// The PIN as ASCII digits, filled up with FF to eight bytes: "123456" here and "999999" below.
constexpr const char* VerifyRight = "0020008208313233343536FFFF";
constexpr const char* VerifyWrong = "0020008208393939393939FFFF";

} // namespace

TEST_F(CardTest, SelectAndReadFollowTheFileLayout)
{
    make();
    // P1 and P2 of READ BINARY are the offset: 0078 is 120, which leaves 8 of 128 bytes, hence
    // 6C08. Each read works on the file selected by the last successful SELECT before it.
    run({
        {"00A4080C020FFF", "9000"},
        {"00A4080C040FFF9999", "6A82"},
        {"00A4070C020FFF", "6A86"},
        {"00A4080C060FFF13000012", "9000"},
        {"00B0000070", "9000"},
        {"00B0008000", "6B00"},          // offset at the end of the 128-byte file
        {"00B0007820", "6C08"},          // 32 asked, 8 left
        {"00A4080C040FFF1300", "9000"},  // a DF: nothing to read
        {"00B0000010", "6986"},
        {"00A4000C", "9000"},            // the master file
        {"00A4080C040FFF0015", "9000"},
        {"00B0000000", "9000"},          // Le 00 reads what there is
    });
    // Selected again because the steps above ended on another file.
    send("00A4080C060FFF13000012");
    const Bytes fpb = data(send("00B0000070"));
    ASSERT_EQ(fpb.size(), 112u);
    // The card id takes twelve characters from byte 22; this is the one a default spec gives.
    EXPECT_EQ(std::string(fpb.begin() + 22, fpb.begin() + 34), "400000000039");
    EXPECT_EQ(fpb[35], 0);
    // SELECT with P2 00 on T=1 gives the control information when Le asks for it.
    const Bytes fci = send("00A4080006 0FFF13000012 00");
    EXPECT_EQ(sw(fci), "9000");
    // 62 is the tag of the file control parameters template.
    EXPECT_EQ(data(fci).front(), 0x62);
}

TEST_F(CardTest, WrongPinsCountDownAndBlock)
{
    make();
    // The last digit of 63Cx is the number of tries left, so the first wrong PIN out of five gives
    // 63C4. VERIFY without data only asks for the count and uses up no try. After 63C0 even the
    // right PIN is refused with 6983.
    run({
        {VerifyWrong, "63C4"}, {VerifyWrong, "63C3"}, {"0020008200", "63C3"},
        {VerifyRight, "9000"},  // a right PIN gives all tries back
        {VerifyWrong, "63C4"}, {VerifyWrong, "63C3"}, {VerifyWrong, "63C2"}, {VerifyWrong, "63C1"},
        {VerifyWrong, "63C0"}, {VerifyRight, "6983"},
        {"00200082083132333435FFFFFF", "6983"},
    });
    // The blocked state has to reach the saved profile, or a card built from it again would accept
    // PINs.
    EXPECT_EQ(saved.pin.triesLeft, 0);
}

TEST_F(CardTest, PlainWrongPinStatusEndsWithBlocked)
{
    ProfileSpec spec;
    spec.kind = CardKind::CardOsM4;
    spec.wrongPinCounter = false;
    spec.maxTries = 2;
    make(spec);
    // With two tries the first failure gives a bare 6300. The second uses up the last try and
    // reports 6983 at once, where a counting card would answer 63C0.
    run({{VerifyWrong, "6300"}, {VerifyWrong, "6983"}, {VerifyRight, "6983"}});
}

TEST_F(CardTest, PinChangeInBothForms)
{
    make();
    // P1 01 carries only the new PIN and relies on an earlier VERIFY. P1 00 carries the current
    // and the new PIN, twice eight bytes, so Lc is 10. A wrong current PIN costs a try, just as a
    // failed VERIFY does.
    run({
        {"0024018208373737373737FFFF", "6982"},  // new PIN only: VERIFY first
        {VerifyRight, "9000"},
        {"0024018208373737373737FFFF", "9000"},
        {VerifyRight, "63C4"},
        {"0020008208373737373737FFFF", "9000"},
        {"0024008210393939393939FFFF313233343536FFFF", "63C4"},  // wrong current PIN
        {"0024008210373737373737FFFF313233343536FFFF", "9000"},
        {VerifyRight, "9000"},
    });
    // Makes sure that something was saved at all before the saved PIN is compared.
    ASSERT_GT(saves, 0);
    EXPECT_TRUE(saved.pin.matches(pinBlock("123456")));
}

TEST_F(CardTest, UpdateNeedsThePinAndIsRemembered)
{
    make();
    // Offset 32 is 50, so the twelve bytes land at 50 to 61, where the check below reads them.
    // Offset 7C is 124, and eight more bytes would end at 132. The last refusal comes although the
    // PIN is verified.
    run({
        {"00A4080C060FFF13000013", "9000"},
        {"00D60032 0C 313131313131313131313131", "6982"},
        {VerifyRight, "9000"},
        {"00A4080C060FFF13000013", "9000"},
        {"00D60032 0C 313131313131313131313131", "9000"},
        {"00D6007C 08 0000000000000000", "6A84"},  // past the end of the file
        {"00A4080C040FFF0015", "9000"},
        {"00D6001001FF", "6982"},                  // the layout marker needs the card code
    });
    const Bytes rpb = saved.file(paths::Rpb)->data;
    EXPECT_EQ(std::string(rpb.begin() + 50, rpb.begin() + 62), "111111111111");
}

// A kind of card with its key, the command form that selects this key, and the other form, which
// this kind has to refuse.
struct KeyCase {
    CardKind kind;
    int bits;
    int keyIndex;
    const char* mseSet;
    const char* wrongForm;
};

// Joins the card fixture with the parameter, so each case gets a card of its own.
class PrivateKeyTest : public CardTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PrivateKeyTest, RawOperationOnlyAfterVerifyInThisSession)
{
    const KeyCase& k = GetParam();
    ProfileSpec spec;
    spec.kind = k.kind;
    spec.keyBits = k.bits;
    spec.keyIndex = k.keyIndex;
    make(spec);
    const std::size_t n = std::size_t(k.bits / 8);
    // The leading 00 keeps the number below the modulus; a block that is not below it would be
    // refused with 6A80 before the PIN rule could show.
    Bytes block(n, 0x5A);
    block[0] = 0x00;
    block[1] = 0x01;

    // The wrong form is tried just before the right one, so its 6A80 cannot come from a missing
    // security environment.
    run({{"00A4080C040FFF1100", "9000"}, {"002281B8", "6A86"}, {"0022F301", "9000"}, {k.wrongForm, "6A80"},
         {k.mseSet, "9000"}});
    EXPECT_EQ(sw(pso(block)), "6982");
    // VERIFY alone is enough to make the same block work: the refusal and the VERIFY leave the
    // selected key in place.
    run({{VerifyRight, "9000"}});
    const Bytes r = pso(block);
    ASSERT_EQ(sw(r), "9000");
    ASSERT_EQ(data(r).size(), n);
    // Getting the very same block back shows that the card neither adds padding nor changes its
    // input.
    EXPECT_EQ(publicOp(profile.keys.at(k.keyIndex), data(r)), block);

    // A reset ends the verified state.
    ASSERT_TRUE(card->powerUp());
    // The selection and the security environment are set up again, so that the 6982 below can only
    // come from the lost PIN state. Without them the answer could be 6985.
    run({{"00A4080C040FFF1100", "9000"}, {"0022F301", "9000"}, {k.mseSet, "9000"}});
    EXPECT_EQ(sw(pso(block)), "6982");
}

// In the 41 form key 0 is reference 05 and key 1 is 06; in the F1 form they are 30 and 31. The
// wrong form of each case is the right one of another kind for the same key.
INSTANTIATE_TEST_SUITE_P(Kinds, PrivateKeyTest,
                         ::testing::Values(KeyCase{CardKind::CardOsV53, 1024, 0, "002241B809840105950140800108",
                                                   "0022F1B803830130"},
                                           KeyCase{CardKind::CardOsV53, 2048, 1, "002241B809840106950140800108",
                                                   "0022F1B803830131"},
                                           KeyCase{CardKind::CardOsM4, 1024, 0, "0022F1B803830130",
                                                   "002241B809840105950140800108"},
                                           KeyCase{CardKind::CardOs68k, 2048, 1, "0022F1B803830131",
                                                   "002241B809840106950140800108"}));

TEST_F(CardTest, PrivateKeyOperationRefusals)
{
    make();
    Bytes block(128, 0x11);
    block[0] = 0;
    // The PIN is verified and the key folder selected first, so none of the refusals below is
    // about access rights.
    run({{VerifyRight, "9000"}, {"00A4080C040FFF1100", "9000"}});
    EXPECT_EQ(sw(pso(block)), "6985"); // no security environment set
    // Sets up everything a valid operation needs, so that the next two refusals depend on the
    // block alone.
    run({{"0022F301", "9000"}, {"002241B809840105950140800108", "9000"}});
    EXPECT_EQ(sw(pso(Bytes(100, 1))), "6700");          // not the modulus length
    EXPECT_EQ(sw(pso(Bytes(128, 0xFF))), "6A80");       // not below the modulus
    run({{"002241B809840106950140800108", "6A88"}}); // no key 1 on this card
    run({{"00A4080C020FFF", "9000"}, {"002241B809840105950140800108", "6A88"}}); // not in the key DF
}

TEST_F(CardTest, T0AnswersThroughGetResponse)
{
    ProfileSpec spec;
    spec.protocol = Protocol::T0;
    make(spec);
    // On T=0 the data cannot come with the answer to SELECT. 6110 says that 0x10, that is 16
    // bytes, are waiting.
    const Bytes first = send("00A4080006 0FFF13000012", Protocol::T0);
    ASSERT_EQ(sw(first), "6110");
    // Asking for 32 bytes instead of 16 gives the right length in 6C10 and leaves the data waiting
    // for the next command.
    EXPECT_EQ(sw(send("00C0000020", Protocol::T0)), "6C10");
    const Bytes fci = send("00C0000010", Protocol::T0);
    EXPECT_EQ(sw(fci), "9000");
    EXPECT_EQ(data(fci).size(), 16u);
    EXPECT_EQ(sw(send("00C0000010", Protocol::T0)), "6985"); // nothing left
    // The file has 128 bytes, so asking for 256 gives 6C80, and the next command repeats the read
    // with exactly that length.
    EXPECT_EQ(sw(send("00B0000000", Protocol::T0)), "6C80"); // P3 00 is 256 on T=0
    EXPECT_EQ(data(send("00B0000080", Protocol::T0)).size(), 128u);
    EXPECT_EQ(sw(send("00C0000010", Protocol::T1)), "6D00"); // no GET RESPONSE on T=1
}

TEST_F(CardTest, CardVersionAndActivationCommands)
{
    ProfileSpec spec;
    // Starts with a card that has not been activated; the steps below take it to its final state.
    spec.layoutVersion = 0;
    make(spec);
    const Bytes platform = send("00CA019600");
    EXPECT_EQ(sw(platform), "9000");
    ASSERT_EQ(data(platform).size(), 6u);
    EXPECT_EQ(data(platform)[2], 3);
    // The order is the point of this list. The code cannot be checked before it is set, and it can
    // be set once. The command 80100020 is refused until the code has been verified. A wrong code
    // leaves two tries (63C2). After the right one the marker at offset 16 can be written, which
    // the PIN alone does not allow.
    run({
        {"80CA008100", "6982"},
        {"0C2000810A80083132333435363738", "6A88"},  // no card code yet
        {"801000 20", "6982"},
        {"002C0281083132333435363738", "9000"},
        {"002C0281083132333435363738", "6985"},      // set once only
        {"0C2000810A80083132333435363739", "63C2"},
        {"0C2000810A80083132333435363738", "9000"},
        {"80100020", "9000"},
        {"00DA016F11AB0F800101900081 00A406830101950108", "9000"},
        {"00A4080C040FFF0015", "9000"},
        {"00D6001001FF", "9000"},
        {"80DA0002 04 AB02 8001", "9000"},
        {"80100010", "9000"},
        {"00D600100101", "9000"},
    });
    // FF was written to byte 16 first and 01 last, so 1 shows that the final write was saved too.
    EXPECT_EQ(saved.file(paths::System)->data[16], 1);
    // Data objects are filed under the four header bytes of the command that wrote them.
    EXPECT_EQ(saved.dataObjects.count("80DA0002"), 1u);
}

TEST_F(CardTest, UnknownCardHasNoneOfTheMakersFiles)
{
    ProfileSpec spec;
    spec.kind = CardKind::Unknown;
    make(spec);
    EXPECT_EQ(card->powerUp(), defaultAtr(CardKind::Unknown));
    // The master file and the PIN work as on other cards, but the maker's folder is missing and
    // the key selection is refused with 6A80.
    run({{"00A4000C", "9000"}, {"00A4080C020FFF", "6A82"}, {"00A4080C060FFF13000012", "6A82"}, {VerifyRight, "9000"},
         {"0022F301", "9000"}, {"002241B809840105950140800108", "6A80"}});
}

TEST_F(CardTest, FaultsSwitchedOnInTheProfile)
{
    ProfileSpec spec;
    // make() is not used here, because the faults have to be in the profile before the card is
    // built from it.
    CardProfile p = buildProfile(spec);
    // Answers a READ BINARY with 6C10 once. The unset fields are P1 and P2, and the final 1 is the
    // number of times.
    p.faults.rules.push_back({0xB0, std::nullopt, std::nullopt, 0x6C10, 1});
    p.faults.wrongSignature = true;
    profile = p;
    card = std::make_unique<Card>(p, [this](const CardProfile& s) { saved = s; });
    ASSERT_TRUE(card->powerUp());
    // The same read succeeds the second time because the rule is used up; the check below finds
    // its count at 0 in the saved state as well.
    run({{"00A4080C060FFF13000012", "9000"}, {"00B0000070", "6C10"}, {"00B0000070", "9000"}});
    EXPECT_EQ(saved.faults.rules.at(0).times, 0);

    Bytes block(128, 0x22);
    block[0] = 0;
    run({{VerifyRight, "9000"}, {"00A4080C040FFF1100", "9000"}, {"0022F301", "9000"},
         {"002241B809840105950140800108", "9000"}});
    const Bytes r = pso(block);
    // The fault must not show in the status word: the answer looks like a success, and only the
    // public-key check reveals it.
    ASSERT_EQ(sw(r), "9000");
    EXPECT_NE(publicOp(p.keys.at(0), data(r)), block);

    // Changes the test's own copy, from which a second card is made. That card gives no answer to
    // reset and only empty replies.
    p.faults.mute = true;
    Card mute(p);
    EXPECT_FALSE(mute.powerUp());
    EXPECT_TRUE(mute.transmit(fromHex("00A4000C"), Protocol::T1).empty());
}

TEST(CardProfileTest, FileRoundTripKeepsTheState)
{
    ProfileSpec spec;
    spec.kind = CardKind::CardOs68k;
    spec.cardId = "123456789012";
    spec.status = "000";
    CardProfile p = buildProfile(spec);
    // Values that differ from a fresh profile, so that a field lost on the way through the file
    // shows up below.
    p.pin.triesLeft = 2;
    p.faults.rules.push_back({0x20, std::nullopt, 0x82, 0x6983, 3});
    // mkdtemp writes the final name into this array, so it must not be a string constant.
    char tmpl[] = "/tmp/zvtb-profile-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::filesystem::path path = std::filesystem::path(tmpl) / "card.json";
    saveProfile(p, path);
    // The file contains the PIN and the private keys, so the group must not be able to read it.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::none);
    const CardProfile q = loadProfile(path);
    // Removed before the comparisons, since the loaded profile no longer needs the file.
    std::filesystem::remove_all(tmpl);
    EXPECT_EQ(q.kind, CardKind::CardOs68k);
    EXPECT_EQ(q.atr, fromHex("3BD21802C10A31FE58C80D51"));
    EXPECT_EQ(q.pin.triesLeft, 2);
    EXPECT_TRUE(q.pin.matches(pinBlock("123456")));
    EXPECT_EQ(q.mseForm, "F1");
    EXPECT_EQ(q.keys, p.keys);
    EXPECT_EQ(q.file(paths::Rpb)->data, p.file(paths::Rpb)->data);
    ASSERT_EQ(q.faults.rules.size(), 1u);
    EXPECT_EQ(q.faults.rules[0].sw, 0x6983);
    // An unset P1 has to come back as unset and not as the value 0.
    EXPECT_FALSE(q.faults.rules[0].p1.has_value());
    // Comparing the whole text also catches fields that have no check of their own above.
    EXPECT_EQ(profileToJson(q), profileToJson(p));
    EXPECT_THROW(profileFromJson("{\"format\":\"other\"}"), std::runtime_error);
}

TEST(CardProfileTest, FpbCarriesTheCaKeyHashAndKeySizes)
{
    const std::string caPem = generateRsaKeyPem(4096);
    ProfileSpec spec;
    spec.caKeyPem = caPem;
    spec.keyBits = 2048;
    spec.keyIndex = 1;
    const CardProfile p = buildProfile(spec);
    Bytes mod, exp;
    rsaPublicParts(caPem, mod, exp);
    const Bytes& fpb = p.file(paths::Fpb)->data;
    // Bytes 2 to 21 hold the 20-byte hash of the CA key; the card id starts right behind it at 22.
    EXPECT_EQ(Bytes(fpb.begin() + 2, fpb.begin() + 22), caKeyHash(mod, exp));
    EXPECT_EQ(fpb[35], 1);
    EXPECT_EQ(fpb[36], 1);
    EXPECT_EQ(fpb[46], 0x04);
    const Bytes& header = p.file(paths::Header)->data;
    EXPECT_EQ(header[46], 0x06);
    EXPECT_EQ(p.file(paths::PKeys2)->data.size(), 263u);
    // A 4096-bit modulus takes 512 bytes and stands first in the file; three more bytes follow it.
    EXPECT_EQ(p.file(paths::CaPKeys1)->data.size(), 515u);
    EXPECT_EQ(Bytes(p.file(paths::CaPKeys1)->data.begin(), p.file(paths::CaPKeys1)->data.begin() + 512), mod);
    // A card id of five characters has to be refused when the profile is built, not later on the
    // card.
    EXPECT_THROW(
        {
            ProfileSpec bad;
            bad.cardId = "short";
            buildProfile(bad);
        },
        std::runtime_error);
}

namespace {

/// A self-signed certificate for the key, carrying the card id in a 2.5.4.5 extension.
Bytes certificateWithCardId(const std::string& keyPem, const std::string& cardId)
{
    BIO* bio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509* cert = X509_new();
    // The stored number 2 means version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    // This points into the certificate, so the entry is added in place. Setting the same name as
    // issuer makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test User"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // A DER PrintableString by hand: tag 13, one length byte, then the text. Twelve characters
    // give 13 0C and the id. The single length byte holds only for ids below 128 characters.
    Bytes value = {0x13, std::uint8_t(cardId.size())};
    value.insert(value.end(), cardId.begin(), cardId.end());
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), int(value.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.4.5", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, os);
    // The certificate takes a copy, so the extension is still ours to free below.
    X509_add_ext(cert, ext, -1);
    // Has to come after all other changes, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer the encoder allocates the buffer itself; it is copied into out and then
    // released with OPENSSL_free.
    const int len = i2d_X509(cert, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(os);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace

TEST(CardProfileTest, CardIdComesFromTheUserCertificate)
{
    ProfileSpec spec;
    spec.userKeyPem = generateRsaKeyPem(1024);
    // The spec's own card id is left alone, so the id found in both files below can only come from
    // this certificate.
    spec.userCertificateDer = certificateWithCardId(spec.userKeyPem, "424242424242");
    const CardProfile p = buildProfile(spec);
    const Bytes& rpb = p.file(paths::Rpb)->data;
    const Bytes& fpb = p.file(paths::Fpb)->data;
    EXPECT_EQ(std::string(rpb.begin() + 50, rpb.begin() + 62), "424242424242");
    EXPECT_EQ(std::string(fpb.begin() + 22, fpb.begin() + 34), "424242424242");
    EXPECT_EQ(p.userCertificate, spec.userCertificateDer);

    // A certificate of another key is refused.
    ProfileSpec other = spec;
    // Only the key is replaced; the certificate still carries the public half of the first one, so
    // the two no longer match.
    other.userKeyPem = generateRsaKeyPem(1024);
    EXPECT_THROW(buildProfile(other), std::runtime_error);
}
