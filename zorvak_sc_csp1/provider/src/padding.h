// The RSA padding the card operations build and remove (PKCS#1 v1.5 signature blocks, PKCS#1
// v1.5 encryption blocks and OAEP with SHA-1).
#pragma once

#include "win/types.h"

/// Builds the k-byte block 00 01 FF..FF 00 DigestInfo for a hash of the ALG_ID. 0, NTE_BAD_ALGID,
/// or NTE_BAD_LEN for a block that cannot hold the DigestInfo behind at least eight padding
/// bytes (or is longer than 256 bytes) or a hash value of the wrong length.
win::DWORD BuildSignatureBlock(const win::BYTE* hashValue, win::DWORD hashLength, win::ALG_ID algId,
                               win::DWORD blockLength, win::BYTE* block);

/// EME-PKCS1-v1_5 decoding of a k-byte block: 00 02, eight or more non-zero bytes, 00, message.
/// The offset of the message, or 0 when the block is refused.
win::DWORD Pkcs1Type2MessageOffset(const win::BYTE* block, win::DWORD blockLength);

/// EME-OAEP decoding (SHA-1, MGF1 with SHA-1) of the encoded message without its leading zero
/// byte. `outputLength`: in, the output's capacity; out, the message length. 0, 7 (decoding
/// error), 11 (out of memory) or 14 (output buffer too small).
win::DWORD KER_check_PKCS1_OAEP(win::BYTE* output, win::DWORD* outputLength, const win::BYTE* encoded,
                                win::DWORD encodedLength, win::DWORD modulusLength, const win::BYTE* label,
                                win::DWORD labelLength);
