/*
 * Builds a cabinet from in-memory entries by staging each one as a file in the scratch folder and
 * letting FCI pack it. The callbacks map FCI's file access onto the CabCrt functions, while
 * writeCabinet runs the fixed order create, add, flush, destroy. Failures gather in the ERF given
 * to FCICreate, which is copied out before the context goes away.
 */
#include "win/testing/cabinet_writer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace win::testing {
namespace {

int fciPlaced(PCCAB, char*, LONG, BOOL, void*) { return 0; }
INT_PTR fciOpen(char* file, int oflag, int pmode, int* err, void*)
{
    const INT_PTR hf = CabCrtOpen(file, oflag, pmode);
    *err = hf == -1 ? errno : 0;
    return hf;
}
UINT fciRead(INT_PTR hf, void* pv, UINT cb, int*, void*) { return CabCrtRead(hf, pv, cb); }
UINT fciWrite(INT_PTR hf, void* pv, UINT cb, int*, void*) { return CabCrtWrite(hf, pv, cb); }
int fciClose(INT_PTR hf, int*, void*) { return CabCrtClose(hf); }
LONG fciSeek(INT_PTR hf, LONG d, int t, int*, void*) { return CabCrtSeek(hf, d, t); }
int fciDelete(char* file, int*, void*) { return std::remove(file); }
BOOL fciTemp(char*, int, void*) { return FALSE; }
// Stamps entries with one fixed DOS time, whatever the staged file's own: years since 1980 start
// at bit 9, and seconds are halved, so 30 is stored as 15.
INT_PTR fciOpenInfo(char* name, USHORT* date, USHORT* time, USHORT* attribs, int* err, void* pv)
{
    *date = static_cast<USHORT>(((2026 - 1980) << 9) | (12 << 5) | 17);
    *time = static_cast<USHORT>((13 << 11) | (45 << 5) | (30 / 2));
    *attribs = 0x20;
    return fciOpen(name, CRT_O_RDONLY | CRT_O_BINARY, 0, err, pv);
}

} // namespace

bool writeCabinet(const std::filesystem::path& cabinet, const std::vector<CabEntry>& entries, TCOMP compression,
                  const std::filesystem::path& scratch, ERF* erfOut)
{
    ERF erf{};
    CCAB ccab{};
    std::filesystem::create_directories(scratch);
    std::filesystem::create_directories(cabinet.parent_path());
    const std::string folder = cabinet.parent_path().string() + "/";
    std::snprintf(ccab.szCabPath, sizeof ccab.szCabPath, "%s", folder.c_str());
    std::snprintf(ccab.szCab, sizeof ccab.szCab, "%s", cabinet.filename().c_str());
    HFCI fci = FCICreate(&erf, fciPlaced, CabHeapAlloc, CabHeapFree, fciOpen, fciRead, fciWrite, fciClose, fciSeek,
                         fciDelete, fciTemp, &ccab, nullptr);
    if (!fci)
        return false;
    bool ok = true;
    int i = 0;
    for (const CabEntry& e : entries) {
        const std::filesystem::path source = scratch / ("src" + std::to_string(i++));
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before FCIAddFile opens the file.
        std::ofstream(source, std::ios::binary) << e.bytes;
        std::string src = source.string(), name = e.name;
        // The call stands before ok, so later entries are still added after a failure, yet one
        // failure keeps the result false.
        ok = FCIAddFile(fci, src.data(), name.data(), FALSE, nullptr, nullptr, fciOpenInfo, compression) && ok;
    }
    ok = ok && FCIFlushCabinet(fci, FALSE, nullptr, nullptr);
    if (erfOut)
        *erfOut = erf;
    FCIDestroy(fci);
    return ok;
}

} // namespace win::testing
