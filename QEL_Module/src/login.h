// The login that gives a session its access token.
#pragma once

#include <string>

namespace qel {

struct QelSession;

/// Fills accessToken, userId and tokenExpiry of the session, or leaves them empty when no login
/// could be had. -1 when the result cannot be stored, else 0.
int getAccessToken(QelSession* session);

} // namespace qel
