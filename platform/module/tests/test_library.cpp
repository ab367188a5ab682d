// A library for the module tests: resources (test_library.rc), version information, an
// exported colour function and DllMain, which notes every call in the file named by
// ZORVAK_TEST_DLLMAIN_LOG and refuses to start when ZORVAK_TEST_DLLMAIN_REFUSE is set.
#include <cstdio>
#include <cstdlib>

#include "win/module.h"
#include "win/resources.h"
#include "win/types.h"

namespace {
win::HINSTANCE g_instance = nullptr;
}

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
    g_instance = instance;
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

// The library reads its own resources with its own copy of the module code, through the handle
// DllMain got from the loader: the width of bitmap 101, or -1.
extern "C" int ownBitmapWidth()
{
    win::HBITMAP bitmap = win::LoadBitmapA(g_instance, win::MAKEINTRESOURCE(101));
    if (!bitmap)
        return -1;
    win::BITMAP bm{};
    int width = win::GetObjectA(bitmap, sizeof(bm), &bm) ? bm.bmWidth : -1;
    win::DeleteObject(bitmap);
    return width;
}

// The program's handle as this library's copy of the module code sees it.
extern "C" win::HMODULE programHandleSeenByLibrary()
{
    return win::GetModuleHandleA(nullptr);
}

// A bitmap made here, to be deleted by the program.
extern "C" win::HBITMAP makeBitmapForCaller()
{
    return win::LoadBitmapA(g_instance, win::MAKEINTRESOURCE(120));
}

// While loaded, the library lends a function to the built-in "zorvaktest.dll".
extern "C" int lentFunction()
{
    return 99;
}

namespace {
const bool g_lent = [] {
    win::registerBuiltinLibrary("zorvaktest.dll", {{"lentFunction", reinterpret_cast<win::FARPROC>(&lentFunction)}});
    return true;
}();
}
