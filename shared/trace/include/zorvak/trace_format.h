// Formatting steps of the trace, exposed for its tests.
#pragma once

#include <string>

#include "win/time.h"

namespace zorvak::trace {

/// The program column: paths longer than 32 characters become their first 6 characters,
/// "..." and their last 23.
std::string programColumn(const std::string& path);

/// <logDir><moduleWord><yymmdd>.log
std::string fileName(const char* logDir, const char* moduleWord, const win::SYSTEMTIME& local);

/// One whole line as written to the file, CR LF line breaks included.
std::string formatLine(const win::SYSTEMTIME& local, const std::string& program, long pid, long tid,
                       const char* text);

} // namespace zorvak::trace
