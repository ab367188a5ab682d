// Session keys in the software provider and the card's two key pairs as key handles.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "card_operations.h"
#include "entry_common.h"
#include "win/capi.h"
#include "win/cspdk.h"
#include "zorvak/csp/algorithms.h"
#include "zorvak/csp/public_key_blob.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

void traceKeyArguments(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    TraceArgumentF("hProv=%lu", AsUlong(hProv));
    TraceArgumentF("hKey=%lu", AsUlong(hKey));
}

/// Registers a session key of the sub-provider under a new key handle of ours; the sub-provider
/// key is destroyed again when that fails.
DWORD recordSessionKey(HCRYPTPROV hProv, HCRYPTKEY subKey, HCRYPTKEY* phKey, const char* resultName)
{
    // The non-zero subKey is what marks a session key throughout these entry points; card keys are
    // recorded with subKey 0 and a keySpec instead.
    KeyRecord record{hProv, subKey, 0};
    HCRYPTKEY handle = 0;
    if (int rc = CryptKey_Create(&record, &handle); rc != 0) {
        TraceFailedCall("CryptKey_Create", static_cast<DWORD>(rc));
        // Without a handle nobody could destroy this key later. The caller's phKey is left
        // untouched in this case.
        CryptDestroyKey(subKey);
        return NTE_FAIL;
    }
    *phKey = handle;
    TraceOutputF("%s=%lu", resultName, AsUlong(handle));
    return 0;
}

} // namespace

// Creates session keys only, inside the software sub-provider, and hands out a handle of this
// provider for them. Requests for an RSA pair are recognised but refused, so no key pair is ever
// generated on the card here.
ZORVAK_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    EntryFrame frame("CPGenKey");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("Algid=%08lX", static_cast<unsigned long>(Algid));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
        TracePointerArgument("phKey", phKey);
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (!phKey)
        return frame.finish(CODE_E_POINTER);
    // CryptoAPI callers may pass a key specification in place of an algorithm. It is translated
    // first because the table lookup below compares algorithm identifiers.
    if (Algid == AT_SIGNATURE)
        Algid = CALG_RSA_SIGN;
    else if (Algid == AT_KEYEXCHANGE)
        Algid = CALG_RSA_KEYX;
    bool offered = false;
    // The search covers only the rows from FIRST_KEY_ALGORITHM_ROW on. There is no break, so the
    // last matching row decides; an algorithm without a row stays not offered.
    for (std::size_t row = FIRST_KEY_ALGORITHM_ROW; row < std::size(PROVIDER_ALGORITHMS); ++row) {
        if (PROVIDER_ALGORITHMS[row].algId == Algid)
            offered = PROVIDER_ALGORITHMS[row].offered;
    }
    if (!offered) {
        TraceErrorF("Key generation for algo 0x%08lX is not supported by this CSP", static_cast<unsigned long>(Algid));
        return frame.finish(NTE_BAD_ALGID);
    }
    // Reached only when the table offers RSA keys. The caller then gets CODE_E_NOTIMPL rather than
    // the NTE_BAD_ALGID of an algorithm that is not offered.
    if (Algid == CALG_RSA_SIGN || Algid == CALG_RSA_KEYX)
        return frame.finish(CODE_E_NOTIMPL);
    // Only the sub-provider handle is needed and nothing is written back, so the record is read
    // without keeping it locked, unlike in CPExportKey.
    ProviderRecord provider{};
    if (DWORD rc = ReadProvider(hProv, &provider); rc != 0)
        return frame.finish(rc);
    HCRYPTKEY subKey = 0;
    // The flags pass through unchanged, including a key length in the upper 16 bits: 0x00800001
    // asks the sub-provider for an exportable 128-bit key.
    if (!CryptGenKey(provider.subProvider, Algid, dwFlags, &subKey))
        return frame.finish(FailedCallCode("CryptGenKey"));
    // A record with subKey 0 would be taken for a card key by the other entry points, so a null
    // handle must not be registered.
    if (subKey == 0) {
        TraceError("Unexpected null key handle returned by the sub-CSP");
        return frame.finish(NTE_FAIL);
    }
    return frame.finish(recordSessionKey(hProv, subKey, phKey, "*phKey"));
}

// Derives a session key from a hash and registers it just as CPGenKey does. The algorithm is not
// looked up in the provider's table here, so accepting or refusing it is left to the sub-provider.
ZORVAK_CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY* phKey)
{
    EntryFrame frame("CPDeriveKey");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("Algid=%08lX", static_cast<unsigned long>(Algid));
        TraceArgumentF("hHash=%lu", AsUlong(hHash));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
        TracePointerArgument("phKey", phKey);
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (!phKey)
        return frame.finish(CODE_E_POINTER);
    ProviderRecord provider{};
    if (DWORD rc = ReadProvider(hProv, &provider); rc != 0)
        return frame.finish(rc);
    // The hash handle is ours; the sub-provider gets its own hash object.
    HashRecord hash{};
    if (DWORD rc = ReadHash(hHash, hProv, &hash); rc != 0)
        return frame.finish(rc);
    HCRYPTKEY subKey = 0;
    // The sub-provider knows nothing of this provider's handles, so it must be given subHash and
    // never hHash itself.
    if (!CryptDeriveKey(provider.subProvider, Algid, hash.subHash, dwFlags, &subKey))
        return frame.finish(FailedCallCode("CryptDeriveKey"));
    return frame.finish(recordSessionKey(hProv, subKey, phKey, "*phKey"));
}

// Makes a handle for one of the card's key pairs without touching the card or asking for a PIN.
// Success therefore does not show that the pair exists; a missing one comes to light when the key
// is used, for instance as NTE_KEYSET_NOT_DEF during decryption. Each successful call creates a
// new key record, to be released through CPDestroyKey.
ZORVAK_CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    EntryFrame frame("CPGetUserKey");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("dwKeySpec=%lu", static_cast<unsigned long>(dwKeySpec));
        TracePointerArgument("phUserKey", phUserKey);
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (!phUserKey)
        return frame.finish(CODE_E_POINTER);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        TraceError("Parameter dwKeySpec has an invalid value");
        return frame.finish(NTE_BAD_KEY);
    }
    // subKey 0 marks the record as a card key, and keySpec then says which of the two pairs is
    // meant.
    KeyRecord record{hProv, 0, dwKeySpec};
    HCRYPTKEY handle = 0;
    if (int rc = CryptKey_Create(&record, &handle); rc != 0) {
        TraceFailedCall("CryptKey_Create", static_cast<DWORD>(rc));
        return frame.finish(NTE_FAIL);
    }
    *phUserKey = handle;
    TraceOutputF("*phUserKey=%lu", AsUlong(handle));
    return frame.finish(0);
}

// Session keys are answered by the sub-provider. For card keys, just the algorithm and the key
// length are known, and both are answered from the key record or a constant, without the card.
ZORVAK_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData,
                                     LPDWORD pdwDataLen, DWORD dwFlags)
{
    EntryFrame frame("CPGetKeyParam");
    if (TraceEnabled()) {
        traceKeyArguments(hProv, hKey);
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TracePointerArgument("pbData", pbData);
        TraceLengthArgument("pdwDataLen", pdwDataLen);
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    // The capacity is saved now because *pdwDataLen is overwritten with the needed size before the
    // two are compared.
    DWORD bufferLength = TakeBufferLength(pdwDataLen);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hKey == 0)
        return frame.finish(CODE_E_HANDLE);
    if (!pdwDataLen)
        return frame.finish(CODE_E_POINTER);
    KeyRecord key{};
    if (DWORD rc = ReadKey(hKey, hProv, &key); rc != 0)
        return frame.finish(rc);
    // The query is passed on with a separate length variable, so the sub-provider does not write
    // to the caller's pdwDataLen directly; FinishSubParamQuery receives both.
    if (key.subKey != 0) {
        DWORD length = bufferLength;
        BOOL ok = CryptGetKeyParam(key.subKey, dwParam, pbData, &length, dwFlags);
        // Key parameters (IV, salt) are not written to the trace, only their length.
        return frame.finish(FinishSubParamQuery(ok, "CryptGetKeyParam", length, pdwDataLen, nullptr));
    }
    DWORD value = 0;
    if (dwParam == KP_ALGID) {
        // The card pair's key specification is turned into the matching RSA algorithm identifier.
        // Whatever is not AT_SIGNATURE is reported as the key exchange algorithm.
        value = key.keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    } else if (dwParam == KP_KEYLEN) {
        value = 2048;
        TraceInfo("CPGetKeyParam called with param KP_KEYLEN for an Zorvak csp key, returning fixed value of 2048");
    } else {
        TraceErrorF("dwParam value %08lx is not implemented for a private key", static_cast<unsigned long>(dwParam));
        return frame.finish(CODE_E_NOTIMPL);
    }
    *pdwDataLen = sizeof value;
    TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(sizeof value));
    // The needed length is already stored at this point, so a null buffer is a successful size
    // query. With a 2-byte buffer the caller gets ERROR_MORE_DATA and the length 4, and pbData is
    // not written.
    if (!pbData)
        return frame.finish(0);
    if (bufferLength < sizeof value)
        return frame.finish(ERROR_MORE_DATA);
    std::memcpy(pbData, &value, sizeof value);
    TraceOutputF("pbData[]=0x%08lX", static_cast<unsigned long>(value));
    return frame.finish(0);
}

// Parameters such as an IV or a cipher mode live in the sub-provider's key object, so the call
// needs the key record but not the provider record. The value is passed on as received, without a
// check of pbData here.
ZORVAK_CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags)
{
    EntryFrame frame("CPSetKeyParam");
    if (TraceEnabled()) {
        traceKeyArguments(hProv, hKey);
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TracePointerArgument("pbData", pbData);
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hKey == 0)
        return frame.finish(CODE_E_HANDLE);
    KeyRecord key{};
    if (DWORD rc = ReadKey(hKey, hProv, &key); rc != 0)
        return frame.finish(rc);
    if (key.subKey == 0) {
        TraceError("No parameters implemented for private keys");
        return frame.finish(CODE_E_NOTIMPL);
    }
    if (!CryptSetKeyParam(key.subKey, dwParam, pbData, dwFlags))
        return frame.finish(FailedCallCode("CryptSetKeyParam"));
    return frame.finish(0);
}

// Releases a key handle together with the sub-provider key behind it. For a card key only the
// record goes; the key pair on the card is not touched.
ZORVAK_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    EntryFrame frame("CPDestroyKey");
    if (TraceEnabled())
        traceKeyArguments(hProv, hKey);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hKey == 0)
        return frame.finish(CODE_E_HANDLE);
    KeyRecord key{};
    if (DWORD rc = ReadKey(hKey, hProv, &key); rc != 0)
        return frame.finish(rc);
    // The sub-provider key goes first. If destroying it fails, the function returns before the
    // release, so the handle still refers to the key and the caller can try again.
    if (key.subKey != 0 && !CryptDestroyKey(key.subKey))
        return frame.finish(FailedCallCode("CryptDestroyKey"));
    if (int rc = CryptKey_Release(hKey, hProv); rc != 0) {
        TraceFailedCall("CryptKey_Release", static_cast<DWORD>(rc));
        return frame.finish(static_cast<DWORD>(rc));
    }
    return frame.finish(0);
}

namespace {

/// The common checks of CPEncrypt and CPDecrypt; the session key of the sub-provider.
DWORD sessionKeyFor(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, const BYTE* pbData, const DWORD* length,
                    const char* cardKeyText, HCRYPTKEY* subKey)
{
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return rc;
    if (hKey == 0)
        return CODE_E_HANDLE;
    if (!pbData || !length)
        return CODE_E_POINTER;
    // Hashing during encryption or decryption is refused, which is why both callers pass 0 as the
    // hash to the sub-provider.
    if (hHash != 0) {
        TraceError("Parameter hHash is not implemented.");
        return CODE_E_NOTIMPL;
    }
    KeyRecord key{};
    if (DWORD rc = ReadKey(hKey, hProv, &key); rc != 0)
        return rc;
    // A card key has no sub-provider key to work with. The caller supplies the text so that the
    // trace names the operation that was attempted.
    if (key.subKey == 0) {
        TraceError(cardKeyText);
        return CODE_E_NOTIMPL;
    }
    *subKey = key.subKey;
    return 0;
}

void traceCipherArguments(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                          const BYTE* pbData, const DWORD* pdwDataLen)
{
    traceKeyArguments(hProv, hKey);
    TraceArgumentF("hHash=%lu", AsUlong(hHash));
    TraceArgumentF("fFinal=%d", static_cast<int>(fFinal));
    TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    TracePointerArgument("pbData", pbData);
    TraceLengthArgument("pdwDataLen", pdwDataLen);
}

} // namespace

// Data and key bytes of these two calls never reach the trace: only their lengths.
ZORVAK_CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 LPBYTE pbData, LPDWORD pdwDataLen, DWORD cbBufLen)
{
    EntryFrame frame("CPEncrypt");
    if (TraceEnabled()) {
        traceCipherArguments(hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen);
        TraceArgumentF("cbBufLen=%lu", static_cast<unsigned long>(cbBufLen));
    }
    // Stays 0 until sessionKeyFor has accepted the arguments, since that function stores the key
    // only on success.
    HCRYPTKEY subKey = 0;
    if (DWORD rc = sessionKeyFor(hProv, hKey, hHash, pbData, pdwDataLen,
                                 "Data encryption not implemented for private keys", &subKey);
        rc != 0)
        return frame.finish(rc);
    // Checked after the handle and pointers, so an invalid key is reported ahead of an empty
    // buffer.
    if (cbBufLen == 0) {
        TraceError("Parameter cbBufLen is 0");
        return frame.finish(NTE_BAD_LEN);
    }
    // Data is encrypted in place: *pdwDataLen is the plain length on entry and the cipher length
    // on return, while cbBufLen is the room available. Padding can make the result longer; with an
    // 8-byte block cipher in CBC mode, 16 bytes become 24 when fFinal is set.
    if (!CryptEncrypt(subKey, 0, fFinal, dwFlags, pbData, pdwDataLen, cbBufLen)) {
        DWORD code = GetLastError();
        // A buffer that is too small is an expected answer, so it is not reported as a failed
        // call. *pdwDataLen then tells the caller how much room is needed.
        if (code == ERROR_MORE_DATA) {
            TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(*pdwDataLen));
            return frame.finish(code);
        }
        return frame.finish(FailedCallCode("CryptEncrypt"));
    }
    TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(*pdwDataLen));
    return frame.finish(0);
}

// The counterpart of CPEncrypt, with the same checks through sessionKeyFor. It takes no buffer
// size because the plain text is written over the cipher text and is never longer.
ZORVAK_CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 LPBYTE pbData, LPDWORD pdwDataLen)
{
    EntryFrame frame("CPDecrypt");
    if (TraceEnabled())
        traceCipherArguments(hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen);
    HCRYPTKEY subKey = 0;
    if (DWORD rc = sessionKeyFor(hProv, hKey, hHash, pbData, pdwDataLen,
                                 "Data decryption not implemented for private keys", &subKey);
        rc != 0)
        return frame.finish(rc);
    // With fFinal set, the sub-provider removes the padding and shortens *pdwDataLen accordingly,
    // for example from 24 to 16 bytes for an 8-byte block cipher.
    if (!CryptDecrypt(subKey, 0, fFinal, dwFlags, pbData, pdwDataLen))
        return frame.finish(FailedCallCode("CryptDecrypt"));
    TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(*pdwDataLen));
    return frame.finish(0);
}

// Exports a session key wrapped under another session key, or a card key pair's public half.
// Private key blobs are refused, and the length is reported back both on success and when the
// buffer is too small.
ZORVAK_CSP_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, LPBYTE pbData, LPDWORD pdwDataLen)
{
    EntryFrame frame("CPExportKey");
    if (TraceEnabled()) {
        traceKeyArguments(hProv, hKey);
        TraceArgumentF("hPubKey=%lu", AsUlong(hPubKey));
        TraceArgumentF("dwBlobType=%lu", static_cast<unsigned long>(dwBlobType));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
        TracePointerArgument("pbData", pbData);
        TraceLengthArgument("pdwDataLen", pdwDataLen);
    }
    DWORD bufferLength = TakeBufferLength(pdwDataLen);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hKey == 0)
        return frame.finish(CODE_E_HANDLE);
    if (!pdwDataLen)
        return frame.finish(CODE_E_POINTER);
    // The record stays locked from here on because a card session may change it. The branches
    // below therefore set a result instead of returning, so that each path reaches
    // PutBackProvider.
    ProviderRecord provider{};
    if (DWORD rc = ReadProviderLocked(hProv, &provider); rc != 0)
        return frame.finish(rc);
    DWORD result = 0;
    DWORD length = 0;
    int stillLocked = 1;
    KeyRecord key{};
    if (dwBlobType == SIMPLEBLOB) {
        result = ReadKey(hKey, hProv, &key);
        if (result == 0 && key.subKey == 0) {
            TraceError("The specified key handle is not the one of a session key");
            result = NTE_BAD_KEY;
        }
        // The export key is one of ours too: translated to its sub-provider key.
        HCRYPTKEY subExportKey = 0;
        // Without an export key, subExportKey stays 0 and the sub-provider decides whether that is
        // acceptable. A card key cannot serve as export key because it has no counterpart in the
        // sub-provider.
        if (result == 0 && hPubKey != 0) {
            KeyRecord exportKey{};
            result = ReadKey(hPubKey, hProv, &exportKey);
            if (result == 0 && exportKey.subKey == 0) {
                TraceError("The export key handle is not the one of a session key");
                result = NTE_BAD_KEY;
            }
            subExportKey = exportKey.subKey;
        }
        if (result == 0) {
            // The length goes in as the buffer's capacity and comes back as the blob's size, also
            // when the sub-provider answers ERROR_MORE_DATA.
            length = bufferLength;
            if (!CryptExportKey(key.subKey, subExportKey, SIMPLEBLOB, dwFlags, pbData, &length)) {
                DWORD code = GetLastError();
                result = code == ERROR_MORE_DATA ? code : FailedCallCode("CryptExportKey");
            }
        }
    } else if (dwBlobType == PUBLICKEYBLOB) {
        // The size of a PUBLICKEYBLOB for a 2048-bit RSA key: an 8-byte BLOBHEADER, a 12-byte
        // RSAPUBKEY and 256 bytes of modulus make 276.
        constexpr DWORD kQueryLength = 276;
        if (hPubKey != 0) {
            TraceError("Encryption key not implemented for public key exportation");
            result = CODE_E_NOTIMPL;
        } else if ((result = ReadKey(hKey, hProv, &key)) == 0) {
            if (key.subKey != 0 || (key.keySpec != AT_KEYEXCHANGE && key.keySpec != AT_SIGNATURE)) {
                TraceErrorF("Invalid public key handle: %08lx", AsUlong(hKey));
                result = NTE_BAD_KEY;
            } else if (!pbData) {
                // A size query is answered from the constant, so it needs neither the card nor a
                // PIN.
                length = kQueryLength;
            } else if (bufferLength < kQueryLength) {
                // Refused before the card session starts, so the user is not asked for a PIN in
                // vain. A 100-byte buffer gives ERROR_MORE_DATA and the length 276.
                length = kQueryLength;
                result = ERROR_MORE_DATA;
            } else {
                // From the installed certificate, or from the card after a PIN entry.
                result = RunCardSession(&provider, hProv, CARD_SESSION_PUBLIC_KEY, key.keySpec, nullptr);
                if (result != 0) {
                    // Card data from a failed session is removed from the local record before that
                    // record is handed to PutBackProvider.
                    ProviderRecord_DropCardData(&provider);
                } else {
                    const CardUserPublicKey& user = provider.sPinProt.userPublicKey;
                    // The length is again capacity on entry and blob size on return, so the value
                    // reported to the caller comes from BuildPublicKeyBlob and not from the 276 of
                    // the size query.
                    length = bufferLength;
                    result = BuildPublicKeyBlob(key.keySpec, user.modulus, user.modulusLength, user.exponent,
                                                user.exponentLength, pbData, &length);
                }
            }
        }
    } else if (dwBlobType == PRIVATEKEYBLOB || dwBlobType == OPAQUEKEYBLOB) {
        TraceErrorF("Blob type 0x%02X is not supported", static_cast<unsigned>(dwBlobType));
        result = CODE_E_NOTIMPL;
    } else {
        TraceError("Non existent blob type");
        result = NTE_BAD_TYPE;
    }
    // The final result is the one PutBackProvider returns, so it must run before the decision
    // below on whether to report a length.
    result = PutBackProvider(hProv, &provider, stillLocked, result);
    // After any other error the length is not stored, and *pdwDataLen is not assigned here.
    if (result == 0 || result == ERROR_MORE_DATA) {
        *pdwDataLen = length;
        // The blob itself stays out of the trace: a SIMPLEBLOB carries key material.
        TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(length));
    }
    return frame.finish(result);
}
