// "isBeidCardAvailable" against a private card world: only a card that answers with an eID ATR
// counts, in whichever reader it is.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eid_handlers.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"
#include "win/winscard.h"

namespace {

using testbed::card::Bytes;

// Waits up to 60 seconds for the reader to report `flag`. The zeroed state means "unaware", so the
// first call returns the present state at once and a card inserted before the call is seen too.
bool waitForState(const std::string& reader, win::DWORD flag)
{
    win::SCARDCONTEXT context = 0;
    if (win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context) != win::SCARD_S_SUCCESS)
        return false;
    win::SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        const auto rc = win::SCardGetStatusChangeA(context, 500, &state, 1);
        // A timeout only means that nothing changed within 500 ms, and the loop goes on; other
        // errors end the wait with false. The cast is there because the return code is signed and
        // the constant is not.
        if (rc != win::SCARD_S_SUCCESS && static_cast<win::DWORD>(rc) != win::SCARD_E_TIMEOUT)
            break;
        seen = (state.dwEventState & flag) != 0;
        // Hands the state just seen back as the known one, so the next call blocks until something
        // differs instead of returning immediately.
        state.dwCurrentState = state.dwEventState & ~win::SCARD_STATE_CHANGED;
    }
    win::SCardReleaseContext(context);
    return seen;
}

// All cases share one world, so each one that inserts a card also removes it and waits for the
// empty reader before the next begins.
TEST(EidReaderTest, OnlyAnEidAtrCounts)
{
    auto world = testbed::world::World::start();
    world->exportToProcess();
    struct Case {
        const char* name;
        Bytes atr; // empty: no card
        bool eid;
    };
    // The two ECC rows differ only in their last byte, 00 against 01, so a match on a prefix of
    // the ATR would fail the last case.
    const Case cases[] = {
        {"no card", {}, false},
        {"maker card", testbed::card::defaultAtr(testbed::card::CardKind::CardOsV53), false},
        {"RSA eID card", {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11}, true},
        {"ECC eID card",
         {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82,
          0x90, 0x00},
         true},
        {"ECC ATR one byte off",
         {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82,
          0x90, 0x01},
         false},
    };
    const std::size_t reader = 2; // the last default reader: every reader is looked at
    for (const Case& c : cases) {
        if (!c.atr.empty()) {
            testbed::card::CardProfile profile;
            profile.kind = testbed::card::CardKind::Unknown;
            profile.atr = c.atr;
            const auto path = world->cardPath("card");
            testbed::card::saveProfile(profile, path);
            world->insertCard(reader, path);
            // Without this wait the handler could ask before the reader reports the card, and a
            // row that expects true would fail.
            ASSERT_TRUE(waitForState(world->readerName(reader), win::SCARD_STATE_PRESENT)) << c.name;
        }
        nlohmann::json reply;
        EidCheckCardHandler().isBeidCardAvailable(reply);
        EXPECT_EQ(reply, (nlohmann::json{{"error_code", 0}, {"response", c.eid}})) << c.name;
        if (!c.atr.empty()) {
            world->removeCard(reader);
            ASSERT_TRUE(waitForState(world->readerName(reader), win::SCARD_STATE_EMPTY)) << c.name;
        }
    }
}

} // namespace
