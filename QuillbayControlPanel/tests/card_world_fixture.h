// A private card world for the control panel's card layer: a pcscd of its own with a plain
// reader, the maker's PIN pad and PIN pads that differ from it in one point each, the maker's
// card names known to the machine, and cards made on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"
#include "win/errors.h"
#include "win/testing/private_machine.h"
#include "win/testing/reader_wait.h"
#include "win/winscard.h"

namespace quillbay::testing {

enum ReaderIndex : std::size_t {
    kPlain,              // no PIN-pad features
    kMakerPad,           // the maker's model with the maker's firmware
    kOtherPad,           // another maker's PIN pad
    kLowerCaseModel,     // the model's name in lower case
    kMakerNoFeatures,    // the maker's firmware, but the feature request is refused
    kBadFeatureList,     // a feature list of 13 bytes
    kMakerOtherFirmware, // the maker's model with a firmware of somebody else
};

inline std::vector<testbed::world::ReaderSpec> CardWorldReaders()
{
    std::vector<testbed::world::ReaderSpec> readers(7);
    readers[kPlain].name = "Zorvak Test Reader";
    readers[kMakerPad].name = "Zorvak ZUZ8201 PIN Pad";
    readers[kOtherPad].name = "Other Maker PIN Pad";
    readers[kLowerCaseModel].name = "Zorvak zuz8201 PIN Pad";
    readers[kMakerNoFeatures].name = "Zorvak ZUZ8201 Keyboard";
    readers[kMakerNoFeatures].featureList = "refuse";
    readers[kBadFeatureList].name = "Odd Feature Reader";
    readers[kBadFeatureList].featureList = "06044200330007044200330000";
    readers[kMakerOtherFirmware].name = "Zorvak ZUZ8201 Old PIN Pad";
    readers[kMakerOtherFirmware].firmware = "XO01";
    for (std::size_t i : {kMakerPad, kOtherPad, kLowerCaseModel, kMakerNoFeatures, kMakerOtherFirmware})
        readers[i].pinPad = true;
    for (std::size_t i : {kMakerPad, kLowerCaseModel, kMakerNoFeatures, kMakerOtherFirmware}) {
        readers[i].makerEscapes = true;
        readers[i].serial = "1234";
        readers[i].checksum = "1A2B";
    }
    return readers;
}

class CardWorldTest : public win::testing::MachineTest {
protected:
    static void SetUpTestSuite()
    {
        testbed::world::Options options;
        options.readers = CardWorldReaders();
        world() = testbed::world::World::start(options);
        world()->exportToProcess();
    }
    static void TearDownTestSuite() { world().reset(); }

    void SetUp() override
    {
        // the card names the provider registers, with their ATRs
        using testbed::card::CardKind;
        const struct {
            const char* name;
            CardKind kind;
        } types[] = {{"Zorvak SAMOS", CardKind::Samos},
                     {"Zorvak SSC CardOS", CardKind::CardOsM4},
                     {"Zorvak SSC CardOS 68K", CardKind::CardOs68k},
                     {"Zorvak CardOS V5.3", CardKind::CardOsV53}};
        for (const auto& t : types) {
            const auto atr = testbed::card::defaultAtr(t.kind);
            const std::vector<win::BYTE> mask(atr.size(), 0xFF);
            ASSERT_EQ(win::SCardIntroduceCardTypeA(0, t.name, nullptr, nullptr, 0, atr.data(), mask.data(),
                                                   static_cast<win::DWORD>(atr.size())),
                      win::SCARD_S_SUCCESS);
        }
    }

    static std::unique_ptr<testbed::world::World>& world()
    {
        static std::unique_ptr<testbed::world::World> w;
        return w;
    }
    static std::string reader(std::size_t index) { return world()->readerName(index); }

    /// A card of the maker's layout; keys are made once per process.
    static testbed::card::ProfileSpec cardSpec(testbed::card::CardKind kind = testbed::card::CardKind::CardOsV53)
    {
        static const std::string userKey = testbed::card::generateRsaKeyPem(1024);
        static const std::string caKey = testbed::card::generateRsaKeyPem(2048);
        testbed::card::ProfileSpec spec;
        spec.kind = kind;
        spec.userKeyPem = userKey;
        spec.caKeyPem = caKey;
        return spec;
    }

    static void insert(std::size_t index, const testbed::card::CardProfile& profile)
    {
        const auto path = world()->cardPath("card" + std::to_string(index));
        testbed::card::saveProfile(profile, path);
        world()->insertCard(index, path);
        ASSERT_TRUE(win::scard::testing::waitForReaderState(reader(index), win::SCARD_STATE_PRESENT));
    }
    static void insert(std::size_t index, const testbed::card::ProfileSpec& spec)
    {
        insert(index, testbed::card::buildProfile(spec));
    }
    static void remove(std::size_t index)
    {
        world()->removeCard(index);
        ASSERT_TRUE(win::scard::testing::waitForReaderState(reader(index), win::SCARD_STATE_EMPTY));
    }
    static int eventCount(std::size_t index, const std::string& prefix)
    {
        int n = 0;
        for (const std::string& e : world()->events(index))
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

} // namespace quillbay::testing
