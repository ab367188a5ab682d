// The OCSP check's transport: posts the request to the responder over the Schannel HTTPS
// client and hands back the response, and the OCSP check's log call-back for the trace.
#pragma once

#include "win/types.h"
#include "zorvak/chain_check.h"

/// Given by the caller with each check.
struct OcspTransportContext {
    const RsaPublicKeyRecord* caKey; // must have issued the responder's server certificate
    int mode;                        // handed to the HTTPS client as they are
    const char* contextText;
    volatile win::LONG* serverRefusedFlag; // the provider's CommErrorPageShown, or none
    /// Where the lines go: (text, type) as OcspLogCallback; none: OcspLogCallback.
    void (*log)(const char* text, int type);
};

/// "ocsp_one() : " and the text to the trace: type 1 an error line, 2 a critical line, others
/// an information line.
void OcspLogCallback(const char* text, int type);

/// The transport call-back of ocsp_one: 0 with a new response (malloc) or, for an address that
/// is not https, without one; -38 the responder's server was refused; -21 no connection, a time
/// limit or a failed handshake; -2097 no reply; -2077 a wrong content type or a short body;
/// -39 anything else.
int OcspTransportCallback(void* context, const char* address, const win::BYTE* request, int requestLength,
                          win::BYTE** outResponse, int* outResponseLength);
