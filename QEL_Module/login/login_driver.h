// The login driver's copy interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

struct QelSession;

/// Without a token buffer, or before any login: runs a login and reports the lengths (text
/// length plus one) and expires_in. With buffers and a kept result: copies it, no login. 0 or -1.
int performOidcLogin(const QelSession* session, char* token, std::size_t* tokenLength, char* userId,
                     std::size_t* userIdLength, std::int32_t* expiresIn);

} // namespace qel
