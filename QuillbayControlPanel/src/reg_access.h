// Small registry reads and writes of the tests and checks of the control panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/registry.h"

namespace quillbay::reg {

/// A string value (REG_SZ or REG_EXPAND_SZ, unexpanded) without its terminating zeros.
std::optional<std::string> readString(win::HKEY root, const std::string& path, const char* name,
                                      win::REGSAM view = 0);
/// The names of the sub-keys, in enumeration order.
std::vector<std::string> subKeys(win::HKEY root, const std::string& path);
/// Writes a DWORD, creating the key when missing.
bool writeDword(win::HKEY root, const std::string& path, const char* name, win::DWORD value);

} // namespace quillbay::reg
