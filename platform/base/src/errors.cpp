/*
 * Keeps a last-error code for each thread and turns error codes into English text. A single
 * read-only table feeds systemMessage(), which FormatMessageA() calls to fill either the caller's
 * buffer or a block it allocates and the caller releases with LocalFree(). An empty string from
 * the lookup means an unknown code, and FormatMessageA() turns it into a return of 0 with the last
 * error set. The last error has to be read on the thread that failed, before another call on that
 * thread replaces it.
 */
#include "win/errors.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace win {

namespace {

// Thread-local, so a failure on one thread never overwrites the code another thread is about to
// read. Every thread starts with ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Set by FormatMessageA() when the table has no text for the requested code.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// The table lives inside a function so that it is built on first use, which also works when
// another file's static initializer asks for a message. C++ makes that first construction
// thread-safe, and since the map is const afterwards, lookups need no lock.
const std::unordered_map<DWORD, const char*>& messages()
{
    // Texts carry no line ending; FormatMessageA() adds it. No entry may have an empty text,
    // because callers take an empty result for an unknown code. Should two constants share a
    // value, the map keeps the first entry and silently drops the later one.
    static const std::unordered_map<DWORD, const char*> table = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
        {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {ERROR_NO_MORE_FILES, "There are no more files."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "The pipe has been ended."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
        {ERROR_BUSY, "The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
        {ERROR_MORE_DATA, "More data is available."},
        {WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
        {ERROR_INVALID_FLAGS, "Invalid flags."},
        {ERROR_BADDB, "The configuration registry database is corrupt."},
        {ERROR_BADKEY, "The configuration registry key is invalid."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_KEY_HAS_CHILDREN,
         "Cannot create a symbolic link in a registry key that already has subkeys or values."},
        {ERROR_NO_UNICODE_TRANSLATION,
         "No mapping for the Unicode character exists in the target multi-byte code page."},
        {ERROR_NOT_FOUND, "Element not found."},
        {ERROR_CANCELLED, "The operation was canceled by the user."},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
        {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."},
        {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
        {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
        {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
        {NTE_BAD_UID, "Bad UID."},
        {NTE_BAD_HASH, "Bad Hash."},
        {NTE_BAD_KEY, "Bad Key."},
        {NTE_BAD_LEN, "Bad Length."},
        {NTE_BAD_DATA, "Bad Data."},
        {NTE_BAD_SIGNATURE, "Invalid Signature."},
        {NTE_BAD_VER, "Bad Version of provider."},
        {NTE_BAD_ALGID, "Invalid algorithm specified."},
        {NTE_BAD_FLAGS, "Invalid flags specified."},
        {NTE_BAD_TYPE, "Invalid type specified."},
        {NTE_BAD_KEY_STATE, "Key not valid for use in specified state."},
        {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state."},
        {NTE_NO_KEY, "Key does not exist."},
        {NTE_NO_MEMORY, "Insufficient memory available for the operation."},
        {NTE_EXISTS, "Object already exists."},
        {NTE_PERM, "Access denied."},
        {NTE_NOT_FOUND, "Object was not found."},
        {NTE_BAD_PROVIDER, "Invalid provider specified."},
        {NTE_BAD_PROV_TYPE, "Invalid provider type specified."},
        {NTE_BAD_PUBLIC_KEY, "Provider's public key is invalid."},
        {NTE_BAD_KEYSET, "Keyset does not exist"},
        {NTE_PROV_TYPE_NOT_DEF, "Provider type not defined."},
        {NTE_KEYSET_NOT_DEF, "The keyset is not defined."},
        {NTE_PROVIDER_DLL_FAIL, "Provider DLL failed to initialize correctly."},
        {NTE_PROV_DLL_NOT_FOUND, "Provider DLL could not be found."},
        {NTE_BAD_KEYSET_PARAM, "The Keyset parameter is invalid."},
        {NTE_FAIL, "An internal error occurred."},
        {NTE_SYS_ERR, "A base error occurred."},
        {NTE_SILENT_CONTEXT, "Provider could not perform the action since the context was acquired as silent."},
        {NTE_BUFFER_TOO_SMALL, "The buffer supplied to a function was too small."},
        {NTE_NOT_SUPPORTED, "The requested operation is not supported."},
        {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
        {CRYPT_E_EXISTS, "The object or property already exists."},
        {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
        {CRYPT_E_REVOKED, "The certificate is revoked."},
        {TRUST_E_NOSIGNATURE, "No signature was present in the subject."},
        {TRUST_E_SUBJECT_NOT_TRUSTED, "The subject is not trusted for the specified action."},
        {TRUST_E_BAD_DIGEST, "The digital signature of the object did not verify."},
        {CERT_E_EXPIRED,
         "A required certificate is not within its validity period when verifying against the current system "
         "clock or the timestamp in the signed file."},
        {CERT_E_UNTRUSTEDROOT,
         "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
         "provider."},
        {CERT_E_CHAINING, "A certificate chain could not be built to a trusted root authority."},
        {CERT_E_REVOKED, "A certificate was explicitly revoked by its issuer."},
        {CERT_E_CN_NO_MATCH, "The certificate's CN name does not match the passed value."},
        {SCARD_F_INTERNAL_ERROR, "An internal consistency check failed."},
        {SCARD_E_CANCELLED, "The action was cancelled by an SCardCancel request."},
        {SCARD_E_INVALID_HANDLE, "The supplied handle was invalid."},
        {SCARD_E_INVALID_PARAMETER, "One or more of the supplied parameters could not be properly interpreted."},
        {SCARD_E_NO_MEMORY, "Not enough memory available to complete this command."},
        {SCARD_E_INSUFFICIENT_BUFFER, "The data buffer to receive returned data is too small for the returned data."},
        {SCARD_E_UNKNOWN_READER, "The specified reader name is not recognized."},
        {SCARD_E_TIMEOUT, "The user-specified timeout value has expired."},
        {SCARD_E_SHARING_VIOLATION, "The smart card cannot be accessed because of other connections outstanding."},
        {SCARD_E_NO_SMARTCARD, "The operation requires a Smart Card, but no Smart Card is currently in the device."},
        {SCARD_E_UNKNOWN_CARD, "The specified smart card name is not recognized."},
        {SCARD_E_PROTO_MISMATCH,
         "The requested protocols are incompatible with the protocol currently in use with the smart card."},
        {SCARD_E_NOT_READY, "The reader or smart card is not ready to accept commands."},
        {SCARD_F_COMM_ERROR, "An internal communications error has been detected."},
        {SCARD_E_READER_UNAVAILABLE, "The specified reader is not currently available for use."},
        {SCARD_E_NO_SERVICE, "The Smart Card Resource Manager is not running."},
        {SCARD_E_SERVICE_STOPPED, "The Smart Card Resource Manager has shut down."},
        {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
        {SCARD_W_UNRESPONSIVE_CARD, "The smart card is not responding to a reset."},
        {SCARD_W_UNPOWERED_CARD,
         "Power has been removed from the smart card, so that further communication is not possible."},
        {SCARD_W_RESET_CARD, "The smart card has been reset, so any shared state information is invalid."},
        {SCARD_W_REMOVED_CARD,
         "The smart card has been removed, so that further communication is not possible."},
        {SCARD_W_WRONG_CHV, "The card cannot be accessed because the wrong PIN was presented."},
        {SCARD_W_CHV_BLOCKED,
         "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
        {SCARD_W_CANCELLED_BY_USER, "The action was cancelled by the user."},
    };
    return table;
}

} // namespace

// Reading does not clear the code, so it can be read repeatedly and stays until the next
// SetLastError() on this thread.
DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

// Looks the code up as given first, so an entry for a full HRESULT wins over the unwrapping below.
// Returns an empty string for an unknown code and leaves the last error alone.
std::string systemMessage(DWORD code)
{
    auto it = messages().find(code);
    if (it == messages().end()) {
        // HRESULTs that wrap a Win32 code carry the Win32 text.
        if ((code & 0xFFFF0000u) == 0x80070000u) {
            // The low 16 bits are the Win32 code: 0x80070005 is not in the table itself, but its
            // low part 5 finds "Access is denied.". An HRESULT with any other upper half is not
            // unwrapped, since its low bits are not a Win32 code.
            auto inner = messages().find(code & 0xFFFFu);
            if (inner != messages().end())
                return inner->second;
        }
        return {};
    }
    return it->second;
}

// Returns the number of characters written without the terminating NUL, or 0 with the last error
// set. The source, language and insert arguments are ignored, and so are flags other than the two
// tested here. Success leaves the last error as it was, so callers should judge by the return
// value.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*)
{
    // Only texts from the system table can be produced. `buffer` is needed in both modes, because
    // in allocate mode it is the place that receives the pointer.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = systemMessage(messageId);
    if (text.empty()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The line ending is added before any size is computed, so both the space check and the
    // returned length include it.
    text += "\r\n";
    // In this mode `buffer` is really the address of the caller's char*, cast to LPSTR, and `size`
    // plays no part. The caller's pointer is written only after the allocation succeeded, so on
    // failure it keeps its old value.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Must stay malloc, because LocalFree() releases the block with free().
        auto* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        *reinterpret_cast<char**>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    // The text is never truncated: it fits whole with its NUL or nothing is written. "Access is
    // denied." is 17 characters, 19 with the line ending, so it needs a `size` of at least 20 and
    // returns 19.
    if (size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// For blocks handed out by FormatMessageA() or otherwise obtained from malloc. Null is accepted,
// as free() ignores it. The result is always null, which is how the Windows function reports
// success.
void* LocalFree(void* memory)
{
    std::free(memory);
    return nullptr;
}

} // namespace win
