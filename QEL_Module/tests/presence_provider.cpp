// A provider whose card is taken out on cue: a context acquired for the container "present:N"
// answers the card-presence parameter with 1 the first N times and with 0 afterwards
// ("present:-1": the card stays). It counts the questions of each context.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win/cspdk.h"
#include "win/errors.h"

using namespace win;

namespace {

// The state of one acquired context, held by value in g_cards from CPAcquireContext until
// CPReleaseContext.
struct Card {
    // Set from the number behind "present:" and changed only while kCardPresent is answered.
    long presentAnswers = 0;
    // Raised by kCardPresent alone. Reading kAskedCount leaves it as it is, so a test can look at
    // the count without disturbing it.
    long asked = 0;
};

// Guards g_cards and g_next. The entry points that touch either hold it for their whole body, so a
// lookup and the change that follows it are one step.
std::mutex g_lock;
std::map<HCRYPTPROV, Card> g_cards;
// Handles count up and are not given out again after a release, so a stale handle finds no card
// instead of someone else's.
HCRYPTPROV g_next = 100;
constexpr DWORD kCardPresent = 1006;
constexpr DWORD kAskedCount = 0x7001; // test only: how often kCardPresent was asked

// Sets the error and returns FALSE in one go, so that a caller can write `return fail(code)`.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

} // namespace

ZORVAK_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD, PVTableProvStruc)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Card card;
    // Eight is the length of "present:". The number starts right behind it: "present:3" gives 3,
    // and text without digits gives 0 because strtol finds nothing to convert. A null or different
    // container name keeps the default card.
    if (szContainer && std::strncmp(szContainer, "present:", 8) == 0)
        card.presentAnswers = std::strtol(szContainer + 8, nullptr, 10);
    *phProv = g_next++;
    g_cards[*phProv] = card;
    return TRUE;
}
ZORVAK_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // Erasing a handle that is not in the map does nothing, so a second release also returns TRUE.
    g_cards.erase(hProv);
    return TRUE;
}
// Accepts any parameter without looking at the handle or keeping the value.
ZORVAK_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return TRUE; }

ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // A lookup with find, since operator[] would make a card for an unknown handle and hide the
    // NTE_BAD_UID case.
    auto it = g_cards.find(hProv);
    if (it == g_cards.end())
        return fail(static_cast<DWORD>(NTE_BAD_UID));
    if (dwParam != kCardPresent && dwParam != kAskedCount)
        return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    DWORD answer = 0;
    if (dwParam == kAskedCount) {
        answer = static_cast<DWORD>(it->second.asked);
    } else {
        // Counted before the buffer is looked at, so a size query or a call with too small a
        // buffer is a question too. A caller that asks for the size and then for the value raises
        // the count by 2.
        ++it->second.asked;
        Card& c = it->second;
        answer = c.presentAnswers < 0 || c.presentAnswers-- > 0 ? 1 : 0;
    }
    // A null buffer is a size query: it succeeds and reports the bytes needed, by the usual
    // CryptoAPI convention.
    if (!pbData) {
        *pcbDataLen = sizeof answer;
        return TRUE;
    }
    // The needed size is reported here as well, but the call fails and pbData stays untouched.
    if (*pcbDataLen < sizeof answer) {
        *pcbDataLen = sizeof answer;
        return fail(ERROR_MORE_DATA);
    }
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(pbData, &answer, sizeof answer);
    *pcbDataLen = sizeof answer;
    return TRUE;
}

// Defines an exported entry point that fails with E_NOTIMPL. The arguments are types without
// names, as the body uses none of them.
#define NOT_OFFERED(name, ...) \
    ZORVAK_CSP_EXPORT BOOL name(__VA_ARGS__) { return fail(static_cast<DWORD>(E_NOTIMPL)); }
NOT_OFFERED(CPCreateHash, HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)
NOT_OFFERED(CPHashData, HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD)
NOT_OFFERED(CPDestroyHash, HCRYPTPROV, HCRYPTHASH)
NOT_OFFERED(CPSignHash, HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, LPBYTE, LPDWORD)
NOT_OFFERED(CPGenKey, HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)
NOT_OFFERED(CPDeriveKey, HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*)
NOT_OFFERED(CPDestroyKey, HCRYPTPROV, HCRYPTKEY)
NOT_OFFERED(CPSetKeyParam, HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD)
NOT_OFFERED(CPGetKeyParam, HCRYPTPROV, HCRYPTKEY, DWORD, LPBYTE, LPDWORD, DWORD)
NOT_OFFERED(CPSetHashParam, HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD)
NOT_OFFERED(CPGetHashParam, HCRYPTPROV, HCRYPTHASH, DWORD, LPBYTE, LPDWORD, DWORD)
NOT_OFFERED(CPExportKey, HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, LPBYTE, LPDWORD)
NOT_OFFERED(CPImportKey, HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)
NOT_OFFERED(CPEncrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD, DWORD)
NOT_OFFERED(CPDecrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD)
NOT_OFFERED(CPHashSessionKey, HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD)
NOT_OFFERED(CPVerifySignature, HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
NOT_OFFERED(CPGenRandom, HCRYPTPROV, DWORD, LPBYTE)
NOT_OFFERED(CPGetUserKey, HCRYPTPROV, DWORD, HCRYPTKEY*)
