// A card profile: everything one emulated card is and remembers (kind, ATR, PIN state, keys,
// files, faults). Kept as a JSON file so that a card keeps its state across runs; the format
// is described in testbed/card/README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testbed/card/apdu.h"

namespace testbed::card {

/// The card kinds of the maker (and the ones the suite must refuse).
enum class CardKind {
    CardOsM4,   // "Zorvak SSC CardOS", card type 12
    CardOs68k,  // "Zorvak SSC CardOS 68K", card type 14
    CardOsV53,  // "Zorvak CardOS V5.3", card type 15
    Samos,      // "Zorvak SAMOS": an older 512-bit card, refused
    Old512,     // another 512-bit card ATR, refused
    Unknown,    // a card of somebody else
};

const char* kindName(CardKind kind);
std::optional<CardKind> kindFromName(std::string_view name);
/// The ATR each kind answers with.
Bytes defaultAtr(CardKind kind);

/// Who may use a file: anybody, after the user PIN, after the card code (reference 81), nobody.
enum class Access { Always, Pin, CardCode, Never };

struct FileEntry {
    Bytes data;
    Access read = Access::Always;
    Access update = Access::Pin;
};

/// A secret the card compares (user PIN, card code): salted SHA-256 of the 8-byte block.
struct Secret {
    Bytes salt;
    Bytes hash;
    int triesLeft = 5;
    int maxTries = 5;

    bool isSet() const { return !hash.empty(); }
    void set(std::span<const std::uint8_t> block);
    bool matches(std::span<const std::uint8_t> block) const;
};

/// A fault switched on for tests: the next `times` commands that match answer `sw` alone.
struct FaultRule {
    std::optional<std::uint8_t> ins;
    std::optional<std::uint8_t> p1;
    std::optional<std::uint8_t> p2;
    std::uint16_t sw = 0x6F00;
    int times = -1; // -1: for ever
};

struct Faults {
    bool mute = false;              // no answer to reset (no ATR)
    bool muteAfterAtr = false;      // answers reset, then no command
    bool wrongSignature = false;    // the private-key operation returns a corrupted block
    bool stripLeadingZeros = false; // the private-key result comes without its leading zero bytes
    std::vector<FaultRule> rules;
};

/// Protocol the card runs: 0 = T=0, 1 = T=1.
enum class Protocol { T0 = 0, T1 = 1 };

struct CardProfile {
    CardKind kind = CardKind::CardOsV53;
    Bytes atr;
    Protocol protocol = Protocol::T1;
    Secret pin;                 // the user PIN (reference 82)
    bool wrongPinCounter = true; // wrong PIN answers 63 Cx; false: 63 00 (and 69 83 at the last try)
    Secret cardCode;            // reference 81, set by RESET RETRY COUNTER while not yet set
    std::string mseForm = "41"; // "41" (84/95/80 template) or "F1" (83 template)
    std::uint8_t platformByte = 3;
    std::uint16_t versionQueryStatus = 0x6982; // answer to GET DATA 80 CA 00 81
    std::map<int, std::string> keys;           // key index (0, 1) -> private key PEM
    std::map<std::string, FileEntry> files;    // path from the MF, e.g. "0FFF/1300/0012"
    std::map<std::string, Bytes> dataObjects;  // objects written with PUT DATA, by "CLA INS P1 P2"
    Bytes userCertificate;                     // DER, for reference only
    Faults faults;

    FileEntry* file(const std::string& path);
    const FileEntry* file(const std::string& path) const;
};

std::string profileToJson(const CardProfile& profile);
CardProfile profileFromJson(const std::string& json); // throws std::runtime_error

/// Writes atomically (temporary file and rename), mode 0600: the file holds private keys.
void saveProfile(const CardProfile& profile, const std::filesystem::path& path);
CardProfile loadProfile(const std::filesystem::path& path); // throws std::runtime_error

/// File paths of the maker's layout.
namespace paths {
inline constexpr const char* System = "0FFF/0015";
inline constexpr const char* Header = "0FFF/1100/1000";
inline constexpr const char* PKeys1 = "0FFF/1100/1011";
inline constexpr const char* PKeys2 = "0FFF/1100/1012";
inline constexpr const char* CaHeader = "0FFF/1200/1000";
inline constexpr const char* CaPKeys1 = "0FFF/1200/1011";
inline constexpr const char* Fpb = "0FFF/1300/0012";
inline constexpr const char* Rpb = "0FFF/1300/0013";
} // namespace paths

} // namespace testbed::card
