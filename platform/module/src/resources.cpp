/*
 * Implements the Windows calls for resources, strings, bitmaps and icons on top of the module's
 * ResourceTable. A lookup turns the API name into a ResourceId, asks moduleResources for the table
 * and lets find choose the entry; raw resource calls hand out pointers into that table, while
 * bitmaps and icons copy their data and outlive it. Bitmaps are registered in the process-wide GDI
 * set and icons in a separate set, both guarded by the same objectLock, and a handle is the
 * address of its object. A bitmap is given back with DeleteObject and an icon with DestroyIcon.
 */
#include "win/resources.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "module_internal.h"
#include "module_state.h"
#include "win/errors.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;
using detail::ResourceEntry;
using detail::ResourceId;

// ---- GDI objects ----------------------------------------------------------------------------------

namespace {

// GDI objects and icons are known process-wide (see module_state.h).
std::mutex& objectLock()
{
    return zorvak_module_state()->objectLock;
}

// The caller must hold objectLock for as long as it uses the set or an iterator into it.
std::set<void*>& gdiObjects()
{
    return zorvak_module_state()->gdiObjects;
}

} // namespace

// Takes over ownership: from here on the object belongs to the set until DeleteObject removes it.
// A null object gives a null handle.
HGDIOBJ gdiAdopt(std::unique_ptr<GdiObject> object)
{
    if (!object)
        return nullptr;
    std::lock_guard<std::mutex> lock(objectLock());
    HGDIOBJ handle = static_cast<HGDIOBJ>(object.release());
    gdiObjects().insert(handle);
    return handle;
}

// The set is searched before the handle is used as a pointer, so an unknown or already deleted
// handle is never dereferenced. The lock covers only the search; the caller must keep the handle
// from being deleted while it uses the result.
GdiObject* gdiLookup(HGDIOBJ handle)
{
    std::lock_guard<std::mutex> lock(objectLock());
    return gdiObjects().count(handle) ? static_cast<GdiObject*>(handle) : nullptr;
}

BOOL DeleteObject(HGDIOBJ handle)
{
    GdiObject* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(objectLock());
        auto it = gdiObjects().find(handle);
        if (it == gdiObjects().end())
            return FALSE;
        object = static_cast<GdiObject*>(*it);
        // Taking the handle out under the lock means that of two calls with the same handle just
        // one gets to delete the object.
        gdiObjects().erase(it);
    }
    // Runs after the lock is released, because objectLock is not recursive and a destructor that
    // came back to the GDI set would block on it.
    delete object;
    return TRUE;
}

int GetObjectA(HGDIOBJ handle, int size, LPVOID buffer)
{
    GdiObject* object = gdiLookup(handle);
    return object ? object->describe(size, buffer) : 0;
}

// Forwarding is enough for a bitmap, as the BITMAP structure holds no text that would differ
// between the two forms.
int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer)
{
    return GetObjectA(handle, size, buffer);
}

DWORD GetObjectType(HGDIOBJ handle)
{
    GdiObject* object = gdiLookup(handle);
    return object ? object->objectType() : 0;
}

// ---- raw resources ------------------------------------------------------------------------------------

namespace {

// An HRSRC is the address of an entry in the module's table, so it needs no release and lasts
// while the module stays loaded. The last error comes from moduleResources or from find.
HRSRC findResource(HMODULE module, const ResourceId& type, const ResourceId& name, std::optional<WORD> language)
{
    const detail::ResourceTable* table = detail::moduleResources(module);
    if (!table)
        return nullptr;
    return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(table->find(type, name, language)));
}

// Language 0 means no preference, which makes find fall back from neutral to English to whatever
// is there.
std::optional<WORD> languageChoice(LANGID language)
{
    return language == 0 ? std::nullopt : std::optional<WORD>(language);
}

} // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // Null has to be stopped here, since resourceId would turn it into the number 0.
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findResource(module, detail::resourceId(type), detail::resourceId(name), std::nullopt);
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findResource(module, detail::resourceId(type), detail::resourceId(name), std::nullopt);
}

// The Ex forms take the type before the name, the reverse of FindResourceA and FindResourceW.
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, LANGID language)
{
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findResource(module, detail::resourceId(type), detail::resourceId(name), languageChoice(language));
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, LANGID language)
{
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findResource(module, detail::resourceId(type), detail::resourceId(name), languageChoice(language));
}

// Nothing is loaded: the result points straight at the bytes in the module's table, and the module
// argument plays no part. The const is cast away only to fit the API type; callers must not write
// through the pointer.
HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<BYTE*>(reinterpret_cast<const ResourceEntry*>(resource)->data);
}

LPVOID LockResource(HGLOBAL data)
{
    return data;
}

DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const ResourceEntry*>(resource)->size;
}

// There is nothing to release, and FALSE is this call's success value on Windows.
BOOL FreeResource(HGLOBAL data)
{
    return FALSE;
}

// ---- strings --------------------------------------------------------------------------------------------

namespace {

/// The text of string `id` (pointer into the table and length), or false.
bool findString(HINSTANCE instance, UINT id, const BYTE*& text, WORD& length)
{
    ResourceId type;
    // Type 6 is the Windows number for string tables.
    type.number = 6;
    ResourceId name;
    // Strings are stored in blocks of 16, and blocks are numbered from 1. String 101 is in block
    // (101 >> 4) + 1 = 7, at position 101 & 15 = 5.
    name.number = static_cast<WORD>(((id & 0xFFFF) >> 4) + 1);
    const detail::ResourceTable* table = detail::moduleResources(instance);
    if (!table)
        return false;
    const ResourceEntry* block = table->find(type, name, std::nullopt);
    if (!block)
        return false;
    const BYTE* p = block->data;
    const BYTE* end = block->data + block->size;
    // The strings have no index, only a length word before each, so the earlier ones must be
    // stepped over to reach the wanted one. Every break ends in the not-found error below.
    for (UINT i = 0; i < 16; ++i) {
        if (end - p < 2)
            break;
        WORD len = static_cast<WORD>(p[0] | (p[1] << 8));
        p += 2;
        if ((end - p) / 2 < len)
            break;
        if (i == (id & 15)) {
            // An unused position in a block is stored with length 0, so an empty string counts as
            // not found.
            if (len == 0)
                break;
            // Points into the table and has no ending zero, so the length must travel with it.
            text = p;
            length = len;
            return true;
        }
        p += 2 * static_cast<std::size_t>(len);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
}

// Builds each character from two bytes, so the text may lie at an odd address.
WString wideAt(const BYTE* text, WORD length)
{
    WString out(length, u'\0');
    for (WORD i = 0; i < length; ++i)
        out[i] = static_cast<WCHAR>(text[2 * i] | (text[2 * i + 1] << 8));
    return out;
}

} // namespace

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size)
{
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BYTE* text = nullptr;
    WORD length = 0;
    if (!findString(instance, id, text, length)) {
        // Leaves an empty string for callers that ignore the result. With size 0 the buffer stands
        // for a pointer and is left as it was.
        if (size > 0)
            buffer[0] = 0;
        return 0;
    }
    if (size == 0) {
        // The read-only text itself (not terminated), as Windows hands it out.
        *reinterpret_cast<LPCWSTR*>(buffer) = reinterpret_cast<LPCWSTR>(text);
        return length;
    }
    if (size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString wide = wideAt(text, length);
    // Keeps one place for the ending zero: with size 5, a text of 9 characters is cut to 4 and 4
    // is returned. Cutting is not reported as an error.
    std::size_t n = std::min<std::size_t>(wide.size(), static_cast<std::size_t>(size - 1));
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size)
{
    // Size 0 is refused here, unlike in LoadStringW: the stored text is UTF-16, so there is no
    // ANSI text to point at.
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BYTE* text = nullptr;
    WORD length = 0;
    if (!findString(instance, id, text, length)) {
        buffer[0] = 0;
        return 0;
    }
    std::string ansi = wideToAnsi(wideAt(text, length));
    // The limit and the result count bytes of the converted text, not UTF-16 characters.
    std::size_t n = std::min<std::size_t>(ansi.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, ansi.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

// ---- bitmaps --------------------------------------------------------------------------------------------

namespace {

// Owns a full copy of the DIB (header, masks, palette and pixels) together with the layout that
// parseDib worked out and checked. bitmapPixels relies on those values.
class Bitmap final : public GdiObject {
public:
    std::vector<BYTE> dib;
    // The first 40 header bytes, or an old 12-byte header widened to this form; biSize keeps the
    // size found in the data.
    BITMAPINFOHEADER header{};
    // Counts from the start of dib, which does not include a file header.
    std::size_t bitsOffset = 0;
    LONG stride = 0;

    // bitmapObject depends on this value before it casts to Bitmap.
    DWORD objectType() const override { return OBJ_BITMAP; }

    int describe(int size, void* buffer) const override
    {
        // A null buffer asks for the size needed.
        if (!buffer)
            return static_cast<int>(sizeof(BITMAP));
        if (size < static_cast<int>(sizeof(BITMAP)))
            return 0;
        BITMAP bm{};
        bm.bmType = 0;
        bm.bmWidth = header.biWidth;
        // A negative height only marks rows stored top first; callers get the plain height.
        bm.bmHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
        bm.bmWidthBytes = stride;
        bm.bmPlanes = 1;
        bm.bmBitsPixel = header.biBitCount;
        // Points into this object's own copy, so it is good until the bitmap is deleted.
        bm.bmBits = const_cast<BYTE*>(dib.data() + bitsOffset);
        std::memcpy(buffer, &bm, sizeof(bm));
        return static_cast<int>(sizeof(BITMAP));
    }
};

// Accepts a DIB only if its header, palette and all rows fit in the given bytes; otherwise it
// returns nullptr and leaves the last error to adoptBitmap.
std::unique_ptr<Bitmap> parseDib(const BYTE* data, std::size_t size)
{
    if (!data || size < 12)
        return nullptr;
    auto bmp = std::make_unique<Bitmap>();
    bmp->dib.assign(data, data + size);
    const BYTE* p = bmp->dib.data();
    DWORD headerSize;
    std::memcpy(&headerSize, p, 4);
    BITMAPINFOHEADER& h = bmp->header;
    // Width and height are unsigned 16-bit values here, so such a bitmap is never top-down. The
    // fields not set stay zero, which reads as uncompressed with a full palette.
    if (headerSize == 12) { // the old OS/2 header
        WORD w, hh, planes, bits;
        std::memcpy(&w, p + 4, 2);
        std::memcpy(&hh, p + 6, 2);
        std::memcpy(&planes, p + 8, 2);
        std::memcpy(&bits, p + 10, 2);
        h.biSize = 12;
        h.biWidth = w;
        h.biHeight = hh;
        h.biPlanes = planes;
        h.biBitCount = bits;
    } else if (headerSize >= sizeof(BITMAPINFOHEADER) && headerSize <= size) {
        // Longer headers begin with the same 40 bytes, so this prefix is enough; biSize still
        // tells where the header ends.
        std::memcpy(&h, p, sizeof(BITMAPINFOHEADER));
    } else {
        return nullptr;
    }
    // These limits keep the stride arithmetic in range and make it possible to negate the height.
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biWidth > 65535 || h.biHeight > 65535 || h.biHeight < -65535)
        return nullptr;
    const WORD bits = h.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return nullptr;
    if (h.biCompression != BI_RGB && !(h.biCompression == BI_BITFIELDS && (bits == 16 || bits == 32)))
        return nullptr;
    std::size_t colours = 0;
    // A colour count of 0 means the full palette, 16 colours for 4 bits.
    if (bits <= 8)
        colours = h.biClrUsed ? h.biClrUsed : (std::size_t{1} << bits);
    if (colours > 256)
        return nullptr;
    std::size_t entry = headerSize == 12 ? 3 : 4;
    // With a 40-byte header the three colour masks follow it and push the pixels back by 12 bytes;
    // longer headers contain them.
    std::size_t masks = (h.biCompression == BI_BITFIELDS && headerSize == sizeof(BITMAPINFOHEADER)) ? 12 : 0;
    bmp->bitsOffset = headerSize + masks + colours * entry;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 units, so
    // 16 bytes for 15 bytes of colour.
    bmp->stride = static_cast<LONG>(((static_cast<std::size_t>(h.biWidth) * bits + 31) / 32) * 4);
    std::size_t rows = static_cast<std::size_t>(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    // Dividing avoids an overflowing product, and the stride is at least 4 because the width is at
    // least 1. bitmapPixels depends on this test, as it reads rows without checking again.
    if (bmp->bitsOffset > size || (size - bmp->bitsOffset) / static_cast<std::size_t>(bmp->stride) < rows)
        return nullptr;
    return bmp;
}

// A live handle may belong to another kind of GDI object, so the type is checked before the cast.
Bitmap* bitmapObject(HBITMAP bitmap)
{
    GdiObject* o = gdiLookup(reinterpret_cast<HGDIOBJ>(bitmap));
    return o && o->objectType() == OBJ_BITMAP ? static_cast<Bitmap*>(o) : nullptr;
}

// The one place where a failed parse becomes ERROR_INVALID_DATA, whether the DIB came from a
// resource, a file or memory.
HBITMAP adoptBitmap(std::unique_ptr<Bitmap> bmp)
{
    if (!bmp) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return reinterpret_cast<HBITMAP>(gdiAdopt(std::move(bmp)));
}

HBITMAP loadBitmap(HINSTANCE instance, const ResourceId& name)
{
    ResourceId type;
    // Type 2 is a bitmap resource. Its data begins at the DIB header, without the 14-byte header
    // that a bitmap file has.
    type.number = 2;
    const detail::ResourceTable* table = detail::moduleResources(instance);
    if (!table)
        return nullptr;
    const ResourceEntry* e = table->find(type, name, std::nullopt);
    if (!e)
        return nullptr;
    return adoptBitmap(parseDib(e->data, e->size));
}

HBITMAP bitmapFromFile(const fs::path& file)
{
    std::vector<BYTE> bytes;
    if (DWORD e = readWholeFile(file, bytes)) {
        SetLastError(e);
        return nullptr;
    }
    // 14 bytes of file header plus 12 for the smallest DIB header; this must hold before the
    // subtraction below.
    if (bytes.size() < 14 + 12 || bytes[0] != 'B' || bytes[1] != 'M') {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return adoptBitmap(parseDib(bytes.data() + 14, bytes.size() - 14));
}

} // namespace

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadBitmap(instance, detail::resourceId(name));
}

HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadBitmap(instance, detail::resourceId(name));
}

// The bytes are copied, so the caller may free its buffer as soon as this returns.
HBITMAP createBitmapFromDib(const void* dib, std::size_t size)
{
    return adoptBitmap(parseDib(static_cast<const BYTE*>(dib), size));
}

// The vector belongs to the bitmap: the pointer ends with DeleteObject, and the caller must not
// free it.
const std::vector<BYTE>* bitmapDib(HBITMAP bitmap)
{
    Bitmap* bmp = bitmapObject(bitmap);
    return bmp ? &bmp->dib : nullptr;
}

// Gives one DWORD per pixel as 0x00RRGGBB, top row first whatever the stored order. When it
// returns false the outputs are untouched.
bool bitmapPixels(HBITMAP bitmap, std::vector<DWORD>& pixels, LONG& width, LONG& height)
{
    Bitmap* bmp = bitmapObject(bitmap);
    if (!bmp)
        return false;
    const BITMAPINFOHEADER& h = bmp->header;
    width = h.biWidth;
    height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    const bool topDown = h.biHeight < 0;
    const BYTE* base = bmp->dib.data();
    const std::size_t entry = h.biSize == 12 ? 3 : 4;
    const BYTE* palette = base + h.biSize + ((h.biCompression == BI_BITFIELDS && h.biSize == 40) ? 12 : 0);
    const std::size_t colours = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (std::size_t{1} << h.biBitCount)) : 0;
    // Without masks of its own, a 16-bit bitmap has 5 bits per colour and a 32-bit one has 8.
    DWORD masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (h.biBitCount == 32)
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    // Offset 40 suits both layouts: the masks follow a 40-byte header, and longer headers hold
    // them at that same place.
    if (h.biCompression == BI_BITFIELDS)
        std::memcpy(masks, base + 40, 12); // right after the first 40 header bytes
    // Stretches a masked field to 0..255. With mask 0x7C00 the value 0x4000 becomes 16 of 31, and
    // 16 * 255 / 31 = 131. An empty mask must leave early, as the search for its lowest bit would
    // not end.
    auto channel = [](DWORD v, DWORD mask) -> DWORD {
        if (!mask)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        DWORD max = mask >> shift;
        return ((v & mask) >> shift) * 255 / max;
    };
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    for (LONG y = 0; y < height; ++y) {
        // Bottom-up storage puts the last row first, so with height 10 the top line is stored row
        // 9.
        LONG srcRow = topDown ? y : height - 1 - y;
        const BYTE* row = base + bmp->bitsOffset + static_cast<std::size_t>(srcRow) * static_cast<std::size_t>(bmp->stride);
        for (LONG x = 0; x < width; ++x) {
            DWORD rgb = 0;
            if (h.biBitCount <= 8) {
                std::size_t bitPos = static_cast<std::size_t>(x) * h.biBitCount;
                BYTE b = row[bitPos / 8];
                // The leftmost pixel sits in the highest bits. With 4 bits, x = 3 starts at bit
                // 12: byte 1, shift 8 - 4 - 4 = 0, so the low half.
                std::size_t index = (b >> (8 - h.biBitCount - bitPos % 8)) & ((1u << h.biBitCount) - 1);
                // An index past the palette stays black instead of reading beyond the table.
                if (index < colours) {
                    // Palette entries are stored blue, green, red; a fourth byte, if there is one,
                    // is not read.
                    const BYTE* c = palette + index * entry;
                    rgb = (static_cast<DWORD>(c[2]) << 16) | (static_cast<DWORD>(c[1]) << 8) | c[0];
                }
            } else if (h.biBitCount == 24) {
                const BYTE* c = row + x * 3;
                rgb = (static_cast<DWORD>(c[2]) << 16) | (static_cast<DWORD>(c[1]) << 8) | c[0];
            } else {
                DWORD v = 0;
                // v is cleared first because a 16-bit pixel fills just two of its bytes. Copying
                // also avoids an unaligned read.
                std::memcpy(&v, row + x * (h.biBitCount / 8), h.biBitCount / 8);
                rgb = (channel(v, masks[0]) << 16) | (channel(v, masks[1]) << 8) | channel(v, masks[2]);
            }
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = rgb;
        }
    }
    return true;
}

// ---- icons ------------------------------------------------------------------------------------------------

namespace {

// Not a GdiObject: icon handles live in their own set, so DeleteObject and GetObject do not
// recognise them.
struct IconObject {
    IconImage image;
};

std::set<void*>& icons()
{
    return zorvak_module_state()->icons;
}

// Works in two steps: the group resource lists the sizes on offer, then the chosen entry's number
// leads to the image resource. Sizes of 0 or less become 32.
HICON loadIcon(HINSTANCE instance, const ResourceId& name, int cx, int cy)
{
    if (cx <= 0)
        cx = 32;
    if (cy <= 0)
        cy = 32;
    const detail::ResourceTable* table = detail::moduleResources(instance);
    if (!table)
        return nullptr;
    ResourceId groupType;
    groupType.number = 14;
    const ResourceEntry* group = table->find(groupType, name, std::nullopt);
    if (!group)
        return nullptr;
    // GRPICONDIR: reserved, type, count; entries of 14 bytes: w, h, colours, reserved,
    // planes, bit count, bytes, image number.
    const BYTE* p = group->data;
    if (group->size < 6) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    WORD count = static_cast<WORD>(p[4] | (p[5] << 8));
    // Makes sure that every listed entry lies inside the resource before the loop reads them.
    if (count == 0 || (group->size - 6) / 14 < count) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int best = -1;
    long bestScore = 0;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* e = p + 6 + 14 * i;
        // A single byte cannot hold 256, so 0 stands for it.
        int w = e[0] ? e[0] : 256;
        int h = e[1] ? e[1] : 256;
        WORD bits = static_cast<WORD>(e[6] | (e[7] << 8));
        long score = std::labs(w - cx) + std::labs(h - cy);
        // One pixel of size difference weighs 64, more than a colour depth of 32 can make up. For
        // 32 x 32, an exact image scores -8 with 8 bits and -32 with 32 bits, while 48 x 48 with
        // 32 bits scores 2016; the lowest wins.
        score = score * 64 - bits; // same size: more colours win
        // On equal scores the earlier entry stays.
        if (best < 0 || score < bestScore) {
            best = i;
            bestScore = score;
        }
    }
    const BYTE* e = p + 6 + 14 * best;
    ResourceId iconType;
    iconType.number = 3;
    ResourceId imageName;
    // The last two bytes of the entry are the number of the image resource, looked up as type 3.
    imageName.number = static_cast<WORD>(e[12] | (e[13] << 8));
    const ResourceEntry* image = table->find(iconType, imageName, std::nullopt);
    if (!image)
        return nullptr;
    auto icon = std::make_unique<IconObject>();
    icon->image.width = e[0] ? e[0] : 256;
    icon->image.height = e[1] ? e[1] : 256;
    icon->image.bitCount = static_cast<WORD>(e[6] | (e[7] << 8));
    // Copied as stored, without decoding, so the icon does not depend on the module staying
    // loaded.
    icon->image.bytes.assign(image->data, image->data + image->size);
    // Locked only for the registration; the table lookups above run without it.
    std::lock_guard<std::mutex> lock(objectLock());
    IconObject* raw = icon.release();
    icons().insert(static_cast<void*>(raw));
    return reinterpret_cast<HICON>(raw);
}

} // namespace

// Asks for 32 x 32; LoadImageA takes the wanted size from the caller.
HICON LoadIconA(HINSTANCE instance, LPCSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadIcon(instance, detail::resourceId(name), 32, 32);
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadIcon(instance, detail::resourceId(name), 32, 32);
}

BOOL DestroyIcon(HICON icon)
{
    std::lock_guard<std::mutex> lock(objectLock());
    auto it = icons().find(static_cast<void*>(icon));
    if (it == icons().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Freeing before erasing works because the set compares addresses and never looks inside the
    // object. The lock keeps iconImage from copying it meanwhile.
    delete static_cast<IconObject*>(*it);
    icons().erase(it);
    return TRUE;
}

bool iconImage(HICON icon, IconImage& image)
{
    std::lock_guard<std::mutex> lock(objectLock());
    auto it = icons().find(static_cast<void*>(icon));
    if (it == icons().end())
        return false;
    // Copies while the lock is held, so the caller's image stays good after DestroyIcon.
    image = static_cast<IconObject*>(*it)->image;
    return true;
}

// The result is a bitmap or an icon handle depending on type, and must be released with the
// matching call. cx and cy matter only for icons; bitmaps keep their own size.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & LR_LOADFROMFILE) {
        // Only bitmaps can come from a file, and a resource number cannot serve as a file name.
        if (type != IMAGE_BITMAP || IS_INTRESOURCE(name)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return bitmapFromFile(hostPath(ansiToUtf8(name)));
    }
    if (type == IMAGE_BITMAP)
        return loadBitmap(instance, detail::resourceId(name));
    if (type == IMAGE_ICON)
        return loadIcon(instance, detail::resourceId(name), cx, cy);
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & LR_LOADFROMFILE) {
        if (type != IMAGE_BITMAP || IS_INTRESOURCE(name)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        // The name becomes UTF-8 before hostPath, as in LoadImageA, so both forms open files the
        // same way.
        return bitmapFromFile(hostPath(wideToUtf8(WStringView(name, wideLength(name)))));
    }
    if (type == IMAGE_BITMAP)
        return loadBitmap(instance, detail::resourceId(name));
    if (type == IMAGE_ICON)
        return loadIcon(instance, detail::resourceId(name), cx, cy);
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace win
