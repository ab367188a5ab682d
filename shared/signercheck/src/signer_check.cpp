/*
 * Takes a signed message apart and decides whether a countersignature on it holds. MessageParam
 * fetches the encoded signer, NextCountersigner finds and decodes the countersignature inside it,
 * and its output can be fed back in as the next signer. The caller uses the returned identity to
 * find the certificate that CountersignatureHolds then checks. Decoded structures point into the
 * byte vectors they were decoded to, so those vectors must outlive them.
 */
#include "zorvak/signer_check.h"

#include <algorithm>
#include <cstring>

#include "win/errors.h"

using namespace win;

namespace zorvak::signercheck {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Always returns false, so a check can record its failure and leave in one statement.
bool fail(FailedCall* failed, const char* call, DWORD code)
{
    if (failed != nullptr) {
        *failed = FailedCall{call, code};
    }
    return false;
}

} // namespace

bool MessageParam(HCRYPTMSG msg, DWORD param, std::vector<BYTE>& out)
{
    DWORD size = 0;
    // The first call asks for the size, the second fills the buffer. Index 0 means the first
    // signer for parameters that are kept per signer.
    if (!CryptMsgGetParam(msg, param, 0, nullptr, &size) || size == 0) {
        return false;
    }
    out.assign(size, 0);
    return CryptMsgGetParam(msg, param, 0, out.data(), &size) != FALSE;
}

bool DecodeSignerInfo(const std::vector<BYTE>& encoded, std::vector<BYTE>& decoded)
{
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, encoded.data(), static_cast<DWORD>(encoded.size()), 0,
                           nullptr, &size)) {
        return false;
    }
    // Larger than the structure itself: the data its pointers refer to lies behind it in the same
    // buffer.
    decoded.assign(size, 0);
    return CryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, encoded.data(), static_cast<DWORD>(encoded.size()), 0,
                             decoded.data(), &size) != FALSE;
}

bool CountersignatureOf(const std::vector<BYTE>& signerInfo, std::vector<BYTE>& out)
{
    std::vector<BYTE> decoded;
    if (!DecodeSignerInfo(signerInfo, decoded)) {
        return false;
    }
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(decoded.data());
    for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = info->UnauthAttrs.rgAttr[i];
        // An attribute without values is passed over and the search goes on. Of several values the
        // first is taken.
        if (std::strcmp(a.pszObjId, szOID_RSA_counterSign) == 0 && a.cValue > 0) {
            // Copied out, because the attribute's pointers lead into the local decoded buffer,
            // which ends with this call.
            out.assign(a.rgValue[0].pbData, a.rgValue[0].pbData + a.rgValue[0].cbData);
            return true;
        }
    }
    return false;
}

bool NextCountersigner(const std::vector<BYTE>& signerInfo, std::vector<BYTE>& countersignature,
                       std::vector<BYTE>& decoded, CERT_INFO& signerId)
{
    // The countersignature is itself an encoded signer information, so the same decoder reads it.
    // When the decoding fails, countersignature has already been replaced, but signerId has not.
    if (!CountersignatureOf(signerInfo, countersignature) || !DecodeSignerInfo(countersignature, decoded)) {
        return false;
    }
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(decoded.data());
    signerId = CERT_INFO{};
    // These are pointers and lengths, not copies: using decoded for another call makes signerId
    // unusable.
    signerId.Issuer = info->Issuer;
    signerId.SerialNumber = info->SerialNumber;
    return true;
}

bool CountersignatureHolds(const std::vector<BYTE>& countersigned, const std::vector<BYTE>& countersignature,
                           PCCERT_CONTEXT cert, HCERTSTORE messageStore, FailedCall* failed)
{
    // Reads cert->pCertInfo, so cert must not be null. The signature comes first: without a match
    // the chain does not matter.
    if (!CryptMsgVerifyCountersignatureEncoded(0, kEncoding, countersigned.data(),
                                               static_cast<DWORD>(countersigned.size()), countersignature.data(),
                                               static_cast<DWORD>(countersignature.size()), cert->pCertInfo)) {
        return fail(failed, "CryptMsgVerifyCountersignatureEncoded", GetLastError());
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, messageStore, &para, 0, nullptr, &chain)) {
        return fail(failed, "CertGetCertificateChain", GetLastError());
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The call returns TRUE also when the chain breaks the policy; that verdict is in
    // status.dwError, so both are tested.
    const bool checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status) != FALSE;
    // Taken before the chain is freed, as that call could change the last error.
    const DWORD code = checked ? status.dwError : GetLastError();
    CertFreeCertificateChain(chain);
    if (!checked || status.dwError != 0) {
        return fail(failed, "CertVerifyCertificateChainPolicy", code);
    }
    return true;
}

std::string HexUpper(const BYTE* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: 0xBC gives 11 and 12, so "BC". Small bytes keep their zero, 0x0A giving
        // "0A".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string SerialText(PCCERT_CONTEXT cert)
{
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    // The serial is held least significant byte first: 0x1234AB lies as AB 34 12. The copy is
    // reversed so that the certificate stays unchanged.
    std::vector<BYTE> bigEndian(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(bigEndian.begin(), bigEndian.end());
    return HexUpper(bigEndian.data(), bigEndian.size());
}

} // namespace zorvak::signercheck
