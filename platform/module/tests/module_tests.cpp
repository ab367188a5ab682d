// Loading libraries: names, search order, reference counts, DllMain, handles and file names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

using ColourFn = COLORREF (*)(int);

// Gives the tests a scratch folder below the machine's root and names, through the environment,
// the log in which the test library's DllMain records its calls.
class ModuleTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        m_scratch = machineRootPath() / "scratch";
        fs::create_directories(m_scratch);
        // Other tests here set these two variables and leave them set. Clearing them keeps the
        // extra search folder and the refusal out of the next test.
        unsetenv("ZORVAK_DLL_PATH");
        unsetenv("ZORVAK_TEST_DLLMAIN_REFUSE");
        m_log = m_scratch / "dllmain.log";
        setenv("ZORVAK_TEST_DLLMAIN_LOG", m_log.c_str(), 1);
    }

    void TearDown() override
    {
        // The DLL directory belongs to the whole process, so a folder set by one test would
        // otherwise still be searched in the next.
        SetDllDirectoryA(nullptr);
        unsetenv("ZORVAK_TEST_DLLMAIN_LOG");
    }

    /// A copy of the test library under another name in a folder (created).
    static fs::path placeLibrary(const fs::path& folder, const std::string& fileName,
                                 const char* source = ZORVAK_TEST_LIBRARY)
    {
        fs::create_directories(folder);
        fs::copy_file(source, folder / fileName, fs::copy_options::overwrite_existing);
        return folder / fileName;
    }

    // Reads the log afresh at each call. A log that was never written gives an empty list, which
    // is how tests see that no DllMain ran.
    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Uses the returned length, so a failed call, which returns 0, gives an empty string.
    static std::string fileNameOf(HMODULE module)
    {
        char buffer[1024] = {};
        DWORD n = GetModuleFileNameA(module, buffer, sizeof(buffer));
        return std::string(buffer, n);
    }

    fs::path m_scratch;
    fs::path m_log;
};

TEST_F(ModuleTest, BareNameLoadsFromTheProgramFolderAndBindsExports)
{
    HMODULE lib = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(lib, nullptr) << GetLastError();

    auto colour = procAddress<ColourFn>(lib, "getBrandedColor");
    ASSERT_NE(colour, nullptr);
    // A COLORREF holds blue, green and red from the high byte down, so this is red 0, green 0x3B,
    // blue 0x65.
    EXPECT_EQ(colour(2), 0x653B00u);
    EXPECT_EQ(colour(3), colour(2));
    EXPECT_EQ(colour(4), 0xFFFFFFFFu);

    // The same library under other spellings of its name is the same module.
    EXPECT_EQ(LoadLibraryA("MODULE_TEST_LIBRARY.DLL"), lib);
    EXPECT_EQ(LoadLibraryW(u"module_test_library"), lib);
    EXPECT_EQ(GetModuleHandleA("Module_Test_Library.dll"), lib);
    EXPECT_EQ(GetModuleHandleA("libmodule_test_library.so"), lib);

    EXPECT_EQ(fileNameOf(lib), windowsPath(fs::path(ZORVAK_TEST_LIBRARY)));
    EXPECT_EQ(moduleHostPath(lib), fs::path(ZORVAK_TEST_LIBRARY));

    // Three frees for the three loads above; the GetModuleHandleA calls took no reference.
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, WindowsNamesMapOntoSharedObjectsWithoutRegardToCase)
{
    fs::path folder = m_scratch / "names";
    // libcase.so and libCase.so differ in case alone, to show that an exact spelling is preferred
    // when several files would match.
    for (const char* f : {"libAlpha.so", "Beta.so", "gamma.dll", "libMixed.so", "libcase.so", "libCase.so", "tool.cpl"})
        placeLibrary(folder, f);

    struct Case {
        const char* asked;
        const char* found; // "" when nothing matches
    };
    // "tool" finds nothing although tool.cpl is there: a name without extension is not tried as
    // .cpl. "Alpha." with its trailing dot finds nothing either, while plain "alpha" does.
    const Case cases[] = {
        {"Alpha.dll", "libAlpha.so"},  {"ALPHA.DLL", "libAlpha.so"}, {"alpha", "libAlpha.so"},
        {"beta.dll", "Beta.so"},       {"Gamma.DLL", "gamma.dll"},   {"MIXED", "libMixed.so"},
        {"Case.dll", "libCase.so"},    {"case.dll", "libcase.so"},   {"TOOL.CPL", "tool.cpl"},
        {"tool", ""},                  {"Delta.dll", ""},            {"Alpha.", ""},
        {"libAlpha.so", "libAlpha.so"},
    };
    for (const auto& c : cases) {
        // Asks for the file alone and loads nothing, so copies of one library under seven names
        // cannot get in each other's way.
        fs::path found = findLibraryInFolder(folder, c.asked);
        EXPECT_EQ(found.empty() ? std::string() : found.filename().string(), c.found) << c.asked;
    }
}

// On an installed machine the Windows folders of C: are the user's own state, which the user
// can write: a library there is not loaded by name, whichever search a caller asks for.
TEST_F(ModuleTest, InstalledMachineLooksForNoLibraryInTheUsersFolders)
{
    // Copied into a string because setenv may invalidate the pointer getenv gave. Afterwards the
    // pointer is just compared with null, to tell an unset variable from an empty one when
    // restoring.
    const char* previousState = std::getenv("XDG_STATE_HOME");
    const std::string saved = previousState ? previousState : "";
    // Points the user's state at a folder of the test, so the libraries placed below do not land
    // in the real one.
    setenv("XDG_STATE_HOME", (machineRootPath() / "user-state").c_str(), 1);
    unsetenv("ZORVAK_MACHINE_ROOT");
    // The checks below mean something only if the machine now counts as installed.
    ASSERT_FALSE(privateMachine());
    for (const char* folder : {"C:\\Windows\\System32", "C:\\Windows", "C:\\Program Files\\Zorvak",
                               "C:\\Program Files (x86)\\Zorvak"})
        placeLibrary(hostPath(folder), "libProbe.so");
    const struct {
        const char* what;
        DWORD flags;
    } cases[] = {{"the standard search", 0},
                 {"the system folder", LOAD_LIBRARY_SEARCH_SYSTEM32},
                 {"the default folders", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HMODULE lib = LoadLibraryExA("Probe.dll", nullptr, c.flags);
        // The message is evaluated only on failure, when lib is a real handle.
        EXPECT_EQ(lib, nullptr) << fileNameOf(lib);
        if (lib)
            FreeLibrary(lib);
    }
    setenv("ZORVAK_MACHINE_ROOT", machineRootPath().c_str(), 1);
    if (previousState)
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    // Placed again because hostPath now leads into the private machine. The load that follows
    // shows that the same library under the same name is loadable, so the nulls above come from
    // the kind of machine.
    placeLibrary(hostPath("C:\\Windows\\System32"), "libProbe.so");
    HMODULE lib = LoadLibraryA("Probe.dll");
    EXPECT_NE(lib, nullptr) << "a private machine is its user's own";
    if (lib)
        FreeLibrary(lib);
}

// A library in a folder of the machine that another user could write may be his: it is not loaded,
// whether asked for by name or by its path; with the folders closed again it is.
TEST_F(ModuleTest, NoLibraryFromAFolderOthersCouldWrite)
{
    const fs::path drive = hostPath("C:\\");
    const fs::path windows = hostPath("C:\\Windows");
    const fs::path system = hostPath("C:\\Windows\\System32");
    const fs::path library = placeLibrary(system, "libProbe.so");
    // Each case changes the mode of one path, and the first is the control that must load. The
    // drive and the Windows folder count too, since whoever can write a parent folder can replace
    // what lies in it.
    const struct {
        const char* what;
        fs::path path;
        mode_t mode;
        bool loads;
    } cases[] = {
        {"folders closed to others", system, 0755, true},
        {"System32 everybody can write", system, 0777, false},
        {"System32 its group can write", system, 0775, false},
        {"drive C: everybody can write", drive, 0777, false},
        {"the Windows folder everybody can write", windows, 0757, false},
        {"the library everybody can write", library, 0666, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to 0755 before each case, so the mode set last is the one difference. chmod is not
        // subject to the umask, unlike modes given at creation.
        for (const fs::path& p : {drive, windows, system})
            ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(library.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        for (const char* asked : {"Probe.dll", "C:\\Windows\\System32\\libProbe.so"}) {
            SCOPED_TRACE(asked);
            // Cleared so that the error of the previous attempt cannot satisfy the check below.
            SetLastError(0);
            HMODULE lib = LoadLibraryA(asked);
            EXPECT_EQ(lib != nullptr, c.loads);
            if (!c.loads) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            }
            if (lib)
                FreeLibrary(lib);
        }
    }
    ::chmod(drive.c_str(), 0700);
    ::chmod(windows.c_str(), 0700);
    ::chmod(system.c_str(), 0700);
}

TEST_F(ModuleTest, SearchOrderNeverUsesTheCurrentDirectory)
{
    fs::path cwd = m_scratch / "cwd";
    placeLibrary(cwd, "libProbe.so");
    fs::path previous = fs::current_path();
    // The current directory now holds a libProbe.so that would match, so the failure below shows
    // that it was not looked at.
    fs::current_path(cwd);

    EXPECT_EQ(LoadLibraryA("Probe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("sub\\Probe.dll"), nullptr);

    // Each step of the order, added from the last one to the first: the earliest folder wins.
    fs::path extra = m_scratch / "extra";
    placeLibrary(extra, "libProbe.so");
    // Folders are separated by colons. The first entry names no existing folder and must not keep
    // the search from reaching the second.
    setenv("ZORVAK_DLL_PATH", ("relative:" + extra.string()).c_str(), 1);
    // Loads, compares and frees. Without the free, the next load would get the module still in
    // memory instead of searching again. ASSERT_NE leaves just the lambda, not the test.
    auto expectLoadedFrom = [&](const std::string& expected) {
        HMODULE lib = LoadLibraryA("Probe.dll");
        ASSERT_NE(lib, nullptr) << GetLastError();
        EXPECT_EQ(fileNameOf(lib), expected);
        EXPECT_TRUE(FreeLibrary(lib));
    };
    // Read from the end, the steps below give the order: program folder, SetDllDirectory folder,
    // System32, Windows, Program Files, Program Files (x86), ZORVAK_DLL_PATH.
    expectLoadedFrom(windowsPath(extra / "libProbe.so"));

    placeLibrary(hostPath("C:\\Program Files (x86)\\Zorvak"), "libProbe.so");
    expectLoadedFrom("C:\\Program Files (x86)\\Zorvak\\libProbe.so");

    placeLibrary(hostPath("C:\\Program Files\\Zorvak"), "libProbe.so");
    expectLoadedFrom("C:\\Program Files\\Zorvak\\libProbe.so");

    placeLibrary(hostPath("C:\\Windows"), "libProbe.so");
    expectLoadedFrom("C:\\Windows\\libProbe.so");

    placeLibrary(hostPath("C:\\Windows\\System32"), "libProbe.so");
    expectLoadedFrom("C:\\Windows\\System32\\libProbe.so");

    placeLibrary(hostPath("C:\\Install\\Root"), "libProbe.so");
    ASSERT_TRUE(SetDllDirectoryA("C:\\Install\\Root"));
    char dir[64] = {};
    // On success the length comes back without the terminator: 15 characters for this path. With a
    // buffer too small, as below, the result is the size needed, 15 + 1 = 16.
    EXPECT_EQ(GetDllDirectoryA(sizeof(dir), dir), 15u);
    EXPECT_STREQ(dir, "C:\\Install\\Root");
    EXPECT_EQ(GetDllDirectoryA(4, dir), 16u);
    expectLoadedFrom("C:\\Install\\Root\\libProbe.so");

    // A relative path is looked for below the search folders, not the current directory.
    placeLibrary(hostPath("C:\\Install\\Root\\sub"), "libProbe.so");
    HMODULE sub = LoadLibraryA("sub\\Probe.dll");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(fileNameOf(sub), "C:\\Install\\Root\\sub\\libProbe.so");
    FreeLibrary(sub);

    // The program's folder comes first of all.
    placeLibrary(hostPath("C:\\Install\\Root"), "libmodule_test_library.so");
    // The library now exists both beside the program and in the DLL directory, so the host path
    // tells which one won.
    HMODULE beside = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(moduleHostPath(beside), fs::path(ZORVAK_TEST_LIBRARY));
    FreeLibrary(beside);

    // LOAD_LIBRARY_SEARCH flags narrow the search to the folders they name.
    HMODULE system = LoadLibraryExA("Probe.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(system, nullptr);
    // C:\Install\Root still holds a libProbe.so that a plain search would take first, so this name
    // shows the flag at work.
    EXPECT_EQ(fileNameOf(system), "C:\\Windows\\System32\\libProbe.so");
    FreeLibrary(system);

    // Restored because the current directory is shared by the whole process.
    fs::current_path(previous);
}

TEST_F(ModuleTest, FullWindowsAndHostPathsLoadThatFile)
{
    placeLibrary(hostPath("C:\\Program Files\\Zorvak\\KRN"), "libABC_DE_1_0.so");
    // A full path still goes through the name mapping: the .dll asked for is found as lib plus
    // name plus .so in that folder.
    HMODULE byWindowsPath = LoadLibraryA("C:\\Program Files\\Zorvak\\KRN\\ABC_DE_1_0.dll");
    ASSERT_NE(byWindowsPath, nullptr) << GetLastError();
    EXPECT_EQ(fileNameOf(byWindowsPath), "C:\\Program Files\\Zorvak\\KRN\\libABC_DE_1_0.so");
    // Just the last part of a path ignores case. Here the folders are in lower case and nothing is
    // found; in the next check the folders are exact and the file name differs in case, and the
    // module is found.
    EXPECT_EQ(GetModuleHandleA("c:\\program files\\zorvak\\krn\\abc_de_1_0.dll"), nullptr)
        << "folders are taken as spelled";
    EXPECT_EQ(GetModuleHandleA("C:\\Program Files\\Zorvak\\KRN\\abc_de_1_0.DLL"), byWindowsPath);

    fs::path host = placeLibrary(m_scratch / "host", "libOther.so");
    HMODULE byHostPath = LoadLibraryW(utf8ToWide(host.string()).c_str());
    ASSERT_NE(byHostPath, nullptr);
    // Both files are copies of one library, yet they are two modules: the file decides, not its
    // content.
    EXPECT_NE(byHostPath, byWindowsPath);
    // This second load takes its own reference, hence the two frees of byHostPath at the end.
    EXPECT_EQ(LoadLibraryA(host.c_str()), byHostPath);

    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\Zorvak\\KRN\\undefined.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // A file that is not a shared object.
    std::ofstream(hostPath("C:\\Program Files\\Zorvak\\KRN\\broken.dll")) << "MZ not really";
    // The file is found but cannot be loaded, which gives another error than the missing file
    // above.
    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\Zorvak\\KRN\\broken.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);

    EXPECT_TRUE(FreeLibrary(byWindowsPath));
    EXPECT_TRUE(FreeLibrary(byHostPath));
    EXPECT_TRUE(FreeLibrary(byHostPath));
}

TEST_F(ModuleTest, ReferenceCountsDecideAttachAndDetach)
{
    HMODULE first = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(first, nullptr);
    // Loaded by its host path this time. It must be recognised as the module already loaded by
    // bare name, so the log still has one line.
    HMODULE second = LoadLibraryA(ZORVAK_TEST_LIBRARY);
    EXPECT_EQ(second, first);
    ASSERT_EQ(logLines().size(), 1u);
    std::ostringstream expected;
    expected << "attach " << static_cast<void*>(first);
    EXPECT_EQ(logLines()[0], expected.str()) << "DllMain gets the module handle";

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(logLines().size(), 1u) << "one reference is left";
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), first);

    EXPECT_TRUE(FreeLibrary(first));
    ASSERT_EQ(logLines().size(), 2u);
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(logLines()[1].rfind("detach ", 0), 0u);
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), nullptr);

    SetLastError(0);
    // The last free made the handle invalid, so one free too many is reported and not counted
    // below zero.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(GetModuleHandleA(nullptr))) << "the program is no library";

    // Loading again attaches again.
    HMODULE again = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(again, nullptr);
    // Attach, detach and a new attach make three lines; the free below adds the fourth.
    EXPECT_EQ(logLines().size(), 3u);
    FreeLibrary(again);
    EXPECT_EQ(logLines().size(), 4u);
}

TEST_F(ModuleTest, RefusedAttachFailsTheLoad)
{
    // Stays set for the whole test, so the two later loads can succeed only because they do not
    // run DllMain.
    setenv("ZORVAK_TEST_DLLMAIN_REFUSE", "1", 1);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("module_test_library.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    ASSERT_EQ(logLines().size(), 2u);
    EXPECT_EQ(logLines()[0].rfind("attach ", 0), 0u);
    EXPECT_EQ(logLines()[1].rfind("detach ", 0), 0u) << "a refused attach is followed by the detach";
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), nullptr);

    // Without running its code the library's resources are still there.
    HMODULE data = LoadLibraryExA("module_test_library.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(logLines().size(), 2u);
    // The export exists in the file, but a module loaded as data offers no functions.
    EXPECT_EQ(GetProcAddress(data, "getBrandedColor"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    char text[16] = {};
    // Returns the characters copied without the terminator: 2 for "EN".
    EXPECT_EQ(LoadStringA(data, 10000, text, sizeof(text)), 2);
    EXPECT_STREQ(text, "EN");
    EXPECT_TRUE(FreeLibrary(data));

    // DONT_RESOLVE_DLL_REFERENCES loads the code without starting it.
    HMODULE quiet = LoadLibraryExA("module_test_library.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(quiet, nullptr);
    // Unlike the data file above, the code is loaded here, so the export is found although DllMain
    // never ran.
    EXPECT_NE(GetProcAddress(quiet, "getBrandedColor"), nullptr);
    EXPECT_TRUE(FreeLibrary(quiet));
    EXPECT_EQ(logLines().size(), 2u) << "neither attach nor detach";
}

TEST_F(ModuleTest, ExportLookupFailures)
{
    HMODULE plain = LoadLibraryA("module_test_plain.dll");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(logLines().empty()) << "a library without DllMain";
    auto answer = procAddress<int (*)()>(plain, "plainAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    struct Case {
        LPCSTR name;
        DWORD error;
    };
    // The plain library has no DllMain to find. MAKEINTRESOURCEA(1) is the number 1 in place of a
    // pointer, so it must not be read as text, and neither may the null name.
    const Case cases[] = {
        {"noSuchExport", ERROR_PROC_NOT_FOUND},
        {"DllMain", ERROR_PROC_NOT_FOUND},
        {MAKEINTRESOURCEA(1), ERROR_PROC_NOT_FOUND},
        {nullptr, ERROR_PROC_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(plain, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    // The address of a local variable stands for a handle that no load returned. The error names
    // the handle, not the export.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&answer), "plainAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FreeLibrary(plain));
}

TEST_F(ModuleTest, ModuleFileNameFollowsTheWindowsBufferRules)
{
    // The link leads to the running program's file, which gives an expected path independent of
    // the code under test.
    const std::string full = windowsPath(fs::read_symlink("/proc/self/exe"));
    // Keeps the sizes 3 and 1 below truly too small for the path.
    ASSERT_GT(full.size(), 4u);
    EXPECT_EQ(fileNameOf(nullptr), full);
    EXPECT_EQ(fileNameOf(GetModuleHandleA(nullptr)), full);
    EXPECT_EQ(GetModuleHandleA(fs::read_symlink("/proc/self/exe").filename().c_str()), GetModuleHandleA(nullptr));

    struct Case {
        DWORD size;
        DWORD result;
        std::string text;
        DWORD error;
    };
    const DWORD n = static_cast<DWORD>(full.size());
    // The path fits when size is at least n + 1. Otherwise the result is the size itself and the
    // text is cut to size - 1 characters plus the terminator: size 3 returns 3 and leaves 2
    // characters, size 1 leaves an empty string.
    const Case cases[] = {
        {n + 10, n, full, ERROR_SUCCESS},
        {n + 1, n, full, ERROR_SUCCESS},
        {n, n, full.substr(0, n - 1), ERROR_INSUFFICIENT_BUFFER},
        {3, 3, full.substr(0, 2), ERROR_INSUFFICIENT_BUFFER},
        {1, 1, "", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        // The four extra elements stay 'x' unless the call writes past the size it was given.
        std::vector<char> narrow(c.size + 4, 'x');
        // A value no case expects, so the successful cases prove that success sets the error to
        // ERROR_SUCCESS.
        SetLastError(12345);
        EXPECT_EQ(GetModuleFileNameA(nullptr, narrow.data(), c.size), c.result) << c.size;
        EXPECT_EQ(std::string(narrow.data()), c.text) << c.size;
        EXPECT_EQ(narrow[c.size], 'x') << "nothing written past the buffer";
        EXPECT_EQ(GetLastError(), c.error);

        std::vector<WCHAR> wide(c.size + 4, u'x');
        // The size counts WCHARs here, not bytes, so the same numbers serve both forms while the
        // path is plain ASCII.
        EXPECT_EQ(GetModuleFileNameW(nullptr, wide.data(), c.size), c.result);
        EXPECT_EQ(wideToUtf8(WString(wide.data())), c.text);
        EXPECT_EQ(GetLastError(), c.error);
    }
    char buffer[8] = "xxxxxxx";
    // An address that is no module gives 0 and ERROR_MOD_NOT_FOUND, where GetProcAddress reports
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(buffer), buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// Its address lies in the program itself and not in a library. The built-in library test also uses
// it as a second export.
int functionOfTheProgram()
{
    return 7;
}

TEST_F(ModuleTest, ModuleHandleFromAnAddress)
{
    HMODULE lib = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(lib, nullptr);
    auto colour = procAddress<ColourFn>(lib, "getBrandedColor");
    HMODULE found = nullptr;
    // With the address flag the name argument is an address inside the module. The other flag
    // takes no reference, so no free is owed for this call.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(colour), &found));
    EXPECT_EQ(found, lib);

    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&functionOfTheProgram), &found));
    EXPECT_EQ(found, GetModuleHandleA(nullptr));

    // By name, with a reference of its own.
    ASSERT_TRUE(GetModuleHandleExA(0, "module_test_library.dll", &found));
    EXPECT_EQ(found, lib);
    // Two references exist, one from LoadLibraryA and one from the lookup by name, so the module
    // outlives this first free.
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), lib);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(GetModuleHandleA("module_test_library.dll"), nullptr);

    EXPECT_FALSE(GetModuleHandleExA(0, "not_loaded.dll", &found));
    // found held the library's handle before the call, so this shows that a failed lookup clears
    // it.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

} // namespace

namespace {

TEST_F(ModuleTest, HandlesAndObjectsAreSharedWithTheLibrariesOwnModuleCode)
{
    HMODULE lib = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(lib, nullptr);
    auto ownWidth = procAddress<int (*)()>(lib, "ownBitmapWidth");
    auto programHandle = procAddress<HMODULE (*)()>(lib, "programHandleSeenByLibrary");
    auto makeBitmap = procAddress<HBITMAP (*)()>(lib, "makeBitmapForCaller");
    ASSERT_TRUE(ownWidth && programHandle && makeBitmap);
    EXPECT_EQ(ownWidth(), 3) << "the handle from DllMain works in the library's own copy";
    EXPECT_EQ(programHandle(), GetModuleHandleA(nullptr));
    // The bitmap is made in the library but measured and deleted by the program, which works only
    // if both use the same objects.
    HBITMAP bitmap = makeBitmap();
    ASSERT_NE(bitmap, nullptr);
    BITMAP bm{};
    // Returns the number of bytes written, here the whole structure.
    EXPECT_EQ(GetObjectA(bitmap, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
    EXPECT_EQ(bm.bmWidth, 2);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(FreeLibrary(lib));
}

} // namespace

namespace {

// Returns a number of its own, so calling the looked-up pointer proves that it is this function.
int builtinAnswer()
{
    return 1234;
}

TEST_F(ModuleTest, BuiltInLibrariesStandInForSystemLibraries)
{
    // The two calls spell the name differently, in case and extension, and must still add to one
    // library.
    registerBuiltinLibrary("ZorvakSys.dll", {{"builtinAnswer", reinterpret_cast<FARPROC>(&builtinAnswer)}});
    registerBuiltinLibrary("zorvaksys", {{"second", reinterpret_cast<FARPROC>(&functionOfTheProgram)}});

    HMODULE sys = LoadLibraryA("zorvaksys.dll");
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(GetModuleHandleA("ZORVAKSYS"), sys);
    // A path in System32 reaches the built-in library though no such file was placed there; the
    // same name in another folder, as in the next check, does not.
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\ZorvakSys.dll"), sys);
    EXPECT_EQ(LoadLibraryA("C:\\Elsewhere\\zorvaksys.dll"), nullptr);
    // The reported name keeps the spelling of the first registration.
    EXPECT_EQ(fileNameOf(sys), "C:\\Windows\\System32\\ZorvakSys.dll");

    auto answer = procAddress<int (*)()>(sys, "builtinAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 1234);
    EXPECT_NE(GetProcAddress(sys, "second"), nullptr) << "exports added by a later call";
    EXPECT_EQ(GetProcAddress(sys, "BUILTINANSWER"), nullptr) << "export names keep their case";
    // These two frees match the two successful loads above, and yet the module stays available.
    EXPECT_TRUE(FreeLibrary(sys));
    EXPECT_TRUE(FreeLibrary(sys));
    EXPECT_EQ(GetModuleHandleA("zorvaksys.dll"), sys) << "never unloaded";

    // A function lent by a library goes away with the library.
    HMODULE lib = LoadLibraryA("module_test_library.dll");
    ASSERT_NE(lib, nullptr);
    // Nothing in this test registers zorvaktest.dll; it is looked up once the library that lends
    // it a function has been loaded.
    HMODULE lender = GetModuleHandleA("zorvaktest.dll");
    ASSERT_NE(lender, nullptr);
    auto lent = procAddress<int (*)()>(lender, "lentFunction");
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent(), 99);
    EXPECT_TRUE(FreeLibrary(lib));
    // The lender's handle is still used after the free; just the function has gone, so no pointer
    // into unloaded code is handed out.
    EXPECT_EQ(GetProcAddress(lender, "lentFunction"), nullptr);
}

// A process that loaded libraries with thread-local storage and used it ends cleanly; in a
// sanitized build that includes the leak check at its end, which walks every thread's blocks.
TEST_F(ModuleTest, ProcessesEndCleanlyAfterUsingTheThreadLocalStorageOfLoadedLibraries)
{
    // Runs as a process of its own because its exit is what is tested. Error output is joined to
    // the pipe so that a report shows up in the failure message.
    const std::string command = std::string("'") + ZORVAK_THREAD_LOCAL_LOADER + "' '" + ZORVAK_TEST_THREAD_LOCAL +
                                "' '" + (m_scratch / "thread_local").string() + "' 600 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // Reads to the end before pclose, so the child cannot block on a full pipe while it is waited
    // for.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = pclose(pipe);
    // The exit code has a meaning only after a normal exit, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

} // namespace
