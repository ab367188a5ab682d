// Entry points the provider does not offer: each checks its context as every entry point does and
// then fails cleanly.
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




