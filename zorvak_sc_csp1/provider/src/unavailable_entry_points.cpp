// Entry points the provider does not offer, and the card operations (signing, key import and
// decryption on the card, provider parameters) that this build of the library does not carry
// yet: each checks its context as every entry point does and then fails cleanly.
#include "entry_common.h"
#include "win/cspdk.h"

using namespace win;

namespace {

/// Context check, provider record read, then E_NOTIMPL.
BOOL notOffered(EntryFrame& frame, HCRYPTPROV hProv)
{
    if (TraceEnabled())
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    ProviderRecord provider{};
    if (DWORD rc = ReadProvider(hProv, &provider); rc != 0)
        return frame.finish(rc);
    return frame.finish(CODE_E_NOTIMPL);
}

/// The same for a card operation this build lacks, with a line that says so.
BOOL notAvailable(EntryFrame& frame, HCRYPTPROV hProv)
{
    if (TraceEnabled())
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    ProviderRecord provider{};
    if (DWORD rc = ReadProvider(hProv, &provider); rc != 0)
        return frame.finish(rc);
    TraceErrorF("%s is not available in this build of the provider", frame.name());
    return frame.finish(CODE_E_NOTIMPL);
}

} // namespace

ZORVAK_CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH, LPDWORD, DWORD, HCRYPTHASH*)
{
    EntryFrame frame("CPDuplicateHash");
    return notOffered(frame, hProv);
}

ZORVAK_CSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY, LPDWORD, DWORD, HCRYPTKEY*)
{
    EntryFrame frame("CPDuplicateKey");
    return notOffered(frame, hProv);
}

ZORVAK_CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD, LPBYTE)
{
    EntryFrame frame("CPGenRandom");
    return notOffered(frame, hProv);
}

ZORVAK_CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH, HCRYPTKEY, DWORD)
{
    EntryFrame frame("CPHashSessionKey");
    return notOffered(frame, hProv);
}

ZORVAK_CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
{
    EntryFrame frame("CPVerifySignature");
    return notOffered(frame, hProv);
}



ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD, LPBYTE, LPDWORD pcbDataLen, DWORD)
{
    EntryFrame frame("CPGetProvParam");
    if (pcbDataLen)
        *pcbDataLen = 0;
    return notAvailable(frame, hProv);
}

ZORVAK_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD, const BYTE*, DWORD)
{
    EntryFrame frame("CPSetProvParam");
    return notAvailable(frame, hProv);
}
