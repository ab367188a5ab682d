// What the eID tests share: an eID-like SoftHSM2 token made by the testbed's tool, the scripted
// PKCS#11 module with its script, and the setting that names the module.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace eid_test {

using Bytes = std::vector<unsigned char>;

/// Makes a token in `dir` ("rsa" or "ec") and points SOFTHSM2_CONF at it.
void makeToken(const std::filesystem::path& dir, const std::string& kind, bool optionalFields = true);
/// Writes the script of the scripted module into `dir` and points the module at it; the trace
/// of its calls goes to dir/trace.
void useScript(const std::filesystem::path& dir, const std::vector<std::string>& lines);
/// The calls the scripted module recorded (one line each).
std::vector<std::string> scriptTrace(const std::filesystem::path& dir);
/// Names the module in the suite's setting.
void useModule(const std::string& path);
std::string softhsmModule();
std::string scriptedModule();
Bytes readFile(const std::filesystem::path& path);

} // namespace eid_test
