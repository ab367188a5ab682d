// Text conversions between the ANSI code page (Windows-1252), UTF-8 and UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_1252 = 1252;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

/// Converts `srcLen` bytes (or, with -1, up to and including the terminating NUL) into UTF-16.
/// With dstLen 0 it returns the size needed; otherwise the count written, or 0 with the last
/// error set to ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (invalid input under
/// MB_ERR_INVALID_CHARS), ERROR_INVALID_PARAMETER or ERROR_INVALID_FLAGS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);

/// Converts UTF-16 into the code page. Characters the code page lacks become `defaultChar`
/// (or "?") and set `*usedDefaultChar`; for CP_UTF8 both must be null. Size rules as above.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Convenience forms over whole strings. ANSI means the machine's ANSI code page, Windows-1252.
WString ansiToWide(std::string_view ansi);
/// Characters outside Windows-1252 become "?".
std::string wideToAnsi(WStringView wide);
/// Invalid UTF-8 sequences become U+FFFD.
WString utf8ToWide(std::string_view utf8);
/// Unpaired surrogates become U+FFFD.
std::string wideToUtf8(WStringView wide);
std::string ansiToUtf8(std::string_view ansi);
/// Characters outside Windows-1252 become "?".
std::string utf8ToAnsi(std::string_view utf8);
/// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

/// Length of a NUL-terminated wide text.
std::size_t wideLength(LPCWSTR text);

/// Case-insensitive comparison the way Windows compares names (ASCII and Latin-1 letters).
bool equalsNoCase(std::string_view a, std::string_view b);
bool equalsNoCase(WStringView a, WStringView b);
/// Upper-cases ASCII and Latin-1 letters of a wide text.
WString toUpperNoLocale(WStringView text);
std::string toUpperAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);

} // namespace win
