#include "provider_hooks.h"

#include <cstdio>
#include <cstring>

#include "win/module.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Layout of the shared reader table: a 32-bit count, then ten entries of 224 bytes whose
// reader name starts at offset 20.
constexpr DWORD kReaderTableSize = 2244;
constexpr DWORD kEntrySize = 224;
constexpr DWORD kEntryNameOffset = 20;
constexpr DWORD kEntryNameSize = 128;
constexpr int kMaxEntries = 10;

} // namespace

void ProviderDumpReaderTable()
{
    if (!ReaderInfoView || TraceGetLevel() < 1)
        return;
    char line[256];
    std::snprintf(line, sizeof line, "Size shared mem=%d, readerInfos size=%d", static_cast<int>(READER_INFO_MAPPING_SIZE),
                  static_cast<int>(kReaderTableSize));
    TraceInfo(line);
    int count = 0;
    std::memcpy(&count, ReaderInfoView, sizeof count);
    std::snprintf(line, sizeof line, "Reader number=%d", count);
    TraceInfo(line);
    if (count < 0 || count > kMaxEntries)
        count = count < 0 ? 0 : kMaxEntries;
    for (int i = 0; i < count; ++i) {
        char name[kEntryNameSize + 1] = {};
        std::memcpy(name, ReaderInfoView + 4 + i * kEntrySize + kEntryNameOffset, kEntryNameSize);
        std::snprintf(line, sizeof line, "   Reader %d %s", i + 1, name);
        TraceInfo(line);
    }
}

void ProviderDialogLocksSetUp() {}

void ProviderDialogLocksTearDown() {}

void ProviderClearLastCardRecord() {}

void ProviderShowErrorHelp(const char*) {}

void RegisterSystemCardLibraryName()
{
    // The process's PC/SC functions are the platform's own; the loader knows them under the
    // system library's name, as the system folder holds it.
    if (!GetModuleHandleA("winscard.dll"))
        registerBuiltinLibrary("winscard.dll", {});
}
