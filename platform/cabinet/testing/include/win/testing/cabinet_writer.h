// Tests' cabinets: written with FCI from entries held in memory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win/cabinet.h"

namespace win::testing {

struct CabEntry {
    std::string name;  // inside the cabinet, "\" between folders
    std::string bytes;
};

/// Writes the cabinet (sources go through `scratch`, a folder made when missing). False when a
/// call fails; `erf` receives the last error record.
bool writeCabinet(const std::filesystem::path& cabinet, const std::vector<CabEntry>& entries, TCOMP compression,
                  const std::filesystem::path& scratch, ERF* erf = nullptr);

} // namespace win::testing
