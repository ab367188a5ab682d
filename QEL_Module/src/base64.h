// The module's own base64 (standard alphabet with "=" padding).
#pragma once

#include <cstddef>

namespace qel {

/// The characters written (a NUL follows them), or -1 when `out` is too small.
int ZOR_Utl_Base64EncodeBuf(const unsigned char* data, size_t length, char* out, size_t size);
/// The same with CR LF after every 72 characters and after the last line.
int ZOR_Utl_Base64EncodeLines(const unsigned char* data, size_t length, char* out, size_t size);
/// Decodes groups of 4; a padded or invalid group ends the data. -1 when characters follow that
/// group, when the last group is incomplete or when `out` is too small; else the bytes written.
int ZOR_Utl_Base64DecodeBuf(const char* text, size_t length, unsigned char* out, size_t size);
/// The same skipping white space; an invalid group gives -1; the bytes must stay below `size`.
int ZOR_Utl_Base64DecodeSkipSpace(const char* text, size_t length, unsigned char* out, size_t size);
/// 1 when the text is empty or whole valid groups with padding only in the last; else 0.
int ZOR_Utl_Base64IsValid(const char* text);

} // namespace qel
