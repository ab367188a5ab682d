// A document-server simulator over TLS for the client module: it takes the request document and
// the packed attachments in chunks of a multipart form, reassembles them, answers with a reply
// document and a reply archive downloaded part by part, and plays the faults a real server
// shows (refusals, interim answers, odd header lines, dropped connections, slowness).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/services/loopback_server.h"
#include "testbed/services/tls_server.h"

namespace testbed::services {

/// One entry of a tar archive made for a reply.
struct TarEntry {
    std::string name;
    std::string data;
    char type = '0';
};
/// The plain tar archive of the entries (with its end blocks), as tarGz compresses it.
std::string tarArchive(const std::vector<TarEntry>& entries);
/// A gzip'd tar archive of the entries; names of 100 characters or more use GNU long-name
/// entries, so any name (hostile ones included) travels as given.
std::string tarGz(const std::vector<TarEntry>& entries);
/// A whole gzip stream of these bytes (say, a tar archive cut or forged by hand).
std::string gzip(const std::string& data);
/// The entries of a gzip'd (or plain) tar archive, as stored.
std::vector<TarEntry> untarGz(const std::string& archive);

struct DocumentServerOptions {
    std::string responseDocument = "<?xml version=\"1.0\"?><response>ok</response>";
    /// The reply archive's bytes (say, tarGz(...)); none: no files are returned.
    std::string replyArchive;
    size_t partSize = 61440;
    /// The bearer token the server accepts; empty: any.
    std::string expectedToken;

    // Faults. `failRequest`: the 1-based request (counting every request) that answers
    // `failStatus` (0: none; failStatus 0 with failRequest set: the connection is dropped).
    int failRequest = 0;
    int failStatus = 0;
    bool failEveryRequest = false; // from failRequest on
    bool interimContinue = false;  // "HTTP/1.1 100 Continue" before every answer
    bool bareLineFeeds = false;    // header lines end in LF only
    bool noReasonPhrase = false;   // "HTTP/1.1 200" without reason
    int delayMs = 0;               // before every answer

    // A hostile server.
    /// Raw header lines (each ending in CR LF) added to every answer, after the counters.
    std::string extraHeaderLines;
    /// The parts announced with the response document instead of the archive's own count
    /// (-1: the count of the archive's parts; announced even without an archive).
    long long announcedParts = -1;
    /// The 1-based download part whose answer stops after its head and half its body and then
    /// sends nothing more (the connection stays open until the server ends); 0: none.
    int stallPart = 0;
};

/// A gzip stream of the tar archive of these entries that ends early: after the compressed data
/// of the first `wholeEntries` entries (flushed, so they inflate whole) and without the stream's
/// end and check value, as a cut transfer leaves it.
std::string tarGzCutAfter(const std::vector<TarEntry>& entries, size_t wholeEntries);

/// What one exchange brought.
struct ReceivedExchange {
    std::string requestDocument;
    std::map<std::string, std::string> fields; // the last request's text fields
    std::string archive;                        // the chunks joined in order
    std::vector<int> partIndexes;               // as received
    std::vector<std::string> partHeads;         // each chunk's part header lines, as received
    int numberOfAttachments = -1;
    long long totalSizeOfAttachments = -1;
    bool downloadConfirmed = false;
};

/// Keeps each connection open for further requests (as a real server does) and closes it only
/// when the client does, or when a fault drops it.
class DocumentServer {
public:
    DocumentServer(EVP_PKEY* key, X509* certificate, DocumentServerOptions options);
    ~DocumentServer();

    unsigned short port() const { return m_server->port(); }
    std::string url(const std::string& path = "/qel/exchange") const;
    int requests() const;
    /// The exchanges begun so far (an exchange begins with the request document).
    std::vector<ReceivedExchange> exchanges() const;
    /// The heads of every request (request line and header lines).
    std::vector<std::string> heads() const;

private:
    TlsAnswer answer(const std::string& request, bool& stall);
    void serve(int fd);

    DocumentServerOptions m_options;
    mutable std::mutex m_lock;
    int m_requests = 0;
    std::vector<ReceivedExchange> m_exchanges;
    std::vector<std::string> m_heads;
    void* m_context = nullptr; // SSL_CTX
    std::unique_ptr<LoopbackServer> m_server;
};

} // namespace testbed::services
