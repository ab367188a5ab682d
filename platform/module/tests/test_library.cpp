// A library for the module tests: resources (test_library.rc), version information, an
// exported colour function and DllMain, which notes every call in the file named by
// ZORVAK_TEST_DLLMAIN_LOG and refuses to start when ZORVAK_TEST_DLLMAIN_REFUSE is set.
#include <cstdio>
#include <cstdlib>

#include "win/module.h"
#include "win/types.h"

extern "C" {

win::BOOL DllMain(win::HINSTANCE instance, win::DWORD reason, win::LPVOID)
{
    if (const char* log = std::getenv("ZORVAK_TEST_DLLMAIN_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %p\n", reason == win::DLL_PROCESS_ATTACH ? "attach" : "detach",
                         static_cast<void*>(instance));
            std::fclose(f);
        }
    }
    if (reason == win::DLL_PROCESS_ATTACH && std::getenv("ZORVAK_TEST_DLLMAIN_REFUSE"))
        return win::FALSE;
    return win::TRUE;
}

win::COLORREF getBrandedColor(int index)
{
    switch (index) {
    case 1: return 0xF6E3CC;
    case 2:
    case 3: return 0x653B00;
    default: return 0xFFFFFFFF;
    }
}

}
