// PC/SC in the Windows shape (winscard), over pcsc-lite.
//
// Everything the suite sees has the Windows widths and values: DWORD and LONG are 32-bit,
// SCARDCONTEXT and SCARDHANDLE are ULONG_PTR, SCARD_READERSTATE carries a 36-byte ATR buffer,
// SCARD_IO_REQUEST is two DWORDs, card states of SCardStatus are the Windows numbers
// (SCARD_ABSENT 1 ... SCARD_SPECIFIC 6) and SCARD_PROTOCOL_RAW is 0x10000. Results are the
// SCARD_ codes of win/errors.h (and a few Win32 codes where Windows gives them).
//
// Rules kept from Windows:
//  - outputs of variable size (multi-strings of reader and card names, the ATR, attributes,
//    provider names) follow one rule: a null buffer asks for the size (success, size written);
//    a size of SCARD_AUTOALLOCATE makes the call allocate the buffer and store its address
//    through the buffer argument (free it with SCardFreeMemory); a buffer that is too small
//    gives SCARD_E_INSUFFICIENT_BUFFER with the size needed written back. Sizes are counted
//    in characters (terminators included) or bytes.
//  - "A" forms take and give names in the ANSI code page (Windows-1252), "W" forms in UTF-16.
//  - a null context is accepted by SCardListReaders and the card-type database functions.
//  - a reader name that the service does not know makes SCardGetStatusChange and
//    SCardLocateCards fail with SCARD_E_UNKNOWN_READER; the name "\\?PnP?\Notification"
//    (SCARD_PNP_NOTIFICATION_A/W) watches readers coming and going, its event state carrying
//    the number of readers in the high word.
//  - control codes are built with SCARD_CTL_CODE as the Linux service defines it
//    (0x42000000 + code), so SCARD_CTL_CODE(3400) is 0x42000D48.
//
// The card-type database lives in the registry as Windows keeps it:
//   <root>\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card name>
//     "ATR" REG_BINARY, "ATRMask" REG_BINARY (when a mask was given),
//     "Primary Provider" REG_BINARY (GUID), "Supported Interfaces" REG_BINARY (GUIDs),
//     "Crypto Provider" REG_SZ, "Smart Card Key Storage Provider" REG_SZ, "80000001" REG_SZ.
// <root> is HKEY_LOCAL_MACHINE for a null context and a context of SCARD_SCOPE_SYSTEM, and
// HKEY_CURRENT_USER for a context of SCARD_SCOPE_USER; look-ups through a user context
// search HKEY_CURRENT_USER first, then HKEY_LOCAL_MACHINE.
#pragma once

#include "win/errors.h"
#include "win/types.h"

namespace win {


using SCARDCONTEXT = ULONG_PTR;
using PSCARDCONTEXT = SCARDCONTEXT*;
using LPSCARDCONTEXT = SCARDCONTEXT*;
using SCARDHANDLE = ULONG_PTR;
using PSCARDHANDLE = SCARDHANDLE*;
using LPSCARDHANDLE = SCARDHANDLE*;
using LPCBYTE = const BYTE*;

// ---- sizes and special values ---------------------------------------------------------------
inline constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFF;
inline constexpr DWORD SCARD_ATR_LENGTH = 33;
inline constexpr DWORD MAXIMUM_SMARTCARD_READERS = 10;

// ---- scopes, share modes, dispositions ------------------------------------------------------
inline constexpr DWORD SCARD_SCOPE_USER = 0;
inline constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
inline constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

inline constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr DWORD SCARD_SHARE_SHARED = 2;
inline constexpr DWORD SCARD_SHARE_DIRECT = 3;

inline constexpr DWORD SCARD_LEAVE_CARD = 0;
inline constexpr DWORD SCARD_RESET_CARD = 1;
inline constexpr DWORD SCARD_UNPOWER_CARD = 2;
inline constexpr DWORD SCARD_EJECT_CARD = 3;

// ---- protocols --------------------------------------------------------------------------------
inline constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0x00000000;
inline constexpr DWORD SCARD_PROTOCOL_T0 = 0x00000001;
inline constexpr DWORD SCARD_PROTOCOL_T1 = 0x00000002;
inline constexpr DWORD SCARD_PROTOCOL_RAW = 0x00010000;
inline constexpr DWORD SCARD_PROTOCOL_Tx = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
inline constexpr DWORD SCARD_PROTOCOL_DEFAULT = 0x80000000;
inline constexpr DWORD SCARD_PROTOCOL_OPTIMAL = 0x00000000;

// ---- card states of SCardStatus (numbers, not flags) --------------------------------------------
inline constexpr DWORD SCARD_UNKNOWN = 0;
inline constexpr DWORD SCARD_ABSENT = 1;
inline constexpr DWORD SCARD_PRESENT = 2;
inline constexpr DWORD SCARD_SWALLOWED = 3;
inline constexpr DWORD SCARD_POWERED = 4;
inline constexpr DWORD SCARD_NEGOTIABLE = 5;
inline constexpr DWORD SCARD_SPECIFIC = 6;

// ---- reader state flags of SCardGetStatusChange / SCardLocateCards -------------------------------
inline constexpr DWORD SCARD_STATE_UNAWARE = 0x00000000;
inline constexpr DWORD SCARD_STATE_IGNORE = 0x00000001;
inline constexpr DWORD SCARD_STATE_CHANGED = 0x00000002;
inline constexpr DWORD SCARD_STATE_UNKNOWN = 0x00000004;
inline constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x00000008;
inline constexpr DWORD SCARD_STATE_EMPTY = 0x00000010;
inline constexpr DWORD SCARD_STATE_PRESENT = 0x00000020;
inline constexpr DWORD SCARD_STATE_ATRMATCH = 0x00000040;
inline constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x00000080;
inline constexpr DWORD SCARD_STATE_INUSE = 0x00000100;
inline constexpr DWORD SCARD_STATE_MUTE = 0x00000200;
inline constexpr DWORD SCARD_STATE_UNPOWERED = 0x00000400;

// ---- reader groups and the plug-and-play pseudo reader (multi-strings: one more NUL) ------------
inline constexpr char SCARD_ALL_READERS_A[] = "SCard$AllReaders\0";
inline constexpr char SCARD_DEFAULT_READERS_A[] = "SCard$DefaultReaders\0";
inline constexpr char SCARD_LOCAL_READERS_A[] = "SCard$LocalReaders\0";
inline constexpr char SCARD_SYSTEM_READERS_A[] = "SCard$SystemReaders\0";
inline constexpr WCHAR SCARD_ALL_READERS_W[] = u"SCard$AllReaders\0";
inline constexpr WCHAR SCARD_DEFAULT_READERS_W[] = u"SCard$DefaultReaders\0";
inline constexpr WCHAR SCARD_LOCAL_READERS_W[] = u"SCard$LocalReaders\0";
inline constexpr WCHAR SCARD_SYSTEM_READERS_W[] = u"SCard$SystemReaders\0";
inline constexpr char SCARD_PNP_NOTIFICATION_A[] = "\\\\?PnP?\\Notification";
inline constexpr WCHAR SCARD_PNP_NOTIFICATION_W[] = u"\\\\?PnP?\\Notification";

// ---- provider kinds of the card-type database ---------------------------------------------------
inline constexpr DWORD SCARD_PROVIDER_PRIMARY = 1;
inline constexpr DWORD SCARD_PROVIDER_CSP = 2;
inline constexpr DWORD SCARD_PROVIDER_KSP = 3;
inline constexpr DWORD SCARD_PROVIDER_CARD_MODULE = 0x80000001;

// ---- structures ---------------------------------------------------------------------------------
struct SCARD_READERSTATEA {
    LPCSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
};
using PSCARD_READERSTATEA = SCARD_READERSTATEA*;
using LPSCARD_READERSTATEA = SCARD_READERSTATEA*;

struct SCARD_READERSTATEW {
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
};
using PSCARD_READERSTATEW = SCARD_READERSTATEW*;
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;

struct SCARD_IO_REQUEST {
    DWORD dwProtocol;
    DWORD cbPciLength; // the structure and any protocol data following it
};
using PSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPCSCARD_IO_REQUEST = const SCARD_IO_REQUEST*;

inline constexpr SCARD_IO_REQUEST g_rgSCardT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST g_rgSCardT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST g_rgSCardRawPci{SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
inline constexpr LPCSCARD_IO_REQUEST SCARD_PCI_T0 = &g_rgSCardT0Pci;
inline constexpr LPCSCARD_IO_REQUEST SCARD_PCI_T1 = &g_rgSCardT1Pci;
inline constexpr LPCSCARD_IO_REQUEST SCARD_PCI_RAW = &g_rgSCardRawPci;

// ---- control codes ----------------------------------------------------------------------------
/// The reader control code of a function number, as the Linux smart-card service builds it.
inline constexpr DWORD SCARD_CTL_CODE(DWORD code) { return 0x42000000u + code; }
/// PC/SC part 10 feature list (TLVs: tag, length 4, control code big-endian).
inline constexpr DWORD CM_IOCTL_GET_FEATURE_REQUEST = SCARD_CTL_CODE(3400);
/// The CCID reader escape.
inline constexpr DWORD IOCTL_CCID_ESCAPE = SCARD_CTL_CODE(3500);
// PC/SC part 10 feature tags.
inline constexpr BYTE FEATURE_VERIFY_PIN_START = 0x01;
inline constexpr BYTE FEATURE_VERIFY_PIN_FINISH = 0x02;
inline constexpr BYTE FEATURE_MODIFY_PIN_START = 0x03;
inline constexpr BYTE FEATURE_MODIFY_PIN_FINISH = 0x04;
inline constexpr BYTE FEATURE_GET_KEY_PRESSED = 0x05;
inline constexpr BYTE FEATURE_VERIFY_PIN_DIRECT = 0x06;
inline constexpr BYTE FEATURE_MODIFY_PIN_DIRECT = 0x07;
inline constexpr BYTE FEATURE_IFD_PIN_PROPERTIES = 0x0A;
inline constexpr BYTE FEATURE_GET_TLV_PROPERTIES = 0x12;
inline constexpr BYTE FEATURE_CCID_ESC_COMMAND = 0x13;

// ---- reader attributes (SCardGetAttrib) ----------------------------------------------------------
inline constexpr DWORD SCARD_CLASS_VENDOR_INFO = 1;
inline constexpr DWORD SCARD_CLASS_COMMUNICATIONS = 2;
inline constexpr DWORD SCARD_CLASS_PROTOCOL = 3;
inline constexpr DWORD SCARD_CLASS_POWER_MGMT = 4;
inline constexpr DWORD SCARD_CLASS_SECURITY = 5;
inline constexpr DWORD SCARD_CLASS_MECHANICAL = 6;
inline constexpr DWORD SCARD_CLASS_VENDOR_DEFINED = 7;
inline constexpr DWORD SCARD_CLASS_IFD_PROTOCOL = 8;
inline constexpr DWORD SCARD_CLASS_ICC_STATE = 9;
inline constexpr DWORD SCARD_CLASS_SYSTEM = 0x7FFF;
inline constexpr DWORD SCARD_ATTR_VALUE(DWORD cls, DWORD tag) { return (cls << 16) | tag; }
inline constexpr DWORD SCARD_ATTR_VENDOR_NAME = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100);
inline constexpr DWORD SCARD_ATTR_VENDOR_IFD_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101);
inline constexpr DWORD SCARD_ATTR_VENDOR_IFD_VERSION = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102);
inline constexpr DWORD SCARD_ATTR_VENDOR_IFD_SERIAL_NO = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103);
inline constexpr DWORD SCARD_ATTR_CHANNEL_ID = SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110);
inline constexpr DWORD SCARD_ATTR_MAX_IFSD = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122);
inline constexpr DWORD SCARD_ATTR_ICC_PRESENCE = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300);
inline constexpr DWORD SCARD_ATTR_ICC_INTERFACE_STATUS = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301);
inline constexpr DWORD SCARD_ATTR_CURRENT_IO_STATE = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302);
inline constexpr DWORD SCARD_ATTR_ATR_STRING = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303);
inline constexpr DWORD SCARD_ATTR_ICC_TYPE_PER_ATR = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304);
inline constexpr DWORD SCARD_ATTR_CURRENT_PROTOCOL_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201);
inline constexpr DWORD SCARD_ATTR_DEVICE_UNIT = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001);
inline constexpr DWORD SCARD_ATTR_DEVICE_IN_USE = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002);
inline constexpr DWORD SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003);
inline constexpr DWORD SCARD_ATTR_DEVICE_SYSTEM_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0004);
inline constexpr DWORD SCARD_ATTR_DEVICE_FRIENDLY_NAME_W = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005);
inline constexpr DWORD SCARD_ATTR_DEVICE_SYSTEM_NAME_W = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0006);

// ---- resource manager context -------------------------------------------------------------------
LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardIsValidContext(SCARDCONTEXT hContext);
/// Frees what a call with SCARD_AUTOALLOCATE allocated.
LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);
/// Ends a pending SCardGetStatusChange of the context with SCARD_E_CANCELLED.
LONG SCardCancel(SCARDCONTEXT hContext);

// ---- readers ------------------------------------------------------------------------------------
/// mszGroups: null or a multi-string of groups; "SCard$AllReaders", "SCard$DefaultReaders",
/// "SCard$LocalReaders" and "SCard$SystemReaders" hold every reader, other groups none
/// (SCARD_E_NO_READERS_AVAILABLE). No reader gives SCARD_E_NO_READERS_AVAILABLE.
LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders);
LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders);

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                           DWORD cReaders);
LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                           DWORD cReaders);

// ---- cards --------------------------------------------------------------------------------------
LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);

/// Reader names (a multi-string), state (SCARD_ABSENT ... SCARD_SPECIFIC), active protocol and
/// ATR of a connected card. Every output may be null.
LONG SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);

/// pcbRecvLength: in, the buffer's size; out, the bytes received.
LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned);
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);

// ---- card-type database -------------------------------------------------------------------------
/// Introduces a card type: its ATR (2 to 33 bytes) and, optionally, a mask of the same length
/// and the primary provider and interfaces. ERROR_ALREADY_EXISTS when the name is taken (the
/// existing entry is left as it is). Card names may not contain a backslash.
LONG SCardIntroduceCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen);
LONG SCardIntroduceCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen);
/// SCARD_PROVIDER_PRIMARY takes the provider's GUID as text ("{xxxxxxxx-xxxx-...}"), the
/// others a provider name. SCARD_E_UNKNOWN_CARD for a name that was not introduced.
LONG SCardSetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId,
                                   LPCSTR szProvider);
LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                   LPCWSTR szProvider);
/// SCARD_E_UNKNOWN_CARD for an unknown name, ERROR_FILE_NOT_FOUND when the card type has no
/// provider of that kind.
LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId, LPSTR szProvider,
                                   LPDWORD pcchProvider);
LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                   LPWSTR szProvider, LPDWORD pcchProvider);
LONG SCardForgetCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName);
LONG SCardForgetCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName);
/// The names of the card types whose ATR and mask match pbAtr (all card types when null) and
/// that support every interface given.
LONG SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     LPSTR mszCards, LPDWORD pcchCards);
LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     LPWSTR mszCards, LPDWORD pcchCards);
/// Reads the current state of every reader given (as SCardGetStatusChange does with time-out
/// 0) and adds SCARD_STATE_ATRMATCH where the card's ATR matches one of the named card types
/// (ATR and mask). SCARD_STATE_CHANGED is set where the state differs from dwCurrentState.
/// SCARD_E_UNKNOWN_CARD when a name of mszCards is not in the database.
LONG SCardLocateCardsA(SCARDCONTEXT hContext, LPCSTR mszCards, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards, LPSCARD_READERSTATEW rgReaderStates,
                       DWORD cReaders);

} // namespace win
