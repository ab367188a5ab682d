// The wizard's settings on the registry: the Qt settings format of ours, the defaults and the
// registry values, lookups and their error boxes, help and error links, language and proxy.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

#include "config_unified.h"
#include "get_cert_configurator.h"
#include "registry_fixture.h"
#include "registry_settings.h"

using kindlertest::BoxCatcher;
using kindlertest::setRegistryDword;
using kindlertest::setRegistryText;
using zorvak::ConfigUnified;

namespace {

// Runs each test against the private machine's registry. Tests that expect defaults rely on
// finding no values set by another test.
class KindlerSettings : public win::testing::MachineTest {};

// Subkeys appear as groups separated by slashes below the opened root, so the value LogDir of the
// key KRN is read as "KRN/LogDir". The object is a snapshot: changes made through it stay in it,
// and a new one has to be opened to see later registry changes.
TEST_F(KindlerSettings, RegistryFormatReadsKeysAndValuesAsQtNativeFormatDoes)
{
    setRegistryText("Software\\Zorvak", "CommonRoot", "/opt/zorvak/common");
    setRegistryText("Software\\Zorvak\\KRN", "LogDir", "/var/log/zorvak");
    setRegistryDword("Software\\Zorvak\\KRN", "LogLevel", 3);
    setRegistryText("Software\\Zorvak\\KRN\\GetCertificateprod", "URI", "https://x");

    auto settings = zorvak::openRegistrySettings("HKEY_LOCAL_MACHINE\\Software\\Zorvak");
    EXPECT_EQ(settings->value("CommonRoot").toString(), "/opt/zorvak/common");
    EXPECT_EQ(settings->value("KRN/LogDir").toString(), "/var/log/zorvak");
    EXPECT_EQ(settings->value("KRN/LogLevel").toInt(), 3);
    EXPECT_EQ(settings->value("KRN/GetCertificateprod/URI").toString(), "https://x");
    EXPECT_FALSE(settings->contains("KRN/Missing"));

    // Nothing is written back to the registry.
    settings->setValue("KRN/LogDir", "/tmp");
    // sync is the point at which QSettings would write its changes out, so the registry is checked
    // right after it.
    settings->sync();
    char text[64] = {};
    win::DWORD size = sizeof text;
    // Reads through the registry call and not through Qt, whose own object would just return the
    // changed value.
    ASSERT_EQ(win::RegGetValueA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", win::RRF_RT_REG_SZ, nullptr,
                                text, &size),
              win::ERROR_SUCCESS);
    EXPECT_STREQ(text, "/var/log/zorvak");
    // A settings object made later reads the registry as it is then.
    setRegistryText("Software\\Zorvak\\KRN", "LogDir", "/srv/log");
    EXPECT_EQ(zorvak::openRegistrySettings("HKEY_LOCAL_MACHINE\\Software\\Zorvak")->value("KRN/LogDir").toString(),
              "/srv/log");
    // A key that does not exist still gives a usable object, only without any values.
    auto missing = zorvak::openRegistrySettings("HKEY_LOCAL_MACHINE\\Software\\Nobody");
    EXPECT_TRUE(missing->allKeys().isEmpty());
}

// The rows mix plain defaults, copied registry values and derived ones. Language comes from
// SetupLanguage, CertDir from CommonRoot, and LocalResourceFolder is CSPpath with
// "ZorLayer\resources\" appended. The help links take their host label from System and their
// locale from the last part of the key: NL gives nl-BE, EN gives en-US. The row "  logdir " shows
// that keys are trimmed and compared without regard to case.
TEST_F(KindlerSettings, DefaultsAndRegistryValuesFillTheStore)
{
    setRegistryText("Software\\Zorvak", "CommonRoot", "/opt/zorvak/common");
    setRegistryText("Software\\Zorvak\\KRN", "LogDir", "/var/log/zorvak");
    setRegistryDword("Software\\Zorvak\\KRN", "loglevel", 3); // names are compared without regard to case
    setRegistryText("Software\\Zorvak\\KRN", "System", "acc");
    setRegistryText("Software\\Zorvak\\KRN", "SetupLanguage", "FR");
    setRegistryText("Software\\Zorvak\\KRN", "CSPpath", "C:\\Zorvak\\");

    auto& c = ConfigUnified::instance();
    struct {
        const char* key;
        const char* value;
    } rows[] = {
        {"Language", "FR"},
        {"Path", "/activation"},
        {"Port", "443"},
        {"Url", ""},
        {"Branding", "ZOR_LAYER"},
        {"AlphaNumericPin", "N"},
        {"LogDir", "/var/log/zorvak"},
        {"LogLevel", "3"},
        {"System", "acc"},
        {"GetCertificate/CertDir", "/opt/zorvak/common"},
        {"CardPresentTimeout", "10000"},
        {"ForceAnyProxyAuth", "0"},
        {"NormalCommTimeout", "15"},
        {"LocalResourceFolder", "C:\\Zorvak\\ZorLayer\\resources\\"},
        {"DefaultBranding", ":/ui/icons/ZOR_LAYER/Kindler"},
        {"  logdir ", "/var/log/zorvak"},
        {"HelpLinks/VerifyCard/NL", "https://www.acc.zorvak.example/shunter.html?loc=nl-BE&sid=verifycard"},
        {"HelpLinks/ChangePassword/EN", "https://www.acc.zorvak.example/shunter.html?loc=en-US&sid=changepassword"},
    };
    for (const auto& r : rows) {
        QString value;
        EXPECT_TRUE(c.tryGetString(r.key, value)) << r.key;
        EXPECT_EQ(value.toStdString(), r.value) << r.key;
    }
    // The store holds text; getInt converts "10000" on the way out.
    EXPECT_EQ(c.getInt("CardPresentTimeout"), 10000);
    EXPECT_EQ(c.environment(), "acc");
}

TEST_F(KindlerSettings, WithoutRegistryValuesLanguageIsEnglishAndLogLevelZero)
{
    auto& c = ConfigUnified::instance();
    EXPECT_EQ(c.getString("Language"), "EN");
    EXPECT_EQ(c.getString("LogLevel"), "0");
    EXPECT_EQ(c.getString("LogDir"), "");
    // An empty language from the command line does not leave the wizard without one either.
    EXPECT_TRUE(c.setValue("Language", "", false));
    // setValue accepted the empty text, yet reading the key still gives the fallback.
    EXPECT_EQ(c.getString("Language"), "EN");
}

// getInt and getString report a failed lookup to the user in a message box and return -1 or an
// empty text. The tryGet forms return false, leave the caller's variable as it was and show
// nothing.
TEST_F(KindlerSettings, MissingKeysAndNonNumbersShowTheirErrorBoxes)
{
    auto& c = ConfigUnified::instance();
    // Must exist before the first failing lookup: the box is modal and would wait for a click that
    // never comes, while the catcher's timer closes it from inside the box's own event loop.
    BoxCatcher boxes;
    struct {
        const char* key;
        bool asInt;
        // 000003 is a known key whose value is no number, 000002 an unknown key asked for as a
        // number, 000006 an unknown key asked for as text.
        const char* code;
    } rows[] = {{"Host", true, "000003"}, {"NoSuchKey", true, "000002"}, {"NoSuchKey", false, "000006"}};
    for (const auto& r : rows) {
        int before = boxes.texts.size();
        if (r.asInt) {
            EXPECT_EQ(c.getInt(r.key), -1) << r.key;
        } else {
            EXPECT_EQ(c.getString(r.key), "") << r.key;
        }
        // Exactly one box for each lookup, so an error is not reported twice on its way up.
        ASSERT_EQ(boxes.texts.size(), before + 1) << r.key;
        EXPECT_EQ(boxes.titles.last(), "Kindler Tool");
        // The code appears twice, once for the user to read and once as the sid of the help link.
        EXPECT_TRUE(boxes.texts.last().contains(QString("(Error %1).").arg(r.code))) << boxes.texts.last().toStdString();
        EXPECT_TRUE(boxes.texts.last().contains(QString("sid=%1").arg(r.code)));
    }
    int value = 7;
    EXPECT_FALSE(c.tryGetInt("Host", value));
    EXPECT_FALSE(c.tryGetInt("NoSuchKey", value));
    EXPECT_EQ(value, 7);
    // Still the three boxes of the rows above, so the tryGet calls added none.
    EXPECT_EQ(boxes.texts.size(), 3);
}

// The last argument of setValue permits a new key. Without it an unknown name is refused and not
// stored, so a misspelt key cannot slip into the store unnoticed. Created keys are found in any
// case, like the built-in ones.
TEST_F(KindlerSettings, SetValueChangesOnlyKnownKeysUnlessAskedToCreate)
{
    auto& c = ConfigUnified::instance();
    EXPECT_TRUE(c.setValue("Url", "https://pictures.example", false));
    EXPECT_EQ(c.getString("URL"), "https://pictures.example");
    EXPECT_FALSE(c.setValue("Invented", "x", false));
    QString value;
    EXPECT_FALSE(c.tryGetString("Invented", value));
    EXPECT_TRUE(c.setValue("Invented", "x", true));
    EXPECT_TRUE(c.tryGetString("invented", value));
    EXPECT_EQ(value, "x");
}

// Only the language part is replaced when it is not supported; the country stays, so ja_JP becomes
// en_JP. With true as second argument the country is cut off. "C" has no country and gives plain
// "en" both ways.
TEST(KindlerSystemLanguage, KeepsSupportedLanguagesAndFallsBackToEnglish)
{
    struct {
        const char* locale;
        const char* full;
        const char* cut;
    } rows[] = {{"fr_BE", "fr_BE", "fr"}, {"de_DE", "de_DE", "de"}, {"nl_NL", "nl_NL", "nl"},
                {"en_US", "en_US", "en"}, {"ja_JP", "en_JP", "en"}, {"C", "en", "en"}};
    for (const auto& r : rows) {
        EXPECT_EQ(ConfigUnified::supportedLanguage(r.locale, false).toStdString(), r.full) << r.locale;
        EXPECT_EQ(ConfigUnified::supportedLanguage(r.locale, true).toStdString(), r.cut) << r.locale;
    }
}

// The child process of KindlerSystemLanguage.AHelpLinkWithoutLanguageFollowsTheSystemLanguage,
// started with the locale under test (the system locale is read once per process); on its own it
// has no locale to check and says so.
TEST_F(KindlerSettings, HelpLinkOfTheSystemLanguage)
{
    // The variable is set only by the parent test, which treats a skip in the child as a failure.
    if (qEnvironmentVariableIsEmpty("KINDLER_EXPECTED_LANGUAGE"))
        GTEST_SKIP() << "runs in the child process of KindlerSystemLanguage.AHelpLinkWithoutLanguageFollowsTheSystemLanguage";
    setRegistryText("Software\\Zorvak\\KRN", "System", "prod");
    auto& c = ConfigUnified::instance();
    QString language = qEnvironmentVariable("KINDLER_EXPECTED_LANGUAGE");
    // Confirms first that the child really runs under the wanted locale; without that the link
    // checks below would say nothing about it.
    ASSERT_EQ(ConfigUnified::systemLanguage(true), language.toLower());
    EXPECT_EQ(c.getString("helplinks/verifycard"), c.getString("HelpLinks/VerifyCard/" + language));
    // English is paired with US and the other languages with BE, so DE expects de-BE. Help links
    // keep the label even for prod, while error links drop it.
    EXPECT_EQ(c.getString("HelpLinks/VerifyCard/" + language),
              "https://www.prod.zorvak.example/shunter.html?loc=" + language.toLower() +
                  (language == "EN" ? "-US" : "-BE") + "&sid=verifycard");
}

// Starts this same test program once for each locale, filtered to the one test that does the
// checking. Japanese is not supported and must end in English.
TEST(KindlerSystemLanguage, AHelpLinkWithoutLanguageFollowsTheSystemLanguage)
{
    struct {
        const char* locale;
        const char* language;
    } rows[] = {{"de_DE.UTF-8", "DE"}, {"ja_JP.UTF-8", "EN"}, {"fr_BE.UTF-8", "FR"}};
    for (const auto& r : rows) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // LC_ALL takes precedence over LANG and the other LC_ variables, so the machine's own
        // settings do not disturb the run.
        env.insert("LC_ALL", r.locale);
        env.insert("KINDLER_EXPECTED_LANGUAGE", r.language);
        child.setProcessEnvironment(env);
        // Puts both output streams into one text, so the failure message shows everything the
        // child wrote.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QString::fromStdString(win::testing::selfExecutable().string()),
                    {"--gtest_filter=KindlerSettings.HelpLinkOfTheSystemLanguage"});
        // False when the child could not be started as well as when it takes more than a minute.
        ASSERT_TRUE(child.waitForFinished(60000));
        const std::string output = child.readAll().toStdString();
        EXPECT_EQ(child.exitCode(), 0) << r.locale << "\n" << output;
        // An exit code of 0 is not enough: a skipped test, or a filter that matches nothing after
        // a rename, ends with 0 too. Only the count of one passed test shows that the check ran.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child ran the check\n" << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    }
}

// The bank edition's links carry branding, language and code as lower-case path parts, while the
// other branding passes locale and code as parameters. The row "zor_layer" shows that the branding
// is recognised in any case.
TEST_F(KindlerSettings, ErrorLinksFollowBrandingLanguageAndEnvironment)
{
    setRegistryText("Software\\Zorvak\\KRN", "System", "prod");
    auto& c = ConfigUnified::instance();
    struct {
        const char* branding;
        const char* language;
        const char* address;
    } rows[] = {
        {"GRESK_VALMOR", "NL",
         "https://www.zorvak.example/content/Zorvak_6_shortcuts/kindler/gresk_valmor/nl/000007/index.html"},
        {"ZOR_LAYER", "EN", "https://www.zorvak.example/shunter.html?loc=en-US&sid=000007"},
        {"zor_layer", "NL", "https://www.zorvak.example/shunter.html?loc=nl-BE&sid=000007"},
    };
    for (const auto& r : rows) {
        // Branding and language are both set before the text is built, because errorText forms the
        // link from their current values.
        ConfigUnified::setBranding(r.branding);
        c.setValue("Language", r.language, false);
        QString text = c.errorText("000007", "The card is blocked.", false);
        EXPECT_EQ(text.toStdString(), std::string("The card is blocked. <a href=\"") + r.address + "\">More info</a>")
            << r.branding;
    }
    // The branding is set through a static function and outlasts the loop; the checks below expect
    // the links of ZOR_LAYER.
    ConfigUnified::setBranding("ZOR_LAYER");
    // Out of production the environment label comes back.
    setRegistryText("Software\\Zorvak\\KRN", "System", "Beta");
    // The same object sees the new System value at once, so the environment is looked up when the
    // text is made. "Beta" is lowered for the host name. With true as last argument and no text
    // given, a general sentence with the code takes the place of the message.
    EXPECT_TRUE(c.errorText("000001", "", true).contains("https://www.beta.zorvak.example/shunter.html"));
    EXPECT_TRUE(c.errorText("000001", "", true)
                    .startsWith("Something went wrong.<br>Click the following link for more information (Error "
                                "000001). <a href="));
}

TEST_F(KindlerSettings, SystemProxyForAnAddress)
{
    // An exemption list inherited from the shell could switch the proxy off for the address and
    // change the result.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto& c = ConfigUnified::instance();
    // A leftover value that must be cleared: having no proxy is a success with an empty text, not
    // a failure.
    QString proxy = "stale";
    unsetenv("http_proxy");
    EXPECT_TRUE(c.systemProxyFor("http://pictures.example/logo.bmp", proxy));
    EXPECT_EQ(proxy, "");
    setenv("http_proxy", "http://proxy.example:8080", 1);
    EXPECT_TRUE(c.systemProxyFor("http://pictures.example/logo.bmp", proxy));
    // The scheme is dropped and only host and port are handed on.
    EXPECT_EQ(proxy, "proxy.example:8080");
}

// File names use System as it is written, "Beta" with its capital, unlike the links, which lower
// it.
TEST_F(KindlerSettings, CaLoadersReadTheEnvironmentsFilesUpTo4096Bytes)
{
    QTemporaryDir folder;
    setRegistryText("Software\\Zorvak", "CommonRoot", folder.path().toStdString());
    setRegistryText("Software\\Zorvak\\KRN", "System", "Beta");
    // 5000 bytes are more than the 4096 the loader takes.
    std::ofstream(folder.filePath("ca2_Beta.cer").toStdString(), std::ios::binary) << std::string(5000, '\x30');

    auto& configurator = zorvak::GetCertConfigurator::instance();
    QString system;
    ASSERT_TRUE(configurator.getSystem(system));
    EXPECT_EQ(system, "Beta");
    ZorvakCertificate fourK;
    // The call returns true although the certificate stays empty, so a caller has to test isEmpty
    // before using it; getDer then returns false.
    EXPECT_TRUE(configurator.getCACertificate4K(fourK));
    EXPECT_TRUE(fourK.isEmpty());
    std::vector<unsigned char> der;
    std::size_t n = 0;
    EXPECT_FALSE(fourK.getDer(der, n));
    ZorvakCertificate plain;
    EXPECT_FALSE(configurator.getCACertificate(plain)); // ca_Beta.cer is missing
    // Starts at -1 so that the 0 below is known to have been written. With no LogLevel in the
    // registry the call still succeeds and gives 0.
    int level = -1;
    EXPECT_TRUE(configurator.getLogLevel(&level));
    EXPECT_EQ(level, 0);
    // A null pointer is refused with false and not written through.
    EXPECT_FALSE(configurator.getLogLevel(nullptr));
}

} // namespace
