// FCI over libgcab: files are gathered in memory, folder by folder, and the cabinet is written
// through the caller's callbacks when it is flushed.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "win/cabinet.h"
#include "win/errors.h"

// glib defines TRUE and FALSE as macros: it comes after the platform's headers
#include <gio/gio.h>
#include <libgcab.h>

namespace win {
namespace {

// Collects files completely in memory and turns them into a cabinet only on FCIFlushCabinet.
// FCIAddFile reads a source through the caller's callbacks into a PendingFile and appends it to
// the last PendingFolder, or to a new one when the folder was closed or the compression changes.
// The flush builds libgcab objects from these lists, renders the cabinet into a byte image and
// then writes that image through the caller's open, write and close. All calls share the
// FciContext behind the HFCI, and FCIDestroy must come last.
struct PendingFile {
    std::string name;
    std::vector<BYTE> bytes;
    USHORT date = 0;
    USHORT time = 0;
    USHORT attribs = 0;
};

struct PendingFolder {
    TCOMP compression = tcompTYPE_NONE;
    std::vector<PendingFile> files;
};

// What an HFCI points to. The CCAB is held by value, so later changes to the caller's structure
// have no effect, and the placed callback is given this copy. The ERF stays the caller's and must
// outlive the context.
struct FciContext {
    ERF* perf;
    PFNFCIFILEPLACED placed;
    PFNFCIOPEN open;
    PFNFCIREAD read;
    PFNFCIWRITE write;
    PFNFCICLOSE close;
    PFNFCISEEK seek;
    PFNFCIDELETE remove;
    CCAB ccab;
    void* pv;
    std::vector<PendingFolder> folders;
    bool folderOpen = false; // the last folder takes further files of its compression
};

// Returns FALSE so that a caller can record the error and leave in one statement. A null context
// or a null ERF is accepted, and then nothing is recorded.
BOOL fail(FciContext* context, FCIERROR code, int type = 0)
{
    if (context && context->perf) {
        context->perf->erfOper = code;
        context->perf->erfType = type;
        context->perf->fError = TRUE;
    }
    return FALSE;
}

void succeed(FciContext* context)
{
    if (context && context->perf)
        *context->perf = ERF{FCIERR_NONE, 0, FALSE};
}

// Unpacks MS-DOS fields: the date 0x586F gives 1980 + 44, month 3, day 15, so 2024-03-15. Seconds
// are stored in steps of two. The result is never a rejected date: 30 February makes
// g_date_time_new_utc answer null, and 1980-01-01 is used instead. The caller owns the reference.
GDateTime* dateTimeOf(USHORT date, USHORT time)
{
    const int year = 1980 + (date >> 9);
    int month = (date >> 5) & 0x0F;
    int day = date & 0x1F;
    if (month < 1 || month > 12 || day < 1)
        return g_date_time_new_utc(1980, 1, 1, 0, 0, 0);
    GDateTime* dt = g_date_time_new_utc(year, month, day, (time >> 11) & 0x1F, (time >> 5) & 0x3F,
                                        static_cast<gdouble>((time & 0x1F) * 2));
    return dt ? dt : g_date_time_new_utc(1980, 1, 1, 0, 0, 0);
}

// Hands the data over in chunks of at most 1 MiB, so each count fits a UINT. A short count is a
// failure and is not retried; with size 0 the callback is not called at all.
bool writeAll(FciContext* context, INT_PTR hf, const BYTE* data, std::size_t size, int* err)
{
    while (size > 0) {
        const UINT chunk = size > 0x100000 ? 0x100000u : static_cast<UINT>(size);
        const UINT n = context->write(hf, const_cast<BYTE*>(data), chunk, err, context->pv);
        if (n != chunk)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED pfnfcifp, PFNALLOC pfna, PFNFREE pfnf, PFNFCIOPEN pfnopen,
               PFNFCIREAD pfnread, PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose, PFNFCISEEK pfnseek,
               PFNFCIDELETE pfndelete, PFNFCIGETTEMPFILE, PCCAB pccab, void* pv)
{
    if (!pfnfcifp || !pfna || !pfnf || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek ||
        !pfndelete || !pccab) {
        // There is no context yet for fail() to use, so the ERF is filled directly.
        if (perf)
            *perf = ERF{FCIERR_ALLOC_FAIL, 0, TRUE};
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* context = new (std::nothrow) FciContext{perf, pfnfcifp, pfnopen, pfnread, pfnwrite, pfnclose,
                                                  pfnseek, pfndelete, *pccab, pv, {}, false};
    if (!context) {
        if (perf)
            *perf = ERF{FCIERR_ALLOC_FAIL, 0, TRUE};
        return nullptr;
    }
    succeed(context);
    return context;
}

BOOL FCIAddFile(HFCI hfci, char* pszSourceFile, char* pszFileName, BOOL fExecute, PFNFCIGETNEXTCABINET,
                PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi, TCOMP typeCompress)
{
    auto* context = static_cast<FciContext*>(hfci);
    if (!context || !pszSourceFile || !pszFileName || !pfnfcigoi) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return fail(context, FCIERR_OPEN_SRC);
    }
    // Only the low four bits select the method; higher bits of typeCompress are ignored.
    const TCOMP kind = typeCompress & 0x000F;
    if (kind != tcompTYPE_NONE && kind != tcompTYPE_MSZIP)
        return fail(context, FCIERR_BAD_COMPR_TYPE);
    if (!CabNameStaysInside(pszFileName) || std::strlen(pszFileName) >= 256)
        return fail(context, FCIERR_OPEN_SRC, ERROR_INVALID_NAME);
    // The cabinet header counts folders in 16 bits, as the two-byte read in FDIIsCabinet shows.
    if (context->folders.size() >= 0xFFFF)
        return fail(context, FCIERR_CAB_FORMAT_LIMIT);

    PendingFile file;
    file.name = pszFileName;
    int err = 0;
    // The callback both opens the source and fills in its date, time and attributes. From here on
    // every way out has to close hf.
    const INT_PTR hf = pfnfcigoi(pszSourceFile, &file.date, &file.time, &file.attribs, &err, context->pv);
    if (hf == -1)
        return fail(context, FCIERR_OPEN_SRC, err);
    BYTE buffer[65536];
    for (;;) {
        const UINT n = context->read(hf, buffer, sizeof buffer, &err, context->pv);
        if (n == static_cast<UINT>(-1)) {
            context->close(hf, &err, context->pv);
            return fail(context, FCIERR_READ_SRC, err);
        }
        if (n == 0)
            break;
        // Tested before the bytes are appended, so the total stays below 2 GiB and the cast to
        // LONG further down cannot turn negative.
        if (file.bytes.size() + n > 0x7FFF8000u) {
            context->close(hf, &err, context->pv);
            return fail(context, FCIERR_CAB_FORMAT_LIMIT);
        }
        file.bytes.insert(file.bytes.end(), buffer, buffer + n);
    }
    context->close(hf, &err, context->pv);
    // the archive bit is the cabinet's "changed" mark; executable files carry their own bit
    file.attribs &= 0x27;
    // 0x40 is the bit FDICopy tests as MSCAB_ATTRIB_EXEC. Attributes of 0x21 become 0x61 for an
    // executable file.
    if (fExecute)
        file.attribs |= 0x40;

    // A folder has a single compression, so adding MSZIP, MSZIP, NONE, MSZIP files makes three
    // folders: only neighbours of the same kind share one.
    if (!context->folderOpen || context->folders.empty() || context->folders.back().compression != kind) {
        context->folders.push_back(PendingFolder{kind, {}});
        context->folderOpen = true;
    }
    const LONG size = static_cast<LONG>(file.bytes.size());
    // Copied before the move below empties file, and because the callback takes a writable char*.
    std::string placedName = file.name;
    context->folders.back().files.push_back(std::move(file));
    if (context->placed(&context->ccab, placedName.data(), size, FALSE, context->pv) == -1)
        return fail(context, FCIERR_USER_ABORT);
    // Both sizes are the uncompressed one, since compression happens only when the cabinet is
    // flushed.
    if (pfnfcis && pfnfcis(statusFile, static_cast<ULONG>(size), static_cast<ULONG>(size), context->pv) == -1)
        return fail(context, FCIERR_USER_ABORT);
    succeed(context);
    return TRUE;
}

BOOL FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET, PFNFCISTATUS pfnfcis)
{
    auto* context = static_cast<FciContext*>(hfci);
    if (!context)
        return FALSE;
    // Writes nothing: it only makes the next FCIAddFile start a new folder, even for the same
    // compression.
    context->folderOpen = false;
    if (pfnfcis && pfnfcis(statusFolder, 0, 0, context->pv) == -1)
        return fail(context, FCIERR_USER_ABORT);
    succeed(context);
    return TRUE;
}

BOOL FCIFlushCabinet(HFCI hfci, BOOL, PFNFCIGETNEXTCABINET, PFNFCISTATUS pfnfcis)
{
    auto* context = static_cast<FciContext*>(hfci);
    if (!context)
        return FALSE;

    GCabCabinet* cabinet = gcab_cabinet_new();
    GError* error = nullptr;
    bool ok = true;
    for (const PendingFolder& pending : context->folders) {
        if (pending.files.empty())
            continue;
        GCabFolder* folder =
            gcab_folder_new(pending.compression == tcompTYPE_MSZIP ? GCAB_COMPRESSION_MSZIP : GCAB_COMPRESSION_NONE);
        for (const PendingFile& f : pending.files) {
            // g_bytes_new copies the data, and the file object keeps its own reference, so the
            // local one is dropped right away.
            GBytes* bytes = g_bytes_new(f.bytes.data(), f.bytes.size());
            GCabFile* file = gcab_file_new_with_bytes(f.name.c_str(), bytes);
            g_bytes_unref(bytes);
            gcab_file_set_attributes(file, f.attribs);
            GDateTime* dt = dateTimeOf(f.date, f.time);
            gcab_file_set_date_time(file, dt);
            g_date_time_unref(dt);
            ok = gcab_folder_add_file(folder, file, FALSE, nullptr, &error) && ok;
            g_object_unref(file);
            // Leaving at the first failure also keeps GLib's rule that an error already set is not
            // passed to another call.
            if (!ok)
                break;
        }
        if (ok)
            ok = gcab_cabinet_add_folder(cabinet, folder, &error);
        g_object_unref(folder);
        if (!ok)
            break;
    }
    // The cabinet is built in memory first, so a failure in libgcab leaves the caller's output
    // file unopened.
    GOutputStream* out = g_memory_output_stream_new_resizable();
    if (ok)
        ok = gcab_cabinet_write_simple(cabinet, out, nullptr, nullptr, nullptr, &error);
    if (ok)
        ok = g_output_stream_close(out, nullptr, &error);
    // The bytes are copied out before the unref below frees the stream's buffer. The data size is
    // used because the buffer itself may be larger.
    std::vector<BYTE> image;
    if (ok) {
        auto* memory = G_MEMORY_OUTPUT_STREAM(out);
        const auto* data = static_cast<const BYTE*>(g_memory_output_stream_get_data(memory));
        image.assign(data, data + g_memory_output_stream_get_data_size(memory));
    }
    g_object_unref(out);
    g_object_unref(cabinet);
    if (error)
        g_error_free(error);
    if (!ok)
        return fail(context, FCIERR_MCI_FAIL);

    // The two parts are joined without a separator, so szCabPath has to bring its own: "C:\out\"
    // and "a.cab" give "C:\out\a.cab".
    std::string path = std::string(context->ccab.szCabPath) + context->ccab.szCab;
    int err = 0;
    const INT_PTR hf = context->open(path.data(), CRT_O_RDWR | CRT_O_BINARY | CRT_O_CREAT | CRT_O_TRUNC,
                                     CRT_S_IREAD | CRT_S_IWRITE, &err, context->pv);
    if (hf == -1)
        return fail(context, FCIERR_CAB_FILE, err);
    const bool written = writeAll(context, hf, image.data(), image.size(), &err);
    // Closed whether or not the writing succeeded, and a failing close counts as a failed cabinet,
    // since a write error may surface only there.
    const bool closed = context->close(hf, &err, context->pv) == 0;
    if (!written || !closed) {
        context->remove(path.data(), &err, context->pv);
        return fail(context, FCIERR_CAB_FILE, err);
    }
    // Reached only on success: after a failed flush the gathered files remain and can be flushed
    // again.
    context->folders.clear();
    context->folderOpen = false;
    // The answer is ignored, as the cabinet is already written and there is nothing left to abort.
    if (pfnfcis)
        pfnfcis(statusCabinet, static_cast<ULONG>(image.size()), static_cast<ULONG>(image.size()), context->pv);
    succeed(context);
    return TRUE;
}

// Files added since the last successful flush are dropped without being written.
BOOL FCIDestroy(HFCI hfci)
{
    auto* context = static_cast<FciContext*>(hfci);
    if (!context)
        return FALSE;
    delete context;
    return TRUE;
}

} // namespace win
