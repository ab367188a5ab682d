// Provider parameters and card sessions through the CryptoAPI front end: the standard
// parameters, the private ids with their records, the card's public zone read without a PIN and
// the card data read after the PIN pad entry.
#include <openssl/bn.h>

#include <cstring>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

// Reads and sets provider parameters through the front end and checks return codes, lengths and
// the byte layout of the records. get wraps one CryptGetProvParam call and leaves the reported
// length in m_length, while getDword and statusOf decode what came back. Tests with a card make it
// first, then acquire the context, and queue keypad entries before the call that asks for the PIN.
// Removing the card afterwards shows which answers come from data the context has kept.
constexpr DWORD kCaModulus = 1001;
constexpr DWORD kCaPubExp = 1002;
constexpr DWORD kGetCertificate = 1003;
constexpr DWORD kCardData = 1004;
constexpr DWORD kChangePin = 1005;
constexpr DWORD kCardStillPresent = 1006;
constexpr DWORD kCertificateStatus = 1007;
constexpr DWORD kCertificateStatusWithCertificate = 1008;
constexpr DWORD kCertificateForCardId = 1009;
constexpr DWORD kExtendedError = 1010;
constexpr DWORD kSuppressHtmlErrors = 1011;
constexpr DWORD kAnonymousGetCert = 1012;
// The record has the card id at 0, the certificate at 13, its length at 8208, the status at 8212
// and the message from 8216 to the end, 128 bytes.
constexpr DWORD kCertificateResultSize = 8344;

class Parameters : public CardTest {
protected:
    /// CryptGetProvParam into a buffer of `size`: the error (0 on TRUE), the bytes and length.
    DWORD get(HCRYPTPROV prov, DWORD id, Bytes& data, DWORD size, DWORD flags = 0)
    {
        data.assign(size, 0);
        DWORD length = size;
        // A size of 0 passes a null pointer, which makes the call a pure size query.
        BOOL ok = CryptGetProvParam(prov, id, size ? data.data() : nullptr, &length, flags);
        // Kept on failure too, since ERROR_MORE_DATA comes with the length that would have been
        // enough.
        m_length = length;
        // Trimmed to the bytes delivered, so callers can compare whole vectors. After a failure
        // data keeps its full size.
        if (ok && size)
            data.resize(std::min(length, size));
        return ok ? 0 : GetLastError();
    }
    DWORD getDword(HCRYPTPROV prov, DWORD id)
    {
        Bytes data;
        EXPECT_EQ(get(prov, id, data, 4), 0u);
        DWORD value = 0;
        // The copy is bounded by what arrived, so a short answer fails the expectation above
        // without reading past the buffer.
        std::memcpy(&value, data.data(), std::min<std::size_t>(4, data.size()));
        return value;
    }
    /// The status and message of a CertificateResult.
    static std::pair<LONG, std::string> statusOf(const Bytes& record)
    {
        LONG status = 0;
        std::memcpy(&status, record.data() + 8212, 4);
        return {status, std::string(reinterpret_cast<const char*>(record.data() + 8216))};
    }
    DWORD m_length = 0;
};

TEST_F(Parameters, StandardParametersWithSizeQueriesAndShortBuffers)
{
    HCRYPTPROV prov = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(prov, 0u);
    Bytes data;
    // The short buffer fails but reports the same 35 bytes as the size query that follows.
    EXPECT_EQ(get(prov, PP_NAME, data, 10), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(m_length, 35u);
    EXPECT_EQ(get(prov, PP_NAME, data, 0), 0u);
    EXPECT_EQ(m_length, 35u);
    EXPECT_EQ(get(prov, PP_NAME, data, 100), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data()), kProviderName);
    EXPECT_EQ(getDword(prov, PP_IMPTYPE), 3u);
    EXPECT_EQ(getDword(prov, PP_PROVTYPE), 1u);
    EXPECT_EQ(getDword(prov, PP_VERSION), 0x01000000u); // file version 1.0.0.0
    EXPECT_EQ(get(prov, PP_CONTAINER, data, 10), 0u);
    EXPECT_EQ(data, Bytes(1, 0));

    // Containers: one empty name after CRYPT_FIRST, a size query answering 64.
    EXPECT_EQ(get(prov, PP_ENUMCONTAINERS, data, 0, CRYPT_FIRST), 0u);
    // The size query answers with a fixed 64, although the name delivered next is only its
    // terminating zero.
    EXPECT_EQ(m_length, 64u);
    EXPECT_EQ(get(prov, PP_ENUMCONTAINERS, data, 64, CRYPT_FIRST), 0u);
    EXPECT_EQ(data, Bytes(1, 0));
    // Without CRYPT_FIRST the enumeration goes on from its position, which is already past the
    // single entry.
    EXPECT_EQ(get(prov, PP_ENUMCONTAINERS, data, 64), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // Algorithms: the offered rows in order, AES 128 left out.
    const std::vector<std::string> expected = {"SHA-1", "SHA-256", "SSL3 SHAMD5", "RSA_SIGN", "RSA_KEYX", "3DES",
                                               "AES 256"};
    std::vector<std::string> seen;
    DWORD flags = CRYPT_FIRST;
    while (get(prov, PP_ENUMALGS, data, 32, flags) == 0) {
        ASSERT_EQ(data.size(), 32u);
        // The 32-byte record holds three DWORDs before the name, so the name starts at 12.
        seen.emplace_back(reinterpret_cast<const char*>(data.data() + 12));
        flags = 0;
    }
    // The loop ends on any error, so this confirms that it was the end of the list.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(seen, expected);
    // A size query advances the position too.
    EXPECT_EQ(get(prov, PP_ENUMALGS, data, 0, CRYPT_FIRST), 0u);
    EXPECT_EQ(m_length, 32u);
    // The size query used up the first row, SHA-1, so the next read gives SHA-256. A caller that
    // asks for the size before each row would skip every other algorithm.
    EXPECT_EQ(get(prov, PP_ENUMALGS, data, 32), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 12), "SHA-256");
    EXPECT_EQ(get(prov, PP_ENUMALGS_EX, data, 88, CRYPT_FIRST), 0u);
    EXPECT_EQ(data.size(), 88u);
    // In the 88-byte record the long name follows six DWORDs, the 20-byte short name and one more
    // DWORD: 24 + 20 + 4 = 48.
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 48), "Secure Hash Algorithm (SHA-1)");

    EXPECT_EQ(get(prov, 999, data, 10), static_cast<DWORD>(E_NOTIMPL));
}

TEST_F(Parameters, ExtendedErrorOfThePreviousCallAndHelpPageSwitch)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    HCRYPTPROV prov = acquireCard(CRYPT_SILENT);
    ASSERT_NE(prov, 0u);
    const BYTE on = 1;
    ASSERT_TRUE(CryptSetProvParam(prov, kSuppressHtmlErrors, &on, 0));
    EXPECT_FALSE(CryptSetProvParam(prov, kSuppressHtmlErrors, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_POINTER));
    ASSERT_TRUE(CryptSetProvParam(prov, kSuppressHtmlErrors, &on, 0));

    // A certificate retrieval that cannot ask for the PIN fails with the "FailedGetCert" page.
    EXPECT_FALSE(CryptSetProvParam(prov, kGetCertificate, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(static_cast<LONG>(getDword(prov, kExtendedError)), -213);
    EXPECT_EQ(static_cast<LONG>(getDword(prov, kExtendedError)), -213); // 1010 does not clear it
    Bytes data;
    // Any readable parameter would do here; a successful call other than 1010 resets the extended
    // error to 0.
    EXPECT_EQ(get(prov, PP_NAME, data, 100), 0u);
    EXPECT_EQ(getDword(prov, kExtendedError), 0u);

    // 2001: refused, without a context even before the id is looked at.
    EXPECT_FALSE(CryptSetProvParam(prov, 2001, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    // Fetched from the provider itself in order to pass context 0, which is refused with NTE_FAIL
    // where a valid context gets E_NOTIMPL.
    auto setProvParam = entry<BOOL (*)(HCRYPTPROV, DWORD, const BYTE*, DWORD)>("CPSetProvParam");
    ASSERT_NE(setProvParam, nullptr);
    EXPECT_FALSE(setProvParam(0, 2001, nullptr, 0));
    EXPECT_EQ(providerLastError(), static_cast<DWORD>(NTE_FAIL));

    // 1006 without a PIN-protected read: no card known.
    EXPECT_EQ(getDword(prov, kCardStillPresent), 0u);
}

TEST_F(Parameters, CertificateParametersReadThePublicZoneWithoutAPin)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const Bytes certificate = m_userCert.der();
    Bytes data;

    // 1007 and 1008: installed, card id not beginning with "8".
    ASSERT_EQ(get(prov, kCertificateStatus, data, 0), 0u);
    EXPECT_EQ(m_length, 8u);
    ASSERT_EQ(get(prov, kCertificateStatus, data, 8), 0u);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(get(prov, kCertificateStatusWithCertificate, data, 100), static_cast<DWORD>(ERROR_MORE_DATA));
    // 8204 is 8 bytes of status, 8192 of room for the certificate and 4 for its length at offset
    // 8200.
    EXPECT_EQ(m_length, 8204u);
    ASSERT_EQ(get(prov, kCertificateStatusWithCertificate, data, 8204), 0u);
    DWORD length = 0;
    std::memcpy(&length, data.data() + 8200, 4);
    ASSERT_EQ(length, certificate.size());
    EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 8 + length), certificate);

    // 1009 and 1012: the CertificateResult, delivered also when the call fails.
    struct Case {
        DWORD id;
        const char* cardId;
        DWORD error;
        LONG status;
        const char* message;
    } cases[] = {
        {kCertificateForCardId, kCardId, 0, 0, ""},
        {kCertificateForCardId, "400000000040", static_cast<DWORD>(NTE_FAIL), -7,
         "CardId does not match CardID on smartcard."},
        {kCertificateForCardId, "", static_cast<DWORD>(NTE_FAIL), -12, "No CardID specified."},
        {kAnonymousGetCert, kCardId, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cardId);
        data.assign(kCertificateResultSize, 0);
        // The record works in both directions: the card id goes in at its start, and the same
        // buffer comes back filled. The zeros written before terminate the id, and an empty id
        // leaves the field all zero.
        std::memcpy(data.data(), c.cardId, std::strlen(c.cardId));
        length = kCertificateResultSize;
        BOOL ok = CryptGetProvParam(prov, c.id, data.data(), &length, 0);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
        // The length is the full record in the failing cases too, so a caller can read status and
        // message after FALSE.
        EXPECT_EQ(length, kCertificateResultSize);
        auto [status, message] = statusOf(data);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message, c.message);
        DWORD certLength = 0;
        std::memcpy(&certLength, data.data() + 8208, 4);
        if (c.status == 0) {
            ASSERT_EQ(certLength, certificate.size());
            EXPECT_EQ(Bytes(data.begin() + 13, data.begin() + 13 + certLength), certificate);
        } else {
            EXPECT_EQ(certLength, 0u);
        }
    }
    // The CA key of the card, from the CA certificate in the trusted roots.
    ASSERT_EQ(get(prov, kCaModulus, data, 0), 0u);
    EXPECT_EQ(m_length, 256u);
    // One byte less than the 256-byte modulus is refused, and the call still reports the length
    // needed.
    ASSERT_EQ(get(prov, kCaModulus, data, 255), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(m_length, 256u);
    ASSERT_EQ(get(prov, kCaModulus, data, 512), 0u);
    EXPECT_EQ(data, m_caKey.modulus());
    ASSERT_EQ(get(prov, kCaPubExp, data, 512), 0u);
    EXPECT_EQ(data, m_caKey.exponent());

    // Without the card: no Zorvak card found.
    removeCard();
    data.assign(kCertificateResultSize, 0);
    std::memcpy(data.data(), kCardId, 12);
    length = kCertificateResultSize;
    EXPECT_FALSE(CryptGetProvParam(prov, kCertificateForCardId, data.data(), &length, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    // The error code alone doesn't tell this from a missing reader: both give NTE_BAD_KEYSET, but
    // the status is -13 here and -3 without readers.
    EXPECT_EQ(statusOf(data), (std::pair<LONG, std::string>{-13, "No Zorvak card found in reader(s)."}));
}

TEST_F(Parameters, CardDataAfterThePinAndThenFromTheSameCardWithoutIt)
{
    makeCard(2048);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    Bytes data;
    // One entry serves both reads below, as only the first has to ask for the PIN.
    keypad("pin 123456");
    ASSERT_EQ(get(prov, kCardData, data, 0), 0u) << std::hex << GetLastError(); // a size query runs the session
    EXPECT_EQ(m_length, 1736u);
    // The same card again: no PIN dialog (no keypad entry is waiting).
    ASSERT_EQ(get(prov, kCardData, data, 1736), 0u) << std::hex << GetLastError();
    ASSERT_EQ(data.size(), 1736u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data() + 22)), kCardId);
    DWORD modulusLength = 0;
    // The modulus field covers bytes 100 to 355, and its length follows at 356.
    std::memcpy(&modulusLength, data.data() + 100 + 256, 4);
    EXPECT_EQ(modulusLength, 256u);
    EXPECT_EQ(Bytes(data.begin() + 100, data.begin() + 356), m_userKey.modulus());

    ASSERT_EQ(get(prov, kCaModulus, data, 512), 0u);
    EXPECT_EQ(data, m_caKey.modulus());
    // Answers 1 only while the card that was read is still inserted; the removal turns it to 0.
    EXPECT_EQ(getDword(prov, kCardStillPresent), 1u);
    removeCard();
    EXPECT_EQ(getDword(prov, kCardStillPresent), 0u);
}

TEST_F(Parameters, PublicKeyOfAnInstalledCertificateNeedsNoPin)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    // Room for the largest blob, a 2048-bit key. The 1024-bit key here needs 8 + 12 + 128 = 148
    // bytes.
    Bytes blob(276);
    DWORD length = static_cast<DWORD>(blob.size());
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) << std::hex << GetLastError();
    ASSERT_EQ(length, 148u);
    EXPECT_EQ(blob[0], PUBLICKEYBLOB);
    Bytes modulus(blob.begin() + 20, blob.begin() + 148);
    // The blob stores the modulus little-endian, while the test key gives it big-endian.
    std::reverse(modulus.begin(), modulus.end());
    EXPECT_EQ(modulus, m_userKey.modulus());
    CryptDestroyKey(key);
}

TEST_F(Parameters, PinChangeOnThePinPadThenSigningWithTheNewPin)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    // The change takes two entries in this order: the current PIN, then the new PIN typed twice.
    keypad("pin 123456");
    keypad("pin 654321 654321");
    // Five texts, each ended by a zero. The literal's own zero adds a second one after the last
    // text and so marks the end of the list, which is passed without a length.
    const char texts[] = "Change\0New PIN\0Again\0OK\0Cancel\0";
    ASSERT_TRUE(CryptSetProvParam(prov, kChangePin, reinterpret_cast<const BYTE*>(texts), 0))
        << std::hex << GetLastError();
    EXPECT_NE(readTrace().find("PIN successfully replaced"), std::string::npos);

    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    // Signing with the new PIN shows that the card itself took the change and not only that the
    // call reported success.
    keypad("pin 654321");
    Bytes signature(256);
    DWORD length = 256;
    EXPECT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length))
        << std::hex << GetLastError();
    CryptDestroyHash(hash);

    HCRYPTPROV silent = acquireCard(CRYPT_SILENT);
    ASSERT_NE(silent, 0u);
    EXPECT_FALSE(CryptSetProvParam(silent, kChangePin, reinterpret_cast<const BYTE*>(texts), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
}

TEST_F(Parameters, CertificateRetrievalRunsACardSessionAfterThePin)
{
    makeCard(1024);
    // Started before the retrieval, which sends its request to this service.
    startService();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    keypad("pin 123456");
    const char contract[] = "Harnik_Tesq_Harnik";
    ASSERT_TRUE(CryptSetProvParam(prov, kGetCertificate, reinterpret_cast<const BYTE*>(contract), 0))
        << std::hex << GetLastError();
    EXPECT_NE(readTrace().find("PIN successfully verified"), std::string::npos);
    // The retrieval always asks the service, with a request the card signed.
    EXPECT_NE(readTrace().find("Succeeded call to GetCertificate"), std::string::npos);
    // Exactly one request must arrive, without a fault and signed by the card.
    ASSERT_EQ(m_service->requests().size(), 1u);
    EXPECT_EQ(m_service->requests()[0].fault, "");
    EXPECT_EQ(m_service->requests()[0].signedBy, "card");
    // The card data of the session are the context's now: the CA key needs no card read.
    removeCard();
    Bytes data;
    ASSERT_EQ(get(prov, kCaModulus, data, 512), 0u);
    EXPECT_EQ(data, m_caKey.modulus());
}

TEST_F(Parameters, TheIntroDialogIsNotShownOnASilentContext)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    HCRYPTPROV prov = acquireCard(CRYPT_SILENT);
    ASSERT_NE(prov, 0u);
    Bytes data;
    // The same query succeeds on a context that isn't silent. Here it is refused because it would
    // have to show the intro box first.
    EXPECT_EQ(get(prov, kCertificateStatus, data, 8), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_NE(readTrace().find("CSP not authorized to display the intro box because of CRYPT_SILENT specified"),
              std::string::npos);
}

} // namespace

namespace {

class NoReaders : public Parameters {
protected:
    void SetUp() override
    {
        // The reader list is chosen before the base SetUp runs, so that the fixture starts without
        // any reader.
        chooseWorldReaders({});
        Parameters::SetUp();
    }
};

TEST_F(NoReaders, TheQuietReadTellsThatNoReaderIsAttached)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    Bytes data(kCertificateResultSize, 0);
    std::memcpy(data.data(), kCardId, 12);
    // The whole record is offered, so the failure comes from the missing reader and not from a
    // short buffer.
    DWORD length = kCertificateResultSize;
    EXPECT_FALSE(CryptGetProvParam(prov, kCertificateForCardId, data.data(), &length, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(statusOf(data), (std::pair<LONG, std::string>{-3, "No readers found."}));
}

} // namespace
