// SSPI entry points: package list, handles and their dispatch to GSSAPI or Schannel.
#include <cstdlib>
#include <cstring>
#include <string>

#include "sspi_internal.h"
#include "win/errors.h"
#include "win/text.h"

namespace win {

using namespace sspi;

namespace {

// Offers a Windows-style security API and routes its calls to a GSSAPI half or a TLS half.
// AcquireCredentialsHandleA chooses the half by package name; later calls choose by the kind tag
// in dwUpper, so a handle is not cast to the other half's type. A client acquires a credential,
// repeats InitializeSecurityContextA while it asks to continue, may then encrypt and decrypt on a
// TLS context, and finally deletes the context and frees the credential. Enumeration and
// DsMakeSpnA stand apart from this path and touch no handles.
struct PackageDescription {
    const char* name;
    const char* comment;
    ULONG maxToken;
    ULONG capabilities;
};

// Read by the enumeration alone. A new row makes a package visible but not usable: acquiring goes
// by isGssPackage and isTlsPackage, which have to accept the name too.
constexpr PackageDescription kPackages[] = {
    {"Negotiate", "Microsoft Package Negotiator", 48256, 0x00083bb3},
    {"Kerberos", "Microsoft Kerberos V1.0", 48000, 0x0208bbbf},
    {"NTLM", "NTLM Security Package", 2888, 0x00082b37},
    {"Schannel", "Schannel Security Package", 24576, 0x000107b3},
    {"Microsoft Unified Security Protocol Provider", "Schannel Security Package", 24576, 0x000107b3},
};

bool isTlsPackage(const std::string& package)
{
    return package == UNISP_NAME_A || package == "Schannel";
}

} // namespace

SECURITY_STATUS EnumerateSecurityPackagesA(ULONG* count, SecPkgInfoA** packages)
{
    if (!count || !packages) {
        return SEC_E_INTERNAL_ERROR;
    }
    constexpr size_t n = sizeof kPackages / sizeof kPackages[0];
    size_t texts = 0;
    for (const auto& p : kPackages) {
        // The 2 pays for the terminating zeros of name and comment.
        texts += std::strlen(p.name) + std::strlen(p.comment) + 2;
    }
    // The array and its strings share one allocation, so a single FreeContextBuffer call releases
    // everything. The structures come first because they need the alignment that calloc gives the
    // start of the block; the strings can begin at any byte.
    auto* block = static_cast<char*>(std::calloc(1, n * sizeof(SecPkgInfoA) + texts));
    if (!block) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    auto* infos = reinterpret_cast<SecPkgInfoA*>(block);
    char* text = block + n * sizeof(SecPkgInfoA);
    for (size_t i = 0; i < n; ++i) {
        infos[i].fCapabilities = kPackages[i].capabilities;
        infos[i].wVersion = 1;
        infos[i].wRPCID = 0xffff;
        infos[i].cbMaxToken = kPackages[i].maxToken;
        infos[i].Name = text;
        std::strcpy(text, kPackages[i].name);
        // Moves past the string and its zero, 10 bytes for "Negotiate". The sizes must add up
        // exactly as in the counting loop above, or the copies would run past the block.
        text += std::strlen(kPackages[i].name) + 1;
        infos[i].Comment = text;
        std::strcpy(text, kPackages[i].comment);
        text += std::strlen(kPackages[i].comment) + 1;
    }
    *count = static_cast<ULONG>(n);
    *packages = infos;
    return SEC_E_OK;
}

// Serves both the package list and tokens that gssInitialize allocates under
// ISC_REQ_ALLOCATE_MEMORY, so those must keep coming from malloc or calloc. Null is harmless, as
// it is for free.
SECURITY_STATUS FreeContextBuffer(void* buffer)
{
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleA(const char*, const char* package, ULONG credentialUse, void*,
                                          void* authData, void*, void*, PCredHandle credential, TimeStamp* expiry)
{
    if (!package || !credential) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    if (!(credentialUse & SECPKG_CRED_OUTBOUND)) {
        return SEC_E_UNSUPPORTED_FUNCTION; // only the client side is provided
    }
    // Set before the package name is looked at, so it is written even when the call ends in
    // SEC_E_SECPKG_NOT_FOUND.
    if (expiry) {
        *expiry = 0x7fffffffffffffffLL;
    }
    std::string name(package);
    if (isGssPackage(name)) {
        return gssAcquire(name, authData, credential);
    }
    if (isTlsPackage(name)) {
        return tlsAcquire(authData, credential);
    }
    return SEC_E_SECPKG_NOT_FOUND;
}

// Releases the object behind the handle and then clears the handle, so a second call with the same
// variable returns SEC_E_INVALID_HANDLE instead of freeing twice. A copy of the handle is not
// cleared and must not be used afterwards.
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential)
{
    if (!credential || !credential->dwLower) {
        return SEC_E_INVALID_HANDLE;
    }
    if (credential->dwUpper == kGssCredential) {
        gssFreeCredential(credential);
    } else if (credential->dwUpper == kTlsCredential) {
        tlsFreeCredential(credential);
    } else {
        return SEC_E_INVALID_HANDLE;
    }
    *credential = SecHandle{};
    return SEC_E_OK;
}

// A null context starts a handshake; later rounds pass the context from the previous one.
// Credential and context must be of the same kind: a TLS credential with a GSSAPI context matches
// neither branch and gives SEC_E_INVALID_HANDLE.
SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, const char* targetName,
                                           ULONG contextRequests, ULONG, ULONG, SecBufferDesc* input, ULONG,
                                           PCtxtHandle newContext, SecBufferDesc* output, ULONG* contextAttributes,
                                           TimeStamp* expiry)
{
    if (!credential || !newContext) {
        return SEC_E_INVALID_HANDLE;
    }
    if (expiry) {
        *expiry = 0x7fffffffffffffffLL;
    }
    if (credential->dwUpper == kGssCredential && (!context || context->dwUpper == kGssContext)) {
        return gssInitialize(credential, context, targetName, contextRequests, input, newContext, output,
                             contextAttributes);
    }
    if (credential->dwUpper == kTlsCredential && (!context || context->dwUpper == kTlsContext)) {
        return tlsInitialize(credential, context, targetName, contextRequests, input, newContext, output,
                             contextAttributes);
    }
    return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, SecBufferDesc*)
{
    // The GSSAPI packages hand out finished tokens.
    return context && context->dwUpper == kGssContext ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// Same scheme as FreeCredentialsHandle: a zero dwLower means an empty handle, and an unknown tag
// is refused before anything is freed.
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context)
{
    if (!context || !context->dwLower) {
        return SEC_E_INVALID_HANDLE;
    }
    if (context->dwUpper == kGssContext) {
        gssDeleteContext(context);
    } else if (context->dwUpper == kTlsContext) {
        tlsDeleteContext(context);
    } else {
        return SEC_E_INVALID_HANDLE;
    }
    *context = SecHandle{};
    return SEC_E_OK;
}

// Attributes exist for TLS contexts only; a GSSAPI context is answered with SEC_E_INVALID_HANDLE,
// as it is in EncryptMessage and DecryptMessage.
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer)
{
    if (!context || context->dwUpper != kTlsContext || !buffer) {
        return SEC_E_INVALID_HANDLE;
    }
    return tlsQuery(context, attribute, buffer);
}

SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG, SecBufferDesc* message, ULONG)
{
    if (!context || context->dwUpper != kTlsContext || !message) {
        return SEC_E_INVALID_HANDLE;
    }
    return tlsEncrypt(context, message);
}

SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG, ULONG* qop)
{
    if (qop) {
        *qop = 0;
    }
    if (!context || context->dwUpper != kTlsContext || !message) {
        return SEC_E_INVALID_HANDLE;
    }
    return tlsDecrypt(context, message);
}

// Builds class/host[:port][/service]. HTTP, web and port 8080 give "HTTP/web:8080"; with the
// instance node1 it is "HTTP/node1:8080/web". Port 0 leaves the port out.
DWORD DsMakeSpnA(const char* serviceClass, const char* serviceName, const char* instanceName, USHORT instancePort,
                 const char* referrer, DWORD* spnLength, char* spn)
{
    // A slash separates the parts of the name, so one inside the class or service would shift
    // them.
    if (!serviceClass || !serviceClass[0] || !serviceName || !serviceName[0] || !spnLength ||
        std::strchr(serviceClass, '/') || std::strchr(serviceName, '/')) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string text = std::string(serviceClass) + "/" + (instanceName && instanceName[0] ? instanceName : serviceName);
    if (instancePort != 0) {
        text += ":" + std::to_string(instancePort);
    }
    if (instanceName && instanceName[0]) {
        text += std::string("/") + serviceName;
    }
    (void)referrer;
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    // A null spn asks for the size. The length counts the terminating zero, so "HTTP/web" needs 9;
    // the caller can allocate that much and call again.
    if (!spn || *spnLength < needed) {
        *spnLength = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memcpy(spn, text.c_str(), needed);
    *spnLength = needed;
    return 0;
}

} // namespace win
