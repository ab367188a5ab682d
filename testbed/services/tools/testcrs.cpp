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
#include "testbed/services/registration_service.h"
#include "win/winscard.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"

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

std::string utc(std::int64_t t)
{
    const std::time_t value = static_cast<std::time_t>(t);
    struct tm parts {};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

/// Every reader of the card world, as the PIN dialog compares them (without the last word).
std::string allReaders()
{
    std::string allowed;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return allowed;
    DWORD length = 0;
    if (SCardListReadersA(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS) {
        std::string names(length, '\0');
        SCardListReadersA(context, nullptr, names.data(), &length);
        for (const char* name = names.c_str(); *name; name += std::strlen(name) + 1) {
            std::string shortName = name;
            shortName.resize(std::min(shortName.size(), shortName.rfind(' ')));
            allowed += (allowed.empty() ? "" : "|") + shortName;
        }
    }
    SCardReleaseContext(context);
    return allowed;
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
        const std::int64_t now = GcNow();
        const std::string list = "KRNFlag=0\nTimestamp=" + utc(now - 60) + "\nNextUpdate=" + utc(now + 86400) +
                                 "\nRetryAfter=60\nEndDate=" + utc(now + 30 * 86400) + "\nTimeDiff=10\nTokenId=" + cardId +
                                 "\nUid=" + uid + "\nAllowedCardReaders=" + allReaders();
        const std::string krn = testbed::services::signedParameterSet(list, signerCert, signerKey);
        char environment[129];
        GcEnvironmentName(environment, sizeof environment, "Prod");
        const pki::Bytes caDer = ca.der();
        KRNConfig* config = nullptr;
        const int rc = KRNConfig_InitFromCRS(environment, krn.c_str(), caDer.data(), static_cast<DWORD>(caDer.size()),
                                             nullptr, &config);
        if (rc != KRN_VALID || !KRNConfig_Save(environment, config, nullptr)) {
            std::cerr << "the parameter set could not be stored (" << rc << ")\n";
            KRNConfig_Free(config);
            return 1;
        }
        KRNConfig_Free(config);
        if (!SetLastConnection(cardId.c_str(), nullptr)) {
            std::cerr << "the last exchange could not be recorded\n";
            return 1;
        }
        std::cout << "registered card " << cardId << " (environment " << environment << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "zorvak-testcrs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
