// Joining a folder and a name in the folder's own style.
#pragma once

#include <string>

namespace quillbay {

/// `folder` and `name` joined by one separator: "/" for a host folder ("/..."), else "\";
/// none is added when the folder already ends with one.
inline std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        return folder + name;
    return folder + (!folder.empty() && folder.front() == '/' ? "/" : "\\") + name;
}

} // namespace quillbay
