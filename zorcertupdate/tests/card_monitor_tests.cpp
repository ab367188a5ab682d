// The card monitor and its card search against the private card world: a PIN pad of the model
// the agent prefers and a plain reader, and cards of every kind the monitor meets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdlib.h>
#include <set>
#include <string>

#include "agent_test_support.h"
#include "card_world.h"
#include "testbed/card/builder.h"
#include "testbed/world/world.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/testing/reader_wait.h"
#include "win/text.h"
#include "win/winscard.h"
#include "zorcertupdate/card_access.h"
#include "zorcertupdate/card_monitor.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/getcert_worker.h"
#include "zorcertupdate/zorvakcertificate.h"
#include "testbed/services/registration_service.h"
#include "zorvak/card/card_layout.h"
#include "zorvak/getcert.h"
#include "zorvak/trace.h"

using namespace agent_test;
namespace pki = testbed::pki;
namespace card = testbed::card;

namespace {

constexpr std::size_t kPinPad = 0;
constexpr std::size_t kPlain = 1;
/// The test T=0 card's ATR, registered under the first ZurereziVO name (the second name gets an
/// ATR no card of this world has).
const win::BYTE kT0Atr[] = {0x3B, 0x08, 0x5A, 0x4F, 0x52, 0x56, 0x41, 0x4B, 0x54, 0x30};
const win::BYTE kUnusedAtr[] = {0x3B, 0x08, 0x5A, 0x4F, 0x52, 0x56, 0x41, 0x4B, 0x54, 0x39};

/// The readers of this program: the preferred PIN-pad model first, then a plain reader.
testbed::world::World& readers()
{
    static std::unique_ptr<testbed::world::World> w = [] {
        testbed::world::Options options;
        const auto all = testbed::world::defaultReaders();
        options.readers = {all[2], all[0]};
        auto started = testbed::world::World::start(options);
        started->exportToProcess();
        return started;
    }();
    return *w;
}

/// The card CA the agent supports (production), and a CA key of nobody.
struct Cas {
    pki::Key key = pki::Key::generateRsa(2048);
    pki::Certificate cert;
    pki::Key stranger = pki::Key::generateRsa(2048);
    Cas()
    {
        pki::CertSpec spec;
        spec.commonName = "Zorvak Certification Authority Root";
        spec.locality = "Zorvak";
        spec.organization = "CA";
        spec.ca = true;
        spec.cardIdInSubject = false;
        spec.notAfter = 10LL * 365 * 86400;
        cert = pki::issue(spec, key);
    }
};

Cas& cas()
{
    static Cas c;
    return c;
}

/// The registration service of the supported CA: it issues each card's certificate for the key
/// pair all the cards of these tests share.
struct Service {
    pki::Key environmentKey = pki::Key::generateRsa(1024);
    pki::Key cardKey = pki::Key::generateRsa(2048);
    std::string folder;
    std::unique_ptr<testbed::services::RegistrationService> service;
    Service()
    {
        char pattern[] = "/tmp/zorcertupdate-monitor-XXXXXX";
        folder = ::mkdtemp(pattern);
        service = std::make_unique<testbed::services::RegistrationService>(
            cas().cert, cas().key, std::vector<pki::Key>{environmentKey}, folder + "/service");
        testbed::services::RegistrationScript script;
        script.userCertificate = [this](const testbed::services::RegistrationRequest& request) {
            pki::CertSpec spec;
            spec.commonName = "Card Holder";
            spec.cardId = request.vkt.count("CARDID") ? request.vkt.at("CARDID") : std::string();
            spec.zorInfo =
                pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'U', '1', "5000000000001"), "ZORVAKCA2048", "5000000000001"};
            spec.extendedKeyUsages = {pki::kOidClientAuth};
            return pki::issue(spec, cardKey, &cas().cert, &cas().key).der();
        };
        script.krn = "ParamList=A\nParamSignature=B";
        service->setScript(script);
    }
};

Service& service()
{
    static Service s;
    return s;
}

/// The card ids of the certificates in the user's personal store.
std::set<std::string> storedCardIds()
{
    std::set<std::string> ids;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = win::CertEnumCertificatesInStore(store, c)) {
        ZorvakCertificate cert;
        cert.setRawData(c->pbCertEncoded, c->cbCertEncoded);
        std::string id;
        if (cert.getCertificateSerialNumberExtension(id))
            ids.insert(id);
    }
    win::CertCloseStore(store, 0);
    return ids;
}

card::Bytes keyHashOf(const pki::Key& key)
{
    card::Bytes modulus, exponent;
    card::rsaPublicParts(key.publicPem(), modulus, exponent);
    return card::caKeyHash(modulus, exponent);
}

class CardMonitor : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        win::testing::MachineTest::SetUp();
        readers();
        m_logs = win::hostPath("C:\\Logs\\agent");
        traceInto(m_logs);
        TraceSetModule("zorcertupdate");
        TraceInit();
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "system", "prod");
        const std::string machineKey = std::string(zorvak::GETCERT_MACHINE_KEY) + "\\prod";
        setDword(win::HKEY_LOCAL_MACHINE, machineKey, "nb_days_bef_exp", 30);
        setDword(win::HKEY_LOCAL_MACHINE, machineKey, "check_freq", 10);
        setText(win::HKEY_LOCAL_MACHINE, machineKey, "URI", service().service->url());
        const std::filesystem::path keys = win::hostPath("C:\\ProgramData\\Zorvak\\keys");
        std::filesystem::create_directories(keys);
        std::ofstream(keys / "IDR_RC_PROD_KEY.pem") << service().environmentKey.privatePem();
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "IDR_RC_PROD_KEY",
                win::windowsPath(keys / "IDR_RC_PROD_KEY.pem"));
        zorvak::GetCertConfigurator::destroyInstance();
        // The installation folder with the PIN pad's driver library.
        const std::filesystem::path folder = win::hostPath("C:\\Program Files\\Zorvak\\KRN");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(FAKE_DRIVER_LIBRARY, folder / "SPR532.DLL",
                                   std::filesystem::copy_options::overwrite_existing);
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "CSPpath", "C:\\Program Files\\Zorvak\\KRN");
        introduceCardTypes();
        addToRoot(cas().cert.der());
        resetAgentState();
        zorvak::GetCertState::getInstance()->setShutdown(false);
        ASSERT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &m_context), 0);
    }
    void TearDown() override
    {
        win::SCardReleaseContext(m_context);
        for (std::size_t r : {kPinPad, kPlain})
            takeOut(r);
        zorvak::GetCertConfigurator::destroyInstance();
        resetAgentState();
        zorvak::GetCertState::getInstance()->setShutdown(false);
    }

    /// The maker's card types, and the test T=0 card's ATR under the ZurereziVO names.
    static void introduceCardTypes()
    {
        introduceMakerCardTypes();
        struct Type {
            const char* name;
            const win::BYTE* atr;
            win::DWORD length;
        } types[] = {{CARD_NAME_ZURE_V3, kT0Atr, sizeof kT0Atr}, {CARD_NAME_ZURE_V3R, kUnusedAtr, sizeof kUnusedAtr}};
        for (const Type& t : types) {
            std::vector<win::BYTE> mask(t.length, 0xFF);
            const win::LONG rc =
                win::SCardIntroduceCardTypeA(0, t.name, nullptr, nullptr, 0, t.atr, mask.data(), t.length);
            ASSERT_TRUE(rc == 0 || rc == static_cast<win::LONG>(win::ERROR_ALREADY_EXISTS)) << t.name << " " << rc;
        }
    }

    /// A card of `kind` with the id, whose FPB names the CA key (or carries `fpbHash` instead).
    void insert(std::size_t reader, const std::string& cardId, card::CardKind kind = card::CardKind::CardOsV53,
                card::Protocol protocol = card::Protocol::T1, const pki::Key* caKey = nullptr,
                const card::Bytes& fpbHash = {})
    {
        card::ProfileSpec spec;
        spec.kind = kind;
        spec.protocol = protocol;
        spec.cardId = cardId;
        spec.caKeyPem = (caKey ? *caKey : cas().key).publicPem();
        spec.userKeyPem = service().cardKey.privatePem();
        spec.keyBits = 2048;
        card::CardProfile profile = card::buildProfile(spec);
        if (!fpbHash.empty()) {
            card::Bytes& fpb = profile.file(card::paths::Fpb)->data;
            std::copy(fpbHash.begin(), fpbHash.end(), fpb.begin() + FPB_OFFSET_CA_HASH);
        }
        const auto path = readers().cardPath("card-" + std::to_string(reader));
        card::saveProfile(profile, path);
        readers().insertCard(reader, path);
        ASSERT_TRUE(win::scard::testing::waitForReaderState(readers().readerName(reader), win::SCARD_STATE_PRESENT));
    }
    void takeOut(std::size_t reader)
    {
        readers().removeCard(reader);
        win::scard::testing::waitForReaderState(readers().readerName(reader), win::SCARD_STATE_EMPTY);
    }

    /// One search over the readers, without waiting: the reader holding the card found, "" for
    /// none, "error" for a failed search.
    std::string search()
    {
        win::SCARD_READERSTATEW found{};
        const int rc = zorvak::WaitForZorvakCardPresent(m_context, 0, 0, nullptr, &found);
        if (rc == zorvak::CARD_SEARCH_ERROR)
            return "error";
        if (rc == zorvak::CARD_NONE)
            return "";
        std::string name = win::wideToAnsi(win::WStringView(found.szReader));
        std::free(const_cast<win::WCHAR*>(found.szReader));
        return name;
    }

    std::string trace() const { return traceText(m_logs); }

    std::filesystem::path m_logs;
    win::SCARDCONTEXT m_context = 0;
};

TEST_F(CardMonitor, ThePinPadModelIsPreferredUnlessTheSettingSwitchesItOff)
{
    const std::string pinPad = readers().readerName(kPinPad);
    const std::string plain = readers().readerName(kPlain);
    struct Case {
        const char* what;
        int noPinPadReaders; // -1: absent
        bool driverInstalled;
        std::size_t cardIn;
        std::string found;
    } cases[] = {
        {"setting absent, card in the PIN pad", -1, true, kPinPad, pinPad},
        {"setting absent, card in the plain reader", -1, true, kPlain, ""},
        {"setting 0, card in the plain reader", 0, true, kPlain, ""},
        {"setting 1, card in the plain reader", 1, true, kPlain, plain},
        {"setting 1, card in the PIN pad", 1, true, kPinPad, pinPad},
        {"driver library missing, card in the PIN pad", -1, false, kPinPad, "error"},
        {"driver library missing, setting 1", 1, false, kPlain, plain},
    };
    const std::filesystem::path driver = win::hostPath("C:\\Program Files\\Zorvak\\KRN\\SPR532.DLL");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0,
                                       win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        win::RegDeleteValueA(key, "NoPINpadReaders");
        win::RegCloseKey(key);
        if (c.noPinPadReaders >= 0)
            setDword(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "NoPINpadReaders",
                     static_cast<win::DWORD>(c.noPinPadReaders));
        if (!c.driverInstalled)
            std::filesystem::rename(driver, driver.string() + ".away");
        insert(c.cardIn, "400000000039");
        EXPECT_EQ(search(), c.found);
        takeOut(c.cardIn);
        if (!c.driverInstalled) {
            std::filesystem::rename(driver.string() + ".away", driver);
            EXPECT_NE(trace().find("Failed to load C:\\Program Files\\Zorvak\\KRN\\SPR532.DLL (reader \"" + pinPad +
                                   "\")"),
                      std::string::npos)
                << trace();
        }
    }
}

TEST_F(CardMonitor, OnlyTheMakersCardsAreFoundAndA512BitCardIsRefused)
{
    struct Case {
        const char* what;
        card::CardKind kind;
        card::Protocol protocol;
        bool found;
    } cases[] = {
        {"CardOS V5.3", card::CardKind::CardOsV53, card::Protocol::T1, true},
        {"CardOS 68K", card::CardKind::CardOs68k, card::Protocol::T1, true},
        {"T=0 card of the ZurereziVO name", card::CardKind::CardOsV53, card::Protocol::T0, true},
        {"512-bit card of a registered name", card::CardKind::Samos, card::Protocol::T1, false},
        {"other 512-bit card", card::CardKind::Old512, card::Protocol::T1, false},
        {"somebody else's card", card::CardKind::Unknown, card::Protocol::T1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        insert(kPinPad, "400000000039", c.kind, c.protocol);
        EXPECT_EQ(search(), c.found ? readers().readerName(kPinPad) : "");
        takeOut(kPinPad);
    }
}

// A search that fails on a context established anew each time (here: the service knows none of the
// maker's card types) counts towards the limit, which pauses the monitor, instead of being tried
// again twenty times a second without end.
TEST_F(CardMonitor, SearchesThatKeepFailingReachTheLimitAndPause)
{
    for (const char* name : {CARD_NAME_SAMOS, CARD_NAME_CARDOS, CARD_NAME_CARDOS_68K, CARD_NAME_CARDOS_V53,
                             CARD_NAME_ZURE_V3, CARD_NAME_ZURE_V3R})
        win::SCardForgetCardTypeA(0, name);
    zorvak::GetCertCardMonitorWorker monitor;
    StopAtEnd stop{monitor};
    std::string error;
    ASSERT_TRUE(monitor.start(error)) << error;
    EXPECT_TRUE(waitFor([&] { return trace().find("We reach the maximum allowed smard card  context error.") !=
                                     std::string::npos; },
                        std::chrono::seconds(60)))
        << trace().substr(0, 4000);
    EXPECT_NE(trace().find("WaitForZorvakCardPresent fatal error"), std::string::npos);
}

TEST_F(CardMonitor, EachInsertedCardIsHandledOnceAsTheCardsAndTheCaHashesSay)
{
    // The production pair: the wrong hash some cards carry, and the hash of the CA's key.
    const card::Bytes wrong(20, 0xA5);
    card::Bytes pair = wrong;
    const card::Bytes right = keyHashOf(cas().key);
    pair.insert(pair.end(), right.begin(), right.end());

    // The monitor queues, the renewal worker fetches and stores.
    zorvak::GetCertState* state = zorvak::GetCertState::getInstance();
    state->setConnectionState(true);
    zorvak::GetCertWorker worker;
    StopAtEnd stopWorker{worker};
    zorvak::GetCertCardMonitorWorker monitor;
    StopAtEnd stop{monitor};
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    ASSERT_TRUE(monitor.start(error)) << error;

    struct Case {
        const char* what;
        std::string cardId;
        card::CardKind kind;
        card::Protocol protocol;
        card::Bytes fpbHash;
        bool pairInstalled;
        bool stored;
        const char* line; // a line the case writes
    } cases[] = {
        {"card of the supported CA", "400000000039", card::CardKind::CardOsV53, card::Protocol::T1, {}, false, true,
         "CardID not yet in certificate store. Add CardId 400000000039"},
        {"T=0 card", "400000000120", card::CardKind::CardOsV53, card::Protocol::T0, {}, false, true,
         "Add CardId 400000000120"},
        {"wrong CA hash, correction installed", "400000000211", card::CardKind::CardOsV53, card::Protocol::T1, wrong,
         true, true, "Wrong CA Pk hash detected, using the corrected value"},
        {"wrong CA hash, no correction", "400000000302", card::CardKind::CardOsV53, card::Protocol::T1, wrong, false,
         false, "No CA Certificate in certificate store match this CardID."},
        {"512-bit card", "400000000498", card::CardKind::Samos, card::Protocol::T1, {}, false, false,
         "ATR is the one of an Zorvak 512-bit card"},
    };
    std::size_t removals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, kCaKeyHashPairsKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr),
                  0);
        if (c.pairInstalled)
            win::RegSetValueExA(key, "PROD", 0, win::REG_BINARY, pair.data(), static_cast<win::DWORD>(pair.size()));
        else
            win::RegDeleteValueA(key, "PROD");
        win::RegCloseKey(key);

        const std::size_t before = trace().size();
        insert(kPinPad, c.cardId, c.kind, c.protocol, nullptr, c.fpbHash);
        ASSERT_TRUE(waitFor([&] { return trace().find(c.line, before) != std::string::npos; }, std::chrono::seconds(30)))
            << trace().substr(before);
        if (c.stored) {
            ASSERT_TRUE(waitFor([&] { return storedCardIds().count(c.cardId) == 1; }, std::chrono::seconds(60)))
                << trace().substr(before);
        }
        EXPECT_EQ(storedCardIds().count(c.cardId), c.stored ? 1u : 0u);
        EXPECT_FALSE(state->hasJobs() && !c.stored);
        takeOut(kPinPad);
        // The monitor sees each removal before the next card goes in.
        if (c.kind != card::CardKind::Samos) {
            ++removals;
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string t = trace();
                    std::size_t n = 0;
                    for (std::size_t at = t.find("CardRemoved Detected"); at != std::string::npos;
                         at = t.find("CardRemoved Detected", at + 1))
                        ++n;
                    return n >= removals;
                },
                std::chrono::seconds(30)));
        }
    }
    // Inserted again, the first card is handled again (once per insertion): its certificate is
    // there now, and no job is queued.
    const std::size_t before = trace().size();
    const std::uint64_t exchanges = worker.exchanges();
    insert(kPinPad, "400000000039");
    ASSERT_TRUE(waitFor([&] { return trace().find("CardID Already in certificate store.", before) != std::string::npos; },
                        std::chrono::seconds(30)))
        << trace().substr(before);
    EXPECT_FALSE(state->hasJobs());
    EXPECT_EQ(worker.exchanges(), exchanges);
    EXPECT_EQ(storedCardIds(), (std::set<std::string>{"400000000039", "400000000120", "400000000211"}));
}

} // namespace
