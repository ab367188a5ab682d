// The maker-card operations from a real browser: Debian's Chromium with our test extension, a test
// page of the service on 127.0.0.1, the host registered in the profile, the provider and an
// emulated card in a private card world.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card_world.h"
#include "host_runner.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"

using namespace vumo_test;
using nlohmann::json;

namespace {

class ChromiumCardTest : public win::testing::MachineTest {
protected:
    void start(bool plainOnly, bool waived)
    {
        if (!std::filesystem::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed";
        chooseReaders(plainOnly);
        cardWorld();
        registerProviders();
        // Without "system" the machine is production: the caller check must accept the package's
        // browser on its own; with DEV the check is waived.
        if (waived)
            setSuiteString("system", "DEV");
        setSuiteString("LogDir", "C:\\Logs\\");
        setSuiteDword("LogLevel", 2);
        std::filesystem::create_directories(win::hostPath("C:\\Logs"));
        unsetenv("ZORVAK_IMAGE_NAMES");
    }
    void TearDown() override
    {
        unsetenv("ZORVAK_VUMO_TEST_PIN_ENTRY");
        card.remove();
        if (HasFailure()) {
            // The host's and the provider's traces, the last part of them.
            const std::string all = machineLogs();
            std::cout << all.substr(all.size() > 60000 ? all.size() - 60000 : 0) << std::endl;
        }
    }

    /// The page's requests through Chromium; one answer {reply, error} per request.
    json throughChromium(const json& plan)
    {
        const auto planFile = machineRootPath() / "plan.json";
        std::ofstream(planFile) << plan.dump();
        HostProcess driver({PYTHON3, VUMO_PAGE_DRIVER, "--vumo", hostProgram().string(), "--plan", planFile.string()});
        driver.closeInput();
        const std::string output = driver.readAll();
        const int code = driver.wait();
        EXPECT_EQ(code, 0) << output;
        return code == 0 ? json::parse(output) : json::array();
    }

    static json signRequest(const Bytes& challenge)
    {
        return {{"method", "signChallengeWithZorvakCard"}, {"parameters", {{"challenge", toBase64(challenge)}}}};
    }

    void expectSigned(const json& answer, const Bytes& challenge)
    {
        ASSERT_TRUE(answer["reply"].is_object()) << answer.dump();
        ASSERT_EQ(answer["reply"].value("error_code", 1), 0) << answer.dump();
        const Bytes message = fromBase64(answer["reply"]["response"]["signature"].get<std::string>());
        EXPECT_EQ(checkAuthenticationResponse(message, card, challenge), "");
    }

    TestCard card;
};

TEST_F(ChromiumCardTest, PinPadReaderInProduction)
{
    start(false, false);
    if (IsSkipped())
        return;
    card.make({}, kPinPadReader);
    const Bytes challenge = card.authenticationChallenge();
    std::string pinData, signer;
    card.pinMessage("2468", pinData, signer);
    // One keypad entry for the PIN decryption, one for the signature.
    cardWorld().pushKeypad(kPinPadReader, "pin 123456");
    cardWorld().pushKeypad(kPinPadReader, "pin 123456");
    const std::string reader = cardWorld().readerName(kPinPadReader);
    const json answers = throughChromium(json::array({
        {{"method", "isZorvakCardAvailable"}},
        {{"method", "getCardReaders"}},
        {{"method", "isZorvakCardCertificateValid"}},
        {{"method", "getZorvakCardVersion"}, {"parameters", {{"reader", reader}, {"cardid", "400000000039"}}}},
        {{"method", "decryptPin"}, {"parameters", {{"data", pinData}, {"certificate", signer}}}},
        signRequest(challenge),
    }));
    ASSERT_EQ(answers.size(), 6u) << answers.dump();
    const json& available = answers[0]["reply"];
    EXPECT_EQ(available["response"]["available"], true) << available.dump();
    EXPECT_EQ(available["response"]["zorvak_card_id"], "400000000039") << available.dump();
    EXPECT_EQ(available["response"]["reader_name"], reader) << available.dump();
    const json& readers = answers[1]["reply"];
    ASSERT_EQ(readers.value("error_code", 1), 0) << readers.dump();
    EXPECT_EQ(readers["response"]["card_readers"][kPinPadReader]["card_type"], "zorvak_cardos_v53") << readers.dump();
    EXPECT_EQ(answers[2]["reply"], json({{"error_code", 0}, {"response", {{"valid", true}}}}));
    EXPECT_EQ(answers[3]["reply"], json({{"error_code", 0}, {"response", {{"scversion", 1}}}}));
    EXPECT_EQ(answers[4]["reply"], json({{"error_code", 0}, {"response", {{"pin", "2468"}}}}));
    expectSigned(answers[5], challenge);
}

TEST_F(ChromiumCardTest, PinTypedIntoTheDialogWithTheCheckWaived)
{
    start(true, true);
    if (IsSkipped())
        return;
    card.make({}, kPlainReader);
    setenv("ZORVAK_VUMO_TEST_PIN_ENTRY", "123456", 1);
    const Bytes challenge = card.authenticationChallenge();
    const json answers = throughChromium(json::array({signRequest(challenge)}));
    ASSERT_EQ(answers.size(), 1u) << answers.dump();
    expectSigned(answers[0], challenge);
}

// Requests a page can send to do harm: over 1 MiB (refused, and read to their end so that
// Chromium's write of them succeeds and the page gets the refusal rather than a transport
// error), and PIN data nested 50,000 levels deep (malformed: -1). Each gets its reply, and the
// next request is answered.
TEST_F(ChromiumCardTest, OversizeAndDeeplyNestedRequestsAreRefused)
{
    start(true, false);
    if (IsSkipped())
        return;
    std::string xml = "<EncData Alg=\"1.2.3\"><EncSessionKey>AAAA</EncSessionKey><B64Data>";
    for (int i = 0; i < 50000; ++i)
        xml += "<a>";
    for (int i = 0; i < 50000; ++i)
        xml += "</a>";
    xml += "</B64Data></EncData>";
    const std::string data = toBase64(Bytes(xml.begin(), xml.end()));
    const json oversize = {{"method", "version"}, {"pad", std::string(1100 * 1000, 'x')}};
    const json deep = {{"method", "decryptPin"}, {"parameters", {{"data", data}, {"certificate", "AAAA"}}}};
    // Sent one after the other, and as a burst of 30 at once.
    json plan = json::array({oversize, oversize, oversize, json::array(), deep, {{"method", "version"}}});
    for (int i = 0; i < 30; ++i)
        plan[3].push_back(oversize);
    const json answers = throughChromium(plan);
    ASSERT_EQ(answers.size(), plan.size()) << answers.dump().substr(0, 2000);
    const json refused = {{"reply", {{"error_code", -1}, {"message", "Received invalid json"}}}, {"error", nullptr}};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(answers[i], refused) << i;
    ASSERT_EQ(answers[3].size(), 30u);
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_EQ(answers[3][i], refused) << "burst " << i;
    EXPECT_EQ(answers[4], json({{"reply", {{"error_code", -1}}}, {"error", nullptr}}));
    EXPECT_EQ(answers[5], json({{"reply", {{"error_code", 0}, {"response", {{"version", "2.0"}}}}}, {"error", nullptr}}));
}

} // namespace
