// The HTTPS transport of a session: the request document and the packed attachments posted in
// chunks of 61,440 bytes as multipart forms, the received archive downloaded part by part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;
struct curl_mime;

namespace qel {

struct QelSession;
struct CurlTrace;

inline constexpr std::size_t kChunkSize = 61440;

// Bounds on what a server may send back. A reply (each answer's body, the received archive
// joined from its parts, and that archive once decompressed) may not exceed the size the
// attachments of a request may have; more fails the call with libcurl's "maximum file size
// exceeded" (63, the session's -2263) and leaves nothing of the reply behind.
inline constexpr std::uint64_t kMaxReplyBytes = 524288000; // 500 x 1,048,576
/// Parts a reply may be announced in (parts of 32 KB on average reach kMaxReplyBytes).
inline constexpr int kMaxReplyParts = 16384;
/// A header line longer than this is dropped whole (it can neither set the status nor a counter).
inline constexpr std::size_t kMaxHeaderLine = 8192;
/// All header lines of one answer together.
inline constexpr std::uint64_t kMaxHeaderBytes = 1048576;
/// Seconds a transfer may go without receiving or sending a byte. The settings 0 ("no overall
/// limit") of connectionTimeOut and serverTimeOut leave this in force; a longer serverTimeOut or
/// TimeOut (the time the server is told it may take) lengthens it.
inline constexpr unsigned long kIdleSeconds = 60;
/// The transfer result of a reply over the bounds above.
inline constexpr int kReplyTooLarge = 63;

/// kMaxReplyBytes and kIdleSeconds as this build uses them (test builds let a test shorten
/// them: ZORVAK_QEL_MAX_REPLY_BYTES, ZORVAK_QEL_IDLE_SECONDS).
std::uint64_t maxReplyBytes();
unsigned long idleSeconds();

/// Module-wide state of the transport: 0 fine, -2 the engine option was refused, -4 an engine
/// error was reported (-1, -3, -5 reserved).
int transportStatus();
/// The text of the last engine error (error -2196), empty when none.
const std::string& engineErrorText();
void reportUsbEngineError(int errorNumber, unsigned long engineCode);

/// What the header file of one answer said.
struct ResponseHeader {
    int status = -1;
    int attachmentCount = 0;
    int totalParts = 0;
    bool unreadable = false; // a line that reads as empty: the exchange must fail
};
/// Reads the header lines of a file (the answer's headers, possibly with interim answers).
ResponseHeader parseHeaderFile(FILE* headers, const QelSession* log);

class QelTransport {
public:
    /// Initialise_curl; null when it failed (transportStatus() tells why).
    static std::unique_ptr<QelTransport> make(const std::string& tempDirectory, const std::string& caFile,
                                              const std::string& clientCertFile, const std::string& processPath,
                                              const QelSession* logTarget);
    ~QelTransport(); // QelTransport_Free
    QelTransport(const QelTransport&) = delete;
    QelTransport& operator=(const QelTransport&) = delete;

    /// The session whose log receives the transport's lines (the one running the exchange).
    void setLogTarget(const QelSession* session) { m_log = session; }
    void setTimeouts(unsigned long connectSeconds, unsigned long totalSeconds);
    void addHeaderLine(const std::string& line);
    void enableTrace(CurlTrace* trace);

    /// SendAndReceive_curl: 0, -3 local failure, a libcurl error, an HTTP status (-1 without
    /// status line), 99 an unreadable header.
    int sendAndReceive(const std::string& serverUrl, const std::string& requestDocument, const std::string& archive,
                       int numberOfAttachments, const std::string& responseDocument,
                       const std::string& receivedArchive, std::uint64_t totalSize);

private:
    QelTransport() = default;
    void log(const std::string& line) const;
    int setProxy(const std::string& serverUrl);
    int perform(curl_mime* form, curl_slist* headers, ResponseHeader& answer, std::uint64_t bodyLimit);
    void wipeExtraHeaders();

    CURL* m_curl = nullptr;
    std::string m_bodyFile;
    std::string m_headerFile;
    std::string m_proxyUrl;
    std::string m_processPath;
    std::vector<std::string> m_extraHeaders;
    std::string m_proxyCredentials;
    unsigned long m_totalSeconds = 0;
    const QelSession* m_log = nullptr;
};

/// Whether the URL's host lies inside one of the suffixes (a whole label match: "example.com"
/// and "a.example.com" are inside ".example.com", "evilexample.com" is not).
bool hostAllowed(const std::string& url, const std::vector<std::string>& suffixes);

} // namespace qel
