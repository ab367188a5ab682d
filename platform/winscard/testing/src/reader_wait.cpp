/*
 * Polls one reader through a context of its own, in waits of one second, until the wanted flag
 * shows or the time runs out.
 */
#include "win/testing/reader_wait.h"

#include <chrono>

namespace win::scard::testing {

bool waitForReaderState(const std::string& readerName, DWORD flag)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATEA state{};
    state.szReader = readerName.c_str();
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        LONG rc = SCardGetStatusChangeA(context, 1000, &state, 1);
        if (rc != SCARD_S_SUCCESS && static_cast<DWORD>(rc) != SCARD_E_TIMEOUT)
            break;
        seen = (state.dwEventState & flag) != 0;
        // Handing the seen state back makes the next call wait for a change; the zeroed state
        // makes the first one answer at once.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return seen;
}

} // namespace win::scard::testing
