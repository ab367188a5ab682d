// SSPI: the package list, DsMakeSpn, NTLM with given credentials against gss-ntlmssp's acceptor,
// and Schannel's record handling against an OpenSSL server in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gssapi/gssapi.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

#include "win/sspi.h"

// gss-ntlmssp keeps an allocation of its credential lookup for good; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
// The suppression above matches a module name somewhere in the allocation's stack. The fast
// unwinder needs frame pointers and can lose frames inside libraries built without them, so the
// slow one is chosen to keep the gssntlmssp.so frame visible.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace win;
using Bytes = std::vector<unsigned char>;

TEST(Sspi, PackagesAndServicePrincipalNames)
{
    ULONG count = 0;
    SecPkgInfoA* packages = nullptr;
    ASSERT_EQ(EnumerateSecurityPackagesA(&count, &packages), SEC_E_OK);
    // The names are copied into strings because the array belongs to the package and is released
    // before the lookups below.
    std::vector<std::string> names;
    for (ULONG i = 0; i < count; ++i) {
        names.emplace_back(packages[i].Name);
        EXPECT_GT(packages[i].cbMaxToken, 0u);
    }
    FreeContextBuffer(packages);
    for (const char* wanted : {"Negotiate", "Kerberos", "NTLM", UNISP_NAME_A}) {
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    }

    // A port of 0 drops the ":port" suffix, while 3128 is appended. An empty or missing part, or a
    // slash inside the name, is refused, since the slash is what separates class from host in the
    // result.
    struct Case {
        const char* serviceClass;
        const char* name;
        USHORT port;
        DWORD result;
        const char* spn;
    } cases[] = {
        {"HTTP", "proxy.example", 3128, 0, "HTTP/proxy.example:3128"},
        {"HTTP", "proxy", 0, 0, "HTTP/proxy"},
        {"HTTP", "", 80, ERROR_INVALID_PARAMETER, ""},
        {nullptr, "proxy", 80, ERROR_INVALID_PARAMETER, ""},
        {"HTTP", "a/b", 80, ERROR_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so a refused call that writes nothing still compares equal to the
        // empty spn expected of it.
        char spn[64] = {};
        DWORD length = sizeof spn;
        EXPECT_EQ(DsMakeSpnA(c.serviceClass, c.name, nullptr, c.port, nullptr, &length, spn), c.result);
        EXPECT_STREQ(spn, c.spn);
    }
    // "HTTP/proxy" is 10 characters, so with its terminator it needs 11 bytes. Four are too few,
    // and the call must report the full size through length so that a caller can allocate and
    // retry.
    char tiny[4];
    DWORD length = sizeof tiny;
    EXPECT_EQ(DsMakeSpnA("HTTP", "proxy", nullptr, 0, nullptr, &length, tiny), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 11u);
}

/// gss-ntlmssp's acceptor for the users of the file, in this process.
class NtlmAcceptor {
public:
    // Asks for accepting credentials restricted to the one mechanism in the set, so a token cannot
    // be negotiated into another. The test sets NTLM_USER_FILE before it constructs an acceptor.
    NtlmAcceptor()
    {
        gss_OID_desc ntlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
        gss_OID_set_desc mechs{1, &ntlm};
        OM_uint32 minor = 0;
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &m_cred, nullptr, nullptr);
    }
    // A context exists only once accept() has got far enough to create one, hence the check. It is
    // deleted before the credential it was built with.
    ~NtlmAcceptor()
    {
        OM_uint32 minor = 0;
        if (m_ctx != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &m_ctx, GSS_C_NO_BUFFER);
        }
        gss_release_cred(&minor, &m_cred);
    }
    /// GSS_S_COMPLETE, GSS_S_CONTINUE_NEEDED or an error; the answer token.
    OM_uint32 accept(const Bytes& token, Bytes& answer)
    {
        OM_uint32 minor = 0;
        gss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
        gss_buffer_desc out{0, nullptr};
        // m_ctx is passed by address: the first call finds GSS_C_NO_CONTEXT and creates the
        // context, later calls continue it. One login therefore needs one acceptor for all its
        // tokens, and a new login needs a new acceptor.
        OM_uint32 major = gss_accept_sec_context(&minor, &m_ctx, m_cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                                 nullptr, &out, nullptr, nullptr, nullptr);
        // Copied out before the library's buffer is released. Without an output token the pointer
        // is null and the length 0, which leaves answer empty rather than holding the previous
        // round's bytes.
        answer.assign(static_cast<unsigned char*>(out.value), static_cast<unsigned char*>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        return major;
    }

private:
    gss_cred_id_t m_cred = GSS_C_NO_CREDENTIAL;
    // Carries the state of the exchange from one accept() to the next.
    gss_ctx_id_t m_ctx = GSS_C_NO_CONTEXT;
};

// Runs the client against the acceptor until the client has nothing more to wait for. The NTLM
// client cannot tell whether its password is right, so both cases end with SEC_E_OK on its side
// and differ only in the acceptor's verdict.
TEST(Sspi, NtlmWithGivenCredentials)
{
    std::string users = testing::TempDir() + "/sspi_ntlm_users";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the acceptor can read it. The fields are domain, user and password, matching the
    // identity built below.
    std::ofstream(users) << "ZORVAK:bob:right-password\n";
    ::setenv("NTLM_USER_FILE", users.c_str(), 1);
    struct Case {
        const char* password;
        bool accepted;
    } cases[] = {{"right-password", true}, {"wrong-password", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // The identity holds bare pointers to non-const bytes, so these must be modifiable strings
        // that outlive the acquire call. The lengths leave out the terminator.
        std::string user = "bob", domain = "ZORVAK", password = c.password;
        SEC_WINNT_AUTH_IDENTITY_A identity{reinterpret_cast<unsigned char*>(user.data()),
                                           static_cast<ULONG>(user.size()),
                                           reinterpret_cast<unsigned char*>(domain.data()),
                                           static_cast<ULONG>(domain.size()),
                                           reinterpret_cast<unsigned char*>(password.data()),
                                           static_cast<ULONG>(password.size()), SEC_WINNT_AUTH_IDENTITY_ANSI};
        CredHandle cred{};
        TimeStamp expiry = 0;
        ASSERT_EQ(AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr,
                                            &cred, &expiry),
                  SEC_E_OK);
        NtlmAcceptor acceptor;
        CtxtHandle ctx{};
        bool haveContext = false;
        Bytes input, answer;
        OM_uint32 accepted = GSS_S_CONTINUE_NEEDED;
        SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
        // Round 0 sends the opening message and receives the challenge; round 1 answers the
        // challenge and the client reports SEC_E_OK, which ends the loop. The limit of four keeps
        // a client that asks to continue forever from hanging the test.
        for (int round = 0; round < 4 && status == SEC_I_CONTINUE_NEEDED; ++round) {
            Bytes output(2888);
            SecBuffer in{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
            // The caller supplies the memory here. cbBuffer goes in as the capacity and comes back
            // as the length of the token, which is why output is resized before it is passed on.
            SecBuffer out{static_cast<ULONG>(output.size()), SECBUFFER_TOKEN, output.data()};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            ULONG attributes = 0;
            // The first call must have neither an existing context nor an input token. Later calls
            // pass both, with ctx serving as the old and the new handle.
            status = InitializeSecurityContextA(&cred, haveContext ? &ctx : nullptr, "HTTP/proxy:3128",
                                                ISC_REQ_MUTUAL_AUTH, 0, SECURITY_NATIVE_DREP,
                                                input.empty() ? nullptr : &inDesc, 0, &ctx, &outDesc, &attributes,
                                                &expiry);
            ASSERT_TRUE(status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) << std::hex << status;
            haveContext = true;
            output.resize(out.cbBuffer);
            // Done even when the client has just reported SEC_E_OK, because its last token carries
            // the proof of the password and the acceptor still has to judge it.
            accepted = acceptor.accept(output, answer);
            input = answer;
        }
        EXPECT_EQ(status, SEC_E_OK); // the client's side is complete after its third message
        // A wrong password shows here and nowhere else: accepted is then an error code, not
        // GSS_S_COMPLETE.
        EXPECT_EQ(accepted == GSS_S_COMPLETE, c.accepted);
        EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_OK);
        EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
    }
}

// ---- Schannel ----------------------------------------------------------------------------------

/// An OpenSSL TLS server on memory BIOs with a self-signed certificate.
class MemoryServer {
public:
    // Builds a throwaway key and certificate, then a server connection that touches no socket:
    // take() feeds m_in, and whatever OpenSSL wants to send collects in m_out until drain()
    // empties it.
    MemoryServer()
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago to an hour ahead, so the certificate is current without depending
        // on the exact second.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("server"), -1, -1, 0);
        // Issuer equal to subject, signed with the certificate's own key, makes it self-signed.
        // Signing comes last because the signature covers every field set before it.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, cert);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        // The SSL_CTX holds its own references to both, so the local ones are dropped here.
        X509_free(cert);
        EVP_PKEY_free(key);
        m_ssl = SSL_new(m_ctx);
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        // An empty input BIO has to mean "try again", not end of file. A handshake that runs out
        // of bytes then pauses and resumes at the next take().
        BIO_set_mem_eof_return(m_in, -1);
        // Hands both BIOs to the SSL object, which frees them; m_in and m_out are borrowed from
        // here on.
        SSL_set_bio(m_ssl, m_in, m_out);
        SSL_set_accept_state(m_ssl);
    }
    ~MemoryServer()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }
    /// Takes the client's bytes, runs the handshake or reads data; returns what it has to send.
    Bytes take(const Bytes& data, std::string* plaintext = nullptr)
    {
        // The data may be any slice of the stream, since the BIO keeps what OpenSSL has not
        // consumed yet.
        BIO_write(m_in, data.data(), static_cast<int>(data.size()));
        if (!SSL_is_init_finished(m_ssl)) {
            SSL_do_handshake(m_ssl);
        }
        // Tested again rather than in an else branch, because the bytes just written may have
        // finished the handshake and may be followed by application data. Reading stops when no
        // complete record is left; without a plaintext string the data is dropped.
        if (SSL_is_init_finished(m_ssl)) {
            char buffer[4096];
            int n;
            while ((n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0) {
                if (plaintext) {
                    plaintext->append(buffer, static_cast<size_t>(n));
                }
            }
        }
        return drain();
    }
    // Needs a finished handshake. The returned bytes are encrypted records in sending order, and
    // the client must receive them in that order because TLS numbers its records implicitly.
    Bytes write(const std::string& text)
    {
        SSL_write(m_ssl, text.data(), static_cast<int>(text.size()));
        return drain();
    }
    Bytes closeNotify()
    {
        SSL_shutdown(m_ssl);
        return drain();
    }

private:
    // Takes everything pending out of m_out, so no byte is handed to the client twice.
    Bytes drain()
    {
        Bytes out(BIO_ctrl_pending(m_out));
        if (!out.empty()) {
            BIO_read(m_out, out.data(), static_cast<int>(out.size()));
        }
        return out;
    }
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
};

struct SchannelClient {
    CredHandle cred{};
    CtxtHandle ctx{};
    // False until a step has produced a context. It decides whether step() passes a context and
    // input, and whether the destructor has a context to delete.
    bool haveContext = false;
    /// Credentials for the protocols, with manual validation.
    explicit SchannelClient(DWORD protocols)
    {
        SCHANNEL_CRED d = description(protocols);
        TimeStamp expiry = 0;
        EXPECT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &d, nullptr, nullptr,
                                            &cred, &expiry),
                  SEC_E_OK);
    }
    ~SchannelClient()
    {
        if (haveContext) {
            DeleteSecurityContext(&ctx);
        }
        FreeCredentialsHandle(&cred);
    }
    // Static so that the credentials test can build the same structure with its own flags, without
    // first acquiring a credential.
    static SCHANNEL_CRED description(DWORD protocols, DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION)
    {
        SCHANNEL_CRED c{};
        c.dwVersion = SCHANNEL_CRED_VERSION;
        c.grbitEnabledProtocols = protocols;
        c.dwFlags = flags;
        return c;
    }
    // Makes one InitializeSecurityContext call. received is left as it is, so after
    // SEC_E_INCOMPLETE_MESSAGE the caller appends to it and calls again. toSend and extra are
    // overwritten each time.
    SECURITY_STATUS step(Bytes& received, Bytes& toSend, Bytes& extra)
    {
        // The second, empty slot is where Schannel reports input it did not use, by changing the
        // type to SECBUFFER_EXTRA.
        SecBuffer in[2] = {{static_cast<ULONG>(received.size()), SECBUFFER_TOKEN, received.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        // Null with size 0, because ISC_REQ_ALLOCATE_MEMORY makes the package allocate the token.
        // It is copied below and returned with FreeContextBuffer.
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        TimeStamp expiry = 0;
        SECURITY_STATUS s = InitializeSecurityContextA(
            &cred, haveContext ? &ctx : nullptr, "server", ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, 0, 0,
            haveContext ? &inDesc : nullptr, 0, &ctx, &outDesc, &attributes, &expiry);
        if (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK) {
            haveContext = true;
        }
        toSend.assign(static_cast<unsigned char*>(out.pvBuffer), static_cast<unsigned char*>(out.pvBuffer) + out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
        extra.clear();
        if (in[1].BufferType == SECBUFFER_EXTRA) {
            // The unused bytes are the tail of the input, and only their count is needed: with 100
            // bytes received and 30 extra, the copy starts at offset 70.
            extra.assign(received.end() - in[1].cbBuffer, received.end());
        }
        return s;
    }
    /// Full handshake with the server, the server's bytes handed over one byte at a time. What
    /// the server sent after the handshake (session tickets) is left in `rest`.
    void handshake(MemoryServer& server, Bytes& rest)
    {
        // All three start empty, and the first step ignores received because there is no context
        // yet. Results leave through rest, since gtest's ASSERT macros require a function
        // returning void.
        Bytes received, toSend, extra;
        ASSERT_EQ(step(received, toSend, extra), SEC_I_CONTINUE_NEEDED);
        Bytes pending = server.take(toSend);
        SECURITY_STATUS s = SEC_I_CONTINUE_NEEDED;
        size_t at = 0;
        int incomplete = 0;
        while (s != SEC_E_OK) {
            // Running out of server bytes before the client is done means the handshake has
            // stalled; the test fails here instead of reading past the end.
            ASSERT_LT(at, pending.size());
            received.push_back(pending[at++]);
            s = step(received, toSend, extra);
            if (s == SEC_E_INCOMPLETE_MESSAGE) {
                ++incomplete;
                continue;
            }
            ASSERT_TRUE(s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK) << std::hex << s;
            // The step consumed its input, so the next attempt starts with just the bytes it left
            // over. After an incomplete message this line is skipped and received keeps growing.
            received = extra;
            if (!toSend.empty()) {
                Bytes more = server.take(toSend);
                // May reallocate pending, which is harmless because the position is kept as an
                // index.
                pending.insert(pending.end(), more.begin(), more.end());
            }
        }
        EXPECT_GT(incomplete, 0);
        // Bytes already handed over but unused come before those not yet handed over; swapping the
        // two would break the order of the record stream.
        rest = extra;
        rest.insert(rest.end(), pending.begin() + static_cast<long>(at), pending.end());
    }
};

TEST(Schannel, CredentialsRefuseWhatIsNotOffered)
{
    // Protocols of 0 leave the choice to the package. A mask naming only TLS 1.0 and SSL 3 must
    // fail outright, not be widened to something newer.
    struct Case {
        DWORD protocols;
        DWORD flags;
        SECURITY_STATUS result;
    } cases[] = {
        {0, SCH_CRED_MANUAL_CRED_VALIDATION, SEC_E_OK},
        {SP_PROT_UNI_CLIENT, SCH_CRED_MANUAL_CRED_VALIDATION, SEC_E_OK},
        {SP_PROT_TLS1_2_CLIENT, SCH_CRED_MANUAL_CRED_VALIDATION, SEC_E_OK},
        {SP_PROT_TLS1_CLIENT | SP_PROT_SSL3_CLIENT, SCH_CRED_MANUAL_CRED_VALIDATION, SEC_E_ALGORITHM_MISMATCH},
        {0, 0, SEC_E_UNSUPPORTED_FUNCTION}, // no validation of its own: the caller must check the server
    };
    for (const Case& c : cases) {
        SCHANNEL_CRED d = SchannelClient::description(c.protocols, c.flags);
        CredHandle cred{};
        TimeStamp expiry = 0;
        EXPECT_EQ(AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &d, nullptr, nullptr,
                                            &cred, &expiry),
                  c.result)
            << std::hex << c.protocols;
        if (c.result == SEC_E_OK) {
            FreeCredentialsHandle(&cred);
        }
    }
}

TEST(Schannel, RecordsCutAnywhereTravelIntactAndCloseEndsTheContext)
{
    // Run for each version because TLS 1.3 sends session tickets after the handshake as encrypted
    // records. DecryptMessage has to get past those without yielding any data.
    for (DWORD protocol : {SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_3_CLIENT}) {
        SCOPED_TRACE(protocol);
        MemoryServer server;
        SchannelClient client(protocol);
        Bytes stream;
        client.handshake(server, stream);

        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(QueryContextAttributesA(&client.ctx, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, protocol);
        PCCERT_CONTEXT certificate = nullptr;
        ASSERT_EQ(QueryContextAttributesA(&client.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate), SEC_E_OK);
        CertFreeCertificateContext(certificate);

        // client to server
        SecPkgContext_StreamSizes sizes{};
        ASSERT_EQ(QueryContextAttributesA(&client.ctx, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
        const std::string request = "POST / HTTP/1.0\r\n\r\nhello";
        // Room for the largest record, laid out as header, text and trailer without gaps, since
        // EncryptMessage works in place on these three regions.
        Bytes io(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
        std::memcpy(io.data() + sizes.cbHeader, request.data(), request.size());
        // The trailer follows the actual text, not the maximum: the request has 24 characters, so
        // it starts at cbHeader + 24.
        SecBuffer message[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, io.data()},
                                {static_cast<ULONG>(request.size()), SECBUFFER_DATA, io.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, io.data() + sizes.cbHeader + request.size()},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, message};
        ASSERT_EQ(EncryptMessage(&client.ctx, 0, &desc, 0), SEC_E_OK);
        // Uses the counts EncryptMessage wrote back, because the trailer can turn out shorter than
        // the space reserved for it.
        Bytes record(io.begin(), io.begin() + message[0].cbBuffer + message[1].cbBuffer + message[2].cbBuffer);
        std::string got;
        Bytes more = server.take(record, &got);
        EXPECT_EQ(got, request);

        // server to client: whatever came after the handshake, two records and a close, in one
        // stream cut at every byte
        stream.insert(stream.end(), more.begin(), more.end());
        // A braced list is evaluated from left to right, so the two records are written before the
        // close.
        for (const Bytes& part : {server.write("first"), server.write("second"), server.closeNotify()}) {
            stream.insert(stream.end(), part.begin(), part.end());
        }
        std::string plaintext;
        bool expired = false;
        Bytes buffer;
        for (size_t at = 0; at < stream.size() && !expired; ++at) {
            buffer.push_back(stream[at]);
            for (;;) {
                // Rebuilt for every attempt, since DecryptMessage changes the types, pointers and
                // sizes of the entries. The three empty slots give it room to describe the parts
                // of a record and any surplus.
                SecBuffer in[4] = {{static_cast<ULONG>(buffer.size()), SECBUFFER_DATA, buffer.data()},
                                   {0, SECBUFFER_EMPTY, nullptr},
                                   {0, SECBUFFER_EMPTY, nullptr},
                                   {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc inDesc{SECBUFFER_VERSION, 4, in};
                SECURITY_STATUS s = DecryptMessage(&client.ctx, &inDesc, 0, nullptr);
                // The bytes stay in buffer, and the same call is repeated once another one has
                // arrived.
                if (s == SEC_E_INCOMPLETE_MESSAGE) {
                    break;
                }
                // The server's close notification surfaces as this status, not as data, and ends
                // both loops.
                if (s == SEC_I_CONTEXT_EXPIRED) {
                    expired = true;
                    break;
                }
                ASSERT_EQ(s, SEC_E_OK);
                Bytes rest;
                // Entries are found by type, not position. Both kinds are copied out here because
                // they point into buffer, which is replaced right after the loop.
                for (SecBuffer& b : in) {
                    if (b.BufferType == SECBUFFER_DATA) {
                        plaintext.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
                    } else if (b.BufferType == SECBUFFER_EXTRA) {
                        rest.assign(static_cast<unsigned char*>(b.pvBuffer),
                                    static_cast<unsigned char*>(b.pvBuffer) + b.cbBuffer);
                    }
                }
                buffer = rest;
                if (buffer.empty()) {
                    break;
                }
            }
        }
        // The exact text shows that nothing was lost, repeated or reordered, and that records
        // without application data added nothing.
        EXPECT_EQ(plaintext, "firstsecond");
        EXPECT_TRUE(expired);
    }
}

// TLS 1.2 sends its session tickets within the handshake, so the altered record is the next one
// the client expects and rest need not be decrypted first.
TEST(Schannel, TamperedRecordIsRefused)
{
    MemoryServer server;
    SchannelClient client(SP_PROT_TLS1_2_CLIENT);
    Bytes rest;
    client.handshake(server, rest);
    Bytes record = server.write("payload");
    // Flipping a bit in the last byte leaves the record header and its length intact. The record
    // therefore counts as complete, and the refusal has to come from the integrity check.
    record.back() ^= 1;
    SecBuffer in[4] = {{static_cast<ULONG>(record.size()), SECBUFFER_DATA, record.data()},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 4, in};
    EXPECT_EQ(DecryptMessage(&client.ctx, &inDesc, 0, nullptr), SEC_E_DECRYPT_FAILURE);
}

} // namespace
