/*
 * Builds signed payment messages and checks the responses that answer them. The message is written
 * field by field in wire order and signed with its opening marker moved to the end. Checking a
 * response needs the same spec and the built message, because the payment hashes are worked out
 * again from the spec, while the reference and the server signature come from the message.
 * Integers and signatures are little-endian on the wire but OpenSSL works with big-endian
 * signatures, so these are reversed on the way in and out. The JPEG page maker stands apart and
 * only supplies data for a payment.
 */
#include "testbed/payment/payment.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <jpeglib.h>

namespace testbed::payment {
namespace {

// Low byte first: 512 goes out as 00 02 00 00. Reader::u32 is the inverse.
void putU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
// The zero byte is how Reader::text finds the end, so a zero inside s would cut the text short
// there.
void putText(Bytes& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Null for an unknown name. digest turns that into an exception and verifyDigest into false; build
// hashes with the same name before it signs, so a bad name stops there.
const EVP_MD* md(const std::string& name)
{
    if (name == "SHA-1")
        return EVP_sha1();
    if (name == "SHA-256")
        return EVP_sha256();
    if (name == "SHA-384")
        return EVP_sha384();
    if (name == "SHA-512")
        return EVP_sha512();
    return nullptr;
}

// Sixteen digits in universal time: date, time and hundredths of a second. The offset moves whole
// seconds only; 345,000,000 ns give 34 as the last two digits.
std::string timestamp(long long offsetSeconds)
{
    std::timespec ts{};
    std::timespec_get(&ts, TIME_UTC);
    std::time_t t = ts.tv_sec + static_cast<std::time_t>(offsetSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 10000000));
    return text;
}

/// Seconds since 1970 of a YYYYMMDDhhmmss... text in universal time.
long long secondsOf(const std::string& t)
{
    // Uses the first 14 digits and ignores the hundredths. std::stoi throws on text that is not a
    // number, so the caller checks for digits first.
    std::tm tm{};
    tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(t.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(t.substr(6, 2));
    tm.tm_hour = std::stoi(t.substr(8, 2));
    tm.tm_min = std::stoi(t.substr(10, 2));
    tm.tm_sec = std::stoi(t.substr(12, 2));
    return static_cast<long long>(timegm(&tm));
}

// Its own inverse, so it serves both for writing a signature and for reading one.
Bytes reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

/// RSA PKCS#1 v1.5 over a digest, big-endian.
Bytes signDigest(const testbed::pki::Key& key, const std::string& algorithm, const Bytes& digestValue)
{
    // EVP_PKEY_sign does not hash: it takes a finished digest, and the signature digest set here
    // tells it which algorithm identifier goes into the padding. The call with a null buffer only
    // asks for the size.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t length = 0;
    Bytes out;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, md(algorithm)) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, digestValue.data(), digestValue.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_sign(ctx, out.data(), &length, digestValue.data(), digestValue.size()) != 1)
            out.clear();
        out.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    if (out.empty())
        throw std::runtime_error("signing failed");
    return out;
}

bool verifyDigest(EVP_PKEY* key, const std::string& algorithm, const Bytes& digestValue, const Bytes& bigEndian)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_verify gives 0 for a wrong signature and a negative number for other errors, so the
    // comparison with 1 matters. An unknown algorithm also ends as false, not as an exception.
    const bool ok = ctx && md(algorithm) && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, md(algorithm)) == 1 &&
                    EVP_PKEY_verify(ctx, bigEndian.data(), bigEndian.size(), digestValue.data(), digestValue.size()) ==
                        1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Reads the wire format front to back. It keeps a reference, so the bytes must outlive it. m_at
// never passes the end, which keeps the subtractions in take and left from wrapping, and a failed
// read leaves the position where it was.
class Reader {
public:
    explicit Reader(const Bytes& b) : m_b(b) {}
    bool take(std::size_t n, Bytes* out)
    {
        // Compared with what is left, not as m_at + n, so that a large n cannot wrap the sum.
        if (n > m_b.size() - m_at)
            return false;
        // A null out skips the bytes.
        if (out)
            out->assign(m_b.begin() + static_cast<long>(m_at), m_b.begin() + static_cast<long>(m_at + n));
        m_at += n;
        return true;
    }
    bool u32(std::uint32_t* v)
    {
        // The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24
        // does not fit a signed int.
        Bytes b;
        if (!take(4, &b))
            return false;
        *v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        return true;
    }
    bool text(std::string* s)
    {
        // Nothing is consumed when no zero byte follows; otherwise the zero is skipped too, so the
        // next read starts after it.
        for (std::size_t i = m_at; i < m_b.size(); ++i)
            if (m_b[i] == 0) {
                s->assign(m_b.begin() + static_cast<long>(m_at), m_b.begin() + static_cast<long>(i));
                m_at = i + 1;
                return true;
            }
        return false;
    }
    std::size_t at() const { return m_at; }
    std::size_t left() const { return m_b.size() - m_at; }

private:
    const Bytes& m_b;
    std::size_t m_at = 0;
};

} // namespace

// First on the wire but last in what the server signs, and first in what the second signature
// covers. The fixed offsets 32, 36 and 56 used below rely on its length of 32.
const Bytes& marker()
{
    static const Bytes m = {'Z', 'o', 'r', 'v', 'a', 'k', '_', 'e', '-', 'p', 'a', 'y', 'm', 'e', 'n', 't',
                            0x21, 0xAA, 0xDE, 0xC1, 0xDE, 'Z', 'o', 'r', 'v', 'a', 'k', 0x3C, 0x7C, 0xE0, 0x2F, 0x8A};
    return m;
}

Bytes digest(const std::string& algorithm, const Bytes& data)
{
    const EVP_MD* m = md(algorithm);
    if (!m)
        throw std::invalid_argument("unknown digest " + algorithm);
    // Room for the longest digest, cut afterwards to the real length, such as 20 for SHA-1 or 32
    // for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, m, nullptr);
    out.resize(length);
    return out;
}

// A length or count fault changes the number written, not the bytes after it, so a reader that
// believes it falls out of step.
Message build(const MessageSpec& spec)
{
    Message message;
    Bytes& out = message.bytes;
    put(out, marker());
    putU32(out, spec.version == 1 ? 256 : 512);
    Bytes reference = spec.reference;
    // The pattern runs from A0 to B3. A reference given by the caller must have 20 bytes too, as
    // checkResponse finds it at fixed offsets.
    if (reference.empty())
        for (int i = 0; i < 20; ++i)
            reference.push_back(static_cast<std::uint8_t>(0xA0 + i));
    put(out, reference);
    const Bytes cert = spec.serverCertificate.der();
    putU32(out, spec.certificateLength.value_or(static_cast<std::uint32_t>(cert.size())));
    put(out, cert);
    // No length and no end byte go with the time, so a given text needs exactly 16 characters to
    // keep the later fields in place. The CA id below is written bare in the same way.
    const std::string time = spec.serverTime.empty() ? timestamp(spec.timeOffsetSeconds) : spec.serverTime;
    out.insert(out.end(), time.begin(), time.end());
    putU32(out, spec.userIdLength.value_or(static_cast<std::uint32_t>(spec.userId.size())));
    out.insert(out.end(), spec.userId.begin(), spec.userId.end());
    put(out, spec.caId);
    if (spec.version == 2)
        putU32(out, spec.announcedCount.value_or(static_cast<std::uint32_t>(spec.payments.size())));
    // The data and hash length faults hit the first payment only; later ones keep their true
    // lengths.
    bool first = true;
    for (const Payment& p : spec.payments) {
        const std::string algorithm = spec.version == 1 ? "SHA-1" : p.hashAlgorithm;
        // A hash from the spec is written as it is, even when it does not match the data.
        const Bytes hash = p.hash.empty() ? digest(algorithm, p.data) : p.hash;
        if (spec.version == 2) {
            putText(out, algorithm);
            // Asks whether the fault is set, not whether it is nonzero, so a length of 0 can be
            // written.
            putU32(out, first && spec.hashLength ? *spec.hashLength : static_cast<std::uint32_t>(hash.size()));
        }
        put(out, hash);
        putU32(out, first && spec.dataLength ? *spec.dataLength : static_cast<std::uint32_t>(p.data.size()));
        put(out, p.data);
        putText(out, p.url);
        first = false;
    }
    // Taken before the end marker or algorithm name is added: neither is covered by the server
    // signature.
    const std::size_t listEnd = out.size();
    const std::string signatureAlgorithm = spec.version == 1 ? "SHA-1" : spec.signatureAlgorithm;
    if (spec.version == 1) {
        // A version 1 message has no count and a payment in it starts with its bare hash, so
        // twenty zeros in that place end the list.
        if (!spec.omitEndMarker)
            out.insert(out.end(), 20, 0);
    } else {
        putText(out, signatureAlgorithm);
    }
    // With a list ending at byte 1000 this is 968 bytes from the version number on, then the 32 of
    // the marker. Wrong counts and lengths inside the list or head are signed as written, so those
    // faults still come with a matching signature.
    Bytes covered(out.begin() + 32, out.begin() + static_cast<long>(listEnd));
    covered.insert(covered.end(), out.begin(), out.begin() + 32);
    Bytes signature = reversed(signDigest(spec.serverKey, signatureAlgorithm, digest(signatureAlgorithm, covered)));
    // XOR with a nonzero value is sure to change the byte, while the length stays right. For 256
    // bytes it is byte 128.
    if (spec.corruptSignature)
        signature[signature.size() / 2] ^= 0x5A;
    putU32(out, spec.signatureLength.value_or(static_cast<std::uint32_t>(signature.size())));
    put(out, signature);
    if (spec.trailingByte)
        out.push_back(0);
    // Includes the reversal and any corruption, since checkResponse needs the bytes the client
    // received.
    message.serverSignature = signature;
    return message;
}

// Width and height must be positive: the standard libjpeg error handler ends the process on a
// fatal error.
Bytes jpegPage(int width, int height, int seed)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // Set before jpeg_create_compress, which may already report errors through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates and grows the memory itself. Pointer and size
    // are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set above, and comes before the quality, which it would
    // otherwise reset.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < width; ++x) {
            // Bands are 24 rows high and repeat after six. Row 50 with seed 1 is in band (2 + 1) %
            // 6 = 3, so red is 230 - 36 = 194.
            const int band = (y / 24 + seed) % 6;
            // A dark bar in rows 7 to 15 of a band looks like a line of text. Row 58 with seed 1
            // has the factor (1 + 2) % 9 + 1 = 4, so its bar covers x from 21 to 179.
            const bool text = (y % 24) > 6 && (y % 24) < 16 && x > 20 && x < 20 + 40 * ((seed + y / 24) % 9 + 1);
            unsigned char* px = &row[static_cast<std::size_t>(x) * 3];
            px[0] = text ? 20 : static_cast<unsigned char>(230 - band * 12);
            px[1] = text ? 40 : static_cast<unsigned char>(235 - ((seed * 37) % 60));
            px[2] = text ? 90 : static_cast<unsigned char>(245 - band * 5);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    // jpeg_destroy_compress does not release the output buffer; it belongs to the caller.
    free(buffer);
    return out;
}

// Faults in the head return at once and leave parsed untouched. Once the certificate is decoded,
// faults are collected in problem instead, so that the certificate is freed and parsed is filled
// on the common way out.
std::string checkResponse(const Bytes& response, const MessageSpec& spec, const Message& message,
                          const testbed::pki::Certificate& holder, Response* parsed)
{
    Response r;
    Reader in(response);
    Bytes b;
    if (!in.u32(&r.version) || r.version != (spec.version == 1 ? 256u : 512u))
        return "version";
    if (!in.take(20, &r.reference) || r.reference != Bytes(message.bytes.begin() + 36, message.bytes.begin() + 56))
        return "reference";
    std::uint32_t n = 0;
    // The limit is tested before take copies anything.
    if (!in.u32(&n) || n > 8192 || !in.take(n, &r.userCertificate))
        return "user certificate";
    if (r.userCertificate != holder.der())
        return "the certificate is not the holder's";
    std::uint32_t twelve = 0;
    if (!in.u32(&twelve) || twelve != 12 || !in.take(12, &b))
        return "serial text";
    r.serialText.assign(b.begin(), b.end());
    // The server certificate's serial number in lower-case hexadecimal, its first 12 digits.
    {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(spec.serverCertificate.get());
        std::string hex;
        // Serial bytes are big-endian, two digits each: 10 2f 3c 4d 5e 6f and more gives
        // "102f3c4d5e6f". A serial under six bytes could never match the 12 characters.
        for (int i = 0; i < serial->length; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", serial->data[i]);
            hex += two;
        }
        if (r.serialText != hex.substr(0, 12))
            return "serial text " + r.serialText + " is not the server certificate's " + hex;
    }
    if (!in.take(1, &b) || b[0] > 1)
        return "revocation byte";
    r.revocationChecked = b[0];
    if (!in.take(16, &b))
        return "client time";
    // The digits are checked before secondsOf, which would throw on other text. A difference of
    // 300 seconds either way still passes.
    r.clientTime.assign(b.begin(), b.end());
    // The client's time: universal time of the signature, within a few minutes of ours.
    if (r.clientTime.size() != 16 || r.clientTime.find_first_not_of("0123456789") != std::string::npos ||
        std::llabs(secondsOf(r.clientTime) - secondsOf(timestamp(0))) > 300)
        return "client time " + r.clientTime;
    // The head ends after the client time and before the version 2 count. With a certificate of
    // 1000 bytes it is 4 + 20 + 4 + 1000 + 4 + 12 + 1 + 16 = 1061 bytes.
    const std::size_t headLength = in.at();
    if (spec.version == 2) {
        std::uint32_t count = 0;
        if (!in.u32(&count) || count != spec.payments.size())
            return "payment count";
    }
    Bytes certificateDer = r.userCertificate;
    const unsigned char* p = certificateDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
    if (!x)
        return "certificate unreadable";
    // Borrowed from x, so x must live until the last verification below.
    EVP_PKEY* key = X509_get0_pubkey(x);
    std::string problem;
    for (std::size_t i = 0; i < spec.payments.size() && problem.empty(); ++i) {
        const Payment& pay = spec.payments[i];
        const std::string algorithm = spec.version == 1 ? "SHA-1" : pay.hashAlgorithm;
        // The same choice as in build, so this is the hash the message carried.
        const Bytes hash = pay.hash.empty() ? digest(algorithm, pay.data) : pay.hash;
        if (spec.version == 2) {
            std::string name;
            std::uint32_t h = 0;
            if (!in.text(&name) || name != algorithm || !in.u32(&h) || h != hash.size())
                problem = "payment " + std::to_string(i + 1) + " algorithm";
        }
        // The response repeats the hash, then gives the signature with its length. The hash comes
        // bare, so its expected size decides how much is read.
        std::uint32_t w = 0;
        Bytes signature;
        if (problem.empty() && (!in.take(hash.size(), &b) || b != hash || !in.u32(&w) || !in.take(w, &signature)))
            problem = "payment " + std::to_string(i + 1) + " hash";
        else if (problem.empty() && !verifyDigest(key, algorithm, hash, reversed(signature)))
            problem = "payment " + std::to_string(i + 1) + " signature";
        // Kept for a failed payment too, possibly empty, so parsed shows how far the check got.
        r.paymentSignatures.push_back(signature);
    }
    const std::string signatureAlgorithm = spec.version == 1 ? "SHA-1" : spec.signatureAlgorithm;
    // Version 1 closes the list with twenty zeros, version 2 with the name of the algorithm for
    // the second signature.
    if (problem.empty()) {
        std::string name;
        if (spec.version == 1 ? !in.take(20, &b) || b != Bytes(20, 0) : !in.text(&name) || name != signatureAlgorithm)
            problem = "end of the payment list";
    }
    std::uint32_t s = 0;
    if (problem.empty() && (!in.u32(&s) || !in.take(s, &r.secondSignature) || in.left() != 0))
        problem = "second signature length";
    if (problem.empty()) {
        // Order matters here: marker, server signature, response head, payment signatures, then
        // page data, with a length before each signature and page. Signatures go in as they are on
        // the wire, little-endian. The payment count, hashes and algorithm names are left out.
        Bytes covered = marker();
        putU32(covered, static_cast<std::uint32_t>(message.serverSignature.size()));
        put(covered, message.serverSignature);
        covered.insert(covered.end(), response.begin(), response.begin() + static_cast<long>(headLength));
        for (const Bytes& sig : r.paymentSignatures) {
            putU32(covered, static_cast<std::uint32_t>(sig.size()));
            put(covered, sig);
        }
        // The response does not carry the pages, so they come from the spec; this ties the second
        // signature to what was shown.
        for (const Payment& pay : spec.payments) {
            putU32(covered, static_cast<std::uint32_t>(pay.data.size()));
            put(covered, pay.data);
        }
        if (!verifyDigest(key, signatureAlgorithm, digest(signatureAlgorithm, covered), reversed(r.secondSignature)))
            problem = "second signature";
    }
    X509_free(x);
    if (parsed)
        *parsed = r;
    return problem;
}

} // namespace testbed::payment
