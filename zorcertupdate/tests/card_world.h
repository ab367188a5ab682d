// The card world of the agent's tests: one plain reader under the private card service, started
// once per program, and card profiles of the maker's cards for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testbed/card/builder.h"
#include "testbed/pki/pki.h"
#include "testbed/world/world.h"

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

/// A card with the given id whose FPB names the CA key `caKey`, saved as the profile `name`.
inline std::filesystem::path cardProfile(const std::string& name, const std::string& cardId,
                                         const testbed::pki::Key& caKey)
{
    testbed::card::ProfileSpec spec;
    spec.caKeyPem = caKey.publicPem();
    spec.cardId = cardId;
    const std::filesystem::path path = cardWorld().cardPath(name);
    testbed::card::saveProfile(testbed::card::buildProfile(spec), path);
    return path;
}

} // namespace agent_test
