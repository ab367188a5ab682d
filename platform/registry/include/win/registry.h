// The registry: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT in the Win32 shape.
//
// The keys live in SQLite databases: the users' hives (HKCU of the process's effective user)
// below the machine root, the machine's hive (HKLM) below the machine state (win/machine.h),
// which is root's on an installed machine: every user reads it, only root writes it. On a
// private machine both are one file. HKCR is the merge of HKCU\Software\Classes over HKLM\Software\Classes. Several
// processes may read and write at once; every change is one transaction. The machine root is
// looked up on every call through a predefined key; an opened handle stays on its machine.
//
// Rules kept from Windows:
//  - key paths and value names are compared without regard to case, their case is kept;
//  - every function returns a Win32 error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
//    ERROR_MORE_DATA, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NO_MORE_ITEMS, ...)
//    and leaves the thread's last error alone;
//  - data sizes are in bytes, name sizes in characters (without the terminator on return);
//  - the "A" forms convert REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data written through the "W"
//    forms to Windows-1252 and back; other types are raw bytes either way;
//  - KEY_WOW64_32KEY sees HKLM\Software as HKLM\Software\Wow6432Node; HKCU is shared;
//  - a process that is not elevated (win::machineFacts(); on an installed machine: not root) may
//    not write below HKLM
//    (ERROR_ACCESS_DENIED), unless virtualization is on: then writes below HKLM\Software go to
//    HKCU\Software\Classes\VirtualStore\MACHINE\Software, and reads merge both (the
//    VirtualStore copy wins; what only the machine holds cannot be deleted: ERROR_ACCESS_DENIED).
//    HKLM\Software\Classes is not virtualized;
//  - HKCR writes go to the user's copy of a class when it has one, else to the machine's for an
//    elevated process and to the user's otherwise;
//  - HKEY_USERS, HKEY_CURRENT_CONFIG and HKEY_PERFORMANCE_DATA are not served
//    (ERROR_INVALID_HANDLE); volatile keys are kept like the others.
// Handles may be used from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include <memory>

#include "win/errors.h"
#include "win/time.h"
#include "win/types.h"

namespace win {

using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
using LSTATUS = LONG;
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;
struct SECURITY_ATTRIBUTES; // not used by the registry; callers pass nullptr
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- predefined keys -------------------------------------------------------------------------
// Sign-extended like Windows' own values, so (HKEY)(ULONG_PTR)(LONG)0x80000002 compares equal.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000)));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001)));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002)));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000003)));
inline HKEY const HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000004)));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000005)));

// ---- value types -----------------------------------------------------------------------------
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// ---- access rights ---------------------------------------------------------------------------
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x00020019;    // READ_CONTROL | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
inline constexpr REGSAM KEY_EXECUTE = 0x00020019; // same as KEY_READ
inline constexpr REGSAM KEY_WRITE = 0x00020006;   // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// ---- options and dispositions ------------------------------------------------------------------
inline constexpr DWORD REG_OPTION_RESERVED = 0x00000000;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x00000002;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x00000004;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008;
inline constexpr DWORD REG_OPTION_DONT_VIRTUALIZE = 0x00000010;

inline constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

// ---- RegGetValue flags ---------------------------------------------------------------------------
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
inline constexpr DWORD RRF_WOW64_MASK = 0x00030000;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// ---- keys --------------------------------------------------------------------------------------
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
/// Opens HKEY_CURRENT_USER of the calling user (the Linux user of the process).
LONG RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult);

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);

LONG RegCloseKey(HKEY hKey);

/// Fails with ERROR_ACCESS_DENIED when the key has sub-keys.
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
/// Deletes the sub-keys and values of hKey\lpSubKey; with lpSubKey it deletes that key too.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime);
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime);

// ---- values ------------------------------------------------------------------------------------
/// lpData null: only the size (and type) is returned. A buffer too small gives ERROR_MORE_DATA
/// with the size needed in *lpcbData. The data comes back as stored (a REG_SZ may lack its
/// terminator).
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

/// Reads hKey\lpSubKey value lpValue, checking the type against the RRF_RT_* flags
/// (ERROR_UNSUPPORTED_TYPE) and terminating strings. REG_EXPAND_SZ is expanded unless
/// RRF_NOEXPAND is given.
LONG RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData);
LONG RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData);

// ---- transactions --------------------------------------------------------------------------------
/// Makes the registry calls that this thread makes on the current machine one transaction until
/// commit(): what is not committed (the object destroyed first, or the process ended on the
/// way) leaves the registry as it was. A call that fails inside it changes nothing and leaves
/// the transaction usable. Other threads and processes wait for it before they write. One at a
/// time on a thread.
class RegistryTransaction {
public:
    RegistryTransaction();
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;
    /// ERROR_SUCCESS when the transaction began, else why not.
    LONG status() const { return m_status; }
    /// Makes the changes lasting; ERROR_SUCCESS or why not (then nothing was changed). Root's
    /// changes of an installed machine's hive that were committed but could not be published for
    /// the other users yet are the one exception: reported, kept, and published by root's next
    /// write or open.
    LONG commit();

private:
    struct State;
    std::unique_ptr<State> m_state;
    LONG m_status = 0;
};

/// Not of Windows: a stamp of the current machine's registry that differs from every earlier
/// one once anything in it may have changed (a write committed by this process or by any
/// other). A cache of what was read from the registry keeps the stamp taken before the read and
/// reads again when the stamp differs. Empty when the registry cannot be opened: nothing may be
/// kept then.
std::vector<std::uint64_t> RegistryChangeStamp();

} // namespace win
