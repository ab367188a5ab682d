// Branding library of the generic edition: the two maker logos; the provider's own colours.
#include "win/types.h"

extern "C" __attribute__((visibility("default"))) win::BOOL DllMain(win::HINSTANCE, win::DWORD, win::LPVOID)
{
    return win::TRUE;
}

/// No colour of its own: every index answers 0xFFFFFFFF.
extern "C" __attribute__((visibility("default"))) win::COLORREF getBrandedColor(int)
{
    return 0xFFFFFFFF;
}
