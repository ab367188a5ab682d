#include "pending_services.h"

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "vumo_exception.h"
#include "win/sync.h"
#include "win/test_switch.h"

void requirePendingService(const std::string& operation)
{
    VUMO_LOG(error) << "The service of " << operation << " is not available in this build. [" << -666 << "]";
    throw VumoException("The service of " + operation + " is not available.", -666);
}

void runPendingSigningStep(const std::string& operation)
{
    auto hook = win::testSwitch("ZORVAK_VUMO_TEST_SIGNING");
    if (hook && *hook == "hold") {
        VUMO_LOG(trace) << "Test hook: holding the signing step of " << operation;
        // Long enough for any test; a run that nobody cancels does not stay behind for good.
        win::Sleep(5 * 60 * 1000);
    }
    requirePendingService(operation);
}
