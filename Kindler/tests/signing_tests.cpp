// The card key inside OpenSSL: the wizard's provider on the emulated card of a private card
// world (plain reader and PIN pad), the token and the activation statement signed through
// EVP_DigestSign* and checked by the activation service's stand-in, the provider's commands and
// its own connection, and the text of every signing step that fails.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "activation_reply.h"
#include "activation_request.h"
#include "card_reader.h"
#include "chip_card.h"
#include "curl_transport.h"
#include "log.h"
#include "pcsc_provider.h"
#include "service_fixture.h"
#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"

using namespace zorvak;
namespace card = testbed::card;

namespace {

// Reader indexes of the card world. identify() compares the index kept by insert() with
// kPinPadReader to choose how the PIN is entered.
constexpr std::size_t kPlainReader = 0;
constexpr std::size_t kPinPadReader = 1;

// A test calls insert(), then identify(), then removeCard(), since each step uses what the one
// before it left in `inserted` and `reader`. The card world is shared by the whole suite, while
// folders, keys, service and reader belong to one test.
class CardKeySigning : public win::testing::MachineTest {
protected:
    static void SetUpTestSuite()
    {
        s_world = testbed::world::World::start();
        s_world->exportToProcess();
    }
    static void TearDownTestSuite() { s_world.reset(); }

    void SetUp() override
    {
        // The key returned here becomes the CA key of every card that insert() builds, so this
        // must run before the first insert().
        cardCa = kindlertest::installEnvironment(caFolder.path().toStdString(), tls.ca, logFolder.path().toStdString(), 7);
        ASSERT_EQ(log_init(logFolder.path().toUtf8().constData(), "KindlerUnified", 7, "KindlerUnified"), 0);
        service = tls.start();
    }
    // The variable belongs to the process, not to the fixture: left set, it would still be there
    // for the next test run in the same process.
    void TearDown() override { unsetenv("KINDLER_TEST_PCSC_FAILURE"); }

    /// A new card with a key of `bits` in `reader`, its public key given to the service.
    void insert(std::size_t reader, const std::string& pin = "123456", int bits = 2048)
    {
        card::ProfileSpec spec;
        spec.kind = card::CardKind::CardOsV53;
        spec.keyBits = bits;
        spec.userKeyPem = card::generateRsaKeyPem(bits);
        spec.caKeyPem = cardCa.privatePem();
        spec.cardId = "100000000001";
        spec.status = "000";
        spec.pin = pin;
        // Kept so that a test can verify a signature with OpenSSL alone, without asking the card
        // or the provider for the key.
        keyPem = spec.userKeyPem;
        service->setCardPublicKey(spec.userKeyPem);
        // The file name depends only on the reader, so a second card for the same reader
        // overwrites the profile of the first one.
        auto path = s_world->cardPath("signing" + std::to_string(reader));
        card::saveProfile(card::buildProfile(spec), path);
        s_world->insertCard(reader, path);
        // Only the last inserted card is remembered. identify() and removeCard() act on this
        // reader, so a test handles one card at a time.
        inserted = reader;
    }

    void removeCard()
    {
        s_world->removeCard(inserted);
        // The connection and system information obtained from reader->card() end with this object,
        // so whatever signs over them has to run before removeCard().
        reader.reset();
    }

    /// Identification as the wizard runs it, the PIN verified on the reader's way unless not asked.
    void identify(bool verifyPin = true)
    {
        reader = std::make_unique<CardReader>();
        // Waits up to 600 times 100 ms, one minute, for the card to be noticed. The name check
        // that follows also catches a card found in another reader than the one filled by
        // insert().
        for (int i = 0; i < 600 && !reader->findZorvakCard(); ++i)
            QThread::msleep(100);
        ASSERT_EQ(reader->readerName().toStdString(), s_world->readerName(inserted));
        ASSERT_TRUE(reader->createContext("test", win::SCARD_SCOPE_USER));
        ChipCard& chip = reader->card();
        const QByteArray name = reader->readerName().toUtf8();
        ASSERT_TRUE(chip.ConnectZorvakToken(reader->context(), name.constData(), win::SCARD_SHARE_SHARED,
                                            &chip.connection(), &chip.systemInfo()));
        ASSERT_EQ(chip.RetrieveNotPinProtectedData(), 0u);
        if (!verifyPin)
            return;
        // ASSERT_ macros need a function returning void, and a failure here leaves only this
        // helper, not the calling test.
        int retries = -1;
        // The keypad input is queued before the call because VerifyPin_PPR waits for the keypad on
        // this same thread, and nothing could type the PIN once it has started.
        if (inserted == kPinPadReader) {
            s_world->pushKeypad(inserted, "pin 123456");
            ASSERT_EQ(chip.VerifyPin_PPR(&retries), OE_SUCCESS);
        } else {
            ASSERT_EQ(chip.VerifyPin("123456", &retries), OE_SUCCESS);
        }
    }

    /// One message of the exchange on `transport`: the parsed reply.
    static std::unique_ptr<ZorKindlerReply> exchange(ZorCardActivationWithCurl& transport, RequestType type,
                                                     ActivationRequest& request, ActivationData& data,
                                                     std::string& errorText)
    {
        // Preparing fills `data` and, for the signing messages, makes the signature. `errorText`
        // is passed to the two building steps only, so a null after a transport failure brings no
        // text from the transport.
        std::string body;
        if (!request.prepare(type, data, errorText) || !request.getDataRequest(body, errorText))
            return nullptr;
        std::string reply;
        if (!transport.setRequest(body) || !transport.perform(reply))
            return nullptr;
        auto parsed = std::make_unique<ZorKindlerReply>(type);
        parsed->setReplyText(reply);
        // The outcome of the parse is not examined here: callers judge the reply by status() and
        // getValue().
        std::string parseError;
        parsed->parse(parseError);
        return parsed;
    }

    QString log() const { return kindlertest::readAll(logFolder.path()); }

    static inline std::unique_ptr<testbed::world::World> s_world;
    // Members are destroyed in reverse order, so the reader and the service are gone before these
    // folders are deleted.
    QTemporaryDir caFolder, logFolder;
    kindlertest::ServiceTls tls;
    testbed::pki::Key cardCa;
    std::unique_ptr<testbed::services::ActivationService> service;
    std::unique_ptr<CardReader> reader;
    std::string keyPem;
    std::size_t inserted = kPlainReader;
};

TEST_F(CardKeySigning, TokenAndStatementSignedThroughEvpAreAcceptedByTheService)
{
    // Both passes run in one process, so the provider is loaded for real once and found already
    // present afterwards. The log checks after the loop rely on both situations having occurred.
    for (const std::size_t r : {kPlainReader, kPinPadReader}) {
        SCOPED_TRACE(r == kPinPadReader ? "PIN pad" : "plain reader");
        insert(r);
        identify();
        ZorCardActivationWithCurl transport(service->url());
        ASSERT_TRUE(transport.Init());
        // One `data` goes through all three messages because each reply feeds the next request:
        // TOKEN is stored before enKindlerSignToken, and EXPTS before enKindlerSendData. Changing
        // the order would sign incomplete data.
        ActivationData data;
        data.cardId = "100000000001";
        ActivationRequest request(&reader->card().connection());
        std::string errorText;

        auto token = exchange(transport, enCardActivationInfo, request, data, errorText);
        ASSERT_TRUE(token && token->status() == 0);
        std::string tokenText;
        ASSERT_TRUE(token->getValue("[RESULT]", "TOKEN", tokenText));
        data.token = QString::fromStdString(tokenText);

        auto verified = exchange(transport, enKindlerSignToken, request, data, errorText);
        ASSERT_TRUE(verified) << errorText;
        // The service checks the signature with the card's public key (212 when it refuses it).
        EXPECT_EQ(verified->status(), 0) << verified->exceptionCode();
        // A 2048-bit key gives a 256-byte signature. Base64 turns each started group of 3 bytes
        // into 4 characters: 86 groups, so 344 characters without line breaks.
        EXPECT_EQ(data.signature.size(), 344);
        std::string expts;
        ASSERT_TRUE(verified->getValue("[RESULT]", "EXPTS", expts));
        data.expts = QString::fromStdString(expts);

        auto sent = exchange(transport, enKindlerSendData, request, data, errorText);
        ASSERT_TRUE(sent) << errorText;
        EXPECT_EQ(sent->status(), 0) << sent->exceptionCode();
        // The expected statement is computed again from `data` after the exchange, so the token
        // and EXPTS stored above must still be the ones that were signed.
        EXPECT_TRUE(data.demacti.startsWith(ActivationRequest::statementText(data) + "RES_SIGN:"));
        EXPECT_EQ(service->activatedCards().back(), "100000000001");

        // The card key is an EVP_PKEY of the provider, with the card's modulus.
        EVP_PKEY* key = e_get_card_pubkey();
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(EVP_PKEY_is_a(key, kPcscKeyType));
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(key)), kPcscProviderName);
        EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
        removeCard();
    }
    // PKCS#1 v1.5 padding starts the block with the bytes 00 01. The leading zero does not count
    // in the number, which is why 256 bytes show up as 255 in the line checked next.
    const QString traces = log();
    // A 2048-bit key: a 256-byte block whose number has 255 significant bytes.
    EXPECT_TRUE(traces.contains("e_pcsc: e_pcsc_rsa_mod_exp: len 256 255"));
    EXPECT_TRUE(traces.contains("e_pcsc: pcsc_session Call_GetPublicKey PKLen=256"));
    EXPECT_TRUE(traces.contains("e_pcsc: ENGINE_load_pcsc ENGINE added"));
    // The spelling is part of the logged text. Correcting it here alone would make the check fail.
    EXPECT_TRUE(traces.contains("e_pcsc: ENGINE_load_pcsc ENGINE alredy added"));
}

TEST_F(CardKeySigning, OrdinaryRsaKeysStayWithOpenSslsOwnProvider)
{
    // With the provider loaded, an RSA key of the process signs and verifies as before.
    ASSERT_EQ(ENGINE_load_pcsc(), 1);
    const std::string pem = tls.serverKey.privatePem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Room for a key of up to 4096 bits. `length` goes in as the size of the buffer and comes back
    // as the size of the signature.
    unsigned char signature[512];
    std::size_t length = sizeof signature;
    // sizeof counts the closing zero as well, so ten bytes are signed, not nine.
    const unsigned char message[] = "statement";
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, signature, &length, message, sizeof message), 1);
    // The signature alone would not show who made it. The name of the key's provider proves that
    // the key did not move to the card's provider.
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(key)), "default");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

TEST_F(CardKeySigning, CommandsAndTheProvidersOwnConnection)
{
    // A PIN of five characters is verified in upper case, one of ten cut to eight.
    struct Case {
        const char* cardPin;
        const char* given;
        // Expected result of the PIN command. In the last case seven characters are neither cut
        // nor completed, so "1234567" does not match "12345678" and the card refuses it.
        bool opens;
    } const cases[] = {{"ABCDE", "abcde", true}, {"12345678", "1234567890", true}, {"12345678", "1234567", false}};
    ASSERT_EQ(ENGINE_load_pcsc(), 1);
    OSSL_PROVIDER* provider = pcscProviderByName();
    ASSERT_NE(provider, nullptr);
    // Empties the queue, so that the error peeked at below can only come from the unknown command.
    ERR_clear_error();
    EXPECT_EQ(e_pcsc_ctrl(provider, 7, 0, nullptr, nullptr), 0);
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    EXPECT_STREQ(reason ? reason : "", "ctrl command not implemented");
    EXPECT_EQ(e_pcsc_ctrl(nullptr, PCSC_CMD_END_SESSION, 0, nullptr, nullptr), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        insert(kPlainReader, c.cardPin, 1024);
        // The PIN is left unverified on the wizard's connection, as here it has to reach the card
        // through the provider's own command.
        identify(false);
        const std::string name = s_world->readerName(kPlainReader);
        // Passing a null connection takes the wizard's one away. The provider then needs the
        // reader's name, and only after that the PIN, to open a session of its own.
        ASSERT_EQ(e_pcsc_ctrl(provider, PCSC_CMD_CONNECTION, 0, nullptr, nullptr), 1);
        ASSERT_EQ(e_pcsc_ctrl(provider, PCSC_CMD_READER, 0, const_cast<char*>(name.c_str()), nullptr), 1);
        // The command takes a writable pointer, so it gets a copy and not the literal of the
        // table.
        std::string pin = c.given;
        ASSERT_EQ(e_pcsc_ctrl(provider, PCSC_CMD_PIN_NAMED, 0, pin.data(), nullptr), c.opens ? 1 : 0);
        if (c.opens) {
            // The provider's own session signs; OpenSSL's own RSA verifies with the card's key.
            const QByteArray message("token 42");
            QString base64;
            std::string errorText;
            const SigningTexts texts{"init:", "update:", "key", "final:", "flush"};
            ASSERT_TRUE(signWithCardKey(message, texts, base64, errorText)) << errorText;
            BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            const QByteArray signature = QByteArray::fromBase64(base64.toLatin1());
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            // SHA-1 has to match the digest used by signWithCardKey(); with another one the
            // verification would fail although the card signed correctly.
            ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key), 1);
            EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                                       static_cast<std::size_t>(signature.size()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<std::size_t>(message.size())),
                      1);
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(key);
            // The two-reader test uses 2048 bits, so 1024 shows that the key comes from the card
            // inserted in this pass.
            EXPECT_EQ(EVP_PKEY_get_bits(e_get_card_pubkey()), 1024);
        }
        // Outside the `if`, so it also runs after a refused PIN: each pass ends the provider's use
        // of the card before the context is released and the card pulled.
        e_pcsc_finish();
        reader->releaseContext();
        removeCard();
    }
    // Written by the third case, the only one whose PIN is refused.
    EXPECT_TRUE(log().contains("e_pcsc: pcsc_session Call_PIN_Verif failed rc="));
}

// Every step of a signature that fails: the text of the token's and of the statement's
// signature, and the line logged. Each case runs in a process of its own, as the provider is
// loaded once per process.
struct FailureCase {
    const char* name;
    const char* failing;    // KINDLER_TEST_PCSC_FAILURE, or nullptr
    bool verifyPin;         // false: the card refuses its private key
    bool withConnection;    // false: the builder has no card connection
    const char* tokenText;  // the token's error text starts with it
    const char* statementText;
    // Looked for anywhere in the test's log, so it may come from a step before the one that fails.
    const char* logged;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SigningFailure : public CardKeySigning, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SigningFailure, ItsTextIsGivenAndLogged)
{
    const FailureCase& c = GetParam();
    insert(kPlainReader);
    identify(c.verifyPin);
    // Set after identify(), so the card is found and its PIN verified undisturbed, and only the
    // signing below meets the failure.
    if (c.failing)
        setenv("KINDLER_TEST_PCSC_FAILURE", c.failing, 1);
    ActivationData data;
    data.cardId = "100000000001";
    // Fixed values replace the service's replies: both signatures are tried directly through
    // prepare(), with no transport involved.
    data.token = "token";
    data.expts = "20261218T010000Z";
    ActivationRequest request(c.withConnection ? &reader->card().connection() : nullptr);
    std::string tokenError, statementError;
    EXPECT_FALSE(request.prepare(enKindlerSignToken, data, tokenError));
    EXPECT_FALSE(request.prepare(enKindlerSendData, data, statementError));
    // rfind() with position 0 can match only at the start, so this is a "starts with" test. The
    // OpenSSL details that follow the prefix are left free.
    EXPECT_EQ(tokenError.rfind(c.tokenText, 0), 0u) << tokenError;
    EXPECT_EQ(statementError.rfind(c.statementText, 0), 0u) << statementError;
    // A failed step must leave no partial result behind that a later message could pick up.
    EXPECT_TRUE(data.signature.isEmpty());
    EXPECT_TRUE(data.demacti.isEmpty());
    EXPECT_TRUE(log().contains(c.logged)) << c.logged;
    removeCard();
}

// The logged line shows how far each case got. "pcsc_session OK" means the session was open before
// the key or digest step failed, and for Base64Flush the "len 256 255" line means the card
// operation had already been started. CardRefusesItsKey needs no injected failure: the missing PIN
// verification is enough.
INSTANTIATE_TEST_SUITE_P(
    Steps, SigningFailure,
    ::testing::Values(
        FailureCase{"ProviderLoad", "bind_helper", true, true, "Could not init Openssl pcsc engine", "",
                    "ENGINE_load_pcsc failed"},
        FailureCase{"ProviderLookup", "by_id", true, true, "Could not init Openssl pcsc engine", "",
                    "ENGINE_by_id return NULL"},
        FailureCase{"ConnectionCommand", "ctrl", true, true, "Could not init Openssl pcsc engine", "",
                    "ENGINE_ctrl set pinpad read handle"},
        FailureCase{"SignatureNotOffered", "signature", true, true, "Could not init Openssl pcsc engine", "",
                    "ENGINE_set_default failed"},
        // No connection of the wizard and no reader of its own: no session.
        FailureCase{"NoCardSession", nullptr, true, false, "Could not init Openssl pcsc engine", "",
                    "cmd(pin) to pcsc engine failed"},
        FailureCase{"NoPublicKey", "pubkey", true, true, "_signtoken Could not locate pub key on card.",
                    "_signDemacti Could not get PubKey from the card.", "e_pcsc: pcsc_session OK"},
        FailureCase{"DigestSignInit", "sign_init", true, true, "_signtoken EVP_SignInit OpenSSL Error:",
                    "_signDemacti EVP_SignInit OpenSSL Error:", "e_pcsc: pcsc_session OK"},
        FailureCase{"DigestSignUpdate", "sign_update", true, true, "_signtoken EVP_SignUpdate OpenSSL Error:",
                    "_signDemacti EVP_SignUpdate OpenSSL Error:", "e_pcsc: pcsc_session OK"},
        FailureCase{"CardRefusesItsKey", nullptr, false, true, "_signtoken EVP_SignFinal OpenSSL Error:",
                    "_signDemacti EVP_SignFinal OpenSSL Error:",
                    "e_pcsc: e_pcsc_rsa_mod_exp: Call_PrivateKeyExponentiation failed rc="},
        FailureCase{"Base64Flush", "bio_flush", true, true, "_signtoken BIO_flush failed.",
                    "_signDemacti BIO_flush error.", "e_pcsc: e_pcsc_rsa_mod_exp: len 256 255"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
