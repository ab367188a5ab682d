// GDI object handles (bitmaps here; brushes, fonts and the like where the user interface makes
// them). Every such object derives from GdiObject and is handed out as an HGDIOBJ through
// gdiAdopt, so that DeleteObject and GetObject work for all of them.
#pragma once

#include <memory>

#include "win/types.h"

namespace win {

using HGDIOBJ = void*;

inline constexpr DWORD OBJ_PEN = 1;
inline constexpr DWORD OBJ_BRUSH = 2;
inline constexpr DWORD OBJ_FONT = 6;
inline constexpr DWORD OBJ_BITMAP = 7;

class GdiObject {
public:
    virtual ~GdiObject() = default;
    /// The OBJ_ kind of the object.
    virtual DWORD objectType() const = 0;
    /// GetObject: with a null buffer the size of the record, else the bytes written (at most
    /// `size`), 0 on failure.
    virtual int describe(int size, void* buffer) const = 0;
};

/// Takes ownership of the object and returns its handle.
HGDIOBJ gdiAdopt(std::unique_ptr<GdiObject> object);
/// The live object behind a handle, or nullptr. The pointer is valid until DeleteObject.
GdiObject* gdiLookup(HGDIOBJ handle);

/// Deletes the object; FALSE for a handle that is not a live object.
BOOL DeleteObject(HGDIOBJ handle);
/// Describes the object (for a bitmap a BITMAP record); 0 for a bad handle.
int GetObjectA(HGDIOBJ handle, int size, LPVOID buffer);
int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer);
/// The OBJ_ kind of the object, 0 for a bad handle.
DWORD GetObjectType(HGDIOBJ handle);

} // namespace win
