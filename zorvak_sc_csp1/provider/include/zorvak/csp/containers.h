// Container names and the certificates that stand for containers.
//
// A container is named after the card: a 12-character card identifier (first character 4, 6, 7
// or 8), a 13-character user identifier (first character 5), or a user identifier, an
// underscore-like separator and a 12-digit certificate serial starting with 2 (26 characters),
// each with mod-97 check digits. A context for a container only exists while a certificate for
// it is installed in the user's MY store.
#pragma once

#include <cstddef>

#include "win/types.h"

/// 1 when the text, read as a decimal number, is above 0, has the expected length and ends in
/// the mod-97 check digits of the rest (97 counts as 0); else 0.
int CheckMod97(const char* text, win::DWORD expectedLength);

/// Whether a container name (last path component) has one of the three forms.
bool IsValidContainerName(const char* name);

/// Splits a container text into the container name (after the last backslash) and the reader
/// name (between the two last backslashes, when there are two). Outputs hold 0 characters when
/// absent. false when an output is too small.
bool SplitContainerPath(const char* text, char* name, std::size_t nameSize, char* reader, std::size_t readerSize);

/// Looks for the container's certificate in the current user's MY store: 1 with the DER bytes
/// (heap, freed with std::free), their length and the user id text (up to userIdSize-1
/// characters) when found, else 0.
int FindContainerCertificate(const char* containerName, win::BYTE** der, win::DWORD* length, char* userId,
                             std::size_t userIdSize);
