// Schema cabinets expanded into memory and into a folder: entry names, first bytes, codes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "schema_cabinets.h"
#include "win/testing/cabinet_writer.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using win::testing::writeCabinet;

namespace {

// Binary mode and iterators keep zero bytes, which a cabinet is full of.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Each test gets a fresh cabinet with two ordinary entries and two whose names point outside the
// target folder.
class SchemaCabinet : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        dir = machineRootPath() / "cabs";
        fs::create_directories(dir);
        // "xx\\escape.xsd" becomes "..\\escape.xsd" in the cabinet's bytes (names are not checksummed)
        cab = dir / "schemas.cab";
        // The writer gets harmless names of the same length as the hostile ones, which are patched
        // in afterwards. Stored uncompressed.
        ASSERT_TRUE(writeCabinet(cab,
                                 {{"main.xsd", "<main/>"},
                                  {"xx\\escape.xsd", "<escape/>"},
                                  {"sub\\types.xsd", "<types/>"},
                                  {"xxxxxxxxxxxxxxxxxx", "<absolute/>"}},
                                 win::tcompTYPE_NONE, dir / "scratch"));
        std::string bytes = readAll(cab);
        // Two characters for two, so no offset in the cabinet moves.
        bytes.replace(bytes.find("xx\\escape.xsd"), 2, "..");
        // The path has 17 characters and its null makes 18, the length of the placeholder. The
        // explicit count is needed, as the string would otherwise end before that null.
        bytes.replace(bytes.find("xxxxxxxxxxxxxxxxxx"), 18, std::string("/tmp/absolute.xsd\0", 18));
        writeAll(cab, bytes);
    }
    fs::path dir, cab;
};


TEST_F(SchemaCabinet, NamesThatLeaveTheFolderAreNotTaken)
{
    std::vector<qel::SchemaSource> sources;
    ASSERT_EQ(qel::ExpandCabFileInMemory(cab.c_str(), sources), 0);
    // Four entries went in and two come out: the others are left out and the expansion still
    // succeeds. The check has to stop the test, since the elements are used next.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].name, "main.xsd");
    EXPECT_EQ(std::string(sources[0].bytes->begin(), sources[0].bytes->end()), "<main/>");
    EXPECT_EQ(sources[1].name, "sub\\types.xsd");

    // Two levels that do not exist yet. An entry "..\\escape.xsd" that got through would land in
    // "out", which is looked at below.
    const fs::path target = dir / "out" / "deep";
    std::vector<std::string> written;
    ASSERT_EQ(qel::extractCabToFolder(cab.c_str(), target.c_str(), &written), 0);
    EXPECT_EQ(readAll(target / "main.xsd"), "<main/>");
    // The backslash in the entry's name has become a folder level, while the in-memory name above
    // keeps it.
    EXPECT_EQ(readAll(target / "sub" / "types.xsd"), "<types/>");
    EXPECT_FALSE(fs::exists(dir / "out" / "escape.xsd"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.xsd"));
    // The list names the files written, not the entries left out.
    EXPECT_EQ(written.size(), 2u);
}

TEST_F(SchemaCabinet, AnotherFirstByteIsReadAsTheCabinetsOwnAndTheFileStaysAsItIs)
{
    std::string bytes = readAll(cab);
    // Only the first byte of the signature changes. The two expansions differ here: in memory the
    // cabinet is refused with -22, into a folder it is still taken.
    bytes[0] = 'Z';
    writeAll(cab, bytes);
    std::vector<qel::SchemaSource> sources;
    EXPECT_EQ(qel::ExpandCabFileInMemory(cab.c_str(), sources), -22);
    EXPECT_EQ(qel::extractCabToFolder(cab.c_str(), (dir / "z").c_str(), nullptr), 0);
    EXPECT_EQ(readAll(dir / "z" / "main.xsd"), "<main/>");
    // Compared with the changed bytes: the 'Z' is still there, so the extraction did not repair
    // the file on disk.
    EXPECT_EQ(readAll(cab), bytes);
}

TEST_F(SchemaCabinet, CodesOfTheExpansions)
{
    // Longer than a header, so it is refused for its content and not for being too short.
    writeAll(dir / "text.cab", "not a cabinet at all, just some text long enough for a header");
    std::string truncated = readAll(cab);
    // Losing the last 4 bytes leaves the header intact and the data incomplete, which has its own
    // code, -23.
    writeAll(dir / "cut.cab", truncated.substr(0, truncated.size() - 4));
    // Both expansions run on each row. Only the folder one looks at the target, so the last two
    // rows give 0 in memory and an error for the folder.
    struct Case {
        const char* label;
        const char* cabinet;
        const char* target;
        int memory, folder;
    } const cases[] = {
        {"no cabinet", nullptr, "t", -1, -1},
        {"empty path", "", "t", -3, -3},
        {"missing file", "missing.cab", "t", -4, -4},
        {"not a cabinet", "text.cab", "t", -22, -22},
        {"truncated", "cut.cab", "t", -23, -23},
        {"no target", "schemas.cab", nullptr, 0, -2},
        {"empty target", "schemas.cab", "", 0, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Null has to stay null and empty has to stay empty. Joined to the folder, an empty name
        // would give the folder's own path and test something else.
        std::string path = c.cabinet ? (*c.cabinet ? (dir / c.cabinet).string() : std::string()) : std::string();
        const char* p = c.cabinet ? path.c_str() : nullptr;
        std::vector<qel::SchemaSource> sources;
        EXPECT_EQ(qel::ExpandCabFileInMemory(p, sources), c.memory);
        // The label gives each row a target of its own, so no row sees files of an earlier one.
        std::string target = c.target ? (*c.target ? (dir / "targets" / c.label).string() : std::string()) : std::string();
        EXPECT_EQ(qel::extractCabToFolder(p, c.target ? target.c_str() : nullptr, nullptr), c.folder);
    }
    // A regular file where a folder would be needed: the target below it cannot be made, which
    // gives -6.
    writeAll(dir / "file", "x");
    EXPECT_EQ(qel::extractCabToFolder(cab.c_str(), (dir / "file" / "below").c_str(), nullptr), -6);
}

} // namespace
