// Chunked HTTPS transport on libcurl.
#include "transport.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <strings.h>

#include "files.h"
#include "proxy_password.h"
#include "qel/registry_helpers.h"
#include "session.h"
#include "settings.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/test_switch.h"
#include "zorvak/proxy.h"

namespace qel {
namespace {

// Posts a request document and an optional archive to a server as multipart forms, then fetches
// the reply archive in parts and confirms the download. make() prepares one libcurl handle and two
// temporary files, and sendAndReceive() drives the exchange: setProxy() sets the address and
// proxy, and perform() runs one POST whose headers and body land in those files. parseHeaderFile()
// reads back the status and part count that steer the next step. Time-outs, extra headers and
// tracing must be set before sendAndReceive(). The two globals belong to the module, not to one
// transport: make() resets them and reportUsbEngineError() sets them.
int g_transportStatus = 0;
std::string g_engineErrorText;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
void ensureCurl()
{
    // A function-local static is built once, even with concurrent first calls, so the global
    // set-up precedes the first curl_easy_init() and its clean-up runs at program exit.
    static CurlGlobal global;
}

// The first free "<folder><stem><n>.txt", created exclusively.
std::string numberedFile(const std::string& folder, const char* stem)
{
    for (int n = 1; n < 100000; ++n) {
        std::string name = win::withSeparator(folder) + stem + std::to_string(n) + ".txt";
        if (fileExists(name))
            continue;
        // The "x" mode makes the creation itself the test: if another process takes the name after
        // fileExists() said it was free, the open fails and the next number is tried. The empty
        // file left behind keeps the name reserved.
        FILE* f = win::openPrivateStream(hostPathOf(name), "wx");
        if (f) {
            std::fclose(f);
            return name;
        }
        // Without this check a missing folder would cost a failed open for each of the 99,999
        // numbers. The empty name returned then makes make() fail.
        if (!folderExists(folder))
            break;
    }
    return {};
}

bool startsWithNoCase(const std::string& line, const char* prefix)
{
    return strncasecmp(line.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Header lines whose values are secrets: shown in the trace with their value hidden.
std::string hideSecrets(const char* data, size_t size)
{
    std::string text(data, size), out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (startsWithNoCase(line, "authorization:") || startsWithNoCase(line, "proxy-authorization:")) {
            size_t colon = line.find(':');
            bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
            // Keeps the header name and its original line end, so the trace still shows one line
            // per header: "Authorization: Basic abc" with CR LF becomes "Authorization: <hidden>"
            // with CR LF. A last line without a line end gets none.
            line = line.substr(0, colon + 1) + " <hidden>" + (crlf ? "\r\n" : (line.back() == '\n' ? "\n" : ""));
        }
        out += line;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

void dump(FILE* f, const char* title, const unsigned char* data, size_t size, bool textOnly)
{
    std::fprintf(f, "%s, %010ld bytes (0x%08lx)\n", title, static_cast<long>(size), static_cast<long>(size));
    const size_t width = textOnly ? 64 : 16;
    for (size_t i = 0; i < size; i += width) {
        std::fprintf(f, "%04lx: ", static_cast<long>(i));
        if (!textOnly) {
            for (size_t c = 0; c < width; ++c) {
                // The last row is padded with three blanks for each absent byte, so its text
                // column lines up with the rows above. With 20 bytes, the second row has 4 hex
                // pairs and 12 blank cells.
                if (i + c < size)
                    std::fprintf(f, "%02x ", data[i + c]);
                else
                    std::fputs("   ", f);
            }
        }
        for (size_t c = 0; c < width && i + c < size; ++c) {
            unsigned char b = data[i + c];
            std::fputc(b >= 0x20 && b < 0x80 ? b : '.', f);
        }
        std::fputc('\n', f);
    }
}

int traceCallback(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    const auto* trace = static_cast<const CurlTrace*>(user);
    // Each kind of trace event has its own mask bit: 0x1 for text, 0x10 for headers, 0x100 for
    // bodies and 0x1000 for TLS data. A mask of 0x11 therefore logs libcurl's messages and the
    // headers in both directions, but no body.
    std::uint32_t bit = 0;
    const char* title = nullptr;
    switch (type) {
    case CURLINFO_TEXT: bit = 0x1; break;
    case CURLINFO_HEADER_IN: bit = 0x10; title = "<= Recv header"; break;
    case CURLINFO_HEADER_OUT: bit = 0x10; title = "=> Send header"; break;
    case CURLINFO_DATA_IN: bit = 0x100; title = "<= Recv data"; break;
    case CURLINFO_DATA_OUT: bit = 0x100; title = "=> Send data"; break;
    case CURLINFO_SSL_DATA_IN: bit = 0x1000; title = "<= Recv SSL data"; break;
    case CURLINFO_SSL_DATA_OUT: bit = 0x1000; title = "=> Send SSL data"; break;
    default: return 0;
    }
    if (!trace || !(trace->mask & bit) || trace->logPath.empty())
        return 0;
    FILE* f = openOwnerOnlyLog(hostPathOf(trace->logPath));
    if (!f)
        return 0;
    if (type == CURLINFO_TEXT) {
        // libcurl's trace text is not NUL-terminated, so the length has to come from size.
        std::fprintf(f, "== Info: %.*s", static_cast<int>(size), data);
    } else if (type == CURLINFO_HEADER_OUT) {
        // Credentials never reach the log, whatever the mask.
        std::string shown = hideSecrets(data, size);
        dump(f, title, reinterpret_cast<const unsigned char*>(shown.data()), shown.size(), trace->hexDump != 0);
    } else {
        dump(f, title, reinterpret_cast<const unsigned char*>(data), size, trace->hexDump != 0);
    }
    std::fflush(f);
    std::fclose(f);
    return 0;
}

// A sink of one answer's body or headers: a file, and no more bytes than the limit.
struct Sink {
    // Borrowed: perform() opens and closes the file, and toSink() just writes to it.
    FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    // Tells a refusal by the limit from a failed write, since libcurl sees a short count from
    // toSink() in both cases.
    bool tooLarge = false;
};

size_t toSink(char* data, size_t size, size_t n, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * n;
    // Subtracting on the right avoids an overflowing sum, and written never passes limit, so the
    // difference cannot wrap. With a limit of 100 and 90 written, a block of 11 bytes is refused
    // whole, while one of 10 still fits.
    if (bytes > sink->limit - sink->written) {
        sink->tooLarge = true;
        return 0; // ends the transfer
    }
    sink->written += bytes;
    return std::fwrite(data, 1, bytes, sink->file);
}

// A counter header's decimal value, kept inside int (a value past it reads as INT_MAX).
int counterValue(const char* text)
{
    // strtoll skips the blanks after the colon and gives 0 for text that is no number. A huge part
    // count ends up as INT_MAX, which sendAndReceive() then refuses as over kMaxReplyParts instead
    // of seeing a wrapped small or negative number.
    long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// The form fields of one request.
class Form {
public:
    // The form belongs to this object, but the handle points at it during a transfer. perform()
    // detaches it before returning, so the destructor can free it while the handle lives on.
    explicit Form(CURL* curl) : m_mime(curl_mime_init(curl)) {}
    ~Form() { curl_mime_free(m_mime); }
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    curl_mime* get() const { return m_mime; }
    bool text(const char* name, const std::string& value)
    {
        curl_mimepart* part = curl_mime_addpart(m_mime);
        return part && curl_mime_name(part, name) == CURLE_OK &&
               curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED) == CURLE_OK;
    }
    /// Bytes held by the form itself, sent under a file name as a file part is.
    bool bytes(const char* name, const char* data, size_t size, const std::string& fileName)
    {
        // curl_mime_data copies the bytes, which lets sendAndReceive() refill the same buffer for
        // the next chunk.
        curl_mimepart* part = curl_mime_addpart(m_mime);
        return part && curl_mime_name(part, name) == CURLE_OK && curl_mime_data(part, data, size) == CURLE_OK &&
               curl_mime_filename(part, fileName.c_str()) == CURLE_OK &&
               curl_mime_type(part, "application/octet-stream") == CURLE_OK;
    }
    // Just the path is stored here; libcurl reads the contents while sending, so the file must
    // stay in place until perform() returns. A null type leaves the choice of content type to
    // libcurl.
    bool file(const char* name, const std::string& path, const char* type)
    {
        curl_mimepart* part = curl_mime_addpart(m_mime);
        if (!part || curl_mime_name(part, name) != CURLE_OK ||
            curl_mime_filedata(part, hostPathOf(path).c_str()) != CURLE_OK)
            return false;
        return !type || curl_mime_type(part, type) == CURLE_OK;
    }

private:
    curl_mime* m_mime;
};

} // namespace

int transportStatus() { return g_transportStatus; }

std::uint64_t maxReplyBytes()
{
    if (auto v = win::testSwitch("ZORVAK_QEL_MAX_REPLY_BYTES"))
        return std::strtoull(v->c_str(), nullptr, 10);
    return kMaxReplyBytes;
}

unsigned long idleSeconds()
{
    if (auto v = win::testSwitch("ZORVAK_QEL_IDLE_SECONDS"))
        return std::strtoul(v->c_str(), nullptr, 10);
    return kIdleSeconds;
}
// The reference is to the shared string, so a later make() or reportUsbEngineError() changes what
// the caller sees. Copy it if it has to last.
const std::string& engineErrorText() { return g_engineErrorText; }

void reportUsbEngineError(int errorNumber, unsigned long engineCode)
{
    static const char* const texts[] = {
        "Usb engine error: C_OPEN_SESSION",
        "Usb engine error: C_LOGIN",
        "Usb engine error: C_OPEN_SESSION 2",
        "Usb engine error: C_LOGIN 2",
        "Usb engine error: C_GENERATE_RANDOM",
        "Usb engine error: C_FIND_OBJECTS_FINAL",
        "Usb engine error: C_FIND_OBJECTS_INIT",
        "Usb engine error: C_GET_ATTRIBUTE_VALUE",
        "Usb engine error: C_SIGN_INIT",
        "Usb engine error: C_SIGN",
        "Usb engine error: E_USB_KEY_NULL",
        "Usb engine error: E_USB_MOD_NULL",
        "Usb engine error: E_USB_BN_BIN2BN",
        "The serial number of the usb stick doesn't correspond to the registry value",
        "The label of the usb stick doesn't correspond to the registry value",
        "Usb engine error: E_USB_NO_PRIVATE_KEY",
        "Usb engine error: E_USB_NO_MATCHING_PRIVATE_KEY",
        "Usb engine error: E_USB_DATA_INVALID",
    };
    // This status stays set until the next make(), which clears it along with the text.
    g_transportStatus = -4;
    char text[160];
    // Error numbers start at 1 and the table at 0: error 4 gives texts[3], "Usb engine error:
    // C_LOGIN 2". The range must be kept in step with the table's 18 entries when one is added.
    if (errorNumber >= 1 && errorNumber <= 18)
        std::snprintf(text, sizeof text, "%s", texts[errorNumber - 1]);
    else
        std::snprintf(text, sizeof text, "Usb engine error: unknown error %d", errorNumber);
    // Appends the engine's own code as at least eight hex digits, so 0x30 shows as " 00000030".
    // Zero means there is no code to show.
    if (engineCode != 0)
        std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), " %08lx", engineCode);
    g_engineErrorText = std::string(text).substr(0, 127);
}

ResponseHeader parseHeaderFile(FILE* headers, const QelSession* log)
{
    ResponseHeader answer;
    std::rewind(headers);
    logTransport(log, "Parsing header ...");
    // Whole lines, however long: the tail of a long line is never read as a line of its own.
    // A line longer than kMaxHeaderLine is dropped whole.
    for (;;) {
        std::string line;
        bool tooLong = false;
        int c;
        while ((c = std::fgetc(headers)) != EOF) {
            // Characters past the limit are still read up to the line end but not stored, so the
            // next pass starts on a true line start. A line of exactly 8,192 characters, line end
            // included, is kept.
            if (line.size() < kMaxHeaderLine)
                line.push_back(static_cast<char>(c));
            else
                tooLong = true;
            if (c == '\n')
                break;
        }
        // A last line without a line end is still handled, because it is not empty; the pass after
        // it finds nothing and stops here. Beyond this point line holds at least one character.
        if (line.empty() && c == EOF)
            break;
        // Stops the parse and makes perform() return 99, even if a good status line was read
        // before it.
        if (line[0] == '\0') {
            answer.unreadable = true; // a NUL byte at a line's start
            break;
        }
        if (tooLong) {
            logTransport(log, ">>> (header line over " + std::to_string(kMaxHeaderLine) + " characters dropped)");
            continue;
        }
        line.resize(std::strlen(line.c_str())); // the text up to a NUL byte
        // Cut the line end, whichever of CR LF or a bare LF the server used.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        logTransport(log, ">>>" + line);
        if (startsWithNoCase(line, "http/")) {
            size_t first = line.find(' ');
            if (first != std::string::npos) {
                size_t second = line.find(' ', first + 1);
                std::string code = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
                // Each status line overwrites the one before, so the final answer wins over
                // interim ones: "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK" leaves 200.
                // The code is the text between the first two blanks, or up to the line's end if
                // there is no second blank. With no status line, status stays -1.
                answer.status = std::atoi(code.c_str());
            }
        } else if (startsWithNoCase(line, "qelResponseAttachmentCount:")) {
            answer.attachmentCount = counterValue(line.c_str() + std::strlen("qelResponseAttachmentCount:"));
        } else if (startsWithNoCase(line, "qelResponseAttachmentTotalParts:")) {
            answer.totalParts = counterValue(line.c_str() + std::strlen("qelResponseAttachmentTotalParts:"));
        }
    }
    logTransport(log, "Parsing header ended");
    return answer;
}

// Builds the handle and reserves both temporary files before setting any option. On failure it
// returns null, and the half-built object's destructor removes whatever was already created.
std::unique_ptr<QelTransport> QelTransport::make(const std::string& tempDirectory, const std::string& caFile,
                                                 const std::string& clientCertFile, const std::string& processPath,
                                                 const QelSession* logTarget)
{
    ensureCurl();
    std::unique_ptr<QelTransport> t(new QelTransport);
    t->m_log = logTarget;
    t->m_processPath = processPath;
    t->log("CURL_SendAndReceive. Initialization");
    // Cleared before the set-up so that a non-zero status further down can only have been reported
    // since this point.
    g_transportStatus = 0;
    g_engineErrorText.clear();
    t->m_headerFile = numberedFile(tempDirectory, "header");
    t->m_bodyFile = numberedFile(tempDirectory, "body");
    t->m_curl = curl_easy_init();
    if (!t->m_curl || t->m_headerFile.empty() || t->m_bodyFile.empty()) {
        g_transportStatus = -1;
        t->log("Initialization failed !");
        return nullptr;
    }
    t->log("Curl session created");
    CURL* c = t->m_curl;
    if (!clientCertFile.empty()) {
        curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(c, CURLOPT_SSLCERT, hostPathOf(clientCertFile).c_str());
        // "ENG" makes libcurl obtain the private key through an OpenSSL engine. The path set as
        // CURLOPT_SSLKEY is then passed on as the key's identifier, not opened by libcurl as a key
        // file.
        curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "ENG");
        curl_easy_setopt(c, CURLOPT_SSLKEY, hostPathOf(clientCertFile).c_str());
    }
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    if (!caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, hostPathOf(caFile).c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr); // only the session's CA file is trusted
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name in the URL; the peer check alone
    // would accept a valid certificate issued for another host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which would interfere with other threads
    // of the process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    char line[80];
    std::snprintf(line, sizeof line, "CURL_SSLVERSION_TLSv1_3 rc : %d \n", static_cast<int>(rc));
    t->log(line);
    if (g_transportStatus != 0) {
        t->log("Initialization failed !");
        return nullptr;
    }
    return t;
}

// Closes the token session if TokenType names one of the two engines, then frees the handle,
// deletes the temporary files and wipes the secrets. sendAndReceive() has usually deleted the
// files already; this covers a transport that never got that far.
QelTransport::~QelTransport()
{
    char* tokenType = nullptr;
    ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "TokenType", &tokenType, "csp");
    for (const char* engine : {"trd", "usb"}) {
        if (tokenType && strcasecmp(tokenType, engine) == 0) {
            log(std::strcmp(engine, "trd") == 0 ? "CleanUp Curl session : disconnect TRD"
                                                 : "CleanUp Curl session : close usb pkcs11 session");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            if (ENGINE* e = ENGINE_by_id(engine)) {
                // ENGINE_by_id() hands out a reference that ENGINE_free() must give back, whatever
                // the control call returns.
                ENGINE_ctrl(e, 2, 0, nullptr, nullptr);
                ENGINE_free(e);
            }
#pragma GCC diagnostic pop
        }
    }
    std::free(tokenType);
    if (m_curl)
        curl_easy_cleanup(m_curl);
    for (const std::string& f : {m_headerFile, m_bodyFile})
        if (!f.empty())
            deleteFile(f);
    wipeExtraHeaders();
    // OPENSSL_cleanse is not optimised away as a plain memset before destruction could be.
    OPENSSL_cleanse(m_proxyCredentials.data(), m_proxyCredentials.size());
}

void QelTransport::log(const std::string& line) const { logTransport(m_log, line); }

// Zero leaves libcurl's setting as it is. The total is also remembered, because sendAndReceive()
// uses it to lengthen the idle limit.
void QelTransport::setTimeouts(unsigned long connectSeconds, unsigned long totalSeconds)
{
    m_totalSeconds = totalSeconds;
    if (connectSeconds)
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectSeconds));
    if (totalSeconds)
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, static_cast<long>(totalSeconds));
}

// The lines serve one exchange: sendAndReceive() wipes them when it ends, so a further exchange on
// the same transport needs them added again.
void QelTransport::addHeaderLine(const std::string& line) { m_extraHeaders.push_back(line); }

void QelTransport::wipeExtraHeaders()
{
    // Overwrites the characters before clear(), which would otherwise release the strings with
    // their contents still in memory.
    for (std::string& h : m_extraHeaders)
        OPENSSL_cleanse(h.data(), h.size());
    m_extraHeaders.clear();
}

void QelTransport::enableTrace(CurlTrace* trace)
{
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, traceCallback);
    // libcurl keeps this pointer and traceCallback() reads through it at each event. The object
    // must therefore outlive the handle, and a change to its mask takes effect at once.
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, trace);
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
}

// Sets the request URL as well as the proxy, so it has to run before the first perform(). The
// proxy found by GetProxyUrlEx() wins; the machine's Proxy_URL value is read only if that gives
// none. Having no proxy is a normal result and returns 0; -3 means the stored proxy password could
// not be decrypted.
int QelTransport::setProxy(const std::string& serverUrl)
{
    m_proxyUrl.clear();
    OPENSSL_cleanse(m_proxyCredentials.data(), m_proxyCredentials.size());
    m_proxyCredentials.clear();
    ProxyRecord record {};
    char* message = nullptr;
    if (!GetProxyUrlEx(serverUrl.c_str(), "http", kAgentText, &record, &message)) {
        log(std::string("Unable to determine Proxy settings !") + (message ? message : ""));
    }
    std::free(message);
    log("URL: " + serverUrl);
    curl_easy_setopt(m_curl, CURLOPT_URL, serverUrl.c_str());
    std::string proxy;
    if (record.count > 0 && record.list && *record.list) {
        // The text is copied because ProxyRecord_Free() runs before the proxy is used.
        proxy = record.list;
        m_proxyCredentials = ":";
        log("Proxy URL: " + proxy);
    }
    ProxyRecord_Free(&record);
    if (proxy.empty()) {
        char* url = nullptr;
        if (ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "Proxy_URL", &url, nullptr) && url && *url) {
            char* user = nullptr;
            char* stored = nullptr;
            ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "Proxy_NTLM_User", &user, nullptr);
            ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "Proxy_NTLM_Password", &stored, nullptr);
            char password[128] = {};
            bool havePassword = false;
            if (stored && *stored) {
                int rc = decryptProxyPassword(stored, password);
                if (rc != 0) {
                    log(proxyPasswordFailureText(rc));
                    std::free(url);
                    std::free(user);
                    std::free(stored);
                    return -3;
                }
                havePassword = true;
            }
            log(std::string("HKLM\\Software\\Zorvak\\QEL_Module\\Proxy_URL : ") + url);
            proxy = url;
            // Named credentials need both values. A user without a stored password falls back to
            // ":", an empty name and password, just as a proxy from GetProxyUrlEx() does.
            if (user && havePassword)
                m_proxyCredentials = (std::string(user) + ":" + password).substr(0, 255);
            else
                m_proxyCredentials = ":";
            OPENSSL_cleanse(password, sizeof password);
            std::free(user);
            std::free(stored);
        }
        std::free(url);
    }
    m_proxyUrl = proxy;
    if (proxy.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_PROXY, ""); // none, whatever the environment says
        return 0;
    }
    curl_easy_setopt(m_curl, CURLOPT_PROXY, proxy.c_str());
    // Requests go through a CONNECT tunnel, so TLS runs between this client and the server and not
    // up to the proxy.
    curl_easy_setopt(m_curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP_1_0));
    // Lets libcurl choose among the methods the proxy offers, leaving out Basic, which would send
    // the password readable.
    curl_easy_setopt(m_curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANYSAFE));
    curl_easy_setopt(m_curl, CURLOPT_PROXYUSERPWD, m_proxyCredentials.c_str());
    return 0;
}

// Runs one POST and reduces its outcome to a single number: 0 for HTTP 200, -3 if a temporary file
// cannot be opened, libcurl's error code, 99 for an unreadable header, or else the HTTP status (-1
// without one). Both files are reopened with truncation, so the caller must use a body before the
// next call.
int QelTransport::perform(curl_mime* form, curl_slist* headers, ResponseHeader& answer, std::uint64_t bodyLimit)
{
    FILE* headerSink = ZOR_Utl_FileOpen(m_log, m_headerFile.c_str(), "w+b");
    FILE* bodySink = headerSink ? ZOR_Utl_FileOpen(m_log, m_bodyFile.c_str(), "wb") : nullptr;
    if (!headerSink || !bodySink) {
        if (headerSink)
            std::fclose(headerSink);
        return -3;
    }
    Sink headerBytes {headerSink, 0, kMaxHeaderBytes, false};
    Sink bodyBytes {bodySink, 0, bodyLimit, false};
    curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, toSink);
    // Both sinks are locals of this call, which is why the handle's pointers to them are reset
    // after the transfer.
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &bodyBytes);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, toSink);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &headerBytes);
    // An announced length over the limit is refused before its body comes.
    curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(bodyLimit, INT64_MAX)));
    CURLcode e = curl_easy_perform(m_curl);
    // A refusal in toSink() reaches us as a general write error; this turns it into 63, the same
    // code libcurl gives when an announced length is too big. toSink() stays necessary because a
    // reply need not announce its length.
    if (headerBytes.tooLarge || bodyBytes.tooLarge)
        e = CURLE_FILESIZE_EXCEEDED;
    // The stream switches from writing to reading here, so buffered headers must be flushed first.
    // Parsing happens even after a failed transfer, so that the log line can show a status that
    // did arrive.
    std::fflush(headerSink);
    answer = parseHeaderFile(headerSink, m_log);
    std::fclose(headerSink);
    std::fclose(bodySink);
    curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, nullptr);
    if (e != CURLE_OK) {
        char line[512];
        if (answer.status > 0)
            std::snprintf(line, sizeof line, "CURL Error %d (%s) http Return Code=%d", static_cast<int>(e),
                          curl_easy_strerror(e), answer.status);
        else
            std::snprintf(line, sizeof line, "CURL Error %d (%s)", static_cast<int>(e), curl_easy_strerror(e));
        log(line);
        return static_cast<int>(e);
    }
    if (answer.unreadable)
        return 99;
    return answer.status == 200 ? 0 : answer.status;
}

int QelTransport::sendAndReceive(const std::string& serverUrl, const std::string& requestDocument,
                                 const std::string& archive, int numberOfAttachments,
                                 const std::string& responseDocument, const std::string& receivedArchive,
                                 std::uint64_t totalSize)
{
    // The part's file name is the one a chunk file beside the archive would have; the chunk's
    // bytes go from memory, so no such file is ever written.
    std::string chunkFile, partName;
    FILE* in = nullptr;
    curl_slist* headers = nullptr;
    // Each return after this point must go through finish, on success too. It detaches the header
    // list from the handle before freeing it, and wipes the list's entries because
    // curl_slist_append() made its own copies of the extra headers. It leaves responseDocument and
    // receivedArchive alone.
    auto finish = [&](int result) {
        if (in)
            std::fclose(in);
        deleteFile(m_bodyFile);
        deleteFile(m_headerFile);
        wipeExtraHeaders();
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
        if (headers) {
            for (curl_slist* h = headers; h; h = h->next)
                OPENSSL_cleanse(h->data, std::strlen(h->data));
            curl_slist_free_all(headers);
        }
        return result;
    };
    if (setProxy(serverUrl) != 0)
        return finish(-3);

    std::uint64_t archiveSize = numberOfAttachments > 0 && !archive.empty() ? fileSize(archive) : 0;
    std::uint64_t chunks = 1;
    char line[256];
    if (archiveSize > 0) {
        // Rounds up: 150,000 bytes give (150,000 + 61,439) / 61,440 = 3 chunks, the last of 27,120
        // bytes, while exactly 122,880 bytes give 2.
        chunks = (archiveSize + kChunkSize - 1) / kChunkSize;
        std::snprintf(line, sizeof line, "total attachments size: %llu, total chunks number: %llu",
                      static_cast<unsigned long long>(archiveSize), static_cast<unsigned long long>(chunks));
        log(line);
        for (int n = 1; chunkFile.empty(); ++n)
            if (!fileExists(archive + std::to_string(n)))
                chunkFile = archive + std::to_string(n);
        const std::string hostName = hostPathOf(chunkFile);
        // If the path has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is
        // kept.
        partName = hostName.substr(hostName.rfind('/') + 1);
    } else {
        // A missing or empty archive also resets the count, so the form does not announce
        // attachments that are not sent.
        numberOfAttachments = 0;
        log("No attachment to send: 1 chunk with XML");
    }

    for (const std::string& h : m_extraHeaders)
        if (!h.empty())
            headers = curl_slist_append(headers, h.c_str());
    std::uint32_t timeout = 0;
    ZOR_Utl_RegReadDword(QEL_HKEY_CURRENT_USER, kModuleKey, "TimeOut", &timeout, 0);
    std::snprintf(line, sizeof line, "HKEY_CURRENT_USER TimeOut : %lu", static_cast<unsigned long>(timeout));
    log(line);
    if (timeout != 0) {
        std::snprintf(line, sizeof line, "QEL-Timeout:%lu", static_cast<unsigned long>(timeout));
        // The list copies the text, so line can be reused for the next message.
        headers = curl_slist_append(headers, line);
    }
    // Chunks go out at once, without waiting for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    // A server that stops sending (or taking) bytes ends the transfer with the time-out error
    // even when no overall limit is set.
    const unsigned long idle = std::max({idleSeconds(), m_totalSeconds, static_cast<unsigned long>(timeout)});
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::min<unsigned long>(idle, LONG_MAX)));
    const std::uint64_t replyLimit = maxReplyBytes();

    ResponseHeader answer;
    std::vector<char> buffer(kChunkSize);
    for (std::uint64_t i = 0; i < chunks; ++i) {
        Form form(m_curl);
        // Only the first form carries the request document, together with chunk 1 if there is an
        // archive. Later forms repeat the counts and add their own chunk.
        if (i == 0 && !form.file("requestDocument", requestDocument, "text/xml"))
            return finish(-3);
        form.text("numberOfAttachments", std::to_string(numberOfAttachments));
        form.text("totalSizeOfAttachments", std::to_string(totalSize));
        if (archiveSize > 0) {
            // The archive stays open for the whole upload; each chunk is read where the last ended.
            if (!in && !(in = ZOR_Utl_FileOpen(m_log, archive.c_str(), "rb")))
                return finish(-3);
            const size_t got = std::fread(buffer.data(), 1, kChunkSize, in);
            form.text("partIndex", std::to_string(i + 1));
            form.text("partTotal", std::to_string(chunks));
            form.text("partTotalSize", std::to_string(archiveSize));
            if (!form.bytes("part", buffer.data(), got, partName))
                return finish(-3);
        }
        std::snprintf(line, sizeof line, "sending chunk %llu / %llu", static_cast<unsigned long long>(i + 1),
                      static_cast<unsigned long long>(chunks));
        log(line);
        int rc = perform(form.get(), headers, answer, replyLimit);
        // Any HTTP status other than 200 ends the upload here, and the remaining chunks are not
        // sent.
        if (rc != 0)
            return finish(rc);
    }

    // Parts are appended to this file, so an earlier one must go first or its bytes would precede
    // the new archive.
    deleteFile(receivedArchive);
    // The response document is the body of the last chunk's answer. It must be copied now, since
    // the first part download overwrites m_bodyFile.
    if (!copyFile(m_bodyFile, responseDocument))
        return finish(-3);
    std::snprintf(line, sizeof line, "chunks number to receive: %d", answer.totalParts);
    log(line);
    const int totalParts = answer.totalParts;
    if (totalParts > kMaxReplyParts) {
        std::snprintf(line, sizeof line, "reply refused: more than %d parts", kMaxReplyParts);
        log(line);
        return finish(kReplyTooLarge);
    }
    std::uint64_t receivedBytes = 0;
    for (int j = 1; j <= totalParts; ++j) {
        Form form(m_curl);
        form.text("qelPart", std::to_string(j));
        std::snprintf(line, sizeof line, "requested chunk: %d / %d", j, totalParts);
        log(line);
        ResponseHeader part;
        // Each part may use only what the earlier ones left: after a first part of 32,768 bytes,
        // 524,288,000 becomes 524,255,232. The difference cannot wrap, because perform() fails
        // when a body exceeds the limit it was given.
        int rc = perform(form.get(), headers, part, replyLimit - receivedBytes);
        std::snprintf(line, sizeof line, "chunk: %d / %d received", j, totalParts);
        log(line);
        if (rc != 0)
            return finish(rc);
        std::uint64_t size = fileSize(m_bodyFile);
        receivedBytes += size;
        std::snprintf(line, sizeof line, "chunk size: %llu", static_cast<unsigned long long>(size));
        log(line);
        FILE* out = ZOR_Utl_FileOpen(m_log, receivedArchive.c_str(), "ab");
        // This in is separate from the upload stream of the same name, which stays open until
        // finish closes it.
        FILE* in = out ? ZOR_Utl_FileOpen(m_log, m_bodyFile.c_str(), "rb") : nullptr;
        bool ok = in != nullptr;
        size_t n;
        while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
            ok = std::fwrite(buffer.data(), 1, n, out) == n;
        if (in)
            std::fclose(in);
        // Buffered bytes may reach the disk only at the close, so a full disk can show up here
        // after all writes seemed to succeed.
        if (out && std::fclose(out) != 0)
            ok = false;
        if (!ok)
            return finish(-3);
    }
    log("Received attachment file: " + receivedArchive);

    // Sent even when no parts were announced. The body of its answer goes to m_bodyFile and is
    // deleted by finish.
    Form confirm(m_curl);
    confirm.text("qelDownloadComplete", "yes");
    log("Send receive completed confirmation");
    ResponseHeader last;
    int rc = perform(confirm.get(), headers, last, replyLimit);
    // The confirmation's own HTTP status is not checked; its transfer result is.
    if (rc == -3 || (rc > 0 && rc < 99))
        return finish(rc);
    return finish(0);
}

bool hostAllowed(const std::string& url, const std::vector<std::string>& suffixes)
{
    CURLU* u = curl_url();
    char* host = nullptr;
    bool allowed = false;
    // With no flags set, the parser rejects a URL without a scheme, so "example.com/x" is not
    // allowed whatever the suffixes are.
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string h = host;
        for (char& c : h)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "example.com." names the same host as "example.com", so trailing dots are dropped before
        // comparing.
        while (!h.empty() && h.back() == '.')
            h.pop_back();
        for (std::string s : suffixes) {
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string bare = !s.empty() && s[0] == '.' ? s.substr(1) : s;
            // An empty suffix or a lone "." matches no host, and an empty list allows none.
            if (bare.empty())
                continue;
            // For "a.example.com" (13 characters) and "example.com" (11), the comparison starts at
            // index 2 and the character at index 1 must be a dot. For "evilexample.com" the tail
            // matches too, but the character before it is 'l', so the host is refused.
            if (h == bare || (h.size() > bare.size() && h.compare(h.size() - bare.size(), bare.size(), bare) == 0 &&
                              h[h.size() - bare.size() - 1] == '.')) {
                allowed = true;
                break;
            }
        }
    }
    curl_free(host);
    curl_url_cleanup(u);
    return allowed;
}

} // namespace qel
