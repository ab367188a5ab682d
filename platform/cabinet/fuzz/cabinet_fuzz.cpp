// Fuzz entry of the cabinet reader: the input as a cabinet file, its header read and every entry
// expanded into memory (and dropped).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "win/cabinet.h"
#include "win/testing/private_machine.h"
#include "zorvak/fuzz_entry.h"

using namespace win;

namespace {

UINT dropWrite(INT_PTR, void*, UINT cb)
{
    return cb;
}

int g_entries = 0;

INT_PTR notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n)
{
    if (type == fdintCOPY_FILE) {
        ++g_entries;
        return 1000 + g_entries; // a handle of our own: dropWrite takes its bytes
    }
    if (type == fdintCLOSE_FILE_INFO)
        return TRUE;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::testing::PrivateMachine machine;
    static const std::string folder = machine.root().string() + "/";
    std::string name = "input.cab";
    {
        std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ERF erf{};
    HFDI fdi = FDICreate(CabHeapAlloc, CabHeapFree, CabCrtOpen, CabCrtRead, dropWrite, CabCrtClose, CabCrtSeek,
                         cpuUNKNOWN, &erf);
    if (fdi == nullptr)
        return 0;
    std::string path = folder + name;
    const INT_PTR hf = CabCrtOpen(path.data(), 0, 0);
    FDICABINETINFO info{};
    if (hf != -1) {
        (void)FDIIsCabinet(fdi, hf, &info);
        CabCrtClose(hf);
    }
    g_entries = 0;
    std::string cabPath = folder;
    if (FDICopy(fdi, name.data(), cabPath.data(), 0, notify, nullptr, nullptr) == TRUE && g_entries > 0)
        ZorvakFuzzAccepted();
    FDIDestroy(fdi);
    return 0;
}
