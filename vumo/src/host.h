// The host's main routine: one framed request in, one framed reply out.
#pragma once

#include <cstdint>

/// Requests longer than this are refused without being read into memory.
inline constexpr std::uint32_t kMaxMessageLength = 1024 * 1024;

/// Runs one request; returns the exit code (the byte time-out and the tab monitor end the
/// process themselves).
int runHost();
