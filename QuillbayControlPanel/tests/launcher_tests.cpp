// The wizard launcher against a stand-in wizard installed where the suite's folder says: the
// stand-in answers by the environment it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kindler_launcher.h"
#include "stand_ins.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using namespace quillbay;
namespace fs = std::filesystem;

namespace {


class Launcher : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        m_folder = installStandInWizard(machineRootPath());
        setString("Software\\Zorvak\\KRN", "SetupLanguage", "FR");
    }
    static void setString(const char* path, const char* name, const std::string& value)
    {
        win::HKEY key = nullptr;
        // The value goes into the 32-bit view of the registry, and remove() opens the same view.
        // With different views the two helpers would work on different keys.
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                       win::KEY_ALL_ACCESS | win::KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  0);
        // The size counts the terminating zero, which belongs to the data of a REG_SZ value.
        win::RegSetValueExA(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                            static_cast<win::DWORD>(value.size() + 1));
        win::RegCloseKey(key);
    }
    static void remove(const char* path, const char* name)
    {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_ALL_ACCESS | win::KEY_WOW64_32KEY, &key) == 0) {
            win::RegDeleteValueA(key, name);
            win::RegCloseKey(key);
        }
    }
    std::string file(const char* name) const
    {
        // Gives the first line only, and an empty text when the wizard wrote no such file.
        std::ifstream in(m_folder / name);
        std::string line;
        std::getline(in, line);
        return line;
    }
    fs::path m_folder;
};

TEST_F(Launcher, FramedAnswersOfTheWizard)
{
    using namespace std::chrono;
    struct Case {
        const char* environment;
        bool read;
        const char* answer;
    } cases[] = {
        {"OK", true, "OK"},
        {"NOK", true, "NOK"},
        {"SPLIT", true, "OK"},  // length and bytes in separate writes
        {"ZERO", false, ""},    // refused without reading further
        {"HUGE", false, ""},    // more than 1 MiB
        {"CUT", false, ""},     // the wizard ends inside the length
        {"SHORT", false, ""},   // the wizard ends before all bytes came
        {"NONE", false, ""},    // the wizard ends without a word
    };
    for (const Case& c : cases) {
        // The limit is far above the 500 of the hanging wizard below, so a case cannot pass
        // quickly just because the limit ran out.
        KindlerLauncher launcher(c.environment, 20000);
        std::string answer;
        auto began = steady_clock::now();
        EXPECT_EQ(launcher.SendAndReceive("", answer), c.read) << c.environment;
        EXPECT_LT(steady_clock::now() - began, seconds(5)) << c.environment << ": the end of the wizard ends the read";
        // A failed read leaves the answer empty even for SHORT, where some of the bytes had
        // already come.
        EXPECT_EQ(answer, c.answer) << c.environment;
        EXPECT_EQ(file("arguments.txt"), std::string("-T:Y -L:FR -E:") + c.environment);
    }
    EXPECT_EQ(file("folder.txt"), (machineRootPath() / "drive_c" / "Zorvak").string()) << "runs in the install folder";
}

TEST_F(Launcher, SilentWizardIsGivenUpAfterTheLimit)
{
    KindlerLauncher launcher("HANG", 500);
    std::string answer;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(launcher.SendAndReceive("", answer));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(Launcher, SettingsMakePathAndArguments)
{
    remove("Software\\Zorvak\\KRN", "SetupLanguage");
    {
        // With no language in the registry the arguments fall back to EN.
        KindlerLauncher launcher("ACC");
        EXPECT_EQ(launcher.GetArguments(), " -T:Y -L:EN -E:ACC");
        EXPECT_EQ(launcher.GetProgramPath(), "C:\\Zorvak\\KindlerUnified\\Kindler.exe");
        EXPECT_EQ(launcher.GetInstallFolder(), "C:\\Zorvak\\");
    }
    remove("Software\\Zorvak", "CommonRoot");
    // A new launcher is built after the removal, so the check holds whether the settings are read
    // when it is built or later. Without the root the program path is empty and the exchange fails
    // at once.
    KindlerLauncher launcher("OK");
    EXPECT_EQ(launcher.GetProgramPath(), "");
    std::string answer;
    EXPECT_FALSE(launcher.SendAndReceive("", answer));
    EXPECT_FALSE(fs::exists(m_folder / "arguments.txt")) << "no process started";
}

TEST(LauncherText, NarrowWideAndLocalTime)
{
    EXPECT_EQ(NarrowString(WidenString("Kindler -T:Y")), "Kindler -T:Y");
    EXPECT_EQ(FormatLocalTime("%Y").size(), 4u);
}

} // namespace
