// The trace lines every entry point writes.
#include "provider_fixture.h"

#include <cstdio>

#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

// Calls provider entry points at trace levels 0, 1 and 2 and checks which lines end up in the
// trace. A test sets the level first, makes its calls, then reads the trace back as one string and
// searches it; clearTrace in between keeps earlier calls out of the result. Most calls go through
// the CryptoAPI front end, but CPCreateHash is also called directly, with context handles chosen
// to be wrong. Level 0 is held to failures alone, level 1 to the full frame of a call, and level 2
// to keeping plain and encrypted data out.
class TraceFrameTest : public ProviderTest {};

// Adds one for every newline, so a last line without one would not be counted.
std::size_t countLines(const std::string& text)
{
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Two digits per byte without separators: 0xC0 becomes "C0" or "c0". The three-character buffer
// holds the digits and the terminating zero.
std::string hexOf(const Bytes& bytes, bool upper)
{
    std::string text;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", b);
        text += digits;
    }
    return text;
}

TEST_F(TraceFrameTest, LevelZeroWritesOnlyFailures)
{
    setTraceSettings(0);
    HCRYPTPROV context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(context, 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptDestroyHash(hash));
    EXPECT_EQ(readTrace(), "");

    // hProv 0: exactly the exit line with E_HANDLE.
    auto create = entry<PFN_CPCreateHash>("CPCreateHash");
    ASSERT_NE(create, nullptr);
    EXPECT_FALSE(create(0, CALG_SHA_256, 0, 0, &hash));
    EXPECT_EQ(providerLastError(), static_cast<DWORD>(E_HANDLE));
    // No clearing is needed first: the trace was just found empty, so the one line counted below
    // belongs to this call.
    std::string trace = readTrace();
    EXPECT_EQ(countLines(trace), 1u) << trace;
    EXPECT_NE(trace.find("<< CPCreateHash, ret code is 0x80070006"), std::string::npos) << trace;

    // A context handle that names no context: the clean-up line, then NTE_FAIL.
    clearTrace();
    EXPECT_FALSE(create(77, CALG_SHA_256, 0, 0, &hash));
    EXPECT_EQ(providerLastError(), NTE_FAIL);
    trace = readTrace();
    EXPECT_NE(trace.find(" E Failed call to CryptProv_CleanExtendedError; ret code is 0x00000001"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("<< CPCreateHash, ret code is 0x80090020"), std::string::npos) << trace;
    EXPECT_EQ(countLines(trace), 2u) << trace;

    // Refused acquisitions say why at every level.
    clearTrace();
    HCRYPTPROV refused = 0;
    // The two names fail at different stages. In 400000000038 the check digits are wrong, as
    // 4000000000 leaves 39 modulo 97, so the name itself is refused; 400000000039 is well formed
    // and fails later, for want of a certificate.
    EXPECT_FALSE(CryptAcquireContextA(&refused, "400000000038", kProviderName, PROV_RSA_FULL, 0));
    EXPECT_FALSE(CryptAcquireContextA(&refused, "400000000039", kProviderName, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(context, CALG_AES_128, 0, &key));
    trace = readTrace();
    for (const char* line : {" E Invalid container name (400000000038)", "<< CPAcquireContext, ret code is 0x8009001F",
                             " E No certificate that matches container 400000000039",
                             "<< CPAcquireContext, ret code is 0x80090019",
                             " E Key generation for algo 0x0000660E is not supported by this CSP"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    }
    // Entry lines start with ">> ", so finding none shows that level 0 reports a failure without
    // the frame around it.
    EXPECT_EQ(trace.find(">> "), std::string::npos) << trace;
}

TEST_F(TraceFrameTest, LevelOneWritesTheWholeFrame)
{
    setTraceSettings(1);
    HCRYPTPROV context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(context, 0u) << readTrace();
    // Drops the lines of the acquisition, so that what is found below comes from CryptCreateHash.
    clearTrace();
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_SHA_256, 0, 0, &hash));
    std::string trace = readTrace();
    for (const char* line : {">> CPCreateHash", " > hProv=1", " > Algid=0000800C", " < *phHash=1",
                             "<< CPCreateHash, ret code is 0x00000000\r\n--------------------------------------------"
                             "------------------------------------\r\n"}) {
        // The strings are searched one by one, so their order is not checked. The last one spans
        // the exit line and the dashes, which proves that the rule follows directly.
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    }
    EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST_F(TraceFrameTest, CipherDataNeverReachesTheTrace)
{
    setTraceSettings(2);
    HCRYPTPROV context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(context, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(context, CALG_AES_256, 0, &key));
    Bytes plain = {0xC0, 0xFF, 0xEE, 0x5E, 0xC2, 0xE7, 0xDA, 0x7A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes buffer = plain;
    // The final block is always padded, so 16 bytes of plain text grow by a whole block: 16 + 16 =
    // 32.
    buffer.resize(32);
    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, 32));
    // Copied now because CryptDecrypt works in place and overwrites the buffer. length has gone
    // from 16 to 32 and serves as the input length of the decryption.
    Bytes cipher(buffer.begin(), buffer.begin() + length);
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &length));
    std::string trace = readTrace();
    // Both entry lines must be there, or the searches below would pass on a trace that recorded
    // nothing.
    EXPECT_NE(trace.find(">> CPEncrypt"), std::string::npos);
    EXPECT_NE(trace.find(">> CPDecrypt"), std::string::npos);
    for (const Bytes& secret : {plain, cipher}) {
        // Six bytes are enough to recognise the data, and also catch a dump that shows only the
        // beginning.
        Bytes head(secret.begin(), secret.begin() + 6);
        EXPECT_EQ(trace.find(hexOf(head, true)), std::string::npos) << trace;
        EXPECT_EQ(trace.find(hexOf(head, false)), std::string::npos) << trace;
    }
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(TraceFrameTest, AFailedAcquisitionReachesTheCallerWithItsCodeAtEveryLevel)
{
    // As an outside program acquires: no context and no module reference keep the provider
    // loaded, so the front end unloads it right after each refusal.
    ASSERT_EQ(m_module, nullptr);
    struct Refusal {
        const char* container;
        DWORD flags;
        DWORD code;
    } refusals[] = {
        {"400000000038", 0, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"400000000039", 0, static_cast<DWORD>(NTE_KEYSET_NOT_DEF)},
        {"400000000039", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_EXISTS)},
    };
    for (DWORD level : {0u, 1u, 2u}) {
        setTraceSettings(level);
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(::testing::Message() << "level " << level << ", " << r.container << ", flags " << r.flags);
            clearTrace();
            HCRYPTPROV refused = 0;
            // Cleared so that a code left by the previous refusal cannot pass for this one.
            SetLastError(0);
            EXPECT_FALSE(CryptAcquireContextA(&refused, r.container, kProviderName, PROV_RSA_FULL, r.flags));
            // Read straight after the call: the code has to survive the unloading of the provider
            // that happens on the way back.
            EXPECT_EQ(GetLastError(), r.code);
            char exitLine[64];
            std::snprintf(exitLine, sizeof exitLine, "<< CPAcquireContext, ret code is 0x%08lX",
                          static_cast<unsigned long>(r.code));
            const std::string trace = readTrace();
            EXPECT_NE(trace.find(exitLine), std::string::npos) << trace;
            // The unload line is no failure, so it is expected only from level 1 up.
            if (level >= 1) {
                EXPECT_NE(trace.find(">> DllMain(DLL_PROCESS_DETACH)"), std::string::npos)
                    << "the provider was unloaded after the refusal\n"
                    << trace;
            }
        }
    }
}

} // namespace
