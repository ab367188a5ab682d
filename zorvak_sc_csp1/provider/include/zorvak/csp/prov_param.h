// The provider's private parameter ids of CryptGetProvParam and CryptSetProvParam and the
// records they carry.
#pragma once

#include "win/types.h"

enum ZorProvParam : win::DWORD {
    PP_CA_MODULUS = 1001,
    PP_CA_PUB_EXP = 1002,
    PP_GET_CERTIFICATE = 1003,
    PP_CARD_DATA = 1004,
    PP_CHANGE_PIN = 1005,
    PP_CARD_STILL_PRESENT = 1006,
    PP_CERTIFICATE_STATUS = 1007,
    PP_CERTIFICATE_STATUS_WITH_CERTIFICATE = 1008,
    PP_CERTIFICATE_FOR_CARD_ID = 1009,
    PP_GET_EXTENDED_ERROR = 1010,
    PP_SUPPRESS_HTML_ERRORS = 1011,
    PP_ANONYMOUS_GETCERT = 1012,
    PP_RESERVED_2001 = 2001,
};

/// Sizes of the records of 1008 and of 1009/1012 (CertificateResult).
inline constexpr win::DWORD CERTIFICATE_STATUS_RECORD_SIZE = 8204;
inline constexpr win::DWORD CERTIFICATE_RESULT_SIZE = 8344;

/// CertificateResult, little-endian, 8344 bytes: 13 reserved bytes, the DER certificate (8192),
/// 3 bytes of padding, its length (u32), the status (i32) and a 128-byte message.
struct CertificateResultOffsets {
    static constexpr win::DWORD certificate = 13;
    static constexpr win::DWORD length = 8208;
    static constexpr win::DWORD status = 8212;
    static constexpr win::DWORD message = 8216;
};

/// A new zero-filled CertificateResult (malloc'ed, freed by the caller) with the certificate
/// (status 0 only), the status and its message. 0, NTE_BAD_LEN or NTE_NO_MEMORY.
win::DWORD BuildCertificateResult(const win::BYTE* certificate, win::DWORD length, win::LONG status,
                                  win::BYTE** record, win::DWORD* size);
