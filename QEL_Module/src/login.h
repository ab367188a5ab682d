// The login that gives a session its access token, and the request document's parse.
#pragma once

#include <string>

namespace qel {

struct QelSession;

/// Fills accessToken, userId and tokenExpiry of the session, or leaves them empty when no login
/// could be had. -1 when the result cannot be stored, else 0.
int getAccessToken(QelSession* session);

/// The document type (local name of the root element) of a request document: 0, -2 not an XML
/// document, -3 no document type.
int parseRequestDocument(QelSession* session, const std::string& path, std::string& documentType);

} // namespace qel
