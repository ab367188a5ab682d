// Tar archives and gzip: our block layout, hostile received archives, and GNU tar both ways.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "packaging.h"
#include "testbed/services/document_server.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using testbed::services::TarEntry;

// A file that can't be opened reads as an empty string, so where it matters whether the file is
// there, the tests ask fs::exists as well. Binary mode keeps the bytes as they are.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream is closed at the end of the statement, so the data is on disk before the
// next call reads it. An existing file is replaced. The parent folder must exist, since a failed
// open is not reported.
void writeAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The bytes depend on the position, the 512-byte block and the seed. 512 * 131 is a multiple of
// 256, so without the i >> 9 term each block would repeat the one before, and a lost or swapped
// block would go unseen. With seed 1, byte 0 is 7 and byte 512 is 8.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// The command goes through the shell, and 0 means that it succeeded. Callers put paths in single
// quotes, so a path must not contain one itself.
int run(const std::string& command) { return std::system(command.c_str()); }

// Gives each test a "pack" folder under the machine root: sources go to "in", received files to
// "out", and the archives lie directly in dir. HostileEntryNamesStayInsideTheFolder relies on this
// when it skips files whose parent is dir.
class PackagingTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        dir = machineRootPath() / "pack";
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
    }
    fs::path dir;
};

// Reads the first header at its fixed offsets: name at 0, size at 124, checksum at 148 and magic
// at 257. The total length shows how the end of the archive is padded.
TEST_F(PackagingTest, ArchiveBlocksNamesAndSizesFollowTheLayout)
{
    // The length is one header block, the data rounded up to 512, one zero block, and then padding
    // to a multiple of 20 blocks. With 18 data blocks that is 1 + 18 + 1 = 20 blocks, or 10240
    // bytes; with 19 it is 21, so the archive grows to 40 blocks, or 20480 bytes.
    struct Case {
        const char* label;
        std::vector<size_t> sizes;
        size_t archiveBytes;
    } const cases[] = {
        {"one file of 1,000 bytes: header, two data blocks, zero block, padding", {1000}, 10240},
        {"empty file: header only", {0}, 10240},
        {"nineteen blocks padded to twenty", {512 * 17}, 10240},
        {"exactly twenty blocks", {512 * 18}, 10240},
        {"one block more spills into a second record", {512 * 19}, 20480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            fs::path p = dir / "in" / ("Report" + std::to_string(i) + ".PDF");
            writeAll(p, pattern(c.sizes[i], unsigned(i)));
            paths.push_back(p.string());
        }
        std::string archive = (dir / "a.tar").string();
        ASSERT_EQ(writeTar(archive, paths), 0);
        std::string bytes = readAll(archive);
        EXPECT_EQ(bytes.size(), c.archiveBytes);
        // The source is Report0.PDF, but this form numbers its entries from 1 and doesn't use the
        // source's name. The explicit length 7 brings the closing NUL into the comparison.
        EXPECT_EQ(bytes.substr(0, 7), std::string("file_1\0", 7));
        // The size is eleven octal digits and a NUL. For 1000 bytes that is 00000001750. Taking 12
        // characters from f includes the NUL that snprintf wrote.
        EXPECT_EQ(bytes.substr(124, 12), ([&] {
                      char f[13];
                      std::snprintf(f, sizeof f, "%011zo", c.sizes[0]);
                      return std::string(f, 12);
                  })());
        // This is the GNU form of the magic, with two blanks and a NUL, not the POSIX one.
        EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
        // The checksum is taken as if its own eight bytes, 148 to 155, were blanks: 8 * 32 = 256.
        // The loop therefore leaves them out. The bytes are added as unsigned, because a plain
        // char may be negative.
        unsigned sum = 256;
        for (size_t i = 0; i < 512; ++i)
            if (i < 148 || i >= 156)
                sum += static_cast<unsigned char>(bytes[i]);
        EXPECT_EQ(std::strtoul(bytes.substr(148, 6).c_str(), nullptr, 8), sum);
    }
}

// Names are lowered before they are compared, so Report.PDF and report.pdf from two folders clash,
// and the second gets its number after the extension: report.pdf1.
TEST_F(PackagingTest, NamedFormMakesBaseNamesUniqueAndEscapesThem)
{
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    writeAll(dir / "a" / "Report.PDF", "1");
    writeAll(dir / "b" / "report.pdf", "2");
    writeAll(dir / "a" / "Jan Report.xml", "3");
    std::vector<std::string> paths = {(dir / "a" / "Report.PDF").string(), (dir / "b" / "report.pdf").string(),
                                      (dir / "a" / "Jan Report.xml").string()};
    std::string archive = (dir / "n.tar").string();
    ASSERT_EQ(writeTarNamed(archive, paths), 0);
    std::vector<std::string> names;
    for (const TarEntry& e : testbed::services::untarGz(readAll(archive)))
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report.pdf1", "jan&#32;report.xml"}));

    // The name has 124 characters and the name field of a tar header holds 100. The source file is
    // created, so a missing source can't be the cause of the -2. The good archive written above
    // stood at the same path and is gone too.
    std::vector<std::string> tooLong = {(dir / "a" / (std::string(120, 'l') + ".txt")).string()};
    writeAll(tooLong[0], "x");
    EXPECT_EQ(writeTarNamed(archive, tooLong), -2);
    EXPECT_FALSE(fs::exists(archive)) << "a failed archive is deleted";
}

TEST_F(PackagingTest, EscapingBothWays)
{
    // These rows hold in both directions: escaping gives the right column and unescaping gives
    // back the left one.
    struct Case {
        const char* label;
        std::string plain;
        std::string escaped;
    } const cases[] = {
        {"blank", "a b", "a&#32;b"},
        {"ampersand", "a&b", "a&#38;b"},
        {"equals sign", "a=b", "a&#61;b"},
        {"double quote", "a\"b", "a&#34;b"},
        {"question mark", "a?b", "a&#63;b"},
        {"tilde", "a~b", "a&#126;b"},
        {"the byte 0x80", "a\x80z", "a&euro;z"},
        {"bytes above 0x80", "caf\xe9\xff", "caf&#233;&#255;"},
        {"plain characters stay", "Report_1.PDF#|;-", "Report_1.PDF#|;-"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(escapeName(c.plain), c.escaped);
        EXPECT_EQ(unescapeName(c.escaped), c.plain);
    }
    // These rows are checked for unescaping only, since escaping would not give the text back:
    // "\x80\x80" becomes "&euro;&euro;", not "&EURO;&Euro;". A reference that can't be resolved to
    // a byte from 1 to 255 is left in the text as it stands.
    struct Reverse {
        const char* label;
        std::string text;
        std::string plain;
    } const reverse[] = {
        {"names without regard to case", "&EURO;&Euro;", "\x80\x80"},
        {"any decimal byte", "&#65;&#9;", "A\t"},
        {"unknown name stays", "&unknown;&amp;", "&unknown;&amp;"},
        {"unterminated stays", "&#65", "&#65"},
        {"out of range stays", "&#256;&#0;", "&#256;&#0;"},
        {"lone ampersand", "a & b;", "a & b;"},
    };
    for (const auto& c : reverse) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(unescapeName(c.text), c.plain);
    }
}

// The list is read as pairs, and the index has one line for each pair. Five items give three
// lines, the last with nothing after its bar.
TEST_F(PackagingTest, IndexedFormEndsWithTheIndexOfPairs)
{
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    writeAll(dir / "a" / "Report.PDF", "1");
    writeAll(dir / "b" / "report.pdf", "22");
    writeAll(dir / "b" / "Content.DAT", "333");
    // An item that starts with "?" names no file on disk here. It still gets an entry and a place
    // in the index, under the name without the mark.
    std::vector<std::string> paths = {(dir / "a" / "Report.PDF").string(), "?Original Name=\xe9.PDF",
                                      (dir / "b" / "report.pdf").string(), (dir / "b" / "Content.DAT").string(),
                                      (dir / "a" / "Report.PDF").string()};
    std::string archive = (dir / "i.tar").string();
    // Counts what lies in the temporary folder, so that a file left behind by a successful or a
    // failed call shows as a difference.
    auto before = [&] {
        size_t n = 0;
        for (auto it = fs::directory_iterator(*findTempFolder()); it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    };
    size_t tempFiles = before();
    ASSERT_EQ(writeTarIndexed(archive, paths), 0);
    // The call rewrites the list in place with the names given, in their original case and
    // unescaped. Content.DAT gets a number although no other source has that name, because
    // content.dat is kept for the index. The same source listed twice gets two names.
    EXPECT_EQ(paths, (std::vector<std::string>{"Report.PDF", "Original Name=\xe9.PDF", "report.pdf1", "Content.DAT1",
                                               "Report.PDF2"}));
    EXPECT_EQ(before(), tempFiles) << "the index's temporary file is deleted";

    std::string listing = dir / "list.txt";
    ASSERT_EQ(run("tar -tf '" + archive + "' > '" + listing + "'"), 0);
    EXPECT_EQ(readAll(listing), "report.pdf\noriginal&#32;name&#61;&#233;.pdf\nreport.pdf1\ncontent.dat1\n"
                                "report.pdf2\ncontent.dat\n");
    std::string index = dir / "index.txt";
    ASSERT_EQ(run("tar -xOf '" + archive + "' content.dat > '" + index + "'"), 0);
    EXPECT_EQ(readAll(index), "report.pdf|original&#32;name&#61;&#233;.pdf\nreport.pdf1|content.dat1\nreport.pdf2|\n");
    // The list as rewritten is enough to build the index again: indexText lowers and escapes the
    // names itself.
    EXPECT_EQ(readAll(index), indexText(paths));
    fs::create_directories(dir / "x");
    // The -m option leaves the files with the time of extraction instead of the times in the
    // headers. The contents show that content.dat1 is the caller's file and not the index.
    ASSERT_EQ(run("tar -mxf '" + archive + "' -C '" + (dir / "x").string() + "' content.dat1 report.pdf1"), 0);
    EXPECT_EQ(readAll(dir / "x" / "content.dat1"), "333");
    EXPECT_EQ(readAll(dir / "x" / "report.pdf1"), "22");

    std::vector<std::string> missing = {(dir / "a" / "gone.txt").string()};
    EXPECT_EQ(writeTarIndexed(archive, missing), -2);
    EXPECT_FALSE(fs::exists(archive)) << "a failed archive is deleted";
    EXPECT_EQ(before(), tempFiles);
}

TEST_F(PackagingTest, HostileEntryNamesStayInsideTheFolder)
{
    // Separators, colons, wildcards and control bytes each become one underscore, and the names
    // "." and ".." lose their dots. Dots inside a longer name stay, so "../y" becomes ".._y".
    // UTF-8 bytes are kept, and 300 characters are cut to 255.
    struct Case {
        std::string stored;
        std::string written;
    } const cases[] = {
        {"..\\x", ".._x"},
        {"../y", ".._y"},
        {"a/b", "a_b"},
        {"/etc/passwd", "_etc_passwd"},
        {"c:d", "c_d"},
        {"..", "__"},
        {".", "_"},
        {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {"line\nfeed\r.txt", "line_feed_.txt"},
        {"esc\x1b[31mred\x7f", "esc_[31mred_"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {std::string(300, 'n'), std::string(255, 'n')},
    };
    // The target lies one level below "out", so an entry that climbed one folder would land in
    // "out", where the walk below looks, and not among the archives in dir, which it skips.
    fs::path folder = dir / "out" / "work";
    fs::create_directories(folder);
    std::vector<TarEntry> entries;
    for (size_t i = 0; i < std::size(cases); ++i)
        entries.push_back({cases[i].stored, "data" + std::to_string(i)});
    writeAll(dir / "hostile.tar.gz", testbed::services::tarGz(entries));
    ASSERT_EQ(gunzipFile((dir / "hostile.tar.gz").string(), (dir / "hostile.tar").string()), 0);

    std::vector<std::string> names;
    ASSERT_EQ(readTar((dir / "hostile.tar").string(), folder.string() + "/", &names), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored.substr(0, 20));
        EXPECT_EQ(names[i], cases[i].written);
        EXPECT_EQ(readAll(folder / cases[i].written), "data" + std::to_string(i));
    }
    // Every file the archive made lies directly in the folder.
    size_t made = 0;
    // The walk starts at the machine root and passes over folders, the two archives in dir and
    // files outside "pack".
    for (const auto& e : fs::recursive_directory_iterator(machineRootPath())) {
        if (e.is_directory() || e.path().parent_path() == dir)
            continue;
        if (e.path().string().find("/pack/") == std::string::npos)
            continue;
        EXPECT_EQ(e.path().parent_path(), folder) << e.path();
        ++made;
    }
    // The count covers what the walk skips: an entry written elsewhere, or over another entry's
    // file, would leave it short.
    EXPECT_EQ(made, std::size(cases));
}

// Here the number goes before the extension, unlike in the names writeTarNamed makes. The first
// free number is taken: report(1).pdf exists, so the new file is report(2).pdf. Without an
// extension it goes at the end, as in notes(1).
TEST_F(PackagingTest, TheKeepingFormNeverOverwrites)
{
    fs::path folder = dir / "out";
    writeAll(folder / "report.pdf", "old");
    writeAll(folder / "report(1).pdf", "old 1");
    writeAll(folder / "notes", "old notes");
    writeAll(dir / "k.tar.gz", testbed::services::tarGz({{"report.pdf", "new"}, {"notes", "new notes"}, {"fresh.txt", "f"}}));
    gunzipFile((dir / "k.tar.gz").string(), (dir / "k.tar").string());
    std::vector<std::string> shown;
    // The lambda captures nothing; the vector it fills comes back to it through the context
    // pointer given to readTarKeepingFiles.
    TarNotice notice = [](const std::string& text, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
    };
    std::vector<std::string> names;
    ASSERT_EQ(readTarKeepingFiles((dir / "k.tar").string(), folder.string(), &names, "%s kept as %s (100%d)", notice,
                                  &shown),
              3);
    EXPECT_EQ(names, (std::vector<std::string>{"report(2).pdf", "notes(1)", "fresh.txt"}));
    EXPECT_EQ(readAll(folder / "report.pdf"), "old");
    EXPECT_EQ(readAll(folder / "report(2).pdf"), "new");
    EXPECT_EQ(readAll(folder / "notes(1)"), "new notes");
    ASSERT_EQ(shown.size(), 2u) << "only for files that were renamed";
    // The first %s takes the name from the archive and the second the full path written. The %d
    // stays as text, so the caller's format is not handed to a printf function as it is.
    EXPECT_EQ(shown[0], "report.pdf kept as " + (folder / "report(2).pdf").string() + " (100%d)");
}

// The entry has the name of a link already in the folder. Writing through it would change
// outside.txt, so the call must fail and the target keep its text.
TEST_F(PackagingTest, ReceivedFilesDoNotFollowLinksOutOfTheFolder)
{
    fs::path folder = dir / "out";
    writeAll(dir / "outside.txt", "keep");
    fs::create_symlink(dir / "outside.txt", folder / "link");
    writeAll(dir / "l.tar.gz", testbed::services::tarGz({{"link", "overwritten"}}));
    gunzipFile((dir / "l.tar.gz").string(), (dir / "l.tar").string());
    EXPECT_EQ(readTar((dir / "l.tar").string(), folder.string(), nullptr), -2);
    EXPECT_EQ(readAll(dir / "outside.txt"), "keep");
}

TEST_F(PackagingTest, ArchiveEndsAndBrokenEntries)
{
    fs::path folder = dir / "out";
    std::string zeros(10240, '\0');
    writeAll(dir / "empty.tar", zeros);
    EXPECT_EQ(readTar((dir / "empty.tar").string(), folder.string(), nullptr), 0);

    std::string header(512, '\0');
    // One byte in the size field keeps the block from being all zeros, which would be taken for
    // the end of the archive. The name is still empty, and that gives -5.
    header[124] = '1'; // an entry without a name
    writeAll(dir / "noname.tar", header + zeros);
    EXPECT_EQ(readTar((dir / "noname.tar").string(), folder.string(), nullptr), -5);

    std::string truncated = readAll(dir / "empty.tar");
    std::string tar;
    gunzipFile("", "");
    writeAll(dir / "t.tar.gz", testbed::services::tarGz({{"big", pattern(5000, 1)}}));
    gunzipFile((dir / "t.tar.gz").string(), (dir / "t.tar").string());
    // Keeps the header, which announces 5000 bytes, and only 1024 bytes of data.
    tar = readAll(dir / "t.tar").substr(0, 512 + 1024);
    writeAll(dir / "short.tar", tar);
    EXPECT_EQ(readTar((dir / "short.tar").string(), folder.string(), nullptr), -2);
    EXPECT_FALSE(fs::exists(folder / "big")) << "a file cut short is deleted";
    EXPECT_EQ(readTar((dir / "missing.tar").string(), folder.string(), nullptr), -1);
}

// The two directions treat a missing source differently: gunzipFile answers 0 and makes an empty
// target, while gzipFile answers 1. Empty names give -1, and a target in a folder that doesn't
// exist gives -2.
TEST_F(PackagingTest, GzipOfNonGzipCopiesThroughAndMissingSourcesAnswerAsDocumented)
{
    writeAll(dir / "plain.txt", "not compressed");
    ASSERT_EQ(gunzipFile((dir / "plain.txt").string(), (dir / "copy.txt").string()), 0);
    EXPECT_EQ(readAll(dir / "copy.txt"), "not compressed");
    EXPECT_EQ(gunzipFile((dir / "missing").string(), (dir / "empty.txt").string()), 0);
    EXPECT_EQ(readAll(dir / "empty.txt"), "");
    EXPECT_EQ(gzipFile((dir / "missing").string(), (dir / "x.gz").string()), 1);
    EXPECT_EQ(gzipFile("", ""), -1);
    EXPECT_EQ(gzipFile((dir / "plain.txt").string(), (dir / "no" / "such" / "x.gz").string()), -2);
}

// A compressed archive is taken only whole: a stream cut short, damaged or expanding past the
// caller's bound fails and leaves no target.
TEST_F(PackagingTest, GunzipTakesOnlyWholeStreamsWithinTheirBound)
{
    const std::vector<TarEntry> entries = {{"first", "1"}, {"second", pattern(20000, 2)}};
    const std::string whole = testbed::services::tarGz(entries);
    std::string badCheck = whole;
    // A gzip stream ends with four bytes of CRC and four of length. The sixth byte from the end
    // belongs to the CRC, so the data and the length still agree and only the check value is
    // wrong.
    badCheck[whole.size() - 6] ^= 1;
    // The bound counts unpacked bytes and is inclusive. The entries take 2 + 41 = 43 blocks, and
    // with the end of the archive they are padded to 60, or 30720 bytes. That bound passes, and
    // 30719 gives -3.
    struct Case {
        const char* label;
        std::string data;
        std::uint64_t bound;
        int result;
    } const cases[] = {
        {"whole", whole, UINT64_MAX, 0},
        {"whole, exactly at the bound", whole, 30720, 0},
        {"without its 8-byte trailer", whole.substr(0, whole.size() - 8), UINT64_MAX, -2},
        {"without the last byte of its trailer", whole.substr(0, whole.size() - 1), UINT64_MAX, -2},
        {"cut cleanly after a whole entry", testbed::services::tarGzCutAfter(entries, 1), UINT64_MAX, -2},
        {"bad check value", badCheck, UINT64_MAX, -2},
        {"one byte past the bound", whole, 30719, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeAll(dir / "in.tar.gz", c.data);
        // The target of the case before must go first, or the check for a file left after a
        // failure would see that one.
        fs::remove(dir / "out.tar");
        EXPECT_EQ(gunzipFile((dir / "in.tar.gz").string(), (dir / "out.tar").string(), c.bound), c.result);
        EXPECT_EQ(fs::exists(dir / "out.tar"), c.result == 0);
    }
}

// A failing entry takes back the files of the entries before it.
TEST_F(PackagingTest, AFailingEntryLeavesNothingOfTheArchive)
{
    fs::path folder = dir / "out";
    writeAll(folder / "mine.txt", "the caller's own");
    std::string zeros(10240, '\0');
    std::string noName(512, '\0');
    noName[124] = '1';
    writeAll(dir / "t.tar.gz", testbed::services::tarGz({{"a.txt", "a"}, {"b.txt", pattern(3000, 1)}}));
    ASSERT_EQ(gunzipFile((dir / "t.tar.gz").string(), (dir / "t.tar").string()), 0);
    const std::string tar = readAll(dir / "t.tar");
    // This ends exactly after the second entry: a header and one block for a.txt, a header and six
    // blocks for the 3000 bytes of b.txt. Both files are complete when the fault comes.
    const std::string twoEntries = tar.substr(0, 512 + 512 + 512 + 3072);
    struct Case {
        const char* label;
        std::string archive;
        int result;
    } const cases[] = {
        {"an entry without a name", twoEntries + noName + zeros, -5},
        {"an entry cut short", twoEntries + tar.substr(0, 512) + std::string(100, 'x'), -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeAll(dir / "bad.tar", c.archive);
        std::vector<std::string> names = {"untouched"};
        EXPECT_EQ(readTar((dir / "bad.tar").string(), folder.string(), &names), c.result);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
    }
}

// Entries named as files already in the folder replace them only once the whole archive has
// been read: a failure further on leaves those files as they were, and nothing of the private
// folder the archive was unpacked into.
TEST_F(PackagingTest, ReceivedFilesReplaceOnlyOnceTheWholeArchiveIsRead)
{
    fs::path folder = dir / "out";
    writeAll(folder / "mine.txt", "the caller's own");
    writeAll(dir / "outside.txt", "outside");
    fs::create_symlink(dir / "outside.txt", folder / "link");
    // One sorted line for each name, since the order of a directory walk is not fixed. A link is
    // shown as such and not read, which tells it from a regular file that has replaced it.
    auto listing = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string() + "=" + (e.is_symlink() ? "link" : readAll(e.path())));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = listing();
    const std::string whole = testbed::services::tarArchive({{"mine.txt", "received"}, {"b.txt", pattern(3000, 1)}});
    struct Case {
        const char* label;
        std::string archive;
        int result;
    } const cases[] = {
        {"an entry cut short", whole.substr(0, 512 + 512 + 512 + 1000), -2},
        {"an entry named as a link", testbed::services::tarArchive({{"mine.txt", "received"}, {"link", "x"}}), -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeAll(folder / "mine.txt", "the caller's own"); // again, so each case shows its own fault
        writeAll(dir / "bad.tar", c.archive);
        EXPECT_EQ(readTar((dir / "bad.tar").string(), folder.string(), nullptr), c.result);
        EXPECT_EQ(listing(), before);
        // The listing doesn't show what a link points to, so the file behind it is checked by
        // itself.
        EXPECT_EQ(readAll(dir / "outside.txt"), "outside");
    }

    SCOPED_TRACE("the whole archive, a name twice: the later entry is the file");
    writeAll(dir / "good.tar", testbed::services::tarArchive({{"mine.txt", "first"}, {"new.txt", "n"}, {"mine.txt", "received"}}));
    std::vector<std::string> names;
    // A repeated name counts each time, in the result and in names, though only one file comes of
    // it.
    ASSERT_EQ(readTar((dir / "good.tar").string(), folder.string(), &names), 3);
    EXPECT_EQ(names, (std::vector<std::string>{"mine.txt", "new.txt", "mine.txt"}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"link=link", "mine.txt=received", "new.txt=n"}));
}

TEST_F(PackagingTest, GnuTarReadsOursAndWeReadGnuTars)
{
    // The sizes lie on and around block borders: 511 needs one byte of padding and 512 none; 61440
    // is 120 whole blocks and 61441 starts another.
    const std::vector<size_t> sizes = {0, 1, 511, 512, 61440, 61441, 300000};
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); ++i) {
        fs::path p = dir / "in" / ("f" + std::to_string(i) + ".bin");
        writeAll(p, pattern(sizes[i], unsigned(i)));
        paths.push_back(p.string());
    }
    // Ours, read by GNU tar.
    std::string tar = (dir / "ours.tar").string();
    ASSERT_EQ(writeTar(tar, paths), 0);
    ASSERT_EQ(gzipFile(tar, tar + ".gz"), 0);
    fs::create_directories(dir / "gnu");
    ASSERT_EQ(run("tar -xzf '" + tar + ".gz' -C '" + (dir / "gnu").string() + "'"), 0);
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(readAll(dir / "gnu" / ("file_" + std::to_string(i + 1))), readAll(paths[i])) << i;

    // GNU tar's (with a long name), read by us.
    std::string longName = std::string(150, 'q') + ".dat";
    writeAll(dir / "in" / longName, "long");
    // Changing into the folder first lets the shell expand the star to bare names, so the entries
    // carry no folder part and come out under the names of their sources.
    ASSERT_EQ(run("cd '" + (dir / "in").string() + "' && tar -czf ../gnu.tar.gz *"), 0);
    ASSERT_EQ(gunzipFile((dir / "gnu.tar.gz").string(), (dir / "gnu.tar").string()), 0);
    std::vector<std::string> names;
    ASSERT_EQ(readTar((dir / "gnu.tar").string(), (dir / "out").string(), &names), int(sizes.size() + 1));
    for (const std::string& name : names)
        EXPECT_EQ(readAll(dir / "out" / name), readAll(dir / "in" / name)) << name;
}

} // namespace
} // namespace qel
