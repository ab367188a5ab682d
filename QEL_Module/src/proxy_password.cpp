// Stored proxy password.
#include "proxy_password.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "settings.h"
#include "win/registry.h"

namespace qel {
namespace {

// Turns a proxy password into its stored form and back, binding it to the machine: the key mixes
// an adapter's physical address with a filler from the registry. The two entry points without
// "With" in their names read the key settings first, then the adapter list, and pass both to their
// "With" counterparts, which do the cipher and base64 work without touching the registry.
// Encryption takes the first adapter, decryption tries them in turn. Both build their key in
// makeKey, so a change there makes values already stored unreadable. No state is kept between
// calls.
constexpr size_t kMaxStored = 207;
// Nine cipher blocks of 16 bytes, which is 192 base64 characters.
constexpr size_t kMaxDecoded = 144;
// One less than the callers' 128-byte buffer, leaving room for the terminator.
constexpr size_t kMaxPassword = 127;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Asks for the size first, then for the data. The value's registry type is not looked at, so
// binary and text values both come back as raw bytes, a text with its terminator if one is stored.
bool readMachineBinary(const char* name, std::vector<unsigned char>& out)
{
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kModuleKey, 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS)
        return false;
    win::DWORD size = 0;
    bool ok = win::RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == win::ERROR_SUCCESS;
    if (ok) {
        out.assign(size, 0);
        ok = win::RegQueryValueExA(key, name, nullptr, nullptr, out.data(), &size) == win::ERROR_SUCCESS;
        // The second query may report a smaller size than the first; the surplus zeros must go,
        // since the caller compares exact sizes.
        out.resize(size);
    }
    win::RegCloseKey(key);
    return ok;
}

// The address replaces the front of the filler and the first 16 bytes become the key. A 6-byte
// address gives 6 address bytes followed by filler bytes 6 to 15; the filler's second half does
// not reach the key.
void makeKey(const ProxyKeySettings& keys, const MacAddressEntry& adapter, unsigned char (&key)[16])
{
    unsigned char material[32];
    std::memcpy(material, keys.filler, sizeof material);
    std::memcpy(material, adapter.address, std::min<size_t>(adapter.length, sizeof adapter.address));
    std::memcpy(key, material, sizeof key);
    OPENSSL_cleanse(material, sizeof material);
}

bool readAdapters(std::vector<MacAddressEntry>& adapters)
{
    MacAddressEntry* entries = nullptr;
    win::DWORD count = 0;
    char* message = nullptr;
    win::DWORD rc = GetMacAddresses(&entries, &count, &message);
    std::free(message);
    if (rc != 0)
        return false;
    // The entries are copied so that the C array can be freed here and callers hold a plain
    // vector.
    adapters.assign(entries, entries + count);
    std::free(entries);
    return true;
}

} // namespace

bool readProxyKeySettings(ProxyKeySettings& out)
{
    std::vector<unsigned char> filler, vector;
    if (!readMachineBinary("ProxyPasswordFiller", filler) || filler.size() != sizeof out.filler)
        return false;
    if (!readMachineBinary("ProxyPasswordVector", vector))
        return false;
    // A 16-character text stored with its terminator arrives as 17 bytes and passes the size check
    // below only after this.
    if (!vector.empty() && vector.back() == 0)
        vector.pop_back(); // a text value's terminator
    if (vector.size() != sizeof out.vector)
        return false;
    std::memcpy(out.filler, filler.data(), sizeof out.filler);
    std::memcpy(out.vector, vector.data(), sizeof out.vector);
    OPENSSL_cleanse(filler.data(), filler.size());
    return true;
}

int decryptProxyPasswordWith(const char* stored, const std::vector<MacAddressEntry>& adapters,
                             const ProxyKeySettings& keys, char (&out)[128])
{
    std::memset(out, 0, sizeof out);
    if (!stored)
        return -2;
    size_t length = std::strlen(stored);
    // Base64 comes in groups of four, so the longest text that passes is 204 characters; it
    // decodes to 153 bytes, which fits the buffer below.
    if (length == 0 || length > kMaxStored || length % 4 != 0)
        return -2;
    const char* pad = std::strchr(stored, '=');
    size_t padding = 0;
    if (pad) {
        // Counts from the first "=" to the end of the text. The strspn test then refuses a "="
        // followed by anything else, such as "ab=c".
        padding = static_cast<size_t>(stored + length - pad);
        if (padding > 2 || std::strspn(pad, "=") != padding)
            return -2;
    }
    unsigned char decoded[kMaxStored] = {};
    int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(stored), static_cast<int>(length));
    if (n < 0)
        return -2;
    // EVP_DecodeBlock counts padding as decoded zero bytes. 24 characters ending in "==" report 18
    // bytes; less 2, that leaves the one cipher block of 16.
    n -= static_cast<int>(padding);
    if (n <= 0 || static_cast<size_t>(n) > kMaxDecoded)
        return -2;
    if (adapters.empty())
        return -4;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return -6;
    // The password may have been stored under an adapter that is no longer first in the list, so
    // each is tried. A key counts as fitting when the cipher's final padding check passes and the
    // text has 1 to 127 bytes; the first such adapter ends the search.
    for (const MacAddressEntry& adapter : adapters) {
        unsigned char key[16];
        makeKey(keys, adapter, key);
        // One block more than the input, as EVP_DecryptUpdate may need that much room.
        unsigned char plain[kMaxDecoded + 16];
        int got = 0, last = 0;
        bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, keys.vector) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain, &got, decoded, n) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain + got, &last) == 1;
        OPENSSL_cleanse(key, sizeof key);
        size_t total = ok ? static_cast<size_t>(got + last) : 0;
        if (ok && total >= 1 && total <= kMaxPassword) {
            std::memcpy(out, plain, total);
            out[total] = '\0';
            OPENSSL_cleanse(plain, sizeof plain);
            return 0;
        }
        OPENSSL_cleanse(plain, sizeof plain);
        // Clears what a failed attempt left in the context before the next adapter's key is set.
        EVP_CIPHER_CTX_reset(ctx.get());
    }
    return -5;
}

int decryptProxyPassword(const char* stored, char (&out)[128])
{
    // Wiped here as well, because the -7 and -3 paths never reach decryptProxyPasswordWith.
    std::memset(out, 0, sizeof out);
    ProxyKeySettings keys {};
    if (!readProxyKeySettings(keys))
        return -7;
    std::vector<MacAddressEntry> adapters;
    int rc = readAdapters(adapters) ? decryptProxyPasswordWith(stored, adapters, keys, out) : -3;
    OPENSSL_cleanse(&keys, sizeof keys);
    return rc;
}

int encryptProxyPasswordWith(const char* password, const std::vector<MacAddressEntry>& adapters,
                             const ProxyKeySettings& keys, std::string& out)
{
    if (adapters.empty())
        return -2;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return -6;
    unsigned char key[16];
    // Any adapter would do for decryption, which searches the whole list; the first is simply
    // taken.
    makeKey(keys, adapters.front(), key);
    size_t length = password ? std::strlen(password) : 0;
    // Block padding adds 1 to 16 bytes, so 32 spare bytes are enough.
    std::vector<unsigned char> cipher(length + 32);
    int got = 0, last = 0;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, keys.vector) == 1 &&
              EVP_EncryptUpdate(ctx.get(), cipher.data(), &got, reinterpret_cast<const unsigned char*>(password),
                                static_cast<int>(length)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), cipher.data() + got, &last) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return -6;
    // Four characters for every started group of three bytes, plus the terminator EVP_EncodeBlock
    // writes. A 10-character password makes 16 cipher bytes, so 4 * 6 + 1 = 25 bytes here and n =
    // 24.
    std::vector<unsigned char> text(4 * ((got + last + 2) / 3) + 1);
    int n = EVP_EncodeBlock(text.data(), cipher.data(), got + last);
    if (n <= 0)
        return -3;
    out.assign(reinterpret_cast<char*>(text.data()), static_cast<size_t>(n));
    return 0;
}

int encryptProxyPassword(const char* password, std::string& out)
{
    ProxyKeySettings keys {};
    if (!readProxyKeySettings(keys))
        return -7;
    std::vector<MacAddressEntry> adapters;
    int rc = readAdapters(adapters) ? encryptProxyPasswordWith(password, adapters, keys, out) : -1;
    OPENSSL_cleanse(&keys, sizeof keys);
    return rc;
}

// Understands the codes of decryptProxyPassword; the encrypting functions give the same numbers
// other meanings. Codes without a text of their own, such as -6 and -7, appear as a number at the
// end of the default text.
std::string proxyPasswordFailureText(int code)
{
    switch (code) {
    case -5:
        return "Invalid HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_NTLM_Password value !";
    case -4:
        return "Unable to get the MACADDRESS (no network adapter found)";
    case -3:
        return "Error retrieving Mac Addresses";
    case -2:
        return "Error decoding from b64 the value of HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_NTLM_Password";
    default:
        return "Error decrypting the Proxy password HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_NTLM_Password : " +
               std::to_string(code);
    }
}

} // namespace qel
