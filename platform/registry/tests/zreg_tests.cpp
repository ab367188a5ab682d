// zreg as people and scripts run it: output, messages, exit codes, .reg files.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "run_process.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace win::testing {
namespace {

namespace fs = std::filesystem;

// Compared with the complete error stream, final newline included, so a change to this wording in
// commands.cpp has to be made here as well.
const char* const kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
const char* const kDone = "The operation completed successfully.\n";

// Runs the built program as a child process and reads the registry back from the test process.
// What a command stored is thus checked on its own, apart from what zreg prints about it.
class ZregTest : public MachineTest {
protected:
    // With input left empty, a question from zreg meets the end of its input, which confirm()
    // counts as a no. The env entries are NAME=value strings, as the elevation test uses them.
    ProcessResult zreg(std::vector<std::string> args, const std::string& input = {},
                       const std::vector<std::string>& env = {})
    {
        return runProcess(ZREG_PATH, args, input, env);
    }
    // Demands exactly the success line, so a command that stops to ask a question fails here too;
    // pass /f or /y where one could come up. ASSERT_EQ leaves only this helper, so after a failure
    // the calling test still runs on.
    void ok(std::vector<std::string> args)
    {
        auto r = zreg(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, kDone);
    }
    fs::path file(const char* name) { return machineRootPath() / name; }
    // Reads in binary mode, since exported scripts are UTF-16 and are compared byte for byte.
    static std::string slurp(const fs::path& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before zreg is started on it. An earlier file of that name is replaced.
    static void spit(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(ZregTest, QueryPrintsKeysValuesAndSubKeysLikeReg)
{
    // No /t here, so the type falls back to REG_SZ. The data ends in a backslash, which must come
    // back from the query just as it was typed.
    ok({"add", "HKLM\\Software\\Zorvak\\KRN", "/v", "LogDir", "/d", "C:\\Logs\\"});
    ok({"add", "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN", "/v", "LogLevel", "/t", "REG_DWORD", "/d", "2"});
    // Without /v or /ve the command only creates the key, which leaves Readers with no values.
    ok({"add", "HKLM\\Software\\Zorvak\\KRN\\Readers"});

    // Sub-keys are listed by path only, after the blank line that closes the values; it takes /s
    // to go into them.
    auto r = zreg({"query", "HKLM\\Software\\Zorvak\\KRN"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN\n"
                     "    LogDir    REG_SZ    C:\\Logs\\\n"
                     "    LogLevel    REG_DWORD    0x2\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN\\Readers\n");

    // The path is echoed as typed, with just the root spelled out, while the value name comes from
    // the registry: LOGLEVEL finds and prints LogLevel.
    r = zreg({"query", "hklm\\software\\zorvak\\krn", "/v", "LOGLEVEL"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\software\\zorvak\\krn\n    LogLevel    REG_DWORD    0x2\n\n");

    // Zorvak and Readers hold no values and still get their heading, because a search without a
    // value name prints the keys it reaches whether or not they are empty.
    r = zreg({"query", "HKLM\\Software\\Zorvak", "/s"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Zorvak\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN\n"
                     "    LogDir    REG_SZ    C:\\Logs\\\n"
                     "    LogLevel    REG_DWORD    0x2\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN\\Readers\n"
                     "\n");

    // An unset default value is an answer and not an error, unlike the missing named value in the
    // loop below.
    r = zreg({"query", "HKLM\\Software\\Zorvak\\KRN", "/ve"});
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\Zorvak\\KRN\n    (Default)    REG_SZ    (value not set)\n\n");

    // A missing key fails when it is opened and a missing value only after its key was read, yet
    // both must give the same message and leave standard output empty.
    for (std::vector<std::string> missing : {std::vector<std::string>{"query", "HKLM\\Software\\Nope"},
                                             std::vector<std::string>{"query", "HKLM\\Software\\Zorvak\\KRN", "/v",
                                                                      "CSPpath"}}) {
        r = zreg(missing);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kNotFound);
    }
}

TEST_F(ZregTest, AddStoresEachTypeFromItsCommandLineForm)
{
    // One add command and what must come of it: type and data as typed, then the type code and raw
    // bytes in the registry, then the text that query prints.
    struct Case {
        const char* type;
        const char* data;
        DWORD stored;
        std::string bytes;
        const char* shown;
    };
    // Strings with a NUL inside need their length given, or they would end at the first one. The
    // multi-string has 15 units: one, two and three with a NUL each make 4 + 4 + 6, and the
    // closing NUL is one more.
    const Case cases[] = {
        {"REG_SZ", "C:\\Program Files\\Zorvak", REG_SZ, sz(u"C:\\Program Files\\Zorvak"), "C:\\Program Files\\Zorvak"},
        {"REG_EXPAND_SZ", "%ProgramFiles%\\Zorvak", REG_EXPAND_SZ, sz(u"%ProgramFiles%\\Zorvak"),
         "%ProgramFiles%\\Zorvak"},
        {"REG_DWORD", "42", REG_DWORD, dword(42), "0x2a"},
        {"reg_dword", "0xFFFFFFFF", REG_DWORD, dword(0xFFFFFFFF), "0xffffffff"},
        {"REG_QWORD", "0x100000000", REG_QWORD, qword(0x100000000ull), "0x100000000"},
        {"REG_BINARY", "01ab00", REG_BINARY, std::string("\x01\xab\x00", 3), "01AB00"},
        {"REG_MULTI_SZ", "one\\0two\\0three", REG_MULTI_SZ, bytes(std::u16string_view(u"one\0two\0three\0\0", 15)),
         "one\\0two\\0three"},
        {"REG_SZ", "Grüße", REG_SZ, sz(u"Grüße"), "Grüße"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        // The names run from V0 to V7, so a case never reads what an earlier one stored.
        std::string name = "V" + std::to_string(n++);
        ok({"add", "HKCU\\Software\\Zorvak", "/v", name, "/t", c.type, "/d", c.data, "/f"});
        DWORD type = 0;
        EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", utf8ToWide(name).c_str()), c.bytes);
        // The comparison above covers the bytes alone, so the key is opened here to get at the
        // stored type as well.
        Key k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zorvak", 0, KEY_READ, k.put()), ERROR_SUCCESS);
        readW(k, utf8ToWide(name).c_str(), &type);
        EXPECT_EQ(type, c.stored);
        // The type is printed by its table name, so reg_dword typed in small letters is expected
        // back in capitals.
        auto r = zreg({"query", "HKCU\\Software\\Zorvak", "/v", name});
        EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\Software\\Zorvak\n    " + name + "    " +
                             toUpperAscii(c.type) + "    " + c.shown + "\n\n");
    }

    // With /s the separator is the one character given: a#b becomes a, NUL, b, NUL and the closing
    // NUL, 5 units in all.
    ok({"add", "HKCU\\Software\\Zorvak", "/v", "Sep", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b"});
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", u"Sep"), bytes(std::u16string_view(u"a\0b\0\0", 5)));
    ok({"add", "HKCU\\Software\\Zorvak", "/ve", "/d", "default"});
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", nullptr), sz(u"default"));

    // In turn: letters in a decimal number, one more than 32 bits can hold, an odd count of hex
    // digits, a type that is not in the table, and /v with no name after it.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"add", "HKCU\\Software\\Zorvak", "/v", "x", "/t", "REG_DWORD", "/d", "12abc"},
          std::vector<std::string>{"add", "HKCU\\Software\\Zorvak", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
          std::vector<std::string>{"add", "HKCU\\Software\\Zorvak", "/v", "x", "/t", "REG_BINARY", "/d", "abc"},
          std::vector<std::string>{"add", "HKCU\\Software\\Zorvak", "/v", "x", "/t", "REG_WHATEVER"},
          std::vector<std::string>{"add", "HKCU\\Software\\Zorvak", "/v"}}) {
        auto r = zreg(bad);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "ERROR: Invalid syntax.\nType \"ZREG ADD /?\" for usage.\n");
    }
    auto r = zreg({"add", "HKXX\\Software", "/v", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Invalid key name.\nType \"ZREG ADD /?\" for usage.\n");
}

TEST_F(ZregTest, OverwriteAndDeleteAskUnlessForced)
{
    ok({"add", "HKCU\\Software\\Zorvak", "/v", "Level", "/t", "REG_DWORD", "/d", "1"});
    // The answer given as input is not echoed, so the refusal follows the question on the same
    // line.
    auto r = zreg({"add", "HKCU\\Software\\Zorvak", "/v", "Level", "/t", "REG_DWORD", "/d", "2"}, "no\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Value Level exists, overwrite (Yes/No)? The operation was canceled by the user.\n");
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", u"Level"), dword(1));
    r = zreg({"add", "HKCU\\Software\\Zorvak", "/v", "Level", "/t", "REG_DWORD", "/d", "2"}); // no answer at all
    EXPECT_EQ(r.exitCode, 1);
    r = zreg({"add", "HKCU\\Software\\Zorvak", "/v", "Level", "/t", "REG_DWORD", "/d", "3"}, "yes\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", u"Level"), dword(3));

    // Sets up a sub-key and a second value, so that deleting one value, all values and the whole
    // key can be told apart below.
    ok({"add", "HKCU\\Software\\Zorvak\\Sub\\Deeper", "/v", "x", "/d", "y"});
    ok({"add", "HKCU\\Software\\Zorvak", "/v", "Other", "/d", "z"});
    r = zreg({"delete", "HKCU\\Software\\Zorvak", "/v", "Level"}, "y\n");
    EXPECT_EQ(r.out, "Delete the registry value Level (Yes/No)? The operation completed successfully.\n");
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", u"Level"), "<missing>");
    // /f drops the question but not the check that the value exists.
    r = zreg({"delete", "HKCU\\Software\\Zorvak", "/v", "Level", "/f"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kNotFound);

    ok({"delete", "HKCU\\Software\\Zorvak", "/va", "/f"});
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak", u"Other"), "<missing>");
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\Sub\\Deeper")) << "/va keeps the sub-keys";

    r = zreg({"delete", "HKCU\\Software\\Zorvak"}, "n\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak"));
    // Sub\Deeper is still there after /va, so this also covers deleting a key that has sub-keys.
    ok({"delete", "HKCU\\Software\\Zorvak", "/f"});
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak"));
    r = zreg({"delete", "HKCU\\Software\\Zorvak", "/f"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kNotFound);
}

TEST_F(ZregTest, ViewsAndElevationReachZreg)
{
    // A value written with /reg:32 is looked for at its place below Wow6432Node. The two queries
    // then use one and the same path and must differ in outcome by the view alone.
    ok({"add", "HKLM\\Software\\Zorvak", "/v", "Bits", "/t", "REG_DWORD", "/d", "32", "/reg:32"});
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Zorvak", u"Bits"), dword(32));
    EXPECT_EQ(zreg({"query", "HKLM\\Software\\Zorvak", "/v", "Bits", "/reg:64"}).exitCode, 1);
    EXPECT_EQ(zreg({"query", "HKLM\\Software\\Zorvak", "/v", "Bits", "/reg:32"}).exitCode, 0);

    // The child runs as a process without elevation here, which may not write below HKLM.
    auto r = zreg({"add", "HKLM\\Software\\Zorvak", "/v", "x", "/d", "y"}, {}, {"ZORVAK_ELEVATED=0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
    // With virtualization on as well, the same write succeeds but lands in the user's
    // VirtualStore, so it is read back under HKCU.
    r = zreg({"add", "HKLM\\Software\\Zorvak", "/v", "x", "/d", "y"}, {},
             {"ZORVAK_ELEVATED=0", "ZORVAK_VIRTUALIZATION=1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Classes\\VirtualStore\\MACHINE\\Software\\Zorvak", u"x"),
              sz(u"y"));
}

// Every type, odd texts and names survive export and import unchanged.
TEST_F(ZregTest, ExportAndImportRoundTripEveryType)
{
    struct Item {
        const char16_t* name;
        DWORD type;
        std::string value;
    };
    // Chosen for what is hard to hold in a script: quotes, backslashes and a semicolon inside
    // text, line breaks in a name and in a value, a string without its closing NUL, a REG_DWORD of
    // two bytes, empty data and data too long for one line.
    const Item items[] = {
        {u"", REG_SZ, sz(u"default value")},
        {u"Text", REG_SZ, sz(u"C:\\Path \"quoted\" ; not a comment")},
        {u"Name \"with\" \\ marks", REG_SZ, sz(u"")},
        {u"Ünïcode €", REG_SZ, sz(u"Grüße Ω")},
        {u"NoTerminator", REG_SZ, bytes(u"open")},
        {u"LineBreak", REG_SZ, sz(u"two\r\nlines")},
        {u"Expand", REG_EXPAND_SZ, sz(u"%SystemRoot%\\System32")},
        {u"Binary", REG_BINARY, std::string("\x00\x01\x7f\x80\xff", 5)},
        {u"LongBinary", REG_BINARY, std::string(300, '\xab')},
        {u"EmptyBinary", REG_BINARY, std::string()},
        {u"Dword", REG_DWORD, dword(0xdeadbeef)},
        {u"ShortDword", REG_DWORD, std::string("\x01\x02", 2)},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x2a", 4)},
        {u"Multi", REG_MULTI_SZ, bytes(std::u16string_view(u"one\0two\0\0", 9))},
        {u"Qword", REG_QWORD, qword(0x0123456789abcdefull)},
        {u"None", REG_NONE, std::string()},
        {u"Link", REG_LINK, bytes(u"\\Registry\\Machine")},
        {u"Name\r\nwith\nline breaks\\n", REG_SZ, sz(u"broken name")},
    };
    {
        Key k, sub;
        create(k, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Round");
        for (const auto& item : items)
            ASSERT_EQ(setW(k, item.name, item.type, item.value), ERROR_SUCCESS);
        // Child [1] puts a closing bracket inside the section header, which must not end the
        // header when the script is read.
        create(sub, k, u"Child [1]\\Grand Child");
        ASSERT_EQ(setW(sub, u"Deep", REG_DWORD, dword(7)), ERROR_SUCCESS);
    }
    auto exported = file("round.reg");
    ok({"export", "HKLM\\Software\\Zorvak\\Round", exported.string()});
    std::string raw = slurp(exported);
    ASSERT_GE(raw.size(), 2u);
    // FF FE marks UTF-16 with the low byte first. The two bytes are left out when the rest is
    // turned into text.
    EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
    std::string text = wideToUtf8(WStringView(reinterpret_cast<const char16_t*>(raw.data() + 2), (raw.size() - 2) / 2));
    // A result of 0 from rfind with position 0 means that the text starts this way, so the default
    // value has to be the first one under its key.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Zorvak\\Round]\r\n"
                         "@=\"default value\"\r\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"Text\"=\"C:\\\\Path \\\"quoted\\\" ; not a comment\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Dword\"=dword:deadbeef\r\n"), std::string::npos);
    // Numbers of 64 bits are written as bytes, lowest first, so 0123456789abcdef starts with ef
    // and ends with 01.
    EXPECT_NE(text.find("\"Qword\"=hex(b):ef,cd,ab,89,67,45,23,01\r\n"), std::string::npos);
    // A quoted text would gain a closing NUL on import, so a string stored without one has to be
    // written as its bytes, here the 8 bytes of "open".
    EXPECT_NE(text.find("\"NoTerminator\"=hex(1):6f,00,70,00,65,00,6e,00\r\n"), std::string::npos);
    EXPECT_NE(text.find(",\\\r\n  ab,"), std::string::npos) << "long data continues on the next line";
    EXPECT_NE(text.find("\"Name\\r\\nwith\\nline breaks\\\\n\"=\"broken name\"\r\n"), std::string::npos) << text;
    // Goes from one CR LF to the next; the limit counts the bytes of the UTF-8 text without the
    // line end.
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);

    // The key is deleted first, so what is found afterwards can only have come from the script.
    ok({"delete", "HKLM\\Software\\Zorvak\\Round", "/f"});
    ok({"import", exported.string()});
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Round", 0, KEY_READ, k.put()), ERROR_SUCCESS);
    for (const auto& item : items) {
        SCOPED_TRACE(wideToUtf8(item.name));
        DWORD type = 0;
        EXPECT_EQ(readW(k, item.name, &type), item.value);
        EXPECT_EQ(type, item.type);
    }
    // The loop above shows that each item is there; the count shows that the import added nothing
    // else, such as a piece of a broken name.
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, std::size(items));
    EXPECT_EQ(readPath(k, u"Child [1]\\Grand Child", u"Deep"), dword(7));

    // Export asks before replacing a file, /y does not.
    auto r = zreg({"export", "HKLM\\Software\\Zorvak\\Round", exported.string()}, "n\n");
    EXPECT_EQ(r.exitCode, 1);
    // Exporting what was imported must give the bytes of the first export. This also catches a
    // difference that the item checks do not look at, such as the order of the values.
    ok({"export", "HKLM\\Software\\Zorvak\\Round", exported.string(), "/y"});
    EXPECT_EQ(slurp(exported), raw);
}

TEST_F(ZregTest, ImportReadsUtf8AndRegedit4ScriptsWithDeletionsAndContinuations)
{
    {
        Key k;
        // Old has a child, so its deletion line must take a whole tree. Keep holds one value that
        // the script deletes and one that it does not mention.
        create(k, HKEY_CURRENT_USER, u"Software\\Zorvak\\Old\\Child");
        create(k, HKEY_CURRENT_USER, u"Software\\Zorvak\\Keep");
        ASSERT_EQ(setW(k, u"Gone", REG_SZ, sz(u"x")), ERROR_SUCCESS);
        ASSERT_EQ(setW(k, u"Stays", REG_SZ, sz(u"y")), ERROR_SUCCESS);
    }
    auto utf8 = file("utf8.reg");
    // Mixes a UTF-8 mark, a comment, both kinds of deletion, data continued after a backslash,
    // lines ending in CR LF and in LF, and a short root name.
    spit(utf8, "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
               "\r\n"
               "; a comment\r\n"
               "[-HKEY_CURRENT_USER\\Software\\Zorvak\\Old]\r\n"
               "\r\n"
               "[HKEY_CURRENT_USER\\Software\\Zorvak\\Keep]\r\n"
               "\"Gone\"=-\r\n"
               "\"Path\"=\"C:\\\\Zorvak\\\\\"\r\n"
               "\"Größe\"=dword:0000002A\r\n"
               "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
               "\"Multi\"=hex(7):61,00,00,00,\\\r\n"
               "  62,00,00,00,\\\r\n"
               "  00,00\r\n"
               "@=\"default\"\n"
               "\n"
               "[HKCU\\Software\\Zorvak\\Short]\n"
               "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n");
    ok({"import", utf8.string()});
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\Old"));
    Key keep;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Keep", 0, KEY_READ, keep.put()), ERROR_SUCCESS);
    EXPECT_EQ(readW(keep, u"Gone"), "<missing>");
    EXPECT_EQ(readW(keep, u"Stays"), sz(u"y"));
    EXPECT_EQ(readW(keep, u"Path"), sz(u"C:\\Zorvak\\"));
    // The script wrote the name as Größe, so this lookup needs case to be ignored. Hexadecimal 2A
    // is 42.
    EXPECT_EQ(readW(keep, u"größe"), dword(42));
    DWORD type = 0;
    EXPECT_EQ(readW(keep, u"Exp", &type), sz(u"%A%"));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // The three pieces join into 61 00, 00 00, 62 00, 00 00 and 00 00, which are the five units
    // expected here.
    EXPECT_EQ(readW(keep, u"Multi"), bytes(std::u16string_view(u"a\0b\0\0", 5)));
    EXPECT_EQ(readW(keep, nullptr), sz(u"default"));
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak\\Short", u"Q"), qword(1));

    // REGEDIT4: ANSI text, and hex(2)/hex(7) bytes in the ANSI code page.
    auto old = file("old.reg");
    // E9 and E8 are é and è in code page 1252. The hex(2) bytes stand for one character each in
    // this format, so 25,41,25,00 must be widened to four UTF-16 units.
    spit(old, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Zorvak\\Ansi]\r\n"
              "\"Caf\xE9\"=\"cr\xE8me\"\r\n"
              "\"Exp\"=hex(2):25,41,25,00\r\n");
    ok({"import", old.string()});
    Key ansi;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Ansi", 0, KEY_READ, ansi.put()), ERROR_SUCCESS);
    EXPECT_EQ(readW(ansi, u"Café"), sz(u"crème"));
    EXPECT_EQ(readW(ansi, u"Exp"), sz(u"%A%"));
}

TEST_F(ZregTest, ImportOfAFolderIsAnErrorOpeningTheFile)
{
    // The name exists, unlike missing.reg in the next test, and still has to give the same
    // message.
    fs::create_directories(file("folder.reg"));
    auto r = zreg({"import", file("folder.reg").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Error opening the file. There may be a disk or file system error.\n");
}

TEST_F(ZregTest, ImportRejectsWhatIsNotARegistryScript)
{
    auto notScript = file("plain.txt");
    spit(notScript, "just some text\n");
    auto r = zreg({"import", notScript.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: The specified file is not a registry script.\n"
                     "You can only import binary registry files from within the registry editor.\n");

    r = zreg({"import", file("missing.reg").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Error opening the file. There may be a disk or file system error.\n");

    auto broken = file("broken.reg");
    // The header is right and the number is not, so the parser gets into the script before it
    // fails.
    spit(broken, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Zorvak\\B]\n"
                 "\"x\"=dword:xyz\n");
    r = zreg({"import", broken.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Only the start is compared, because the parser's reason follows in brackets.
    EXPECT_EQ(r.err.rfind("ERROR: Error accessing the registry.", 0), 0u) << r.err;
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\B")) << "nothing of a broken script is applied";

    auto unknownRoot = file("root.reg");
    // This script passes the parser. Its second root is refused only while the sections are
    // applied, when First has already been written, so the missing key at the end shows that the
    // transaction was given up.
    spit(unknownRoot, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Zorvak\\First]\n"
                      "\"x\"=\"y\"\n\n[HKEY_NOWHERE\\X]\n\"x\"=\"y\"\n");
    r = zreg({"import", unknownRoot.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Error accessing the registry.\n");
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\First"))
        << "a script that fails on the way is not applied in part";
}

// Texts that a script cannot hold as they stand: nothing is dropped on the way in, nothing is
// written so that it reads back as something else.
TEST_F(ZregTest, ImportTakesEveryLineEndAndRefusesTextAfterAClosingQuote)
{
    const std::string header = "Windows Registry Editor Version 5.00";
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Zorvak\\Quotes]";
    // One value line that is placed between two good ones. The stored text is given without its
    // NUL and is not looked at when the line must be refused.
    struct Case {
        const char* what;
        std::string lineEnd;
        std::string valueLine;
        bool accepted;
        std::u16string stored;
    };
    // Blanks after the closing quote are accepted, while a stray quote, a word or a comment there
    // is refused.
    const Case cases[] = {
        {"CR LF", "\r\n", "\"a\"=\"abc\"", true, u"abc"},
        {"LF", "\n", "\"a\"=\"abc\"", true, u"abc"},
        {"lone CR", "\r", "\"a\"=\"abc\"", true, u"abc"},
        {"blanks after the quote", "\r\n", "\"a\"=\"abc\"  \t", true, u"abc"},
        {"escaped quote", "\r\n", "\"a\"=\"abc\\\"def\"", true, u"abc\"def"},
        {"text after the quote", "\r\n", "\"a\"=\"abc\"def\"", false, u""},
        {"word after the quote", "\r\n", "\"a\"=\"abc\" def", false, u""},
        {"comment after the quote", "\n", "\"a\"=\"abc\" ; note", false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind. The result is not checked, as there is nothing
        // to delete the first time round.
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Quotes");
        auto script = file("quotes.reg");
        const std::string& e = c.lineEnd;
        // The line end under test closes every line of the script. The neighbours before and after
        // show whether the middle line swallowed or lost one next to it.
        spit(script, header + e + e + key + e + "\"before\"=dword:00000001" + e + c.valueLine + e + "\"after\"=\"z\"" + e);
        auto r = zreg({"import", script.string()});
        if (!c.accepted) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err.rfind("ERROR: Error accessing the registry.", 0), 0u) << r.err;
            // The value "before" stands ahead of the bad line, so the key would exist if lines
            // were applied as they are read.
            EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\Quotes"));
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak\\Quotes", u"before"), dword(1));
        EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak\\Quotes", u"a"), sz(c.stored));
        EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Zorvak\\Quotes", u"after"), sz(u"z"));
    }
}

TEST_F(ZregTest, ExportRefusesAKeyNameAScriptCannotHold)
{
    Key k;
    // The line break sits in the name of a sub-key, so the export meets it only on its way down.
    create(k, HKEY_CURRENT_USER, u"Software\\Zorvak\\Odd\\two\nlines");
    auto exported = file("odd.reg");
    auto r = zreg({"export", "HKCU\\Software\\Zorvak\\Odd", exported.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: A key name holds a line break; a registry script cannot name it.\n");
    // The tree is read in full before the file is created, so a refusal must not leave an empty or
    // half-written script.
    EXPECT_FALSE(fs::exists(exported));
}

// An import ended by SIGKILL anywhere on its way leaves the registry as it was: the script is
// one transaction. A kill that comes after the commit finds the script applied in full, which
// is sound too but shows nothing, so kills are made until enough of them came before it.
TEST_F(ZregTest, ImportKilledOnTheWayLeavesTheRegistryAsItWas)
{
    const std::string root = "HKEY_LOCAL_MACHINE\\Software\\Zorvak\\Killed";
    ok({"add", root, "/v", "Keep", "/d", "before"});
    // Together with Keep this gives the script something to change and something to delete, so a
    // kill can be seen to have spared both.
    ok({"add", root + "\\Old", "/v", "Gone", "/t", "REG_DWORD", "/d", "7"});
    auto before = file("before.reg");
    ok({"export", root, before.string()});

    // The change and the deletion come ahead of the bulk keys, so a kill among those finds them
    // already carried out inside the transaction.
    std::string script = "Windows Registry Editor Version 5.00\r\n\r\n[" + root + "]\r\n\"Keep\"=\"after\"\r\n\r\n[-" +
                         root + "\\Old]\r\n\r\n";
    // 2000 keys with 5 values each make 10000 values, numbered k * 5 + v so that no two are alike.
    // The amount gives the kills a stretch of time to fall into.
    for (int k = 0; k < 2000; ++k) {
        script += "[" + root + "\\Bulk\\Key" + std::to_string(k) + "]\r\n";
        for (int v = 0; v < 5; ++v)
            script += "\"V" + std::to_string(v) + "\"=\"value " + std::to_string(k * 5 + v) + "\"\r\n";
        script += "\r\n";
    }
    auto bulk = file("bulk.reg");
    spit(bulk, script);

    // Takes the whole tree as the bytes of an export, so two states are equal when their files
    // are. EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value.
    auto state = [&](const char* name) {
        auto out = file(name);
        auto r = zreg({"export", root, out.string(), "/y"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return slurp(out);
    };
    // Deletes first, since the import would put the old values back but not take the bulk keys
    // away.
    auto restore = [&] {
        ok({"delete", root, "/f"});
        ok({"import", before.string()});
    };
    const std::string unchanged = slurp(before);

    // How long a whole import takes here and now (the quicker of two runs).
    auto whole = std::chrono::steady_clock::duration::max();
    std::string applied;
    // Besides the time, the runs yield the state after a full import and show that restore() leads
    // back to the start. The kill loop relies on both.
    for (int run = 0; run < 2; ++run) {
        auto started = std::chrono::steady_clock::now();
        ok({"import", bulk.string()});
        whole = std::min(whole, std::chrono::steady_clock::now() - started);
        applied = state("applied.reg");
        ASSERT_NE(applied, unchanged);
        restore();
        ASSERT_EQ(state("restored.reg"), unchanged);
    }

    // The seed is printed with a failure, so that the same delays can be drawn again.
    std::random_device seeder;
    const unsigned seed = seeder();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
    // The delays lie between a twentieth and four fifths of the measured time: for an import of
    // 100 ms, from 5 to 80 ms.
    std::uniform_int_distribution<long long> at(span / 20, span * 4 / 5);
    int beforeCommit = 0;
    // Ends as soon as 20 kills came before the commit, and at the latest after 60 attempts; with
    // fewer than 20 by then, the check after the loop fails.
    for (int attempt = 0; beforeCommit < 20 && attempt < 60; ++attempt) {
        int pid = startProcess(ZREG_PATH, {"import", bulk.string()});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child has ended before the next zreg looks at the registry,
        // and it leaves no zombie process behind.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string now = state("after-kill.reg");
        // Nothing was applied, so there is nothing to restore before the next attempt either.
        if (now == unchanged) {
            ++beforeCommit;
            continue;
        }
        ASSERT_EQ(now, applied) << "an import killed on its way left a part of it behind (attempt " << attempt << ")";
        // The kill came too late and the full script is in place; it has to go, or the next
        // attempt would not start from the unchanged state.
        restore();
    }
    EXPECT_EQ(beforeCommit, 20) << "too few kills came before the import's end";
    // The registry still takes the script in full afterwards.
    ok({"import", bulk.string()});
    // The expected state was taken after an unbroken import, so being equal to it shows that the
    // killed ones left nothing in the way.
    EXPECT_EQ(state("final.reg"), applied);
}

} // namespace
} // namespace win::testing
