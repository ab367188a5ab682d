// The host's operations beyond "version". In the program they live in a library of their own
// beside it (libvumo_operations.so), loaded by the first request that needs one, so that a run
// that only answers "version" or refuses its caller loads none of the cryptography, card and
// eID code; the test programs link them in.
#pragma once

#include <nlohmann/json.hpp>

#include "win/types.h"

class CallerMonitor;
struct Operation;

struct HostOperations {
    /// The reply of an operation of the table other than "version".
    nlohmann::json (*dispatch)(const Operation& operation, nlohmann::json& request, CallerMonitor& monitor);
    /// The caller check's signature verification of a browser's program.
    bool (*verifyFileSignature)(const win::WString& path);
};

/// The operations; nullptr (logged) when their library cannot be loaded.
const HostOperations* hostOperations();

/// The table the operations' library hands out (in the test programs, the one hostOperations()
/// returns).
extern "C" const HostOperations* vumoHostOperations();
