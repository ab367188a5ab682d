// The RSA padding the card operations build and remove (PKCS#1 v1.5 signature blocks, PKCS#1
// v1.5 encryption blocks and OAEP with SHA-1).
#pragma once

#include "win/types.h"

/// Builds the k-byte block 00 01 FF..FF 00 DigestInfo for a hash of the ALG_ID. 0, NTE_BAD_ALGID,
/// or NTE_BAD_LEN for a block that cannot hold the DigestInfo behind at least eight padding
/// bytes (or is longer than 256 bytes) or a hash value of the wrong length.
win::DWORD BuildSignatureBlock(const win::BYTE* hashValue, win::DWORD hashLength, win::ALG_ID algId,
                               win::DWORD blockLength, win::BYTE* block);
