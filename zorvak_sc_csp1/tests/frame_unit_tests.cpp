// The exit-line rule of the entry-point frame and the shortening of argument lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frame.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Checks which trace lines appear at log levels 0 and 1 by reading back the files written to the
// log folder. useLevel puts the settings in the registry and starts the tracer, a trace call
// follows, and takeTrace returns the text and deletes the files. Each check therefore sees only
// what was written since the last takeTrace, so a test must drain the trace after a call before
// judging the next one.
class FrameTraceTest : public win::testing::MachineTest {
protected:
    void useLevel(DWORD level)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // sizeof counts the terminating zero too, which belongs to the stored data of a REG_SZ
        // value.
        const char dir[] = "C:\\Logs\\";
        RegSetValueExA(key, "LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir);
        RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
        RegCloseKey(key);
        std::filesystem::create_directories(hostPath("C:\\Logs"));
        TraceSetModule(TRACE_MODULE_PROVIDER);
        TraceInit();
    }

    std::string takeTrace()
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(hostPath("C:\\Logs"))) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            all += text.str();
            // Closed before the removal, because some hosts refuse to delete a file that is still
            // open.
            file.close();
            std::filesystem::remove(entry.path());
        }
        return all;
    }
};

TEST_F(FrameTraceTest, ExitLineRule)
{
    struct Case {
        const char* name;
        DWORD code;
        bool atLevelZero;
    };
    // The DllMain rows turn the meaning round: 1 is success there and stays silent, 0 is failure.
    // For the CP functions 0 is silent, and so is ERROR_NO_MORE_ITEMS, the normal end of an
    // enumeration.
    const Case cases[] = {
        {"CPCreateHash", 0, false},
        {"CPGetProvParam", ERROR_NO_MORE_ITEMS, false},
        {"CPGetHashParam", ERROR_MORE_DATA, true},
        {"CPCreateHash", static_cast<DWORD>(E_HANDLE), true},
        {"DllMain(DLL_PROCESS_ATTACH)", 1, false},
        {"DllMain(DLL_PROCESS_ATTACH)", 0, true},
    };
    useLevel(0);
    for (const Case& c : cases) {
        TraceLeave(c.name, c.code);
        std::string trace = takeTrace();
        EXPECT_EQ(!trace.empty(), c.atLevelZero) << c.name << " " << c.code;
        EXPECT_EQ(trace.find("-----"), std::string::npos);
    }
    useLevel(1);
    for (const Case& c : cases) {
        TraceLeave(c.name, c.code);
        std::string trace = takeTrace();
        char expected[128];
        std::snprintf(expected, sizeof expected, "<< %s, ret code is 0x%08lX\r\n", c.name,
                      static_cast<unsigned long>(c.code));
        EXPECT_NE(trace.find(expected), std::string::npos) << trace;
        EXPECT_NE(trace.find(std::string(80, '-') + "\r\n"), std::string::npos) << trace;
    }
}

TEST_F(FrameTraceTest, LongArgumentsEndInDots)
{
    useLevel(1);
    // 336 characters is the longest argument printed whole. With 337, the first 333 are kept and
    // three dots follow, 336 again.
    std::string exact(336, 'a');
    TraceArgument(exact.c_str());
    EXPECT_NE(takeTrace().find(" > " + exact + "\r\n"), std::string::npos);
    std::string longer(337, 'b');
    TraceArgument(longer.c_str());
    EXPECT_NE(takeTrace().find(" > " + std::string(333, 'b') + "...\r\n"), std::string::npos);
    // 400 bytes would need 800 hex digits, so the dump must be cut as well.
    BYTE bytes[400] = {};
    TraceArgumentBytes("pbData[]", bytes, sizeof bytes);
    std::string trace = takeTrace();
    EXPECT_NE(trace.find(" > pbData[]=0x000000"), std::string::npos);
    EXPECT_NE(trace.find("...\r\n"), std::string::npos);
    useLevel(0);
    TraceArgument("invisible");
    TraceEnter("CPCreateHash");
    EXPECT_EQ(takeTrace(), "");
}

} // namespace
