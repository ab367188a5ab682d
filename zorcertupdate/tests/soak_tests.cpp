// The agent's soak: the renewal worker and the card monitor run for minutes while cards of a small
// pool go in and out of the reader under the private card service, the registration service (a
// process of its own) is killed, stalled and started again at random, and the worker's clock runs
// 7200 times faster than the real one. The parameter sets the service hands out ask for the next
// exchange after 10 real seconds, so every card with a certificate is renewed again and again.
//
// At the end (service up, the cards it never answered inserted once more, the parameter sets
// switched to a day) every card has exactly one certificate, the last one the service issued for
// it, intact under the CA; and the process holds as many descriptors and threads, and about as much
// heap, as after the warm-up. The figures are printed at the start, after the warm-up, half-way and
// at the end. Memory is judged only in a build without sanitizers (their quarantine grows by design).
//
// Seconds of real time: ZORCERTUPDATE_SOAK_DEFAULT_SECONDS of the build, or the test switch
// ZORCERTUPDATE_SOAK_SECONDS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <malloc.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include "agent_test_support.h"
#include "card_world.h"
#include "testbed/pki/agent_ca.h"
#include "testbed/services/process.h"
#include "win/testing/private_machine.h"
#include "win/test_switch.h"
#include "win/wincrypt.h"
#include "zorcertupdate/card_monitor.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/getcert_worker.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
#define SOAK_SANITIZED 0
#endif

using namespace agent_test;
namespace pki = testbed::pki;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kEnvironment = "prod";

// ---- what the process holds ---------------------------------------------------------------------

std::size_t entries(const char* folder)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

struct Figures {
    std::size_t fds = 0, threads = 0, rssKb = 0;
    long long heapKb = -1; // -1: not measured (sanitized build)

    static Figures now()
    {
        Figures f;
        f.fds = entries("/proc/self/fd");
        f.threads = entries("/proc/self/task");
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                f.rssKb = std::stoul(line.substr(6));
        }
        if (!SOAK_SANITIZED) {
            const struct mallinfo2 m = ::mallinfo2();
            f.heapKb = static_cast<long long>((m.uordblks + m.hblkhd) / 1024);
        }
        return f;
    }

    /// The smallest figures of a few looks a moment apart (a helper thread or descriptor of the
    /// moment is not counted).
    static Figures settled()
    {
        Figures best = now();
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(200));
            const Figures f = now();
            best.fds = std::min(best.fds, f.fds);
            best.threads = std::min(best.threads, f.threads);
            best.rssKb = std::min(best.rssKb, f.rssKb);
            best.heapKb = std::min(best.heapKb, f.heapKb);
        }
        return best;
    }
};

void printFigures(const Figures& start, const Figures& warm, const Figures& half, const Figures& end)
{
    auto heap = [](const Figures& f) { return f.heapKb < 0 ? std::string("n/a") : std::to_string(f.heapKb); };
    std::printf("soak figures      %10s %10s %10s %10s\n", "start", "warm-up", "half-way", "end");
    std::printf("  open fds        %10zu %10zu %10zu %10zu\n", start.fds, warm.fds, half.fds, end.fds);
    std::printf("  threads         %10zu %10zu %10zu %10zu\n", start.threads, warm.threads, half.threads, end.threads);
    std::printf("  RSS kB          %10zu %10zu %10zu %10zu\n", start.rssKb, warm.rssKb, half.rssKb, end.rssKb);
    std::printf("  heap in use kB  %10s %10s %10s %10s\n", heap(start).c_str(), heap(warm).c_str(),
                heap(half).c_str(), heap(end).c_str());
    std::fflush(stdout);
}

// ---- the worker's clock -------------------------------------------------------------------------

/// A real second is two simulated hours: the hourly check runs twice a real second, and the 32-bit
/// tick, started an hour short of its wrap, wraps at once and again after 1193 simulated hours.
class FastClock {
public:
    static constexpr std::uint64_t kFactor = 7200;
    static constexpr std::uint32_t kStart = 0xFFFFFFFFu - 3600000u;

    std::uint64_t simulatedMs() const
    {
        return static_cast<std::uint64_t>(
                   std::chrono::duration_cast<milliseconds>(Clock::now() - m_begin).count()) *
               kFactor;
    }
    std::uint64_t wraps() const { return (kStart + simulatedMs()) >> 32; }

    zorvak::WorkerClock clock() const
    {
        zorvak::WorkerClock c;
        c.tick = [this] { return static_cast<std::uint32_t>(kStart + simulatedMs()); };
        c.pause = [](unsigned ms) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::max<std::uint64_t>(1000, ms * 1000ull / kFactor)));
        };
        return c;
    }

private:
    Clock::time_point m_begin = Clock::now();
};

// ---- the registration service in its own process ------------------------------------------------

class ServiceProcess {
public:
    ServiceProcess(std::string folder, unsigned short port) : m_folder(std::move(folder)), m_port(port) {}
    ~ServiceProcess() { kill(); }

    std::string url() const { return "https://localhost:" + std::to_string(m_port) + "/crs"; }

    bool start()
    {
        m_pid = testbed::services::startProgram({ZORCERTUPDATE_SOAK_SERVICE, m_folder, std::to_string(m_port)}, {},
                                                m_folder + "/service-" + std::to_string(++m_starts) + ".log");
        return m_pid > 0 && testbed::services::waitForPort(m_port, 60000);
    }
    /// Killed: its listening socket closes, its connections are reset.
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    /// Stopped: connections are taken by the system and then nothing answers.
    void stall() { ::kill(m_pid, SIGSTOP); }
    void resume() { ::kill(m_pid, SIGCONT); }
    int starts() const { return m_starts; }

private:
    std::string m_folder;
    unsigned short m_port;
    pid_t m_pid = -1;
    int m_starts = 0;
};

/// Up for 3 to 12 s, then killed (down 3 to 20 s) or stalled (2 to 30 s; past 20 s the agent's
/// transfer gives up, a shorter stall only slows the exchange down).
class ServiceChaos {
public:
    ServiceChaos(ServiceProcess& service, std::mt19937& random) : m_service(service), m_random(random) { again(); }

    void step()
    {
        const auto now = Clock::now();
        if (!m_on || now < m_next)
            return;
        switch (m_state) {
        case State::Up:
            if (std::uniform_int_distribution<int>(0, 9)(m_random) < 6) {
                m_service.kill();
                ++kills;
                m_state = State::Down;
                m_next = now + milliseconds(between(3000, 20000));
            } else {
                m_service.stall();
                ++stalls;
                m_state = State::Stalled;
                m_next = now + milliseconds(between(2000, 30000));
            }
            break;
        case State::Down:
            if (!m_service.start())
                ++failedStarts;
            m_state = State::Up;
            again();
            break;
        case State::Stalled:
            m_service.resume();
            m_state = State::Up;
            again();
            break;
        }
    }
    /// The service up and left alone until `again`.
    void calm()
    {
        if (m_state == State::Down && !m_service.start())
            ++failedStarts;
        if (m_state == State::Stalled)
            m_service.resume();
        m_state = State::Up;
        m_on = false;
    }
    void again()
    {
        m_on = true;
        m_next = Clock::now() + milliseconds(between(3000, 12000));
    }

    int kills = 0, stalls = 0, failedStarts = 0;

private:
    enum class State { Up, Down, Stalled };
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    ServiceProcess& m_service;
    std::mt19937& m_random;
    State m_state = State::Up;
    bool m_on = true;
    Clock::time_point m_next;
};

// ---- what the user's store and registry hold ----------------------------------------------------

struct StoredCertificate {
    std::string cardId;
    long long serial = -1;
    bool intact = false; // parses and verifies under the CA
};

std::vector<StoredCertificate> storedCertificates(const pki::Certificate& ca)
{
    std::vector<StoredCertificate> all;
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = win::CertEnumCertificatesInStore(store, c)) {
        StoredCertificate s;
        ZorvakCertificate wrapped;
        wrapped.setRawData(c->pbCertEncoded, c->cbCertEncoded);
        wrapped.getCertificateSerialNumberExtension(s.cardId);
        const unsigned char* der = c->pbCertEncoded;
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
            std::int64_t serial = -1;
            ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(x));
            s.serial = serial;
            s.intact = X509_verify(x, caKey) == 1;
            X509_free(x);
        }
        all.push_back(s);
    }
    win::CertCloseStore(store, 0);
    return all;
}

std::size_t certificatesOf(const pki::Certificate& ca, const std::string& cardId)
{
    const auto all = storedCertificates(ca);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const StoredCertificate& s) { return s.cardId == cardId; }));
}

/// When the card's stored parameter set asks for the next exchange (Unix seconds; 0: none).
std::int64_t nextExchange(const std::string& cardId)
{
    struct tm parts {};
    if (::strptime(tokenValue(cardId, "ReschedNextUpdate", kEnvironment).c_str(), "%Y%m%d%H%M%S", &parts) == nullptr)
        return 0;
    return ::timegm(&parts);
}

/// The last serial the service issued for each card ("CARDID SERIAL" lines), and how many it issued.
std::map<std::string, long long> lastIssued(const std::string& file, std::size_t& count)
{
    std::map<std::string, long long> last;
    std::ifstream in(file);
    std::string cardId;
    long long serial = 0;
    count = 0;
    while (in >> cardId >> serial) {
        last[cardId] = serial;
        ++count;
    }
    return last;
}

void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

class AgentSoak : public win::testing::MachineTest {
protected:
    void TearDown() override
    {
        resetAgentState();
        zorvak::GetCertState::getInstance()->setShutdown(false);
        zorvak::GetCertConfigurator::destroyInstance();
    }

    /// The installation's settings for the environment, with the service's address and the
    /// environment's request-signing key; the trace at the information level.
    static void installSettings(const pki::Key& environmentKey, const std::string& url)
    {
        const std::filesystem::path keys = win::hostPath("C:\\ProgramData\\Zorvak\\keys");
        std::filesystem::create_directories(keys);
        std::ofstream(keys / "IDR_RC_PROD_KEY.pem") << environmentKey.privatePem();
        const std::string suite = "Software\\Zorvak\\KRN";
        setText(win::HKEY_LOCAL_MACHINE, suite, "IDR_RC_PROD_KEY", win::windowsPath(keys / "IDR_RC_PROD_KEY.pem"));
        setText(win::HKEY_LOCAL_MACHINE, suite, "system", kEnvironment);
        setText(win::HKEY_LOCAL_MACHINE, suite, "LogDir", win::windowsPath(keys) + "\\");
        setDword(win::HKEY_LOCAL_MACHINE, suite, "LogLevel", 1);
        const std::string machine = std::string(zorvak::GETCERT_MACHINE_KEY) + "\\" + kEnvironment;
        setDword(win::HKEY_LOCAL_MACHINE, machine, "nb_days_bef_exp", 30);
        setDword(win::HKEY_LOCAL_MACHINE, machine, "check_freq", 24);
        setText(win::HKEY_LOCAL_MACHINE, machine, "URI", url);
        zorvak::GetCertConfigurator::destroyInstance();
        zorvak::GetCertState::getInstance()->setIPBlockListId("");
        zorvak::IPUsedList none{};
        zorvak::GetCertState::getInstance()->setIPUsedList(none);
    }
};

TEST_F(AgentSoak, CardsComeAndGoWhileTheServiceFailsOverAThousandSimulatedHours)
{
    const int runSeconds = std::stoi(
        win::testSwitch("ZORCERTUPDATE_SOAK_SECONDS").value_or(std::to_string(ZORCERTUPDATE_SOAK_DEFAULT_SECONDS)));
    const auto warmUpAfter = seconds(std::max(10, runSeconds / 10));
    const unsigned seed = win::testSwitch("ZORCERTUPDATE_SOAK_SEED")
                              ? static_cast<unsigned>(std::stoul(*win::testSwitch("ZORCERTUPDATE_SOAK_SEED")))
                              : std::random_device{}();
    std::printf("soak: %d s of real time, seed %u (ZORCERTUPDATE_SOAK_SEED repeats the run)\n", runSeconds, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);

    // The card CA under a name the agent supports, the environment's key, the service's folder.
    const pki::Key caKey = pki::Key::generateRsa(2048);
    const pki::Certificate ca = pki::issue(pki::agentCardCaSpec(), caKey);
    const pki::Key environmentKey = pki::Key::generateRsa(1024);
    const std::filesystem::path folder = testbed::services::privateFolder("zorcertupdate-soak");
    writeText(folder / "ca.pem", ca.pem());
    writeText(folder / "ca.key", caKey.privatePem());
    writeText(folder / "environment.pem", environmentKey.privatePem());
    // The cards' key pair: the service issues their certificates for it.
    const pki::Key userKey = pki::Key::generateRsa(2048);
    writeText(folder / "user.key", userKey.privatePem());
    writeText(folder / "resched", "10");

    ServiceProcess service(folder.string(), testbed::services::freeLoopbackPort());
    ASSERT_TRUE(service.start()) << "the registration service did not start; see " << folder;
    installSettings(environmentKey, service.url());
    addToRoot(ca.der());

    // A pool of cards of the CA, none with a certificate yet.
    std::vector<std::string> pool;
    std::vector<std::filesystem::path> profiles;
    for (int i = 0; i < 6; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "4%011d", 7000 + i);
        pool.emplace_back(id);
        profiles.push_back(cardProfile(std::string("soak-") + id, id, caKey, &userKey));
    }
    testbed::world::World& cards = cardWorld();

    FastClock fast;
    zorvak::GetCertState* state = zorvak::GetCertState::getInstance();
    state->setConnectionState(true);
    zorvak::GetCertWorker worker(fast.clock());
    StopAtEnd stopWorker{worker};
    introduceMakerCardTypes();
    zorvak::GetCertCardMonitorWorker monitor;
    StopAtEnd stopMonitor{monitor};
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    ASSERT_TRUE(monitor.start(error)) << error;
    std::this_thread::sleep_for(seconds(2));
    const Figures start = Figures::settled();

    ServiceChaos chaos(service, random);
    // Waits that keep the service's weather going.
    auto idle = [&](milliseconds time) {
        const auto end = Clock::now() + time;
        while (Clock::now() < end) {
            chaos.step();
            std::this_thread::sleep_for(milliseconds(20));
        }
    };
    auto until = [&](auto pred, seconds limit) {
        const auto end = Clock::now() + limit;
        while (!pred() && Clock::now() < end) {
            chaos.step();
            std::this_thread::sleep_for(milliseconds(20));
        }
        return pred();
    };
    // The service up and a moment without a job waiting or running.
    auto quiesce = [&] {
        chaos.calm();
        auto idleNow = [&] { return !state->hasJobs() && !state->isWorkerBusy() && !state->isCardMonitorBusy(); };
        return waitFor(
            [&] {
                if (!idleNow())
                    return false;
                std::this_thread::sleep_for(milliseconds(300));
                return idleNow();
            },
            seconds(120));
    };
    auto ms = [&](int low, int high) { return milliseconds(std::uniform_int_distribution<int>(low, high)(random)); };

    std::uint64_t inserted = 0, unseen = 0;
    auto insertion = [&](std::size_t card, milliseconds hold) {
        const std::uint64_t seen = monitor.cardsSeen();
        cards.insertCard(0, profiles[card]);
        ++inserted;
        if (!until([&] { return monitor.cardsSeen() > seen; }, seconds(20)))
            ++unseen;
        idle(hold);
        cards.removeCard(0);
    };

    // Figures taken at rest after the warm-up and half-way.
    Figures warm, half;
    bool warmedUp = false, halfWay = false;
    std::uint64_t warmExchanges = 0;
    const auto began = Clock::now();
    while (Clock::now() - began < seconds(runSeconds)) {
        insertion(std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random), ms(300, 2500));
        idle(ms(300, 2000));
        for (auto [taken, after, figures] : {std::tuple{&warmedUp, warmUpAfter, &warm},
                                             std::tuple{&halfWay, seconds(runSeconds / 2), &half}}) {
            if (*taken || Clock::now() - began < after)
                continue;
            ASSERT_TRUE(quiesce()) << "the agent did not come to rest for the figures";
            *figures = Figures::settled();
            if (figures == &warm)
                warmExchanges = worker.exchanges();
            *taken = true;
            chaos.again();
        }
    }

    // The end: the service up for good and its parameter sets good for a day. A card the service
    // never answered gets its job again at its next insertion.
    chaos.calm();
    writeText(folder / "resched", "86400");
    for (std::size_t card = 0; card < pool.size(); ++card) {
        if (certificatesOf(ca, pool[card]) == 0) {
            const std::uint64_t seen = monitor.cardsSeen();
            cards.insertCard(0, profiles[card]);
            ++inserted;
            if (!waitFor([&] { return monitor.cardsSeen() > seen; }, seconds(20)))
                ++unseen;
            waitFor([&] { return certificatesOf(ca, pool[card]) > 0; }, seconds(90));
            cards.removeCard(0);
        }
    }
    // Every parameter set of the short schedule comes due within 10 s; the hourly check renews it
    // on the long one.
    const bool settled = waitFor(
        [&] {
            const std::int64_t dayAhead = std::time(nullptr) + 12 * 3600;
            return std::all_of(pool.begin(), pool.end(), [&](const std::string& id) {
                return nextExchange(id) > dayAhead && certificatesOf(ca, id) == 1;
            });
        },
        seconds(180));
    ASSERT_TRUE(quiesce());
    const Figures end = Figures::settled();

    std::size_t issuedCount = 0;
    const auto last = lastIssued((folder / "issued").string(), issuedCount);
    const double exchangesPerSecondAfterWarmUp =
        double(worker.exchanges() - warmExchanges) / std::max(1.0, double(runSeconds) - warmUpAfter.count());
    std::printf("soak: %.0f simulated hours (the worker's 32-bit tick wrapped: %llux), %llu insertions of %zu cards, "
                "%llu seen\n",
                double(fast.simulatedMs()) / 3600000.0, (unsigned long long)fast.wraps(),
                (unsigned long long)inserted, pool.size(), (unsigned long long)monitor.cardsSeen());
    std::printf("soak: service killed %d times, stalled %d times, started %d times; %llu exchanges (%.2f/s after "
                "the warm-up), %llu failed, %llu certificates stored, %zu issued\n",
                chaos.kills, chaos.stalls, service.starts(), (unsigned long long)worker.exchanges(),
                exchangesPerSecondAfterWarmUp, (unsigned long long)(worker.exchanges() - worker.stored()),
                (unsigned long long)worker.stored(), issuedCount);
    printFigures(start, warm, half, end);
    if (end.heapKb >= 0 && worker.exchanges() > warmExchanges)
        std::printf("soak: heap after the warm-up %+lld bytes per exchange\n",
                    (end.heapKb - warm.heapKb) * 1024 / static_cast<long long>(worker.exchanges() - warmExchanges));

    // Every insertion seen; no job lost: each card holds one certificate, the last the service
    // issued for it, intact; nothing else is stored.
    EXPECT_EQ(unseen, 0u);
    EXPECT_EQ(monitor.cardsSeen(), inserted);
    EXPECT_EQ(chaos.failedStarts, 0);
    EXPECT_TRUE(settled) << "not every card was renewed on the day's schedule";
    const auto stored = storedCertificates(ca);
    EXPECT_EQ(stored.size(), pool.size());
    for (const std::string& id : pool) {
        SCOPED_TRACE("card " + id);
        std::vector<StoredCertificate> mine;
        std::copy_if(stored.begin(), stored.end(), std::back_inserter(mine),
                     [&](const StoredCertificate& s) { return s.cardId == id; });
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_TRUE(mine[0].intact);
        ASSERT_TRUE(last.count(id));
        EXPECT_EQ(mine[0].serial, last.at(id)) << "the stored certificate is not the last one issued";
    }

    // No growth after the warm-up: descriptors and threads exactly; heap within a margin.
    EXPECT_EQ(end.fds, warm.fds);
    EXPECT_EQ(end.threads, warm.threads);
    if (end.heapKb >= 0) {
        EXPECT_LE(end.heapKb, warm.heapKb + 2048 + warm.heapKb / 10)
            << "the heap grew from " << warm.heapKb << " kB to " << end.heapKb << " kB";
    }

    service.kill();
    if (HasFailure())
        std::printf("soak: the service's folder (issued certificates, logs) is kept: %s\n", folder.c_str());
    else
        std::filesystem::remove_all(folder);
}

} // namespace
