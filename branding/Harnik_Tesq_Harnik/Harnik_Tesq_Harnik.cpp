// Branding library of the Harnik edition: the bank's colours (COLORREF, 0x00BBGGRR).
#include "win/types.h"

// Looks colours up by number from constants compiled into the library; there is no state, so calls
// may come in any order.
extern "C" __attribute__((visibility("default"))) win::BOOL DllMain(win::HINSTANCE, win::DWORD, win::LPVOID)
{
    return win::TRUE;
}

extern "C" __attribute__((visibility("default"))) win::COLORREF getBrandedColor(int index)
{
    switch (index) {
    case 1:
        return 0xF6E3CC; // background
    case 2:
    case 3:
        return 0x653B00; // band and text
    case 11:
    case 12:
        return 0xCC9966; // fills
    case 20:
        return 0x341800;
    case 21:
        return 0x391C00;
    case 22:
        return 0x3F2000;
    case 23:
        return 0x442400;
    case 24:
        return 0x4A2800;
    case 25:
        return 0x4F2C00;
    case 26:
        return 0x553000;
    case 27:
        return 0x5A3400;
    case 28:
        return 0x603800;
    default:
        // The top byte is set, which no colour in this table has, so callers can tell "no branded
        // colour" from black.
        return 0xFFFFFFFF;
    }
}
