// The stored proxy password: AES-128-CBC under a key made from a network adapter's physical
// address laid over the installation's filler, with the installation's vector, in base64.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zorvak/mac_addresses.h"

namespace qel {

/// The installation's filler (32 bytes) and vector (16 characters): HKLM QEL_Module values
/// ProxyPasswordFiller (binary) and ProxyPasswordVector (text).
struct ProxyKeySettings {
    unsigned char filler[32];
    unsigned char vector[16];
};
/// false when either setting is missing or of the wrong size.
bool readProxyKeySettings(ProxyKeySettings& out);

/// 0 and the password (at most 127 characters) in `out`; -2 not valid base64, -3 the adapter
/// list cannot be read, -4 no adapter, -5 no adapter's key fits, -6 no cipher context, -7 the
/// installation's key settings are missing. `out` is wiped on failure.
int decryptProxyPassword(const char* stored, char (&out)[128]);
int decryptProxyPasswordWith(const char* stored, const std::vector<MacAddressEntry>& adapters,
                             const ProxyKeySettings& keys, char (&out)[128]);

/// 0 and the stored form; -1 the adapter list cannot be read, -2 no adapter, -3 base64 failed,
/// -6 no cipher context, -7 the key settings are missing.
int encryptProxyPassword(const char* password, std::string& out);
int encryptProxyPasswordWith(const char* password, const std::vector<MacAddressEntry>& adapters,
                             const ProxyKeySettings& keys, std::string& out);

/// The log text of a decryption failure.
std::string proxyPasswordFailureText(int code);

} // namespace qel
