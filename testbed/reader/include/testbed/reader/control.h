// The control folder of one emulated reader: how the world (and tests) talk to the reader
// driver inside pcscd. pcscd hands the folder's path to the driver as the reader's DEVICENAME.
//
//   reader.json  the reader's make-up: {"name", "pinPad", "makerEscapes", "firmware",
//                "serial", "checksum", "featureList"} (written by the world before pcscd
//                starts); featureList, when given, is the exact answer to the feature
//                request (hex) or "refuse"
//   card         the path of the inserted card's profile; absent or empty: no card
//   keypad       the scripted keypad of a PIN pad, one entry per PIN-pad operation:
//                "pin 123456" (PINs in the order the reader asks them: current, new,
//                confirmation; a missing confirmation repeats the new PIN), "cancel",
//                "timeout"; with an empty keypad the reader waits for an entry up to the
//                structure's bTimerOut seconds, then answers like a time-out
//   events       lines the driver appends: "card-inserted", "card-removed", "power-up",
//                "power-down", "beep", "clear-display", "pin-entry-awaited" (a PIN
//                structure came in and the reader waits for its keypad entry),
//                "verify-pin-direct SW", "modify-pin-direct SW" (never a PIN)
//   channel      exists while pcscd has the reader open
//   unplugged    exists while the reader is unplugged: the driver refuses to open it and
//                reports it gone, so pcscd drops it at its next reader check (SIGUSR1) and
//                takes it up again at a check after the file is removed
#pragma once

#include <cstdint>

namespace testbed::reader {

inline constexpr const char* ReaderFile = "reader.json";
inline constexpr const char* CardFile = "card";
inline constexpr const char* KeypadFile = "keypad";
inline constexpr const char* EventsFile = "events";
inline constexpr const char* ChannelFile = "channel";
inline constexpr const char* UnpluggedFile = "unplugged";

/// pcsc-lite's control codes: SCARD_CTL_CODE(c) is 0x42000000 + c on Linux.
constexpr std::uint32_t ctlCode(std::uint32_t c) { return 0x42000000u + c; }
inline constexpr std::uint32_t FeatureRequestCode = ctlCode(3400);
inline constexpr std::uint32_t EscapeCode = ctlCode(3500);
inline constexpr std::uint32_t VerifyPinDirectCode = ctlCode(3406);
inline constexpr std::uint32_t ModifyPinDirectCode = ctlCode(3407);

inline constexpr std::uint8_t FeatureVerifyPinDirect = 0x06;
inline constexpr std::uint8_t FeatureModifyPinDirect = 0x07;

} // namespace testbed::reader
