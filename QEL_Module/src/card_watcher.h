// The card-presence watcher: a thread per session that notices when the card is taken out.
#pragma once

#include "session.h"

namespace qel {

/// Provider parameter: a 32-bit answer, non-zero while the same card is still present.
constexpr unsigned long kCardPresentParam = 1006;

/// Starts the session's watcher, outside demo mode and only when none runs. The thread asks the
/// session's provider context for kCardPresentParam (no context counts as absent); when the
/// card is gone it sets cardRemoved, clears the previous request, deletes the session's
/// temporary certificate files and ends; otherwise it asks again after 7 rounds of 300 ms,
/// leaving early when watcherStop is set. True when a thread was started.
bool startCardWatcher(QelSession* s);
/// Sets watcherStop and waits, in steps of 100 ms, until the thread no longer runs.
void stopCardWatcher(QelSession* s);

} // namespace qel
