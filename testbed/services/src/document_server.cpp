// The document-server simulator (see document_server.h).
#include "testbed/services/document_server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>
#include <zlib.h>

namespace testbed::services {
namespace {

// Compresses in a single call. deflateBound sizes the buffer so that Z_FINISH can complete at
// once, and adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
std::string gzipBytes(const std::string& data)
{
    z_stream z {};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Data without the gzip magic bytes comes back unchanged, so untarGz also accepts a plain tar.
std::string gunzipBytes(const std::string& data)
{
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
        return data;
    z_stream z {};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    // Ends at the end of the stream or at the first error. A truncated stream makes inflate run
    // out of input, and whatever was unpacked until then is still returned.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// Builds one 512-byte tar header in the GNU ustar layout, with numbers as zero-padded octal text.
// A size of 1000 is written as "00000001750". Names beyond 100 bytes are cut here, and tarOf
// supplies the full name separately.
std::string header(const std::string& name, size_t size, char type)
{
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    // The modification time is fixed, so the same entries always give the same header bytes.
    std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar  ", 8);
    // The checksum is defined over the header with its own field filled with spaces. Every other
    // field must be in place by now, since a later change would make the sum wrong.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

// Tar data occupies whole 512-byte blocks. 1000 bytes get 24 zeros, while 0 or 512 bytes get none.
void appendPadded(std::string& out, const std::string& data)
{
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
}

// The parts of a multipart/form-data body: name -> content (the last of a name wins).
std::map<std::string, std::string> formFields(const std::string& head, const std::string& body,
                                              std::map<std::string, std::string>* partHeads = nullptr)
{
    std::map<std::string, std::string> fields;
    std::string type = headerValue(head, "Content-Type");
    size_t at = type.find("boundary=");
    if (at == std::string::npos)
        return fields;
    // The boundary is everything after "boundary=", so it has to be unquoted and the last
    // parameter of the header.
    std::string boundary = "--" + type.substr(at + 9);
    size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        // Two dashes straight after the boundary mark the end of the body.
        if (body.compare(pos, 2, "--") == 0)
            break;
        size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos)
            break;
        std::string partHead = body.substr(pos, headEnd - pos);
        // The CRLF before a boundary belongs to the delimiter and not to the content. A part with
        // no boundary after it is incomplete and is left out.
        size_t next = body.find("\r\n" + boundary, headEnd + 4);
        if (next == std::string::npos)
            break;
        std::string content = body.substr(headEnd + 4, next - headEnd - 4);
        // The first name=" in the part's head is used, so the name must stand ahead of a filename,
        // which contains the same text. The 6 skips name=" itself.
        size_t n = partHead.find("name=\"");
        if (n != std::string::npos) {
            size_t e = partHead.find('"', n + 6);
            fields[partHead.substr(n + 6, e - n - 6)] = content;
            if (partHeads)
                (*partHeads)[partHead.substr(n + 6, e - n - 6)] = partHead;
        }
        // Skips the CRLF so that pos is again at the start of a boundary, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return fields;
}

} // namespace

namespace {

// Joins the entries without an end marker. If ends is given, it receives the offset just past each
// entry, padding included: a short-named entry of 1000 bytes ends at 512 + 1024 = 1536.
std::string tarOf(const std::vector<TarEntry>& entries, std::vector<size_t>* ends = nullptr)
{
    std::string tar;
    for (const TarEntry& e : entries) {
        // A name of 100 bytes or more does not fit its field with a terminator. GNU tar puts it,
        // with a closing NUL, in the data of an 'L' record ahead of the real header, and untarGz
        // reads it back from there.
        if (e.name.size() >= 100) {
            tar += header("././@LongLink", e.name.size() + 1, 'L');
            appendPadded(tar, e.name + std::string(1, '\0'));
        }
        tar += header(e.name, e.data.size(), e.type);
        appendPadded(tar, e.data);
        if (ends)
            ends->push_back(tar.size());
    }
    return tar;
}

} // namespace

// Makes a gzip stream that breaks off after the given number of whole entries. With entries of
// 1000 and 10 bytes and short names the ends are 1536 and 2560, so wholeEntries = 1 compresses the
// first 1536 bytes. The stream is flushed but never finished, so a reader gets those entries and
// then meets a missing end. Asking for more entries than there are makes ends.at throw.
std::string tarGzCutAfter(const std::vector<TarEntry>& entries, size_t wholeEntries)
{
    std::vector<size_t> ends;
    std::string tar = tarOf(entries, &ends);
    size_t cut = wholeEntries == 0 ? 0 : ends.at(wholeEntries - 1);
    z_stream z {};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, tar.size()) + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = reinterpret_cast<Bytef*>(tar.data());
    z.avail_in = static_cast<uInt>(cut);
    deflate(&z, Z_FULL_FLUSH); // everything up to the cut can be inflated
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip(const std::string& data) { return gzipBytes(data); }

// Two zero blocks mark the end of a tar, and the whole is then filled to a multiple of 10240
// bytes. Entries of 1536 bytes become 2560 with the marker and 10240 after filling.
std::string tarArchive(const std::vector<TarEntry>& entries)
{
    std::string tar = tarOf(entries);
    tar.append(1024, '\0');
    tar.append((10240 - tar.size() % 10240) % 10240, '\0');
    return tar;
}

std::string tarGz(const std::vector<TarEntry>& entries) { return gzipBytes(tarArchive(entries)); }

// Reads back what tarGz writes. It stops at a block that begins with a zero byte or when less than
// a full header is left, and data cut short by the end of the archive is returned as far as it
// goes.
std::vector<TarEntry> untarGz(const std::string& archive)
{
    std::string tar = gunzipBytes(archive);
    std::vector<TarEntry> out;
    std::string longName;
    for (size_t at = 0; at + 512 <= tar.size();) {
        const char* h = tar.data() + at;
        if (h[0] == '\0')
            break;
        // The 12-byte field need not end in a NUL, so it is copied into a string before it is
        // parsed as octal.
        size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        std::string data = tar.substr(at + 512, size);
        // Advances over the header and the padded data: a size of 1000 moves on by 512 + 1024
        // bytes.
        at += 512 + (size + 511) / 512 * 512;
        if (h[156] == 'L') {
            // Going through c_str drops the closing NUL. The name applies to the next entry only
            // and is cleared once used.
            longName = data.c_str();
            continue;
        }
        TarEntry e;
        e.name = longName.empty() ? std::string(h, strnlen(h, 100)) : longName;
        longName.clear();
        e.data = data;
        e.type = h[156];
        out.push_back(e);
    }
    return out;
}

// Sets up a context that accepts TLS 1.3 or newer and then starts listening. The context takes its
// own references to key and certificate, so the caller still owns the ones passed in. It throws
// when either cannot be used or the two do not match.
DocumentServer::DocumentServer(EVP_PKEY* key, X509* certificate, DocumentServerOptions options)
    : m_options(std::move(options))
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("document server TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    m_context = ctx;
    // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
    // process. The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Started last, because serve needs m_context as soon as a connection arrives.
    m_server = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

DocumentServer::~DocumentServer()
{
    // The server goes first, since its connections use the context freed below.
    m_server.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

// Handles one connection and keeps it open for further requests until the client leaves, a write
// fails, the server stops, or the answer is a drop or a stall. Each return path frees ssl.
void DocumentServer::serve(int fd)
{
    noDelay(fd);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    // Outlives a single request: bytes read beyond the current one stay here and begin the next.
    std::string data;
    auto readMore = [&] {
        char buffer[65536];
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        return n > 0;
    };
    bool open = true;
    while (open && !m_server->stopping()) {
        // One request: its head, then as many body bytes as it announces.
        size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                SSL_free(ssl);
                return;
            }
        }
        std::string length = headerValue(data.substr(0, headEnd + 4), "Content-Length");
        // Without a Content-Length the body counts as empty. With headEnd at 100 and a length of
        // 20 the request takes 100 + 4 + 20 = 124 bytes.
        size_t total = headEnd + 4 + static_cast<size_t>(length.empty() ? 0 : std::atoll(length.c_str()));
        while (data.size() < total) {
            if (!readMore()) {
                SSL_free(ssl);
                return;
            }
        }
        std::string request = data.substr(0, total);
        data.erase(0, total);
        bool stall = false;
        TlsAnswer a = answer(request, stall);
        if (a.abrupt) {
            SSL_free(ssl); // no close_notify: the connection just drops
            return;
        }
        for (const std::string& piece : a.pieces)
            if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0)
                open = false;
        if (stall) {
            // Nothing more, until the client gives up or the server ends.
            char byte;
            while (!m_server->stopping() && SSL_read(ssl, &byte, 1) > 0) {
            }
            SSL_free(ssl);
            return;
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

std::string DocumentServer::url(const std::string& path) const
{
    return "https://localhost:" + std::to_string(port()) + path;
}

int DocumentServer::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::vector<ReceivedExchange> DocumentServer::exchanges() const
{
    std::lock_guard guard(m_lock);
    return m_exchanges;
}

std::vector<std::string> DocumentServer::heads() const
{
    std::lock_guard guard(m_lock);
    return m_heads;
}

// Records the request, then chooses the reply in a fixed order: configured failure, wrong token,
// download of a reply part, confirmation of the download, and otherwise an upload. stall is set
// only for the part chosen by stallPart, and serve then holds the connection open.
TlsAnswer DocumentServer::answer(const std::string& request, bool& stall)
{
    size_t headEnd = request.find("\r\n\r\n");
    std::string head = request.substr(0, headEnd + 4);
    std::string body = headEnd == std::string::npos ? std::string() : request.substr(headEnd + 4);
    std::map<std::string, std::string> partHeads;
    auto fields = formFields(head, body, &partHeads);

    int number;
    std::string status = "200 OK";
    std::string extra;
    std::string content;
    bool drop = false;
    {
        std::lock_guard guard(m_lock);
        number = ++m_requests;
        m_heads.push_back(head);
        // A requestDocument field opens a new exchange, and later requests without one are added
        // to the latest.
        if (fields.count("requestDocument")) {
            m_exchanges.emplace_back();
            m_exchanges.back().requestDocument = fields["requestDocument"];
        }
        // Gives back() something to refer to when the first request carries no requestDocument.
        if (m_exchanges.empty())
            m_exchanges.emplace_back();
        ReceivedExchange& x = m_exchanges.back();
        // Fields are recorded even when the request is about to fail, but part contents are added
        // only in the upload branch below. A part that was refused and sent again is therefore in
        // the archive once.
        for (const auto& [name, value] : fields)
            if (name != "part" && name != "requestDocument")
                x.fields[name] = value;
        if (fields.count("numberOfAttachments"))
            x.numberOfAttachments = std::atoi(fields["numberOfAttachments"].c_str());
        if (fields.count("totalSizeOfAttachments"))
            x.totalSizeOfAttachments = std::atoll(fields["totalSizeOfAttachments"].c_str());

        // Requests count from 1. With failRequest = 3 only the third fails, and with
        // failEveryRequest the third and all after it do. Zero turns failures off.
        bool failing = m_options.failRequest > 0 &&
                       (number == m_options.failRequest || (m_options.failEveryRequest && number > m_options.failRequest));
        std::string auth = headerValue(head, "Authorization");
        // A failStatus of 0 means no HTTP answer at all: serve closes the connection without
        // close_notify.
        if (failing && m_options.failStatus == 0) {
            drop = true;
        } else if (failing) {
            status = std::to_string(m_options.failStatus) + " Refused";
        } else if (!m_options.expectedToken.empty() && auth != "Bearer " + m_options.expectedToken) {
            status = "401 Unauthorized";
        } else if (fields.count("qelPart")) {
            // Parts are numbered from 1. With a 2500-byte archive and a partSize of 1000, part 3
            // starts at 2000 and has 500 bytes. Part 4 would start at 3000, which min lowers to
            // 2500, so it is empty instead of making substr throw.
            size_t j = static_cast<size_t>(std::atoi(fields["qelPart"].c_str()));
            if (j >= 1)
                content = m_options.replyArchive.substr(std::min((j - 1) * m_options.partSize, m_options.replyArchive.size()),
                                                        m_options.partSize);
            stall = m_options.stallPart > 0 && j == static_cast<size_t>(m_options.stallPart);
        } else if (fields.count("qelDownloadComplete")) {
            x.downloadConfirmed = true;
        } else {
            if (fields.count("part")) {
                x.archive += fields["part"];
                x.partIndexes.push_back(std::atoi(fields["partIndex"].c_str()));
                x.partHeads.push_back(partHeads["part"]);
            }
            // Missing numbers count as part 1 of 1, so a request without parts is complete at
            // once. Only the last part gets the response document, and earlier ones get an empty
            // 200.
            int index = fields.count("partIndex") ? std::atoi(fields["partIndex"].c_str()) : 1;
            int total = fields.count("partTotal") ? std::atoi(fields["partTotal"].c_str()) : 1;
            if (index >= total) {
                content = m_options.responseDocument;
                // Rounds up: 2500 bytes in parts of 1000 make (2500 + 999) / 1000 = 3. partSize
                // must not be zero.
                long long parts = static_cast<long long>((m_options.replyArchive.size() + m_options.partSize - 1) /
                                                         m_options.partSize);
                // Lets a test announce a count that differs from the real one. Zero leaves the
                // attachment headers out, as an empty archive does.
                if (m_options.announcedParts >= 0)
                    parts = m_options.announcedParts;
                if (parts > 0)
                    extra = "qelResponseAttachmentCount: 1\r\nqelResponseAttachmentTotalParts: " +
                            std::to_string(parts) + "\r\n";
            }
        }
    }
    // Waits after the lock is released, so other connections and the getters are not held up.
    if (m_options.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.delayMs));
    TlsAnswer a;
    if (drop) {
        a.abrupt = true;
        return a;
    }
    std::string statusLine = "HTTP/1.1 " + (m_options.noReasonPhrase ? status.substr(0, 3) : status);
    // extraHeaderLines must bring its own line ends, because only the closing blank line follows
    // it.
    std::string text = statusLine + "\r\nContent-Length: " + std::to_string(content.size()) +
                       "\r\nContent-Type: application/octet-stream\r\n" + extra + m_options.extraHeaderLines + "\r\n";
    // Removes each CR that stands before an LF. Only the head is affected, since the content is
    // added later.
    if (m_options.bareLineFeeds) {
        std::string lf;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lf += text[i];
        text = lf;
    }
    // Placed in front after the conversion above, so the interim answer keeps its CRLFs even with
    // bareLineFeeds.
    if (m_options.interimContinue)
        text = "HTTP/1.1 100 Continue\r\n\r\n" + text;
    // The Content-Length was already written for the full content, so the client goes on waiting
    // for the missing half.
    if (stall)
        content.resize(content.size() / 2); // the rest never comes
    a.pieces.push_back(text + content);
    return a;
}

} // namespace testbed::services
