// Plain base64 (RFC 4648 alphabet, "=" padding, no line breaks) over caller-given buffers.
#pragma once

/// Decodes `length` characters into `out` (room for `size` bytes). The number of bytes
/// written, or -1 for a text that does not end on a complete group, data after padding or a
/// full buffer.
int base64DecodeBuffer(const char* text, int length, unsigned char* out, int size);
/// Encodes `count` bytes into `out` (room for `size` characters, no terminator written). The
/// number of characters, or -1 when the buffer is too small.
int base64EncodeBuffer(const unsigned char* bytes, int count, char* out, int size);
/// Encodes the one or two bytes left at the end of the input into four characters.
void base64EncodeTail(const unsigned char* bytes, int count, char out[4]);
