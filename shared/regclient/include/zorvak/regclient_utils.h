// Small services of the certificate registration client: Base64 on caller-sized buffers,
// SHA-1 hashing and RSA signature checks on the TLS library, and the registry readers whose key
// path is built from the environment name. Buffers handed out are released with free().
#pragma once

#include <openssl/evp.h>

#include "win/types.h"
#include "zorvak/gc_log.h"

// Hash algorithm identifiers as the CryptoAPI numbers them.
inline constexpr win::ALG_ID GC_CALG_MD5 = 0x8003;
inline constexpr win::ALG_ID GC_CALG_SHA1 = 0x8004;
inline constexpr win::ALG_ID GC_CALG_SHA_256 = 0x800C;

/// A registry key or value of the environment is missing.
inline constexpr int GC_ERR_REGISTRY = -2065;

// ---- Base64 on bounded buffers (standard alphabet, "=" padding, no line breaks) ----------------

/// Writes the Base64 text of the bytes (no terminating zero); the number of characters, or -1
/// as soon as a character would not fit.
int sec_b64_encode_buff(const unsigned char* data, int length, char* out, int outSize);
/// Strict decoding; the number of bytes, or -1 when the text is not proper Base64 or a byte
/// would not fit.
int sec_b64_decode_buff(const char* text, int length, unsigned char* out, int outSize);

// ---- hashing and signature checks ---------------------------------------------------------------

struct LibeayHashContext;

/// A new SHA-1 context (0x8004 only). E_NOTIMPL for other algorithms, NTE_NO_MEMORY, NTE_FAIL.
win::DWORD LibeayHashInit(win::ALG_ID algorithm, const GcLogHandler* log, LibeayHashContext** outContext);
win::DWORD LibeayHashUpdate(LibeayHashContext* context, const win::BYTE* data, win::DWORD length,
                            const GcLogHandler* log);
/// The digest in a new buffer (free()) and its length (20).
win::DWORD LibeayHashFinal(LibeayHashContext* context, const GcLogHandler* log, win::BYTE** outDigest,
                           win::DWORD* outLength);
/// Releases a context (none is fine).
void LibeayHashFree(LibeayHashContext* context);

/// Checks an RSA PKCS#1 v1.5 signature (big-endian) over the data with SHA-1 or SHA-256.
/// 0 when it matches; NTE_BAD_SIGNATURE on a mismatch; NTE_FAIL on a library error.
win::DWORD LibeayVerifySignature(win::ALG_ID algorithm, const win::BYTE* data, win::DWORD length,
                                 const win::BYTE* signature, win::DWORD signatureLength, EVP_PKEY* publicKey,
                                 const GcLogHandler* log);
/// The same with the RSA public key given as big-endian modulus and exponent bytes.
win::DWORD LibeayVerifyRsaSignature(win::ALG_ID algorithm, const win::BYTE* data, win::DWORD length,
                                    const win::BYTE* signature, win::DWORD signatureLength,
                                    const win::BYTE* modulus, win::DWORD modulusLength,
                                    const win::BYTE* exponent, win::DWORD exponentLength,
                                    const GcLogHandler* log);

// ---- environment registry readers -------------------------------------------------------------

/// Log callback of the registry readers: (text, level); messages come at error level (3).
using GcRegLogCallback = void (*)(const char* text, int level);

/// Reads HKLM Software\Zorvak\KRN value `system` and copies it, cut to size - 1 characters.
/// 0 or -2065.
int GetRegEntrySystemLogged(GcRegLogCallback log, win::DWORD size, char* outName);
/// Reads a value of the HKLM key made from keyFormat ("%s" = environment name) into the
/// caller's buffer of the given size. 0 or -2065.
int GetRegEntryFromEnvKey(const char* keyFormat, const char* valueName, void* data, win::DWORD size,
                          GcRegLogCallback log);
/// The same as text: copies at most the bytes read minus one, always terminated, and writes the
/// number of bytes read into inOutSize; without outText only the size is asked. 0 or -2065.
int GCGetRegString(const char* keyFormat, const char* valueName, char* outText, win::DWORD* inOutSize,
                   GcRegLogCallback log);
