// zorcertupdate_demo_ca FOLDER
//
// The card CA under a name the update agent supports, an environment's request-signing key and
// the key of the cards' certificates, for running the agent by hand against the registration
// service (zorcertupdate_soak_service FOLDER PORT): writes FOLDER/ca.pem, ca.der, ca.key,
// environment.pem and user.key. A card made with user.key (testbed_card_profile --key) holds the
// key its certificate is issued for, the only one the agent stores.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "testbed/pki/agent_ca.h"

namespace pki = testbed::pki;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: zorcertupdate_demo_ca FOLDER\n";
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        const pki::Key caKey = pki::Key::generateRsa(2048);
        const pki::Certificate ca = pki::issue(pki::agentCardCaSpec(), caKey);
        std::ofstream(folder / "ca.pem") << ca.pem();
        const pki::Bytes der = ca.der();
        std::ofstream(folder / "ca.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        std::ofstream(folder / "ca.key") << caKey.privatePem();
        std::ofstream(folder / "environment.pem") << pki::Key::generateRsa(2048).privatePem();
        std::ofstream(folder / "user.key") << pki::Key::generateRsa(2048).privatePem();
        for (const char* secret : {"ca.key", "environment.pem", "user.key"})
            std::filesystem::permissions(folder / secret, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zorcertupdate_demo_ca: " << e.what() << "\n";
        return 1;
    }
}
