/*
 * Implements shared memory sections on top of mmap, with the storage held by a Backing whose file
 * starts with a header page and continues with the data. Creating or opening converts the name to
 * UTF-8, obtains the Backing and puts it behind a handle with a set of granted rights. Mapping a
 * view checks the request against those rights and the shared header, then records the address in
 * a table guarded by g_viewsLock. Unmapping and flushing work from that table alone, so a view can
 * outlive the handle it was made from.
 */
#include "win/mapping.h"

#include <map>
#include <mutex>
#include <sys/mman.h>

#include "win/errors.h"
#include "win/text.h"
#include "named.h"

namespace win {

namespace {

using detail::Backing;
using detail::ObjectKind;

class MappingObject : public KernelObject {
public:
    explicit MappingObject(std::shared_ptr<Backing> backing) : m_backing(std::move(backing)) {}
    const char* typeName() const override { return "Section"; }
    Backing& backing() { return *m_backing; }

private:
    std::shared_ptr<Backing> m_backing;
};

struct View {
    std::shared_ptr<MappingObject> mapping; // keeps the object while the view exists
    std::size_t length;
};

std::mutex g_viewsLock;
std::map<const void*, View>& views()
{
    static auto* m = new std::map<const void*, View>;
    return *m;
}

std::string nameOf(LPCSTR name)
{
    return name ? ansiToUtf8(name) : std::string();
}

std::string nameOf(LPCWSTR name)
{
    return name ? wideToUtf8(WStringView(name)) : std::string();
}

DWORD mappingAccess(DWORD access)
{
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_MAP_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= FILE_MAP_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_MAP_WRITE;
    // Must come after the generic bits are expanded: GENERIC_WRITE alone then yields
    // FILE_MAP_WRITE and, through this step, FILE_MAP_READ.
    if (access & FILE_MAP_WRITE)
        access |= FILE_MAP_READ;
    return access;
}

HANDLE createMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                     const std::string& name)
{
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY && page != PAGE_EXECUTE_READ &&
        page != PAGE_EXECUTE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Backing::Params params{ObjectKind::Mapping};
    params.mappingSize = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
    params.writable = page == PAGE_READWRITE || page == PAGE_EXECUTE_READWRITE;
    bool existed = false;
    auto backing = Backing::create(name, params, existed);
    if (!backing)
        return nullptr;
    // The handle's rights follow this call's page protection even when the name already existed.
    // The creator's choice stays in the header, and MapViewOfFile checks both.
    HANDLE h = insertHandle(std::make_shared<MappingObject>(backing),
                            mappingAccess(params.writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ | SECTION_QUERY),
                            attributes && attributes->bInheritHandle);
    if (!h)
        return nullptr;
    // Set last, so the caller can tell a new section from an existing one although both return a
    // handle.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE openMapping(DWORD access, BOOL inheritHandle, const std::string& name)
{
    auto backing = Backing::open(name, ObjectKind::Mapping);
    if (!backing)
        return nullptr;
    return insertHandle(std::make_shared<MappingObject>(backing), mappingAccess(access), inheritHandle != FALSE);
}

} // namespace

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name)
{
    return createMapping(file, attributes, protect, sizeHigh, sizeLow, nameOf(name));
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCWSTR name)
{
    return createMapping(file, attributes, protect, sizeHigh, sizeLow, nameOf(name));
}

HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name)
{
    return openMapping(access, inheritHandle, nameOf(name));
}

HANDLE OpenFileMappingW(DWORD access, BOOL inheritHandle, LPCWSTR name)
{
    return openMapping(access, inheritHandle, nameOf(name));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    DWORD granted = 0;
    auto object = referenceHandleAs<MappingObject>(mapping, &granted);
    if (!object)
        return nullptr;
    access = mappingAccess(access);
    bool write = (access & FILE_MAP_WRITE) != 0;
    bool copy = (access & FILE_MAP_COPY) != 0 && !write;
    Backing& b = object->backing();
    // A writable view needs the right on the handle and a section created writable. If a name was
    // first created PAGE_READONLY, a later PAGE_READWRITE create gets a full-access handle, yet a
    // write view is still refused here.
    if ((write && (!(granted & FILE_MAP_WRITE) || !b.header()->writable)) ||
        (!(granted & FILE_MAP_READ) && !(granted & FILE_MAP_WRITE))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    std::uint64_t size = b.header()->mappingSize;
    if (offset % ALLOCATION_GRANULARITY != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Testing the offset first keeps size - offset from wrapping. With size 100000 and offset
    // 65536, up to 34464 bytes may be asked for, and zero bytes means exactly that remainder.
    if (offset >= size || (bytes != 0 && bytes > size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::size_t length = bytes ? bytes : static_cast<std::size_t>(size - offset);
    int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
    // A copy view is private but still PROT_WRITE, so its changes never reach the section. The
    // data begins after the header, hence the shifted file offset.
    void* p = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, b.fd(),
                     static_cast<off_t>(detail::kHeaderSize + offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_viewsLock);
    views()[p] = View{std::move(object), length};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID base)
{
    // Declared outside the locked block so that it is destroyed after g_viewsLock is released:
    // dropping the last hold runs ~Backing, which can wait for other locks.
    View view;
    {
        std::lock_guard<std::mutex> guard(g_viewsLock);
        auto it = views().find(base);
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        // The entry goes before munmap. Once the range is free, another thread's MapViewOfFile may
        // receive the same address, and a late erase would remove that thread's new entry.
        views().erase(it);
    }
    ::munmap(const_cast<void*>(base), view.length);
    return TRUE; // the object goes with `view` when this was its last hold
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes)
{
    // Held through msync, so that a concurrent UnmapViewOfFile cannot take the range away
    // meanwhile. The whole view is synced, whatever the byte count.
    std::lock_guard<std::mutex> guard(g_viewsLock);
    auto& all = views();
    // Finds the first view that starts above base, so the one before it is the only candidate. For
    // a view at 0x10000 of length 0x3000, base 0x11000 steps back to it, while 0x13000 is already
    // outside.
    auto it = all.upper_bound(base);
    if (it == all.begin()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    --it;
    auto* start = static_cast<const char*>(it->first);
    if (static_cast<const char*>(base) >= start + it->second.length) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    ::msync(const_cast<char*>(start), it->second.length, MS_SYNC);
    return TRUE;
}

} // namespace win
