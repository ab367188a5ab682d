// Hash objects: kept in the software provider, with the payment marker looked for in the data.
#include <cstdlib>
#include <cstring>

#include "entry_common.h"
#include "win/capi.h"
#include "win/cspdk.h"
#include "zorvak/csp/algorithms.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

void traceHashArguments(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    TraceArgumentF("hProv=%lu", AsUlong(hProv));
    TraceArgumentF("hHash=%lu", AsUlong(hHash));
}

/// Appends data to the held-back payment data. 0 or NTE_NO_MEMORY / NTE_BAD_LEN.
DWORD appendPaymentData(HashRecord& record, const BYTE* data, DWORD length)
{
    // Written as a subtraction because the sum could wrap around. With 0xFFFFFFF0 bytes held, 0x0F
    // more still fit, while 0x10 give NTE_BAD_LEN.
    if (length > 0xFFFFFFFFu - record.paymentDataLength)
        return NTE_BAD_LEN;
    // The result is kept apart: if realloc fails, the old buffer stays valid and the record still
    // describes it.
    auto* grown = static_cast<BYTE*>(std::realloc(record.paymentData, record.paymentDataLength + length));
    if (!grown)
        return TraceOutOfMemory();
    std::memcpy(grown + record.paymentDataLength, data, length);
    record.paymentData = grown;
    record.paymentDataLength += length;
    return 0;
}

DWORD hashIntoSub(const HashRecord& record, const BYTE* data, DWORD length, DWORD flags)
{
    if (!CryptHashData(record.subHash, data, length, flags))
        return FailedCallCode("CryptHashData");
    return 0;
}

/// The data step of CPHashData on a record read under the 'H' mutex.
DWORD hashData(HashRecord& record, const BYTE* data, DWORD length, DWORD flags)
{
    // The first bytes decide what kind of hash this is. Until PAYMENT_MARKER_LENGTH bytes have
    // come in, possibly over several calls, the data is held back and also hashed as usual. Thus
    // nothing is missing from an ordinary hash when the held copy is dropped.
    if (!record.markerChecked) {
        if (DWORD rc = appendPaymentData(record, data, length); rc != 0)
            return rc;
        if (record.paymentDataLength >= PAYMENT_MARKER_LENGTH) {
            // Set whatever the comparison gives, so the marker counts only at the very start of
            // the data, not in later parts.
            record.markerChecked = 1;
            if (std::memcmp(record.paymentData, PAYMENT_MARKER, PAYMENT_MARKER_LENGTH) == 0) {
                record.isPayment = 1;
            } else {
                // An ordinary hash needs no held data. Its earlier parts are already in the
                // sub-provider's hash, and the current part follows just below.
                std::free(record.paymentData);
                record.paymentData = nullptr;
                record.paymentDataLength = 0;
            }
        }
        // Also true while the marker is still undecided. Once the marker is found, the data stays
        // in the buffer and no longer goes to the sub-provider.
        if (!record.isPayment)
            return hashIntoSub(record, data, length, flags);
        return 0;
    }
    if (!record.isPayment)
        return hashIntoSub(record, data, length, flags);
    // Once the payment data has been signed, adding to it would make it differ from what was
    // signed.
    if (record.paymentSigned) {
        TraceError("CPHashData no longer allowed on the current hash objet");
        return NTE_BAD_HASH_STATE;
    }
    return appendPaymentData(record, data, length);
}

/// The hash value's size of a hash record, for the argument trace of HP_HASHVAL; 0 unknown.
DWORD hashSizeOf(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    // Failures are not traced or reported: the size serves a trace line alone, and 0 makes the
    // caller print "?".
    HashRecord record{};
    if (CryptHash_Read(hHash, hProv, &record) != 0)
        return 0;
    DWORD size = 0;
    DWORD length = sizeof size;
    if (!CryptGetHashParam(record.subHash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0))
        return 0;
    return size;
}

} // namespace

// Creates the hash in the sub-provider and wraps it in a record of the 'H' table. The application
// gets the table's handle; the sub-provider's own handle stays in the record.
ZORVAK_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    EntryFrame frame("CPCreateHash");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("Algid=%08lX", static_cast<unsigned long>(Algid));
        TraceArgumentF("hKey=%lu", AsUlong(hKey));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (!phHash)
        return frame.finish(CODE_E_POINTER);
    // A length of 0 marks an algorithm not offered here, so it is refused before the sub-provider
    // is asked.
    if (HashValueLength(Algid) == 0)
        return frame.finish(NTE_BAD_ALGID);
    ProviderRecord provider{};
    if (DWORD rc = ReadProvider(hProv, &provider); rc != 0)
        return frame.finish(rc);
    // A key handle is ours: it names a session key of the sub-provider or nothing there.
    HCRYPTKEY subKey = 0;
    if (hKey != 0) {
        KeyRecord key{};
        if (DWORD rc = ReadKey(hKey, hProv, &key); rc != 0)
            return frame.finish(rc);
        // The key record exists but has no counterpart in the sub-provider, so there is nothing a
        // keyed hash could use.
        if (key.subKey == 0) {
            TraceError("The specified key handle is not the one of a session key");
            return frame.finish(NTE_BAD_KEY);
        }
        subKey = key.subKey;
    }
    HCRYPTHASH subHash = 0;
    // Flags go down as 0; the caller's dwFlags is traced and not used further.
    if (!CryptCreateHash(provider.subProvider, Algid, subKey, 0, &subHash))
        return frame.finish(FailedCallCode("CryptCreateHash"));
    // Zeroed fields are the starting state hashData expects: marker not checked, no payment,
    // nothing held back.
    HashRecord record{};
    record.owner = hProv;
    record.subProvider = provider.subProvider;
    record.subHash = subHash;
    record.algId = Algid;
    HCRYPTHASH handle = 0;
    if (int rc = CryptHash_Create(&record, &handle); rc != 0) {
        TraceFailedCall("CryptHash_Create", static_cast<DWORD>(rc));
        // No record refers to the new hash, so it has to be destroyed here or it would stay in the
        // sub-provider.
        CryptDestroyHash(subHash);
        return frame.finish(NTE_FAIL);
    }
    *phHash = handle;
    TraceOutputF("*phHash=%lu", AsUlong(handle));
    return frame.finish(0);
}

// The hash mutex is held from the locked read to the write-back. Two threads feeding the same hash
// thus take turns, and neither works on an outdated buffer pointer or length.
ZORVAK_CSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags)
{
    EntryFrame frame("CPHashData");
    if (TraceEnabled()) {
        traceHashArguments(hProv, hHash);
        TracePointerArgument("pbData", pbData);
        TraceArgumentF("cbDataLen=%lu", static_cast<unsigned long>(cbDataLen));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
        if (pbData)
            TraceArgumentBytes("pbData[]", pbData, cbDataLen);
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    // Zero bytes succeed at once, before pbData and hHash are looked at; a null pbData is an error
    // only with a length above 0.
    if (cbDataLen == 0)
        return frame.finish(0);
    if (!pbData)
        return frame.finish(CODE_E_POINTER);
    HashRecord record{};
    if (int rc = CryptHash_ReadLocked(hHash, hProv, &record); rc != 0) {
        TraceFailedCall("CryptHash_ReadLocked", static_cast<DWORD>(rc));
        return frame.finish(NTE_BAD_HASH);
    }
    DWORD rc = hashData(record, pbData, cbDataLen, dwFlags);
    // The record goes back in every case: its held-back data may have moved.
    if (CryptHash_ReplaceLocked(hHash, &record) != 0) {
        TraceFailedCall("CryptHash_ReplaceLocked", RECORD_WRITE_FAILED);
        // An error from hashing is kept; the failed write-back shows in the result only if the
        // hashing itself succeeded.
        if (rc == 0)
            rc = NTE_FAIL;
    }
    return frame.finish(rc);
}

ZORVAK_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData,
                                      LPDWORD pdwDataLen, DWORD dwFlags)
{
    EntryFrame frame("CPGetHashParam");
    if (TraceEnabled()) {
        traceHashArguments(hProv, hHash);
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TracePointerArgument("pbData", pbData);
        TraceLengthArgument("pdwDataLen", pdwDataLen);
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    DWORD bufferLength = TakeBufferLength(pdwDataLen);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hHash == 0)
        return frame.finish(CODE_E_HANDLE);
    if (!pdwDataLen)
        return frame.finish(CODE_E_POINTER);
    HashRecord record{};
    if (DWORD rc = ReadHash(hHash, hProv, &record); rc != 0)
        return frame.finish(rc);
    // The data of a payment hash is held in the record and not fully fed to the sub-provider,
    // whose value would therefore not match it. Other parameters are still answered.
    if (dwParam == HP_HASHVAL && record.isPayment) {
        TraceFailedCall("CryptGetHashParam", ERROR_INVALID_FUNCTION);
        return frame.finish(ERROR_INVALID_FUNCTION);
    }
    // The sub-provider works on a local length, so the caller's *pdwDataLen is not changed by the
    // call itself; FinishSubParamQuery receives both.
    DWORD length = bufferLength;
    BOOL ok = CryptGetHashParam(record.subHash, dwParam, pbData, &length, dwFlags);
    return frame.finish(FinishSubParamQuery(ok, "CryptGetHashParam", length, pdwDataLen, pbData));
}

ZORVAK_CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags)
{
    EntryFrame frame("CPSetHashParam");
    if (TraceEnabled()) {
        traceHashArguments(hProv, hHash);
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TracePointerArgument("pbData", pbData);
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
        // The interface passes no length with the hash value, so the number of bytes to trace has
        // to be asked from the hash. This runs before the handles are checked; a bad one gives
        // size 0 and the "?" line.
        if (pbData && dwParam == HP_HASHVAL) {
            DWORD size = hashSizeOf(hProv, hHash);
            if (size)
                TraceArgumentBytes("pbData[]", pbData, size);
            else
                TraceArgument("pbData[]=?");
        }
    }
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hHash == 0)
        return frame.finish(CODE_E_HANDLE);
    if (!pbData)
        return frame.finish(CODE_E_POINTER);
    HashRecord record{};
    if (DWORD rc = ReadHash(hHash, hProv, &record); rc != 0)
        return frame.finish(rc);
    // A value set from outside would bypass the held-back payment data, so it is refused just as
    // reading it is.
    if (dwParam == HP_HASHVAL && record.isPayment) {
        TraceFailedCall("CryptSetHashParam", ERROR_INVALID_FUNCTION);
        return frame.finish(ERROR_INVALID_FUNCTION);
    }
    if (!CryptSetHashParam(record.subHash, dwParam, pbData, dwFlags))
        return frame.finish(FailedCallCode("CryptSetHashParam"));
    return frame.finish(0);
}

// Destroys the sub-provider's hash first and the record second. If the first step fails, the
// record is still there and the handle stays usable for another try.
ZORVAK_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    EntryFrame frame("CPDestroyHash");
    if (TraceEnabled())
        traceHashArguments(hProv, hHash);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    HashRecord record{};
    if (DWORD rc = ReadHash(hHash, hProv, &record); rc != 0)
        return frame.finish(rc);
    if (!CryptDestroyHash(record.subHash))
        return frame.finish(FailedCallCode("CryptDestroyHash"));
    // The record was read without keeping the lock, so the release looks up the handle and checks
    // the owner again under the mutex before it frees the payment data.
    if (int rc = CryptHash_Release(hHash, hProv); rc != 0) {
        TraceFailedCall("CryptHash_Release", static_cast<DWORD>(rc));
        return frame.finish(static_cast<DWORD>(rc));
    }
    return frame.finish(0);
}
