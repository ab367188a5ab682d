// Holds the user-interface thread while the PIN-pad thread finishes: its result is then posted
// to the dialog and not yet delivered, so the test can act in between.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "../src/card_dialog.h"
#include "fake_services.h"

namespace dialogtest {

/// Gives the scripted keypad `result` and waits, handling no events of this thread, until the
/// PIN-pad thread has taken it and ended. False after a generous limit.
inline bool padResultOnItsWay(FakeServices& s, win::DWORD result)
{
    s.pushPad(result);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        bool taken = false;
        {
            std::lock_guard l(s.m);
            taken = s.padResults.empty();
        }
        if (taken && zorvak::dialogs::detail::Job().running.load() == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace dialogtest
