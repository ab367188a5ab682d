// Command APDUs as the card receives them (ISO/IEC 7816-4, short and extended forms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::card {

using Bytes = std::vector<std::uint8_t>;

struct Command {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;                       // empty when the command carries none
    std::optional<std::uint32_t> le;  // bytes expected; 00 is 256 (short) or 65536 (extended)
    bool extended = false;
};

/// Parses a command; nullopt when its length fields do not add up.
std::optional<Command> parseCommand(std::span<const std::uint8_t> apdu);

/// A status word as the two bytes SW1 SW2 appended to `data`.
Bytes withStatus(Bytes data, std::uint16_t sw);

Bytes fromHex(std::string_view hex);         // spaces allowed; throws std::invalid_argument
std::string toHex(std::span<const std::uint8_t> bytes);

} // namespace testbed::card
