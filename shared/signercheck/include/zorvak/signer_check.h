// The steps of a signed file's signer check that every caller takes the same way: reading the
// signature message, walking from a signer to its countersigner, and deciding whether a
// countersignature holds. Nothing here writes to a log: a failure names its call and code.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"
#include "win/wincrypt.h"

namespace zorvak::signercheck {

/// The call that failed and its error code.
struct FailedCall {
    const char* call = nullptr;
    win::DWORD code = 0;
};

/// A parameter of the message into `out`; false when the message has none or it is empty.
bool MessageParam(win::HCRYPTMSG msg, win::DWORD param, std::vector<win::BYTE>& out);

/// An encoded signer information decoded into `decoded` (a CMSG_SIGNER_INFO at its start).
bool DecodeSignerInfo(const std::vector<win::BYTE>& encoded, std::vector<win::BYTE>& decoded);

/// The encoded countersignature (unauthenticated attribute 1.2.840.113549.1.9.6) of an encoded
/// signer information; false when it has none.
bool CountersignatureOf(const std::vector<win::BYTE>& signerInfo, std::vector<win::BYTE>& out);

/// The countersignature of `signerInfo` into `countersignature`, decoded into `decoded`, and the
/// identity (issuer and serial number) of its signer into `signerId`, which points into `decoded`.
/// False when the signer has no countersignature or it does not decode.
bool NextCountersigner(const std::vector<win::BYTE>& signerInfo, std::vector<win::BYTE>& countersignature,
                       std::vector<win::BYTE>& decoded, win::CERT_INFO& signerId);

/// True when `countersignature` verifies over the signature of `countersigned` with the key of
/// `cert`, and `cert` chains to a trusted root now under the base chain policy (the message's
/// certificates help build the chain). Otherwise false, with the failed call in `failed` when given.
bool CountersignatureHolds(const std::vector<win::BYTE>& countersigned, const std::vector<win::BYTE>& countersignature,
                           win::PCCERT_CONTEXT cert, win::HCERTSTORE messageStore, FailedCall* failed = nullptr);

/// Bytes as upper-case hexadecimal.
std::string HexUpper(const win::BYTE* bytes, std::size_t count);

/// The certificate's serial number as upper-case hexadecimal, most significant byte first.
std::string SerialText(win::PCCERT_CONTEXT cert);

} // namespace zorvak::signercheck
