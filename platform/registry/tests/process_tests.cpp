// Several processes writing the registry of one machine at once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "run_process.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace win::testing {
namespace {

// Together the writers leave 8 * 40 = 320 values in the shared key, and 40 in each writer's own
// key.
constexpr int kWriters = 8;
constexpr int kValuesEach = 40;
// The test program starts itself again with this switch; main() then runs writer() instead of the
// tests.
const char* const kWriterSwitch = "--registry-writer";

// One writer: waits for the start signal, then writes its values one call at a time, each
// into the shared key and into a key of its own, so that the writers' transactions interleave.
int writer(int id, const std::filesystem::path& go)
{
    // Each round sleeps for at least 1 ms, so a writer gives up after about a minute or more if
    // the file never appears.
    for (int waited = 0; !std::filesystem::exists(go); ++waited) {
        if (waited > 60000)
            return 3; // safety net: never started
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Key shared, own;
    // All writers race to make this key and its parents. Whoever comes later opens the existing
    // key, which counts as success too.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        shared.put(), nullptr) != ERROR_SUCCESS)
        return 1;
    WString ownPath = u"Software\\Zorvak\\Writers\\W" + utf8ToWide(std::to_string(id));
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ownPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, own.put(),
                        nullptr) != ERROR_SUCCESS)
        return 1;
    for (int i = 0; i < kValuesEach; ++i) {
        WString name = utf8ToWide("p" + std::to_string(id) + "_" + std::to_string(i));
        // The index stays below 1000, so no two writers share a number: writer 3 stores 3007 as
        // p3_7. A value that ended up under another name would show.
        DWORD value = static_cast<DWORD>(id * 1000 + i);
        if (RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
                ERROR_SUCCESS ||
            RegSetValueExW(own, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
                ERROR_SUCCESS)
            return 2;
    }
    return 0;
}

TEST(RegistryProcesses, EightWritersAtOnceLoseNothing)
{
    PrivateMachine machine;
    auto go = machine.root() / "go";
    std::vector<int> pids;
    for (int id = 0; id < kWriters; ++id) {
        int pid = startProcess(selfExecutable().string(),
                               {kWriterSwitch, std::to_string(id), go.string()});
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    // Made only after every writer has been started, so that they begin close together. The file's
    // existence is the signal; its content is not read.
    std::ofstream(go).put('1');
    // The exit code tells where a writer failed: 1 making a key, 2 setting a value, 3 no start
    // signal. All must have ended before the values are counted.
    for (int pid : pids)
        EXPECT_EQ(waitProcess(pid), 0);

    Key shared;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Shared", 0, KEY_READ, shared.put()),
              ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The names are distinct, so no write replaces another and a lower count means a lost one.
    EXPECT_EQ(values, static_cast<DWORD>(kWriters * kValuesEach));
    for (int id = 0; id < kWriters; ++id) {
        WString ownPath = u"Software\\Zorvak\\Writers\\W" + utf8ToWide(std::to_string(id));
        for (int i = 0; i < kValuesEach; ++i) {
            WString name = utf8ToWide("p" + std::to_string(id) + "_" + std::to_string(i));
            DWORD expected = static_cast<DWORD>(id * 1000 + i);
            ASSERT_EQ(readW(shared, name.c_str()), dword(expected)) << wideToUtf8(name);
            ASSERT_EQ(readPath(HKEY_LOCAL_MACHINE, ownPath.c_str(), name.c_str()), dword(expected));
        }
    }
}

// A child made by fork() (without exec) gets a registry of its own connection.
TEST(RegistryProcesses, ForkedChildWritesThroughItsOwnConnection)
{
    PrivateMachine machine;
    Key k;
    create(k, HKEY_CURRENT_USER, u"Software\\Zorvak");
    ASSERT_EQ(setW(k, u"Parent", REG_DWORD, dword(1)), ERROR_SUCCESS);
    // The child inherits the open handle k together with the parent's connection, which it must
    // not go on using.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through its exit code alone, since a failed expectation there would
        // not reach the parent's test result. _exit() skips destructors and exit handlers, so the
        // child does not tear down the machine the parent still uses.
        bool ok = readW(k, u"Parent") == dword(1) && setW(k, u"Child", REG_DWORD, dword(2)) == ERROR_SUCCESS;
        _exit(ok ? 0 : 1);
    }
    EXPECT_EQ(waitProcess(pid), 0);
    EXPECT_EQ(readW(k, u"Child"), dword(2));
    // The parent's connection has to keep working after the child has used the registry and ended.
    ASSERT_EQ(setW(k, u"After", REG_DWORD, dword(3)), ERROR_SUCCESS);
    EXPECT_EQ(readW(k, u"After"), dword(3));
}

// The change stamp moves with every write, this process's and another's, and with nothing else:
// caches of registry reads rely on both.
TEST(RegistryProcesses, TheChangeStampMovesWithEveryWriteOfAnyProcess)
{
    PrivateMachine machine;
    Key k;
    create(k, HKEY_CURRENT_USER, u"Software\\Zorvak");
    ASSERT_EQ(setW(k, u"Start", REG_DWORD, dword(1)), ERROR_SUCCESS);
    // The cases run in order on one machine and build on each other: the value Here, set by the
    // second, is deleted by the last.
    struct Case {
        const char* what;
        bool writes;
        std::function<void()> act;
    } cases[] = {
        {"reads only", false, [&] { EXPECT_EQ(readW(k, u"Start"), dword(1)); }},
        {"a value set here", true, [&] { ASSERT_EQ(setW(k, u"Here", REG_DWORD, dword(2)), ERROR_SUCCESS); }},
        {"a key made here", true, [&] { Key sub; create(sub, HKEY_CURRENT_USER, u"Software\\Zorvak\\Sub"); }},
        {"a machine value set here", true,
         [&] {
             // The other cases write to the user's hive; this one checks that the stamp covers the
             // machine's hive as well.
             Key m;
             create(m, HKEY_LOCAL_MACHINE, u"Software\\Zorvak");
             ASSERT_EQ(setW(m, u"Machine", REG_DWORD, dword(3)), ERROR_SUCCESS);
         }},
        {"a value set by another process", true,
         [&] {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0)
                 _exit(setW(k, u"Child", REG_DWORD, dword(4)) == ERROR_SUCCESS ? 0 : 1);
             EXPECT_EQ(waitProcess(pid), 0);
         }},
        {"a value deleted by another process", true,
         [&] {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0)
                 _exit(RegDeleteValueW(k.get(), u"Here") == ERROR_SUCCESS ? 0 : 1);
             EXPECT_EQ(waitProcess(pid), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so that only this case's own writes can move it.
        const std::vector<std::uint64_t> before = RegistryChangeStamp();
        // An empty stamp would equal every later empty one and hide all changes.
        ASSERT_FALSE(before.empty());
        c.act();
        // Stamps are compared only for being different; the reading case must leave every part as
        // it was.
        EXPECT_EQ(RegistryChangeStamp() != before, c.writes);
    }
}

} // namespace
} // namespace win::testing

int main(int argc, char** argv)
{
    // Checked before GoogleTest sees the arguments, so a writer process runs no tests. The four
    // are the program, the switch, the writer's number and the path of the start file.
    if (argc == 4 && std::string(argv[1]) == win::testing::kWriterSwitch)
        return win::testing::writer(std::stoi(argv[2]), argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
