// The OCSP check's transport over the Schannel HTTPS client (see zorvak/ocsp_transport.h).
#include "zorvak/ocsp_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "zorvak/https_comm.h"
#include "zorvak/regclient_utils.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Carries one OCSP request over HTTPS and hands the reply back as a heap copy.
// OcspTransportCallback takes the responder's URI from its address argument or from the registry,
// splits it into host, port and path, and then runs InitComm, DoComm, FreeReply and ExitComm in
// that order. Errors from the registry read and the client pass through mapResult into the
// negative codes below, while a missing or malformed reply gets its code where the reply is
// checked. Messages go to the context's own log when it has one, otherwise to the trace.
constexpr int kOffline = -38;
constexpr int kIgnored = -21;
constexpr int kFailed = -39;
constexpr int kNoReply = -2097;
constexpr int kBadReply = -2077;

void logLine(const OcspTransportContext* context, int type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logLine(const OcspTransportContext* context, int type, const char* format, ...)
{
    // vsnprintf cuts a longer message to 1023 characters, so a long URI in the text cannot run
    // past the buffer.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (context && context->log) {
        context->log(text, type);
    } else {
        OcspLogCallback(text, type);
    }
}

/// The HTTPS client's lines to the trace.
void clientTrace(const char* text, int level)
{
    OcspLogCallback(text, level == HTTPS_LOG_ERROR ? 1 : level == HTTPS_LOG_NOTICE ? 2 : 0);
}

void registryLog(const char* text, int) { OcspLogCallback(text, 1); }

// Codes not singled out here become kFailed, so a new client error that callers must tell apart
// needs its own branch.
int mapResult(int rc)
{
    if (rc == 0) {
        return 0;
    }
    if (rc == HTTPS_E_SERVER) {
        return kOffline;
    }
    if (rc == HTTPS_E_HANDSHAKE || rc == HTTPS_E_CONNECTION) {
        return kIgnored;
    }
    return kFailed;
}

} // namespace

void OcspLogCallback(const char* text, int type)
{
    // A null text is logged as the bare prefix, because a std::string must not be built from a
    // null pointer.
    std::string line = std::string("ocsp_one() : ") + (text ? text : "");
    if (type == 1) {
        TraceError(line.c_str());
    } else if (type == 2) {
        TraceCritical(line.c_str());
    } else {
        TraceInfo(line.c_str());
    }
}

int OcspTransportCallback(void* context, const char* address, const BYTE* request, int requestLength,
                          BYTE** outResponse, int* outResponseLength)
{
    // The outputs are cleared before anything can fail, so each early return leaves a null
    // response of length 0.
    auto* transport = static_cast<OcspTransportContext*>(context);
    *outResponse = nullptr;
    *outResponseLength = 0;
    std::string uri;
    if (address && address[0]) {
        uri = address;
    } else {
        char text[513] = {};
        DWORD size = sizeof text;
        int rc = GCGetRegString("Software\\Zorvak\\KRN\\OCSP\\%s", "URI", text, &size, registryLog);
        if (rc != 0) {
            logLine(transport, 1, "GCGetRegString returned %d.", rc);
            return mapResult(rc);
        }
        uri = text;
        // modulusLength counts bytes: 512 * 8 = 4096 bits. The suffix is added to the registry's
        // URI only; an address passed in is used as it stands.
        if (transport && transport->caKey && transport->caKey->modulusLength == 512) {
            uri += "2"; // the responder of the 4096-bit CA
        }
    }
    if (uri.compare(0, 6, "https:") != 0) {
        logLine(transport, 1, "The protocol in the OCSP URI (\"%s\") of the epayment signer is not https", uri.c_str());
        return 0;
    }
    HttpsComm* client = nullptr;
    int rc = InitComm(&client, transport ? transport->mode : 0, transport ? transport->contextText : nullptr, nullptr,
                      0, TraceGetLevel() > 0);
    if (rc != 0) {
        logLine(transport, 1, "InitComm returned 0x%08lX", static_cast<unsigned long>(rc));
        return mapResult(rc);
    }
    if (transport) {
        client->serverRefusedFlag = transport->serverRefusedFlag;
    }
    // After the "//", a rest of "host:8443/a/b" gives the path "/a/b", the host "host" and the
    // port 8443. Without a slash the path is "/", and without a colon the port stays 443.
    size_t slashes = uri.find("//");
    std::string rest = slashes == std::string::npos ? uri : uri.substr(slashes + 2);
    size_t slash = rest.find('/');
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = rest.substr(0, slash);
    int port = 443;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    BYTE* reply = nullptr;
    int replyLength = 0;
    rc = DoComm(client, host.c_str(), path.c_str(), port, "application/ocsp-request", request, requestLength, 0, 0, 128,
                168, 0x80000000, transport ? transport->caKey : nullptr, &reply, &replyLength, clientTrace);
    int result = 0;
    if (rc != 0) {
        logLine(transport, 1, "DoComm returned 0x%08lX", static_cast<unsigned long>(rc));
        result = mapResult(rc);
    } else if (!reply || replyLength <= 0) {
        logLine(transport, 1, "No reply received from server");
        result = kNoReply;
    } else if (::strcasecmp(client->contentType.c_str(), "application/ocsp-response") != 0) {
        logLine(transport, 1, "Unexpected Content-type in the OCSP response");
        result = kBadReply;
    } else if (client->contentLength >= 0 && replyLength < client->contentLength) {
        logLine(transport, 1, "Not enough bytes in the OCSP response");
        result = kBadReply;
    } else {
        // The reply goes back to the client in FreeReply below, so the caller needs its own copy.
        // It comes from malloc and must be released with free.
        auto* copy = static_cast<BYTE*>(std::malloc(static_cast<size_t>(replyLength)));
        if (!copy) {
            logLine(transport, 1, "Out of memory");
            result = kFailed;
        } else {
            std::memcpy(copy, reply, static_cast<size_t>(replyLength));
            *outResponse = copy;
            *outResponseLength = replyLength;
        }
    }
    // Every outcome after a successful InitComm comes through here, failures included. The reply
    // is released first because FreeReply still needs the client.
    FreeReply(client, reply);
    ExitComm(client);
    return result;
}
