// The process-wide state of the module library. Every program and shared library of the suite
// links the module library statically, so a process may hold several copies of its code; the
// state lives once, in the small shared library win_module_state, so that a module handle, a
// bitmap or an icon made by one copy is known to all (a DllMain gets its handle from the
// loader's copy and reads its resources with its own).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace win::detail {

struct ModuleState {
    std::recursive_mutex loaderLock;   // loading, unloading, DllMain, the library table
    std::set<void*> libraries;         // live library records
    std::map<std::string, void*> builtins; // built-in libraries by lower-case file name
    std::once_flag programOnce;
    void* program = nullptr;           // the program's record
    std::mutex dllDirectoryLock;
    std::optional<std::string> dllDirectory; // SetDllDirectory, as given (UTF-8)
    std::mutex objectLock;             // GDI objects and icons
    std::set<void*> gdiObjects;
    std::set<void*> icons;
};

} // namespace win::detail

extern "C" win::detail::ModuleState* zorvak_module_state();
