// The control panel's action that installs the CA certificates of the installation.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ca_install.h"

namespace quillbay {

using win::UINT;

/// The control panel's "install CA certificates" action: the installer, elevated, on the CA files
/// of the installation (CommonRoot of HKLM Software\Zorvak; nothing happens without it), with its
/// log in the suite's LogDir and the suite's environment. `box` shows a message without owner
/// (text, caption, MB_... flags); `text` gives the language texts 90, 900, 901 and 902. A second
/// call while an installation started here runs returns at once. The result of the run.
std::optional<CaInstallResult> InstallCaCertificates(const std::function<std::string(int)>& text,
                                                     const std::function<void(const std::string&, const std::string&, UINT)>& box);

} // namespace quillbay
