// Conversions between the Windows shape and the service's values, shared by the sources of
// win_winscard.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "win/scard_backend.h"
#include "win/text.h"
#include "win/winscard.h"

namespace win::scard::detail {

/// A result of the service as a Windows result.
LONG fromNative(NativeResult result);

std::uint64_t toNativeProtocols(DWORD protocols);
DWORD fromNativeProtocol(std::uint64_t protocol);
/// The service's card-state flags as the Windows state number.
DWORD fromNativeCardState(std::uint64_t state);

/// The scope a context was established with (SCARD_SCOPE_USER for contexts we did not see).
DWORD contextScope(SCARDCONTEXT context);

// ---- multi-strings -----------------------------------------------------------------------------
std::vector<std::string> splitMulti(std::string_view multi);
std::vector<std::string> ansiMultiToUtf8(LPCSTR multi);
std::vector<std::string> wideMultiToUtf8(LPCWSTR multi);
std::vector<WString> ansiMultiToWide(LPCSTR multi);
std::vector<WString> wideMulti(LPCWSTR multi);

template <typename CharT>
std::basic_string<CharT> joinMulti(const std::vector<std::basic_string<CharT>>& items)
{
    std::basic_string<CharT> out;
    for (const auto& s : items) {
        out += s;
        out.push_back(CharT(0));
    }
    if (items.empty()) {
        out.push_back(CharT(0));
    }
    out.push_back(CharT(0));
    return out;
}

// ---- outputs of variable size ----------------------------------------------------------------------
/// One output of the Windows size rule: a buffer (or, with SCARD_AUTOALLOCATE, the place for
/// the address of one) and its size in elements.
template <typename T>
struct Output {
    T* buffer;
    LPDWORD size;

    /// Checks without writing anything but the size on failure.
    LONG check(std::size_t needed) const
    {
        if (buffer != nullptr && size == nullptr) {
            return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        }
        if (buffer != nullptr && *size != SCARD_AUTOALLOCATE && *size < needed) {
            *size = static_cast<DWORD>(needed);
            return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
        }
        return SCARD_S_SUCCESS;
    }

    /// Writes the data (after check). Returns the allocated block (to free on a later failure).
    LONG write(const T* data, std::size_t count, void** allocated = nullptr) const
    {
        if (size == nullptr) {
            return SCARD_S_SUCCESS;
        }
        if (buffer == nullptr) {
            *size = static_cast<DWORD>(count);
            return SCARD_S_SUCCESS;
        }
        if (*size == SCARD_AUTOALLOCATE) {
            T* block = static_cast<T*>(std::malloc((count == 0 ? 1 : count) * sizeof(T)));
            if (block == nullptr) {
                return static_cast<LONG>(SCARD_E_NO_MEMORY);
            }
            if (count != 0) {
                std::memcpy(block, data, count * sizeof(T));
            }
            *reinterpret_cast<T**>(buffer) = block;
            if (allocated != nullptr) {
                *allocated = block;
            }
        } else if (count != 0) {
            std::memcpy(buffer, data, count * sizeof(T));
        }
        *size = static_cast<DWORD>(count);
        return SCARD_S_SUCCESS;
    }

    LONG deliver(const T* data, std::size_t count) const
    {
        if (size == nullptr) {
            return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        }
        LONG rc = check(count);
        return rc != SCARD_S_SUCCESS ? rc : write(data, count);
    }
};

template <typename CharT>
LONG deliverText(const std::basic_string<CharT>& text, CharT* buffer, LPDWORD size)
{
    return Output<CharT>{buffer, size}.deliver(text.data(), text.size());
}

// ---- names in both forms -------------------------------------------------------------------------
inline std::string nameToUtf8(LPCSTR ansi) { return ansiToUtf8(ansi); }
inline std::string nameToUtf8(LPCWSTR wide) { return wideToUtf8(WStringView(wide)); }
inline std::string utf8ToName(std::string_view utf8, const char*) { return utf8ToAnsi(utf8); }
inline WString utf8ToName(std::string_view utf8, const WCHAR*) { return utf8ToWide(utf8); }

} // namespace win::scard::detail
