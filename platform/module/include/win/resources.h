// Resources carried inside the suite's programs and shared libraries: raw resources, bitmaps,
// string tables and icons, found through a module handle (nullptr is the program).
//
// How they get there: a target lists resource scripts with zorvak_add_resources(target
// RESOURCES a.rc ...) (and version information with zorvak_version_info, see win/version.h).
// The build compiles the scripts into a section "zorvak_rsrc" of the program or library; the
// library reads that section from the module's file, so the resources of a library can also be
// read without running its code (LoadLibraryEx with LOAD_LIBRARY_AS_DATAFILE, or
// GetFileVersionInfo by path).
//
// Resource scripts use the usual statements (// and /* */ comments; file names are relative to
// the script's folder; "#define NAME number" lines, also those of headers named by "#include"
// beside the script, give names their numbers; other "#" lines are skipped):
//     LANGUAGE 0x09, 0x01                  language of what follows (default English, US)
//     101 BITMAP "pictures/card.bmp"       a .bmp file; kept as Windows keeps it (no file header)
//     162 ICON "edition.ico"               an .ico file: one RT_GROUP_ICON and its RT_ICON images
//     7 RCDATA "blob.bin"                  raw bytes; any other type name or number works alike
//     STRINGTABLE BEGIN 10000 "EN" 10001, "FR" END      (texts in UTF-8; "" and \n \t \\ \" \x)
//     1 VERSIONINFO ... BEGIN BLOCK "StringFileInfo" ... END   (the usual version block)
#pragma once

#include <filesystem>
#include <vector>

#include "win/gdi_object.h"
#include "win/types.h"

namespace win {

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using LANGID = WORD;

/// A resource number in the place of a name; converts to both the ANSI and the wide form.
struct IntResource {
    WORD id;
    operator LPSTR() const { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }
    operator LPWSTR() const { return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(id)); }
};
inline constexpr IntResource MAKEINTRESOURCE(WORD id) { return IntResource{id}; }
inline LPSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }
inline LPWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }

inline constexpr IntResource RT_CURSOR{1};
inline constexpr IntResource RT_BITMAP{2};
inline constexpr IntResource RT_ICON{3};
inline constexpr IntResource RT_MENU{4};
inline constexpr IntResource RT_DIALOG{5};
inline constexpr IntResource RT_STRING{6};
inline constexpr IntResource RT_RCDATA{10};
inline constexpr IntResource RT_GROUP_CURSOR{12};
inline constexpr IntResource RT_GROUP_ICON{14};
inline constexpr IntResource RT_VERSION{16};
inline constexpr IntResource RT_HTML{23};
inline constexpr IntResource RT_MANIFEST{24};

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;
inline constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }

// ---- raw resources --------------------------------------------------------------------------------
/// Finds a resource by name (or number) and type, preferring the neutral language, then English
/// (US), then any. nullptr with ERROR_RESOURCE_DATA_NOT_FOUND (module without resources),
/// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_INVALID_HANDLE.
/// Names are compared without regard to case.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
/// The same for one language (ERROR_RESOURCE_LANG_NOT_FOUND when the resource lacks it); a
/// neutral language (0) means the choice of FindResource. Note the Windows argument order.
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, LANGID language);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, LANGID language);
/// The resource's bytes stay valid while the module stays loaded (for the program: always).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
/// Nothing to free; returns FALSE as Windows does.
BOOL FreeResource(HGLOBAL data);

// ---- strings ----------------------------------------------------------------------------------------
/// Copies string `id` of the module's string tables into `buffer` (at most size-1 characters,
/// terminated) and returns the characters copied; 0 when there is no such string (last error
/// ERROR_RESOURCE_NAME_NOT_FOUND or _TYPE_NOT_FOUND). LoadStringW with size 0 stores a read-only
/// pointer to the text (not terminated) in *buffer and returns its length. Texts are stored as
/// UTF-16; the ANSI form is in Windows-1252.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

// ---- bitmaps ----------------------------------------------------------------------------------------
#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;

/// GetObject's record of a bitmap. bmBits points at the bitmap's rows as the .bmp file holds
/// them (bottom row first unless the height was negative), bmWidthBytes apart.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

/// Loads bitmap `name` (usually MAKEINTRESOURCE(n)) of the module. Uncompressed 1, 4, 8, 16, 24
/// and 32 bits per pixel. nullptr with the FindResource errors or ERROR_INVALID_DATA.
/// Free the bitmap with DeleteObject.
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);

/// A bitmap of the suite's own from DIB bytes (BITMAPINFOHEADER, colour table, pixels).
HBITMAP createBitmapFromDib(const void* dib, std::size_t size);
/// The bitmap's pixels, top row first, one 0x00RRGGBB value per pixel. false for a bad handle.
bool bitmapPixels(HBITMAP bitmap, std::vector<DWORD>& pixels, LONG& width, LONG& height);
/// The DIB bytes of the bitmap (BITMAPINFOHEADER, colour table, pixels), as the resource holds them.
const std::vector<BYTE>* bitmapDib(HBITMAP bitmap);

// ---- icons and images -------------------------------------------------------------------------------
inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT IMAGE_CURSOR = 2;
inline constexpr UINT LR_DEFAULTCOLOR = 0x00000000;
inline constexpr UINT LR_LOADFROMFILE = 0x00000010;
inline constexpr UINT LR_DEFAULTSIZE = 0x00000040;
inline constexpr UINT LR_SHARED = 0x00008000;

/// The icon group `name`, its image closest to 32 x 32. Free it with DestroyIcon.
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
/// IMAGE_BITMAP (also from a .bmp file with LR_LOADFROMFILE, the name then a Windows or host
/// path) or IMAGE_ICON (the image closest to cx x cy; 0 means 32). The result is an HBITMAP or
/// an HICON cast to HANDLE. LR_SHARED is accepted; the image must still be freed.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);

/// One icon image: its size and the image bytes as the .ico file holds them (a DIB or a PNG).
struct IconImage {
    int width = 0;
    int height = 0;
    WORD bitCount = 0;
    std::vector<BYTE> bytes;
};
bool iconImage(HICON icon, IconImage& image);

} // namespace win
