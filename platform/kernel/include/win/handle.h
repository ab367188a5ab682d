// Kernel handles: the process's handle table, CloseHandle and friends, security attributes.
//
// Every HANDLE given out by the platform libraries names an entry of one process-wide table.
// An entry holds a reference to a `win::KernelObject`, the access granted through this handle
// and its flags (inheritable). Values are multiples of 4 starting at 0x100, so they never
// collide with NULL, INVALID_HANDLE_VALUE or the pseudo handles.
//
// Other platform libraries add their own kinds of handles (files, change notifications, ...)
// by deriving from `win::KernelObject` and calling `win::insertHandle`; CloseHandle,
// DuplicateHandle, Get/SetHandleInformation, ReadFile/WriteFile (win/io.h) and the waits
// (win/sync.h) then work on them through the virtual functions below:
//
//     class FileObject : public win::KernelObject {
//     public:
//         const char* typeName() const override { return "File"; }
//         int hostFd() const override { return m_fd; }          // ReadFile, WriteFile, std handles
//         ...
//     };
//     HANDLE h = win::insertHandle(std::make_shared<FileObject>(...), GENERIC_READ, false);
//     auto file = win::referenceHandleAs<FileObject>(h);        // nullptr: ERROR_INVALID_HANDLE
//
// The object lives as long as one handle or another reference (a mapped view, a running
// thread) holds it; its destructor runs when the last reference goes, on whichever thread.
#pragma once

#include <memory>

#include "win/types.h"

namespace win {

// ---- access rights ----------------------------------------------------------------------------
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// ---- security attributes ----------------------------------------------------------------------
// Objects are always reachable by the creating user only; a descriptor (also one with a NULL
// DACL, which on Windows lets everyone in) is accepted and otherwise ignored.
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 40;

struct ACL;
using PACL = ACL*;

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    void* Owner;
    void* Group;
    PACL Sacl;
    PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// ---- the handle table ---------------------------------------------------------------------------
namespace detail {
class Waitable;
}

/// Base of everything a HANDLE can name.
class KernelObject : public std::enable_shared_from_this<KernelObject> {
public:
    virtual ~KernelObject() = default;
    /// Short kind name ("Mutex", "Event", "Pipe", ...), for diagnostics.
    virtual const char* typeName() const = 0;
    /// The object's waiting interface, or nullptr when it cannot be waited for. (The interface is
    /// internal to this library for now: kinds of other libraries are not waitable.)
    virtual detail::Waitable* waitable() { return nullptr; }
    /// The host file descriptor behind the object, or -1. Used by ReadFile/WriteFile and to
    /// hand standard handles to child processes.
    virtual int hostFd() const { return -1; }
    /// ReadFile/WriteFile. The defaults work on hostFd(); without one they fail with
    /// ERROR_INVALID_HANDLE. They set the last error on failure.
    virtual BOOL read(void* buffer, DWORD size, DWORD* done);
    virtual BOOL write(const void* buffer, DWORD size, DWORD* done);
};

/// Enters an object into the table and returns its new handle (nullptr with
/// ERROR_NOT_ENOUGH_MEMORY when the table is full).
HANDLE insertHandle(std::shared_ptr<KernelObject> object, DWORD access, bool inheritable);
/// The object behind a handle, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<KernelObject> referenceHandle(HANDLE handle, DWORD* grantedAccess = nullptr);
/// The object behind a handle when it is a T, or nullptr with ERROR_INVALID_HANDLE set.
template <class T>
std::shared_ptr<T> referenceHandleAs(HANDLE handle, DWORD* grantedAccess = nullptr)
{
    auto object = std::dynamic_pointer_cast<T>(referenceHandle(handle, grantedAccess));
    if (!object)
        referenceHandle(nullptr); // sets ERROR_INVALID_HANDLE
    return object;
}
/// Whether the handle is marked inheritable (false for invalid handles).
bool handleInheritable(HANDLE handle);

BOOL CloseHandle(HANDLE handle);
/// Only within the current process (both process handles must be GetCurrentProcess()).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inheritable, DWORD options);
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

/// Pseudo handles of the current process and thread; they need no closing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

} // namespace win
