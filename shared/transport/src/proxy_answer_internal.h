// Helpers the proxy tunnel and its answer readers share.
#pragma once

#include <string>
#include <vector>

#include "zorvak/gc_connection.h"

namespace proxyanswer {

/// printf into the 1024-byte error text (when there is one).
void setText(char* errorText, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool startsNoCase(const std::string& text, size_t at, const char* prefix);
/// The lines of a header block, without line ends, each cut to 511 characters.
std::vector<std::string> headerLines(const std::string& headers);
/// A receive through the client's operation: >0 bytes, 0 end, -1 time-out, else WSA - 10000.
int receiveSome(GcRecvFn receive, GcConnection* connection, char* buffer, int size, char* errorText);

} // namespace proxyanswer
