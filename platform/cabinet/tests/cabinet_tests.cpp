// Cabinets written with FCI and read with FDI, against the gcab tool in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "win/cabinet.h"
#include "win/testing/cabinet_writer.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

using win::testing::CabEntry;
using win::testing::writeCabinet;
using Entry = CabEntry;

// ---- FDI into memory ----
std::map<INT_PTR, std::string>* g_out = nullptr;
// FDI's write callback has no user pointer, so memWrite and notify reach their targets through
// these globals. readCabinet sets them before FDICopy; this one points at the caller's vector, the
// other two at its locals, so they are valid only while that call runs and two reads must not
// overlap.
std::vector<Entry>* g_entries = nullptr;
std::vector<USHORT>* g_attribs = nullptr;

// Handles issued by notify are keys in g_out and collect in memory; others go to the real file
// writer. Returning cb reports the whole block as written, since FDI takes a different count as an
// error.
UINT memWrite(INT_PTR hf, void* pv, UINT cb)
{
    auto it = g_out->find(hf);
    if (it == g_out->end())
        return CabCrtWrite(hf, pv, cb);
    it->second.append(static_cast<char*>(pv), cb);
    return cb;
}

INT_PTR notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n)
{
    if (type == fdintCOPY_FILE) {
        // The map never shrinks during a read, so handles are unique: the first file gets 1000,
        // the second 1001. They stay clear of 0 and -1, which would tell FDI to skip the file or
        // to abort.
        const INT_PTR hf = 1000 + static_cast<INT_PTR>(g_out->size());
        (*g_out)[hf];
        g_entries->push_back(Entry{n->psz1, {}});
        g_attribs->push_back(n->attribs);
        return hf;
    }
    // FDI finishes one file before it announces the next, so the last entry is the one being
    // closed. An empty file gets no data but already has its string, made by the lookup in the
    // copy step.
    if (type == fdintCLOSE_FILE_INFO) {
        g_entries->back().bytes = (*g_out)[n->hf];
        return TRUE;
    }
    return 0;
}

// Expands a cabinet with FDI; the entries in cabinet order.
bool readCabinet(const fs::path& cabinet, std::vector<Entry>& entries, ERF* erfOut = nullptr,
                 std::vector<USHORT>* attribs = nullptr)
{
    std::map<INT_PTR, std::string> out;
    std::vector<USHORT> attr;
    g_out = &out;
    g_entries = &entries;
    g_attribs = &attr;
    ERF erf{};
    HFDI fdi = FDICreate(CabHeapAlloc, CabHeapFree, CabCrtOpen, CabCrtRead, memWrite, CabCrtClose, CabCrtSeek,
                         cpuUNKNOWN, &erf);
    if (!fdi)
        return false;
    // FDI joins folder and name without adding a separator, hence the trailing slash.
    std::string folder = cabinet.parent_path().string() + "/", name = cabinet.filename().string();
    const BOOL ok = FDICopy(fdi, name.data(), folder.data(), 0, notify, nullptr, nullptr);
    if (erfOut)
        *erfOut = erf;
    FDIDestroy(fdi);
    if (attribs)
        *attribs = attr;
    return ok == TRUE;
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A failing command leaves a marker, so comparing with an empty string checks the exit as well
    // as the output. The number is the raw wait status: on Linux, exit code 1 shows as 256.
    const int status = pclose(p);
    if (status != 0)
        out += "\n<exit " + std::to_string(status) + ">";
    return out;
}

// Lines are 26 bytes plus the digits of the counter, added until the text reaches 300000 bytes.
// That spans more than nine cabinet data blocks of 32768 bytes.
std::string bigText()
{
    std::string s;
    for (int i = 0; s.size() < 300000; ++i)
        s += "<line n=\"" + std::to_string(i) + "\">payment</line>\n";
    return s;
}

class CabinetTest : public win::testing::MachineTest {
protected:
    fs::path dir() const { return machineRootPath() / "cab"; }
};

// Tests below index into this list, so the order matters. The explicit length 7 keeps the leading
// zero byte, at which a plain literal would end; the CR LF and 0x1a would expose a text-mode
// conversion.
const std::vector<Entry> kEntries = {
    {"payment.xsd", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>"},
    {"types\\common.xsd", bigText()},
    {"empty.txt", ""},
    {"binary.bin", std::string("\0\x01\xff\xfe\r\n\x1a", 7)},
};

TEST_F(CabinetTest, WrittenCabinetsExpandToTheSameFilesInOrder)
{
    for (TCOMP compression : {tcompTYPE_NONE, tcompTYPE_MSZIP}) {
        SCOPED_TRACE(compression);
        const fs::path cab = dir() / ("c" + std::to_string(compression) + ".cab");
        ASSERT_TRUE(writeCabinet(cab, kEntries, compression, dir() / "scratch"));
        std::vector<Entry> back;
        std::vector<USHORT> attribs;
        ASSERT_TRUE(readCabinet(cab, back, nullptr, &attribs));
        ASSERT_EQ(back.size(), kEntries.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].name, kEntries[i].name);
            EXPECT_EQ(back[i].bytes, kEntries[i].bytes) << kEntries[i].name;
            EXPECT_EQ(attribs[i] & 0x20, 0x20);
        }
        if (compression == tcompTYPE_MSZIP) {
            // The input is over 300000 bytes, so this bound fails if the data was merely stored.
            EXPECT_LT(fs::file_size(cab), 100000u);
        }
    }
}

TEST_F(CabinetTest, IsCabinetAnswersFromTheHeader)
{
    const fs::path cab = dir() / "a.cab";
    ASSERT_TRUE(writeCabinet(cab, kEntries, tcompTYPE_MSZIP, dir() / "scratch"));
    // The signature is right and the 47 bytes exceed the 36-byte fixed header, so the later header
    // fields have to give this file away; short.cab ends inside the signature.
    writeFile(dir() / "text.cab", "MSCF but not really a cabinet header at all....");
    writeFile(dir() / "short.cab", "MSC");
    struct Case {
        fs::path file;
        BOOL expected;
    } cases[] = {{cab, TRUE}, {dir() / "text.cab", FALSE}, {dir() / "short.cab", FALSE}};
    ERF erf{};
    HFDI fdi = FDICreate(CabHeapAlloc, CabHeapFree, CabCrtOpen, CabCrtRead, CabCrtWrite, CabCrtClose, CabCrtSeek,
                         cpuUNKNOWN, &erf);
    ASSERT_NE(fdi, nullptr);
    for (const Case& c : cases) {
        std::string path = c.file.string();
        const INT_PTR hf = CabCrtOpen(path.data(), CRT_O_RDONLY | CRT_O_BINARY, 0);
        ASSERT_NE(hf, -1);
        FDICABINETINFO info{};
        EXPECT_EQ(FDIIsCabinet(fdi, hf, &info), c.expected) << path;
        if (c.expected) {
            EXPECT_EQ(info.cFiles, kEntries.size());
            // This counts compression folders, not directories: the entries share one compression
            // type and one folder, so the types directory adds none.
            EXPECT_EQ(info.cFolders, 1);
            EXPECT_EQ(static_cast<std::uintmax_t>(info.cbCabinet), fs::file_size(cab));
        }
        CabCrtClose(hf);
    }
    FDIDestroy(fdi);
}

TEST_F(CabinetTest, FailuresAreReportedWithTheirCode)
{
    writeFile(dir() / "garbage.cab", std::string(200, 'x'));
    const fs::path good = dir() / "good.cab";
    ASSERT_TRUE(writeCabinet(good, kEntries, tcompTYPE_MSZIP, dir() / "scratch"));
    std::string truncated = readFile(good);
    // Half the file keeps the header intact while the data it describes runs out. Which code that
    // yields depends on where the reader stops, so the table's -1 asks only for some error.
    truncated.resize(truncated.size() / 2);
    writeFile(dir() / "truncated.cab", truncated);
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"missing.cab", FDIERROR_CABINET_NOT_FOUND},
                 {"garbage.cab", FDIERROR_NOT_A_CABINET},
                 {"truncated.cab", -1}};
    for (const Case& c : cases) {
        std::vector<Entry> back;
        ERF erf{};
        EXPECT_FALSE(readCabinet(dir() / c.name, back, &erf)) << c.name;
        EXPECT_TRUE(erf.fError) << c.name;
        if (c.code >= 0) {
            EXPECT_EQ(erf.erfOper, c.code) << c.name;
        } else {
            EXPECT_NE(erf.erfOper, FDIERROR_NONE) << c.name;
        }
    }
}

TEST_F(CabinetTest, EntryNamesThatLeaveTheFolderAreRefused)
{
    // Two dots count only as a whole component, so a..b.xsd passes, while sub/../a is refused even
    // though it would resolve inside the folder. A drive prefix is refused even without a slash
    // after it.
    struct Case {
        const char* name;
        bool inside;
    } cases[] = {{"a.xsd", true},       {"sub\\a.xsd", true},      {"a..b.xsd", true},  {"", false},
                 {"\\a.xsd", false},    {"/etc/passwd", false},    {"C:a.xsd", false},  {"..", false},
                 {"..\\a.xsd", false},  {"sub\\..\\..\\a", false}, {"sub/../a", false}, {"c:\\x", false}};
    for (const Case& c : cases)
        EXPECT_EQ(CabNameStaysInside(c.name), c.inside) << c.name;
    ERF erf{};
    // The source is staged as src0 and does exist, so the open-source error expected here stands
    // for the refused entry name.
    EXPECT_FALSE(writeCabinet(dir() / "bad.cab", {{"..\\evil.xsd", "x"}}, tcompTYPE_NONE, dir() / "scratch", &erf));
    EXPECT_EQ(erf.erfOper, FCIERR_OPEN_SRC);
}

TEST_F(CabinetTest, OurCabinetsAreReadByGcabAndGcabsByOurs)
{
#ifndef ZORVAK_GCAB_TOOL
    GTEST_SKIP() << "the gcab tool is not installed";
#else
    const std::string gcab = ZORVAK_GCAB_TOOL;
    const fs::path ours = dir() / "ours.cab";
    ASSERT_TRUE(writeCabinet(ours, kEntries, tcompTYPE_MSZIP, dir() / "scratch"));
    const std::string listing = run(gcab + " --list " + ours.string());
    for (const Entry& e : kEntries)
        EXPECT_NE(listing.find(e.name + "\n"), std::string::npos) << listing;
    const fs::path out = dir() / "gcab-out";
    fs::create_directories(out);
    // gcab is expected to print nothing on success, and run adds a marker on failure, so this one
    // comparison covers both.
    ASSERT_EQ(run(gcab + " --extract --directory " + out.string() + " " + ours.string()), "");
    EXPECT_EQ(readFile(out / "payment.xsd"), kEntries[0].bytes);
    EXPECT_EQ(readFile(out / "types" / "common.xsd"), kEntries[1].bytes);
    EXPECT_EQ(readFile(out / "binary.bin"), kEntries[3].bytes);

    // gcab writes one, compressed and not
    const fs::path in = dir() / "gcab-in";
    writeFile(in / "one.xsd", kEntries[0].bytes);
    writeFile(in / "two.xml", kEntries[1].bytes);
    for (const char* flag : {"", "--zip "}) {
        const fs::path theirs = dir() / (std::string("theirs") + (*flag ? "z" : "") + ".cab");
        // Changing into the folder first lets gcab be given bare names, which the checks below
        // expect back.
        ASSERT_EQ(run("cd " + in.string() + " && " + gcab + " --create " + flag + theirs.string() + " one.xsd two.xml"),
                  "");
        std::vector<Entry> back;
        ASSERT_TRUE(readCabinet(theirs, back)) << flag;
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].name, "one.xsd");
        EXPECT_EQ(back[0].bytes, kEntries[0].bytes);
        EXPECT_EQ(back[1].name, "two.xml");
        EXPECT_EQ(back[1].bytes, kEntries[1].bytes);
    }
#endif
}

TEST_F(CabinetTest, DataAppendedAfterTheCabinetIsIgnored)
{
    // signed cabinets carry their signature after the cabinet's own bytes
    const fs::path cab = dir() / "tail.cab";
    ASSERT_TRUE(writeCabinet(cab, kEntries, tcompTYPE_MSZIP, dir() / "scratch"));
    // Append mode leaves the cabinet's bytes as they are, so the size in its header still excludes
    // these 3000 bytes. The read must go by that header and not by the file's length.
    std::ofstream(cab, std::ios::binary | std::ios::app) << std::string(3000, '\x5a');
    std::vector<Entry> back;
    ASSERT_TRUE(readCabinet(cab, back));
    ASSERT_EQ(back.size(), kEntries.size());
    EXPECT_EQ(back[1].bytes, kEntries[1].bytes);
}

} // namespace
