// The host's card operations end to end: the built host, started as the browser would start it,
// against the maker's provider and an emulated card in a private card world.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card_world.h"
#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "host_runner.h"
#include "win/capi.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"

using namespace vumo_test;
using nlohmann::json;

namespace {

class CardHostTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        cardWorld(); // with the readers chosen by the test (the default ones unless it chose)
        registerProviders();
        setSuiteString("system", "DEV");
        setSuiteString("LogDir", "C:\\Logs\\");
        setSuiteDword("LogLevel", 2);
        std::filesystem::create_directories(win::hostPath("C:\\Logs"));
        // This test program is the browser of every run.
        setenv("ZORVAK_IMAGE_NAMES", (win::testing::selfExecutable().filename().string() + "=chrome.exe").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZORVAK_IMAGE_NAMES");
        unsetenv("ZORVAK_VUMO_TEST_PIN_ENTRY");
        card.remove();
        chooseReaders(false); // the next test of this process has the default readers
        if (HasFailure())
            std::cout << hostLog().substr(hostLog().size() > 8000 ? hostLog().size() - 8000 : 0) << std::endl;
    }

    /// One run of the host: the request's reply as JSON.
    static json run(const json& request)
    {
        HostProcess host({hostProgram().string()});
        host.write(frame(request.dump()));
        const std::string reply = host.readFrame();
        host.wait();
        return reply.size() < 4 ? json() : json::parse(reply.substr(4));
    }

    static json sign(const Bytes& challenge, const std::string& tab = "1")
    {
        return run({{"method", "signChallengeWithZorvakCard"},
                    {"parameters", {{"challenge", toBase64(challenge)}}},
                    {"vumoTabId", tab}});
    }

    static std::string hostLog() { return machineLogs(); }

    /// Checks an authentication response: the block signed by the holder's key, its chain.
    void expectSignedResponse(const json& reply, const Bytes& challenge)
    {
        ASSERT_EQ(reply.value("error_code", 1), 0) << reply.dump();
        const Bytes message = fromBase64(reply["response"]["signature"].get<std::string>());
        EXPECT_EQ(checkAuthenticationResponse(message, card, challenge), "");
    }

    TestCard card;
};

TEST_F(CardHostTest, AuthenticationChallengeSignedWithThePinPad)
{
    card.make({}, kPinPadReader);
    cardWorld().pushKeypad(kPinPadReader, "pin 123456");
    const Bytes challenge = card.authenticationChallenge();
    expectSignedResponse(sign(challenge), challenge);
    EXPECT_EQ(hostLog().find("123456"), std::string::npos);
}

// A world without the maker's PIN pad: the provider's dialog takes a typed PIN.
class TypedPinTest : public CardHostTest {
protected:
    void SetUp() override
    {
        chooseReaders(true);
        CardHostTest::SetUp();
    }
};

TEST_F(TypedPinTest, AuthenticationChallengeSignedWithAPinTypedIntoTheDialog)
{
    card.make({}, kPlainReader);
    setenv("ZORVAK_VUMO_TEST_PIN_ENTRY", "123456", 1);
    const Bytes challenge = card.authenticationChallenge();
    expectSignedResponse(sign(challenge), challenge);
}

TEST_F(CardHostTest, PaymentChallengeIsSignedOverSha1AsItStands)
{
    card.make({}, kPinPadReader);
    cardWorld().pushKeypad(kPinPadReader, "pin 123456");
    std::string text = "Zorvak_e-payment";
    text += "<payment amount=\"12.50\"/>";
    const Bytes payment(text.begin(), text.end());
    const json reply = sign(payment);
    ASSERT_EQ(reply.value("error_code", 1), 0) << reply.dump();
    EXPECT_TRUE(card.holderSigned(payment, fromBase64(reply["response"]["signature"].get<std::string>()), "SHA1"));
}

// Real failures of the card and the user, through the provider, as the page receives them.
struct FailureCase {
    const char* name;
    CardSetup setup;
    std::size_t reader;
    const char* pinEntry; // typed into the dialog; nullptr: PIN pad entry "pin 123456"
    bool tamperChallenge;
    int replyCode;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardFailureTest : public CardHostTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override
    {
        chooseReaders(GetParam().pinEntry != nullptr);
        CardHostTest::SetUp();
    }
};

TEST_P(CardFailureTest, ReplyCode)
{
    const FailureCase& c = GetParam();
    card.make(c.setup, c.reader);
    if (c.pinEntry)
        setenv("ZORVAK_VUMO_TEST_PIN_ENTRY", c.pinEntry, 1);
    else
        cardWorld().pushKeypad(c.reader, "pin 123456");
    Bytes challenge = card.authenticationChallenge();
    if (c.tamperChallenge)
        challenge[200] ^= 1; // inside the server certificate: the server's signature no longer verifies
    const auto start = std::chrono::steady_clock::now();
    const json reply = sign(challenge);
    EXPECT_EQ(reply, json({{"error_code", c.replyCode}})) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90)) << c.name;
}

CardSetup blockedAfterOneTry()
{
    CardSetup setup;
    setup.maxTries = 1;
    return setup;
}

CardSetup withoutCertificate()
{
    CardSetup setup;
    setup.installCertificate = false;
    return setup;
}

INSTANTIATE_TEST_SUITE_P(Failures, CardFailureTest,
                         ::testing::Values(
                             // The user cancels the PIN dialog: -18.
                             FailureCase{"Cancelled", {}, kPlainReader, "cancel", false, -18},
                             // A wrong PIN on a card with one try left blocks it: BlockedPin (-207), -20.
                             FailureCase{"BlockedPin", blockedAfterOneTry(), kPlainReader, "999999", false, -20},
                             // No certificate for the card in the store and none to be fetched: -23, -7.
                             FailureCase{"NoCertificate", withoutCertificate(), kPinPadReader, nullptr, false, -7},
                             // A challenge whose server signature does not verify: before any PIN.
                             FailureCase{"ForgedChallenge", {}, kPinPadReader, nullptr, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardHostTest, RemovedCardIsNoCardAndNoValidCertificate)
{
    card.make({}, kPinPadReader);
    const json present = run({{"method", "isZorvakCardCertificateValid"}});
    EXPECT_EQ(present, json({{"error_code", 0}, {"response", {{"valid", true}}}}));
    card.remove();
    EXPECT_EQ(run({{"method", "isZorvakCardAvailable"}}), json({{"error_code", 0}, {"response", {{"available", false}}}}));
    // The provider waits for a card in vain and its wait ends as a cancel: -18, no "response".
    EXPECT_EQ(run({{"method", "isZorvakCardCertificateValid"}}), json({{"error_code", -18}}));
}

TEST_F(CardHostTest, CardAndReaderOperations)
{
    CardSetup setup;
    setup.pinChanged = true;
    setup.layoutVersion = 2;
    card.make(setup, kPinPadReader);
    const json available = run({{"method", "isZorvakCardAvailable"}});
    EXPECT_EQ(available, json({{"error_code", 0},
                               {"response",
                                {{"available", true},
                                 {"zorvak_card_id", "400000000039"},
                                 {"card_pin_changed", true},
                                 {"sc_version", 2},
                                 {"reader_name", cardWorld().readerName(kPinPadReader)},
                                 {"zorvak_reader", true}}}}));

    const json readers = run({{"method", "getCardReaders"}});
    ASSERT_EQ(readers.value("error_code", 1), 0) << readers.dump();
    const json& list = readers["response"]["card_readers"];
    ASSERT_EQ(list.size(), cardWorld().readerCount()) << readers.dump();
    EXPECT_EQ(list[kPlainReader], json({{"reader_name", cardWorld().readerName(kPlainReader)},
                                        {"zorvak_reader", false},
                                        {"card_type", "no_card"}}));
    EXPECT_EQ(list[kPinPadReader], json({{"reader_name", cardWorld().readerName(kPinPadReader)},
                                         {"zorvak_reader", true},
                                         {"card_type", "zorvak_cardos_v53"},
                                         {"zorvak_card_id", "400000000039"},
                                         {"card_pin_changed", true},
                                         {"sc_version", 2}}));

    EXPECT_EQ(run({{"method", "isZorvakCardCertificateValid"}}), json({{"error_code", 0}, {"response", {{"valid", true}}}}));

    // A card whose layout is at version 2 is reported as it stands, without a write.
    EXPECT_EQ(run({{"method", "getZorvakCardVersion"},
                   {"parameters", {{"reader", cardWorld().readerName(kPinPadReader)}, {"cardid", "400000000039"}}}}),
              json({{"error_code", 0}, {"response", {{"scversion", 2}}}}));
    EXPECT_EQ(run({{"method", "getZorvakCardVersion"},
                   {"parameters", {{"reader", cardWorld().readerName(kPinPadReader)}, {"cardid", "400000000140"}}}}),
              json({{"error_code", -1}, {"response", {{"error", -8}}}}));
    const json noReader = run({{"method", "getZorvakCardVersion"},
                               {"parameters", {{"reader", "No Such Reader 00 00"}, {"cardid", "400000000039"}}}});
    EXPECT_EQ(noReader["response"]["error"], -3) << noReader.dump();
    EXPECT_TRUE(noReader["response"].contains("msg")) << noReader.dump();
}

// The card layout update of a type-3 card that never had it: the card code set and verified on
// the card, the rule objects written, the marker moved through 255 to 1; a second call reads the
// new version and leaves the card as it is. A card left at 255 with its card code set (a run that
// stopped) is reported as version "1" without a write.
TEST_F(CardHostTest, CardLayoutUpdateRunsOnceFromTheHost)
{
    namespace tc = testbed::card;
    const tc::Bytes rules = {0x80, 0x01, 0xC0, 0x90, 0x00, 0x80, 0x01, 0xA0, 0xA4, 0x06, 0x83, 0x01, 0x01, 0x95,
                             0x01, 0x08, 0x8C, 0x02, 0x80, 0xDA, 0xA4, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x08};
    auto objectOf = [](tc::Bytes data) {
        data.insert(data.begin(), {0xAB, static_cast<unsigned char>(data.size())});
        return data;
    };
    auto version = [](const json& v) { return json({{"error_code", 0}, {"response", {{"scversion", v}}}}); };
    const json refused = {{"error_code", -1}, {"response", {{"error", -17}, {"msg", "0xFFFFFC02"}}}}; // -1022
    tc::Bytes ruleObject2 = rules;
    ruleObject2[12] = 0x02;
    struct Case {
        const char* name;
        std::uint8_t platform;
        std::uint8_t marker;
        bool cardCodeSet;
        json first;  // the replies of the first and the second call
        json second;
        std::uint8_t markerAfter;
        tc::Bytes object1; // written with 80 DA 00 01 (empty: none)
    } const cases[] = {
        {"platform byte 3", 3, 0, false, version(11), version(1), 1, objectOf({0x81, 0x00, 0x97, 0x00})},
        {"platform byte 2", 2, 0, false, version(11), version(1), 1, objectOf(rules)},
        {"stopped after the card code", 3, 255, true, version("1"), version("1"), 255, {}},
        // A card code set while the marker says the update never began: the reset is refused.
        {"card code set before the update", 3, 0, true, refused, refused, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardSetup setup;
        setup.platformByte = c.platform;
        setup.layoutVersion = c.marker;
        setup.cardCodeSet = c.cardCodeSet;
        card.make(setup, kPlainReader);
        const json request = {{"method", "getZorvakCardVersion"},
                              {"parameters", {{"reader", cardWorld().readerName(kPlainReader)}, {"cardid", setup.cardId}}}};
        EXPECT_EQ(run(request), c.first);

        const tc::CardProfile updated = tc::loadProfile(card.profilePath());
        EXPECT_EQ(updated.files.at(tc::paths::System).data[16], c.markerAfter);
        const std::string code = tc::cardCodeOf(setup.cardId);
        ASSERT_TRUE(updated.cardCode.isSet());
        EXPECT_TRUE(updated.cardCode.matches(tc::Bytes(code.begin(), code.end())));
        if (!c.object1.empty()) {
            EXPECT_EQ(updated.dataObjects.at("00DA016F"), tc::Bytes({0xAB, 0x0F, 0x80, 0x01, 0x01, 0x90, 0x00, 0x81, 0x00,
                                                                    0xA4, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x08}));
            EXPECT_EQ(updated.dataObjects.at("80DA0002"), objectOf(ruleObject2));
            EXPECT_EQ(updated.dataObjects.at("80DA0001"), c.object1);
        } else {
            EXPECT_TRUE(updated.dataObjects.empty());
        }

        // Once more: the version read back, and the card's file as the first call left it.
        std::ifstream before(card.profilePath());
        const std::string text((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
        EXPECT_EQ(run(request), c.second);
        std::ifstream after(card.profilePath());
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), text);
        card.remove();
    }
}

TEST_F(CardHostTest, DecryptPinGivesThePinAndChecksTheSigner)
{
    card.make({}, kPinPadReader);
    std::string data, certificate;
    card.pinMessage(" 4711 ", data, certificate);
    cardWorld().pushKeypad(kPinPadReader, "pin 123456");
    const json reply = run({{"method", "decryptPin"}, {"parameters", {{"data", data}, {"certificate", certificate}}}});
    EXPECT_EQ(reply, json({{"error_code", 0}, {"response", {{"pin", " 4711 "}}}}));
    EXPECT_EQ(hostLog().find("4711"), std::string::npos) << "the PIN reached the log";

    struct Case {
        const char* name;
        std::vector<std::string> purposes;
        const char* algorithm;
    } refused[] = {
        {"SecondPurpose", {testbed::pki::kOidPinDataSigner, testbed::pki::kOidClientAuth}, "1.2.840.113549.1.1.11"},
        {"Sha384Signature", {testbed::pki::kOidPinDataSigner}, "1.2.840.113549.1.1.12"},
    };
    for (const auto& c : refused) {
        card.pinMessage("4711", data, certificate, c.purposes, c.algorithm);
        cardWorld().pushKeypad(kPinPadReader, "pin 123456");
        EXPECT_EQ(run({{"method", "decryptPin"}, {"parameters", {{"data", data}, {"certificate", certificate}}}}),
                  json({{"error_code", -1}}))
            << c.name;
    }
}

TEST_F(TypedPinTest, TabClosedCancelsASigningWaitingInThePinDialog)
{
    card.make({}, kPlainReader);
    setenv("ZORVAK_VUMO_TEST_PIN_ENTRY", "ignore", 1);
    const Bytes challenge = card.authenticationChallenge();
    HostProcess waiting({hostProgram().string()});
    waiting.write(frame(json({{"method", "signChallengeWithZorvakCard"},
                              {"parameters", {{"challenge", toBase64(challenge)}}},
                              {"vumoTabId", "21"}})
                            .dump()));
    // The run waits in the PIN dialog once its tab event exists and the card is being asked.
    const std::string eventName = "monitoring_" + std::to_string(getpid()) + "_21";
    for (;;) {
        win::HANDLE event = win::OpenEventA(win::SYNCHRONIZE, win::FALSE, eventName.c_str());
        if (event) {
            win::CloseHandle(event);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    HostProcess closing({hostProgram().string()});
    closing.write(frame(R"({"method":"tabClosed","vumoTabId":"21"})"));
    closing.readAll();
    closing.wait();
    // Exactly one reply, -18, and the run (with its dialog) is gone.
    EXPECT_EQ(waiting.readAll(), frame(R"({"error_code":-18,"message":"Browser tab closed. Operation regarded as cancelled."})"));
    EXPECT_EQ(waiting.wait(), -18);

    // The card is free for the next signature.
    setenv("ZORVAK_VUMO_TEST_PIN_ENTRY", "123456", 1);
    expectSignedResponse(sign(challenge, "22"), challenge);
}

// ---- provider failures that a card cannot be made to give on demand ----------------------------

struct ScriptedCase {
    const char* name;
    const char* script; // lines of the scripted provider's script (certificate, CA key, count added)
    int replyCode;
    int signatures; // asked of the provider
};

void PrintTo(const ScriptedCase& c, std::ostream* os)
{
    *os << c.name;
}

/// The host against the scripted provider on a private machine: the reply to an authentication
/// challenge and what the provider was asked (one line per certificate read, anonymous
/// retrieval and signature).
class ScriptedProviderRun : public win::testing::MachineTest {
protected:
    /// `hostRun`: how long the host took from its start to its end (the card's keys and
    /// certificates are made before).
    std::string sign(const std::string& script, std::vector<std::string>& asked,
                     std::chrono::steady_clock::duration* hostRun = nullptr)
    {
        EXPECT_EQ(win::registerProvider(win::MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, win::PROV_RSA_AES), 0);
        EXPECT_EQ(win::registerProvider("Zorvak SC Cryptographic Provider 1", SCRIPTED_PROVIDER_PATH, win::PROV_RSA_FULL),
                  0);
        setSuiteString("system", "DEV");
        TestCard card;
        card.makePki({});
        const auto folder = machineRootPath();
        const Bytes der = card.holderCertificate().der();
        std::ofstream(folder / "holder.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        auto hex = [](const testbed::pki::Bytes& bytes) {
            std::string text;
            char pair[3];
            for (auto b : bytes) {
                std::snprintf(pair, sizeof pair, "%02x", b);
                text += pair;
            }
            return text;
        };
        std::ofstream(folder / "script") << "certificate " << (folder / "holder.der").string() << "\n"
                                         << script << "\nca_modulus " << hex(card.caKey().modulus())
                                         << "\nca_exponent " << hex(card.caKey().exponent()) << "\ncount "
                                         << (folder / "count").string() << "\n";
        setenv("ZORVAK_VUMO_TEST_PROVIDER_SCRIPT", (folder / "script").c_str(), 1);
        setenv("ZORVAK_IMAGE_NAMES", (win::testing::selfExecutable().filename().string() + "=chrome.exe").c_str(), 1);
        const auto start = std::chrono::steady_clock::now();
        HostProcess host({hostProgram().string()});
        host.write(frame(json({{"method", "signChallengeWithZorvakCard"},
                               {"parameters", {{"challenge", toBase64(card.authenticationChallenge())}}},
                               {"vumoTabId", "3"}})
                             .dump()));
        const std::string reply = host.readAll();
        host.wait();
        if (hostRun)
            *hostRun = std::chrono::steady_clock::now() - start;
        unsetenv("ZORVAK_VUMO_TEST_PROVIDER_SCRIPT");
        unsetenv("ZORVAK_IMAGE_NAMES");
        std::ifstream count(folder / "count");
        for (std::string line; std::getline(count, line);)
            asked.push_back(line);
        return reply.size() > 4 ? reply.substr(4) : reply;
    }
};

class ScriptedProviderTest : public ScriptedProviderRun, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedProviderTest, SigningFailure)
{
    const ScriptedCase& c = GetParam();
    std::vector<std::string> asked;
    EXPECT_EQ(sign(c.script, asked), json({{"error_code", c.replyCode}}).dump()) << c.name;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "sign"), c.signatures) << c.name;
}

/// Whether a process named like the update agent runs already (another test's agent).
bool agentRunsElsewhere()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "zorcertupdate")
            return true;
    }
    return false;
}

// A certificate missing from the store: while the update agent runs the host asks four times
// more, 500 ms apart, before the provider fetches it anonymously; otherwise it asks at once.
TEST_F(ScriptedProviderRun, MissingCertificateWaitsForTheUpdateAgent)
{
    struct Case {
        const char* agentName; // nullptr: no agent
        long reads;
        bool waits;
    } cases[] = {{"zorcertupdate", 5, true}, {"ZorCertUpdate", 1, false}, {nullptr, 1, false}};
    for (const auto& c : cases) {
        const bool isAgent = c.agentName && std::string(c.agentName) == "zorcertupdate";
        if (!isAgent && agentRunsElsewhere())
            continue; // the machine's processes are shared: another test runs an agent now
        std::unique_ptr<HostProcess> agent;
        if (c.agentName) {
            const auto program = machineRootPath() / c.agentName;
            std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
            agent = std::make_unique<HostProcess>(std::vector<std::string>{program.string(), "60"});
        }
        std::filesystem::remove(machineRootPath() / "count");
        std::vector<std::string> asked;
        std::chrono::steady_clock::duration elapsed{};
        EXPECT_EQ(sign("certificate_length 0", asked, &elapsed), R"({"error_code":-7})")
            << (c.agentName ? c.agentName : "-");
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "certificate"), c.reads) << (c.agentName ? c.agentName : "-");
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "anonymous"), 1) << (c.agentName ? c.agentName : "-");
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "sign"), 0);
        // Without the agent the single read shows that nothing was waited for; with it the reads
        // are spaced by the host's pauses, which only a slow machine lengthens.
        if (c.waits)
            EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Provider, ScriptedProviderTest,
    ::testing::Values(
        // The provider finds another card each time: asked again a bounded number of times, then
        // WrongCard's reply code.
        ScriptedCase{"WrongCardEveryTime", "sign_error 80090020\nextended_error -204", -4, 3},
        ScriptedCase{"BlockedPin", "sign_error 80090020\nextended_error -207", -20, 1},
        // No extended error: the Windows error decides; NTE_BAD_KEYSET counts as a cancel.
        ScriptedCase{"BadKeysetWithoutExtendedError", "sign_error 80090016\nextended_error 0", -18, 1},
        ScriptedCase{"DialogCancelled", "sign_error 4c7\nextended_error -205", -18, 1},
        ScriptedCase{"ExtendedErrorUnreadable", "sign_error 80090020\nextended_unreadable 1", -1, 1},
        // A length beyond the record's 8192-byte certificate field is no certificate: nothing is
        // copied from beyond the record, and no signature is asked for.
        ScriptedCase{"CertificateLengthBeyondItsField", "certificate_length 9000", -7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
