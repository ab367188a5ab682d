// Contexts, hashes and keys of the software provider and the tables that hold them.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/wincrypt_base.h"

namespace win::softcsp {

using Bytes = std::vector<BYTE>;

/// Overwrites and then releases the bytes.
void wipe(Bytes& bytes);

/// An RSA key pair (or public key) shared by the context and the key handles made of it.
struct RsaKey {
    explicit RsaKey(EVP_PKEY* key) : pkey(key) {}
    ~RsaKey() { EVP_PKEY_free(pkey); }
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    EVP_PKEY* pkey;
    bool hasPrivate = false;
    DWORD bits() const;
    DWORD bytes() const { return (bits() + 7) / 8; }
};

struct HashObject {
    HashObject() = default;
    ~HashObject();
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    HCRYPTPROV owner = 0;
    ALG_ID alg = 0;
    EVP_MD_CTX* md = nullptr;
    EVP_MD_CTX* md2 = nullptr; // the SHA-1 half of CALG_SSL3_SHAMD5
    bool finished = false;
    Bytes value;
};

struct KeyObject {
    KeyObject() = default;
    ~KeyObject();
    KeyObject(const KeyObject&) = delete;
    KeyObject& operator=(const KeyObject&) = delete;

    HCRYPTPROV owner = 0;
    ALG_ID alg = 0;
    DWORD permissions = 0;

    // session keys
    Bytes secret;
    Bytes iv;
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = PKCS5_PADDING;
    EVP_CIPHER_CTX* cipher = nullptr;
    int direction = -1; // 1 encrypting, 0 decrypting, -1 at the start of a message

    // RSA keys
    std::shared_ptr<RsaKey> rsa;

    bool isRsa() const { return rsa != nullptr; }
    void resetCipher();
};

struct UserKey {
    std::shared_ptr<RsaKey> rsa;
    ALG_ID alg = 0;
    DWORD permissions = 0;
};

struct ContextObject {
    DWORD type = 0;
    std::string name;
    UserKey exchange;
    UserKey signature;
    DWORD enumAlgs = 0;
    DWORD enumAlgsEx = 0;
};

/// Every table of the process; callers hold `lock` for a whole entry point.
struct Tables {
    Tables() = default;
    ~Tables();
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;

    std::mutex lock;
    ULONG_PTR next = 1;
    std::map<HCRYPTPROV, std::unique_ptr<ContextObject>> contexts;
    std::map<HCRYPTHASH, std::unique_ptr<HashObject>> hashes;
    std::map<HCRYPTKEY, std::unique_ptr<KeyObject>> keys;
};
Tables& tables();

} // namespace win::softcsp
