// What the card actions make of the provider's answers: the card record's fields as the
// dialog shows them, the key texts, and the export of the user's certificates into the key
// folders of the older client suite.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

namespace quillbay {

inline constexpr const char* kProviderName = "Zorvak SC Cryptographic Provider 1";
inline constexpr win::DWORD kCardDataRecordSize = 1736;
inline constexpr win::DWORD kPpGetCertificate = 1003;
inline constexpr win::DWORD kPpCardData = 1004;
inline constexpr win::DWORD kPpChangePin = 1005;
inline constexpr int kBase64OutputSize = 1124;

/// Each byte as "%02X", an underscore after every 16th.
std::string CardInfoHex(const win::BYTE* bytes, std::size_t length);
/// Standard base64 into a buffer of `outSize` characters: the characters written, or -1 (and
/// nothing written) when the text and its terminator do not fit.
int EncodeBase64Text(const win::BYTE* bytes, std::size_t length, char* out, std::size_t outSize);

/// Replaces the printf conversions of a language text (%s %d %u %i, %% kept as %) one after the
/// other by the given texts; conversions beyond the texts stay as they are.
win::WString FormatText(const win::WString& format, const std::vector<win::WString>& arguments);

/// One line of the card information dialog: the control and its text.
using CardInfoField = std::pair<int, win::WString>;
/// The fields of a 1736-byte card record in the dialog's order; `text(n)` gives language text n.
/// Filling stops after the user id when the user name yields no text; a CA name that yields no
/// text is left out.
std::vector<CardInfoField> CardInfoFields(const win::BYTE* record, const std::function<win::WString(int)>& text);

/// Copies the certificates of the maker's CA in the user's MY store into the older suite's key
/// folders (one folder per user id, one file per serial number). Runs without log when the log
/// file cannot be opened.
void ExportOwnCertificates();

/// True for a user id that may name a key folder: exactly 13 digits.
bool IsKeyFolderUserId(const std::string& userId);
/// The file name of a serial number (most significant byte first): lower-case hex + ".cer".
std::string SerialFileName(const win::BYTE* serialLittleEndian, win::DWORD length);

} // namespace quillbay
