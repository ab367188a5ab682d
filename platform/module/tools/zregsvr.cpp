// zregsvr: registers or unregisters a library by calling its DllRegisterServer or
// DllUnregisterServer, as regsvr32 does.
//
//   zregsvr [/u] [/s] LIBRARY
//
// LIBRARY is a Windows path or a host path. /u unregisters, /s prints nothing. Exit codes as
// regsvr32's: 0 done, 1 bad arguments, 3 the library does not load, 4 it lacks the entry point,
// 5 the entry point failed.
#include <cstdio>
#include <string>

#include "win/errors.h"
#include "win/module.h"

using namespace win;

namespace {

enum Exit { Done = 0, BadArguments = 1, LoadFailed = 3, NoEntryPoint = 4, CallFailed = 5 };

int usage()
{
    std::fputs("Usage: zregsvr [/u] [/s] LIBRARY\n"
               "  /u  unregister (calls DllUnregisterServer)\n"
               "  /s  silent: no messages\n",
               stderr);
    return BadArguments;
}

bool isOption(const std::string& arg, char letter)
{
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] | 0x20) == letter;
}

} // namespace

int main(int argc, char** argv)
{
    bool unregister = false;
    bool silent = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isOption(arg, 'u'))
            unregister = true;
        else if (isOption(arg, 's'))
            silent = true;
        else if (library.empty() && !arg.empty() && arg[0] != '-')
            library = arg; // any other text is the library, a host path "/..." included
        else
            return usage();
    }
    if (library.empty())
        return usage();
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    HMODULE module = LoadLibraryA(library.c_str());
    if (!module) {
        if (!silent)
            std::fprintf(stderr, "The module \"%s\" failed to load (error %u).\n", library.c_str(),
                         static_cast<unsigned>(GetLastError()));
        return LoadFailed;
    }
    auto function = procAddress<HRESULT (*)()>(module, entry);
    if (!function) {
        if (!silent)
            std::fprintf(stderr, "The module \"%s\" was loaded but the entry-point %s was not found.\n",
                         library.c_str(), entry);
        FreeLibrary(module);
        return NoEntryPoint;
    }
    const HRESULT result = function();
    FreeLibrary(module);
    if (result != S_OK) {
        if (!silent)
            std::fprintf(stderr,
                         "The module \"%s\" was loaded but the call to %s failed with error code 0x%08x.\n",
                         library.c_str(), entry, static_cast<unsigned>(result));
        return CallFailed;
    }
    if (!silent)
        std::printf("%s in %s succeeded.\n", entry, library.c_str());
    return Done;
}
