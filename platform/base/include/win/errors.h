// Win32, HRESULT, NTE_ and SCARD_ codes the suite uses, the thread's last error and
// message texts for them.
#pragma once

#include <string>

#include "win/types.h"

namespace win {

// ---- Win32 error codes -------------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
// Same value as ERROR_SUCCESS, so the two are interchangeable in comparisons.
inline constexpr DWORD NO_ERROR = 0;
// The Win32 codes are small positive numbers, unlike the HRESULT style codes further down, which
// have the top bit set. They are mostly but not strictly ascending (267 stands before 206, 1114
// before 1113), so search by value before adding one.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_ENVIRONMENT = 10;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_ACCESS = 12;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// A second out-of-memory code beside ERROR_NOT_ENOUGH_MEMORY (8). E_OUTOFMEMORY is built from this
// one: 14 is 0x0E, giving 0x8007000E.
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
// By Win32 convention this is how a directory search ends normally, not a failure to report.
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
// A pipe reader usually meets this when the other side has closed its end, so it often means end
// of data.
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// The usual Win32 answer to a buffer that is too small; CryptoAPI functions use ERROR_MORE_DATA
// (234) for the same situation, so size-then-fetch code must check for the code of the function it
// calls.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
// Can accompany success: on Windows, creating a named object that exists returns a valid handle
// and sets this as last error, so the handle alone does not tell who created it.
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
// Separates a missing variable from an empty one, because the Win32 query returns length 0 for
// both.
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// Result of a wait that ran out of time, although it has an ordinary error number. It differs from
// ERROR_SEM_TIMEOUT (121), ERROR_TIMEOUT (1460) and SCARD_E_TIMEOUT, so a test for one does not
// catch the others.
inline constexpr DWORD WAIT_TIMEOUT = 258;
// The normal end of an enumeration by index; a loop should stop on it and treat other codes as
// failures.
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
// Reported when a client connected before the server began to wait; the pipe is usable, so this
// counts as a connection.
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
// The overlapped operation is still running when its result is asked for without waiting, whereas
// ERROR_IO_PENDING (997) reports that it was started. In both cases buffer and OVERLAPPED
// structure must stay alive.
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_SUCH_USER = 1317;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
// The 12000 range belongs to the Internet functions. The numbers still fit in 16 bits, so
// HRESULT_FROM_WIN32 keeps them whole: 12002 is 0x2EE2 and becomes 0x80072EE2.
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;

// ---- waits ----------------------------------------------------------------------------------
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// A wait that ends this way has still given the caller the mutex, whose previous owner ended
// without releasing it. The caller must release it and should doubt the data it protects. The
// value equals ERROR_WAIT_NO_CHILDREN (128), so wait results and error codes must not be mixed.
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
// Says only that the wait itself failed; the reason is in the thread's last error.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// ---- HRESULT ---------------------------------------------------------------------------------
inline constexpr HRESULT S_OK = 0;
// A success code, because it is not negative. Comparing with S_OK treats it as a failure, while
// SUCCEEDED accepts it.
inline constexpr HRESULT S_FALSE = 1;
// The literal does not fit a signed 32-bit value, so the cast is needed to keep the bit pattern;
// the result is negative, which is what FAILED tests.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
// This and the next three are Win32 codes in HRESULT form, equal to what HRESULT_FROM_WIN32 gives
// for 5, 6, 14 and 87.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

// Tests the sign, which is the top bit of the code. Do not use it on plain Win32 codes:
// ERROR_ACCESS_DENIED is 5, not negative, and would pass as success.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Wraps a Win32 code as a failing HRESULT with facility 7, so 5 becomes 0x80070005. Code 0 stays
// S_OK.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD code)
{
    // Read as signed, a code with the top bit set is negative and passes through unchanged, so
    // SCARD_E_NO_SMARTCARD stays 0x8010000C and converting twice does no harm. The mask on the
    // other branch keeps only the low 16 bits of a larger positive code.
    return static_cast<LONG>(code) <= 0 ? static_cast<HRESULT>(code)
                                        : static_cast<HRESULT>((code & 0x0000FFFF) | (7u << 16) | 0x80000000u);
}
// Drops severity and facility, so it gives back a Win32 code only for facility 7 values.
// NTE_BAD_SIGNATURE (0x80090006) and E_HANDLE (0x80070006) both yield 6.
inline constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFF; }

// ---- CryptoAPI provider codes (NTE_) ---------------------------------------------------------
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
// These codes are unsigned DWORD values, as GetLastError returns them. Compared directly with zero
// they never look negative; passed to FAILED they convert to HRESULT and do.
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
// The usual answer when a new key container is requested under a name already taken, the
// counterpart of NTE_BAD_KEYSET for opening one that is not there.
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_DOUBLE_ENCRYPT = 0x80090012;
inline constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
// Commonly means that the named container does not exist yet, so callers often respond by creating
// it instead of giving up.
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_PROV_TYPE_ENTRY_BAD = 0x80090018;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001A;
inline constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
inline constexpr DWORD NTE_SIGNATURE_FILE_BAD = 0x8009001C;
inline constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_SYS_ERR = 0x80090021;
// The operation would have needed to show a window, but the context was opened as silent.
inline constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
inline constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023;
inline constexpr DWORD NTE_TEMPORARY_PROFILE = 0x80090024;
inline constexpr DWORD NTE_FIXEDPARAMETER = 0x80090025;
inline constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
inline constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr DWORD NTE_NO_MORE_ITEMS = 0x8009002A;

// ---- certificate and trust codes --------------------------------------------------------------
inline constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001;
// These codes share the 0x8009 prefix with the NTE_ codes, so the upper half alone does not tell
// the two families apart.
inline constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
inline constexpr DWORD CRYPT_E_UNEXPECTED_ENCODING = 0x80091005;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009100E;
// Usual end of a search or enumeration in a certificate store, so it is often an expected result.
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_SELF_SIGNED = 0x80092007;
inline constexpr DWORD CRYPT_E_DELETED_PREV = 0x80092008;
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009200A;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
inline constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr DWORD CRYPT_E_ASN1_ERROR = 0x80093100;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x80093102;
inline constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
inline constexpr DWORD CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
// The revocation source could not be reached, which leaves the certificate's state unknown;
// CRYPT_E_REVOKED is the definite answer.
inline constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
inline constexpr DWORD TRUST_E_PROVIDER_UNKNOWN = 0x800B0001;
inline constexpr DWORD TRUST_E_ACTION_UNKNOWN = 0x800B0002;
inline constexpr DWORD TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr DWORD TRUST_E_SUBJECT_NOT_TRUSTED = 0x800B0004;
inline constexpr DWORD TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_VALIDITYPERIODNESTING = 0x800B0102;
inline constexpr DWORD CERT_E_ROLE = 0x800B0103;
inline constexpr DWORD CERT_E_PATHLENCONST = 0x800B0104;
inline constexpr DWORD CERT_E_CRITICAL = 0x800B0105;
inline constexpr DWORD CERT_E_PURPOSE = 0x800B0106;
inline constexpr DWORD CERT_E_ISSUERCHAINING = 0x800B0107;
inline constexpr DWORD CERT_E_MALFORMED = 0x800B0108;
// The chain is complete but ends in a root that is not in the trusted store; adding that root
// removes this error without touching the signed file.
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD TRUST_E_FAIL = 0x800B010B;
inline constexpr DWORD CERT_E_REVOKED = 0x800B010C;
inline constexpr DWORD CERT_E_UNTRUSTEDTESTROOT = 0x800B010D;
inline constexpr DWORD CERT_E_REVOCATION_FAILURE = 0x800B010E;
inline constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
// The signed content no longer matches its digest. This and the next two lie under 0x8009, not
// 0x800B like the other TRUST_E_ codes, so a range check on 0x800B misses them.
inline constexpr DWORD TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr DWORD TRUST_E_NO_SIGNER_CERT = 0x80096002;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;

// ---- smart-card codes (SCARD_) ---------------------------------------------------------------
inline constexpr DWORD SCARD_S_SUCCESS = 0;
// Facility 16 with the top bit set. Smart-card functions return these codes directly, so the value
// to examine is the return value, not the last error.
inline constexpr DWORD SCARD_F_INTERNAL_ERROR = 0x80100001;
inline constexpr DWORD SCARD_E_CANCELLED = 0x80100002;
inline constexpr DWORD SCARD_E_INVALID_HANDLE = 0x80100003;
inline constexpr DWORD SCARD_E_INVALID_PARAMETER = 0x80100004;
inline constexpr DWORD SCARD_E_INVALID_TARGET = 0x80100005;
inline constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
inline constexpr DWORD SCARD_F_WAITED_TOO_LONG = 0x80100007;
inline constexpr DWORD SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
inline constexpr DWORD SCARD_E_UNKNOWN_READER = 0x80100009;
inline constexpr DWORD SCARD_E_TIMEOUT = 0x8010000A;
inline constexpr DWORD SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr DWORD SCARD_E_UNKNOWN_CARD = 0x8010000D;
inline constexpr DWORD SCARD_E_CANT_DISPOSE = 0x8010000E;
inline constexpr DWORD SCARD_E_PROTO_MISMATCH = 0x8010000F;
inline constexpr DWORD SCARD_E_NOT_READY = 0x80100010;
inline constexpr DWORD SCARD_E_INVALID_VALUE = 0x80100011;
inline constexpr DWORD SCARD_E_SYSTEM_CANCELLED = 0x80100012;
inline constexpr DWORD SCARD_F_COMM_ERROR = 0x80100013;
inline constexpr DWORD SCARD_F_UNKNOWN_ERROR = 0x80100014;
inline constexpr DWORD SCARD_E_INVALID_ATR = 0x80100015;
inline constexpr DWORD SCARD_E_NOT_TRANSACTED = 0x80100016;
inline constexpr DWORD SCARD_E_READER_UNAVAILABLE = 0x80100017;
inline constexpr DWORD SCARD_P_SHUTDOWN = 0x80100018;
inline constexpr DWORD SCARD_E_PCI_TOO_SMALL = 0x80100019;
inline constexpr DWORD SCARD_E_READER_UNSUPPORTED = 0x8010001A;
inline constexpr DWORD SCARD_E_DUPLICATE_READER = 0x8010001B;
inline constexpr DWORD SCARD_E_CARD_UNSUPPORTED = 0x8010001C;
inline constexpr DWORD SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr DWORD SCARD_E_SERVICE_STOPPED = 0x8010001E;
inline constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;
inline constexpr DWORD SCARD_E_ICC_INSTALLATION = 0x80100020;
inline constexpr DWORD SCARD_E_ICC_CREATEORDER = 0x80100021;
inline constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
inline constexpr DWORD SCARD_E_DIR_NOT_FOUND = 0x80100023;
inline constexpr DWORD SCARD_E_FILE_NOT_FOUND = 0x80100024;
inline constexpr DWORD SCARD_E_NO_DIR = 0x80100025;
inline constexpr DWORD SCARD_E_NO_FILE = 0x80100026;
inline constexpr DWORD SCARD_E_NO_ACCESS = 0x80100027;
inline constexpr DWORD SCARD_E_WRITE_TOO_MANY = 0x80100028;
inline constexpr DWORD SCARD_E_BAD_SEEK = 0x80100029;
inline constexpr DWORD SCARD_E_INVALID_CHV = 0x8010002A;
inline constexpr DWORD SCARD_E_UNKNOWN_RES_MNG = 0x8010002B;
inline constexpr DWORD SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;
inline constexpr DWORD SCARD_E_CERTIFICATE_UNAVAILABLE = 0x8010002D;
// The resource manager is working but no reader is attached, unlike SCARD_E_NO_SERVICE, where the
// manager itself is not running.
inline constexpr DWORD SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr DWORD SCARD_E_COMM_DATA_LOST = 0x8010002F;
inline constexpr DWORD SCARD_E_NO_KEY_CONTAINER = 0x80100030;
inline constexpr DWORD SCARD_E_SERVER_TOO_BUSY = 0x80100031;
// The W codes are called warnings, yet they have the top bit set and count as failures for FAILED.
// Numbering jumps here from 0x31 to 0x65.
inline constexpr DWORD SCARD_W_UNSUPPORTED_CARD = 0x80100065;
inline constexpr DWORD SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
inline constexpr DWORD SCARD_W_UNPOWERED_CARD = 0x80100067;
// Another user of the card reset it, so state such as a verified PIN is gone; the connection has
// to be re-established before further commands.
inline constexpr DWORD SCARD_W_RESET_CARD = 0x80100068;
inline constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
// The card rejected the PIN, while SCARD_W_CHV_BLOCKED means that no tries are left and asking
// again is pointless.
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_EOF = 0x8010006D;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;

// ---- the thread's last error -------------------------------------------------------------------
DWORD GetLastError();
// The value belongs to the calling thread, and later calls may overwrite it. Read it straight
// after the failing call, before any logging or cleanup.
void SetLastError(DWORD code);

// ---- message texts ----------------------------------------------------------------------------
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
// The flags are single bits from 0x100 upwards and combine with OR; for instance, with
// FORMAT_MESSAGE_FROM_SYSTEM this gives 0x1200.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// The low byte of the flags is a number, not a set of switches, which is why the flags begin above
// it.
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

/// FormatMessageA for FORMAT_MESSAGE_FROM_SYSTEM (with or without ALLOCATE_BUFFER; inserts are
/// never expanded). With ALLOCATE_BUFFER, `buffer` is really a `char**` and the text is freed
/// with LocalFree. Returns the number of characters written without the terminator, 0 with
/// ERROR_MR_MID_NOT_FOUND (317) as last error for an unknown code.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);
/// Frees a buffer that FormatMessageA allocated; returns nullptr.
void* LocalFree(void* memory);

/// The message text of a code without a trailing line break, or an empty text when unknown.
std::string systemMessage(DWORD code);

} // namespace win
