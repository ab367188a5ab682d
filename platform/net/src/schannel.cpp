// Schannel on OpenSSL memory BIOs (see win/sspi.h). The handshake and the records run through
// the caller's buffers: whole TLS records are handed to OpenSSL one at a time, so the caller
// sees SEC_E_INCOMPLETE_MESSAGE and SECBUFFER_EXTRA exactly as with Windows.
#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

#include "sspi_internal.h"

namespace win::sspi {

namespace {

// Stream sizes handed out: room for the record header and explicit nonce in front, and for
// the tag, MAC and padding of any suite OpenSSL may agree on behind.
constexpr ULONG kHeader = 21;
constexpr ULONG kTrailer = 320;
// The largest plaintext one TLS record may carry, 2^14 bytes. tlsEncrypt refuses more, so one
// message does not spread over several records.
constexpr ULONG kMaxMessage = 16384;
// Content type (1 byte), version (2) and body length (2).
constexpr size_t kRecordHeader = 5;

// Lives on the heap, with its address in dwLower of the credential handle. SSL_new takes its own
// reference to the SSL_CTX, so contexts already made from a credential keep working after
// tlsFreeCredential.
struct TlsCredential {
    SSL_CTX* ctx = nullptr;
};

// State of one connection, addressed by dwLower of the context handle. Once SSL_set_bio has run,
// both BIOs belong to ssl and must not be freed on their own; the pointers here just give access
// to them.
struct TlsContext {
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // records from the peer
    BIO* out = nullptr; // records for the peer
    // Set when driveHandshake finishes and cleared when a new handshake begins. tlsEncrypt and the
    // connection info query refuse to work while it is false.
    bool connected = false;
    // Set once the peer's close notification has been read; later calls of tlsDecrypt then return
    // SEC_I_CONTEXT_EXPIRED without looking at their input.
    bool closed = false;
};

/// Length of the whole TLS records at the front of the bytes (0: not even one).
size_t wholeRecord(const unsigned char* data, size_t length)
{
    if (length < kRecordHeader) {
        return 0;
    }
    // The length is big-endian and excludes the header. Length bytes 01 2c mean a body of 300, so
    // the result is 305 once 305 bytes are there and 0 before that. Records behind the first are
    // not counted.
    size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
    return length >= kRecordHeader + body ? kRecordHeader + body : 0;
}

// Returns the first buffer of the type, or null when there is none or no descriptor was given. The
// pointer leads into the caller's own array, so changes made through it are what the caller sees.
SecBuffer* findBuffer(SecBufferDesc* desc, ULONG type)
{
    for (ULONG i = 0; desc && i < desc->cBuffers; ++i) {
        if (desc->pBuffers[i].BufferType == type) {
            return &desc->pBuffers[i];
        }
    }
    return nullptr;
}

/// Moves what OpenSSL wrote for the peer into the output token.
SECURITY_STATUS takeOutput(TlsContext* ctx, ULONG requests, SecBufferDesc* output)
{
    size_t pending = BIO_ctrl_pending(ctx->out);
    SecBuffer* token = findBuffer(output, SECBUFFER_TOKEN);
    // A missing token buffer is accepted as long as nothing waits to be sent; otherwise handshake
    // bytes would be lost unnoticed.
    if (!token) {
        return pending ? SEC_E_INTERNAL_ERROR : SEC_E_OK;
    }
    if (pending == 0) {
        token->cbBuffer = 0;
        if (requests & ISC_REQ_ALLOCATE_MEMORY) {
            token->pvBuffer = nullptr;
        }
        return SEC_E_OK;
    }
    // Memory allocated here passes to the caller. Without the flag the caller's buffer must hold
    // all pending bytes at once; if it is too small, nothing is read and they stay in the BIO.
    if (requests & ISC_REQ_ALLOCATE_MEMORY) {
        token->pvBuffer = std::malloc(pending);
        if (!token->pvBuffer) {
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    } else if (!token->pvBuffer || token->cbBuffer < pending) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    int n = BIO_read(ctx->out, token->pvBuffer, static_cast<int>(pending));
    token->cbBuffer = n > 0 ? static_cast<ULONG>(n) : 0;
    return SEC_E_OK;
}

// Used to decide about the server name extension, which takes host names and not addresses. The 16
// bytes fit the larger of the two forms, IPv6.
bool isIpLiteral(const char* name)
{
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

/// Runs the handshake over whole records of the input; leftover bytes become EXTRA.
SECURITY_STATUS driveHandshake(TlsContext* ctx, ULONG requests, SecBufferDesc* input, SecBufferDesc* output)
{
    SecBuffer* token = findBuffer(input, SECBUFFER_TOKEN);
    const auto* data = token ? static_cast<const unsigned char*>(token->pvBuffer) : nullptr;
    size_t length = token && data ? token->cbBuffer : 0;
    size_t used = 0;
    bool fed = false;
    int rc = 0;
    // Each round lets OpenSSL go as far as it can, then feeds it one more record. On the first
    // call there is no input, so the first round writes the ClientHello and the loop ends. Feeding
    // single records matters at the end of the handshake: application data right behind the last
    // handshake record must stay in the caller's buffer, not vanish into the BIO.
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there would
        // turn a plain WANT_READ into a failure.
        ERR_clear_error();
        rc = SSL_do_handshake(ctx->ssl);
        if (rc == 1) {
            break;
        }
        int e = SSL_get_error(ctx->ssl, rc);
        if (e != SSL_ERROR_WANT_READ) {
            takeOutput(ctx, requests, output); // an alert for the peer, when there is one
            return SEC_E_ILLEGAL_MESSAGE;
        }
        // Without a token both length and used are 0, so the null data pointer is not read.
        size_t record = wholeRecord(data + used, length - used);
        if (record == 0) {
            break;
        }
        BIO_write(ctx->in, data + used, static_cast<int>(record));
        used += record;
        fed = true;
    }
    if (rc != 1 && !fed && length > 0) {
        // not even one whole record: nothing taken, the caller receives more
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    SECURITY_STATUS s = takeOutput(ctx, requests, output);
    if (s != SEC_E_OK) {
        return s;
    }
    // The second input buffer reports what was not consumed. Just its type and size are set: the
    // leftover is the tail of the token. With 1000 bytes given and 305 used, it says 695, and the
    // caller must keep the last 695 bytes for its next call.
    if (input && input->cBuffers >= 2) {
        SecBuffer& extra = input->pBuffers[1];
        if (used < length) {
            extra.BufferType = SECBUFFER_EXTRA;
            extra.cbBuffer = static_cast<ULONG>(length - used);
        } else {
            extra.BufferType = SECBUFFER_EMPTY;
            extra.cbBuffer = 0;
        }
    }
    // The output token may hold bytes even now, such as the client's Finished in TLS 1.3, so the
    // caller has to send it on SEC_E_OK too.
    if (rc == 1) {
        ctx->connected = true;
        return SEC_E_OK;
    }
    return SEC_I_CONTINUE_NEEDED;
}

// Translates to the Windows algorithm number by cipher and key size, whatever the mode. Ciphers
// not listed, such as ChaCha20, give 0.
ALG_ID cipherAlg(const SSL_CIPHER* cipher)
{
    switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
        return 0x660e; // CALG_AES_128
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
        return 0x6610; // CALG_AES_256
    case NID_des_ede3_cbc:
        return 0x6603;
    default:
        return 0;
    }
}

ALG_ID hashAlg(const SSL_CIPHER* cipher)
{
    // This is the digest of the handshake, not a record MAC, which AEAD suites do not have.
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
    switch (md ? EVP_MD_get_type(md) : 0) {
    case NID_sha256:
        return 0x800c;
    case NID_sha384:
        return 0x800d;
    case NID_sha1:
        return 0x8004;
    default:
        return 0;
    }
}

ALG_ID exchangeAlg(const SSL_CIPHER* cipher)
{
    switch (SSL_CIPHER_get_kx_nid(cipher)) {
    case NID_kx_rsa:
        return 0xa400;
    case NID_kx_dhe:
        return 0xaa02;
    case NID_kx_ecdhe:
    case NID_kx_any: // TLS 1.3: (EC)DHE
        return 0xae06;
    default:
        return 0;
    }
}

} // namespace

SECURITY_STATUS tlsAcquire(void* authData, PCredHandle credential)
{
    const auto* sc = static_cast<const SCHANNEL_CRED*>(authData);
    if (!sc || sc->dwVersion != SCHANNEL_CRED_VERSION) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    // The server is checked by the caller (manual validation); there is no other trust here.
    if (!(sc->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION)) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    // Zero leaves the choice open and gives TLS 1.2 to 1.3. A mask with just the 1.2 bit pins both
    // limits to 1.2, just the 1.3 bit pins both to 1.3, and both bits give the full range. Bits
    // for older versions next to these are ignored.
    DWORD mask = sc->grbitEnabledProtocols;
    int minVersion = TLS1_2_VERSION, maxVersion = TLS1_3_VERSION;
    constexpr DWORD kTlsBits = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    if (mask != 0 && (mask & SP_PROT_UNI_CLIENT) == 0) {
        if ((mask & kTlsBits) == 0) {
            return SEC_E_ALGORITHM_MISMATCH; // only protocols older than TLS 1.2 asked for
        }
        minVersion = (mask & SP_PROT_TLS1_2_CLIENT) ? TLS1_2_VERSION : TLS1_3_VERSION;
        maxVersion = (mask & SP_PROT_TLS1_3_CLIENT) ? TLS1_3_VERSION : TLS1_2_VERSION;
    }
    auto* c = new (std::nothrow) TlsCredential;
    if (!c) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx) {
        delete c;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_CTX_set_min_proto_version(c->ctx, minVersion);
    SSL_CTX_set_max_proto_version(c->ctx, maxVersion);
    // For a client this lets the handshake finish whatever certificate the server shows. The
    // caller gets that certificate from tlsQuery with SECPKG_ATTR_REMOTE_CERT_CONTEXT and has to
    // judge it itself.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    credential->dwLower = reinterpret_cast<ULONG_PTR>(c);
    // Marks the handle as a TLS credential; dwLower alone does not tell what it points to.
    credential->dwUpper = kTlsCredential;
    return SEC_E_OK;
}

void tlsFreeCredential(PCredHandle credential)
{
    auto* c = reinterpret_cast<TlsCredential*>(credential->dwLower);
    SSL_CTX_free(c->ctx);
    delete c;
}

// Called repeatedly until it returns SEC_E_OK. Without a context it creates one and produces the
// first token; with one it continues the handshake, or starts on the new one that tlsDecrypt
// announced with SEC_I_RENEGOTIATE.
SECURITY_STATUS tlsInitialize(PCredHandle credential, PCtxtHandle context, const char* targetName, ULONG requests,
                              SecBufferDesc* input, PCtxtHandle newContext, SecBufferDesc* output,
                              ULONG* contextAttributes)
{
    auto* cred = reinterpret_cast<TlsCredential*>(credential->dwLower);
    if (contextAttributes) {
        *contextAttributes = requests & ~ISC_REQ_ALLOCATE_MEMORY;
    }
    if (context) {
        auto* ctx = reinterpret_cast<TlsContext*>(context->dwLower);
        // The new handle names the same TlsContext as the old one, so the two together must be
        // deleted just once.
        newContext->dwLower = context->dwLower;
        newContext->dwUpper = kTlsContext;
        // Connected, with nothing to send and no renegotiation under way: there is no work, and
        // input and output are left untouched.
        if (ctx->connected && BIO_ctrl_pending(ctx->out) == 0 && !SSL_renegotiate_pending(ctx->ssl)) {
            return SEC_E_OK;
        }
        ctx->connected = false;
        return driveHandshake(ctx, requests, input, output);
    }
    auto* ctx = new (std::nothrow) TlsContext;
    if (!ctx) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    ctx->ssl = SSL_new(cred->ctx);
    ctx->in = BIO_new(BIO_s_mem());
    ctx->out = BIO_new(BIO_s_mem());
    // The BIOs are not attached to ssl yet, so each is freed separately. The free functions accept
    // null, which covers whichever allocation failed.
    if (!ctx->ssl || !ctx->in || !ctx->out) {
        BIO_free(ctx->in);
        BIO_free(ctx->out);
        SSL_free(ctx->ssl);
        delete ctx;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    // An empty memory BIO must mean "try again later", not end of stream. Otherwise driveHandshake
    // and tlsDecrypt would not get SSL_ERROR_WANT_READ when the input runs out, and would report
    // an error instead.
    BIO_set_mem_eof_return(ctx->in, -1);
    SSL_set_bio(ctx->ssl, ctx->in, ctx->out);
    SSL_set_connect_state(ctx->ssl);
    if (targetName && targetName[0] && !isIpLiteral(targetName)) {
        SSL_set_tlsext_host_name(ctx->ssl, targetName);
    }
    // The caller's input is not looked at on this first call. A client cannot finish before the
    // server has answered, so SEC_I_CONTINUE_NEEDED is the one good result; after anything else
    // the context is gone and newContext is not filled in.
    SECURITY_STATUS s = driveHandshake(ctx, requests, nullptr, output);
    if (s != SEC_I_CONTINUE_NEEDED) {
        SSL_free(ctx->ssl);
        delete ctx;
        return s == SEC_E_OK ? SEC_E_INTERNAL_ERROR : s;
    }
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(ctx);
    newContext->dwUpper = kTlsContext;
    return s;
}

void tlsDeleteContext(PCtxtHandle context)
{
    auto* ctx = reinterpret_cast<TlsContext*>(context->dwLower);
    SSL_free(ctx->ssl); // frees both BIOs
    delete ctx;
}

SECURITY_STATUS tlsQuery(PCtxtHandle context, ULONG attribute, void* buffer)
{
    auto* ctx = reinterpret_cast<TlsContext*>(context->dwLower);
    switch (attribute) {
    // Fixed values, so they can be asked for before the handshake is done. tlsEncrypt insists on a
    // header and trailer of at least these sizes.
    case SECPKG_ATTR_STREAM_SIZES: {
        auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
        *sizes = SecPkgContext_StreamSizes{kHeader, kTrailer, kMaxMessage, 4, 16};
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
        if (!ctx->connected) {
            return SEC_E_INVALID_HANDLE;
        }
        auto* info = static_cast<SecPkgContext_ConnectionInfo*>(buffer);
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ctx->ssl);
        int bits = 0;
        SSL_CIPHER_get_bits(cipher, &bits);
        info->dwProtocol = SSL_version(ctx->ssl) == TLS1_3_VERSION ? SP_PROT_TLS1_3_CLIENT : SP_PROT_TLS1_2_CLIENT;
        info->aiCipher = cipherAlg(cipher);
        info->dwCipherStrength = static_cast<DWORD>(bits);
        info->aiHash = hashAlg(cipher);
        info->dwHashStrength = info->aiHash == 0x800d ? 384 : info->aiHash == 0x800c ? 256 : 0;
        info->aiExch = exchangeAlg(cipher);
        EVP_PKEY* peerKey = nullptr;
        // The size of the server's ephemeral key, or 0 when there is none, as with plain RSA key
        // exchange. The key comes with its own reference, hence the free, which accepts null.
        info->dwExchStrength = SSL_get_peer_tmp_key(ctx->ssl, &peerKey) ? static_cast<DWORD>(EVP_PKEY_get_bits(peerKey)) : 0;
        EVP_PKEY_free(peerKey);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        X509* cert = SSL_get1_peer_certificate(ctx->ssl);
        if (!cert) {
            return SEC_E_INVALID_HANDLE;
        }
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, and it must go back through
        // OPENSSL_free.
        int length = i2d_X509(cert, &der);
        X509_free(cert);
        if (length <= 0) {
            return SEC_E_INTERNAL_ERROR;
        }
        PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
        OPENSSL_free(der);
        if (!context) {
            return SEC_E_INTERNAL_ERROR;
        }
        *static_cast<PCCERT_CONTEXT*>(buffer) = context;
        return SEC_E_OK;
    }
    default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

// Encrypts one message in place. Header, data and trailer must lie directly behind one another,
// because the finished record is written over all three as one block. Sizes and pointers are
// changed to fit the result, so the caller has to set the buffers up afresh for each message.
SECURITY_STATUS tlsEncrypt(PCtxtHandle context, SecBufferDesc* message)
{
    auto* ctx = reinterpret_cast<TlsContext*>(context->dwLower);
    SecBuffer* header = findBuffer(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = findBuffer(message, SECBUFFER_DATA);
    SecBuffer* trailer = findBuffer(message, SECBUFFER_STREAM_TRAILER);
    if (!header || !data || !trailer || !ctx->connected) {
        return SEC_E_INVALID_HANDLE;
    }
    if (data->cbBuffer > kMaxMessage || header->cbBuffer < kHeader || trailer->cbBuffer < kTrailer ||
        static_cast<char*>(header->pvBuffer) + header->cbBuffer != data->pvBuffer ||
        static_cast<char*>(data->pvBuffer) + data->cbBuffer != trailer->pvBuffer) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    // An empty message skips SSL_write, whose behaviour for zero bytes is undefined; what already
    // waits in the output BIO is still handed out.
    if (data->cbBuffer > 0 && SSL_write(ctx->ssl, data->pvBuffer, static_cast<int>(data->cbBuffer)) <= 0) {
        return SEC_E_ENCRYPT_FAILURE;
    }
    // More than the new record may be pending, for example an answer OpenSSL queued while
    // tlsDecrypt was reading, so the room is checked against the real total.
    size_t produced = BIO_ctrl_pending(ctx->out);
    size_t room = header->cbBuffer + data->cbBuffer + trailer->cbBuffer;
    if (produced > room) {
        BIO_reset(ctx->out);
        return SEC_E_ENCRYPT_FAILURE;
    }
    BIO_read(ctx->out, header->pvBuffer, static_cast<int>(produced));
    // The split goes by buffer size, not by the parts of the record. 1000 bytes under AES-GCM in
    // TLS 1.2 become 5 + 8 + 1000 + 16 = 1029, which gives 21 in the header, 1000 in data and 8 in
    // the trailer. Sent in that order they form the record.
    ULONG h = static_cast<ULONG>(std::min<size_t>(produced, header->cbBuffer));
    ULONG d = static_cast<ULONG>(std::min<size_t>(produced - h, data->cbBuffer));
    header->cbBuffer = h;
    data->pvBuffer = static_cast<char*>(header->pvBuffer) + h;
    data->cbBuffer = d;
    trailer->pvBuffer = static_cast<char*>(data->pvBuffer) + d;
    trailer->cbBuffer = static_cast<ULONG>(produced - h - d);
    return SEC_E_OK;
}

SECURITY_STATUS tlsDecrypt(PCtxtHandle context, SecBufferDesc* message)
{
    auto* ctx = reinterpret_cast<TlsContext*>(context->dwLower);
    // The first buffer holds the received bytes; the other three are there for results, and
    // whatever they contain is overwritten.
    if (message->cBuffers < 4 || message->pBuffers[0].BufferType != SECBUFFER_DATA) {
        return SEC_E_INVALID_TOKEN;
    }
    SecBuffer* buffers = message->pBuffers;
    auto* base = static_cast<unsigned char*>(buffers[0].pvBuffer);
    size_t length = buffers[0].cbBuffer;
    if (ctx->closed) {
        return SEC_I_CONTEXT_EXPIRED;
    }
    size_t record = wholeRecord(base, length);
    if (record == 0) {
        // The missing count is known just while the header is incomplete: 3 bytes received give 2.
        // With a whole header but a partial body it is 0, although more is needed. The received
        // bytes are untouched, so the caller appends to them and calls again.
        buffers[1].BufferType = SECBUFFER_MISSING;
        buffers[1].cbBuffer = static_cast<ULONG>(length < kRecordHeader ? kRecordHeader - length : 0);
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    BIO_write(ctx->in, base, static_cast<int>(record));
    std::vector<unsigned char> plain;
    SECURITY_STATUS status = SEC_E_OK;
    // Reads until OpenSSL wants more input, so nothing from this record stays behind. A record may
    // also yield no plaintext at all, such as a TLS 1.3 session ticket; the call then succeeds
    // with an empty data buffer.
    for (;;) {
        unsigned char chunk[16384];
        ERR_clear_error();
        int n = SSL_read(ctx->ssl, chunk, sizeof chunk);
        if (n > 0) {
            plain.insert(plain.end(), chunk, chunk + n);
            continue;
        }
        int e = SSL_get_error(ctx->ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
            break;
        }
        // The peer has closed its side properly. The loop is left rather than the function, so the
        // buffers are still filled in below.
        if (e == SSL_ERROR_ZERO_RETURN) {
            ctx->closed = true;
            status = SEC_I_CONTEXT_EXPIRED;
            break;
        }
        if (e == SSL_ERROR_WANT_WRITE || SSL_renegotiate_pending(ctx->ssl)) {
            status = SEC_I_RENEGOTIATE;
            break;
        }
        return SEC_E_DECRYPT_FAILURE;
    }
    // Clearing connected makes the next tlsInitialize run the handshake and hand out the waiting
    // bytes. Output pending while the handshake counts as finished is no reason to stop; it leaves
    // with the next tlsEncrypt.
    if (status == SEC_E_OK && BIO_ctrl_pending(ctx->out) > 0 && !SSL_is_init_finished(ctx->ssl)) {
        // the server asked for a new handshake: the client's answer waits in the output
        ctx->connected = false;
        status = SEC_I_RENEGOTIATE;
    }
    if (plain.size() > record) {
        return SEC_E_DECRYPT_FAILURE; // cannot happen: plaintext is never longer than its record
    }
    if (!plain.empty()) {
        std::memcpy(base, plain.data(), plain.size());
    }
    // The results point into the caller's own memory. Take 400 bytes received with a first record
    // of 305 and 276 bytes of plaintext: data is 276 bytes at base, the empty trailer sits at base
    // + 276, and EXTRA is 95 bytes at base + 305. Those 95 must be passed in again as the start of
    // the next input.
    buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
    buffers[0].cbBuffer = 0;
    buffers[1].BufferType = SECBUFFER_DATA;
    buffers[1].pvBuffer = base;
    buffers[1].cbBuffer = static_cast<ULONG>(plain.size());
    buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
    buffers[2].pvBuffer = base + plain.size();
    buffers[2].cbBuffer = 0;
    if (record < length) {
        buffers[3].BufferType = SECBUFFER_EXTRA;
        buffers[3].pvBuffer = base + record;
        buffers[3].cbBuffer = static_cast<ULONG>(length - record);
    } else {
        buffers[3].BufferType = SECBUFFER_EMPTY;
        buffers[3].cbBuffer = 0;
    }
    // SEC_I_CONTEXT_EXPIRED and SEC_I_RENEGOTIATE also arrive here with the buffers filled in, so
    // the caller should take data and EXTRA before acting on the status.
    return status;
}

} // namespace win::sspi
