// The shared reader table: created by the first process that loads the provider, found intact
// by the next; and the session-local fallback of its mutex.
#include "provider_fixture.h"

#include <cstring>
#include <thread>

#include "win/errors.h"
#include "win/mapping.h"
#include "win/sync.h"

using namespace win;
using namespace csp_test;

namespace {

constexpr DWORD kEntryNameOffset = 4 + 20;
constexpr const char* kReaderName = "Reader Of The First Process";
constexpr const char* kChildArgument = "--reader-table-child";

/// The test's own view of the table.
BYTE* mapTable(HANDLE& mapping)
{
    mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "ZOR_ppr");
    if (!mapping)
        return nullptr;
    return static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096));
}

class ReaderTableTest : public ProviderTest {};

TEST_F(ReaderTableTest, SecondProcessSeesTheFirstProcessTable)
{
    setTraceSettings(1);
    ASSERT_NE(acquire(nullptr, CRYPT_VERIFYCONTEXT), 0u) << std::hex << GetLastError();
    HANDLE mapping = nullptr;
    BYTE* table = mapTable(mapping);
    ASSERT_NE(table, nullptr) << GetLastError();
    // The first process started with an empty table; it now has one reader.
    int count = 0;
    std::memcpy(&count, table, sizeof count);
    EXPECT_EQ(count, 0);
    count = 1;
    std::memcpy(table, &count, sizeof count);
    std::strcpy(reinterpret_cast<char*>(table + kEntryNameOffset), kReaderName);

    EXPECT_EQ(runSelf({kChildArgument}), 0);
    // The second process wrote the table it found when it loaded the provider.
    std::string trace = readTrace();
    EXPECT_NE(trace.find(std::string("   Reader 1 ") + kReaderName), std::string::npos) << trace;
    std::memcpy(&count, table, sizeof count);
    EXPECT_EQ(count, 1);
    UnmapViewOfFile(table);
    CloseHandle(mapping);
}

TEST_F(ReaderTableTest, RefusedGlobalNamesFallBackToTheSession)
{
    setTraceSettings(1);
    setenv("ZORVAK_REFUSE_GLOBAL_NAMES", "1", 1);
    HCRYPTPROV context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    unsetenv("ZORVAK_REFUSE_GLOBAL_NAMES");
    ASSERT_NE(context, 0u) << std::hex << GetLastError();
    std::string trace = readTrace();
    EXPECT_NE(trace.find("CreateMutex  in Global namespace  with empty DACL for reader infos 5"), std::string::npos)
        << trace;
    HANDLE local = OpenMutexA(SYNCHRONIZE, FALSE, "ZOR_ReaderInfosMutex");
    EXPECT_NE(local, nullptr);
    if (local)
        CloseHandle(local);
}

TEST_F(ReaderTableTest, LoadGivesUpWhenTheTableStaysLocked)
{
    setTraceSettings(0);
    // Another thread holds the table's mutex and does not let go while the provider loads.
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "Global\\ZOR_ReaderInfosMutex");
        SetEvent(taken);
        WaitForSingleObject(letGo, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    ASSERT_EQ(WaitForSingleObject(taken, INFINITE), WAIT_OBJECT_0);
    HCRYPTPROV context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    DWORD error = GetLastError();
    SetEvent(letGo);
    holder.join();
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(error, NTE_PROVIDER_DLL_FAIL) << std::hex << error;
    std::string trace = readTrace();
    EXPECT_NE(trace.find(" E Failed call to Wait mutex for Reader Infos error; ret code is 0x00000102"),
              std::string::npos)
        << trace;
    // Once the table is free again the provider loads.
    EXPECT_NE(acquire(nullptr, CRYPT_VERIFYCONTEXT), 0u) << std::hex << GetLastError();
    CloseHandle(taken);
    CloseHandle(letGo);
}

} // namespace

/// The second process: loads the provider through the front end and checks the table.
static int readerTableChild()
{
    HCRYPTPROV context = 0;
    if (!CryptAcquireContextA(&context, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return 2;
    HANDLE mapping = nullptr;
    BYTE* table = mapTable(mapping);
    int result = 0;
    if (!table) {
        result = 3;
    } else {
        int count = 0;
        std::memcpy(&count, table, sizeof count);
        if (count != 1 || std::strcmp(reinterpret_cast<char*>(table + kEntryNameOffset), kReaderName) != 0)
            result = 4;
        UnmapViewOfFile(table);
        CloseHandle(mapping);
    }
    CryptReleaseContext(context, 0);
    return result;
}

int noCardServiceChild(int argc, char** argv); // sign_fault_tests.cpp
int signerChild(int argc, char** argv);        // contention_tests.cpp

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kChildArgument) == 0)
        return readerTableChild();
    if (argc > 1 && std::strcmp(argv[1], "--no-card-service-child") == 0)
        return noCardServiceChild(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--signer-child") == 0)
        return signerChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
