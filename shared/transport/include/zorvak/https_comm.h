// The Schannel HTTPS client: posts requests over the SSPI TLS provider, through the proxies
// discovery finds, accepts the server when its certificate chains to the caller's CA key and
// names the host, keeps the cookies the server sets and reads plain or chunked answers.
// InitComm makes a client, DoComm runs one request, FreeReply releases an answer, ExitComm ends
// the client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win/sspi.h"
#include "zorvak/chain_check.h"
#include "zorvak/gc_connection.h"

/// Log callback of the client: levels 0 detail, 1 error, 2 notice.
using HttpsLogCallback = void (*)(const char* text, int level);
inline constexpr int HTTPS_LOG_DETAIL = 0;
inline constexpr int HTTPS_LOG_ERROR = 1;
inline constexpr int HTTPS_LOG_NOTICE = 2;

inline constexpr int HTTPS_OK = 0;
inline constexpr int HTTPS_E_MEMORY = -1;
inline constexpr int HTTPS_E_CONNECTION = -3;
inline constexpr int HTTPS_E_METHOD = -4;
inline constexpr int HTTPS_E_SETUP = -8;
inline constexpr int HTTPS_E_HANDSHAKE = -9;
inline constexpr int HTTPS_E_SERVER = -10;
inline constexpr int HTTPS_E_TRANSFER = -11;
inline constexpr int HTTPS_E_DISCOVERY = -30;

struct HttpsComm;

/// Verification of the server certificate: 0 accepts.
using HttpsVerifyFn = int (*)(HttpsComm* client, const win::BYTE* der, win::DWORD length);

struct HttpsComm {
    std::int32_t port = 0;
    std::string host;
    std::string path;
    win::DWORD minimumStrength = 128;
    win::DWORD maximumStrength = 168;
    win::DWORD protocols = 0x80000000;
    std::vector<unsigned char> reply;
    bool replyPresent = false;
    std::string contentType;
    std::int32_t contentLength = -1;
    std::vector<std::pair<std::string, std::string>> cookies;
    win::CredHandle credentials{};
    win::SCHANNEL_CRED credentialDescription{};
    win::CtxtHandle context{};
    bool haveContext = false;
    std::vector<unsigned char> extraHandshakeData;
    bool initialised = false;
    bool logDetails = false;
    HttpsLogCallback log = nullptr;
    HttpsVerifyFn verify = nullptr;
    const RsaPublicKeyRecord* caKey = nullptr;
    /// Set to 1 when the server is refused (the provider's CommErrorPageShown), when given.
    volatile win::LONG* serverRefusedFlag = nullptr;
    std::int32_t timeLimit = 15;
    GcConnection connection; // socket, host, port, time limit and start time for the tunnel
    GcLogHandler connectionLog{};
    // kept for the caller, not used by the client
    int mode = 0;
    std::string contextText;
    void* reservedPointer = nullptr;
    int reservedNumber = 0;
    int requestNumber = 0;
};

int InitComm(HttpsComm** outClient, int mode, const char* contextText, void* reservedPointer, int reservedNumber,
             int logDetails);
int DoComm(HttpsComm* client, const char* host, const char* path, int port, const char* contentType,
           const win::BYTE* body, int bodyLength, int method, int reservedNumber, win::DWORD minStrength,
           win::DWORD maxStrength, win::DWORD protocols, const RsaPublicKeyRecord* caKey, win::BYTE** outReply,
           int* outReplyLength, HttpsLogCallback log);
int FreeReply(HttpsComm* client, win::BYTE* reply);
int ExitComm(HttpsComm* client);

// The steps, as the messages of DoComm name them.
int HTTPS_InitWinSock(HttpsComm* client);
int HTTPS_CreateCredentials(HttpsComm* client);
int HTTPS_ConnectToServer(HttpsComm* client, const char* proxy);
int HTTPS_PerformClientHandshake(HttpsComm* client);
int HTTPS_AuthenticateServer(HttpsComm* client);
int HTTPS_PostData(HttpsComm* client, const win::BYTE* body, int bodyLength, const char* contentType);
int HTTPS_RecvWithTimeout(GcConnection* connection, char* buffer, int size, char* errorText, int* outTimedOut);
int HTTPS_SendWithTimeout(GcConnection* connection, const char* data, int length, char* errorText, int* outTimedOut);

/// The trace form of a reply: the text when every byte is printable, else a hex dump.
std::string FormatDataForTrace(const unsigned char* data, size_t length);
