/*
 * Plugs a smart card into OpenSSL 3 as a built-in provider, so that ordinary digest-sign calls end
 * in a private key operation on the card. ENGINE_load_pcsc has to run first: it registers and
 * loads the provider, and OpenSSL then calls bind_helper. e_pcsc_ctrl takes a reader name or a
 * ready connection, and its PIN commands run pcsc_session, which reads the card's modulus and
 * builds the key that e_get_card_pubkey hands out. Signing with that key hashes in software, pads
 * the digest and sends the block to the current connection. The singleton behind state() ties
 * these steps together until e_pcsc_finish releases the card, the context and the key.
 */
#include "pcsc_provider.h"

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chip_card.h"
#include "log.h"
#include "pcsc_step_failure.h"

namespace zorvak {

namespace {

void trace(const char* text) { log_write(7, LOG_CODE_SIGNING, "%s", text); }

// The process-wide state of the provider. Only the wizard's window thread uses it.
struct PcscEngineState {
    // Zero means that no context is established; pcsc_session creates one on demand and reuses it
    // for later sessions.
    win::SCARDCONTEXT context = 0;
    // The connection pcsc_session opens itself. A non-zero cardHandle marks it as open and in need
    // of SCardDisconnect.
    CardConnection own{};
    char readerName[256] = {};
    // A connection lent through PCSC_CMD_CONNECTION. While set it takes precedence over own; it is
    // never disconnected here, and the lender must keep the object alive because just the pointer
    // is stored.
    CardConnection* reference = nullptr;
    win::DWORD keyLength = 0;
    // Owned here and replaced by loadPublicKey; e_get_card_pubkey lends it without adding a
    // reference.
    EVP_PKEY* publicKey = nullptr;
    int session = 0;
    void* storedPointer = nullptr;
    void (*storedFunction)() = nullptr;

    // Kept apart from provider so that a retry after a failed load does not register the built-in
    // a second time.
    bool builtinAdded = false;
    OSSL_PROVIDER* provider = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    const OSSL_CORE_HANDLE* core = nullptr;
    OSSL_FUNC_core_new_error_fn* newError = nullptr;
    OSSL_FUNC_core_set_error_debug_fn* setErrorDebug = nullptr;
    OSSL_FUNC_core_vset_error_fn* vsetError = nullptr;
};

// A function-local static is built on first use, so the state is ready whichever entry point runs
// first.
PcscEngineState& state()
{
    static PcscEngineState s;
    return s;
}

// Evaluated at the moment of signing, not when the key is loaded. The connection chosen here
// therefore has to reach the same card that supplied the public key, or the signature will not
// match it.
const CardConnection& currentConnection()
{
    PcscEngineState& s = state();
    return s.reference ? *s.reference : s.own;
}

// The core's vset_error takes a va_list even when there is no format, and a variadic function is
// the way to obtain one. The caller must have checked that vsetError is set.
void setError(PcscEngineState& s, std::uint32_t reason, ...)
{
    va_list args;
    va_start(args, reason);
    s.vsetError(s.core, reason, nullptr, args); // no format: the reason's text alone
    va_end(args);
}

// Puts an error on OpenSSL's queue through the callbacks bind_helper collected. Before the
// provider is loaded they are null and the call does nothing.
void raiseError(const char* function, int reason)
{
    PcscEngineState& s = state();
    if (!s.newError || !s.setErrorDebug || !s.vsetError)
        return;
    // The order matters: new_error opens the record that the next two calls fill in. The recorded
    // file and line are those of this helper, so the function argument is what tells the callers
    // apart.
    s.newError(s.core);
    s.setErrorDebug(s.core, __FILE__, __LINE__, function);
    setError(s, static_cast<std::uint32_t>(reason));
}

// ---- the card key ---------------------------------------------------------------------------

struct CardKey {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
};

// Key length in whole bytes, which is also the signature length: a 2048-bit modulus gives 256. A
// key without a modulus gives 0, which e_pcsc_rsa_mod_exp refuses.
int keyBytes(const CardKey* key) { return key && key->n ? BN_num_bytes(key->n) : 0; }

// The key object's creation: the private operations go to the card, which needs no private
// exponent and no blinding.
int e_pcsc_rsa_init(CardKey*)
{
    trace("e_pcsc: e_pcsc_init");
    return 1;
}

void* keyNew(void*)
{
    auto* key = new CardKey;
    e_pcsc_rsa_init(key);
    return key;
}

void keyFree(void* keydata)
{
    auto* key = static_cast<CardKey*>(keydata);
    if (!key)
        return;
    BN_free(key->n);
    BN_free(key->e);
    delete key;
}

// A key pair selection covers the public half, the private half or both, and all of these are
// answered by the presence of n and e. Reporting the private half as present lets OpenSSL accept
// the key for signing. Selections without those bits, such as domain parameters, have nothing to
// miss and give 1.
int keyHas(const void* keydata, int selection)
{
    const auto* key = static_cast<const CardKey*>(keydata);
    if (!key)
        return 0;
    // The private half lives on the card, with the public one.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0)
        return key->n && key->e;
    return 1;
}

// Reached from EVP_PKEY_fromdata in loadPublicKey. OSSL_PARAM_get_BN allocates the numbers when
// the pointers are null; if e fails after n was read, n stays on the key and keyFree releases it.
int keyImport(void* keydata, int selection, const OSSL_PARAM params[])
{
    auto* key = static_cast<CardKey*>(keydata);
    if (!key || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0)
        return 0;
    const OSSL_PARAM* n = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
    const OSSL_PARAM* e = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e || !OSSL_PARAM_get_BN(n, &key->n) || !OSSL_PARAM_get_BN(e, &key->e)) {
        raiseError("E_PCSC_RSA_MOD_EXP", PCSC_R_MISSING_KEY_COMPONENTS);
        return 0;
    }
    return 1;
}

const OSSL_PARAM kKeyTypes[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};

const OSSL_PARAM* keyImportTypes(int selection)
{
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kKeyTypes : nullptr;
}

// OpenSSL asks for several values in one call, so a parameter that is not in the array is skipped
// and 0 is returned just when a requested one cannot be stored. A 2048-bit key reports 2048 bits,
// 112 security bits and a maximum size of 256 bytes; a 1024-bit key reports 80 and 128.
int keyGetParams(void* keydata, OSSL_PARAM params[])
{
    const auto* key = static_cast<const CardKey*>(keydata);
    if (!key || !key->n)
        return 0;
    const int bits = BN_num_bits(key->n);
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, bits))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) &&
        !OSSL_PARAM_set_int(p, bits >= 2048 ? 112 : 80))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, keyBytes(key)))
        return 0;
    // Lets a caller that names no digest end up with SHA-1, the one digest digestSignInit accepts.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) && !OSSL_PARAM_set_utf8_string(p, "SHA1"))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) && !OSSL_PARAM_set_BN(p, key->n))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E)) && !OSSL_PARAM_set_BN(p, key->e))
        return 0;
    return 1;
}

const OSSL_PARAM kKeyGettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                   OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                   OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                   OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
                                   OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                   OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                   OSSL_PARAM_END};

const OSSL_PARAM* keyGettableParams(void*) { return kKeyGettable; }

// Tells OpenSSL under which name to fetch the signature algorithm for this key type. It has to be
// one of the names in kKeyNames.
const char* keyOperationName(int operation) { return operation == OSSL_OP_SIGNATURE ? kPcscKeyType : nullptr; }

// OSSL_DISPATCH stores untyped function pointers and OpenSSL casts them back by id. The cast
// silences the compiler, so a function whose signature differs from what its id demands would fail
// at run time.
#define PCSC_FN(id, fn) {id, reinterpret_cast<void (*)(void)>(fn)}

const OSSL_DISPATCH kKeyManagement[] = {
    PCSC_FN(OSSL_FUNC_KEYMGMT_NEW, keyNew),
    PCSC_FN(OSSL_FUNC_KEYMGMT_FREE, keyFree),
    PCSC_FN(OSSL_FUNC_KEYMGMT_HAS, keyHas),
    PCSC_FN(OSSL_FUNC_KEYMGMT_IMPORT, keyImport),
    PCSC_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, keyImportTypes),
    PCSC_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
    PCSC_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keyGettableParams),
    PCSC_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, keyOperationName),
    {0, nullptr},
};

// ---- signing --------------------------------------------------------------------------------

// DER DigestInfo prefix of a SHA-1 digest.
constexpr unsigned char kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                             0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::size_t kSha1Length = 20;

// One signing operation. The key is borrowed from the EVP_PKEY and must outlive the context; the
// digest context is owned.
struct SignContext {
    CardKey* key = nullptr;
    EVP_MD_CTX* digest = nullptr;
};

// The card applies its private key to `input` (a number below the modulus), giving `result` as
// long as the key.
int e_pcsc_rsa_mod_exp(std::vector<unsigned char>& result, const BIGNUM* input, const CardKey& key)
{
    const int length = keyBytes(&key);
    log_write(7, LOG_CODE_SIGNING, "e_pcsc: e_pcsc_rsa_mod_exp: len %d %d", length, BN_num_bytes(input));
    // BN_bn2binpad restores the leading zero bytes that a BIGNUM drops, so the card gets a block
    // exactly as long as the modulus. It returns -1 when the number does not fit, which ends the
    // call here.
    std::vector<unsigned char> block(static_cast<std::size_t>(length));
    if (length == 0 || BN_bn2binpad(input, block.data(), length) != length)
        return 0;
    result.assign(block.size(), 0);
    const win::DWORD rc =
        Call_PrivateKeyExponentiation(currentConnection(), block.data(), result.data(), static_cast<win::DWORD>(length));
    if (rc != 0) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: e_pcsc_rsa_mod_exp: Call_PrivateKeyExponentiation failed rc=%d",
                  static_cast<int>(rc));
        // A failed call may have written part of an answer; it is wiped so that no caller can take
        // it for a signature.
        OPENSSL_cleanse(result.data(), result.size());
        return 0;
    }
    return 1;
}

void* signNew(void*, const char*) { return new SignContext; }

void signFree(void* ctx)
{
    auto* c = static_cast<SignContext*>(ctx);
    if (!c)
        return;
    EVP_MD_CTX_free(c->digest);
    delete c;
}

// Copies the running hash state, so that the original and the copy can be continued or finished
// independently, while both point to the same key. signFree also copes with the half-built copy
// when the hash cannot be duplicated.
void* signDup(void* ctx)
{
    const auto* from = static_cast<const SignContext*>(ctx);
    auto* to = new SignContext;
    to->key = from->key;
    if (from->digest) {
        to->digest = EVP_MD_CTX_new();
        if (!to->digest || !EVP_MD_CTX_copy_ex(to->digest, from->digest)) {
            signFree(to);
            return nullptr;
        }
    }
    return to;
}

int digestSignInit(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM[])
{
    auto* c = static_cast<SignContext*>(ctx);
    // A true answer makes the step report failure, which takes the callers through the same path
    // as a real error.
    if (pcscStepFailsForTest("sign_init"))
        return 0;
    // The cards sign SHA-1 digests: the statement's algorithm code says so.
    if (!c || !provkey || (mdname && strcasecmp(mdname, "SHA1") != 0 && strcasecmp(mdname, "SHA-1") != 0))
        return 0;
    c->key = static_cast<CardKey*>(provkey);
    // An existing digest context is reused when the operation is initialised again.
    if (!c->digest && !(c->digest = EVP_MD_CTX_new()))
        return 0;
    // This provider offers no digests, so the fetch is served by another one, normally the default
    // provider that ENGINE_load_pcsc loads first. The digest context keeps its own reference,
    // which is why the fetched object can be freed right after the init.
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    const int ok = sha1 && EVP_DigestInit_ex(c->digest, sha1, nullptr);
    EVP_MD_free(sha1);
    return ok;
}

int digestSignUpdate(void* ctx, const unsigned char* data, size_t length)
{
    auto* c = static_cast<SignContext*>(ctx);
    if (pcscStepFailsForTest("sign_update"))
        return 0;
    return c && c->digest && EVP_DigestUpdate(c->digest, data, length);
}

int digestSignFinal(void* ctx, unsigned char* signature, size_t* signatureLength, size_t signatureSize)
{
    auto* c = static_cast<SignContext*>(ctx);
    if (!c || !c->key || !c->digest || !signatureLength)
        return 0;
    const std::size_t length = static_cast<std::size_t>(keyBytes(c->key));
    // The usual size query: a null buffer yields the length and leaves the hash untouched, so the
    // real call can follow.
    if (!signature) {
        *signatureLength = length;
        return 1;
    }
    const std::size_t t = sizeof kSha1DigestInfo + kSha1Length;
    // With 15 prefix bytes and 20 digest bytes t is 35, so the key needs at least 46 bytes: the 11
    // extra are three fixed bytes and the minimum of eight FF bytes.
    if (signatureSize < length || length < t + 11)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_DigestFinal_ex(c->digest, digest, &digestLength) || digestLength != kSha1Length)
        return 0;
    // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo, as long as the key.
    std::vector<unsigned char> block(length, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // For a 256-byte key the separator lands at index 220: FF fills 2 to 219, the DigestInfo
    // starts at 221 and the digest itself at 236.
    block[length - t - 1] = 0x00;
    std::copy(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo), block.end() - static_cast<long>(t));
    std::copy(digest, digest + kSha1Length, block.end() - static_cast<long>(kSha1Length));
    // The block's first byte is zero while the modulus fills all its bytes, so the number is below
    // the modulus, as e_pcsc_rsa_mod_exp requires.
    BIGNUM* input = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
    std::vector<unsigned char> result;
    const int ok = input && e_pcsc_rsa_mod_exp(result, input, *c->key);
    BN_free(input);
    if (!ok)
        return 0;
    std::copy(result.begin(), result.end(), signature);
    *signatureLength = length;
    return 1;
}

const OSSL_DISPATCH kSignature[] = {
    PCSC_FN(OSSL_FUNC_SIGNATURE_NEWCTX, signNew),
    PCSC_FN(OSSL_FUNC_SIGNATURE_FREECTX, signFree),
    PCSC_FN(OSSL_FUNC_SIGNATURE_DUPCTX, signDup),
    PCSC_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, digestSignInit),
    PCSC_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, digestSignUpdate),
    PCSC_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, digestSignFinal),
    {0, nullptr},
};

// ---- the provider ---------------------------------------------------------------------------

const char* const kKeyNames = "PCSC-RSA";

// The property string is the definition here and the query in loadPublicKey and
// pcscSigningAvailable, so it has to work as both. Likewise kPcscKeyType, used for fetching, must
// match a name in kKeyNames.
const OSSL_ALGORITHM kKeyManagers[] = {{kKeyNames, kPcscPropertyQuery, kKeyManagement, kPcscKeyDescription},
                                       {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kSignatures[] = {{kKeyNames, kPcscPropertyQuery, kSignature, kPcscKeyDescription},
                                      {nullptr, nullptr, nullptr, nullptr}};

// Other operations get null, which sends OpenSSL to the remaining providers. The tables are
// static, so clearing noCache and letting OpenSSL keep the result is fine.
const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache)
{
    *noCache = 0;
    switch (operation) {
    case OSSL_OP_KEYMGMT:
        return kKeyManagers;
    case OSSL_OP_SIGNATURE:
        return pcscStepFailsForTest("signature") ? nullptr : kSignatures;
    default:
        return nullptr;
    }
}

const OSSL_PARAM kProviderGettable[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
                                        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr), OSSL_PARAM_END};

const OSSL_PARAM* providerGettableParams(void*) { return kProviderGettable; }

int providerGetParams(void*, OSSL_PARAM params[])
{
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) && !OSSL_PARAM_set_utf8_ptr(p, kPcscProviderLongName))
        return 0;
    // A status of 1 tells OpenSSL that the provider is in working order.
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) && !OSSL_PARAM_set_int(p, 1))
        return 0;
    return 1;
}

// The texts OpenSSL shows for the codes given to raiseError. A new reason code needs an entry
// before the terminating zero.
const OSSL_ITEM kReasons[] = {
    {PCSC_R_CTRL_NOT_IMPLEMENTED, const_cast<char*>("ctrl command not implemented")},
    {PCSC_R_KEY_CONTEXT, const_cast<char*>("key context error")},
    {PCSC_R_MISSING_KEY_COMPONENTS, const_cast<char*>("missing key components")},
    {0, nullptr},
};

const OSSL_ITEM* reasonStrings(void*) { return kReasons; }

// Unloading releases nothing, because card, context and key belong to the session and are given up
// in e_pcsc_finish.
void e_pcsc_destroy(void*) { trace("e_pcsc: e_pcsc_destroy"); }

int e_pcsc_init()
{
    trace("e_pcsc: e_pcsc_init");
    return 1;
}

const OSSL_DISPATCH kProvider[] = {
    PCSC_FN(OSSL_FUNC_PROVIDER_TEARDOWN, e_pcsc_destroy),
    PCSC_FN(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, providerGettableParams),
    PCSC_FN(OSSL_FUNC_PROVIDER_GET_PARAMS, providerGetParams),
    PCSC_FN(OSSL_FUNC_PROVIDER_QUERY_OPERATION, queryOperation),
    PCSC_FN(OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reasonStrings),
    {0, nullptr},
};

// The provider's entry, called by OpenSSL when the provider is loaded.
int bind_helper(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out, void** providerContext)
{
    trace("e_pcsc: bind_helper");
    PcscEngineState& s = state();
    // The core's table ends with id 0. Ids that are not needed are passed over, since OpenSSL
    // offers many more functions than the three error callbacks kept here.
    for (; in && in->function_id != 0; ++in) {
        switch (in->function_id) {
        case OSSL_FUNC_CORE_NEW_ERROR:
            s.newError = OSSL_FUNC_core_new_error(in);
            break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
            s.setErrorDebug = OSSL_FUNC_core_set_error_debug(in);
            break;
        case OSSL_FUNC_CORE_VSET_ERROR:
            s.vsetError = OSSL_FUNC_core_vset_error(in);
            break;
        default:
            break;
        }
    }
    if (pcscStepFailsForTest("bind_helper") || !s.newError || !s.setErrorDebug || !s.vsetError) {
        trace("engine_pcsc init failed");
        return 0;
    }
    // The handle identifies this provider when raiseError reports to the core. The context set
    // below is the same object state() returns, which is how the functions here reach it.
    s.core = handle;
    *out = kProvider;
    *providerContext = &s;
    return 1;
}

// The card's public key as a key object of this provider: the modulus big-endian, exponent
// 65537 whatever the card's key uses.
int loadPublicKey(const unsigned char* modulus, win::DWORD length, bool ownConnection)
{
    PcscEngineState& s = state();
    // The old key goes first: EVP_PKEY_fromdata creates a new object only if the pointer is null.
    // A failure further down therefore leaves no key at all, and a pointer obtained earlier from
    // e_get_card_pubkey is no longer valid unless its holder took a reference.
    if (s.publicKey) {
        trace(ownConnection ? "e_pcsc: pcsc_session ENGINE_pcsc_session EVP_PKEY_free" : "e_pcsc: pcsc_session EVP_PKEY_free");
        EVP_PKEY_free(s.publicKey);
        s.publicKey = nullptr;
    }
    if (ownConnection)
        trace("e_pcsc: pcsc_session  EVP_PKEY_new");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, kPcscKeyType, kPcscPropertyQuery);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0) {
        trace("e_pcsc: pcsc_session EVP_PKEY_new error");
        EVP_PKEY_CTX_free(ctx);
        return 0;
    }
    static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
    BIGNUM* n = BN_new();
    BIGNUM* e = nullptr;
    OSSL_PARAM_BLD* build = nullptr;
    OSSL_PARAM* params = nullptr;
    int ok = 0;
    // Each branch runs a step in its condition and is entered when that step fails, so the first
    // failure skips the rest and the final else means success.
    if (!n) {
        trace("e_pcsc: pcsc_session BN_new1 error");
    } else if (!BN_bin2bn(modulus, static_cast<int>(length), n)) {
        trace("e_pcsc: pcsc_session BN_bin2bn1 error");
    } else if (!(e = BN_new())) {
        trace("e_pcsc: pcsc_session BN_new2 error");
    } else if (!BN_bin2bn(kExponent, sizeof kExponent, e)) {
        trace("e_pcsc: pcsc_session BN_bin2bn2 error");
    } else if (!(build = OSSL_PARAM_BLD_new()) || !OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) ||
               !OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) || !(params = OSSL_PARAM_BLD_to_param(build))) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: pcsc_session RSA_set0_key failed");
    } else if (EVP_PKEY_fromdata(ctx, &s.publicKey, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: pcsc_session EVP_PKEY_assign_RSA failed");
        s.publicKey = nullptr;
    } else {
        trace("e_pcsc: pcsc_session OK");
        ok = 1;
    }
    // Shared by success and failure; these functions accept null for whatever was not created. The
    // numbers can go because keyImport made its own copies from the parameters.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int readPublicKey(const CardConnection& connection, bool ownConnection)
{
    PcscEngineState& s = state();
    // Room for a 4096-bit modulus. length goes in as the capacity and comes back as the size used.
    unsigned char modulus[512];
    win::DWORD length = sizeof modulus;
    const win::DWORD rc = Call_GetPublicKey(connection, modulus, &length);
    if (rc != 0 || length == 0) {
        log_write(2, LOG_CODE_CARD, "e_pcsc: pcsc_session Call_GetPublicKey failed rc=0x%08x", static_cast<unsigned>(rc));
        return 0;
    }
    log_write(7, LOG_CODE_SIGNING, "e_pcsc: pcsc_session Call_GetPublicKey PKLen=%d", static_cast<int>(length));
    s.keyLength = length;
    return loadPublicKey(modulus, length, ownConnection);
}

} // namespace

// May be called repeatedly: once the provider is loaded, later calls just return 1. A failed load
// can be retried, as registration and the default provider are remembered separately.
// e_pcsc_finish does not unload anything, so a new session can start without another load.
int ENGINE_load_pcsc()
{
    trace("e_pcsc: ENGINE_load_pcsc");
    trace("e_pcsc: engine_pcsc");
    PcscEngineState& s = state();
    if (!s.builtinAdded) {
        if (!OSSL_PROVIDER_add_builtin(nullptr, kPcscProviderName, bind_helper)) {
            log_write(2, LOG_CODE_SIGNING, "e_pcsc: engine_pcsc ENGINE_new failed");
            trace("e_pcsc: ENGINE_load_pcsc error with toadd");
            return 0;
        }
        s.builtinAdded = true;
    }
    if (s.provider) {
        trace("e_pcsc: engine_pcsc ok");
        trace("e_pcsc: ENGINE_load_pcsc ENGINE alredy added");
    } else {
        // A provider loaded by name keeps OpenSSL from loading its default one on its own.
        if (!s.defaultProvider)
            s.defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* provider = s.defaultProvider ? OSSL_PROVIDER_load(nullptr, kPcscProviderName) : nullptr;
        if (!provider) {
            log_write(2, LOG_CODE_SIGNING, "e_pcsc: engine pcsc bind_helper failed");
            trace("e_pcsc: ENGINE_load_pcsc error with toadd");
            return 0;
        }
        trace("e_pcsc: engine_pcsc ok");
        s.provider = provider;
        trace("e_pcsc: ENGINE_load_pcsc ENGINE added");
        e_pcsc_init();
    }
    // Empties the calling thread's whole error queue, including entries from before this call, so
    // that later checks do not trip over stale errors.
    ERR_clear_error();
    trace("e_pcsc: ENGINE_load_pcsc return 1");
    return 1;
}

// Walks the loaded providers; the callback returns 0 to stop at the match and 1 to go on. The
// result is borrowed, takes no reference and must not be unloaded by the caller. It is null when
// the provider is not loaded.
OSSL_PROVIDER* pcscProviderByName()
{
    if (pcscStepFailsForTest("by_id"))
        return nullptr;
    OSSL_PROVIDER* found = nullptr;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* provider, void* out) {
            if (std::strcmp(OSSL_PROVIDER_get0_name(provider), kPcscProviderName) == 0) {
                *static_cast<OSSL_PROVIDER**>(out) = provider;
                return 0;
            }
            return 1;
        },
        &found);
    return found;
}

// Fetches the algorithm the way signing would and gives it back at once, so the answer covers the
// loaded provider, its name and its property string together.
bool pcscSigningAvailable()
{
    EVP_SIGNATURE* signature = EVP_SIGNATURE_fetch(nullptr, kPcscKeyType, kPcscPropertyQuery);
    EVP_SIGNATURE_free(signature);
    return signature != nullptr;
}

// Commands are accepted for the provider that ENGINE_load_pcsc loaded and no other. The reader
// name or the connection must be set before a PIN command, since that command opens the session
// immediately.
int e_pcsc_ctrl(OSSL_PROVIDER* provider, int command, long, void* pointer, void (*function)())
{
    log_write(7, LOG_CODE_SIGNING, "e_pcsc: e_pcsc_ctrl %d.", command);
    PcscEngineState& s = state();
    if (!provider || provider != s.provider)
        return 0;
    switch (command) {
    case PCSC_CMD_STORE_CALLBACK:
        s.storedPointer = pointer;
        s.storedFunction = function;
        return 1;
    case PCSC_CMD_PIN:
    case PCSC_CMD_PIN_NAMED:
        s.session = pcsc_session(static_cast<const char*>(pointer));
        return s.session ? 1 : 0;
    // Just clears the flag; the connection and the key stay until the next session or
    // e_pcsc_finish.
    case PCSC_CMD_END_SESSION:
        s.session = 0;
        return 1;
    case PCSC_CMD_READER: {
        // The buffer is cleared and at most 255 characters are copied, so the name is terminated
        // even when it is cut. A null pointer leaves it empty.
        std::memset(s.readerName, 0, sizeof s.readerName);
        if (const char* name = static_cast<const char*>(pointer))
            std::strncpy(s.readerName, name, sizeof s.readerName - 1);
        return 1;
    }
    case PCSC_CMD_CONNECTION:
        if (pcscStepFailsForTest("ctrl"))
            return 0;
        // Null is valid here and switches back to the connection pcsc_session opens itself.
        s.reference = static_cast<CardConnection*>(pointer);
        return 1;
    default:
        raiseError("E_PCSC_CTRL", PCSC_R_CTRL_NOT_IMPLEMENTED);
        return 0;
    }
}

EVP_PKEY* e_get_card_pubkey()
{
    if (pcscStepFailsForTest("pubkey"))
        return nullptr;
    return state().publicKey;
}

int pcsc_session(const char* pin)
{
    PcscEngineState& s = state();
    // With a lent connection the PIN argument is not looked at and no verification takes place;
    // the modulus is read straight away.
    if (s.reference)
        return readPublicKey(*s.reference, false);

    if (!s.context) {
        const win::LONG rc = win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &s.context);
        if (rc != win::SCARD_S_SUCCESS) {
            log_write(2, LOG_CODE_SIGNING, "e_pcsc: pcsc_session SCardEstablishContext failed rc=0x%08x",
                      static_cast<unsigned>(rc));
            s.context = 0;
            return 0;
        }
    }
    // Drops the card of an earlier session before connecting anew, since the handle would
    // otherwise be overwritten and lost. SCARD_LEAVE_CARD disconnects without resetting the card.
    if (s.own.cardHandle) {
        win::SCardDisconnect(s.own.cardHandle, win::SCARD_LEAVE_CARD);
        s.own = CardConnection{};
    }
    // Success is 1 here, unlike the calls around it, which report success as 0 or PIN_OK.
    if (Call_ConnectZorvakToken(s.context, s.readerName, win::SCARD_SHARE_SHARED, &s.own, nullptr) != 1) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: pcsc_session Call_ConnectZorvakToken failed.");
        s.own = CardConnection{};
        return 0;
    }
    if (!pin || !*pin) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: pcsc_session No pin given parameter for the card.");
        return 0;
    }
    // The PIN is sent as eight bytes, upper-cased and filled up with FF: "12ab" becomes 31 32 41
    // 42 FF FF FF FF.
    unsigned char block[8];
    std::memset(block, 0xFF, sizeof block);
    for (std::size_t i = 0; i < sizeof block && pin[i]; ++i)
        block[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(pin[i])));
    const int rc = Call_PIN_Verif(s.own, block, sizeof block);
    // Done before the result is examined, so the PIN leaves the stack on both paths. Unlike a
    // plain memset, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(block, sizeof block);
    if (rc != PIN_OK) {
        log_write(2, LOG_CODE_CARD, "e_pcsc: pcsc_session Call_PIN_Verif failed rc=0x%08x", static_cast<unsigned>(rc));
        return 0;
    }
    return readPublicKey(s.own, true);
}

// Works through the state in dependency order: the card handle belongs to the context, so it is
// disconnected before the context is released. Everything is reset to zero or null, which makes a
// second call harmless. A lent connection, the reader name and the loaded providers are left as
// they are.
int e_pcsc_finish()
{
    trace("e_pcsc: e_pcsc_finish");
    PcscEngineState& s = state();
    if (s.own.cardHandle) {
        win::SCardDisconnect(s.own.cardHandle, win::SCARD_LEAVE_CARD);
        s.own = CardConnection{};
    }
    if (s.context) {
        win::SCardReleaseContext(s.context);
        s.context = 0;
    }
    if (s.publicKey) {
        EVP_PKEY_free(s.publicKey);
        s.publicKey = nullptr;
    }
    s.session = 0;
    return 1;
}

} // namespace zorvak
