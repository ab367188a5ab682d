// The agent's reader facts: every reader of the card service, the maker's PIN pad with the
// firmware and serial that its escapes give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

    std::vector<std::string> readers;
    ASSERT_TRUE(zorvak::OSHelper().getReaderList(readers));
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
