// The reader support's repairs that need no window: the clean-up of the user's certificates and
// parameters of the production environment, and the driver page.
#pragma once

#include <string>

#include "win/types.h"

namespace quillbay {

using win::DWORD;
using win::HKEY;

/// The system's message text for an error code, empty when there is none.
std::string FormatSystemMessage(DWORD code);

/// Deletes every sub-key of root\subKey, and the key itself when `deleteKey`. 0, or the Windows
/// error code (ERROR_BADKEY for an empty sub-key name).
DWORD DeleteRegistryTree(HKEY root, const std::string& subKey, bool deleteKey);

/// Deletes the files and sub-folders of `folder` (read-only files too; names beginning with a dot
/// are left alone), and the folder itself when `deleteFolder`. 0 (also for a missing folder), or
/// the Windows error code of the first failure.
DWORD DeleteFolderContents(const std::string& folder, bool deleteFolder);

/// Deletes from the current user's "My" store every certificate issued by one of the maker's CAs
/// (issuer in its simple form, compared exactly). 0, or -1 on any failure.
int DeleteZorvakCertificates();

/// The certificate clean-up of the reader support, step by step; the first failing step ends it.
struct CleanupResult {
    bool ok = false;
    std::string text;    ///< the box's text: "Cleanup OK" or what failed
    std::string caption; ///< "Info" or "Error"
};
CleanupResult RunCertificateCleanup();

/// The driver installation page for the language code of the control panel: "FR" and "NL"
/// (exactly) have their page, any other code the English one. `site` is the maker's web site
/// ("https://host/"), a setting.
std::string DriverPageAddress(const std::string& languageCode, const std::string& site);

} // namespace quillbay
