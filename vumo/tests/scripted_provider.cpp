// A stand-in for the maker's provider whose signature fails as a test script says, for the
// host's handling of provider failures that a real card cannot be made to give on demand (a
// card that the provider keeps finding to be another card, an extended error that cannot be
// read). It answers the certificate and CA-key parameters from the script's files and counts the
// signatures asked of it. Script (test switch ZORVAK_VUMO_TEST_PROVIDER_SCRIPT, a file of
// "name value" lines): certificate PATH, certificate_length DECIMAL (the record's length field), ca_modulus HEX, ca_exponent HEX, sign_error HEX,
// extended_error DECIMAL, extended_unreadable 1, count PATH (a line per certificate read,
// anonymous retrieval and signature).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "win/cspdk.h"
#include "win/errors.h"
#include "win/test_switch.h"

using namespace win;

namespace {

// Read afresh at each call, so a test can change the script between calls. Without the switch the
// map is empty and the defaults apply.
std::map<std::string, std::string> script()
{
    std::map<std::string, std::string> values;
    if (auto path = testSwitch("ZORVAK_VUMO_TEST_PROVIDER_SCRIPT")) {
        std::ifstream file(*path);
        std::string name, value;
        // Extraction splits at white space, so a value, a path included, must hold no blanks. If a
        // name is repeated the last value wins.
        while (file >> name >> value)
            values[name] = value;
    }
    return values;
}

// Takes the digits in pairs, so "0A1b" gives 0A 1B; a single last digit is dropped, and stoul
// throws if a pair does not begin with a hex digit.
std::vector<BYTE> fromHex(const std::string& text)
{
    std::vector<BYTE> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Providers report failure as FALSE plus the thread's last error; this does both in one return
// statement.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Follows CryptoAPI's convention for sizes: a null buffer asks for the size, a short one gets
// ERROR_MORE_DATA with the size needed, and success reports the size written.
BOOL deliver(const void* data, DWORD size, BYTE* out, DWORD* outSize)
{
    if (!out) {
        *outSize = size;
        return TRUE;
    }
    if (*outSize < size) {
        *outSize = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, data, size);
    *outSize = size;
    return TRUE;
}

// Carries the extended error from CPSignHash to parameter 1010, and keeps it until the next
// signature attempt.
LONG g_extended = 0;
// Contexts and hashes draw from the same counter. Starting at 100 keeps the handles non-zero; no
// function here looks them up.
ULONG_PTR g_next = 100;

} // namespace

ZORVAK_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR, DWORD, PVTableProvStruc)
{
    *phProv = g_next++;
    return TRUE;
}
ZORVAK_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV, DWORD) { return TRUE; }
ZORVAK_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return TRUE; }

ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD)
{
    // A modifiable copy, because the [] lookups below insert an empty string for a name that the
    // script lacks.
    auto values = script();
    switch (dwParam) {
    case 1001:
    case 1002: {
        const auto bytes = fromHex(values[dwParam == 1001 ? "ca_modulus" : "ca_exponent"]);
        return deliver(bytes.data(), static_cast<DWORD>(bytes.size()), pbData, pcbDataLen);
    }
    case 1007: {
        const std::int32_t record[2] = {1, 0};
        return deliver(record, sizeof record, pbData, pcbDataLen);
    }
    case 1008: {
        // Written before the buffer is examined, so a call that only asks for the size adds a line
        // as well.
        if (values.count("count"))
            std::ofstream(values["count"], std::ios::app) << "certificate\n";
        std::ifstream file(values["certificate"], std::ios::binary);
        std::vector<BYTE> der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The record is 8 + 8192 + 4 bytes: the certificate starts at offset 8 and its length
        // stands at 8200.
        std::vector<BYTE> record(8204, 0);
        // The script can state a length that differs from the bytes supplied, to try the host's
        // handling of a wrong record.
        const std::uint32_t length = values.count("certificate_length")
                                         ? static_cast<std::uint32_t>(std::stoul(values["certificate_length"]))
                                         : static_cast<std::uint32_t>(der.size());
        // The copy is capped at the field's 8192 bytes, so a longer file cannot run into the
        // length field.
        std::memcpy(record.data() + 8, der.data(), std::min<std::size_t>(der.size(), 8192));
        std::memcpy(record.data() + 8200, &length, 4);
        record[0] = 1;
        return deliver(record.data(), static_cast<DWORD>(record.size()), pbData, pcbDataLen);
    }
    case 1012:
        if (values.count("count"))
            std::ofstream(values["count"], std::ios::app) << "anonymous\n";
        // Anonymous retrieval is counted and then fails, whatever the script says.
        return fail(NTE_FAIL);
    case 1010:
        // The name's presence decides, not its value: even "extended_unreadable 0" makes the read
        // fail.
        if (values.count("extended_unreadable"))
            return fail(NTE_BAD_TYPE);
        return deliver(&g_extended, sizeof g_extended, pbData, pcbDataLen);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

ZORVAK_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH* phHash)
{
    *phHash = g_next++;
    return TRUE;
}
ZORVAK_CSP_EXPORT BOOL CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) { return TRUE; }
ZORVAK_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV, HCRYPTHASH) { return TRUE; }

ZORVAK_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, LPBYTE pbSignature, LPDWORD pcbSigLen)
{
    // The size query returns before the log and g_extended are touched, so only real signature
    // attempts are counted. 256 bytes is the size of a 2048-bit RSA signature.
    if (!pbSignature) {
        *pcbSigLen = 256;
        return TRUE;
    }
    auto values = script();
    if (values.count("count"))
        std::ofstream(values["count"], std::ios::app) << "sign\n";
    // Stored before the failure is returned, so that the caller can fetch it next through
    // parameter 1010. Without a scripted value it goes back to 0.
    g_extended = values.count("extended_error") ? std::stol(values["extended_error"]) : 0;
    // No signature succeeds. The code is read as hexadecimal without needing a prefix; the default
    // 80090020 is NTE_FAIL.
    return fail(static_cast<DWORD>(std::stoul(values.count("sign_error") ? values["sign_error"] : "80090020", nullptr, 16)));
}

// What the host never asks of the card provider.
ZORVAK_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
// E_NOTIMPL as the last error tells an unexpected call apart from a scripted failure. CPDestroyKey
// is the exception in this group and succeeds.
ZORVAK_CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV, HCRYPTKEY) { return TRUE; }
ZORVAK_CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, LPBYTE, LPDWORD, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, LPBYTE, LPDWORD, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, LPBYTE, LPDWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV, DWORD, LPBYTE) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
ZORVAK_CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
