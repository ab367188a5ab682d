// zorvak-testcrs register --pki FOLDER [--user NAME]
//
// Leaves the machine (ZORVAK_MACHINE_ROOT) as the registration service leaves it after a card's
// registration: the card's signed parameter set (made by the test PKI's parameter signer, every
// reader of the card world allowed) and the time of the last exchange. The card world must be up.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testbed/pki/pki.h"
#include "testbed/services/machine_registration.h"
#include "zorvak/getcert.h"

namespace pki = testbed::pki;
using namespace win;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder;
    std::string user = "user-v53";
    if (argc < 2 || std::string(argv[1]) != "register") {
        std::cerr << "usage: zorvak-testcrs register --pki FOLDER [--user NAME]\n";
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--pki")
            folder = argv[i + 1];
        else if (option == "--user")
            user = argv[i + 1];
    }
    try {
        const auto manifest = nlohmann::json::parse(readText(folder + "/manifest.json"));
        const auto& entry = manifest.at("users").at(user);
        const std::string caName = entry.at("ca");
        const std::string cardId = entry.at("cardId");
        const std::string uid = entry.at("uid");
        const auto& signer = manifest.at("signers").at(caName).at("parameter-signer");
        const pki::Certificate signerCert = pki::Certificate::fromPem(readText(folder + "/" + signer.at("cert").get<std::string>()));
        const pki::Key signerKey = pki::Key::fromPem(readText(folder + "/" + signer.at("key").get<std::string>()));
        const pki::Certificate ca =
            pki::Certificate::fromPem(readText(folder + "/" + manifest.at("cas").at(caName).at("cert").get<std::string>()));
        testbed::services::MachineRegistration registration;
        registration.parameters.environment = ""; // the machine's own
        registration.parameters.cardId = cardId;
        registration.parameters.userId = uid;
        registration.parameters.validSeconds = 30 * 86400;
        testbed::services::registerMachine(registration, {signerKey, signerCert}, ca);
        char environment[129];
        GcEnvironmentName(environment, sizeof environment, "Prod");
        std::cout << "registered card " << cardId << " (environment " << environment << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "zorvak-testcrs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
