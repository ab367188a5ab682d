// The agent's reader facts: every reader of the card service, the maker's PIN pad holding a card
// with the firmware and serial that its escapes give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/world/world.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/os_helper.h"

namespace {

class AgentReaders : public win::testing::MachineTest {};

TEST_F(AgentReaders, ThePinPadOfTheMakerNamesItsFirmwareAndSerial)
{
    testbed::world::Options options;
    options.readers = testbed::world::defaultReaders();
    auto world = testbed::world::World::start(options);
    ASSERT_TRUE(world);
    world->exportToProcess();
    const testbed::world::ReaderSpec& pinPad = options.readers[1];
    // The reader answers its escapes over a connection, which needs a card in it.
    const auto profile = world->cardPath("card");
    testbed::card::saveProfile(testbed::card::buildProfile(testbed::card::ProfileSpec{}), profile);
    world->insertCard(1, profile);

    // The card reaches the reader asynchronously: ask until the PIN pad has it (10 s at most).
    std::vector<std::string> readers;
    for (int round = 0; round < 100; ++round) {
        readers.clear();
        ASSERT_TRUE(zorvak::OSHelper().getReaderList(readers));
        if (std::any_of(readers.begin(), readers.end(), [](const std::string& r) { return r.find(':') != std::string::npos; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(readers.size(), options.readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i]);
        const bool maker = readers[i].find("ZUZ8201") != std::string::npos;
        const std::string facts = ":" + pinPad.firmware + ":" + pinPad.serial;
        if (maker)
            EXPECT_NE(readers[i].find(facts), std::string::npos);
        else
            EXPECT_EQ(readers[i].find(':'), std::string::npos) << "only the maker's PIN pad answers its escapes";
    }
}

} // namespace
