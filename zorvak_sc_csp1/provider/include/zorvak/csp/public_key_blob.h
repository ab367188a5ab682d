// The PUBLICKEYBLOB of a card key.
#pragma once

#include "win/types.h"

/// Builds the blob (20 header bytes and the byte-reversed modulus) from a big-endian modulus of
/// 128 or 256 bytes and a big-endian exponent of 1 to 4 bytes. 0, NTE_BAD_KEY (after its error
/// line) or ERROR_MORE_DATA when *blobLength is under modulus length + 20.
win::DWORD BuildPublicKeyBlob(win::DWORD keySpec, const win::BYTE* modulus, win::DWORD modulusLength,
                              const win::BYTE* exponent, win::DWORD exponentLength, win::BYTE* blob,
                              win::DWORD* blobLength);
