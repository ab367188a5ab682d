// The renewal decision's pieces and the signed parameter set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registration_fixture.h"
#include "win/iphlpapi.h"
#include "win/kernel.h"
#include "win/sync.h"
#include "win/time.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"

using namespace win;
using namespace regtest;
using testbed::services::RegistrationRequest;

namespace {

// Gives a time in the form the test service stamps it, so the times inside a parameter list and
// the ReschedNextUpdate values stored by these tests share one format.
std::string utcText(std::int64_t unixSeconds)
{
    return testbed::services::utcStamp(unixSeconds);
}

// Formats in the machine's local time zone, unlike utcText, because the LAST_CONNECTION values
// built from it are compared as local times.
std::string localText(std::int64_t unixSeconds, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    struct tm parts {};
    localtime_r(&t, &parts);
    // The longest format used here, year to second, gives 14 characters and a terminator, so 32
    // bytes leave room.
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

class Renewal : public RegistrationTest {};

TEST_F(Renewal, CertificateEndAgainstTheThreshold)
{
    // A fixed time keeps the edge exact whatever the real clock says: 30 days are 2592000 seconds,
    // so an end at 1802592000 is kept and one at 1802591999 is renewed.
    const std::int64_t now = 1800000000;
    EXPECT_FALSE(CertificateExpiresWithin(now + 30 * 86400, now, 30)) << "exactly at the threshold: kept";
    EXPECT_TRUE(CertificateExpiresWithin(now + 30 * 86400 - 1, now, 30)) << "one second earlier: renewed";
    struct Case {
        const char* stored; // nullptr: absent
        // 0 and 31 both come back as 30, so a value out of range is replaced by the default and
        // not moved to the nearest limit; for 0 that limit would have been 1.
        DWORD expected;
    } cases[] = {{nullptr, 30}, {"0", 30}, {"31", 30}, {"1", 1}, {"30", 30}, {"12", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        HKEY key = nullptr;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\DEV", 0, KEY_SET_VALUE, &key);
        // Clears what the previous case stored. The absent case writes nothing afterwards, so it
        // depends on this to reach the default.
        RegDeleteValueA(key, "nb_days_bef_exp");
        RegCloseKey(key);
        // The stored text doubles as the trace name; the registry gets its number as a DWORD.
        if (c.stored != nullptr)
            setDword(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\DEV", "nb_days_bef_exp",
                     static_cast<DWORD>(std::atoi(c.stored)));
        LogLines log;
        EXPECT_EQ(GcRenewalSetting("nb_days_bef_exp", 30, 1, 30, false, &log.handler), c.expected);
        // The warning is looked for only where the stored number was replaced, here for 0 and 31.
        // An absent value also gives 30, but nothing is asserted about its log.
        if (c.stored != nullptr && c.expected != static_cast<DWORD>(std::atoi(c.stored)))
            EXPECT_TRUE(log.contains("Invalid value assigned to registry entry nb_days_bef_exp"));
    }
}

TEST_F(Renewal, LastConnectionForms)
{
    ManualClock clock;
    FILETIME real{};
    GetSystemTimeAsFileTime(&real);
    // Converting to whole seconds drops the fraction of the real time. The clock is then frozen on
    // that second, so the texts built from now and the time the library sees agree exactly.
    const std::int64_t now = fileTimeToUnix(fileTimeToU64(real));
    clock.setFileTime(unixToFileTime(now));
    setClock(&clock);
    const std::string key = std::string("Software\\Zorvak\\KRN\\GetCertificate\\DEV\\") + kCardId;
    // With a frequency of 10 days, a connection one day old is not due and one eleven days old is.
    setDword(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\DEV", "check_freq", 10);
    struct Case {
        const char* name;
        // A separate mark is needed for a missing value because the empty string is a case of its
        // own.
        std::string value; // "-": no value at all
        bool due;
    } cases[] = {
        {"absent", "-", true},
        {"empty", "", true},
        {"yesterday, 14 digits", localText(now - 86400, "%Y%m%d%H%M%S"), false},
        {"eleven days ago", localText(now - 11 * 86400, "%Y%m%d%H%M%S"), true},
        {"today, 8 digits (midnight)", localText(now, "%Y%m%d"), false},
        {"10 digits", localText(now, "%Y%m%d%H"), true},
        {"not digits", "2026121X120000", true},
        {"a year past 2035", "20990101000000", false},
    };
    // Text that cannot be read as 8 or 14 digits counts as no connection and makes the check due,
    // while a readable time in the future, such as 2099, does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY k = nullptr;
        // The card's key may not exist before the first value is stored, so a failed open just
        // means there is nothing to delete.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &k) == 0) {
            RegDeleteValueA(k, "LAST_CONNECTION");
            RegCloseKey(k);
        }
        if (c.value != "-")
            setString(HKEY_CURRENT_USER, key, "LAST_CONNECTION", c.value);
        EXPECT_EQ(IsGetCertificateDue(kCardId, nullptr), c.due);
    }
    // Eight digits count as that day's midnight: ten days and one second after it, due.
    std::int64_t midnight = 0;
    // The library's own parser supplies the midnight, so the edge below is measured from the same
    // instant the due check uses. Both clock settings build on it, hence ASSERT.
    ASSERT_TRUE(ParseLastConnection(localText(now, "%Y%m%d").c_str(), &midnight));
    setString(HKEY_CURRENT_USER, key, "LAST_CONNECTION", localText(now, "%Y%m%d"));
    // Exactly 864000 seconds after midnight is still not due; 864001 is. The comparison is strict,
    // as it is for the certificate's end.
    clock.setFileTime(unixToFileTime(midnight + 10 * 86400));
    EXPECT_FALSE(IsGetCertificateDue(kCardId, nullptr));
    clock.setFileTime(unixToFileTime(midnight + 10 * 86400 + 1));
    EXPECT_TRUE(IsGetCertificateDue(kCardId, nullptr));
    // The clock is a local object, so it has to be taken out of use before this function's stack
    // goes away.
    setClock(nullptr);
}

// ---- the signed parameter set -------------------------------------------------------------------

struct ParamSet {
    // The tests fill this structure by position, so moving or inserting a member changes what
    // their initializers mean, often without a compile error.
    std::int64_t timestamp;
    std::int64_t nextUpdate;
    std::int64_t endDate;
    // Tolerance in minutes. With 10, an EndDate 540 seconds past is still accepted and one 660
    // seconds past is not; a Timestamp 660 seconds ahead is refused as well.
    int timeDiff = 10;
    // Written to the list as a decimal number, so 0x40 appears as 64. A set with this value turns
    // the check of allowed readers on.
    int flag = 0x40;
    // Appended straight after the last line of the list, so it must begin with its own line feed.
    // It becomes part of the signed text, unlike extraLines.
    std::string extraList;
    bool sha1 = false;
    bool foreignSigner = false;
    // Handed to the signing helper apart from the list. The picture travels here while its hash
    // stands inside the list.
    std::string extraLines;
    std::string tokenId = kCardId;
    std::string uid = kUserId;

    // RetryAfter is fixed at 60 minutes; the refresh test relies on it when it expects the next
    // try 3600 seconds later.
    std::string list() const
    {
        return "KRNFlag=" + std::to_string(flag) + "\nTimestamp=" + utcText(timestamp) + "\nNextUpdate=" +
               utcText(nextUpdate) + "\nRetryAfter=60\nEndDate=" + utcText(endDate) +
               "\nTimeDiff=" + std::to_string(timeDiff) + "\nTokenId=" + tokenId + "\nUid=" + uid +
               "\nAllowedCardReaders=Other Maker PIN Pad" + extraList;
    }
    // Builds and signs the list anew on each call, so members must be changed before it is called;
    // a later change does not reach text already produced.
    std::string krn() const
    {
        RegistrationService& s = *world().service;
        if (foreignSigner)
            return testbed::services::signedParameterSet(list(), s.signer(), s.parameterSignerKey(), sha1, extraLines);
        return testbed::services::signedParameterSet(list(), s.parameterSigner(), s.parameterSignerKey(), sha1,
                                                     extraLines);
    }
};

class ParameterSet : public RegistrationTest {};

TEST_F(ParameterSet, ChecksOfASetFromTheService)
{
    const std::int64_t now = GcNow();
    // A JPEG begins with the bytes FF D8. The second escape ends at the p because that is no
    // hexadecimal digit; a word starting with a to f would be drawn into the escape.
    const std::string jpg = "\xFF\xD8picture";
    // Well-formed Base64 that decodes to 16 bytes, shorter than a SHA-1 digest (20) or a SHA-256
    // digest (32), so the encoding itself gives no reason to refuse it.
    const std::string shortHash = testbed::services::base64(std::string(16, 'x'));
    struct Case {
        const char* name;
        ParamSet set;
        int expected;
    } cases[] = {
        {"current", {now - 60, now + 3600, now + 86400}, KRN_VALID},
        {"NextUpdate already past", {now - 7200, now - 60, now + 86400}, KRN_REFRESH_DUE},
        {"SHA-1 signature", {now - 60, now + 3600, now + 86400, 10, 0x40, "", true}, KRN_VALID},
        {"EndDate 9 minutes ago, TimeDiff 10", {now - 7200, now + 3600, now - 9 * 60}, KRN_VALID},
        {"EndDate 11 minutes ago, TimeDiff 10", {now - 7200, now + 3600, now - 11 * 60}, KRN_OUT_OF_WINDOW},
        {"issued 11 minutes ahead", {now + 11 * 60, now + 3600, now + 86400}, KRN_OUT_OF_WINDOW},
        {"signed by the registration signer", {now - 60, now + 3600, now + 86400, 10, 0x40, "", false, true},
         KRN_INVALID},
        {"picture hash of 16 bytes",
         {now - 60, now + 3600, now + 86400, 10, 0x41, "\nSeeAllJpgHash=" + shortHash, false, false,
          "SeeAllJpg=" + testbed::services::base64(jpg)},
         KRN_INVALID},
    };
    const pki::Bytes ca = world().ca.der();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRNConfig* config = nullptr;
        LogLines log;
        EXPECT_EQ(KRNConfig_InitFromCRS("DEV", c.set.krn().c_str(), ca.data(), static_cast<DWORD>(ca.size()),
                                        &log.handler, &config),
                  c.expected)
            << log.text;
        // This covers KRN_REFRESH_DUE too: a set arriving from the service with its NextUpdate
        // already past leaves the pointer null, although its EndDate is a day away.
        EXPECT_EQ(config != nullptr, c.expected == KRN_VALID) << "only a valid set is handed out";
        KRNConfig_Free(config);
    }
    // A list changed after signing.
    std::string tampered = ParamSet{now - 60, now + 3600, now + 86400}.krn();
    // Same times as the signed set, so the two lists differ only in the flag line, 64 against 66,
    // and the signature is the only thing that can give the change away.
    ParamSet other{now - 60, now + 3600, now + 86400};
    other.flag = 0x42;
    // "ParamList=" is 10 characters long and opens the first line, so the encoded list runs from
    // index 10 to the first line feed. With that line feed at 500, 490 characters are replaced and
    // the signature lines stay as they were.
    tampered.replace(tampered.find("ParamList=") + 10, tampered.find('\n') - 10,
                     testbed::services::base64(other.list()));
    KRNConfig* config = nullptr;
    EXPECT_EQ(KRNConfig_InitFromCRS("DEV", tampered.c_str(), ca.data(), static_cast<DWORD>(ca.size()), nullptr, &config),
              KRN_INVALID);
}

TEST_F(ParameterSet, RefreshKeepsAValidSetWhenTheServiceFails)
{
    const std::int64_t now = GcNow();
    const pki::Bytes ca = world().ca.der();
    // A stored set whose refresh is due, still within its validity.
    ParamSet due{now - 7200, now + 3600, now + 86400};
    KRNConfig* config = nullptr;
    ASSERT_EQ(KRNConfig_InitFromCRS("DEV", due.krn().c_str(), ca.data(), static_cast<DWORD>(ca.size()), nullptr, &config),
              KRN_VALID);
    // A set whose NextUpdate is past would not be handed out by KRNConfig_InitFromCRS, so a
    // current one is loaded and its next refresh is moved into the past before saving.
    config->reschedNextUpdate = utcText(now - 60);
    ASSERT_TRUE(KRNConfig_Save("DEV", config, nullptr));
    KRNConfig_Free(config);

    // The service refuses: the old set is kept and the next try moves RetryAfter minutes on.
    RegistrationScript refuse;
    // The refusal surfaces below as error -199, while the call as a whole still succeeds with the
    // stored set. A caller therefore has to look at the return value and not at the error alone.
    refuse.status = -3;
    world().service->setScript(refuse);
    KRNSecureParams params;
    std::string address;
    int error = 0;
    ASSERT_TRUE(GetKRNSecureParams(kCardId, ca.data(), static_cast<DWORD>(ca.size()), nullptr, nullptr, nullptr, &params,
                                   &address, &error));
    EXPECT_EQ(params.isNewlyFetched, 0);
    // Comes from the stored set's flag 0x40, which shows that its contents were used and not just
    // defaults.
    EXPECT_EQ(params.isCheckAllowedReaders, 1);
    EXPECT_EQ(params.allowedCardReaders, "Other Maker PIN Pad");
    EXPECT_EQ(error, -199);
    // Reads the set back from the registry to show that the new time was saved and not merely kept
    // in memory. KRN_VALID also means it no longer counts as due.
    ASSERT_EQ(KRNConfig_InitFromRegistry("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), nullptr, &config),
              KRN_VALID);
    long long resched = 0;
    ASSERT_TRUE(KRNConfig_ParseTime(config->reschedNextUpdate, &resched));
    // 60 minutes after the failure are 3600 seconds. The 120 seconds of slack cover the time that
    // passed since now was taken at the top.
    EXPECT_NEAR(static_cast<double>(resched), static_cast<double>(now + 3600), 120.0);
    KRNConfig_Free(config);

    // Once the service answers with a new set, it replaces the stored one.
    ParamSet fresh{now - 60, now + 7200, now + 86400};
    fresh.flag = 0x82;
    RegistrationScript answer;
    // The scripted answer also carries the card's certificate beside the parameter set.
    answer.userCertificate = [](const RegistrationRequest&) { return world().cardCertificate(); };
    answer.krn = fresh.krn();
    world().service->setScript(answer);
    // The refusal moved the next try an hour ahead, so it is put back into the past; otherwise the
    // stored set would not be due and the new answer would not be fetched.
    setString(HKEY_CURRENT_USER, std::string("Software\\Zorvak\\KRN\\GetCertificate\\DEV\\") + kCardId,
              "ReschedNextUpdate", utcText(now - 60));
    ASSERT_TRUE(GetKRNSecureParams(kCardId, ca.data(), static_cast<DWORD>(ca.size()), nullptr, nullptr, nullptr, &params,
                                   &address, &error));
    EXPECT_EQ(params.isNewlyFetched, 1);
    // 0x82 switches on ejecting after signing for both reader kinds. It lacks 0x40, so the reader
    // check of the old set must be gone, which proves replacement and not merging.
    EXPECT_EQ(params.ejectAfterSignPlainReader, 1);
    EXPECT_EQ(params.ejectAfterSignPinPad, 1);
    EXPECT_EQ(params.isCheckAllowedReaders, 0);
    EXPECT_EQ(world().service->requests().back().urgency, "0");
}

TEST_F(ParameterSet, TheSetOfAUserIsTheNewestOneItsCaVouchesFor)
{
    const std::int64_t now = GcNow();
    const pki::Bytes ca = world().ca.der();
    struct Stored {
        const char* tokenId;
        // The second set's Uid has one character more than the user ID searched for and is still
        // expected to match.
        std::string uid;
        // This time decides which set is newest. Of the user's two sets, 7200 beats 3600; the 9000
        // of the third must not count because its Uid belongs to someone else.
        std::int64_t resched;
        int flag;
    } sets[] = {
        {"400000000011", kUserId, now + 3600, 0x02},
        {"400000000012", std::string(kUserId) + "X", now + 7200, 0x04}, // the newest: its flags count
        {"400000000013", "9999999999999", now + 9000, 0x80},            // another user's
    };
    for (const Stored& s : sets) {
        // The signed times are the same for the three sets and leave them valid, so only the
        // rescheduled time written below can order them.
        ParamSet set{now - 60, now + 86400, now + 2 * 86400};
        set.tokenId = s.tokenId;
        set.uid = s.uid;
        set.flag = s.flag;
        KRNConfig* config = nullptr;
        ASSERT_EQ(KRNConfig_InitFromCRS("DEV", set.krn().c_str(), ca.data(), static_cast<DWORD>(ca.size()), nullptr,
                                        &config),
                  KRN_VALID);
        config->reschedNextUpdate = utcText(s.resched);
        ASSERT_TRUE(KRNConfig_Save("DEV", config, nullptr));
        KRNConfig_Free(config);
    }
    // A planted set for the user, newest of all, whose signer the card's CA does not vouch for.
    const std::string planted = "Software\\Zorvak\\KRN\\GetCertificate\\DEV\\400000000014";
    pki::Key strangerKey = pki::Key::generateRsa(2048);
    pki::CertSpec strangerSpec;
    strangerSpec.commonName = "Not the parameter signer";
    // The stranger's certificate carries the right extended key usage, so that usage alone must
    // not be enough; what it lacks is a signature by the CA passed to the lookup.
    strangerSpec.extendedKeyUsages = {kOidParameterSigner};
    const pki::Bytes stranger = pki::issue(strangerSpec, strangerKey).der();
    setString(HKEY_CURRENT_USER, planted, "ParamCert", testbed::services::base64(stranger));
    setString(HKEY_CURRENT_USER, planted, "Uid", kUserId);
    // 99999 exceeds the 7200 of the expected set, so this entry would win if sets were ranked
    // without checking their signer against the CA.
    setString(HKEY_CURRENT_USER, planted, "ReschedNextUpdate", utcText(now + 99999));

    std::string tokenId;
    // The result tells three outcomes apart: 1 for a set found, 0 for a user without one, and -1
    // for a null user ID.
    EXPECT_EQ(GetTokenIdFromUserID(kUserId, ca.data(), static_cast<DWORD>(ca.size()), &tokenId), 1);
    EXPECT_EQ(tokenId, "400000000012");
    EXPECT_EQ(GetTokenIdFromUserID("1234567890123", ca.data(), static_cast<DWORD>(ca.size()), &tokenId), 0);
    EXPECT_EQ(GetTokenIdFromUserID(nullptr, ca.data(), static_cast<DWORD>(ca.size()), &tokenId), -1);

    KRNSecureParams params;
    ASSERT_TRUE(GetKRNSecureParamsForUserID(kUserId, ca.data(), static_cast<DWORD>(ca.size()), &params));
    // The chosen set carries 0x04, which stands for ejecting after payment in a plain reader and
    // leaves ejecting after signing off.
    EXPECT_EQ(params.ejectAfterPaymentPlainReader, 1);
    EXPECT_EQ(params.ejectAfterSignPlainReader, 0);
    EXPECT_FALSE(GetKRNSecureParamsForUserID("9999999999998", ca.data(), static_cast<DWORD>(ca.size()), &params));
}

TEST_F(ParameterSet, NoValidSetAndNoServiceMeansNoParameters)
{
    const pki::Bytes ca = world().ca.der();
    // Port 1 on the local machine is not expected to have a listener, so the connection fails
    // without any outside network. The error then is -179, different from the -199 of a service
    // that answered with a refusal.
    setString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\DEV", "URI", "https://localhost:1/crs");
    KRNSecureParams params;
    std::string address;
    int error = 0;
    EXPECT_FALSE(GetKRNSecureParams(kCardId, ca.data(), static_cast<DWORD>(ca.size()), nullptr, nullptr, nullptr,
                                    &params, &address, &error));
    EXPECT_EQ(error, -179);
}

TEST_F(ParameterSet, TheLockIsGivenUpAfterABoundedWait)
{
    // Another process of the user keeps the set's lock: loading gives up instead of hanging.
    const std::string name = KRNConfig_LockName(kCardId);
    // TRUE makes this thread the owner from the moment of creation, so there is no gap in which
    // the loader could take the mutex first.
    HANDLE held = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(held, nullptr);
    const pki::Bytes ca = world().ca.der();
    std::int64_t started = GcNow();
    KRNConfig* config = nullptr;
    int rc = 0;
    // A Windows mutex can be taken again by the thread that owns it, so loading on this thread
    // would succeed at once. A second thread has to wait as another process would.
    std::thread other([&] {
        rc = KRNConfig_InitFromRegistry("DEV", kCardId, ca.data(), static_cast<DWORD>(ca.size()), nullptr, &config);
    });
    // The thread writes rc and config through references; joining first makes it right to read
    // them here.
    other.join();
    EXPECT_EQ(rc, KRN_INTERNAL);
    // Milliseconds are turned into seconds and one second of slack is allowed: a wait of 5000
    // would need at least 4. This shows that the loader waited before giving up.
    EXPECT_GE(GcNow() - started, static_cast<std::int64_t>(KRN_LOCK_WAIT_MS / 1000) - 1);
    // A mutex must be released by the thread that owns it, which is why this happens here and not
    // in the other thread.
    ReleaseMutex(held);
    CloseHandle(held);
}

} // namespace

namespace {

class RequestFacts : public RegistrationTest {};

TEST_F(RequestFacts, TheReaderOfTheCardAndTheSectionLengthAreLogged)
{
    // Zeroing the structure leaves the fields not filled below as empty strings.
    GCCardDataStruct card{};
    std::strcpy(card.cardId, kCardId);
    std::strcpy(card.readerName, "Zorvak ZUZ8201 PIN Pad 01 00");
    std::strcpy(card.readerFirmware, "ZO01");
    std::strcpy(card.readerSerial, "ZUZ0000001");
    std::strcpy(card.cardSerial, "211234");
    std::string lines;
    // The lambda captures nothing, so it converts to a plain function pointer; the string it
    // appends to arrives through data and must outlive the handler.
    const GcLogHandler log{[](void* data, const char* text, int) { *static_cast<std::string*>(data) += std::string(text) + "\n"; },
                           &lines};
    char* text = nullptr;
    ASSERT_EQ(BuildInfo(&card, &text, nullptr, &log, nullptr), 0);
    // BuildInfo allocates the text and the caller releases it with free. Copying it first lets the
    // buffer go before any check that might end the test.
    const std::string info = text;
    std::free(text);
    // Name, firmware and serial number are joined by colons into a single item.
    EXPECT_NE(info.find("READERNAME=Zorvak ZUZ8201 PIN Pad 01 00:ZO01:ZUZ0000001\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("CARDSN=211234\r\nCARDID=400000000039\r\n"), std::string::npos) << info;
    for (const char* line : {"Section len=", ">> Rdrname found in GetCertificate", ">> Firmware found in GetCertificate",
                             ">> serial number found in GetCertificate"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
}

TEST_F(RequestFacts, AComputerNameThatCannotBeReadEndsTheSection)
{
    GCCardDataStruct card{};
    std::strcpy(card.cardId, kCardId);
    std::strcpy(card.readerName, "Zorvak Test Reader");
    std::string lines;
    const GcLogHandler log{[](void* data, const char* text, int) { *static_cast<std::string*>(data) += std::string(text) + "\n"; },
                           &lines};
    ::setenv("ZORVAK_COMPUTER_NAME_UNREADABLE", "1", 1);
    char* text = nullptr;
    // The result is kept so that the environment variable is removed before the assertion, which
    // could leave the function and pass the setting on to later tests.
    const int rc = BuildInfo(&card, &text, nullptr, &log, nullptr);
    ::unsetenv("ZORVAK_COMPUTER_NAME_UNREADABLE");
    ASSERT_EQ(rc, 0);
    const std::string info = text;
    std::free(text);
    // OSDETAILS, then the name's item without a value, and nothing after it.
    EXPECT_EQ(info.rfind("OSDETAILS=", 0), 0u) << info;
    const std::string tail = "\r\nCOMPUTERNAME=";
    // The sizes are unsigned: without this check a shorter text would make the subtraction below
    // wrap round to a huge offset.
    ASSERT_GE(info.size(), tail.size());
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << info;
    EXPECT_NE(lines.find("GetComputerNameA failed last error 50"), std::string::npos) << lines;
}

/// The [VKT] text of a card in `reader` ("" for none), with what was logged ("level text" lines).
std::string requestFacts(const char* reader, LogLines& lines)
{
    GCCardDataStruct card{};
    std::strcpy(card.cardId, kCardId);
    std::strcpy(card.cardSerial, "211234");
    std::strcpy(card.readerName, reader);
    char* text = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string. A null text is therefore handled on the next line.
    EXPECT_EQ(BuildInfo(&card, &text, nullptr, &lines.handler, nullptr), 0);
    std::string info = text != nullptr ? text : "";
    std::free(text);
    return info;
}

/// The item names of a [VKT] text, in order.
std::vector<std::string> itemNames(const std::string& info)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < info.size();) {
        std::size_t end = info.find("\r\n", at);
        // The last item has no line end, so it runs to the end of the text. For "A=1\r\nB=2", 8
        // characters long, the positions go 0, 5 and then 10, which ends the loop.
        if (end == std::string::npos)
            end = info.size();
        const std::string item = info.substr(at, end - at);
        // An item without an equals sign is kept whole, since a length of npos takes the rest of
        // the string.
        names.push_back(item.substr(0, item.find('=')));
        at = end + 2;
    }
    return names;
}

TEST_F(RequestFacts, ReadersThatCannotBeListedEndTheSection)
{
    using win::scard::testing::Call;
    const std::vector<std::string> untilIe = {"OSDETAILS", "COMPUTERNAME", "IEVERSION"};
    // The card's own reader is known from the card data, so its item is written even when the
    // listing fails. With an empty reader name, the last case, that item is missing as well.
    std::vector<std::string> untilCardReader = untilIe;
    untilCardReader.push_back("READERNAME");
    struct Case {
        const char* what;
        const char* cardReader;
        std::optional<Call> failing; // the service's call that fails, with SCARD_E_NO_SERVICE
        bool noReaders;              // the service lists none (SCARD_E_NO_READERS_AVAILABLE)
        std::vector<std::string> items; // the whole section
        const char* logged;
    } cases[] = {
        {"no smart-card context", "Card Reader 01 00", Call::EstablishContext, false, untilCardReader,
         "3 Failed call to SCardEstablishContext; ret code is 0x8010001D"},
        {"the listing refused", "Card Reader 01 00", Call::ListReaders, false, untilCardReader,
         "3 Failed call to SCardListReaders; ret code is 0x8010001D"},
        {"no reader at all", "Card Reader 01 00", std::nullopt, true, untilCardReader,
         "3 Failed call to SCardListReaders; ret code is 0x8010002E"},
        {"no context, no card reader known", "", Call::EstablishContext, false, untilIe,
         "3 Failed call to SCardEstablishContext; ret code is 0x8010001D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The faults belong to the fixture and would otherwise carry over from one case to the
        // next.
        m_scardFaults.clear();
        if (c.failing)
            m_scardFaults.fail(*c.failing, static_cast<win::scard::NativeResult>(SCARD_E_NO_SERVICE));
        // When a call is made to fail there is still a reader to list, so the shortened section is
        // due to the failure and not to an empty list.
        m_readers.names = c.noReaders ? std::vector<std::string>{} : std::vector<std::string>{"Other Reader 00 00"};
        LogLines lines;
        const std::string info = requestFacts(c.cardReader, lines);
        // Comparing the complete list of names proves that nothing follows the last expected item,
        // so CARDSN and CARDID are missing too.
        EXPECT_EQ(itemNames(info), c.items) << info;
        EXPECT_NE(lines.text.find(c.logged), std::string::npos) << lines.text;
    }

    // Listed, the other readers follow the card's and the section goes on.
    m_scardFaults.clear();
    // The card's reader is in the listing as well but must not appear twice; the numbering starts
    // at 1 with the first of the others.
    m_readers.names = {"Card Reader 01 00", "Other Reader 00 00", "Third Reader 02 00"};
    LogLines lines;
    const std::string info = requestFacts("Card Reader 01 00", lines);
    EXPECT_NE(info.find("READERNAME=Card Reader 01 00\r\nREADERNAME_1=Other Reader 00 00\r\n"
                        "READERNAME_2=Third Reader 02 00\r\nCARDSN=211234\r\nCARDID=400000000039\r\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\r\nCSPNAME="), std::string::npos) << info;
}

TEST_F(RequestFacts, MacAddressesOrWhyThereAreNone)
{
    auto adapter = [](const char* name, std::vector<BYTE> address, bool loopback = false) {
        AdapterFacts a;
        a.name = name;
        a.physicalAddress = std::move(address);
        a.loopback = loopback;
        a.up = true;
        return a;
    };
    struct Case {
        const char* what;
        std::vector<AdapterFacts> adapters;
        // Numbers are given only to adapters with an address: lo stands between eth0 and wlan0,
        // yet wlan0 becomes MACADDR_2.
        std::vector<std::string> items; // the MACADDR_n items, in order
        const char* logged;             // "" for nothing about the addresses
    } cases[] = {
        {"two adapters",
         {adapter("eth0", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}), adapter("lo", {}, true),
          adapter("wlan0", {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
         {"MACADDR_1=02-00-5E-10-00-01", "MACADDR_2=0A-BB-CC-DD-EE-FF"},
         ""},
        // The system lists no adapter at all: the listing fails.
        {"no adapter listed", {}, {}, "1 Failed call to GetMacAddresses: "},
        {"adapters without an address", {adapter("lo", {}, true), adapter("tun0", {})}, {},
         "1 Unable to generate the MACADDR_1 item (no network adapter found).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The source refers to the case by reference, so it is reset in the same pass, before the
        // loop moves on.
        setAdapterSource([&c] { return c.adapters; });
        LogLines lines;
        const std::string info = requestFacts("Card Reader 01 00", lines);
        setAdapterSource({});
        std::vector<std::string> items;
        // Starting one character further on finds the next item. Each is cut at its line end, so
        // number and address are compared together and in order.
        for (std::size_t at = info.find("MACADDR_"); at != std::string::npos; at = info.find("MACADDR_", at + 1))
            items.push_back(info.substr(at, info.find("\r\n", at) - at));
        EXPECT_EQ(items, c.items) << info;
        if (c.logged[0] != '\0') {
            EXPECT_NE(lines.text.find(c.logged), std::string::npos) << lines.text;
        } else {
            // With addresses present, neither the failed listing nor the missing first item may
            // have been logged.
            EXPECT_EQ(lines.text.find("GetMacAddresses"), std::string::npos) << lines.text;
            EXPECT_EQ(lines.text.find("MACADDR_1"), std::string::npos) << lines.text;
        }
        // Without addresses the section goes on.
        EXPECT_NE(info.find("CSPNAME=Zorvak SC Cryptographic Provider 1\r\n"), std::string::npos) << info;
        EXPECT_NE(info.find("\r\ncrypt32.dll="), std::string::npos) << info;
    }
    // The failed listing's line ends with a line end of its own.
    setAdapterSource([] { return std::vector<AdapterFacts>{}; });
    LogLines lines;
    requestFacts("Card Reader 01 00", lines);
    setAdapterSource({});
    const std::size_t at = lines.text.find("Failed call to GetMacAddresses: ");
    ASSERT_NE(at, std::string::npos) << lines.text;
    const std::size_t end = lines.text.find('\n', at);
    // The system's message stands between the prefix and the first line end; equality here would
    // mean that it was empty.
    EXPECT_GT(end, at + std::strlen("Failed call to GetMacAddresses: ")) << "the system's message follows";
    // The first line feed closes the system's message and the second closes the log line itself.
    EXPECT_EQ(lines.text.substr(end, 2), "\n\n") << lines.text;
}

TEST_F(RequestFacts, SecurityCenterAndAgentItemsFollowTheParameterSet)
{
    GCCardDataStruct card{};
    std::strcpy(card.cardId, kCardId);
    std::strcpy(card.readerName, "Zorvak Test Reader");
    KRNConfig params;
    params.krnFlag = 0x30; // Security Center block and the agent's IP detection
    params.ipBlockListId = 7;
    // Builds the section anew for the set passed in, so the test can change the flags or the
    // registry between calls and compare the results.
    auto build = [&](KRNConfig* p) {
        char* text = nullptr;
        EXPECT_EQ(BuildInfo(&card, &text, nullptr, nullptr, p), 0);
        std::string out = text != nullptr ? text : "";
        std::free(text);
        return out;
    };
    // Without wscapi.dll every class is "Not applicable"; no agent runs.
    std::string info = build(&params);
    EXPECT_NE(info.find("WSCSERVICE=Not applicable\r\nUAC=Not applicable\r\nFIREWALL=Not applicable"), std::string::npos);
    EXPECT_NE(info.find("IPBLOCKLIST=7\r\nIPUSED=-2"), std::string::npos);
    EXPECT_NE(info.find("CARDID=400000000039\r\n"), std::string::npos);
    EXPECT_NE(info.find("READERNAME=Zorvak Test Reader\r\n"), std::string::npos);
    // The search begins two characters before the end, so it can find only a line end that closes
    // the whole text.
    EXPECT_EQ(info.find("\r\n", info.size() - 2), std::string::npos) << "the last item has no line end";
    EXPECT_LT(info.size(), 2048u);

    // With the Security Center's library, the stated health of each class.
    testbed::services::installSystemLibrary(ZORVAK_WSCAPI, "wscapi.dll");
    // The value names are the Security Center's class numbers, 1 for the firewall and 4 for
    // antivirus, and the data is the health: 2 is poor, 0 is good. Antispyware gets no value and
    // is expected as NOTMONITORED.
    setDword(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Security Center\\Health", "1", 2);
    setDword(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Security Center\\Health", "4", 0);
    info = build(&params);
    EXPECT_NE(info.find("FIREWALL=POOR\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("ANTIVIRUS=GOOD\r\n"), std::string::npos);
    EXPECT_NE(info.find("ANTISPYWARE=NOTMONITORED\r\n"), std::string::npos);

    // A set that asks for neither leaves both out.
    params.krnFlag = 0;
    info = build(&params);
    EXPECT_EQ(info.find("WSCSERVICE="), std::string::npos);
    EXPECT_EQ(info.find("IPBLOCKLIST="), std::string::npos);
}

} // namespace
