// zorcertupdate_soak_service FOLDER PORT
//
// The registration service of the agent's soak, in a process of its own so that the soak can
// kill it (its listening socket closed, its connections reset), stop it (a stalled service) and
// start it again on the same port. FOLDER holds the card CA (ca.pem, ca.key) and the
// environment's request-signing key (environment.pem); the file `resched` there, when present,
// holds the seconds after which the parameter sets it hands out ask for the next exchange
// (default 20). Every certificate it issues is appended to FOLDER/issued as "CARDID SERIAL" before
// the reply goes out, so a reply lost to a kill is listed too.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "testbed/pki/pki.h"
#include "testbed/services/registration_service.h"

namespace pki = testbed::pki;
using testbed::services::RegistrationRequest;
using testbed::services::RegistrationScript;
using testbed::services::RegistrationService;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string item(const std::map<std::string, std::string>& items, const char* name)
{
    const auto found = items.find(name);
    return found == items.end() ? std::string() : found->second;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: zorcertupdate_soak_service FOLDER PORT\n";
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // ends with the soak, however the soak ends
    const std::string folder = argv[1];
    const auto port = static_cast<unsigned short>(std::stoi(argv[2]));
    try {
        const pki::Certificate ca = pki::Certificate::fromPem(readText(folder + "/ca.pem"));
        const pki::Key caKey = pki::Key::fromPem(readText(folder + "/ca.key"));
        const pki::Key environmentKey = pki::Key::fromPem(readText(folder + "/environment.pem"));
        const pki::Key userKey = pki::Key::fromPem(readText(folder + "/user.key"));

        // The port may still be held for a moment by the predecessor's last connections.
        std::unique_ptr<RegistrationService> service;
        for (int attempt = 0; !service; ++attempt) {
            try {
                service = std::make_unique<RegistrationService>(ca, caKey, std::vector<pki::Key>{environmentKey},
                                                                folder + "/work", port);
            } catch (const std::runtime_error&) {
                if (attempt == 100)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        service->signerOcsp(testbed::services::OcspState::Good); // made once, before the first request

        RegistrationScript script;
        script.userCertificate = [&](const RegistrationRequest& request) {
            const std::string cardId = item(request.vkt, "CARDID");
            // Microseconds of the real clock: unique across the service's restarts.
            const auto serial = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            pki::CertSpec spec;
            spec.commonName = "Card Holder";
            spec.cardId = cardId;
            spec.serial = serial;
            spec.zorInfo = pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'U', '1', "5000000000001"), "ZORVAKCA2048",
                                        "5000000000001"};
            spec.extendedKeyUsages = {pki::kOidClientAuth};
            const pki::Bytes der = pki::issue(spec, userKey, &ca, &caKey).der();
            std::ofstream(folder + "/issued", std::ios::app) << cardId << ' ' << serial << '\n';
            return der;
        };
        script.krnFor = [&](const RegistrationRequest& request) {
            long long resched = 20;
            if (const std::string text = readText(folder + "/resched"); !text.empty())
                resched = std::stoll(text);
            const std::int64_t now = std::time(nullptr);
            const std::string list = "KRNFlag=0\nTimestamp=" + testbed::services::utcStamp(now - 60) +
                                     "\nNextUpdate=" + testbed::services::utcStamp(now + resched) +
                                     "\nRetryAfter=60\nEndDate=" + testbed::services::utcStamp(now + 2 * 86400) +
                                     "\nTimeDiff=10\nTokenId=" + item(request.vkt, "CARDID") +
                                     "\nUid=" + item(request.securityInfo, "SIGN_USERID");
            return testbed::services::signedParameterSet(list, service->parameterSigner(),
                                                         service->parameterSignerKey());
        };
        service->setScript(script);
        std::cout << "listening on " << service->url() << std::endl;
        for (;;)
            ::pause(); // until killed
    } catch (const std::exception& e) {
        std::cerr << "zorcertupdate_soak_service: " << e.what() << "\n";
        return 1;
    }
}
