// zreg: the verbs, arguments and messages of reg.exe over our registry.
//   zreg query KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]
//   zreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f] [/reg:32 | /reg:64]
//   zreg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]
//   zreg import FILE [/reg:32 | /reg:64]
//   zreg export KEY FILE [/y] [/reg:32 | /reg:64]
// KEY is ROOT\SubKey with ROOT one of HKLM, HKCU, HKCR or their long names.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zreg {

/// Runs one command line (without the program name); returns the exit code (0 or 1).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in);

} // namespace zreg
