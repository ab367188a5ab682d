// The page the browser shows after the login's redirect.
#pragma once

#include <string>

namespace qel::login {

/// One constant HTML document with its picture inside (no further request).
const std::string& successPage();

} // namespace qel::login
