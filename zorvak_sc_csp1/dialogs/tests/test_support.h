// Test machine set-up shared by the dialog tests: the suite's CSPpath folder with branding
// libraries in it, the build's code-signing root trusted, and signers of our own.
#pragma once

#include <filesystem>
#include <string>

namespace dialogtest {

/// "C:\Program Files\Zorvak", written as CSPpath (with a trailing backslash, as installers do).
inline constexpr const char* kCspFolder = "C:\\Program Files\\Zorvak";
std::filesystem::path cspFolderHost();
void writeCspPath();
/// Copies a library into the CSPpath folder under a Windows file name.
std::filesystem::path installLibrary(const char* builtFile, const std::string& windowsName);
/// Adds the build's code-signing root to the user's ROOT store.
void trustBuildRoot();
/// Leaves only the content of a signed file (its signature removed).
void stripSignature(const std::filesystem::path& file);
/// Changes one byte of the file's content (its signature kept).
void tamper(const std::filesystem::path& file);
/// Signs the file with a new code-signing certificate of a new trusted root: a valid signature
/// of a signer the provider does not know.
void signWithStranger(const std::filesystem::path& file, const std::filesystem::path& workFolder);
/// Countersigns the file's signature with the build's (accepted) signer.
void countersignWithBuildSigner(const std::filesystem::path& file);
/// Adds a countersignature that names the build's signer (its certificate carried in the file)
/// but is made with the stranger's key of `signWithStranger`.
void forgeBuildSignerCountersignature(const std::filesystem::path& file, const std::filesystem::path& workFolder);
/// Copies the countersignature of `from`'s signer onto the signer of `to`, with the build
/// signer's certificate: a genuine countersignature of the maker over another signature.
void transplantCountersignature(const std::filesystem::path& from, const std::filesystem::path& to);
/// Both editions installed as the dialogs find them (the bank's library and undefined.dll in
/// CSPpath, the build's signer trusted), no branding loaded and the standard card wait.
void installEditions();
/// Removes the build's code-signing root from the user's ROOT store.
void untrustBuildRoot();

} // namespace dialogtest
