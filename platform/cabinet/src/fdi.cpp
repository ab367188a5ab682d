// FDI over libmspack: the caller's callbacks become libmspack's file system.
#include <mspack.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "win/cabinet.h"
#include "win/errors.h"

namespace win {
namespace {

// libmspack opens output files by name; the name of an FDI output is this prefix and the handle
// the caller answered for it (no real path can begin with a control character).
constexpr char kOutputPrefix[] = "\x01hf:";

// What an HFDI points to. It must stay a plain structure: FDICreate takes it from the caller's
// allocator and fills it with zero bytes, and FDIDestroy frees it without running a destructor, so
// a member such as std::string would break both.
struct FdiContext {
    mspack_system sys; // first: libmspack hands it back to the callbacks
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    ERF* perf;
    mscab_decompressor* decompressor;
};

// The object behind each mspack_file* given to libmspack. It carries its context, so the read,
// write, seek and close callbacks work without t_current; only opening and allocating depend on
// that.
struct FdiFile {
    FdiContext* context;
    INT_PTR hf;
    bool output; // opened by the caller; closed by the caller on fdintCLOSE_FILE_INFO
};

// libmspack hands its decompressors copies of the system structure, so the callbacks cannot find
// the context through `self`: every FDI call names its context for the thread while it runs.
thread_local FdiContext* t_current = nullptr;

// Sets t_current for one scope and puts the former value back. Restoring it rather than clearing
// it lets a notification callback run FDI calls on another context while the outer FDICopy is
// still going on.
class CurrentContext {
public:
    explicit CurrentContext(FdiContext* context) : m_previous(t_current) { t_current = context; }
    ~CurrentContext() { t_current = m_previous; }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

private:
    FdiContext* m_previous;
};

FdiContext* contextOf(mspack_system*) { return t_current; }

// Serves two kinds of names. One with the output prefix carries a handle the caller has already
// opened and may only be written; any other is a cabinet path, opened through the caller's
// callback and only for reading.
mspack_file* sysOpen(mspack_system* self, const char* filename, int mode)
{
    FdiContext* context = contextOf(self);
    INT_PTR hf = -1;
    bool output = false;
    // sizeof counts the closing null, so one is taken off and four characters are compared. The
    // digits start right behind them: handle 1001 arrives as the prefix followed by "1001".
    if (std::strncmp(filename, kOutputPrefix, sizeof kOutputPrefix - 1) == 0) {
        if (mode != MSPACK_SYS_OPEN_WRITE)
            return nullptr;
        hf = static_cast<INT_PTR>(std::strtoll(filename + sizeof kOutputPrefix - 1, nullptr, 10));
        output = true;
    } else {
        if (mode != MSPACK_SYS_OPEN_READ)
            return nullptr;
        std::string name(filename);
        hf = context->open(name.data(), CRT_O_BINARY | CRT_O_RDONLY | CRT_O_SEQUENTIAL, 0);
        if (hf == -1)
            return nullptr;
    }
    auto* file = static_cast<FdiFile*>(context->alloc(sizeof(FdiFile)));
    if (!file) {
        // Only a handle opened here is closed again; an output handle still belongs to the caller,
        // who gets it back with fdintCLOSE_FILE_INFO.
        if (!output)
            context->close(hf);
        return nullptr;
    }
    *file = FdiFile{context, hf, output};
    return reinterpret_cast<mspack_file*>(file);
}

// Frees the wrapper in both cases, but leaves an output handle open because FDICopy still has to
// pass it to the caller.
void sysClose(mspack_file* f)
{
    auto* file = reinterpret_cast<FdiFile*>(f);
    if (!file)
        return;
    if (!file->output)
        file->context->close(file->hf);
    file->context->free(file);
}

int sysRead(mspack_file* f, void* buffer, int bytes)
{
    auto* file = reinterpret_cast<FdiFile*>(f);
    if (bytes < 0)
        return -1;
    // The callbacks report failure as the largest UINT, which is turned into the -1 libmspack
    // expects. Negative lengths are refused above, as the cast would make them huge.
    const UINT n = file->context->read(file->hf, buffer, static_cast<UINT>(bytes));
    return n == static_cast<UINT>(-1) ? -1 : static_cast<int>(n);
}

int sysWrite(mspack_file* f, void* buffer, int bytes)
{
    auto* file = reinterpret_cast<FdiFile*>(f);
    if (bytes < 0)
        return -1;
    const UINT n = file->context->write(file->hf, buffer, static_cast<UINT>(bytes));
    return n == static_cast<UINT>(-1) ? -1 : static_cast<int>(n);
}

int sysSeek(mspack_file* f, off_t offset, int mode)
{
    auto* file = reinterpret_cast<FdiFile*>(f);
    // The seek callback takes a LONG, so offsets that do not fit are refused rather than cut
    // short.
    if (offset > 0x7FFFFFFF || offset < -0x7FFFFFFF)
        return -1;
    int origin = CAB_SEEK_SET;
    if (mode == MSPACK_SYS_SEEK_CUR)
        origin = CAB_SEEK_CUR;
    else if (mode == MSPACK_SYS_SEEK_END)
        origin = CAB_SEEK_END;
    // The callback answers the new position, whereas libmspack wants 0 for success.
    return file->context->seek(file->hf, static_cast<LONG>(offset), origin) == -1 ? -1 : 0;
}

off_t sysTell(mspack_file* f)
{
    auto* file = reinterpret_cast<FdiFile*>(f);
    // A seek by zero from the current place answers the position without moving it.
    return file->context->seek(file->hf, 0, CAB_SEEK_CUR);
}

void sysMessage(mspack_file*, const char*, ...) {}

void sysFree(void* p)
{
    // libmspack frees without naming its system; the context's free is the runtime heap's or
    // the caller's, recorded in a header before every block (see guardedAlloc).
    if (!p)
        return;
    // Steps back over the two slots guardedAlloc put in front. With 8-byte pointers a p of 0x1010
    // belongs to a block at 0x1000, which is the address the stored function has to receive.
    auto* header = static_cast<PFNFREE*>(p) - 2;
    (*header)(header);
}

void sysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// libmspack's free() has no system argument: every block carries the free function in front.
void* guardedAlloc(mspack_system* self, size_t bytes)
{
    if (bytes > 0xFFFFFFF0u)
        return nullptr;
    FdiContext* context = contextOf(self);
    auto* block = static_cast<PFNFREE*>(context->alloc(static_cast<ULONG>(bytes + 2 * sizeof(PFNFREE))));
    if (!block)
        return nullptr;
    block[0] = context->free;
    // Only slot 0 is used. The second one is padding: with 8-byte pointers the header is 16 bytes,
    // so the returned address keeps the 16-byte alignment of the block.
    return block + 2;
}

// Also clears an earlier failure: FDIERROR_NONE sets fError to FALSE. A null ERF is accepted.
void setError(ERF* perf, FDIERROR code)
{
    if (!perf)
        return;
    perf->erfOper = code;
    perf->erfType = 0;
    perf->fError = code != FDIERROR_NONE;
}

// Read and seek failures count as a corrupt cabinet, as a file that is cut short shows up that
// way. Codes without a case of their own end there too.
FDIERROR fromMspack(int error)
{
    switch (error) {
    case MSPACK_ERR_OK: return FDIERROR_NONE;
    case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;
    case MSPACK_ERR_SIGNATURE: return FDIERROR_NOT_A_CABINET;
    case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SEEK: return FDIERROR_CORRUPT_CABINET;
    case MSPACK_ERR_WRITE: return FDIERROR_TARGET_FILE;
    case MSPACK_ERR_DECRUNCH:
    case MSPACK_ERR_CHECKSUM: return FDIERROR_MDI_FAIL;
    default: return FDIERROR_CORRUPT_CABINET;
    }
}

// Packs the date as dateTimeOf in the FCI code unpacks it: 2024-03-15 gives 44 << 9 | 3 << 5 | 15,
// which is 0x586F. A year before 1980 has no encoding and gives 0.
USHORT dosDate(const mscabd_file* f)
{
    if (f->date_y < 1980)
        return 0;
    return static_cast<USHORT>(((f->date_y - 1980) << 9) | (f->date_m << 5) | f->date_d);
}

// Seconds are halved, so odd ones are lost: 13:45:31 becomes 0x6DAF, which reads back as 13:45:30.
USHORT dosTime(const mscabd_file* f) { return static_cast<USHORT>((f->time_h << 11) | (f->time_m << 5) | (f->time_s / 2)); }

// Starts at the highest byte, so the bytes 34 12 give 0x1234 whatever the host's byte order. n may
// be at most 4.
DWORD readLe(const BYTE* p, int n)
{
    DWORD v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int, ERF* perf)
{
    if (!pfnalloc || !pfnfree || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
        setError(perf, FDIERROR_ALLOC_FAIL);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* context = static_cast<FdiContext*>(pfnalloc(sizeof(FdiContext)));
    if (!context) {
        setError(perf, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    std::memset(context, 0, sizeof *context);
    context->sys.open = sysOpen;
    context->sys.close = sysClose;
    context->sys.read = sysRead;
    context->sys.write = sysWrite;
    context->sys.seek = sysSeek;
    context->sys.tell = sysTell;
    context->sys.message = sysMessage;
    context->sys.alloc = guardedAlloc;
    context->sys.free = sysFree;
    context->sys.copy = sysCopy;
    context->alloc = pfnalloc;
    context->free = pfnfree;
    context->open = pfnopen;
    context->read = pfnread;
    context->write = pfnwrite;
    context->close = pfnclose;
    context->seek = pfnseek;
    context->perf = perf;
    // Needed before the next line: creating the decompressor allocates through guardedAlloc, which
    // finds the caller's allocator only through t_current.
    CurrentContext current(context);
    context->decompressor = mspack_create_cab_decompressor(&context->sys);
    if (!context->decompressor) {
        pfnfree(context);
        setError(perf, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    setError(perf, FDIERROR_NONE);
    return context;
}

// Checks the fixed part of the header without libmspack. It moves hf forward by what it reads and
// leaves the handle open; pfdici is filled only when the answer is TRUE.
BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* pfdici)
{
    auto* context = static_cast<FdiContext*>(hfdi);
    if (!context || !pfdici) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE header[36];
    const UINT n = context->read(hf, header, sizeof header);
    // A short read and a failed one both differ from 36 and end here, before the bytes of the
    // buffer are looked at.
    if (n != sizeof header || std::memcmp(header, "MSCF", 4) != 0 || readLe(header + 4, 4) != 0) {
        setError(context->perf, FDIERROR_NONE); // not a cabinet is an answer, not an error
        return FALSE;
    }
    // The minor version comes first in the file, so this accepts version 1.3 only.
    if (header[25] != 1 || header[24] != 3) {
        setError(context->perf, FDIERROR_UNKNOWN_CABINET_VERSION);
        return FALSE;
    }
    const DWORD flags = readLe(header + 30, 2);
    pfdici->cbCabinet = static_cast<LONG>(readLe(header + 8, 4));
    pfdici->cFolders = static_cast<USHORT>(readLe(header + 26, 2));
    pfdici->cFiles = static_cast<USHORT>(readLe(header + 28, 2));
    pfdici->setID = static_cast<USHORT>(readLe(header + 32, 2));
    pfdici->iCabinet = static_cast<USHORT>(readLe(header + 34, 2));
    // The flags are independent bits: a value of 5 sets hasprev and fReserve but not hasnext.
    pfdici->hasprev = (flags & 1) ? TRUE : FALSE;
    pfdici->hasnext = (flags & 2) ? TRUE : FALSE;
    pfdici->fReserve = (flags & 4) ? TRUE : FALSE;
    return TRUE;
}

BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int, PFNFDINOTIFY pfnfdin, void* pfnfdid, void* pvUser)
{
    auto* context = static_cast<FdiContext*>(hfdi);
    if (!context || !pszCabinet || !pfnfdin || pfnfdid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Covers the whole call, since opening, extracting and closing all reach the callbacks.
    CurrentContext current(context);
    std::string folder = pszCabPath ? pszCabPath : "";
    const std::string path = folder + pszCabinet;
    mscab_decompressor* d = context->decompressor;
    mscabd_cabinet* cabinet = d->open(d, path.c_str());
    if (!cabinet) {
        setError(context->perf, fromMspack(d->last_error(d)));
        return FALSE;
    }

    FDIERROR failure = FDIERROR_NONE;
    FDINOTIFICATION n{};
    n.pv = pvUser;
    n.setID = cabinet->set_id;
    n.iCabinet = cabinet->set_index;
    // Notifications carry writable char pointers, so they are given local copies; a missing name
    // becomes an empty string, never null.
    std::string nextName = cabinet->nextname ? cabinet->nextname : "";
    std::string nextDisk = cabinet->nextinfo ? cabinet->nextinfo : "";
    n.psz1 = nextName.data();
    n.psz2 = nextDisk.data();
    n.psz3 = folder.data();
    if (pfnfdin(fdintCABINET_INFO, &n) == -1)
        failure = FDIERROR_USER_ABORT;

    for (mscabd_file* file = cabinet->files; file && failure == FDIERROR_NONE; file = file->next) {
        // The index is found by counting the folders ahead of the file's own in the list, so a
        // file in the third folder gets 2.
        USHORT folderIndex = 0;
        for (mscabd_folder* f = cabinet->folders; f && f != file->folder; f = f->next)
            ++folderIndex;
        std::string name = file->filename ? file->filename : "";
        // Cleared for each file, so that hf and cb of the previous close notification do not leak
        // into this one.
        n = FDINOTIFICATION{};
        n.pv = pvUser;
        n.cb = static_cast<LONG>(file->length);
        n.psz1 = name.data();
        n.date = dosDate(file);
        n.time = dosTime(file);
        n.attribs = static_cast<USHORT>(file->attribs);
        n.setID = cabinet->set_id;
        n.iCabinet = cabinet->set_index;
        n.iFolder = folderIndex;
        const INT_PTR hf = pfnfdin(fdintCOPY_FILE, &n);
        if (hf == -1) {
            failure = FDIERROR_USER_ABORT;
            break;
        }
        // A skipped file gets no fdintCLOSE_FILE_INFO, as there is no handle to close.
        if (hf == 0)
            continue;
        // extract() takes only a name, so the handle travels inside it and sysOpen reads it back.
        const std::string target = kOutputPrefix + std::to_string(static_cast<long long>(hf));
        const int rc = d->extract(d, file, target.c_str());
        if (rc != MSPACK_ERR_OK) {
            failure = fromMspack(rc);
            // the caller still gets its handle back to close it
        }
        n.hf = hf;
        n.cb = (file->attribs & MSCAB_ATTRIB_EXEC) ? 1 : 0;
        n.psz1 = name.data();
        // Sent even after a failed extraction. That earlier failure is kept, and the loop
        // condition then ends the run; the caller's answer decides only when the extraction
        // succeeded.
        if (pfnfdin(fdintCLOSE_FILE_INFO, &n) != TRUE && failure == FDIERROR_NONE)
            failure = FDIERROR_USER_ABORT;
    }
    d->close(d, cabinet);
    setError(context->perf, failure);
    return failure == FDIERROR_NONE ? TRUE : FALSE;
}

BOOL FDIDestroy(HFDI hfdi)
{
    auto* context = static_cast<FdiContext*>(hfdi);
    if (!context)
        return FALSE;
    {
        // The inner block restores t_current before the context is freed, so it does not go on
        // pointing at released memory. The decompressor goes first because its blocks and
        // callbacks belong to the context.
        CurrentContext current(context);
        mspack_destroy_cab_decompressor(context->decompressor);
    }
    PFNFREE freeFn = context->free;
    freeFn(context);
    return TRUE;
}

} // namespace win
