// The activation reply, the user error codes of the exchange's results, the shown user id, the
// command line of both modes and the framed test answer.
#include <gtest/gtest.h>

#include <cstdint>

#include <QStringList>

#include "activation_process.h"
#include "activation_reply.h"
#include "activation_request.h"
#include "command_line.h"
#include "connectivity_test.h"
#include "main_window.h"

using namespace zorvak;

namespace {

// One row feeds a reply body to a parser made for one request type and holds the three outcomes a
// caller has to tell apart. A reply that lacks something gives parsed false and a text in
// errorText, a NOK from the service gives parsed false with errorText still "untouched", and an
// accepted reply gives parsed true.
struct ReplyCase {
    const char* name;
    RequestType type;
    std::string body;
    bool parsed;
    // 0 for OK and OKAY, otherwise -1. A reply without any status also ends at -1, so -1 alone
    // does not prove that the service refused.
    int status;
    // The number at the start of EXCEPTION, or 0 when it is missing, not numeric or outside the
    // signed 32-bit range. 225 can also be derived from 220, see the certificate rows.
    int exception;
    std::string errorText;
};

// The complete answer to enKindlerSignToken, from which the failing rows each take one line. NAME
// stands before FIRSTNAME because values are found by substring.
const std::string kVerifyOk = "[RESULT]\r\nSTATUS=OK\r\nNAME=Janssens\r\nFIRSTNAME=Marie\r\nSUBSCRIPTION=Biz\r\n"
                              "BANKLOGO=logo.bmp\r\nCARDLOGO=card.png\r\nEXPTS=20261218\r\nUID=5123456789053123\r\n"
                              "USER_CERT=QUJD\r\nCA_CERT=REVG\r\n";

// Removes the first occurrence of the line. The line must be in the body exactly, CR LF included:
// find would otherwise return npos and erase would throw std::out_of_range.
std::string without(const std::string& body, const std::string& line)
{
    std::string out = body;
    out.erase(out.find(line), line.size());
    return out;
}

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// Each row gets its own reply object, and the text is set before parse, which fills what status
// and exceptionCode return.
TEST_P(ReplyTable, StatusCodeAndReason)
{
    const ReplyCase& c = GetParam();
    // The request type decides what an OK must bring along: a token that is not empty for
    // enCardActivationInfo, the card holder's fields and certificates for enKindlerSignToken,
    // nothing more than the status for enKindlerSendData.
    ZorKindlerReply reply(c.type);
    reply.setReplyText(c.body);
    // A marker that parse must overwrite only when it reports a missing part itself. Rows that
    // expect "untouched" prove that it left the caller's string alone.
    std::string error = "untouched";
    EXPECT_EQ(reply.parse(error), c.parsed);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.exceptionCode(), c.exception);
    EXPECT_EQ(error, c.errorText);
}

// STATUS=NOKIA counts as NOK, while MAYBE is neither word and gives parsed true with status -1, so
// a caller must look at both. 4294967520 is 2^32 + 224 and would turn into the valid code 224 if
// it were cut to 32 bits; it has to give 0. Code 220 becomes 225 only with a text of the form "The
// certificate ... is expired" or "... is revoked"; the same words after 221 change nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTable,
    ::testing::Values(
        ReplyCase{"TokenOk", enCardActivationInfo, "[RESULT]\r\nSTATUS=OK\r\nTOKEN=abc\r\n", true, 0, 0, "untouched"},
        ReplyCase{"OkayIsOk", enCardActivationInfo, "[RESULT]\r\nSTATUS=OKAY\r\nTOKEN=abc\r\n", true, 0, 0, "untouched"},
        ReplyCase{"OkWithoutToken", enCardActivationInfo, "[RESULT]\r\nSTATUS=OK\r\n", false, 0, 0, "NO TOKEN IN REPLY"},
        ReplyCase{"EmptyToken", enCardActivationInfo, "[RESULT]\r\nSTATUS=OK\r\nTOKEN=\r\n", false, 0, 0,
                  "NO TOKEN IN REPLY"},
        ReplyCase{"NoResultSection", enCardActivationInfo, "<html>proxy</html>", false, -1, 0, "NO RESULT IN REPLY"},
        ReplyCase{"EmptyStatus", enKindlerSendData, "[RESULT]\r\nSTATUS=\r\n", false, -1, 0, "NO RESULT IN REPLY"},
        ReplyCase{"NokWithCode", enCardActivationInfo, "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=100 busy\r\n", false, -1,
                  100, "untouched"},
        ReplyCase{"NokiaIsNok", enKindlerSendData, "[RESULT]\r\nSTATUS=NOKIA\r\nEXCEPTION=231\r\n", false, -1, 231,
                  "untouched"},
        ReplyCase{"NokWithoutException", enKindlerSendData, "[RESULT]\r\nSTATUS=NOK\r\n", false, -1, 0, "untouched"},
        ReplyCase{"ExceptionNotANumber", enKindlerSendData, "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=abc\r\n", false, -1, 0,
                  "untouched"},
        ReplyCase{"ExceptionBeyond32Bits", enKindlerSendData, "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=4294967520\r\n", false,
                  -1, 0, "untouched"},
        ReplyCase{"ExceptionBelow32Bits", enKindlerSendData, "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=-2147483649 x\r\n",
                  false, -1, 0, "untouched"},
        ReplyCase{"ExceptionFarBeyond", enKindlerSendData,
                  "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=99999999999999999999999 x\r\n", false, -1, 0, "untouched"},
        ReplyCase{"ExceptionAtTheLimit", enKindlerSendData, "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION= -2147483648\r\n", false,
                  -1, INT32_MIN, "untouched"},
        ReplyCase{"ExpiredCertificate", enKindlerSignToken,
                  "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=220 The certificate of the card is expired.\r\n", false, -1, 225,
                  "untouched"},
        ReplyCase{"RevokedCertificate", enKindlerSignToken,
                  "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=220 The certificate 12 is revoked\r\n", false, -1, 225, "untouched"},
        ReplyCase{"CertificateTextWithoutPattern", enKindlerSignToken,
                  "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=220 certificate expired\r\n", false, -1, 220, "untouched"},
        ReplyCase{"PatternOnAnotherCode", enKindlerSignToken,
                  "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=221 The certificate x is expired\r\n", false, -1, 221, "untouched"},
        ReplyCase{"UnknownStatusWord", enKindlerSendData, "[RESULT]\r\nSTATUS=MAYBE\r\n", true, -1, 0, "untouched"},
        ReplyCase{"VerifyComplete", enKindlerSignToken, kVerifyOk, true, 0, 0, "untouched"},
        ReplyCase{"VerifyWithoutExpts", enKindlerSignToken, without(kVerifyOk, "EXPTS=20261218\r\n"), false, 0, 0,
                  "NO EXPTS IN REPLY"},
        ReplyCase{"VerifyWithoutUserCert", enKindlerSignToken, without(kVerifyOk, "USER_CERT=QUJD\r\n"), false, 0, 0,
                  "NO USER_CERT IN REPLY"},
        ReplyCase{"VerifyWithoutCaCert", enKindlerSignToken, without(kVerifyOk, "CA_CERT=REVG\r\n"), false, 0, 0,
                  "NO CA_CERT IN REPLY"},
        ReplyCase{"VerifyWithoutCardLogo", enKindlerSignToken, without(kVerifyOk, "CARDLOGO=card.png\r\n"), false, 0, 0,
                  "NO CARDLOGO IN REPLY"},
        ReplyCase{"SendDataNeedsStatusOnly", enKindlerSendData, "[RESULT]\r\nSTATUS=OK", true, 0, 0, "untouched"}),
    [](const auto& info) { return info.param.name; });

TEST(Reply, ValuesAreCutAtLineEndsAndFoundAsSubstrings)
{
    // NAME is found inside FIRSTNAME when that line comes first; a lone LF ends a value too.
    ZorKindlerReply reply(enKindlerSignToken);
    // SUBSCRIPTION, BANKLOGO and CARDLOGO are present but empty and the reply still parses, unlike
    // an empty TOKEN. CA_CERT has no line end after it, so its value runs to the end of the text.
    reply.setReplyText("[RESULT]\nSTATUS=OK\nFIRSTNAME=Marie\nNAME=Janssens\nSUBSCRIPTION=\nBANKLOGO=\nCARDLOGO=\n"
                       "EXPTS=e 1\nUID=u\nUSER_CERT=c\nCA_CERT=ca");
    std::string error;
    ASSERT_TRUE(reply.parse(error));
    QString name, expts, ca;
    reply.getName(name);
    reply.getExpts(expts);
    EXPECT_EQ(name, "Marie");
    EXPECT_EQ(expts, "e 1");
    std::string last;
    ASSERT_TRUE(reply.getValue("[RESULT]", "CA_CERT", last));
    EXPECT_EQ(last, "ca");
    // The section name counts too: STATUS exists in the reply, but not under [OTHER].
    EXPECT_FALSE(reply.getValue("[OTHER]", "STATUS", last));
}

TEST(Reply, ATokenWithAZeroByteIsHandedOnUpToIt)
{
    ZorKindlerReply reply(enCardActivationInfo);
    // The explicit length carries the zero byte into the string; built from the literal alone, the
    // body would end before it.
    reply.setReplyText(std::string("[RESULT]\r\nSTATUS=OK\r\nTOKEN=ab\0cd\r\n", 30));
    std::string error;
    ASSERT_TRUE(reply.parse(error));
    QString token;
    reply.getToken(token);
    EXPECT_EQ(token, "ab");
}

// ---- what the user sees of a result -----------------------------------------------------------

struct CodeCase {
    // Result of the exchange: 0 is success, -1 a failure without a number, and larger values are
    // mostly the service's exception codes.
    int result;
    // Selects which set of codes applies. The same result reads differently in the two phases: -1
    // is shown as 000008 when false and as 000009 when true.
    bool sending;
    const char* code;
    bool retry;
};

class UserErrorCodes : public ::testing::TestWithParam<CodeCase> {};

// retry starts as false, so the rows that expect true show that userErrorCode writes it. The
// result is streamed into each failure because these rows have no names, only an index.
TEST_P(UserErrorCodes, CodeAndRetry)
{
    const CodeCase& c = GetParam();
    bool retry = false;
    EXPECT_EQ(userErrorCode(c.result, c.sending, &retry), QString(c.code)) << c.result;
    EXPECT_EQ(retry, c.retry) << c.result;
}

// A code known to the phase is shown padded to six digits, so 102 becomes "000102"; others
// collapse into 000010. 230 is known only while sending and 220 only before it. Result 1 shows no
// code before sending but 000010 during it. Only 225 outside sending forbids a retry: the same
// card would meet the same refusal again.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserErrorCodes,
    ::testing::Values(CodeCase{0, false, "", true}, CodeCase{1, false, "", true}, CodeCase{-1, false, "000008", true},
                      CodeCase{100, false, "000100", true}, CodeCase{102, false, "000102", true},
                      CodeCase{210, false, "000210", true}, CodeCase{215, false, "000215", true},
                      CodeCase{216, false, "000010", true}, CodeCase{220, false, "000220", true},
                      CodeCase{224, false, "000224", true}, CodeCase{225, false, "000225", false},
                      CodeCase{150, false, "000010", true}, CodeCase{230, false, "000010", true},
                      CodeCase{0, true, "", true}, CodeCase{-1, true, "000009", true},
                      CodeCase{101, true, "000101", true}, CodeCase{230, true, "000230", true},
                      CodeCase{234, true, "000234", true}, CodeCase{150, true, "000010", true},
                      CodeCase{225, true, "000010", true}, CodeCase{1, true, "000010", true}));

// The positions count from the start of the whole text, label included. "User ID:" takes indexes 0
// to 7, so the hyphen at 9 follows the first digit, and those at 17 and 21 close groups of seven
// and three. A short id gets just the hyphens it reaches.
TEST(UserId, HyphensAtNineSeventeenAndTwentyOne)
{
    EXPECT_EQ(formatUserId("1234567890123456"), "User ID:1-2345678-901-23456");
    EXPECT_EQ(formatUserId("12"), "User ID:1-2");
    EXPECT_EQ(formatUserId(""), "User ID:");
}

TEST(Statement, TheSignedPartEndsBeforeTheSignature)
{
    ActivationData data;
    data.cardId = "100000000001";
    // A colon inside the value is on purpose: it is copied unescaped, though colons also separate
    // the fields of the statement.
    data.expts = "X:1";
    EXPECT_EQ(ActivationRequest::statementText(data),
              "DEM_ACTI_101:DEM_TOKENID:100000000001:ALG_ASCII:A01:ALG_HASH:H01:ALG_SIGN:S02:EXPTS:X:1:");
    // The url parameter stays in the body even when its value is empty.
    EXPECT_EQ(getTokenBody("100000000001", ""), "Event=getToken&cardid=100000000001&url=");
}

// ---- command line -----------------------------------------------------------------------------

struct LineCase {
    const char* name;
    QStringList arguments;
    // What parse returns for the whole line; one bad option refuses it even when a valid host is
    // given.
    bool accepted;
};

class WizardCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(WizardCommandLine, AcceptedOrRefused)
{
    CommandLine line;
    EXPECT_EQ(line.parse(GetParam().arguments, false), GetParam().accepted);
}

// An option is a dash or slash, one letter, a colon or equals sign and a value. Letters are
// case-sensitive because -p is the path and -P the port, hence -b is refused although -B exists.
// At least one of host, path and port must be given. Branding values must be known ones, in any
// case, whereas an unknown language passes. Shell characters have no meaning here and stay part of
// the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, WizardCommandLine,
    ::testing::Values(LineCase{"NoArgument", {}, false}, LineCase{"HostAlone", {"-H:kindler.example"}, true},
                      LineCase{"HostWithBlanksAround", {"  -H: kindler.example  "}, true},
                      LineCase{"HostEmpty", {"-H:"}, false}, LineCase{"PathWithSlash", {"/p=/act"}, true},
                      LineCase{"PortOk", {"-P:8443"}, true}, LineCase{"PortZero", {"/P=0"}, false},
                      LineCase{"PortNotANumber", {"-P:abc"}, false},
                      LineCase{"NoneOfHostPathPort", {"-L:FR", "-B:ZOR_LAYER"}, false},
                      LineCase{"LanguageAnyValue", {"-L:xx", "-H:h"}, true},
                      LineCase{"BrandingOther", {"-B:other", "-H:h"}, false},
                      LineCase{"BrandingLowerKey", {"-b:ZOR_LAYER", "-H:h"}, false},
                      LineCase{"BrandingAnyCase", {"-B:gresk_valmor", "-H:h"}, true},
                      LineCase{"AlphaNumericYes", {"-A:yes", "-H:h"}, true},
                      LineCase{"AlphaNumericOther", {"-A:maybe", "-H:h"}, false},
                      LineCase{"TestSwitchNotAnOption", {"-T:N"}, false}, LineCase{"NoSeparator", {"-Hhost"}, false},
                      LineCase{"TooShort", {"-H"}, false}, LineCase{"UnknownKey", {"-X:1", "-H:h"}, false},
                      LineCase{"ShellTextStaysOneValue", {"-H:h; rm -rf /", "-U:$(id)"}, true}),
    [](const auto& info) { return info.param.name; });

// Repeating an option replaces the earlier value, whichever separator it uses. Branding and the
// PIN switch are stored in upper case so that later comparisons need one spelling; the host keeps
// the case it was typed in.
TEST(WizardCommandLineValues, StoredUpperCaseAndLaterOptionsWin)
{
    CommandLine line;
    ASSERT_TRUE(line.parse(QStringList{"-B:gresk_valmor", "-H:first", "-H=second", "-A:y", "-p:/x"}, false));
    EXPECT_EQ(line.branding(), "GRESK_VALMOR");
    EXPECT_EQ(line.host(), "second");
    EXPECT_EQ(line.alphaNumericPin(), "Y");
    EXPECT_EQ(line.path(), "/x");
}

// Expected reading of a command line in test mode, whose switches are handled apart from
// CommandLine.
struct TestModeCase {
    const char* name;
    QStringList arguments;
    bool testMode;
    const char* language;
    const char* environment;
};

class TestModeLine : public ::testing::TestWithParam<TestModeCase> {};

TEST_P(TestModeLine, SwitchLanguageEnvironment)
{
    const TestModeCase& c = GetParam();
    // value(0) gives an empty string for an empty list, where indexing would be out of range, so
    // the row without arguments can run too.
    EXPECT_EQ(isTestModeSwitch(c.arguments.value(0)), c.testMode);
    const TestModeArguments a = testModeArguments(c.arguments);
    EXPECT_EQ(a.language, c.language);
    EXPECT_EQ(a.environment, c.environment);
}

// Here the option letters are accepted in either case. The language is brought to upper case and
// IT, which is not supported, falls back to EN; the environment is brought to lower case, DEV to
// dev. Without options the result is EN and prod, also when the switch says no.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestModeLine,
    ::testing::Values(TestModeCase{"Plain", {"-T:Y"}, true, "EN", "prod"},
                      TestModeCase{"LowerCaseYes", {"-t:yes", "-l:nl", "-e:acc"}, true, "NL", "acc"},
                      TestModeCase{"UnknownLanguage", {"-T:YES", "-L:IT", "-E:DEV"}, true, "EN", "dev"},
                      TestModeCase{"ProdNamed", {"-T:Y", "-L:DE", "-E:prod"}, true, "DE", "prod"},
                      TestModeCase{"No", {"-T:N"}, false, "EN", "prod"},
                      TestModeCase{"Empty", {}, false, "EN", "prod"}),
    [](const auto& info) { return info.param.name; });

// The answer is a four-byte length, lowest byte first, followed by the text: "OK" gives 02 00 00
// 00 and two letters, six bytes. The explicit sizes keep the zero bytes in the expected strings.
// For the endpoint, prod adds no label to the host name while another environment does.
TEST(TestAnswer, FramedLittleEndian)
{
    EXPECT_EQ(kindlerTestAnswer("OK"), std::string("\x02\x00\x00\x00OK", 6));
    EXPECT_EQ(kindlerTestAnswer("NOK"), std::string("\x03\x00\x00\x00NOK", 7));
    EXPECT_EQ(activationEndpoint("prod"), "https://kindler.zorvak.example:443/activation");
    EXPECT_EQ(activationEndpoint("beta"), "https://kindler.beta.zorvak.example:443/activation");
}

} // namespace

namespace {

// A state that replaces itself and then still reads its own members, as states do when they
// log or emit after choosing their successor.
class SelfReplacing : public StateAbstract {
public:
    using StateAbstract::StateAbstract;
    void process(ActivationProcess* process) override
    {
        // Takes this state out of the process while its own method is still running. If setState
        // destroyed the old state at once, the title() call below would read freed memory.
        process->setState(nullptr);
        seenTitle = title();
    }
    QString seenTitle;
};

// The window is declared first and so outlives the process that points to it. After process
// returns, the test still reads seenTitle through its raw pointer, so the replaced state must
// survive the call to setState and also the return from process.
TEST(ActivationProcessStates, AStateReplacedFromInsideItselfLivesUntilItReturns)
{
    MainWindow window;
    ActivationProcess process;
    process.setWindow(&window);
    auto* state = new SelfReplacing(&window, "Mine");
    process.setState(state);
    state->process(&process);
    EXPECT_EQ(state->seenTitle, "Mine");
    EXPECT_EQ(process.currentState(), nullptr);
}

} // namespace
