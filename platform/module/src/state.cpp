#include "module_state.h"

extern "C" __attribute__((visibility("default"))) win::detail::ModuleState* zorvak_module_state()
{
    // Never destroyed: libraries may still be unloaded while the process exits.
    static auto* state = new win::detail::ModuleState();
    return state;
}
