// The algorithms of the software provider over OpenSSL. Functions return ERROR_SUCCESS or an
// NTE_ code.
#pragma once

#include <memory>

#include "objects.h"

namespace win::softcsp {

// ---- hashes ------------------------------------------------------------------------------------
/// Length of a hash value, 0 for an algorithm the provider does not hash.
DWORD hashLength(ALG_ID alg);
DWORD hashInit(HashObject& hash, ALG_ID alg);
DWORD hashUpdate(HashObject& hash, const BYTE* data, size_t size);
/// Ends the hash (once) and gives its value.
DWORD hashValue(HashObject& hash, Bytes& value);
DWORD hashCopy(const HashObject& from, HashObject& to);
/// The PKCS#1 DigestInfo prefix of a hash algorithm (empty for CALG_SSL3_SHAMD5).
Bytes digestInfoPrefix(ALG_ID alg);

// ---- session keys --------------------------------------------------------------------------------
bool isSessionAlg(ALG_ID alg);
/// Key bytes as kept (DES 8, two-key 3DES 16, 3DES 24, AES 16/24/32).
DWORD sessionKeyBytes(ALG_ID alg);
DWORD blockBytes(ALG_ID alg);
/// Whether a key length in bits (from the upper flag bits) fits the algorithm; 0 always fits.
bool sessionKeyBitsAllowed(ALG_ID alg, DWORD bits);
void setDesParity(ALG_ID alg, Bytes& key);
/// Runs the cipher over `size` bytes in place (size a multiple of the block length).
DWORD cipherRun(KeyObject& key, bool encrypt, BYTE* data, size_t size);

// ---- RSA --------------------------------------------------------------------------------------
DWORD rsaGenerate(DWORD bits, std::shared_ptr<RsaKey>& out);
/// PUBLICKEYBLOB / PRIVATEKEYBLOB bodies (after the BLOBHEADER).
DWORD rsaFromBlob(const BYTE* body, size_t size, bool isPrivate, std::shared_ptr<RsaKey>& out);
DWORD rsaToBlob(const RsaKey& key, bool isPrivate, Bytes& body);
/// Encryption with the public key: big-endian in, big-endian out (k bytes).
DWORD rsaEncrypt(const RsaKey& key, bool oaep, const BYTE* data, size_t size, Bytes& out);
DWORD rsaDecrypt(const RsaKey& key, bool oaep, const BYTE* data, size_t size, Bytes& out);
/// PKCS#1 v1.5 block type 1 over `input` (DigestInfo), big-endian signature.
DWORD rsaSignRaw(const RsaKey& key, const Bytes& input, Bytes& signature);
/// Recovers the DigestInfo of a big-endian signature; NTE_BAD_SIGNATURE when it does not open.
DWORD rsaRecover(const RsaKey& key, const Bytes& signature, Bytes& input);

void reverseBytes(BYTE* data, size_t size);

} // namespace win::softcsp
