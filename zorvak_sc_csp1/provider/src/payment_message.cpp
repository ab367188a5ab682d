// Payment messages: parsing with every length checked against what remains, the server time
// window, the server certificate's policy and the server's signature.
#include "payment_message.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "win/capi.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/time.h"
#include "win/wincrypt.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Turns a payment message into pointers to its fields, verifies who signed it, and works out the
// sizes and the time stamp the response needs. ParsePaymentMessage has to run first: it walks the
// bytes once through a Cursor and fills the PaymentMessage that the size functions and the
// signature check read. The server's signature is looked at last, after the certificate chain, the
// user type and the policy have passed. Which policies count depends on the environment named in
// the registry.
constexpr DWORD kMarkerLength = 32;
constexpr long long kTimeWindowHundredths = 15LL * 60 * 100; // 15 minutes either way

/// Reads the message from front to back; every take is checked against what remains, so no
/// length can reach past the end however large it is.
class Cursor {
public:
    Cursor(const BYTE* data, DWORD length) : m_data(data), m_length(length) {}

    // Keeps m_offset at or below m_length, so the subtraction cannot wrap. Comparing n with the
    // rest, instead of m_offset + n with the length, keeps a count near 2^32 from overflowing the
    // sum. On failure neither the offset nor *out changes.
    bool take(DWORD n, const BYTE** out)
    {
        if (n > m_length - m_offset)
            return false;
        *out = m_data + m_offset;
        m_offset += n;
        return true;
    }
    // Lowest byte first: the bytes 00 02 00 00 read as 512, which is PAYMENT_VERSION_2.
    bool u32(DWORD* value)
    {
        const BYTE* p = nullptr;
        if (!take(4, &p))
            return false;
        *value = static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
                 static_cast<DWORD>(p[3]) << 24;
        return true;
    }
    /// A zero-terminated text that ends inside the message.
    bool text(const char** out)
    {
        const BYTE* start = m_data + m_offset;
        // The search stops at the end of the message, so a name or url without its terminator is
        // refused instead of being read past the last byte.
        const void* zero = std::memchr(start, 0, m_length - m_offset);
        if (zero == nullptr)
            return false;
        *out = reinterpret_cast<const char*>(start);
        // Steps over the zero as well, so the next field starts right behind it.
        m_offset += static_cast<DWORD>(static_cast<const BYTE*>(zero) - start) + 1;
        return true;
    }
    // Looks ahead without moving. With fewer than 20 bytes left it answers false, so the version 1
    // loop goes on to readPayment, whose take of a 20-byte hash then fails and ends the parse; a
    // missing terminator therefore cannot keep the loop running.
    bool zeros20Ahead() const
    {
        if (m_length - m_offset < 20)
            return false;
        for (DWORD i = 0; i < 20; ++i)
            if (m_data[m_offset + i] != 0)
                return false;
        return true;
    }
    DWORD offset() const { return m_offset; }
    DWORD left() const { return m_length - m_offset; }

private:
    const BYTE* m_data;
    DWORD m_length;
    DWORD m_offset = 0;
};

DWORD corrupted(const char* what)
{
    if (what == nullptr) {
        TraceError("Corrupted e-payment message");
    } else {
        char line[96];
        std::snprintf(line, sizeof line, "Corrupted e-payment message (%s)", what);
        TraceError(line);
    }
    return NTE_BAD_DATA;
}

/// Hundredths of a second since 1970 of a YYYYMMDDhhmmsscc text; false when it is no date.
bool timestampHundredths(const BYTE* text, long long* out)
{
    // Seven fields, 16 digits together, with at running on from one field to the next:
    // 2024022912000050 gives 2024, 2, 29, 12, 0, 0 and 50.
    int v[7] = {};
    const int widths[7] = {4, 2, 2, 2, 2, 2, 2};
    int at = 0;
    for (int f = 0; f < 7; ++f) {
        for (int i = 0; i < widths[f]; ++i, ++at) {
            if (!std::isdigit(text[at]))
                return false;
            v[f] = v[f] * 10 + (text[at] - '0');
        }
    }
    // February is allowed 29 days here and the leap test below takes the day back for ordinary
    // years, so 20230229 is refused and 20240229 passes. The month is tested before it indexes the
    // table. The ranges must be checked by hand because timegm would turn an impossible date into
    // a neighbouring valid one.
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (v[0] < 1970 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > days[v[1] - 1] || v[3] > 23 || v[4] > 59 ||
        v[5] > 59)
        return false;
    const bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
    if (v[1] == 2 && v[2] == 29 && !leap)
        return false;
    // timegm takes the fields as universal time, which makes the result comparable with
    // nowHundredths.
    std::tm t{};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    *out = static_cast<long long>(timegm(&t)) * 100 + v[6];
    return true;
}

// The current time in the unit timestampHundredths returns. A FILETIME counts steps of 100
// nanoseconds from 1601; the subtraction moves the zero point to 1970, and 100000 steps make one
// hundredth of a second.
long long nowHundredths()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long units =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ULL;
    return static_cast<long long>(units / 100000ULL);
}

// Reads one payment at the cursor. Version 1 messages carry neither an algorithm name nor a hash
// length, so both are filled in here and the later code can treat the two versions alike. An error
// leaves p partly filled.
DWORD readPayment(Cursor& c, DWORD version, PaymentEntry& p)
{
    if (version == PAYMENT_VERSION_2) {
        if (!c.text(&p.hashAlgorithm))
            return corrupted("payment hash algorithm");
        if (!c.u32(&p.hashLength) || !c.take(p.hashLength, &p.hash))
            return corrupted(nullptr);
        // A hash that does not have its algorithm's length would be signed as something else.
        const DWORD expected = PaymentHashLength(PaymentHashAlgorithm(p.hashAlgorithm));
        // An unknown algorithm name has the expected length 0 and passes this test; signingSteps
        // refuses that payment later with NTE_FAIL.
        if (expected != 0 && expected != p.hashLength)
            return corrupted("payment hash length");
    } else {
        p.hashAlgorithm = "SHA-1";
        p.hashLength = 20;
        if (!c.take(20, &p.hash))
            return corrupted(nullptr);
    }
    if (!c.u32(&p.dataLength) || !c.take(p.dataLength, &p.data))
        return corrupted(nullptr);
    if (!c.text(&p.url))
        return corrupted("payment url");
    return 0;
}

} // namespace

ALG_ID PaymentHashAlgorithm(const char* name)
{
    if (name == nullptr)
        return 0;
    // The names must match exactly, including case: "sha-256" gives 0.
    if (std::strcmp(name, "SHA-1") == 0)
        return CALG_SHA1;
    if (std::strcmp(name, "SHA-256") == 0)
        return CALG_SHA_256;
    if (std::strcmp(name, "SHA-384") == 0)
        return CALG_SHA_384;
    if (std::strcmp(name, "SHA-512") == 0)
        return CALG_SHA_512;
    return 0;
}

DWORD PaymentHashLength(ALG_ID algId)
{
    switch (algId) {
    case CALG_SHA1: return 20;
    case CALG_SHA_256: return 32;
    case CALG_SHA_384: return 48;
    case CALG_SHA_512: return 64;
    default: return 0;
    }
}

// The fields come in this order: 32-byte marker, version, reference, server certificate, server
// time, user id, CA id, payments, the signature algorithm in version 2, and the server's
// signature. On an error *m may be partly filled, so its fields may be used only after a return of
// 0.
DWORD ParsePaymentMessage(const BYTE* data, DWORD length, ProviderRecord* record, PaymentMessage* m)
{
    *m = PaymentMessage{};
    m->message = data;
    m->length = length;
    Cursor c(data, length);
    const BYTE* marker = nullptr;
    if (data == nullptr || !c.take(kMarkerLength, &marker))
        return corrupted(nullptr);
    // Kept besides the decoded number because the response repeats these four bytes as they came.
    m->versionField = data + c.offset();
    if (!c.u32(&m->version))
        return corrupted(nullptr);
    if (m->version != PAYMENT_VERSION_1 && m->version != PAYMENT_VERSION_2) {
        TraceError("Illegal epayment version number");
        return NTE_BAD_DATA;
    }
    // The conditions run from left to right, so the certificate length has been read by the time
    // the take that depends on it runs.
    if (!c.take(PAYMENT_REFERENCE_LENGTH, &m->reference) || !c.u32(&m->serverCertificateLength) ||
        !c.take(m->serverCertificateLength, &m->serverCertificate) ||
        !c.take(PAYMENT_TIMESTAMP_LENGTH, &m->serverTime))
        return corrupted(nullptr);
    long long serverTime = 0;
    if (!timestampHundredths(m->serverTime, &serverTime)) {
        TraceError("Server timestamp is corrupted");
        return NTE_BAD_DATA;
    }
    if (!c.u32(&m->userIdLength) || !c.take(m->userIdLength, &m->userId) || !c.take(PAYMENT_CA_ID_LENGTH, &m->caId))
        return corrupted(nullptr);

    if (m->version == PAYMENT_VERSION_2) {
        DWORD count = 0;
        if (!c.u32(&count))
            return corrupted(nullptr);
        // Tested before the resize, so a count taken from the message cannot make the list larger
        // than 30 entries.
        if (count > PAYMENT_MAX_PAYMENTS) {
            char line[64];
            std::snprintf(line, sizeof line, "More than %d payments in the input message",
                          static_cast<int>(PAYMENT_MAX_PAYMENTS));
            TraceError(line);
            return NTE_BAD_DATA;
        }
        // A message without payments has nothing to confirm or sign.
        if (count == 0)
            return corrupted("no payment");
        m->payments.resize(count);
        for (PaymentEntry& p : m->payments)
            if (DWORD rc = readPayment(c, m->version, p); rc != 0)
                return rc;
        m->listEnd = c.offset();
        if (!c.text(&m->signatureAlgorithm))
            return corrupted("signature hash algorithm");
    } else {
        // Version 1 has no count: payments follow one another until 20 zero bytes stand where the
        // next hash would begin. The limit is tested before reading, so a 31st payment is refused
        // unread.
        while (!c.zeros20Ahead()) {
            if (m->payments.size() == PAYMENT_MAX_PAYMENTS) {
                char line[64];
                std::snprintf(line, sizeof line, "More than %d payments in the input message",
                              static_cast<int>(PAYMENT_MAX_PAYMENTS));
                TraceError(line);
                return NTE_BAD_DATA;
            }
            PaymentEntry p;
            if (DWORD rc = readPayment(c, m->version, p); rc != 0)
                return rc;
            m->payments.push_back(p);
        }
        if (m->payments.empty())
            return corrupted("no payment");
        m->listEnd = c.offset();
        const BYTE* end = nullptr;
        // Cannot fail, since the loop ended only because zeros20Ahead saw these bytes. listEnd is
        // taken before this step and so points at the terminator, not behind it.
        c.take(20, &end);
        m->signatureAlgorithm = "SHA-1";
    }
    if (!c.u32(&m->serverSignatureLength) || !c.take(m->serverSignatureLength, &m->serverSignature))
        return corrupted(nullptr);
    // The message must end exactly with the signature; bytes left over make it corrupted.
    if (c.left() != 0)
        return corrupted("final check");

    const long long now = nowHundredths();
    // Counts a server clock that is ahead or behind alike. The limit is 15 * 60 * 100 = 90000
    // hundredths, and a difference of exactly that much still passes.
    const long long difference = serverTime > now ? serverTime - now : now - serverTime;
    if (difference > kTimeWindowHundredths) {
        TraceError("Server time too different from client time");
        SYSTEMTIME st{};
        GetSystemTime(&st);
        char value[32];
        std::snprintf(value, sizeof value, "%02d/%02d/%4d %2d:%2d", st.wDay, st.wMonth, st.wYear, st.wHour,
                      st.wMinute);
        if (record != nullptr)
            ShowErrorHelpWithValue("WrongTime", &record->connection, nullptr, "DD/MM/YYYY HH:MM", value, record);
        return NTE_BAD_DATA;
    }
    return 0;
}

// The bound is PaymentResponseLength with the largest accepted certificate, 8192 bytes, and
// 256-byte signatures. For version 1 the fixed part is 61 + 8192 + 20 + 260 = 8533 and a payment
// adds 20 + 260 = 280, so one payment asks for 8813 bytes.
DWORD PaymentResponseSizeToAsk(const PaymentMessage& m)
{
    const DWORD n = static_cast<DWORD>(m.payments.size());
    if (m.version == PAYMENT_VERSION_1)
        return 280 * n + 8533;
    // Here 8257 is 61 + 8192 + 4 for the payment count. The 261 covers the zero behind the
    // signature algorithm name, a length field and a 256-byte signature; the 5 per payment covers
    // the zero behind its algorithm name and its hash length field.
    DWORD size = 8257 + 260 * n + static_cast<DWORD>(std::strlen(m.signatureAlgorithm)) + 261;
    for (const PaymentEntry& p : m.payments)
        size += static_cast<DWORD>(std::strlen(p.hashAlgorithm)) + p.hashLength + 5;
    return size;
}

// Must stay in step with the order in which signingSteps writes the response, because that
// function compares its finished size with this result.
DWORD PaymentResponseLength(const PaymentMessage& m, DWORD certificateLength, DWORD signatureLength)
{
    // The 61 bytes are version 4, reference 20, certificate length 4, serial length 4, serial 12,
    // revocation byte 1 and time stamp 16.
    DWORD length = 61 + certificateLength;
    if (m.version == PAYMENT_VERSION_2)
        length += 4;
    for (const PaymentEntry& p : m.payments) {
        if (m.version == PAYMENT_VERSION_2)
            length += static_cast<DWORD>(std::strlen(p.hashAlgorithm)) + 1 + 4 + p.hashLength;
        else
            length += 20;
        length += 4 + signatureLength;
    }
    // Version 1 closes its list with 20 zero bytes where version 2 has the algorithm name. One
    // version 1 payment with a 1500-byte certificate and 256-byte signatures comes to 61 + 1500 +
    // 20 + 260 + 20 + 260 = 2121.
    length += m.version == PAYMENT_VERSION_2 ? static_cast<DWORD>(std::strlen(m.signatureAlgorithm)) + 1 : 20;
    return length + 4 + signatureLength;
}

void FormatUtcTimestamp16(char* out)
{
    SYSTEMTIME st{};
    GetSystemTime(&st);
    // Rounds to the nearest hundredth: 994 ms gives 99, but 995 ms and more would give 100. That
    // is held at 99, because a third digit would be cut off by the 17-byte limit and leave 10.
    int hundredths = (st.wMilliseconds + 5) / 10;
    if (hundredths > 99)
        hundredths = 99;
    std::snprintf(out, 17, "%04d%02d%02d%02d%02d%02d%02d", st.wYear % 10000, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond, hundredths);
}

int CheckServerCertificatePolicy(const BYTE* der, DWORD length, int* accepted)
{
    *accepted = 0;
    const char* keyPath = "Software\\Zorvak\\KRN";
    // Stays in force when the key or its "system" value cannot be read. A value that is present
    // but empty ends the check with 0 instead.
    std::string environment = "Prod";
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            char value[64] = {};
            // One byte less than the buffer, so the zeroed last byte still terminates a value that
            // fills the rest.
            DWORD size = sizeof value - 1;
            DWORD type = 0;
            if (RegQueryValueExA(key, "system", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS) {
                environment.assign(value, strnlen(value, size));
                if (environment.empty()) {
                    RegCloseKey(key);
                    return 0;
                }
            }
            RegCloseKey(key);
        }
    }
    std::vector<std::string> accepted4;
    if (strcasecmp(environment.c_str(), "PROD") == 0) {
        accepted4 = {"2.999.1.9.6", "2.999.1.9.7", "2.999.1.9.16.2", "2.999.1.9.16.10"};
    } else {
        // Another environment has a subkey of its own name with a number in it: a SignerSubOID of
        // 12 makes 2.999.1.9.12.6, 2.999.1.9.12.7, 2.999.1.9.12.16.2 and 2.999.1.9.12.16.10 the
        // accepted policies.
        const std::string envKey = std::string(keyPath) + "\\" + environment;
        char digits[64] = {};
        DWORD size = sizeof digits - 1;
        HKEY key = nullptr;
        bool read = false;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, envKey.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            DWORD type = 0;
            read = RegQueryValueExA(key, "SignerSubOID", nullptr, &type, reinterpret_cast<BYTE*>(digits), &size) ==
                       ERROR_SUCCESS &&
                   digits[0] != 0;
            RegCloseKey(key);
        }
        if (!read) {
            char line[160];
            std::snprintf(line, sizeof line, "Failed to retrieve the %s\\SignerSubOID registry setting", envKey.c_str());
            TraceError(line);
            return 0;
        }
        const std::string sub(digits);
        // At most 14 digits make up the identifier; a longer value is refused like a non-number.
        if (sub.find_first_not_of("0123456789") != std::string::npos || sub.size() > 14) {
            TraceError("The string assigned to SignerSubOID is not numeric");
            return 0;
        }
        for (const char* tail : {".6", ".7", ".16.2", ".16.10"})
            accepted4.push_back("2.999.1.9." + sub + tail);
    }

    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr) {
        TraceFailedCall("CertCreateCertificateContext", GetLastError());
        return 0;
    }
    PCERT_EXTENSION ext = CertFindExtension(szOID_CERT_POLICIES, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    if (ext == nullptr) {
        TraceError("Extension CertificatePolicies not found in server certificate");
        CertFreeCertificateContext(cert);
        // The check did run here: a certificate without policies is an answer, so 1 is returned
        // while *accepted stays 0.
        return 1;
    }
    CERT_POLICIES_INFO* policies = nullptr;
    DWORD size = 0;
    // With CRYPT_DECODE_ALLOC_FLAG the call allocates the result itself, which is why policies is
    // released with LocalFree.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT_POLICIES, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &policies, &size)) {
        TraceFailedCall("CryptDecodeObjectEx(X509_CERT_POLICIES)", GetLastError());
        CertFreeCertificateContext(cert);
        return 0;
    }
    // One match is enough. Whole identifiers are compared, so one that merely begins with an
    // accepted identifier does not count.
    for (DWORD i = 0; i < policies->cPolicyInfo && !*accepted; ++i)
        for (const std::string& oid : accepted4)
            if (policies->rgPolicyInfo[i].pszPolicyIdentifier != nullptr &&
                oid == policies->rgPolicyInfo[i].pszPolicyIdentifier)
                *accepted = 1;
    LocalFree(policies);
    CertFreeCertificateContext(cert);
    if (!*accepted)
        TraceError("Server CertificatePolicies extension does not contain the expected OID");
    return 1;
}

// The caller must have parsed m successfully. serialText is written only when the result is 0, and
// serverKey is destroyed on each path that follows a successful chain check.
DWORD VerifyPaymentServerSignature(HCRYPTPROV subProvider, const RsaPublicKeyRecord* caKey, const PaymentMessage& m,
                                   char* serialText)
{
    HCRYPTKEY serverKey = 0;
    DWORD withoutZorInfo = 0;
    auto info = std::make_unique<CertInfoRecord>();
    DWORD rc = VerifyCertificate(&PROVIDER_TRACE_LOG, m.serverCertificate, m.serverCertificateLength, false, caKey,
                                 subProvider, &serverKey, &withoutZorInfo, info.get());
    if (rc != 0) {
        TraceError("The certificate in the e-payment message could not be verified");
        return NTE_BAD_HASH;
    }
    int accepted = 0;
    const bool userTypeD = info->ownerAlgoParamFields[26] == 'D'; // field u of "s:k:u:v:rest"
    if (withoutZorInfo != 0)
        TraceError("A certificate of the server's chain has no ZorInfo");
    else if (!userTypeD)
        TraceError("The server certificate's user type is not D");
    // The policy check is reached only when the two conditions before it hold. Its return value
    // and accepted are both needed, since 1 alone says no more than that the check could run.
    if (withoutZorInfo != 0 || !userTypeD ||
        CheckServerCertificatePolicy(m.serverCertificate, m.serverCertificateLength, &accepted) != 1 || !accepted) {
        // Two digits for each of the 20 reference bytes and one terminator make 41.
        char hex[41];
        for (DWORD i = 0; i < PAYMENT_REFERENCE_LENGTH; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", m.reference[i]);
        char line[128];
        std::snprintf(line, sizeof line, "Unauthorized server signature for epayment with ref %s", hex);
        TraceError(line);
        CryptDestroyKey(serverKey);
        return NTE_BAD_HASH;
    }
    const ALG_ID algId = PaymentHashAlgorithm(m.signatureAlgorithm);
    if (algId == 0) {
        TraceError("Unknown signature hash algorithm");
        CryptDestroyKey(serverKey);
        return NTE_FAIL;
    }
    HCRYPTHASH hash = 0;
    // The hash takes the bytes from 32 up to listEnd first and the 32-byte marker last. Hashing
    // the message in its stored order would give another value, and the signature would no longer
    // verify.
    if (!CryptCreateHash(subProvider, algId, 0, 0, &hash)) {
        rc = GetLastError();
        TraceFailedCall("CryptCreateHash", rc);
    } else if (!CryptHashData(hash, m.message + kMarkerLength, m.listEnd - kMarkerLength, 0) ||
               !CryptHashData(hash, m.message, kMarkerLength, 0)) {
        rc = GetLastError();
        TraceFailedCall("CryptHashData", rc);
    } else if (!CryptVerifySignatureA(hash, m.serverSignature, m.serverSignatureLength, serverKey, nullptr, 0)) {
        TraceFailedCall("CryptVerifySignature", GetLastError());
        rc = NTE_BAD_HASH;
    }
    if (hash)
        CryptDestroyHash(hash);
    CryptDestroyKey(serverKey);
    if (rc == 0) {
        // Clears 13 bytes first, so a serial shorter than 12 characters is padded with zeros; the
        // response copies the full 12.
        std::memset(serialText, 0, PAYMENT_SERIAL_TEXT_LENGTH + 1);
        std::memcpy(serialText, info->serialNumber, strnlen(info->serialNumber, PAYMENT_SERIAL_TEXT_LENGTH));
    }
    return rc;
}
