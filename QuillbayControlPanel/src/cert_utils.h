// Certificate and system utilities of the control panel.
#pragma once

#include <string>

#include "win/types.h"
#include "win/wincrypt.h"

namespace quillbay {

inline constexpr const char* kZorInfoOid = "2.999.1.8.1";

/// Item `index` of the certificate's ZorInfo extension as text (whatever its string type): the
/// size of the text with its terminator, 0 when absent, -1 when memory runs out. *place (freed
/// first) receives a malloc'ed copy.
int GetZorInfoItem(const win::CERT_INFO* info, int index, char** place);

/// Library file of a provider by its display name; any name not in the table gives
/// "zorvak_sc_csp1.dll".
std::string ProviderDllForName(const std::string& displayName);

/// Turns a Windows date picture (d, M, y runs) into a strftime format.
std::string DateFormatToStrftime(const std::string& picture);

/// Reads a DER header at *cursor: the content length (tag in *tag) and the cursor moved past the
/// header, or -1 when the header or its content would pass `end`.
long DerReadHeader(const win::BYTE** cursor, const win::BYTE* end, win::BYTE* tag);

} // namespace quillbay
