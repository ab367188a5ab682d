// A private X server for tests that show real windows: Xvfb on a display of its own, chosen by
// the server, for this process and the processes it starts.
#pragma once

namespace win::testing {

/// Starts Xvfb and points Qt at it (DISPLAY, QT_QPA_PLATFORM=xcb). False when the machine has
/// no Xvfb or it did not start; the caller then runs offscreen.
bool startPrivateXServer();
/// Ends the server started by startPrivateXServer (nothing when none runs).
void stopPrivateXServer();

} // namespace win::testing
