// The agent's registration exchange: the request it signs, the reply checks (what is refused and
// that nothing of a refused reply can be taken), and the HTTPS client against the registration
// service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_test_support.h"
#include "card_world.h"
#include "testbed/services/registration_service.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"
#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/curl_client.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_exchange.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/getcert_worker.h"
#include "zorcertupdate/card_monitor.h"
#include "zorcertupdate/connectivity_monitor.h"
#include "win/session.h"
#include "win/sync.h"
#include "testbed/card/builder.h"
#include "testbed/world/world.h"
#include "zorvak/trace.h"

using namespace agent_test;
namespace pki = testbed::pki;
using testbed::services::OcspState;
using testbed::services::RegistrationRequest;
using testbed::services::RegistrationScript;
using testbed::services::RegistrationService;
using zorvak::GetCertJob;
using zorvak::ZorOpenGetCertDataReply;
using zorvak::ZorOpenGetCertDataRequest;

namespace {

// Spells out the subject of the CA built in World(): the locality, organization and common name
// here are the same literals makeCa sets. Changing one side needs the same change on the other,
// because the store handlers and job() name the CA by this text.
const std::string kCaDn = "/C=BE/L=Zorvak/O=CA/CN=Zorvak Certification Authority Root";
// Twelve digits, the form the card monitor takes up; an id such as 40000000003A is skipped. job()
// and the issued certificates share this value, so a normal reply names the card the job is for.
constexpr const char* kCardId = "400000000039";

/// A card CA (with a name the agent supports), its service and the environment's key; once per program.
struct World {
    // Members are initialised in declaration order, so both keys exist when the constructor body
    // issues the CA and starts the service. The service is declared last and is therefore
    // destroyed first.
    pki::Key caKey = pki::Key::generateRsa(2048);
    // The key size shows in the request test: a 1024-bit RSA signature has 128 bytes, which base64
    // turns into 172 characters, the length cut out there for RES_SIGN. Another key size needs
    // another number there.
    pki::Key environmentKey = pki::Key::generateRsa(1024);
    pki::Certificate ca;
    std::string folder;
    std::unique_ptr<RegistrationService> service;

    // Takes the key and the name as parameters so that a second CA with the same name but another
    // key can be made. The refusal test needs exactly that pair, where the name cannot tell the
    // two apart.
    static pki::Certificate makeCa(const pki::Key& key, const std::string& cn)
    {
        pki::CertSpec spec;
        spec.commonName = cn;
        spec.locality = "Zorvak";
        spec.organization = "CA";
        spec.ca = true;
        // The subject has to match kCaDn, which carries no card id.
        spec.cardIdInSubject = false;
        spec.notAfter = 10LL * 365 * 86400;
        return pki::issue(spec, key);
    }

    World()
    {
        ca = makeCa(caKey, "Zorvak Certification Authority Root");
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/zorcertupdate-exchange-XXXXXX";
        folder = ::mkdtemp(pattern);
        service = std::make_unique<RegistrationService>(ca, caKey, std::vector<pki::Key>{environmentKey},
                                                        folder + "/service");
    }

    // Issues the holder certificate for kCardId under whichever CA is passed in. The user key is
    // made once and shared by the calls, so certificates from two CAs differ in their issuer and
    // not in their key.
    pki::Bytes userCertificate(const pki::Certificate& issuer, const pki::Key& issuerKey) const
    {
        static const pki::Key userKey = pki::Key::generateRsa(2048);
        pki::CertSpec spec;
        spec.commonName = "Card Holder";
        spec.cardId = kCardId;
        spec.extendedKeyUsages = {pki::kOidClientAuth};
        return pki::issue(spec, userKey, &issuer, &issuerKey).der();
    }
};

World& world()
{
    // Built on first use and kept until the program ends, which saves generating keys and starting
    // a service for each test. The price is shared state: the service's script and its list of
    // requests carry over from one test to the next.
    static World w;
    return w;
}


std::string sha256Base64(const std::string& text)
{
    // A SHA-256 digest has 32 bytes, so the result has 44 base64 characters. The tests compute it
    // themselves to compare with the RES_HASH the agent writes.
    unsigned char digest[32];
    EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr);
    return zorvak::base64Encode(digest, sizeof digest);
}

std::string lineValue(const std::string& body, const std::string& name)
{
    // The leading line end makes the name match only at the start of a line, not as the tail of a
    // longer name. It also means that a name on the very first line of the body is not found.
    const std::size_t at = body.find("\r\n" + name + "=");
    if (at == std::string::npos)
        return "<none>";
    // Skips two characters of line end, the name and the equals sign: for CARDSN the value starts
    // 9 characters after the match. The last line has no line end, and its value then runs to the
    // end of the body.
    const std::size_t from = at + 3 + name.size();
    const std::size_t end = body.find("\r\n", from);
    return body.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Gives each test a configured agent that talks to the shared service: settings and key file go
// into the test machine's registry and folders, and the process-wide singletons are put back to a
// known state. The CA is not put in the ROOT store here; tests that need it there call addToRoot,
// and others rely on its absence.
class AgentExchange : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        World& w = world();
        const std::filesystem::path keys = win::hostPath("C:\\ProgramData\\Zorvak\\keys");
        std::filesystem::create_directories(keys);
        // The temporary stream is closed at the end of the statement, so the key is completely on
        // disk before the registry value below points to it.
        std::ofstream(keys / "IDR_RC_PROD_KEY.pem") << w.environmentKey.privatePem();
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "IDR_RC_PROD_KEY",
                win::windowsPath(keys / "IDR_RC_PROD_KEY.pem"));
        // Names the environment. It has to agree with the "\\prod" subkey that setServiceAddress
        // writes; with an unknown name the agent finds no signing key.
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "system", "prod");
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", win::windowsPath(keys) + "\\");
        setDword(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel", 2);
        setServiceAddress(w.service->url());
        // GetCertState is one object for the whole process, so a block list id or used-address
        // list set by an earlier test would otherwise show up in this test's requests.
        zorvak::GetCertState::getInstance()->setIPBlockListId("");
        zorvak::IPUsedList none{};
        zorvak::GetCertState::getInstance()->setIPUsedList(none);
        // The service outlives the test, so a refusal or a special certificate scripted by the
        // previous test is replaced here.
        w.service->setScript(okScript());
    }
    void TearDown() override
    {
        // The settings belong to this test's registry; dropping the configurator keeps them from
        // reaching the next test. The shutdown flag is cleared for the same reason, since it ends
        // transfers.
        zorvak::GetCertConfigurator::destroyInstance();
        zorvak::GetCertState::getInstance()->setShutdown(false);
    }

    /// The environment's settings, with the service's address.
    static void setServiceAddress(const std::string& url)
    {
        const std::string key = std::string(zorvak::GETCERT_MACHINE_KEY) + "\\prod";
        setDword(win::HKEY_LOCAL_MACHINE, key, "nb_days_bef_exp", 30);
        setDword(win::HKEY_LOCAL_MACHINE, key, "check_freq", 24);
        setText(win::HKEY_LOCAL_MACHINE, key, "URI", url);
        // Comes after the registry writes so that the next configurator is made from the new
        // values. Tests call this function again in mid-run to move the agent to a closed port and
        // back.
        zorvak::GetCertConfigurator::destroyInstance();
    }

    // The script for a reply that passes every check. Tests start from this copy and change one
    // thing, so a refusal can be put down to that change.
    static RegistrationScript okScript()
    {
        RegistrationScript script;
        script.userCertificate = [](const RegistrationRequest&) {
            return world().userCertificate(world().ca, world().caKey);
        };
        // Written without a final line end; the section that the agent hands out ends with one, as
        // the valid reply test shows.
        script.krn = "ParamList=A\nParamSignature=B";
        return script;
    }

    // A bare job: card and issuer only. User id, card serial number, certificate serial and key
    // stay unset, as for a job that starts from an inserted card without further knowledge.
    static GetCertJob job()
    {
        GetCertJob j;
        j.tokenId = kCardId;
        j.issuerDN = kCaDn;
        return j;
    }

    /// A signed request for the job, with the CA in the ROOT store (unless told otherwise).
    static std::string requestText(ZorOpenGetCertDataRequest& request, GetCertJob j = job())
    {
        ZorMSCertStoreHandler store({kCaDn});
        std::string error;
        ZorOpenGetCertDataRequest* r = &request;
        EXPECT_TRUE(r->prepare(j, error)) << error;
        std::string text;
        r->buildRequestText(text);
        (void)store;
        return text;
    }
};

// Compares the signed text piece by piece and then lets the service judge the signature. The bare
// case pins what stands in for missing values: the fixed user id 165636268896, UNKNOWN for the
// card serial number and the block list, and 0 for the used addresses.
TEST_F(AgentExchange, RequestBodyIsSignedWithTheEnvironmentKeyAndCarriesTheJobAndState)
{
    addToRoot(world().ca.der());
    zorvak::IPUsedList used{};
    // The list is a fixed-size character buffer, so the write is bounded by its size; snprintf
    // ends it with a zero within that size.
    std::snprintf(used.data(), used.size(), "%s", "10.1.2.3:443");
    struct Case {
        const char* what;
        std::string userId, serial, blockList;
        bool withUsed;
        std::string wantUserId, wantSerial, wantBlockList, wantUsed;
    } cases[] = {
        {"bare job, empty state", "", "", "", false, "165636268896", "UNKNOWN", "UNKNOWN", "0"},
        {"full job, block list known", "5000000000001", "SN77", "BL-7", true, "5000000000001", "SN77", "BL-7",
         "10.1.2.3:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zorvak::GetCertState::getInstance()->setIPBlockListId(c.blockList);
        zorvak::IPUsedList state{};
        if (c.withUsed)
            state = used;
        // Set in both cases, also when empty, so that a case does not depend on the state left by
        // the one before it.
        zorvak::GetCertState::getInstance()->setIPUsedList(state);
        GetCertJob j = job();
        j.userId = c.userId;
        j.cardSerialNumber = c.serial;
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertDataRequest request(&store);
        std::string error, text;
        ASSERT_TRUE(request.prepare(j, error)) << error;
        ASSERT_TRUE(request.buildRequestText(text));
        const std::string& body = request.body();
        // The signature is copied out of the text itself, 172 characters from the ninth after the
        // start of "RES_SIGN=". The comparison therefore proves the layout, the hash and the
        // signature's length, but not its value; the service checks that further down.
        EXPECT_EQ(text, "[SECURITY]\r\nRES_HASH=" + sha256Base64(body) + "\r\nRES_SIGN=" +
                            text.substr(text.find("RES_SIGN=") + 9, 172) + "\r\n\r\n" + body);
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" check that also fixes the order of the header lines.
        EXPECT_EQ(body.rfind("[SECURITY_INFO]\r\nVERSION=2\r\nALGO_ASCII=A01\r\nALGO_HASH=H02\r\nALGO_SIGN=S02\r\n", 0), 0u);
        EXPECT_EQ(lineValue(body, "SIGN_USERID"), c.wantUserId);
        EXPECT_EQ(lineValue(body, "CARDSN"), c.wantSerial);
        EXPECT_EQ(lineValue(body, "CARDID"), kCardId);
        EXPECT_EQ(lineValue(body, "IPBLOCKLIST"), c.wantBlockList);
        EXPECT_EQ(lineValue(body, "CA_CERT"), testbed::services::base64(world().ca.der()));
        // The body ends with the IPUSED value, no line end after it.
        EXPECT_TRUE(body.ends_with("\r\nIPUSED=" + c.wantUsed)) << body.substr(body.size() - 40);
        EXPECT_EQ(body.find("READERNAME_1="), std::string::npos);

        // The service reads it as an environment-signed request.
        RegistrationRequest seen;
        // replyFor fills in its argument while it reads the request: an empty fault means that it
        // found nothing wrong, and signedBy tells which key the signature belongs to.
        seen.text = text;
        world().service->replyFor(seen);
        EXPECT_EQ(seen.fault, "");
        EXPECT_EQ(seen.signedBy, "environment");
    }
}

// The two lacks are treated differently. Without the CA in the ROOT store the request is still
// prepared, with an empty CA_CERT line and an empty anchor; without a signing key prepare fails
// and gives the reason.
TEST_F(AgentExchange, RequestWithoutKeyOrCaFailsOrGoesOutWithEmptyCaCert)
{
    {
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertDataRequest request(&store);
        std::string error;
        ASSERT_TRUE(request.prepare(job(), error));
        EXPECT_EQ(lineValue(request.body(), "CA_CERT"), "") << "no CA in the ROOT store";
        EXPECT_TRUE(request.caCertificate().isEmpty());
    }
    setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "system", "UNKNOWNENV");
    // Without this a configurator made during the first half could still answer with the old
    // environment.
    zorvak::GetCertConfigurator::destroyInstance();
    ZorOpenGetCertDataRequest request;
    std::string error;
    EXPECT_FALSE(request.prepare(job(), error));
    EXPECT_EQ(error, "PrivateKey not found in binary");
}

/// Builds the reply that the service gives to the agent's request, then lets the case alter it.
class ReplyChecks : public AgentExchange {
protected:
    // Prepares a real request and has the service answer it in memory, without HTTPS. It returns
    // the reply text and hands back as anchor the CA that the request found in the ROOT store,
    // which is what the reply has to be checked against. The script must be set before the call.
    std::string replyText(ZorvakCertificate& anchor)
    {
        addToRoot(world().ca.der());
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertDataRequest request(&store);
        std::string error, text;
        EXPECT_TRUE(request.prepare(job(), error)) << error;
        request.buildRequestText(text);
        anchor = request.caCertificate();
        RegistrationRequest seen;
        seen.text = text;
        return world().service->replyFor(seen);
    }
};

// Continues behind the inserted text, so a replacement that contains the search text is not
// replaced again. The search text must not be empty: it would be found at every position and the
// loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The reference for the refusal cases: the same steps with an unaltered reply. The anchor is set
// before parseReply, which compares the reply's CA with it, and the certificate and the [KRN]
// section are taken only after the parse succeeded.
TEST_F(ReplyChecks, ValidReplyGivesTheCertificateAndTheKrnSection)
{
    ZorvakCertificate anchor;
    const std::string text = replyText(anchor);
    ZorOpenGetCertDataReply reply;
    reply.setTrustedCA(anchor);
    reply.setReply(text + "\n\n  \r\n"); // trailing blank lines do not change the hash
    std::string error;
    ASSERT_TRUE(reply.parseReply(error)) << error;
    ZorvakCertificate cert;
    ASSERT_TRUE(reply.getCertificate(cert));
    std::string krn;
    reply.getKRNSection(krn);
    EXPECT_EQ(krn, "ParamList=A\nParamSignature=B\n");
}

// Each case spoils one thing, either in how the service builds the reply or in the finished text.
// A refused reply must name the expected reason and must also hand out neither certificate nor
// [KRN] section, so that a caller who overlooks the result gets nothing to store.
TEST_F(ReplyChecks, RefusedRepliesGiveNothing)
{
    World& w = world();
    // These three are static so that the lambdas in the table can use them without capturing them.
    // A capture of locals would also be left dangling in a script that the service keeps after the
    // test.
    static pki::Key otherKey = pki::Key::generateRsa(2048);
    static const pki::Certificate otherCa = World::makeCa(otherKey, "Zorvak Certification Authority Root");
    // Knows the same environment key, so it accepts the agent's request like the real service
    // does. Its replies are consistent in themselves and are refused only because their CA is not
    // the anchor.
    static RegistrationService otherService(otherCa, otherKey, {w.environmentKey}, w.folder + "/other");
    // script changes the reply while the service builds it, with correct hash and signature unless
    // the case spoils those; alter edits the text afterwards. Either may be null, which leaves
    // that stage as it is.
    struct Case {
        const char* what;
        std::function<void(RegistrationScript&)> script;
        std::function<std::string(const std::string&)> alter;
        bool useOtherService;
        std::string wantError; // the error text starts with it; "accepted": the reply passes
    } cases[] = {
        {"status error without reason", [](RegistrationScript& s) { s.status = 5; }, nullptr, false,
         "RESULT STATUS=5"},
        {"status error with reason",
         [](RegistrationScript& s) {
             s.status = 5;
             s.failureReason = "card blocked";
         },
         nullptr, false, "RESULT STATUS=5,FAILURE_REASON=card blocked"},
        {"reply under another CA (a CA of its own, same name)", nullptr, nullptr, true,
         "_validateInfo failed:CA_CERT of the reply is not the job's CA"},
        {"signer without the registration signer purpose", [](RegistrationScript& s) { s.signerWithoutPurpose = true; },
         nullptr, false, "_validateInfo failed:signer certificate lacks the registration signer purpose"},
        {"signer revoked", [](RegistrationScript& s) { s.ocsp = OcspState::Revoked; }, nullptr, false,
         "_validateInfo failed:ocsp one failed rc=1"},
        {"hash of other bytes", [](RegistrationScript& s) { s.badHash = true; }, nullptr, false,
         "_validateEnvelop failed"},
        {"signature over other bytes", [](RegistrationScript& s) { s.badSignature = true; }, nullptr, false,
         "_validateInfo failed:reply signature"},
        {"[DATA] placed before the signed span",
         nullptr,
         [](const std::string& t) {
             // A forged [DATA] in the unsigned head, with a certificate of another CA.
             const std::string forged = "[DATA]\nUSER_CERT=" +
                                        testbed::services::base64(world().userCertificate(otherCa, otherKey)) +
                                        "\nCA_CERT=" + testbed::services::base64(otherCa.der()) + "\n";
             // The forged section goes in front of [SECURITY], where a search over the whole text
             // would meet it before the real one. The reply still has to pass, and the issuer
             // check in the loop shows which of the two sections was read.
             std::string out = t;
             out.insert(out.find("[SECURITY]"), forged);
             return out;
         },
         false, "accepted"},
        {"[DATA] only outside the signed span",
         nullptr,
         [](const std::string& t) {
             std::string out = t;
             // The found position is that of the line end before [DATA]. The copy starts one
             // character later, at the bracket, while the erase starts at the line end itself and
             // runs to the end of the text, so nothing of the section is left behind.
             const std::size_t data = out.find("\n[DATA]");
             const std::string section = out.substr(data + 1);
             out.erase(data);
             out.insert(out.find("[SECURITY]"), section + "\n");
             return out;
         },
         false, "NO USER_CERT IN REPLY"},
        {"[KRN] as the last section",
         nullptr,
         [](const std::string& t) {
             std::string out = t;
             const std::size_t krn = out.find("\n[KRN]");
             const std::size_t data = out.find("\n[DATA]");
             // Swaps the last two sections and relies on [KRN] coming before [DATA]. With [KRN] at
             // 100 and [DATA] at 140 the result is 0 to 100, then 140 to the end, then 100 to 140.
             // With no section after it, [KRN] is reported as missing.
             return out.substr(0, krn) + out.substr(data) + out.substr(krn, data - krn);
         },
         false, "NO [KRN] IN REPLY"},
        {"no SIGNER_OCSP while [DATA] follows", nullptr,
         [](const std::string& t) { return replaceAll(t, "SIGNER_OCSP=", "SIGNER_XXXX="); }, false,
         "NO SIGNER_OCSP IN REPLY"},
        {"value on the last line without line end", nullptr,
         [](const std::string& t) {
             // The text ends right after the CA_CERT value.
             return t.substr(0, t.find('\n', t.find("\nCA_CERT=") + 1));
         },
         false, "NO CA_CERT IN REPLY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so that a status or flag set by one case does not reach the next.
        RegistrationScript script = okScript();
        if (c.script)
            c.script(script);
        ZorvakCertificate anchor;
        std::string text;
        if (c.useOtherService) {
            script.userCertificate = [](const RegistrationRequest&) {
                return world().userCertificate(otherCa, otherKey);
            };
            otherService.setScript(script);
            // Called for the anchor alone; its reply is dropped. The request is then prepared a
            // second time below, because this helper does not hand out the text that the other
            // service has to answer.
            replyText(anchor); // the anchor: our CA from the ROOT store
            ZorMSCertStoreHandler store({kCaDn});
            ZorOpenGetCertDataRequest request(&store);
            std::string error, requestText;
            ASSERT_TRUE(request.prepare(job(), error));
            request.buildRequestText(requestText);
            RegistrationRequest seen;
            seen.text = requestText;
            text = otherService.replyFor(seen);
        } else {
            world().service->setScript(script);
            text = replyText(anchor);
        }
        if (c.alter)
            text = c.alter(text);
        ZorOpenGetCertDataReply reply;
        reply.setTrustedCA(anchor);
        reply.setReply(text);
        std::string error;
        const bool parsed = reply.parseReply(error);
        // The one case that must pass. Success alone would not be enough here, since a reader that
        // took the forged section could succeed too; hence the two issuer checks.
        if (c.wantError == "accepted") {
            // Only the signed [DATA] counts: the certificate taken is the service's, not the forged one.
            ASSERT_TRUE(parsed) << error;
            ZorvakCertificate cert;
            ASSERT_TRUE(reply.getCertificate(cert));
            EXPECT_TRUE(cert.isIssuedBy(wrap(w.ca)));
            EXPECT_FALSE(cert.isIssuedBy(wrap(otherCa)));
            continue;
        }
        EXPECT_FALSE(parsed);
        // A prefix check, so the table can leave out the details that may follow the reason.
        EXPECT_EQ(error.rfind(c.wantError, 0), 0u) << error;
        ZorvakCertificate cert;
        EXPECT_FALSE(reply.getCertificate(cert));
        std::string krn;
        reply.getKRNSection(krn);
        EXPECT_EQ(krn, "");
    }
}

// Pins how simple the lookup is: it finds the section name and then the key anywhere behind it,
// without stopping at the next section. So K is found for [A] although it stands under [B], but
// not when it stands before [A]. A value without a line end counts as absent, and a carriage
// return is not part of the value.
TEST(AgentReplyValues, LookupFindsTheFirstSectionThenKeyAndNeedsALineEnd)
{
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"[RESULT]\nSTATUS=0\n", "[RESULT]", "STATUS", true, "0"},
        {"[RESULT]\r\nSTATUS=12\r\n", "[RESULT]", "STATUS", true, "12"},
        {"[RESULT]\nSTATUS=0", "[RESULT]", "STATUS", false, ""},
        {"[A]\nX=1\n[B]\nK=2\n", "[A]", "K", true, "2"},
        {"[B]\nK=2\n[A]\nX=1\n", "[A]", "K", false, ""},
        {"[A]\nK\n", "[A]", "K", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string value;
        EXPECT_EQ(zorvak::findReplyValue(c.text, c.section, c.key, value), c.found);
        // What the output holds after a failed lookup is left open, so it is compared only on
        // success.
        if (c.found)
            EXPECT_EQ(value, c.value);
    }
}

// A missing port is filled in from the scheme, 443 for https and 80 for http. The resource is just
// the last path segment: /a/getcert2 gives getcert2.
TEST(AgentUrl, SplitForProxyDiscovery)
{
    struct Case {
        const char* url;
        ZorUrlParts want;
    } cases[] = {
        {"https://crs.example/getcert", {"https", "crs.example", "443", "getcert"}},
        {"https://crs.example:8443/a/getcert2", {"https", "crs.example", "8443", "getcert2"}},
        {"http://crs.example/x", {"http", "crs.example", "80", "x"}},
        {"https://localhost:4433/crs", {"https", "localhost", "4433", "crs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ZorUrlParts got = splitServiceUrl(c.url);
        EXPECT_EQ(got.scheme, c.want.scheme);
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.resource, c.want.resource);
    }
}

// Runs the same transfer twice against the same service, first without and then with the CA in the
// ROOT store. The failure in the first half shows that the store decides about the connection, not
// some other list of trusted CAs.
TEST_F(AgentExchange, HttpsClientTrustsOnlyTheMakersCaOfTheRootStore)
{
    ZorOpenGetCertDataRequest request;
    {
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertDataRequest* r = &request;
        std::string error;
        ASSERT_TRUE(r->prepare(job(), error)) << error;
    }
    std::string text;
    request.buildRequestText(text);

    // No maker CA in the ROOT store: no TLS connection is made.
    {
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertWithCurl client(world().service->url(), &store);
        ASSERT_TRUE(client.Init());
        client.setRequest(text);
        std::string out;
        EXPECT_FALSE(client.perform(out));
        EXPECT_EQ(client.lastError().rfind("curl return an error.Details:", 0), 0u) << client.lastError();
        EXPECT_EQ(out, "");
    }
    // With it, the exchange goes through and its reply passes every check.
    addToRoot(world().ca.der());
    // Made after the CA was added and used on both sides: the request takes its CA_CERT and the
    // anchor from it, and the client its trust for the TLS connection.
    ZorMSCertStoreHandler store({kCaDn});
    ZorOpenGetCertDataRequest signedRequest(&store);
    std::string error;
    ASSERT_TRUE(signedRequest.prepare(job(), error)) << error;
    signedRequest.buildRequestText(text);
    ZorOpenGetCertWithCurl client(world().service->url(), &store);
    ASSERT_TRUE(client.Init());
    client.setRequest(text);
    std::string out;
    ASSERT_TRUE(client.perform(out)) << client.lastError();
    // An empty text means a direct connection, which is expected for a service on loopback.
    EXPECT_EQ(client.proxyUsed(), "");
    ZorOpenGetCertDataReply reply;
    reply.setTrustedCA(signedRequest.caCertificate());
    reply.setReply(out);
    ASSERT_TRUE(reply.parseReply(error)) << error << "\n" << out;
    ZorvakCertificate cert;
    EXPECT_TRUE(reply.getCertificate(cert));
}

// perform blocks its caller, so stopping it has to work from another thread. Both ways are tried
// against a peer that stays silent: abort() on the client and the process-wide shutdown flag.
TEST_F(AgentExchange, TransferEndsWhenAbortedOrAtShutdown)
{
    addToRoot(world().ca.der());
    // A server that accepts and never answers: the TLS handshake hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname reads it back for
    // the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough, and accept is never called: the system completes the TCP connection
    // from the backlog, and the client then waits for a handshake answer that does not come.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/crs";

    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "shutdown flag" : "abort");
        ZorMSCertStoreHandler store({kCaDn});
        ZorOpenGetCertWithCurl client(url, &store);
        ASSERT_TRUE(client.Init());
        client.setRequest("x");
        std::thread stopper([&] {
            // The delay lets the transfer get going first, so that the stop meets a waiting client
            // and not one that has yet to begin.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (byShutdown)
                zorvak::GetCertState::getInstance()->setShutdown(true);
            else
                client.abort();
        });
        const auto start = std::chrono::steady_clock::now();
        std::string out;
        EXPECT_FALSE(client.perform(out));
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before the client goes out of scope, because the thread may still be using it,
        // and before the flag is cleared, so that the thread cannot set it again afterwards.
        stopper.join();
        zorvak::GetCertState::getInstance()->setShutdown(false);
        // The stop comes after 0.3 seconds and the transfer's own limit is 20, so 5 seconds leaves
        // room for a slow machine and still tells the two endings apart.
        EXPECT_LT(took, std::chrono::seconds(5)) << "the transfer must not run to its 20 s limit";
        EXPECT_NE(client.lastError().find("url: " + url), std::string::npos) << client.lastError();
    }
    ::close(listener);
}

} // namespace

// ---- the renewal worker -------------------------------------------------------------------------

namespace {

/// A simulated clock: every pause moves the 32-bit tick on at once (a real millisecond passes so the
/// test thread can look in).
struct SimClock {
    // Atomic because the worker's thread reads and advances it while a test may add to it from its
    // own thread, as the hourly check test does.
    std::atomic<std::uint32_t> now{1000};
    // The returned functions point back to this object, so it must outlive the worker that uses
    // them. The tests declare the clock before the worker, which makes the worker go first at the
    // end.
    zorvak::WorkerClock clock()
    {
        zorvak::WorkerClock c;
        c.tick = [this] { return now.load(); };
        c.pause = [this](unsigned ms) {
            now += ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        return c;
    }
};

/// The key pair of the cards whose certificates the service issues.
const pki::Key& cardUserKey()
{
    static const pki::Key key = pki::Key::generateRsa(2048);
    return key;
}

// With the default arguments this is a certificate that fits the card: its id, the key the cards
// hold and its user. Tests pass another key, id or user to spoil one property at a time, and
// another serial to get different bytes for the same card. The issuer is the trusted CA in any
// case, so the issuer is not what a refusal is about.
pki::Bytes cardCertificate(const std::string& cardId, std::int64_t serial, const pki::Key& userKey = cardUserKey(),
                           const std::string& userId = "5000000000001")
{
    pki::CertSpec spec;
    spec.commonName = "Card Holder";
    spec.cardId = cardId;
    spec.serial = serial;
    spec.zorInfo = pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'U', '1', userId), "ZORVAKCA2048", userId};
    spec.extendedKeyUsages = {pki::kOidClientAuth};
    return pki::issue(spec, userKey, &world().ca, &world().caKey).der();
}

// Returns copies of the certificates in the current user's MY store, in store order, so that tests
// can count exact encodings or compare the whole content.
std::vector<pki::Bytes> myCertificates()
{
    std::vector<pki::Bytes> all;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    // Each call frees the context passed back to it, so the bytes are copied out before the next
    // step, and after a full pass no context is left to free.
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = win::CertEnumCertificatesInStore(store, c))
        all.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    win::CertCloseStore(store, 0);
    return all;
}

// Empty as long as no successful exchange has been recorded for the card; the tests use it to tell
// a recorded renewal from a failed one.
std::string lastConnection(const std::string& tokenId) { return tokenValue(tokenId, "LAST_CONNECTION"); }

// Adds what the worker needs beyond the exchange itself: the CA in the ROOT store for TLS and the
// reply checks, and a cleared shutdown flag, without which a worker could not be expected to run.
class RenewalWorker : public AgentExchange {
protected:
    void SetUp() override
    {
        AgentExchange::SetUp();
        addToRoot(world().ca.der());
        zorvak::GetCertState::getInstance()->setShutdown(false);
    }
    void TearDown() override
    {
        resetAgentState();
        AgentExchange::TearDown();
    }
};

// Starts off line so that the queued job can be looked at before it runs, then goes on line and
// follows it through. In the end the new certificate is there once, the old one is gone and the
// connection is recorded.
TEST_F(RenewalWorker, DueCertificateIsRenewedTheOldOneRemovedAndTheExchangeRecorded)
{
    const pki::Bytes old = cardCertificate(kCardId, 1001);
    addToMy(old);
    const pki::Bytes renewed = cardCertificate(kCardId, 2002);
    RegistrationScript script = okScript();
    script.userCertificate = [renewed](const RegistrationRequest&) { return renewed; };
    world().service->setScript(script);

    SimClock sim;
    zorvak::GetCertState::getInstance()->setConnectionState(false);
    zorvak::GetCertWorker worker(sim.clock());
    // An ASSERT leaves the test function at once; this guard ends the worker on that path too,
    // before the clock and the worker go out of scope.
    StopAtEnd stopAtEnd{worker};
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    // Off line: the first check queues the job (no stored parameter set: urgent), nothing is sent.
    ASSERT_TRUE(waitFor([] { return zorvak::GetCertState::getInstance()->hasJobs(); }, std::chrono::seconds(20)));
    // Simulated time runs much faster than these 200 milliseconds, since a pause of any length
    // costs about one real millisecond. The worker thus gets many rounds in which it could wrongly
    // send something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(worker.exchanges(), 0u);
    zorvak::GetCertJob queued;
    ASSERT_TRUE(zorvak::GetCertState::getInstance()->getFirstJob(queued));
    EXPECT_EQ(queued.tokenId, kCardId);
    EXPECT_EQ(queued.emergency, 1);
    // Back on line: the job runs.
    zorvak::GetCertState::getInstance()->setConnectionState(true);
    ASSERT_TRUE(waitFor([&] { return worker.stored() >= 1; }, std::chrono::seconds(60)));
    // The count of stored certificates does not say that the job has ended. The store and the
    // recorded connection are looked at only once the worker is no longer busy.
    ASSERT_TRUE(waitFor([] { return !zorvak::GetCertState::getInstance()->isWorkerBusy(); }, std::chrono::seconds(20)));
    zorvak::GetCertState::getInstance()->setShutdown(true);
    EXPECT_TRUE(worker.stop());
    const auto mine = myCertificates();
    EXPECT_EQ(std::count(mine.begin(), mine.end(), renewed), 1);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), old), 0);
    EXPECT_EQ(lastConnection(kCardId).size(), 14u);
}

// The four cases differ in what is stored for the card and what the service returns. A reply is
// stored only if its key equals that of the stored certificate and it is not that same
// certificate; with nothing stored there is no key to compare, and the reply is dropped.
TEST_F(RenewalWorker, CardJobWithoutKeyRenewsOnlyWithTheKeyOfTheCardsStoredCertificate)
{
    // A card inserted again while the job of its first insertion still runs gets a second job
    // without certificate serial; by the time it runs, the first job has stored a certificate.
    // Such a job (and the IP watcher's) knows no key: the card's certificate in the store gives it.
    const pki::Bytes stored = cardCertificate(kCardId, 5005);
    static const pki::Key otherKey = pki::Key::generateRsa(2048);
    const pki::Bytes renewed = cardCertificate(kCardId, 6006);
    const pki::Bytes ofAnotherKey = cardCertificate(kCardId, 6007, otherKey);
    struct Case {
        const char* what;
        bool cardHasCertificate;
        pki::Bytes reply;
        std::uint64_t wantStored;
        std::vector<pki::Bytes> wantMine;
    } cases[] = {{"the service issues another certificate: it replaces the stored one", true, renewed, 1, {renewed}},
                 {"the service returns the stored certificate: nothing is added", true, stored, 0, {stored}},
                 {"a certificate of another key than the stored one's: nothing is stored", true, ofAnotherKey, 0,
                  {stored}},
                 {"no certificate stored and no key known: nothing can be checked, nothing is stored", false,
                  ofAnotherKey, 0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, since the whole store content is compared below. A
        // fatal failure inside a helper ends only the helper, so the macro is needed to end the
        // test as well.
        for (const pki::Bytes& der : myCertificates())
            ASSERT_NO_FATAL_FAILURE(removeFromMy(der));
        if (c.cardHasCertificate)
            addToMy(stored);
        RegistrationScript script = okScript();
        // The reply is copied into the lambda because the service keeps the script after the loop
        // and the test have ended.
        script.userCertificate = [reply = c.reply](const RegistrationRequest&) { return reply; };
        world().service->setScript(script);
        zorvak::GetCertState::getInstance()->setConnectionState(true);
        SimClock sim;
        zorvak::GetCertWorker worker(sim.clock());
        zorvak::GetCertState::getInstance()->addJob(job()); // the card monitor's job: no certificate serial
        // Runs the job on the test's own thread, with the worker never started. The outcome is
        // final when the call returns, so nothing has to be waited for.
        worker.processNextJob();
        EXPECT_EQ(worker.stored(), c.wantStored);
        EXPECT_TRUE(myCertificates() == c.wantMine);
    }
}

// A failed exchange must leave the old certificate in place and record no connection, and the
// renewal must come up again later by itself. Nothing listens on the configured port, so the
// attempts fail quickly.
TEST_F(RenewalWorker, ServiceDownDropsNothingStoredAndTheHourlyCheckQueuesItAgain)
{
    const pki::Bytes old = cardCertificate(kCardId, 3003);
    addToMy(old);
    // The configured address answers nothing (a closed port).
    setServiceAddress("https://localhost:1/crs");
    SimClock sim;
    zorvak::GetCertState::getInstance()->setConnectionState(true);
    zorvak::GetCertWorker worker(sim.clock());
    StopAtEnd stopAtEnd{worker};
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return worker.exchanges() >= 2; }, std::chrono::seconds(60)));
    // The hourly check (simulated) brings the job back after each failure.
    const std::uint64_t before = worker.exchanges();
    // One hour is 3,600,000 milliseconds; the extra one puts the clock just past the hour. The
    // count is read before the jump, so any later exchange shows that the job was queued again.
    sim.now += 3600001;
    ASSERT_TRUE(waitFor([&] { return worker.exchanges() > before; }, std::chrono::seconds(60)));
    zorvak::GetCertState::getInstance()->setShutdown(true);
    EXPECT_TRUE(worker.stop());
    EXPECT_EQ(worker.stored(), 0u);
    const auto mine = myCertificates();
    EXPECT_EQ(std::count(mine.begin(), mine.end(), old), 1) << "a failed exchange removes nothing";
    EXPECT_EQ(lastConnection(kCardId), "");
}

// Moves on by one character after a match, so overlapping matches would be counted too. The trace
// messages looked for here do not overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& line)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// The four replies come from the trusted CA and are spoiled in key, in card id and key, in card id
// alone, or in user id alone. The expected trace text shows that each is turned down for the
// intended reason; when id and key are both wrong, the message about the other card is wanted.
TEST_F(RenewalWorker, AReplyWithACertificateThatIsNotTheCardsStoresNothingAndKeepsTheCardsOwn)
{
    // The card's certificate in MY, no parameter set stored, no card in a reader: the renewal
    // check sends an urgent request, and the service answers with a certificate that is not the
    // card's. The card's own certificate stays, nothing is stored, and no job follows for the
    // card the certificate names.
    static const pki::Key otherKey = pki::Key::generateRsa(2048);
    const std::string otherCard = "400000000128";
    struct Case {
        const char* what;
        pki::Bytes reply;
        const char* traced;
    } cases[] = {
        {"the card's id on another key", cardCertificate(kCardId, 7001, otherKey),
         "The key in the downloaded certificate does not correspond with the one in the card"},
        {"another card's certificate", cardCertificate(otherCard, 7002, otherKey),
         "The downloaded certificate is of another card (CardId:400000000128)"},
        {"another card's id on the card's key", cardCertificate(otherCard, 7003),
         "The downloaded certificate is of another card (CardId:400000000128)"},
        {"another user's certificate on the card's key", cardCertificate(kCardId, 7004, cardUserKey(), "5000000000019"),
         "The downloaded certificate is of another user (UserId:5000000000019)"},
    };
    const std::filesystem::path logs = win::hostPath("C:\\Logs\\renewal");
    traceInto(logs);
    TraceSetModule("zorcertupdate");
    TraceInit();
    const pki::Bytes own = cardCertificate(kCardId, 1234);
    zorvak::GetCertState* state = zorvak::GetCertState::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const pki::Bytes& der : myCertificates())
            ASSERT_NO_FATAL_FAILURE(removeFromMy(der));
        addToMy(own);
        RegistrationScript script = okScript();
        script.userCertificate = [reply = c.reply](const RegistrationRequest&) { return reply; };
        world().service->setScript(script);
        // The service collects requests across cases and tests, so only those from this index on
        // belong to the current case.
        const std::size_t sent = world().service->requests().size();
        // Two cases expect the same message, so its mere presence would prove nothing for the
        // later one. The count has to grow during the case.
        const std::size_t tracedBefore = occurrences(traceText(logs), c.traced);

        state->setShutdown(false);
        state->setConnectionState(true);
        SimClock sim;
        zorvak::GetCertWorker worker(sim.clock());
        {
            // The inner block ends the worker before the results are read, so no further exchange
            // can slip in between the checks.
            StopAtEnd stopAtEnd{worker};
            std::string error;
            ASSERT_TRUE(worker.start(error)) << error;
            // The check at start and the one on coming on line: two exchanges, then nothing due.
            ASSERT_TRUE(waitFor([&] { return worker.exchanges() >= 2; }, std::chrono::seconds(60)));
            // Without this wait a job for the card named in the wrong certificate could still be
            // queued when the worker is stopped, and the check of the requests would miss it.
            ASSERT_TRUE(waitFor([&] { return !state->hasJobs() && !state->isWorkerBusy(); }, std::chrono::seconds(30)));
        }
        resetAgentState();
        const std::vector<RegistrationRequest> requests = world().service->requests();
        ASSERT_GE(requests.size(), sent + 2);
        for (std::size_t i = sent; i < requests.size(); ++i) {
            const auto& vkt = requests[i].vkt;
            EXPECT_EQ(vkt.count("CARDID") ? vkt.at("CARDID") : "", kCardId) << "request " << i - sent
                                                                             << ": a job for the card only";
            EXPECT_EQ(requests[i].urgency, "1");
        }
        EXPECT_EQ(worker.stored(), 0u);
        const std::vector<pki::Bytes> mine = myCertificates();
        EXPECT_EQ(mine.size(), 1u);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), own), 1) << "the card's own certificate stays";
        EXPECT_EQ(lastConnection(kCardId), "");
        // Looks at both cards: the refused reply must not count as a connection of the card that
        // asked, nor of the card that the certificate names.
        EXPECT_EQ(lastConnection(otherCard), "");
        EXPECT_GT(occurrences(traceText(logs), c.traced), tracedBefore);
    }
}

} // namespace

// ---- the card monitor under the private card service --------------------------------------------

namespace {

// Joins the two threads of the agent: the monitor sees a card, queues a job, and the worker
// fetches and stores the certificate. Cards that must be ignored come first, so the exchange count
// is still zero when the real card is inserted.
TEST_F(RenewalWorker, InsertedCardWithoutCertificateIsFetchedAndStoredByTheRunningAgent)
{
    testbed::world::World& cards = cardWorld();
    const pki::Bytes issued = cardCertificate(kCardId, 4004);
    RegistrationScript script = okScript();
    script.userCertificate = [issued](const RegistrationRequest&) { return issued; };
    world().service->setScript(script);

    zorvak::GetCertState::getInstance()->setConnectionState(true);
    SimClock sim;
    zorvak::GetCertWorker worker(sim.clock());
    StopAtEnd stopWorker{worker};
    // Done before the monitor starts, so that the card types are known when the first card is
    // inserted.
    introduceMakerCardTypes();
    zorvak::GetCertCardMonitorWorker monitor;
    StopAtEnd stopMonitor{monitor};
    std::string error;
    // The worker runs before the monitor, so a job queued for a card finds someone to take it. At
    // the end the guards act in reverse order of declaration: the monitor stops first and no
    // longer adds jobs to a stopping worker.
    ASSERT_TRUE(worker.start(error)) << error;
    ASSERT_TRUE(monitor.start(error)) << error;

    // A card of another CA: seen, nothing queued. A card whose id is not twelve digits: skipped.
    static const pki::Key strangerKey = pki::Key::generateRsa(2048);
    struct Card {
        const char* what;
        std::string id;
        const pki::Key* caKey;
    } ignored[] = {{"card of an unknown CA", "400000000047", &strangerKey},
                   {"card id with letters", "40000000003A", &world().caKey}};
    std::uint64_t seen = 0;
    for (const Card& c : ignored) {
        SCOPED_TRACE(c.what);
        cards.insertCard(0, cardProfile(c.id, c.id, *c.caKey));
        // The counter also rises for ignored cards. Waiting for it shows that the monitor really
        // looked at this card, so that "no exchange" is not just a check made too early.
        ASSERT_TRUE(waitFor([&] { return monitor.cardsSeen() > seen; }, std::chrono::seconds(20)));
        seen = monitor.cardsSeen();
        cards.removeCard(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(worker.exchanges(), 0u);
    }

    const auto start = std::chrono::steady_clock::now();
    // The card holds the key that the scripted certificate was issued for; with another key the
    // certificate would not be stored.
    cards.insertCard(0, cardProfile("missing", kCardId, world().caKey, &cardUserKey()));
    ASSERT_TRUE(waitFor([&] { return worker.stored() >= 1; }, std::chrono::seconds(30)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("card inserted -> certificate stored in %.2f s\n", seconds);
    const auto mine = myCertificates();
    EXPECT_EQ(std::count(mine.begin(), mine.end(), issued), 1);
    EXPECT_EQ(lastConnection(kCardId).size(), 14u);
    // Removed and inserted again: the certificate is there now, no second job.
    cards.removeCard(0);
    seen = monitor.cardsSeen();
    cards.insertCard(0, cardProfile("again", kCardId, world().caKey, &cardUserKey()));
    ASSERT_TRUE(waitFor([&] { return monitor.cardsSeen() > seen; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(zorvak::GetCertState::getInstance()->hasJobs());
    // Still the one exchange of the first insertion. The second was seen by the monitor but needed
    // no job, because the certificate is already in the store.
    EXPECT_EQ(worker.exchanges(), 1u);
    cards.removeCard(0);
}

// Here the key comes from the inserted card itself and not from a stored certificate. Card id and
// issuer of the reply fit, so the key is the one reason left to refuse it.
TEST_F(RenewalWorker, ACertificateOfAnotherKeyThanTheInsertedCardsIsNotStored)
{
    testbed::world::World& cards = cardWorld();
    const std::string cardId = "400000000120";
    static const pki::Key otherKey = pki::Key::generateRsa(2048);
    const pki::Bytes foreign = cardCertificate(cardId, 4006, otherKey);
    RegistrationScript script = okScript();
    script.userCertificate = [foreign](const RegistrationRequest&) { return foreign; };
    world().service->setScript(script);

    zorvak::GetCertState* state = zorvak::GetCertState::getInstance();
    state->setConnectionState(true);
    SimClock sim;
    zorvak::GetCertWorker worker(sim.clock());
    StopAtEnd stopWorker{worker};
    introduceMakerCardTypes();
    zorvak::GetCertCardMonitorWorker monitor;
    StopAtEnd stopMonitor{monitor};
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    ASSERT_TRUE(monitor.start(error)) << error;

    cards.insertCard(0, cardProfile("foreign", cardId, world().caKey, &cardUserKey()));
    // The exchange runs and its job ends, with nothing stored.
    ASSERT_TRUE(waitFor([&] { return worker.exchanges() >= 1; }, std::chrono::seconds(30)));
    // An empty queue and an idle worker also hold before the card is noticed at all, which is why
    // the exchange is waited for first.
    ASSERT_TRUE(waitFor([&] { return !state->hasJobs() && !state->isWorkerBusy(); }, std::chrono::seconds(30)));
    EXPECT_EQ(worker.stored(), 0u);
    const auto mine = myCertificates();
    EXPECT_EQ(std::count(mine.begin(), mine.end(), foreign), 0);
    EXPECT_EQ(lastConnection(cardId), "");
    cards.removeCard(0);
}

} // namespace

// ---- the control panel's connectivity test --------------------------------------------------------

namespace {

/// The control panel's side: reset both results, signal start, wait up to 20 s for a result.
/// "Ok", "NotOk" or "none".
std::string requestConnectivityTest()
{
    // The event names depend on the Windows user, so the panel's side and the monitor meet only
    // when both run under the same account.
    win::WCHAR user[256] = {0};
    win::DWORD size = 256;
    win::GetUserNameW(user, &size);
    const auto names = zorvak::ConnectivityEventNames::forUser(user);
    // CreateEventW opens the event if the name already exists, so it does not matter here which
    // side made it. The false arguments ask for an event that resets itself after releasing one
    // waiter and starts unsignalled.
    win::HANDLE start = win::CreateEventW(nullptr, false, false, names.start.c_str());
    win::HANDLE ok = win::CreateEventW(nullptr, false, false, names.ok.c_str());
    win::HANDLE notOk = win::CreateEventW(nullptr, false, false, names.notOk.c_str());
    // A result left over from an earlier test would satisfy the wait at once. Both are therefore
    // cleared before the start signal and not after it, when a fresh answer could be lost.
    win::ResetEvent(ok);
    win::ResetEvent(notOk);
    win::SetEvent(start);
    // The order matters: the wait returns WAIT_OBJECT_0 plus the index of the signalled event, so
    // 0 means Ok and 1 NotOk. A timeout after 20 seconds matches neither and becomes "none".
    const win::HANDLE results[2] = {ok, notOk};
    const win::DWORD r = win::WaitForMultipleObjects(2, results, false, 20000);
    for (win::HANDLE h : {start, ok, notOk})
        win::CloseHandle(h);
    return r == win::WAIT_OBJECT_0 ? "Ok" : r == win::WAIT_OBJECT_0 + 1 ? "NotOk" : "none";
}

// Covers the whole path: the request event reaches the monitor, the worker makes an exchange for
// the test card, and its callback sets the result event. The third case shows that a failure does
// not stick once the service is back.
TEST_F(RenewalWorker, ConnectivityTestAnswersOkWithTheServiceUpAndNotOkWithItDown)
{
    zorvak::ConnectivityTestRequestMonitor* monitor = zorvak::ConnectivityTestRequestMonitor::getInstance();
    std::string error;
    ASSERT_TRUE(monitor->start(error)) << error;
    zorvak::GetCertState::getInstance()->setConnectionState(true);
    SimClock sim;
    // The callback hands the worker's verdict back to the monitor, which signals it to the panel.
    // The CA name given last is the monitor's own test CA, so the worker can tell such jobs apart
    // from those for cards.
    zorvak::GetCertWorker worker(
        sim.clock(), [monitor](bool ok) { ok ? monitor->setResultOk() : monitor->setResultNotOk(); },
        monitor->getTestCADN());
    StopAtEnd stopWorker{worker};
    ASSERT_TRUE(worker.start(error)) << error;

    struct Case {
        const char* what;
        bool serviceUp;
        std::string want;
    } cases[] = {{"service up, no certificate for the test card", true, "Ok"},
                 {"service down", false, "NotOk"},
                 {"service up again", true, "Ok"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegistrationScript script;
        // The service refuses with a status other than 0 and a reason, and the wanted answer is
        // still Ok: the test asks whether the service can be reached, not whether it has a
        // certificate.
        script.status = -3;
        script.failureReason = "no certificate found for 800044906331";
        world().service->setScript(script);
        // Changes the address under a running worker, so the case also depends on the agent
        // reading its settings again for the next exchange.
        setServiceAddress(c.serviceUp ? world().service->url() : "https://localhost:1/crs");
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(requestConnectivityTest(), c.want);
        std::printf("%s: answered in %.2f s\n", c.what,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
    // The monitor is a single object for the process and does not end with the test, unlike the
    // worker with its guard, so it is stopped by hand.
    monitor->stop();
}

} // namespace
