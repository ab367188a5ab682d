// The two halves of the SSPI stand-in: GSSAPI packages and Schannel.
#pragma once

#include <string>

#include "win/sspi.h"

namespace win::sspi {

// dwUpper of the handles tells their kind
inline constexpr ULONG_PTR kGssCredential = 0x5a4753; // "ZGS"
// Contexts and credentials have different tags, so passing one where the other belongs is refused.
// The four values must stay distinct.
inline constexpr ULONG_PTR kGssContext = 0x5a4743;
inline constexpr ULONG_PTR kTlsCredential = 0x5a5453;
inline constexpr ULONG_PTR kTlsContext = 0x5a5443;

bool isGssPackage(const std::string& package);
// Check the name with isGssPackage first; an unknown package would leave the credential without a
// mechanism.
SECURITY_STATUS gssAcquire(const std::string& package, void* authData, PCredHandle credential);
// Casts dwLower without looking at the tag, so the caller must have checked it.
void gssFreeCredential(PCredHandle credential);
SECURITY_STATUS gssInitialize(PCredHandle credential, PCtxtHandle context, const char* targetName,
                              ULONG contextRequests, SecBufferDesc* input, PCtxtHandle newContext,
                              SecBufferDesc* output, ULONG* contextAttributes);
void gssDeleteContext(PCtxtHandle context);

// The TLS half mirrors the GSSAPI one; the entry points test tag and null arguments before calling
// the query, encrypt and decrypt functions.
SECURITY_STATUS tlsAcquire(void* authData, PCredHandle credential);
void tlsFreeCredential(PCredHandle credential);
SECURITY_STATUS tlsInitialize(PCredHandle credential, PCtxtHandle context, const char* targetName,
                              ULONG contextRequests, SecBufferDesc* input, PCtxtHandle newContext,
                              SecBufferDesc* output, ULONG* contextAttributes);
void tlsDeleteContext(PCtxtHandle context);
SECURITY_STATUS tlsQuery(PCtxtHandle context, ULONG attribute, void* buffer);
SECURITY_STATUS tlsEncrypt(PCtxtHandle context, SecBufferDesc* message);
SECURITY_STATUS tlsDecrypt(PCtxtHandle context, SecBufferDesc* message);

} // namespace win::sspi
