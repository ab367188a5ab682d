// Error keys and codes, help pages (with values, through the shell), dialog help addresses and the
// rendering of received buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/shellexec.h"
#include "win/testing/private_machine.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/provider_record.h"

using namespace win;

namespace {

// Rows with RedPin in three spellings all give -205, so letter case plays no part. RedPinX (-206)
// and RedPi (-200) show that the whole key has to match, not just its beginning. Every key outside
// the table shares -200, and so do the empty and the null key.
TEST(ErrorKeys, CodesWithoutRegardToCase)
{
    struct Row {
        const char* key;
        LONG code;
    } rows[] = {
        {"BadBrandingSignature", -201}, {"InactiveCard", -202}, {"WrongUser", -203},   {"WrongCard", -204},
        {"RedPin", -205},               {"redpin", -205},       {"REDPIN", -205},      {"RedPinX", -206},
        {"BlockedPin", -207},           {"WrongCA", -208},      {"WrongTime", -209},   {"WrongRecipient", -210},
        {"CommErr", -211},              {"SCardErr", -212},     {"FailedGetCert", -213}, {"NoCardReader", -214},
        {"PINpadErr", -215},            {"ConfigError", -216},  {"NoZorvakReader", -217}, {"NoPinpad", -218},
        {"OrangePin", -219},            {"Unknown", -200},      {"RedPi", -200},       {"", -200},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(GetExtendedErrorCode(r.key), r.code) << r.key;
    }
    EXPECT_EQ(GetExtendedErrorCode(nullptr), -200);
}

// Shell requests are caught by a hook and collected in requests, so a test can check what would
// have been opened. The list grows during a test, which is why later checks use index 1 or 2 for
// the second or third call.
class HelpPages : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Zeroing leaves suppressHelpPages off, so a test has to switch it on itself, and
        // extendedError starts at a value that none of the expected codes equals.
        std::memset(&record, 0, sizeof record);
        // The lambda holds the address of this fixture object, so the hook must not outlive the
        // test; TearDown replaces it with an empty one.
        setShellExecuteHook([this](const ShellRequest& request) {
            requests.push_back(request);
            return DWORD{0};
        });
        // The %s takes the key, preceded by a folder when there is an edition: WrongUser with
        // BANK_X_1 becomes C:\Help\BANK_X_1\WrongUser.html.
        cardtest::setSetting("ErrUrl", "C:\\Help\\%s.html");
        std::filesystem::create_directories(win::hostPath("C:\\Temp"));
        // The copies with inserted values are expected below this folder. TearDown does not
        // restore TMP, so the value stays set for the rest of the process.
        setenv("TMP", "C:\\Temp", 1);
    }
    void TearDown() override { setShellExecuteHook({}); }

    ProviderRecord record;
    std::vector<ShellRequest> requests;
};

TEST_F(HelpPages, SuppressedPagesKeepOnlyTheCode)
{
    // Suppression affects only the shell request: the code for the key must still reach the
    // record, because callers read it from there.
    record.suppressHelpPages = 1;
    ShowErrorHelp("RedPin", HELP_NO_CARD, nullptr, &record);
    EXPECT_EQ(record.extendedError, -205);
    EXPECT_TRUE(requests.empty());
}

TEST_F(HelpPages, PageOfTheEditionOrWithoutIt)
{
    // The space and the slash in "BANK X/1" each become an underscore in the folder name, so the
    // page has to be stored under BANK_X_1.
    cardtest::writeMachineFile("C:\\Help\\BANK_X_1\\WrongUser.html", "<html>wrong user</html>");
    ShowErrorHelp("WrongUser", HELP_NO_CARD, "BANK X/1", &record);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verb, "open");
    EXPECT_EQ(requests[0].file, "C:\\Help\\BANK_X_1\\WrongUser.html");
    EXPECT_EQ(requests[0].show, SW_SHOWNORMAL);
    EXPECT_EQ(record.extendedError, -203);

    // No page for the edition: the page without edition; a key outside the table opens its page.
    ShowErrorHelp("SomethingNew", HELP_NO_CARD, "BANK X/1", &record);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].file, "C:\\Help\\SomethingNew.html");
    EXPECT_EQ(record.extendedError, -200);

    char address[521];
    // UNDEFINED counts as having no edition, so no folder of that name enters the address.
    BuildHelpPageAddress("RedPin", HELP_NO_CARD, "UNDEFINED", nullptr, address);
    EXPECT_STREQ(address, "C:\\Help\\RedPin.html");
    // An edition of 300 characters leads to the page without edition, not to a shortened folder
    // name.
    BuildHelpPageAddress("RedPin", HELP_NO_CARD, std::string(300, 'a').c_str(), nullptr, address);
    EXPECT_STREQ(address, "C:\\Help\\RedPin.html");
}

TEST_F(HelpPages, WebAddressesAreOpenedAsTheyAre)
{
    cardtest::setSetting("ErrUrl", "https://help.example/pages/%s.html");
    ShowErrorHelp("NoCardReader", HELP_NO_CARD, "BANK1", &record);
    // With a web address there is no local page to copy, so the value "3" is not inserted and the
    // plain address is opened. The code is still stored in the record.
    ShowErrorHelpWithValue("RedPinX", HELP_NO_CARD, "BANK1", "X", "3", &record);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].file, "https://help.example/pages/NoCardReader.html");
    EXPECT_EQ(requests[1].file, "https://help.example/pages/RedPinX.html");
    EXPECT_EQ(record.extendedError, ZOR_ERR_RED_PIN_X);
}

TEST_F(HelpPages, ContractTypeOfTheCardComesFromTheCertificateLayer)
{
    // The first function supplies the edition from the connection, and its dot becomes an
    // underscore: EDITION.2 gives the folder EDITION_2. Both functions return strdup memory to
    // which the test keeps no pointer.
    SetHelpContractTypeFunctions({[](const CardConnection*) -> char* { return strdup("EDITION.2"); }, nullptr});
    CardConnection connection{};
    char address[521];
    BuildHelpPageAddress("BlockedPin", &connection, nullptr, nullptr, address);
    EXPECT_STREQ(address, "C:\\Help\\EDITION_2\\BlockedPin.html");
    // Here the connection is null, and the edition comes from the second function, which gets the
    // third argument as its text: "container1" starts with 'c' and so yields FROMCONTAINER.
    SetHelpContractTypeFunctions({[](const CardConnection*) -> char* { return strdup("UNDEFINED"); },
                                  [](const char* text) -> char* { return strdup(text[0] == 'c' ? "FROMCONTAINER" : ""); }});
    BuildHelpPageAddress("BlockedPin", nullptr, "container1", nullptr, address);
    EXPECT_STREQ(address, "C:\\Help\\FROMCONTAINER\\BlockedPin.html");
    // The functions stay registered until they are replaced, so they are reset before the test
    // ends. The call that follows also shows that a container name without a function to resolve
    // it gives the page without edition.
    SetHelpContractTypeFunctions({nullptr, nullptr});
    BuildHelpPageAddress("BlockedPin", nullptr, "container1", nullptr, address);
    EXPECT_STREQ(address, "C:\\Help\\BlockedPin.html");
}

TEST_F(HelpPages, ValuesGoIntoANewExclusiveCopy)
{
    // Replacement goes by character, not by word: every X changes, including the one in Xylophone,
    // which becomes 2ylophone.
    cardtest::writeMachineFile("C:\\Help\\RedPinX.html", "<p>X tries left. X!</p><i>Xylophone</i>");
    ShowErrorHelpWithValue("RedPinX", HELP_NO_CARD, nullptr, "X", "2", &record);
    ShowErrorHelpWithValue("RedPinX", HELP_NO_CARD, nullptr, "X", "1", &record);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(record.extendedError, -206);
    std::vector<std::string> files;
    for (const auto& r : requests) {
        ASSERT_EQ(r.file.rfind("file://", 0), 0u) << r.file;
        std::string path = r.file.substr(7);
        EXPECT_EQ(path.rfind("C:\\Temp\\", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 5), ".html");
        files.push_back(path);
    }
    // Both calls use the same key, yet each must get its own file, or the second value would
    // overwrite a page that is already open.
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(cardtest::readHostFile(win::hostPath(files[0])), "<p>2 tries left. 2!</p><i>2ylophone</i>");
    EXPECT_EQ(cardtest::readHostFile(win::hostPath(files[1])), "<p>1 tries left. 1!</p><i>1ylophone</i>");
    // The reserved temporary names are gone; only the pages stay.
    for (const auto& entry : std::filesystem::directory_iterator(win::hostPath("C:\\Temp"))) {
        EXPECT_EQ(entry.path().extension(), ".html") << entry.path();
    }

    // A value of another length, or a page that cannot be read, opens the page as it is.
    ShowErrorHelpWithValue("RedPinX", HELP_NO_CARD, nullptr, "X", "12", &record);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].file, "C:\\Help\\RedPinX.html");
    char out[261];
    EXPECT_FALSE(CopyHelpPageWithValue("C:\\Help\\Missing.html", "Missing", "X", "1", out));
    // A page that exists but has no content is refused just like a missing one.
    cardtest::writeMachineFile("C:\\Help\\Empty.html", "");
    EXPECT_FALSE(CopyHelpPageWithValue("\"file://C:\\Help\\Empty.html\"", "Empty", "X", "1", out));
    EXPECT_TRUE(CopyHelpPageWithValue("\"FILE://C:\\Help\\RedPinX.html\"", "RedPinX", "X", "3", out));
    // A folder can carry a name ending in .html too; it must be reported as unreadable instead of
    // giving an empty copy.
    std::filesystem::create_directories(win::hostPath("C:\\Help\\Folder.html"));
    EXPECT_FALSE(CopyHelpPageWithValue("C:\\Help\\Folder.html", "Folder", "X", "1", out));
}

TEST_F(HelpPages, ExistingFileOfThePredictableOldNameIsNeverWritten)
{
    // The old copy went to <LogDir>\<key>.html: a file (or link) put there by someone else stays
    // untouched.
    cardtest::setSetting("LogDir", "C:\\Logs\\");
    auto planted = cardtest::writeMachineFile("C:\\Logs\\RedPinX.html", "planted");
    cardtest::writeMachineFile("C:\\Help\\RedPinX.html", "X left");
    char out[261];
    // A failed copy has to end the test here, since out has no initial value and is used as a path
    // below.
    ASSERT_TRUE(CopyHelpPageWithValue("C:\\Help\\RedPinX.html", "RedPinX", "X", "4", out));
    EXPECT_EQ(cardtest::readHostFile(planted), "planted");
    EXPECT_EQ(cardtest::readHostFile(win::hostPath(out)), "4 left");
}

TEST_F(HelpPages, DialogHelpAddressesByEdition)
{
    char url[521];
    // Without an output buffer the call returns true although no help address is set yet; the same
    // question with a buffer fails three lines further down.
    EXPECT_TRUE(FindHelpUrl(nullptr, HELP_KEY_OPEN_MODE, "X"));
    char product[10];
    EXPECT_EQ(GetSetupEdition(product), -1);
    EXPECT_FALSE(FindHelpUrl(url, HELP_KEY_OPEN_MODE, "BANK1"));

    // The %s in a dialog address takes the edition together with its slash, so "BANK 1" puts
    // "BANK_1/" before help.html.
    cardtest::setSetting("OpenModeOnLineHelp", "https://old.example/%shelp.html",
                         "Software\\Zorvak\\KRN\\GetCertificate\\prod");
    EXPECT_TRUE(FindHelpUrl(url, HELP_KEY_OPEN_MODE, "BANK 1"));
    EXPECT_STREQ(url, "https://old.example/BANK_1/help.html");

    cardtest::setSetting("Setup version GRESK", "1.0");
    EXPECT_EQ(GetSetupEdition(product), 2);
    EXPECT_STREQ(product, "GRESK");
    cardtest::setSetting("System", "test");
    cardtest::setSetting("OpenModeOnLineHelp", "https://gresk.example/%sopen", "Software\\Zorvak\\GRESK\\HELP\\test");
    EXPECT_TRUE(FindHelpUrl(url, HELP_KEY_OPEN_MODE, "UNDEFINED"));
    EXPECT_STREQ(url, "https://gresk.example/open");

    // Two editions side by side: the product of the contract type.
    cardtest::setSetting("VOSK Setup version", "1.0");
    EXPECT_EQ(GetSetupEdition(product), 0);
    // With two products set up, GetSetupEdition gives 0 and cannot name one. This entry assigns
    // BANK1 to GRESK, so the address is taken from the GRESK settings.
    cardtest::setSetting("BANK1", "GRESK", "Software\\Zorvak\\Cohabitation");
    EXPECT_TRUE(FindHelpUrl(url, HELP_KEY_OPEN_MODE, "BANK1"));
    EXPECT_STREQ(url, "https://gresk.example/BANK1/open");
}

TEST(TraceRendering, TextShortAndLongDumps)
{
    // The length is passed separately, so zero bytes inside the data count. The result is copied
    // before it is freed, and the out-of-memory text is a fixed value that must not go to free.
    auto render = [](const std::string& bytes, bool forceHex = false) {
        char* text = FormatDataForTrace(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                        forceHex);
        std::string out = text;
        if (text != FORMAT_DATA_OUT_OF_MEMORY) {
            std::free(text);
        }
        return out;
    };
    std::string text30 = std::string(29, 'a') + "\n";
    EXPECT_EQ(render(text30), std::string(29, 'a') + "\n");
    // The explicit length 4 keeps the zero byte, which a plain literal would drop. It appears as a
    // backslash and a 0, and the line break comes at the end.
    EXPECT_EQ(render(std::string("ok\n\0", 4)), "ok\\0\n");
    // The literal is split so that 'a' and 'b' are not read as further digits of the \x02 escape.
    // Bytes that cannot be printed appear as blanks in the text part.
    EXPECT_EQ(render(std::string("\x01\x02" "ab", 4)), "01 02 61 62  (\"  ab\")\n");
    // These are 30 bytes, as many as in text30, but the carriage return forces a dump. A row holds
    // 16 bytes, so the second row starts at offset 0010 in hexadecimal.
    std::string withCr = std::string(14, 'a') + "\r" + std::string(15, 'b');
    std::string dump = render(withCr);
    EXPECT_EQ(dump.substr(0, 11), "\n  0000    ");
    EXPECT_NE(dump.find("  0010    "), std::string::npos);
    EXPECT_NE(dump.find("61 61 61"), std::string::npos);
    // Two of 16 places are used; the other 14 are filled with three blanks each, so the text
    // column stays aligned.
    EXPECT_EQ(render("ab", true), "\n  0000    61 62 " + std::string(14 * 3, ' ') + "    ab\n");
    EXPECT_EQ(render(""), "\n");
}

} // namespace
