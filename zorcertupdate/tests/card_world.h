// The card world of the agent's tests: one plain reader under the private card service, started
// once per program, and card profiles of the maker's cards for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/pki/pki.h"
#include "testbed/world/world.h"
#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

namespace agent_test {

inline testbed::world::World& cardWorld()
{
    static std::unique_ptr<testbed::world::World> w = [] {
        testbed::world::Options options;
        options.readers = {testbed::world::defaultReaders().front()};
        auto started = testbed::world::World::start(options);
        started->exportToProcess();
        return started;
    }();
    return *w;
}

/// The maker's card types in the machine's smart-card database, as the provider's registration
/// introduces them (the card monitor looks for cards by these names).
inline void introduceMakerCardTypes()
{
    struct Type {
        const char* name;
        const win::BYTE* atr;
        win::DWORD length;
    } types[] = {{CARD_NAME_SAMOS, ATR_SAMOS, sizeof ATR_SAMOS},
                 {CARD_NAME_CARDOS, ATR_CARDOS_M4, sizeof ATR_CARDOS_M4},
                 {CARD_NAME_CARDOS_68K, ATR_CARDOS_68K, sizeof ATR_CARDOS_68K},
                 {CARD_NAME_CARDOS_V53, ATR_CARDOS_V53, sizeof ATR_CARDOS_V53}};
    for (const Type& t : types) {
        std::vector<win::BYTE> mask(t.length, 0xFF);
        win::SCardIntroduceCardTypeA(0, t.name, nullptr, nullptr, 0, t.atr, mask.data(), t.length);
    }
}

/// A card with the given id whose FPB names the CA key `caKey`, saved as the profile `name`. Its
/// key pair is `userKey` (2048 bits) when given, else a fresh one.
inline std::filesystem::path cardProfile(const std::string& name, const std::string& cardId,
                                         const testbed::pki::Key& caKey, const testbed::pki::Key* userKey = nullptr)
{
    testbed::card::ProfileSpec spec;
    spec.caKeyPem = caKey.publicPem();
    spec.cardId = cardId;
    if (userKey != nullptr) {
        spec.userKeyPem = userKey->privatePem();
        spec.keyBits = 2048;
    }
    const std::filesystem::path path = cardWorld().cardPath(name);
    testbed::card::saveProfile(testbed::card::buildProfile(spec), path);
    return path;
}

} // namespace agent_test
