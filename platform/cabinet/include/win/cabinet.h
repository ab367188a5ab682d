// The Cabinet library: decompression (FDI) and compression (FCI) of cabinet files.
//
// FDI reads cabinets through libmspack, FCI writes them through libgcab. Both keep the Windows
// calling shape: every file access goes through the caller's callbacks (handles are INT_PTR,
// -1 is failure), and FDI hands each file of a cabinet to the caller's notification callback,
// which answers the handle the file's bytes are written to. The "runtime library" callbacks
// below (`CabCrt*`) open host files and map Windows paths with win::hostPath.
#pragma once

#include "win/types.h"

namespace win {

// Open flags of the runtime library, with their Windows values.
inline constexpr int CRT_O_RDONLY = 0x0000;
inline constexpr int CRT_O_WRONLY = 0x0001;
inline constexpr int CRT_O_RDWR = 0x0002;
inline constexpr int CRT_O_APPEND = 0x0008;
inline constexpr int CRT_O_SEQUENTIAL = 0x0020;
inline constexpr int CRT_O_CREAT = 0x0100;
inline constexpr int CRT_O_TRUNC = 0x0200;
inline constexpr int CRT_O_EXCL = 0x0400;
inline constexpr int CRT_O_BINARY = 0x8000;
inline constexpr int CRT_S_IREAD = 0x0100;
inline constexpr int CRT_S_IWRITE = 0x0080;

// Seek origins (as SEEK_SET, SEEK_CUR, SEEK_END).
inline constexpr int CAB_SEEK_SET = 0;
inline constexpr int CAB_SEEK_CUR = 1;
inline constexpr int CAB_SEEK_END = 2;

/// Error record of FDI and FCI calls: erfOper the FDIERROR/FCIERROR code, fError set on failure.
struct ERF {
    int erfOper;
    int erfType;
    BOOL fError;
};

enum FDIERROR : int {
    FDIERROR_NONE,
    FDIERROR_CABINET_NOT_FOUND,
    FDIERROR_NOT_A_CABINET,
    FDIERROR_UNKNOWN_CABINET_VERSION,
    FDIERROR_CORRUPT_CABINET,
    FDIERROR_ALLOC_FAIL,
    FDIERROR_BAD_COMPR_TYPE,
    FDIERROR_MDI_FAIL,
    FDIERROR_TARGET_FILE,
    FDIERROR_RESERVE_MISMATCH,
    FDIERROR_WRONG_CABINET,
    FDIERROR_USER_ABORT,
    FDIERROR_EOF,
};

using PFNALLOC = void* (*)(ULONG cb);
using PFNFREE = void (*)(void* pv);
using PFNOPEN = INT_PTR (*)(char* pszFile, int oflag, int pmode);
using PFNREAD = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNWRITE = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNCLOSE = int (*)(INT_PTR hf);
using PFNSEEK = LONG (*)(INT_PTR hf, LONG dist, int seektype);

inline constexpr int cpuUNKNOWN = -1;
inline constexpr int cpu80286 = 0;
inline constexpr int cpu80386 = 1;

struct FDICABINETINFO {
    LONG cbCabinet;
    USHORT cFolders;
    USHORT cFiles;
    USHORT setID;
    USHORT iCabinet;
    BOOL fReserve;
    BOOL hasprev;
    BOOL hasnext;
};

enum FDINOTIFICATIONTYPE : int {
    fdintCABINET_INFO,
    fdintPARTIAL_FILE,
    fdintCOPY_FILE,
    fdintCLOSE_FILE_INFO,
    fdintNEXT_CABINET,
    fdintENUMERATE,
};

/// What a notification carries. fdintCOPY_FILE: psz1 the file's name in the cabinet (UTF-8),
/// cb its size, date/time/attribs its MS-DOS date, time and attributes. fdintCLOSE_FILE_INFO:
/// the same plus hf, the handle the copy answered; cb is 1 when the file is marked executable.
/// fdintCABINET_INFO: psz1 the next cabinet's name, psz2 its disk, psz3 the cabinet's folder.
struct FDINOTIFICATION {
    LONG cb;
    char* psz1;
    char* psz2;
    char* psz3;
    void* pv;
    INT_PTR hf;
    USHORT date;
    USHORT time;
    USHORT attribs;
    USHORT setID;
    USHORT iCabinet;
    USHORT iFolder;
    FDIERROR fdie;
};
using PFDINOTIFICATION = FDINOTIFICATION*;

/// fdintCOPY_FILE answers the output handle, 0 to skip the file or -1 to abort;
/// fdintCLOSE_FILE_INFO answers TRUE, anything else aborts; other notifications 0 (-1 aborts).
using PFNFDINOTIFY = INT_PTR (*)(FDINOTIFICATIONTYPE fdint, PFDINOTIFICATION pfdin);

using HFDI = void*;

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, ERF* perf);
/// Reads the cabinet header from hf's current position.
BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* pfdici);
/// Expands the cabinet pszCabPath + pszCabinet. Decryption (pfnfdid) is not supported: pass null.
BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags, PFNFDINOTIFY pfnfdin, void* pfnfdid,
             void* pvUser);
BOOL FDIDestroy(HFDI hfdi);

// ---- FCI ----

enum FCIERROR : int {
    FCIERR_NONE,
    FCIERR_OPEN_SRC,
    FCIERR_READ_SRC,
    FCIERR_ALLOC_FAIL,
    FCIERR_TEMP_FILE,
    FCIERR_BAD_COMPR_TYPE,
    FCIERR_CAB_FILE,
    FCIERR_USER_ABORT,
    FCIERR_MCI_FAIL,
    FCIERR_CAB_FORMAT_LIMIT,
};

inline constexpr int CB_MAX_DISK_NAME = 256;
inline constexpr int CB_MAX_CABINET_NAME = 256;
inline constexpr int CB_MAX_CAB_PATH = 256;

/// The cabinet being written: szCabPath + szCab is its path. Cabinets are not split: cb and
/// cbFolderThresh are recorded only.
struct CCAB {
    ULONG cb;
    ULONG cbFolderThresh;
    UINT cbReserveCFHeader;
    UINT cbReserveCFFolder;
    UINT cbReserveCFData;
    int iCab;
    int iDisk;
    int fFailOnIncompressible;
    USHORT setID;
    char szDisk[CB_MAX_DISK_NAME];
    char szCab[CB_MAX_CABINET_NAME];
    char szCabPath[CB_MAX_CAB_PATH];
};
using PCCAB = CCAB*;

using TCOMP = USHORT;
inline constexpr TCOMP tcompTYPE_NONE = 0x0000;
inline constexpr TCOMP tcompTYPE_MSZIP = 0x0001;

inline constexpr UINT statusFile = 0;
inline constexpr UINT statusFolder = 1;
inline constexpr UINT statusCabinet = 2;

using PFNFCIFILEPLACED = int (*)(PCCAB pccab, char* pszFile, LONG cbFile, BOOL fContinuation, void* pv);
using PFNFCIOPEN = INT_PTR (*)(char* pszFile, int oflag, int pmode, int* err, void* pv);
using PFNFCIREAD = UINT (*)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
using PFNFCIWRITE = UINT (*)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
using PFNFCICLOSE = int (*)(INT_PTR hf, int* err, void* pv);
using PFNFCISEEK = LONG (*)(INT_PTR hf, LONG dist, int seektype, int* err, void* pv);
using PFNFCIDELETE = int (*)(char* pszFile, int* err, void* pv);
using PFNFCIGETTEMPFILE = BOOL (*)(char* pszTempName, int cbTempName, void* pv);
using PFNFCIGETNEXTCABINET = BOOL (*)(PCCAB pccab, ULONG cbPrevCab, void* pv);
using PFNFCISTATUS = LONG (*)(UINT typeStatus, ULONG cb1, ULONG cb2, void* pv);
using PFNFCIGETOPENINFO = INT_PTR (*)(char* pszName, USHORT* pdate, USHORT* ptime, USHORT* pattribs, int* err,
                                      void* pv);

using HFCI = void*;

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED pfnfcifp, PFNALLOC pfna, PFNFREE pfnf, PFNFCIOPEN pfnopen,
               PFNFCIREAD pfnread, PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose, PFNFCISEEK pfnseek,
               PFNFCIDELETE pfndelete, PFNFCIGETTEMPFILE pfnfcigtf, PCCAB pccab, void* pv);
/// Adds the file that pfnfcigoi opens (pszSourceFile) under the name pszFileName ("\" separates
/// folders inside the cabinet). A name that is empty, absolute or names a parent folder is refused.
BOOL FCIAddFile(HFCI hfci, char* pszSourceFile, char* pszFileName, BOOL fExecute,
                PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi,
                TCOMP typeCompress);
BOOL FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis);
/// Writes the cabinet through pfnopen/pfnwrite/pfnclose of FCICreate.
BOOL FCIFlushCabinet(HFCI hfci, BOOL fGetNextCab, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis);
BOOL FCIDestroy(HFCI hfci);

// ---- runtime-library callbacks over host files ----

/// Opens a file (a Windows path, mapped with win::hostPath); CRT_O_* flags. -1 on failure.
INT_PTR CabCrtOpen(char* pszFile, int oflag, int pmode);
UINT CabCrtRead(INT_PTR hf, void* pv, UINT cb);
UINT CabCrtWrite(INT_PTR hf, void* pv, UINT cb);
int CabCrtClose(INT_PTR hf);
LONG CabCrtSeek(INT_PTR hf, LONG dist, int seektype);
void* CabHeapAlloc(ULONG cb);
void CabHeapFree(void* pv);

/// A file name inside a cabinet that stays inside the folder it is expanded to: not empty, not
/// absolute ("\" or "/" first, or a drive letter) and without a ".." part.
bool CabNameStaysInside(const char* name);

} // namespace win
