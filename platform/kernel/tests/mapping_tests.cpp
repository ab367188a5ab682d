/*
 * Checks named and unnamed shared memory through the Win32 mapping calls, within one process and
 * across processes. The tests follow a mapping from its creation, zeroed, through sharing by name
 * to its end with the last handle or view. The cross-process test starts this program again in the
 * mapping-write and mapping-read roles and learns the outcome from their output and exit codes,
 * with an event telling when the writer is done.
 */
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "helper.h"
#include "win/errors.h"
#include "win/kernel.h"
#include "win/testing/private_machine.h"

using namespace win;
using kerneltest::Child;
using kerneltest::startHelper;
using kerneltest::uniqueName;

namespace {

class MappingTest : public win::testing::MachineTest {};

bool allZero(const void* p, std::size_t n)
{
    auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

TEST_F(MappingTest, NewMappingIsZeroedAndAnExistingOneIsShared)
{
    HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "ZOR_ppr");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* view = static_cast<char*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(allZero(view, 4096));
    // Written at offset 4, so the later read through the second handle must hit the same offset in
    // the same memory.
    std::strcpy(view + 4, "reader one");

    // Asks for 8192 bytes under a name that already has 4096; the call succeeds, but the larger
    // size has no effect, as the views below show.
    HANDLE second = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "ZOR_ppr");
    ASSERT_NE(second, nullptr) << "an existing mapping gives a valid handle";
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto* other = static_cast<const char*>(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other + 4, "reader one");
    EXPECT_EQ(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 8192), nullptr) << "the first size holds";

    // The views keep the mapping after its handles are closed.
    CloseHandle(first);
    CloseHandle(second);
    // Both creating handles are closed by now, so this open succeeds only because two views still
    // hold the mapping.
    HANDLE third = OpenFileMappingA(FILE_MAP_READ, FALSE, "ZOR_ppr");
    ASSERT_NE(third, nullptr);
    CloseHandle(third);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(other));
    // The address stopped being a view with the call before, so a second unmap has to fail.
    EXPECT_FALSE(UnmapViewOfFile(other));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "ZOR_ppr"), nullptr) << "gone with its last view and handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The same name now makes a new object: no ERROR_ALREADY_EXISTS, and none of the old text in
    // it.
    HANDLE fresh = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "ZOR_ppr");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* again = MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    EXPECT_TRUE(allZero(again, 4096));
    UnmapViewOfFile(again);
    CloseHandle(fresh);
}

TEST_F(MappingTest, AccessAndArgumentChecks)
{
    // Two granules long, so that a view can start at the second one, the first valid offset above
    // 0.
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * ALLOCATION_GRANULARITY,
                                  u"zorcertupdate_ipc_someone");
    ASSERT_NE(m, nullptr);
    HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, u"zorcertupdate_ipc_someone");
    ASSERT_NE(reader, nullptr);
    // The mapping itself is writable; it is the read access of this handle that limits the view.
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // An offset of 100 is no multiple of the allocation granularity.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    auto* second = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, ALLOCATION_GRANULARITY, 16));
    ASSERT_NE(second, nullptr);
    second[0] = 'z';
    auto* whole = static_cast<const char*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    // The view that began one granule in and the view of the whole show the same byte, which
    // proves that the offset was applied.
    EXPECT_EQ(whole[ALLOCATION_GRANULARITY], 'z');
    UnmapViewOfFile(second);
    UnmapViewOfFile(whole);

    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "empty"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Events and mappings share one set of names, so a name held by a mapping cannot become an
    // event, even when one call uses wide and the other narrow text.
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "zorcertupdate_ipc_someone"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE readOnly = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(readOnly, nullptr);
    // Here the page protection given at creation forbids writing, whatever access the handle has.
    EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    CloseHandle(readOnly);
    CloseHandle(reader);
    CloseHandle(m);
}

TEST_F(MappingTest, SizeThatIsNoWholePageIsSharedToItsLastByte)
{
    // 1076 bytes end inside a page: index 1075 is the last that belongs to the mapping, and a view
    // of 1077 must fail although the page goes on.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1076, "record");
    ASSERT_NE(m, nullptr);
    auto* writer = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    auto* reader = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 1076));
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    writer[1075] = 'e';
    EXPECT_EQ(reader[1075], 'e');
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 1077), nullptr);
    UnmapViewOfFile(writer);
    UnmapViewOfFile(reader);
    CloseHandle(m);
}

TEST_F(MappingTest, MappingOfOneProcessIsSeenByAnotherAndGoesWithBoth)
{
    std::string name = uniqueName("ipc");
    std::string ready = uniqueName("ipc_ready");
    // Created before the helper starts and held to the end, so the writer's signal cannot be lost.
    HANDLE readyEvent = CreateEventA(nullptr, FALSE, FALSE, ready.c_str());
    Child writer;
    startHelper(writer, {"mapping-write", name, "block list 42", ready});
    ASSERT_EQ(WaitForSingleObject(readyEvent, 60000), WAIT_OBJECT_0);

    {
        // The inner block destroys the reader, and with it its handles, before the writer is
        // ended.
        Child reader;
        startHelper(reader, {"mapping-read", name}, true);
        EXPECT_EQ(reader.readAll(), "block list 42");
        EXPECT_EQ(reader.finish(), 0u);
    }
    // The writer crashes; nobody holds the mapping any more.
    ASSERT_TRUE(TerminateProcess(writer.process, 1));
    EXPECT_EQ(writer.finish(), 1u);
    {
        Child reader;
        startHelper(reader, {"mapping-read", name}, true);
        // mapping-read exits with 2 only when the open failed with ERROR_FILE_NOT_FOUND; another
        // error would give 3.
        EXPECT_EQ(reader.finish(), 2u) << "the mapping is gone";
    }
    HANDLE fresh = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a crashed holder leaves nothing behind";
    auto* view = MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0);
    EXPECT_TRUE(allZero(view, 4096));
    UnmapViewOfFile(view);
    CloseHandle(fresh);
    CloseHandle(readyEvent);
}

} // namespace
