// Hash algorithms, the provider's algorithm table and the payment marker.
#pragma once

#include <cstddef>

#include "win/types.h"

/// The 32 bytes a payment message starts with.
inline constexpr win::BYTE PAYMENT_MARKER[32] = {'Z', 'o', 'r', 'v', 'a', 'k', '_', 'e', '-', 'p', 'a',
                                                 'y', 'm', 'e', 'n', 't', 0x21, 0xAA, 0xDE, 0xC1, 0xDE, 'Z',
                                                 'o', 'r', 'v', 'a', 'k', 0x3C, 0x7C, 0xE0, 0x2F, 0x8A};
inline constexpr std::size_t PAYMENT_MARKER_LENGTH = sizeof PAYMENT_MARKER;

/// Length of the value of a hash algorithm the provider accepts, 0 for any other ALG_ID.
win::DWORD HashValueLength(win::ALG_ID algId);

/// One row of the algorithm table (also enumerated by PP_ENUMALGS and PP_ENUMALGS_EX).
struct ProviderAlgorithm {
    win::ALG_ID algId;
    const char* shortName;
    win::DWORD defaultBits;
    win::DWORD minBits;
    win::DWORD maxBits;
    const char* longName;
    bool offered;
};

inline constexpr ProviderAlgorithm PROVIDER_ALGORITHMS[] = {
    {0x8004, "SHA-1", 160, 160, 160, "Secure Hash Algorithm (SHA-1)", true},
    {0x800C, "SHA-256", 256, 256, 256, "Secure Hash Algorithm 256 (SHA-256)", true},
    {0x8008, "SSL3 SHAMD5", 288, 288, 288, "SSL3 SHAMD5", true},
    {0x2400, "RSA_SIGN", 1024, 1024, 2048, "RSA Signature", true},
    {0xA400, "RSA_KEYX", 1024, 1024, 2048, "RSA Key Exchange", true},
    {0x6603, "3DES", 168, 168, 168, "Three Key Triple DES", true},
    {0x660E, "AES 128", 128, 128, 128, "Advanced Encryption Standard 128-bit", false},
    {0x6610, "AES 256", 256, 256, 256, "Advanced Encryption Standard 256-bit", true},
};
/// Rows of the table that keys may be generated for.
inline constexpr std::size_t FIRST_KEY_ALGORITHM_ROW = 3;
