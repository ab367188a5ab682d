// .reg files as regedit writes them: "Windows Registry Editor Version 5.00" (UTF-16LE with a
// byte-order mark and CRLF line ends) and the older "REGEDIT4" (ANSI).
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace zreg {

struct RegValue {
    win::WString name;   // empty for the default value ("@")
    bool remove = false; // "name"=-
    win::DWORD type = 0;
    std::string data;    // as the registry stores it (texts in UTF-16LE)
};

struct RegSection {
    win::WString key;    // full name, e.g. HKEY_LOCAL_MACHINE\Software\X
    bool remove = false; // [-KEY]
    std::vector<RegValue> values;
};

struct RegScript {
    std::vector<RegSection> sections;
};

/// Reads a script from the file's bytes (UTF-16LE with BOM, UTF-8 or ANSI). On failure
/// returns false and sets `error` to a short description with the line number.
bool parseRegFile(const std::string& bytes, RegScript& script, std::string& error, bool& notAScript);

/// The script in regedit's version 5 form, as the bytes of a UTF-16LE file with BOM.
std::string writeRegFile(const RegScript& script);

} // namespace zreg
