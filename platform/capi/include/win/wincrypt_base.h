// Basic CryptoAPI data types and constants: handles, algorithm identifiers, provider types and
// names, flags of the Crypt* calls, key and hash parameters, key blobs and the encoded-data
// blobs shared by the provider front end and the certificate functions.
#pragma once

#include "win/types.h"

namespace win {

// ---- handles ---------------------------------------------------------------------------------
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;

// ---- algorithm identifiers ---------------------------------------------------------------------
inline constexpr ALG_ID GET_ALG_CLASS(ALG_ID x) { return x & (7u << 13); }
// The type field fills bits 9 to 12, between the class in bits 13 to 15 and the sub-identifier in
// bits 0 to 8. The three extractors mask without shifting, so a result compares directly with the
// constants below. For CALG_AES_128, 0x660E, they give 0x6000 (ALG_CLASS_DATA_ENCRYPT), 0x0600
// (ALG_TYPE_BLOCK) and 0x000E (ALG_SID_AES_128).
inline constexpr ALG_ID GET_ALG_TYPE(ALG_ID x) { return x & (15u << 9); }
// A sub-identifier identifies an algorithm only together with its class and type: the value 1 is
// DES, RC4 and MD2 alike. Compare whole CALG_* values unless the class and type are already known.
inline constexpr ALG_ID GET_ALG_SID(ALG_ID x) { return x & 511u; }

inline constexpr ALG_ID ALG_CLASS_ANY = 0;
// Class values are stored already shifted, so they can be ORed straight into an identifier: 1 <<
// 13 is 0x2000.
inline constexpr ALG_ID ALG_CLASS_SIGNATURE = 1u << 13;
inline constexpr ALG_ID ALG_CLASS_MSG_ENCRYPT = 2u << 13;
inline constexpr ALG_ID ALG_CLASS_DATA_ENCRYPT = 3u << 13;
inline constexpr ALG_ID ALG_CLASS_HASH = 4u << 13;
inline constexpr ALG_ID ALG_CLASS_KEY_EXCHANGE = 5u << 13;
// Sets all three class bits, 0xE000, which is the very mask GET_ALG_CLASS applies. It matches no
// single class and no CALG_* constant carries it.
inline constexpr ALG_ID ALG_CLASS_ALL = 7u << 13;

// Hash identifiers use this zero type, so bits 9 to 12 of a value such as CALG_SHA1 are empty and
// the class alone marks it as a hash.
inline constexpr ALG_ID ALG_TYPE_ANY = 0;
inline constexpr ALG_ID ALG_TYPE_DSS = 1u << 9;
inline constexpr ALG_ID ALG_TYPE_RSA = 2u << 9;
inline constexpr ALG_ID ALG_TYPE_BLOCK = 3u << 9;
// Separates stream ciphers from block ciphers inside the same data encryption class:
// GET_ALG_TYPE(CALG_RC4) is 0x0800, while the AES and DES identifiers give 0x0600.
inline constexpr ALG_ID ALG_TYPE_STREAM = 4u << 9;
inline constexpr ALG_ID ALG_TYPE_DH = 5u << 9;
inline constexpr ALG_ID ALG_TYPE_SECURECHANNEL = 6u << 9;
inline constexpr ALG_ID ALG_TYPE_ECDH = 7u << 9;

inline constexpr ALG_ID ALG_SID_ANY = 0;
// RSA and DSS identifiers carry no sub-identifier. CALG_RSA_SIGN and CALG_RSA_KEYX therefore
// differ only in their class bits, 0x2000 against 0xA000.
inline constexpr ALG_ID ALG_SID_RSA_ANY = 0;
inline constexpr ALG_ID ALG_SID_DSS_ANY = 0;
// block ciphers
inline constexpr ALG_ID ALG_SID_DES = 1;
inline constexpr ALG_ID ALG_SID_RC2 = 2;
inline constexpr ALG_ID ALG_SID_3DES = 3;
inline constexpr ALG_ID ALG_SID_DESX = 4;
// Triple DES with two distinct keys, 112 key bits without parity, as opposed to the three-key form
// ALG_SID_3DES.
inline constexpr ALG_ID ALG_SID_3DES_112 = 9;
inline constexpr ALG_ID ALG_SID_AES_128 = 14;
inline constexpr ALG_ID ALG_SID_AES_192 = 15;
inline constexpr ALG_ID ALG_SID_AES_256 = 16;
// Names AES without fixing a key size, unlike the three values before it, so the size has to be
// known from somewhere other than the identifier.
inline constexpr ALG_ID ALG_SID_AES = 17;
// stream ciphers
inline constexpr ALG_ID ALG_SID_RC4 = 1;
// hashes
inline constexpr ALG_ID ALG_SID_MD2 = 1;
inline constexpr ALG_ID ALG_SID_MD4 = 2;
inline constexpr ALG_ID ALG_SID_MD5 = 3;
inline constexpr ALG_ID ALG_SID_SHA = 4;
// The same number as ALG_SID_SHA, which makes CALG_SHA and CALG_SHA1 equal. A switch that lists
// both as case labels does not compile.
inline constexpr ALG_ID ALG_SID_SHA1 = 4;
inline constexpr ALG_ID ALG_SID_MAC = 5;
// The MD5 and SHA-1 digests side by side, 16 + 20 = 36 bytes, as SSL 3.0 and early TLS sign them.
inline constexpr ALG_ID ALG_SID_SSL3SHAMD5 = 8;
inline constexpr ALG_ID ALG_SID_HMAC = 9;
inline constexpr ALG_ID ALG_SID_TLS1PRF = 10;
inline constexpr ALG_ID ALG_SID_SHA_256 = 12;
inline constexpr ALG_ID ALG_SID_SHA_384 = 13;
inline constexpr ALG_ID ALG_SID_SHA_512 = 14;

// With the type bits empty, a hash identifier is 0x8000 plus its sub-identifier: 4 << 13 is
// 0x8000, and SHA-256 with 12 gives 0x800C.
inline constexpr ALG_ID CALG_MD2 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD2;             // 0x8001
inline constexpr ALG_ID CALG_MD4 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD4;             // 0x8002
inline constexpr ALG_ID CALG_MD5 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD5;             // 0x8003
inline constexpr ALG_ID CALG_SHA = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA;             // 0x8004
inline constexpr ALG_ID CALG_SHA1 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA1;           // 0x8004
inline constexpr ALG_ID CALG_MAC = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MAC;             // 0x8005
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SSL3SHAMD5; // 0x8008
// A keyed hash: CryptCreateHash needs a key handle for it, and the underlying hash algorithm is
// chosen afterwards through HP_HMAC_INFO.
inline constexpr ALG_ID CALG_HMAC = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_HMAC;           // 0x8009
inline constexpr ALG_ID CALG_TLS1PRF = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_TLS1PRF;     // 0x800A
inline constexpr ALG_ID CALG_SHA_256 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_256;     // 0x800C
inline constexpr ALG_ID CALG_SHA_384 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_384;     // 0x800D
inline constexpr ALG_ID CALG_SHA_512 = ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_512;     // 0x800E

// Only the class bits are set. It stands for the absence of a signature algorithm, so it must not
// be handed on as one that can sign.
inline constexpr ALG_ID CALG_NO_SIGN = ALG_CLASS_SIGNATURE | ALG_TYPE_ANY | ALG_SID_ANY;       // 0x2000
inline constexpr ALG_ID CALG_RSA_SIGN = ALG_CLASS_SIGNATURE | ALG_TYPE_RSA | ALG_SID_RSA_ANY;  // 0x2400
inline constexpr ALG_ID CALG_DSS_SIGN = ALG_CLASS_SIGNATURE | ALG_TYPE_DSS | ALG_SID_DSS_ANY;  // 0x2200
// 5 << 13 is 0xA000 and 2 << 9 is 0x0400, together 0xA400. An RSA key pair of this class can also
// be used for encrypting session keys, which the signature class does not offer.
inline constexpr ALG_ID CALG_RSA_KEYX = ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_RSA | ALG_SID_RSA_ANY; // 0xA400

// All block ciphers share the prefix 0x6600, made of 3 << 13 = 0x6000 and 3 << 9 = 0x0600; the low
// bits then pick the cipher.
inline constexpr ALG_ID CALG_DES = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_DES;         // 0x6601
inline constexpr ALG_ID CALG_RC2 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_RC2;         // 0x6602
inline constexpr ALG_ID CALG_3DES = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_3DES;       // 0x6603
inline constexpr ALG_ID CALG_DESX = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_DESX;       // 0x6604
inline constexpr ALG_ID CALG_3DES_112 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_3DES_112; // 0x6609
inline constexpr ALG_ID CALG_AES_128 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_128; // 0x660E
inline constexpr ALG_ID CALG_AES_192 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_192; // 0x660F
inline constexpr ALG_ID CALG_AES_256 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_256; // 0x6610
inline constexpr ALG_ID CALG_AES = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES;         // 0x6611
inline constexpr ALG_ID CALG_RC4 = ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_STREAM | ALG_SID_RC4;        // 0x6801

// These five are written as plain numbers but follow the same layout. 0x4C01 splits into 0x4000
// (ALG_CLASS_MSG_ENCRYPT), 0x0C00 (ALG_TYPE_SECURECHANNEL) and sub-identifier 1, so the extractors
// work on them too.
inline constexpr ALG_ID CALG_SSL3_MASTER = 0x4C01;
inline constexpr ALG_ID CALG_SCHANNEL_MASTER_HASH = 0x4C02;
inline constexpr ALG_ID CALG_SCHANNEL_MAC_KEY = 0x4C03;
inline constexpr ALG_ID CALG_TLS1_MASTER = 0x4C06;
inline constexpr ALG_ID CALG_SCHANNEL_ENC_KEY = 0x4C07;

// ---- provider types and names ------------------------------------------------------------------
inline constexpr DWORD PROV_RSA_FULL = 1;
// The provider type is passed to CryptAcquireContext beside the provider name and takes part in
// the lookup, so a name from the list below has to be paired with a type that provider is
// registered for.
inline constexpr DWORD PROV_RSA_SIG = 2;
inline constexpr DWORD PROV_DSS = 3;
inline constexpr DWORD PROV_FORTEZZA = 4;
inline constexpr DWORD PROV_MS_EXCHANGE = 5;
inline constexpr DWORD PROV_SSL = 6;
inline constexpr DWORD PROV_RSA_SCHANNEL = 12;
inline constexpr DWORD PROV_DSS_DH = 13;
inline constexpr DWORD PROV_DH_SCHANNEL = 18;
inline constexpr DWORD PROV_RNG = 21;
inline constexpr DWORD PROV_INTEL_SEC = 22;
inline constexpr DWORD PROV_REPLACE_OWF = 23;
// The type to ask for when AES is needed; it goes with MS_ENH_RSA_AES_PROV and not with the older
// base, enhanced and strong providers, which belong to PROV_RSA_FULL.
inline constexpr DWORD PROV_RSA_AES = 24;

// Each name exists in a narrow and a wide form that must spell the same text. CryptAcquireContextW
// converts its name to narrow text and then runs the same lookup, so a difference between the two
// would make the A and W calls disagree.
inline constexpr const char* MS_DEF_PROV_A = "Microsoft Base Cryptographic Provider v1.0";
// The u prefix gives char16_t elements, which WCHAR must therefore be. An L literal would not do
// on platforms where wchar_t is 32 bits wide.
inline constexpr const WCHAR* MS_DEF_PROV_W = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* MS_ENHANCED_PROV_A = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const WCHAR* MS_ENHANCED_PROV_W = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* MS_STRONG_PROV_A = "Microsoft Strong Cryptographic Provider";
inline constexpr const WCHAR* MS_STRONG_PROV_W = u"Microsoft Strong Cryptographic Provider";
inline constexpr const char* MS_ENH_RSA_AES_PROV_A = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const WCHAR* MS_ENH_RSA_AES_PROV_W = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
// Windows XP registers the AES provider under this longer name, so programs meant for both systems
// try one name and then the other.
inline constexpr const char* MS_ENH_RSA_AES_PROV_XP_A =
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
inline constexpr const WCHAR* MS_ENH_RSA_AES_PROV_XP_W =
    u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
inline constexpr const char* MS_SCARD_PROV_A = "Microsoft Base Smart Card Crypto Provider";
inline constexpr const WCHAR* MS_SCARD_PROV_W = u"Microsoft Base Smart Card Crypto Provider";
// The plain names are the ANSI forms (narrow text is the suite's default).
inline constexpr const char* MS_DEF_PROV = MS_DEF_PROV_A;
inline constexpr const char* MS_ENHANCED_PROV = MS_ENHANCED_PROV_A;
inline constexpr const char* MS_STRONG_PROV = MS_STRONG_PROV_A;
inline constexpr const char* MS_ENH_RSA_AES_PROV = MS_ENH_RSA_AES_PROV_A;
inline constexpr const char* MS_ENH_RSA_AES_PROV_XP = MS_ENH_RSA_AES_PROV_XP_A;
inline constexpr const char* MS_SCARD_PROV = MS_SCARD_PROV_A;

// ---- CryptAcquireContext flags -------------------------------------------------------------------
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
// The low flags do not overlap CRYPT_VERIFYCONTEXT, which occupies only the top four bits, so each
// can be tested with a plain AND.
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
// Changes what the call returns: after a successful deletion the front end leaves the handle at 0,
// and there is nothing to use or release.
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
// Forbids the provider to show any user interface; an operation that cannot do without it then
// fails instead of prompting.
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
inline constexpr DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x00000080;

// ---- CryptGenKey / CryptDeriveKey / CryptImportKey flags ------------------------------------------
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;
inline constexpr DWORD CRYPT_CREATE_SALT = 0x00000004;
inline constexpr DWORD CRYPT_UPDATE_KEY = 0x00000008;
inline constexpr DWORD CRYPT_NO_SALT = 0x00000010;
inline constexpr DWORD CRYPT_PREGEN = 0x00000040;
// Shares 0x10 with CRYPT_NO_SALT, as CRYPT_INITIATOR below shares 0x40 with CRYPT_PREGEN. The
// algorithm of the key decides which meaning applies, so a value cannot be decoded without knowing
// the algorithm.
inline constexpr DWORD CRYPT_RECIPIENT = 0x00000010;
inline constexpr DWORD CRYPT_INITIATOR = 0x00000040;
inline constexpr DWORD CRYPT_ONLINE = 0x00000080;
inline constexpr DWORD CRYPT_SF = 0x00000100;
inline constexpr DWORD CRYPT_CREATE_IV = 0x00000200;
inline constexpr DWORD CRYPT_KEK = 0x00000400;
inline constexpr DWORD CRYPT_DATA_KEY = 0x00000800;
inline constexpr DWORD CRYPT_VOLATILE = 0x00001000;
inline constexpr DWORD CRYPT_SGCKEY = 0x00002000;
inline constexpr DWORD CRYPT_ARCHIVABLE = 0x00004000;
inline constexpr DWORD CRYPT_FORCE_KEY_PROTECTION_HIGH = 0x00008000;
// This bit lies inside KEY_LENGTH_MASK and would read there as a length of 16. Code that extracts
// a key length must first know that the upper half really holds one.
inline constexpr DWORD CRYPT_USER_PROTECTED_STRONG = 0x00100000;
// The same bit as CRYPT_KEK, again told apart only by the kind of key being made.
inline constexpr DWORD CRYPT_SERVER = 0x00000400;
/// The key length in bits sits in the upper 16 bits of the CryptGenKey/CryptDeriveKey flags.
inline constexpr DWORD KEY_LENGTH_MASK = 0xFFFF0000;
// 1024 is 0x0400, and shifted left by 16 it becomes 0x04000000. Other sizes are formed the same
// way, 2048 giving 0x08000000, and are ORed with the low flags. An upper half of zero asks for the
// provider's default length.
inline constexpr DWORD RSA1024BIT_KEY = 0x04000000;

// ---- CryptExportKey / CryptImportKey flags -----------------------------------------------------
inline constexpr DWORD CRYPT_Y_ONLY = 0x00000001;
// From here on, low bits are reused with new meanings per call: 0x40 is CRYPT_OAEP on export and
// import but CRYPT_PREGEN on key generation. A flag must only be passed to the calls its section
// names.
inline constexpr DWORD CRYPT_SSL2_FALLBACK = 0x00000002;
inline constexpr DWORD CRYPT_DESTROYKEY = 0x00000004;
inline constexpr DWORD CRYPT_OAEP = 0x00000040;
inline constexpr DWORD CRYPT_BLOB_VER3 = 0x00000080;
inline constexpr DWORD CRYPT_IPSEC_HMAC_KEY = 0x00000100;

// ---- CryptDecrypt / CryptHashData / CryptSignHash / CryptHashSessionKey flags ------------------
inline constexpr DWORD CRYPT_DECRYPT_RSA_NO_PADDING_CHECK = 0x00000020;
// The value 1 has three meanings in this group: user-entered data for CryptHashData, no hash OID
// for CryptSignHash and little-endian order for CryptHashSessionKey. The front end forwards flags
// unchanged, so it does not notice a mix-up.
inline constexpr DWORD CRYPT_USERDATA = 0x00000001;
// Leaves the hash algorithm's OID out of the RSA signature padding. The verifying call must pass
// the same flag, or the signature will not match.
inline constexpr DWORD CRYPT_NOHASHOID = 0x00000001;
inline constexpr DWORD CRYPT_TYPE2_FORMAT = 0x00000002;
inline constexpr DWORD CRYPT_X931_FORMAT = 0x00000004;
inline constexpr DWORD CRYPT_LITTLE_ENDIAN = 0x00000001;

// ---- key specifications ---------------------------------------------------------------------------
inline constexpr DWORD AT_KEYEXCHANGE = 1;
// Selects one of the two key pairs a container can hold. CryptGenKey also accepts these values in
// place of an algorithm; being 1 and 2 they have no class bits and cannot collide with a CALG_*
// signature or key exchange identifier.
inline constexpr DWORD AT_SIGNATURE = 2;

// ---- key parameters (CryptGetKeyParam / CryptSetKeyParam) ---------------------------------------
inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_SALT = 2;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
// The number of bits fed back per step, which matters only for the OFB and CFB modes.
inline constexpr DWORD KP_MODE_BITS = 5;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
// Block and key lengths are given in bits: an AES key reports a block length of 128, which is 16
// bytes.
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
// Takes a CRYPT_INTEGER_BLOB with its own length, whereas KP_SALT takes bare bytes whose count is
// implied by the key.
inline constexpr DWORD KP_SALT_EX = 10;
inline constexpr DWORD KP_P = 11;
inline constexpr DWORD KP_G = 12;
inline constexpr DWORD KP_Q = 13;
inline constexpr DWORD KP_X = 14;
inline constexpr DWORD KP_Y = 15;
// Limits the effective strength of an RC2 key, in bits, separately from the number of key bytes
// stored.
inline constexpr DWORD KP_EFFECTIVE_KEYLEN = 19;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD KP_CLEAR_KEY = 27;
inline constexpr DWORD KP_PUB_EX_LEN = 28;
inline constexpr DWORD KP_PUB_EX_VAL = 29;
inline constexpr DWORD KP_KEYVAL = 30;
inline constexpr DWORD KP_ADMIN_PIN = 31;
inline constexpr DWORD KP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD KP_SIGNATURE_PIN = 33;
inline constexpr DWORD KP_PREHASH = 34;
inline constexpr DWORD KP_OAEP_PARAMS = 36;
inline constexpr DWORD KP_GET_USE_COUNT = 42;

// KP_PADDING values
inline constexpr DWORD PKCS5_PADDING = 1;
inline constexpr DWORD RANDOM_PADDING = 2;
// Zero bytes do not record how many were added, so the reader must learn the true data length some
// other way.
inline constexpr DWORD ZERO_PADDING = 3;

// KP_MODE values
inline constexpr DWORD CRYPT_MODE_CBC = 1;
// ECB encrypts each block on its own and uses no initialization vector, so setting KP_IV has no
// effect on it and equal plaintext blocks give equal ciphertext.
inline constexpr DWORD CRYPT_MODE_ECB = 2;
inline constexpr DWORD CRYPT_MODE_OFB = 3;
inline constexpr DWORD CRYPT_MODE_CFB = 4;
inline constexpr DWORD CRYPT_MODE_CTS = 5;

// KP_PERMISSIONS bits
inline constexpr DWORD CRYPT_ENCRYPT = 0x0001;
inline constexpr DWORD CRYPT_DECRYPT = 0x0002;
// A permission bit read back from a key, not the request made at creation. Passed to CryptGenKey
// the value 4 would mean CRYPT_CREATE_SALT; the request is CRYPT_EXPORTABLE, which is 1.
inline constexpr DWORD CRYPT_EXPORT = 0x0004;
inline constexpr DWORD CRYPT_READ = 0x0008;
inline constexpr DWORD CRYPT_WRITE = 0x0010;
inline constexpr DWORD CRYPT_MAC = 0x0020;
inline constexpr DWORD CRYPT_EXPORT_KEY = 0x0040;
inline constexpr DWORD CRYPT_IMPORT_KEY = 0x0080;
inline constexpr DWORD CRYPT_ARCHIVE = 0x0100;

// ---- hash parameters (CryptGetHashParam / CryptSetHashParam) ------------------------------------
inline constexpr DWORD HP_ALGID = 0x0001;
// Reading the value finishes the hash: no data can be added afterwards. To look at an intermediate
// digest, duplicate the hash first and read the copy.
inline constexpr DWORD HP_HASHVAL = 0x0002;
// These are plain selectors and not bits, despite the step from 2 to 4; they cannot be ORed
// together.
inline constexpr DWORD HP_HASHSIZE = 0x0004;
inline constexpr DWORD HP_HMAC_INFO = 0x0005;
inline constexpr DWORD HP_TLS1PRF_LABEL = 0x0006;
inline constexpr DWORD HP_TLS1PRF_SEED = 0x0007;

// ---- provider parameters (CryptGetProvParam / CryptSetProvParam) --------------------------------
inline constexpr DWORD PP_CLIENT_HWND = 1;
// Shares 1 with PP_CLIENT_HWND without conflict, because the window is only set and the algorithm
// list is only read.
inline constexpr DWORD PP_ENUMALGS = 1;
// Yields one container name per call, so the caller starts with CRYPT_FIRST and repeats until the
// provider reports that no items are left.
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_CHANGE_PASSWORD = 7;
inline constexpr DWORD PP_KEYSET_SEC_DESCR = 8;
inline constexpr DWORD PP_CERTCHAIN = 9;
inline constexpr DWORD PP_KEY_TYPE_SUBTYPE = 10;
inline constexpr DWORD PP_CONTEXT_INFO = 11;
inline constexpr DWORD PP_KEYEXCHANGE_KEYSIZE = 12;
inline constexpr DWORD PP_SIGNATURE_KEYSIZE = 13;
inline constexpr DWORD PP_KEYEXCHANGE_ALG = 14;
inline constexpr DWORD PP_SIGNATURE_ALG = 15;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYSTORAGE = 17;
inline constexpr DWORD PP_APPLI_CERT = 18;
inline constexpr DWORD PP_SYM_KEYSIZE = 19;
inline constexpr DWORD PP_SESSION_KEYSIZE = 20;
inline constexpr DWORD PP_UI_PROMPT = 21;
// Fills one PROV_ENUMALGS_EX per call, where PP_ENUMALGS fills the shorter PROV_ENUMALGS. The
// buffer must suit the parameter chosen.
inline constexpr DWORD PP_ENUMALGS_EX = 22;
inline constexpr DWORD PP_DELETEKEY = 24;
inline constexpr DWORD PP_ENUMMANDROOTS = 25;
inline constexpr DWORD PP_ENUMELECTROOTS = 26;
inline constexpr DWORD PP_KEYSET_TYPE = 27;
// The three PIN parameters have the same numbers as KP_ADMIN_PIN, KP_KEYEXCHANGE_PIN and
// KP_SIGNATURE_PIN, but they are set on a context instead of a key.
inline constexpr DWORD PP_ADMIN_PIN = 31;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
inline constexpr DWORD PP_SIG_KEYSIZE_INC = 34;
inline constexpr DWORD PP_KEYX_KEYSIZE_INC = 35;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_SGC_INFO = 37;
inline constexpr DWORD PP_USE_HARDWARE_RNG = 38;
inline constexpr DWORD PP_KEYSPEC = 39;
inline constexpr DWORD PP_ENUMEX_SIGNING_PROT = 40;
inline constexpr DWORD PP_CRYPT_COUNT_KEY_USE = 41;
inline constexpr DWORD PP_USER_CERTSTORE = 42;
inline constexpr DWORD PP_SMARTCARD_READER = 43;
inline constexpr DWORD PP_PIN_PROMPT_STRING = 44;
inline constexpr DWORD PP_SMARTCARD_GUID = 45;
inline constexpr DWORD PP_ROOT_CERTSTORE = 46;
inline constexpr DWORD PP_SECURE_KEYEXCHANGE_PIN = 47;
inline constexpr DWORD PP_SECURE_SIGNATURE_PIN = 48;
inline constexpr DWORD PP_SMARTCARD_READER_ICON = 49;

// Enumeration flags of CryptGetProvParam
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;
// A modifier to be ORed with CRYPT_FIRST or CRYPT_NEXT, which is why it takes the next free bit: 1
// | 4 = 5 starts such an enumeration.
inline constexpr DWORD CRYPT_SGC_ENUM = 4;

// PP_IMPTYPE values
inline constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
// Equals hardware and software ORed together, 1 | 2 = 3.
inline constexpr DWORD CRYPT_IMPL_MIXED = 3;
inline constexpr DWORD CRYPT_IMPL_UNKNOWN = 4;
// Can be combined with the values above; a removable device that does part of its work in software
// reports 8 | 3 = 11. Test it with AND, not by equality.
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// PP_KEYSET_SEC_DESCR / PP_UI_PROMPT
inline constexpr DWORD CRYPT_SEC_DESCR = 0x00000001;
inline constexpr DWORD CRYPT_PSTORE = 0x00000002;
inline constexpr DWORD CRYPT_UI_PROMPT = 0x00000004;

// dwProtocols of PROV_ENUMALGS_EX
inline constexpr DWORD CRYPT_FLAG_PCT1 = 0x0001;
// Protocol bits accumulate in one field: an algorithm usable with SSL 3.0 and TLS 1.0 carries
// 0x0004 | 0x0008 = 0x000C.
inline constexpr DWORD CRYPT_FLAG_SSL2 = 0x0002;
inline constexpr DWORD CRYPT_FLAG_SSL3 = 0x0004;
inline constexpr DWORD CRYPT_FLAG_TLS1 = 0x0008;
inline constexpr DWORD CRYPT_FLAG_IPSEC = 0x0010;
inline constexpr DWORD CRYPT_FLAG_SIGNING = 0x0020;

// Providers write this structure as raw bytes into the caller's buffer, so its layout is fixed:
// three 4-byte fields and 20 name bytes, 32 in all.
struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    // The terminating zero counts towards the 20 bytes, which leaves 19 characters.
    CHAR szName[20];
};

// Also written as raw bytes: six 4-byte fields, 20 name bytes, another 4-byte length and 40 bytes
// of long name, 88 in all. No padding arises, because the second length falls on offset 44.
struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};

// ---- key blobs (CryptExportKey / CryptImportKey), little-endian as on Windows --------------------
inline constexpr BYTE SIMPLEBLOB = 0x1;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
// The header is followed by a DWORD with the key length in bytes and then by the unencrypted key
// itself, so such a blob must be handled as secret data.
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
// The contents are private to the provider that wrote them and can only be imported by that
// provider.
inline constexpr BYTE OPAQUEKEYBLOB = 0x9;
inline constexpr BYTE PUBLICKEYBLOBEX = 0xA;
inline constexpr BYTE SYMMETRICWRAPKEYBLOB = 0xB;
inline constexpr BYTE KEYSTATEBLOB = 0xC;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

/// Header of every key blob.
struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    // Keeps aiKeyAlg at offset 4, where its alignment needs it.
    WORD reserved;
    ALG_ID aiKeyAlg;
};
using PUBLICKEYSTRUC = BLOBHEADER;
// Blobs are exchanged as byte streams with other Windows programs, so padding or a wider ALG_ID
// would shift everything after the header. This stops the build instead.
static_assert(sizeof(BLOBHEADER) == 8);

/// "RSA1" (public key) and "RSA2" (private key) as little-endian DWORDs.
inline constexpr DWORD RSA1_MAGIC = 0x31415352;
// Stored low byte first, 0x32415352 appears in memory as 52 53 41 32, the characters R, S, A and
// 2. Checking it tells a private key body from a public one independently of bType.
inline constexpr DWORD RSA2_MAGIC = 0x32415352;

/// Follows the BLOBHEADER of PUBLICKEYBLOB and PRIVATEKEYBLOB: the modulus (bitlen/8 bytes,
/// little-endian) comes next, then for a private key prime1, prime2, exponent1, exponent2,
/// coefficient (bitlen/16 bytes each) and the private exponent (bitlen/8 bytes).
struct RSAPUBKEY {
    DWORD magic;
    // Fixes the size of the whole blob. For 2048 bits a public blob takes 8 + 12 + 256 = 276 bytes
    // and a private one 8 + 12 + 256 + 5 * 128 + 256 = 1172. Check the length received against
    // this before reading the numbers behind it.
    DWORD bitlen;
    // An exponent of 65537 is stored as the bytes 01 00 01 00.
    DWORD pubexp;
};
// Together with the 8-byte header this puts the first modulus byte at offset 20.
static_assert(sizeof(RSAPUBKEY) == 12);

/// HP_HMAC_INFO
struct HMAC_INFO {
    // Only the hash is normally chosen here. With both string lengths zero the provider uses the
    // standard HMAC inner and outer padding.
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
};

// ---- encoded-data blobs -------------------------------------------------------------------------
struct CRYPTOAPI_BLOB {
    // A count of bytes, not of elements or characters, even where the blob holds wide text.
    DWORD cbData;
    // A bare pointer: the structure neither allocates nor frees, and copying it makes two blobs
    // share the same bytes. All the aliases below are this one type, so the compiler will not
    // notice a name blob passed as an integer blob, and functions cannot be overloaded on them.
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_UINT_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_UINT_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_OBJID_BLOB = CRYPTOAPI_BLOB*;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCERT_NAME_BLOB = CRYPTOAPI_BLOB*;
using CERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB;
using PCERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB*;
using CERT_BLOB = CRYPTOAPI_BLOB;
using PCERT_BLOB = CRYPTOAPI_BLOB*;
using CRL_BLOB = CRYPTOAPI_BLOB;
using PCRL_BLOB = CRYPTOAPI_BLOB*;
using DATA_BLOB = CRYPTOAPI_BLOB;
using PDATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_HASH_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_ATTR_BLOB = CRYPTOAPI_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    // The count of meaningless low bits in the last byte, 0 to 7. With cbData 2 and 3 unused bits
    // the string holds 2 * 8 - 3 = 13 bits.
    DWORD cUnusedBits;
};
using PCRYPT_BIT_BLOB = CRYPT_BIT_BLOB*;

// The object identifier is dotted decimal text, while the parameters stay in encoded form and have
// to be decoded according to that identifier.
struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

// For RSA the bit string holds a DER sequence of modulus and exponent in big-endian order, not a
// PUBLICKEYBLOB, so it must be converted before CryptImportKey can take it.
struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

// ---- encoding types ------------------------------------------------------------------------------
inline constexpr DWORD CRYPT_ASN_ENCODING = 0x00000001;
inline constexpr DWORD CRYPT_NDR_ENCODING = 0x00000002;
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD X509_NDR_ENCODING = 0x00000002;
// Message encodings use the upper half and certificate encodings the lower, so one argument can
// carry both: X509_ASN_ENCODING | PKCS_7_ASN_ENCODING is 0x00010001, and the two masks below
// separate it again.
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD PKCS_7_NDR_ENCODING = 0x00020000;
inline constexpr DWORD CERT_ENCODING_TYPE_MASK = 0x0000FFFF;
inline constexpr DWORD CMSG_ENCODING_TYPE_MASK = 0xFFFF0000;

} // namespace win
