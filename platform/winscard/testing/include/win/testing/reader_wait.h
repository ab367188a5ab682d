// Waits of the tests for a reader's state, through the Windows shape of the smart-card service.
#pragma once

#include <string>

#include "win/winscard.h"

namespace win::scard::testing {

/// True once the reader shows `flag` (SCARD_STATE_PRESENT, SCARD_STATE_EMPTY, ...) in its event
/// state; false when the service fails or 60 seconds pass first.
bool waitForReaderState(const std::string& readerName, DWORD flag);

} // namespace win::scard::testing
