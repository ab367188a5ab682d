// Reading files without exceptions: error codes of whole-file reads and reads in pieces.
#include <gtest/gtest.h>

#include <fstream>

#include "win/errors.h"
#include "win/file_read.h"
#include "win/testing/private_machine.h"

using namespace win;
namespace fs = std::filesystem;

class FileReads : public win::testing::MachineTest {};

TEST_F(FileReads, WholeFilesAndTheirErrors)
{
    const fs::path dir = machineRootPath();
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "text.txt") << "some text";
    // Both streams are temporaries, closed at the end of their statement, so the content is on
    // disk before the first read.
    std::ofstream(dir / "empty.txt");
    struct Case {
        fs::path path;
        DWORD expected;
        std::string content;
    };
    // A missing last name gives the file error, while a missing folder, or a file used as one,
    // gives the path error.
    const Case cases[] = {
        {dir / "text.txt", ERROR_SUCCESS, "some text"},
        {dir / "empty.txt", ERROR_SUCCESS, ""},
        {dir / "missing.txt", ERROR_FILE_NOT_FOUND, ""},
        {dir / "no folder" / "missing.txt", ERROR_PATH_NOT_FOUND, ""},
        {dir / "text.txt" / "below a file", ERROR_PATH_NOT_FOUND, ""},
        {dir / "folder", ERROR_ACCESS_DENIED, ""},
        {"", ERROR_PATH_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Both targets start filled, so a read must replace what they hold, and a failed one must
        // leave them empty.
        std::string text = "left over";
        EXPECT_EQ(readWholeFile(c.path, text), c.expected);
        EXPECT_EQ(text, c.content);
        std::vector<BYTE> bytes(3);
        EXPECT_EQ(readWholeFile(c.path, bytes), c.expected);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);
    }
    // files that tell no size are read to their end
    std::string cmdline;
    EXPECT_EQ(readWholeFile("/proc/self/cmdline", cmdline), ERROR_SUCCESS);
    EXPECT_FALSE(cmdline.empty());
}

TEST_F(FileReads, PiecesOfAFile)
{
    const fs::path file = machineRootPath() / "pieces.bin";
    std::string content;
    // Rising numbers make the content differ from place to place, so chunks lost, repeated or
    // swapped show up in the comparison.
    for (int i = 0; content.size() < 2500 * 1024; ++i) {
        content += std::to_string(i) + ",";
    }
    std::ofstream(file, std::ios::binary) << content;

    ReadOnlyFile f;
    char byte = 0;
    // Nothing is open yet. The failed open that follows must leave the object usable for the real
    // one.
    EXPECT_EQ(f.readAt(0, &byte, 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.open(machineRootPath()), ERROR_ACCESS_DENIED);
    ASSERT_EQ(f.open(file), ERROR_SUCCESS);
    EXPECT_EQ(f.size(), content.size());

    // a range over several chunks arrives whole and in order
    std::string seen;
    int chunks = 0;
    // Skips 10 bytes at either end: the range starts at 10 and stops at size - 10, so neither
    // bound is the file's own.
    EXPECT_EQ(f.readRange(10, content.size() - 20,
                          [&](const BYTE* data, std::size_t size) {
                              seen.append(reinterpret_cast<const char*>(data), size);
                              ++chunks;
                              return true;
                          }),
              ERROR_SUCCESS);
    EXPECT_EQ(seen, content.substr(10, content.size() - 20));
    EXPECT_GT(chunks, 1);

    // A callback that returns false ends the read, and the caller sees that as an error code, not
    // as success.
    EXPECT_EQ(f.readRange(0, content.size(), [](const BYTE*, std::size_t) { return false; }),
              ERROR_OPERATION_ABORTED);
    // Eight zeroed bytes, of which the first read fills four, so the text stays terminated for the
    // comparison.
    char tail[8] = {};
    EXPECT_EQ(f.readAt(content.size() - 4, tail, 4), ERROR_SUCCESS);
    EXPECT_EQ(std::string(tail), content.substr(content.size() - 4));
    // Eight bytes are asked for where four are left: the result is the end-of-file error, not a
    // short success.
    EXPECT_EQ(f.readAt(content.size() - 4, tail, 8), ERROR_HANDLE_EOF);
    EXPECT_EQ(f.readRange(content.size() - 4, 8, [](const BYTE*, std::size_t) { return true; }), ERROR_HANDLE_EOF);
}
