// Files and folders by Windows path: attributes, read-only files, copy, move and listings.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

#include "win/errors.h"
#include "win/files.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Runs the Win32-style file calls on a small folder tree made afresh for each test, and checks the
// results from the host's side. SetUp lays out C:\Work through host streams, and hostPath turns
// each Windows path into the host path that std::filesystem understands. The write and read
// helpers go round the calls under test, so a fault in those calls cannot hide itself. Failures
// are judged by the return value first and then by GetLastError, which has to be read before
// another call can change it.
class FilesTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Makes C:\Work as well, as the parent of sub. The writes below need it, because an output
        // stream does not create folders.
        fs::create_directories(hostPath("C:\\Work\\sub"));
        write("C:\\Work\\a.log", "alpha");
        write("C:\\Work\\B.LOG", "bravo!");
        write("C:\\Work\\notes", "n");
        write("C:\\Work\\.hidden", "h");
    }

    static void write(const char* windowsPath, const std::string& text)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the next call sees the whole text. Binary mode keeps the byte count equal to the text's
        // length.
        std::ofstream(hostPath(windowsPath), std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so use fs::exists to tell a missing
    // file from an empty one.
    static std::string read(const char* windowsPath)
    {
        std::ifstream in(hostPath(windowsPath), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Collects names in the order the search returns them, without sorting, so callers also test
    // that order. A search that finds nothing gives an empty vector.
    static std::vector<std::string> list(const char* pattern)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA data{};
        HANDLE h = FindFirstFileA(pattern, &data);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        // The first entry already arrived with FindFirstFileA, so it is stored before
        // FindNextFileA is asked for another.
        do
            names.push_back(data.cFileName);
        while (FindNextFileA(h, &data));
        // FindNextFileA returns false for errors too, and this code is what shows that the listing
        // really reached its end. It is read before FindClose, which could replace it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }
};

// Links are reparse points, described as themselves and never reached through: the attributes
// and the listing name the link, removing it leaves what it names, and clearing read-only on a
// link leaves the mode of what it names.
TEST_F(FilesTest, LinksAreReparsePointsNotWhatTheyName)
{
    fs::create_directories(hostPath("C:\\Elsewhere\\inner"));
    write("C:\\Elsewhere\\inner\\deep.txt", "d");
    write("C:\\Elsewhere\\locked.txt", "l");
    // On the host, read-only means that the owner's write bit is missing. The check after the
    // loops looks at this same bit.
    fs::permissions(hostPath("C:\\Elsewhere\\locked.txt"), fs::perms::owner_write, fs::perm_options::remove);
    fs::create_directories(hostPath("C:\\Links"));
    // The target is relative to the folder holding the link, so it resolves only while Links and
    // Elsewhere are siblings on the host.
    fs::create_directory_symlink("../Elsewhere/", hostPath("C:\\Links\\folder"));
    fs::create_symlink(hostPath("C:\\Elsewhere\\locked.txt"), hostPath("C:\\Links\\file"));
    // The target is never created, so any call that followed this link would find nothing to
    // describe.
    fs::create_symlink(hostPath("C:\\Elsewhere\\missing"), hostPath("C:\\Links\\dangling"));

    struct Case {
        const char* name;
        DWORD attributes;
        // The call that suits the link's kind: a link to a folder goes with RemoveDirectoryA, the
        // other two with DeleteFileA.
        BOOL (*remove)(LPCSTR);
    } cases[] = {
        {"dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, DeleteFileA},
        {"file", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, DeleteFileA},
        {"folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, RemoveDirectoryA},
    };
    WIN32_FIND_DATAA data{};
    HANDLE h = FindFirstFileA("C:\\Links\\*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::map<std::string, DWORD> listed;
    do {
        listed[data.cFileName] = data.dwFileAttributes;
        // Leaves out "." and "..", which are real folders and not links. None of the links made
        // here starts with a dot.
        if (data.cFileName[0] != '.') {
            EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK) << data.cFileName;
            EXPECT_EQ(data.nFileSizeLow, 0u) << data.cFileName;
        }
    } while (FindNextFileA(h, &data));
    FindClose(h);
    for (const auto& c : cases) {
        const std::string path = std::string("C:\\Links\\") + c.name;
        // A name the listing missed gives 0 from the map, which equals none of the expected
        // attributes, so it fails here too.
        EXPECT_EQ(listed[c.name], c.attributes) << c.name;
        EXPECT_EQ(GetFileAttributesA(path.c_str()), c.attributes) << c.name;
        // Has to succeed on the dangling link as well, where there is no target whose mode could
        // be changed.
        EXPECT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL)) << c.name;
    }
    // FILE_ATTRIBUTE_NORMAL would give the write bit back if the call had gone through the link to
    // locked.txt.
    EXPECT_EQ(fs::status(hostPath("C:\\Elsewhere\\locked.txt")).permissions() & fs::perms::owner_write,
              fs::perms::none);

    SetLastError(0);
    EXPECT_FALSE(RemoveDirectoryA("C:\\Links\\file"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    for (const auto& c : cases) {
        EXPECT_TRUE(c.remove((std::string("C:\\Links\\") + c.name).c_str())) << c.name;
        // symlink_status looks at the link itself. A plain fs::exists would follow it and report
        // the dangling link as gone even before its removal.
        EXPECT_FALSE(fs::exists(fs::symlink_status(hostPath(std::string("C:\\Links\\") + c.name)))) << c.name;
    }
    EXPECT_TRUE(fs::exists(hostPath("C:\\Elsewhere\\inner\\deep.txt")));
    EXPECT_TRUE(fs::exists(hostPath("C:\\Elsewhere\\locked.txt")));
}

TEST_F(FilesTest, AttributesAndReadOnlyFiles)
{
    struct Case {
        const char* path;
        DWORD attributes;
        DWORD error;
    };
    // The two missing rows differ in what is absent: only the last name gives file not found,
    // while an absent folder above it gives path not found. The hidden attribute comes with the
    // leading dot of the name.
    const Case cases[] = {
        {"C:\\Work", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"C:\\Work\\a.log", FILE_ATTRIBUTE_ARCHIVE, 0},
        {"C:\\Work\\.hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, 0},
        {"C:\\Work\\missing.log", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"C:\\Nowhere\\missing.log", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Clears what an earlier row left. The rows that succeed expect 0 afterwards, so a
        // successful call must not set an error.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesA(c.path), c.attributes) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }

    ASSERT_TRUE(SetFileAttributesA("C:\\Work\\a.log", FILE_ATTRIBUTE_READONLY));
    // Only the read-only flag was passed, yet the archive flag is still reported beside it.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Work\\a.log"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA("C:\\Work\\a.log")) << "a read-only file stays";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // FALSE allows overwriting, so the refusal comes from the read-only target and not from its
    // mere existence.
    EXPECT_FALSE(CopyFileA("C:\\Work\\B.LOG", "C:\\Work\\a.log", FALSE)) << "and is not overwritten";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Shows that the target was not emptied before the copy was refused.
    EXPECT_EQ(read("C:\\Work\\a.log"), "alpha");

    ASSERT_TRUE(SetFileAttributesW(u"C:\\Work\\a.log", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("C:\\Work\\a.log"));
    EXPECT_FALSE(fs::exists(hostPath("C:\\Work\\a.log")));

    struct DeleteCase {
        const char* path;
        DWORD error;
    };
    // The first row relies on a.log having been deleted just above. The last row shows that
    // DeleteFileA refuses a folder with access denied.
    for (const DeleteCase c : {DeleteCase{"C:\\Work\\a.log", ERROR_FILE_NOT_FOUND},
                               DeleteCase{"C:\\Nowhere\\x", ERROR_PATH_NOT_FOUND},
                               DeleteCase{"C:\\Work\\sub", ERROR_ACCESS_DENIED}}) {
        SetLastError(0);
        EXPECT_FALSE(DeleteFileA(c.path)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST_F(FilesTest, Folders)
{
    EXPECT_TRUE(CreateDirectoryA("C:\\Work\\new", nullptr));
    struct Case {
        BOOL (*call)(LPCSTR);
        const char* path;
        DWORD error;
    };
    // Gives CreateDirectoryA the one-parameter shape of RemoveDirectoryA, so that both fit the
    // table. The lambda captures nothing, which lets the unary plus below turn it into a plain
    // function pointer.
    auto create = [](LPCSTR p) { return CreateDirectoryA(p, nullptr); };
    const Case cases[] = {
        {+create, "C:\\Work\\new", ERROR_ALREADY_EXISTS},
        {+create, "C:\\Work\\no\\deeper", ERROR_PATH_NOT_FOUND},
        {RemoveDirectoryA, "C:\\Work", ERROR_DIR_NOT_EMPTY},
        {RemoveDirectoryA, "C:\\Work\\gone", ERROR_FILE_NOT_FOUND},
        {RemoveDirectoryA, "C:\\Work\\notes", 267},
    };
    // The first row needs the folder created at the top of the test, and the removal after the
    // loop needs it still there and empty.
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call(c.path)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\Work\\new"));
    EXPECT_FALSE(fs::exists(hostPath("C:\\Work\\new")));
}

TEST_F(FilesTest, CopyAndMove)
{
    // The last argument is the fail-if-exists flag: TRUE is fine here because copy.log is new, and
    // makes the next copy fail.
    ASSERT_TRUE(CopyFileA("C:\\Work\\B.LOG", "C:\\Work\\copy.log", TRUE));
    EXPECT_EQ(read("C:\\Work\\copy.log"), "bravo!");
    SetLastError(0);
    EXPECT_FALSE(CopyFileA("C:\\Work\\notes", "C:\\Work\\copy.log", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(read("C:\\Work\\copy.log"), "bravo!");
    ASSERT_TRUE(CopyFileW(u"C:\\Work\\notes", u"C:\\Work\\copy.log", FALSE));
    // The new text is shorter than the old one, so this also shows truncation: writing "n" over
    // "bravo!" in place would leave "nravo!".
    EXPECT_EQ(read("C:\\Work\\copy.log"), "n");
    SetLastError(0);
    EXPECT_FALSE(CopyFileA("C:\\Work\\missing", "C:\\Work\\x", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    SetLastError(0);
    // Without the replace flag an existing target stops the move, with ERROR_ALREADY_EXISTS where
    // CopyFileA gave ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileExA("C:\\Work\\copy.log", "C:\\Work\\B.LOG", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(MoveFileExA("C:\\Work\\copy.log", "C:\\Work\\B.LOG", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read("C:\\Work\\B.LOG"), "n");
    EXPECT_FALSE(fs::exists(hostPath("C:\\Work\\copy.log")));
    ASSERT_TRUE(MoveFileExW(u"C:\\Work\\sub", u"C:\\Work\\moved", 0));
    EXPECT_TRUE(fs::is_directory(hostPath("C:\\Work\\moved")));
}

TEST_F(FilesTest, ListingsWithWildcards)
{
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // Names are expected in byte order: '.' (0x2E), then 'B' (0x42), then 'a' (0x61). Matching
    // ignores case, so *.log finds B.LOG and ?.LOG finds a.log. The pattern *.* also takes names
    // without a dot, such as notes and sub.
    const Case cases[] = {
        {"C:\\Work\\*.*", {".", "..", ".hidden", "B.LOG", "a.log", "notes", "sub"}},
        {"C:\\Work\\*", {".", "..", ".hidden", "B.LOG", "a.log", "notes", "sub"}},
        {"C:\\Work\\*.log", {"B.LOG", "a.log"}},
        {"C:\\Work\\?.LOG", {"B.LOG", "a.log"}},
        {"C:\\Work\\n*s", {"notes"}},
        {"C:\\Work\\notes", {"notes"}},
        {"C:\\Work\\*.txt", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list(c.pattern), c.names) << c.pattern;

    SetLastError(0);
    WIN32_FIND_DATAW data{};
    EXPECT_EQ(FindFirstFileW(u"C:\\Work\\*.txt", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(u"C:\\Nowhere\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Sizes, kinds and write times of the entries.
    HANDLE h = FindFirstFileW(u"C:\\Work\\B.LOG", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WString(data.cFileName), u"B.LOG");
    EXPECT_EQ(data.nFileSizeLow, 6u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts steps of 100 nanoseconds, so an hour is 3600 * 10,000,000 = 36,000,000,000.
    // The wide margin allows for small clock differences but still catches a wrong epoch or unit.
    FILETIME longAgo = u64ToFileTime(fileTimeToU64(now) - 36000000000ull); // an hour
    EXPECT_GE(CompareFileTime(&data.ftLastWriteTime, &longAgo), 0);
    EXPECT_TRUE(FindClose(h));
    // The first close ended the search, so the same handle has to be refused now.
    EXPECT_FALSE(FindClose(h));
}

} // namespace
