// A private X server for tests that show real windows: Xvfb on a display of its own, chosen by
// the server, for this process and the processes it starts.
#pragma once

#include <sys/types.h>

#include <string>

namespace win::testing {

/// Starts Xvfb with one screen of `screen` ("WIDTHxHEIGHTxDEPTH") on a display the server picks,
/// and waits until it accepts clients. Its display number (without the colon) into `display`.
/// The server's process id, or -1 when the machine has no Xvfb or it did not start.
pid_t startXvfb(const char* screen, std::string& display);
/// Ends a server started by startXvfb (nothing for -1).
void stopXvfb(pid_t server);

/// Starts Xvfb and points Qt at it (DISPLAY, QT_QPA_PLATFORM=xcb). False when the machine has
/// no Xvfb or it did not start; the caller then runs offscreen.
bool startPrivateXServer();
/// Ends the server started by startPrivateXServer (nothing when none runs).
void stopPrivateXServer();

} // namespace win::testing
