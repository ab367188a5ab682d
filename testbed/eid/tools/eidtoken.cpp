// zorvak-eidtoken: makes an eID-like token in a private SoftHSM2 store for the browser host's
// tests: the "ATR" data object, the identity and address files and their signatures, the
// photo, the national register certificate, the certificates "Authentication", "Signature",
// "CA" and "Root", and the private keys "Authentication" and "Signature" (RSA, or P-256 with
// --kind ec). The keys are usable without a login, as a middleware that asks the PIN itself
// makes them look to its callers.
//
//   zorvak-eidtoken --dir DIR [--module libsofthsm2.so] [--kind rsa|ec] [--optional-fields]
//
// DIR receives softhsm2.conf (point SOFTHSM2_CONF at it), the token store and a copy of what
// was put on the token (authentication.der, signature.der, ca.der, root.der, rrn.der,
// identity.bin, address.bin, photo.bin, authentication.key.pem, signature.key.pem). The token's
// PINs are random, kept in DIR/pins (mode 0600) and printed nowhere.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <p11-kit/pkcs11.h>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

[[noreturn]] void die(const std::string& text)
{
    throw std::runtime_error(text);
}

// Turns a PKCS#11 result into an exception: a code other than CKR_OK ends in die() with the call's
// name and the code in hex.
void check(CK_RV rv, const char* call)
{
    if (rv != CKR_OK) {
        char text[128];
        std::snprintf(text, sizeof text, "%s failed [0x%lx]", call, rv);
        die(text);
    }
}

// The mode is set by chmod() after the write, so the umask has no say in the result. An existing
// file is replaced.
void writeFile(const fs::path& path, const Bytes& bytes, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The caller owns the key and frees it with EVP_PKEY_free(). The curve is named here and given
// again as bytes in Token::privateKey(), so the two must change together.
EVP_PKEY* makeKey(bool ec)
{
    EVP_PKEY* key = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    if (!key)
        die("key generation failed");
    return key;
}

// Certifies the public half of subjectKey and signs with issuerKey. A null issuer makes the
// certificate self-signed, and issuerKey must then be the subject's own key, as with rootKey in
// run(). Otherwise issuerKey must belong to issuer, or the chain does not verify. The caller frees
// the result.
X509* makeCertificate(const std::string& cn, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                      long serial, const char* keyUsage)
{
    X509* cert = X509_new();
    // The field counts from zero, so 2 means version 3, which the extensions added below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity starts an hour back, so a clock that runs slightly behind does not find the
    // certificate not yet valid. It ends five times 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 5);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("BE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // The name is copied, so a self-signed certificate needs its own subject entries in place
    // before this call.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, subjectKey);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext() stores a copy, so the extension made here has to be freed. Position -1
    // appends it.
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, keyUsage);
    // Signing comes last because the signature covers the names, the key and the extensions: a
    // change after it would make the certificate invalid.
    if (!X509_sign(cert, issuerKey, EVP_sha256()))
        die("certificate signing failed");
    return cert;
}

// With a null pointer i2d_X509() allocates the buffer itself. The bytes are copied into the
// vector, and the buffer goes back through OPENSSL_free().
Bytes der(X509* cert)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

// Gives the number as unsigned big-endian bytes without leading zeros, the form of PKCS#11's big
// integers: the exponent 65537 becomes 01 00 01. OpenSSL allocates the BIGNUM because bn starts
// out null, hence the BN_free().
Bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        die(std::string("key parameter ") + name);
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return bytes;
}

// Appends one record of tag byte, length byte and value: "Bruxelles" under tag 5 becomes 05 09 and
// its nine letters. The length has a single byte, so a value may have at most 255 bytes.
void element(Bytes& file, unsigned tag, const Bytes& value)
{
    file.push_back(static_cast<unsigned char>(tag));
    file.push_back(static_cast<unsigned char>(value.size()));
    file.insert(file.end(), value.begin(), value.end());
}

// Sixteen digits, one from each random byte: 0x2F is 47 and gives '7'.
std::string randomPin()
{
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    std::string pin;
    for (unsigned char b : bytes)
        pin += static_cast<char>('0' + b % 10);
    return pin;
}

// Holds the PKCS#11 module and one session on the new token. create() must come first, because
// data(), certificate() and privateKey() work in the session it leaves open and logged in. They
// set CKA_TOKEN, so their objects stay in the store after the destructor has closed the session.
class Token {
public:
    Token(const std::string& module)
    {
        m_library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            die("cannot load " + module + ": " + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_library, "C_GetFunctionList"));
        if (!get)
            die("no C_GetFunctionList in " + module);
        // m_f points to a table inside the module, so later calls depend on the module staying
        // loaded. When a check in this constructor throws, the destructor does not run and
        // C_Finalize is not called.
        check(get(&m_f), "C_GetFunctionList");
        check(m_f->C_Initialize(nullptr), "C_Initialize");
    }
    ~Token()
    {
        // A zero handle means that create() did not get as far as opening a session. The results
        // are ignored here, since an exception leaving a destructor would end the program.
        if (m_session)
            m_f->C_CloseSession(m_session);
        m_f->C_Finalize(nullptr);
        // The module stays loaded: SoftHSM2 keeps static state that outlives C_Finalize.
    }

    void create(const std::string& label, const std::string& soPin, const std::string& userPin)
    {
        CK_ULONG count = 0;
        // The list is asked for twice: a null pointer yields the number of slots, then the second
        // call fills the array and updates count.
        check(m_f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        check(m_f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        CK_SLOT_ID slot = 0;
        bool free = false;
        for (CK_ULONG i = 0; i < count && !free; ++i) {
            CK_TOKEN_INFO info;
            check(m_f->C_GetTokenInfo(slots[i], &info), "C_GetTokenInfo");
            // The first slot whose token is not initialised is taken, so a token already in the
            // store is not overwritten.
            if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
                slot = slots[i];
                free = true;
            }
        }
        if (!free)
            die("no free token slot");
        unsigned char padded[32];
        // A PKCS#11 token label is 32 bytes, filled up with blanks and without a terminating null:
        // "eID Specimen" has 12 characters and gets 20 blanks. A longer label is cut at 32 bytes.
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, label.data(), std::min<std::size_t>(label.size(), 32));
        check(m_f->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.data())), soPin.size(),
                               padded),
              "C_InitToken");
        // The slot of a new token may change its number: find it again by its label.
        check(m_f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        slots.resize(count);
        check(m_f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            // Comparing the full 32 bytes, blanks included, keeps a longer label with the same
            // beginning from matching. A slot that gives no information is passed over instead of
            // ending the run.
            if (m_f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, padded, 32) == 0)
                slot = slots[i];
        }
        // The session must be read/write: C_InitPIN and the creation of token objects are refused
        // in a read-only one.
        check(m_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
              "C_OpenSession");
        // Setting the user's first PIN takes the security officer's login. The two roles cannot be
        // logged in together, so C_Logout has to come before the user's login, which then lasts
        // until the session closes.
        check(m_f->C_Login(m_session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.data())),
                           soPin.size()),
              "C_Login(SO)");
        check(m_f->C_InitPIN(m_session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data())),
                             userPin.size()),
              "C_InitPIN");
        check(m_f->C_Logout(m_session), "C_Logout");
        check(m_f->C_Login(m_session, CKU_USER,
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data())), userPin.size()),
              "C_Login(USER)");
    }

    // CKA_PRIVATE false makes the object readable without a login. The template only points at the
    // arguments and the locals here, so they must live until C_CreateObject returns.
    void data(const std::string& label, const std::string& objectId, const Bytes& value)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &no, sizeof no},
                                       {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                       {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
        // An empty id leaves the attribute out altogether instead of passing one of length zero. A
        // given id is passed as its plain characters.
        if (!objectId.empty())
            t.push_back({CKA_OBJECT_ID, const_cast<char*>(objectId.data()), objectId.size()});
        CK_OBJECT_HANDLE object = 0;
        check(m_f->C_CreateObject(m_session, t.data(), t.size(), &object), "C_CreateObject(data)");
    }

    // The id must equal that of the matching private key, as PKCS#11 callers pair the two by
    // CKA_ID. The certificate stays the caller's: the token receives DER bytes made from it.
    void certificate(const std::string& label, X509* cert, unsigned char id)
    {
        const Bytes value = der(cert);
        unsigned char* subjectDer = nullptr;
        // PKCS#11 wants the subject of an X.509 certificate as an attribute of its own, in DER, so
        // it is encoded separately from the certificate.
        const int subjectLength = i2d_X509_NAME(X509_get_subject_name(cert), &subjectDer);
        const Bytes subject(subjectDer, subjectDer + subjectLength);
        OPENSSL_free(subjectDer);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &no, sizeof no},
                            {CKA_ID, &id, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_SUBJECT, const_cast<unsigned char*>(subject.data()), subject.size()},
                            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        check(m_f->C_CreateObject(m_session, t, sizeof t / sizeof *t, &object), "C_CreateObject(certificate)");
    }

    // Imports a key made by OpenSSL, number by number. CKA_PRIVATE false is what makes it visible
    // and usable without a login, and CKA_SIGN is what permits signing with it.
    void privateKey(const std::string& label, EVP_PKEY* key, unsigned char id)
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &no, sizeof no},
                                       {CKA_SIGN, &yes, sizeof yes},
                                       {CKA_ID, &id, 1},
                                       {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        // Owns the bytes that the entries of t point into, so it must outlive the C_CreateObject
        // call. A temporary passed straight to t would leave a dangling pointer.
        std::vector<Bytes> keep;
        auto add = [&](CK_ATTRIBUTE_TYPE type, Bytes value) {
            keep.push_back(std::move(value));
            t.push_back({type, keep.back().data(), keep.back().size()});
        };
        // Room for 16 buffers, where RSA needs eight and EC two, so keep does not reallocate while
        // entries are added.
        keep.reserve(16);
        CK_KEY_TYPE type;
        if (EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
            type = CKK_EC;
            // These bytes are fixed and not read from the key, so they fit only the curve that
            // makeKey() generates.
            add(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
            add(CKA_VALUE, bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY));
        } else {
            type = CKK_RSA;
            // The parts must stay paired: EXPONENT1 is the private exponent modulo FACTOR1 minus
            // 1, and COEFFICIENT1 is the inverse of FACTOR2 modulo FACTOR1. Exchanging the two
            // factors alone would give a key whose numbers contradict each other.
            add(CKA_MODULUS, bnParam(key, OSSL_PKEY_PARAM_RSA_N));
            add(CKA_PUBLIC_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_E));
            add(CKA_PRIVATE_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_D));
            add(CKA_PRIME_1, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
            add(CKA_PRIME_2, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
            add(CKA_EXPONENT_1, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
            add(CKA_EXPONENT_2, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
            add(CKA_COEFFICIENT, bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        }
        t.push_back({CKA_KEY_TYPE, &type, sizeof type});
        CK_OBJECT_HANDLE object = 0;
        check(m_f->C_CreateObject(m_session, t.data(), t.size(), &object), "C_CreateObject(private key)");
    }

private:
    void* m_library = nullptr;
    CK_FUNCTION_LIST_PTR m_f = nullptr;
    CK_SESSION_HANDLE m_session = 0;
};

// No cipher is passed, so the key is written unencrypted and no passphrase is asked for.
void writePem(const fs::path& path, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        die("cannot write " + path.string());
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    ::chmod(path.c_str(), 0600);
}

// Returns 2 for a wrong command line and 0 on success; other failures leave as exceptions for
// main(). The order matters: the store's configuration precedes the token, and the photo precedes
// the identity that holds its hash.
int run(int argc, char** argv)
{
    fs::path dir;
    std::string module = "/usr/lib/softhsm/libsofthsm2.so";
    bool ec = false;
    bool optionalFields = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches only when an argument follows, so a final "--dir"
        // ends in the usage message. A kind other than "ec" means RSA.
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (a == "--kind" && i + 1 < argc)
            ec = std::string(argv[++i]) == "ec";
        else if (a == "--optional-fields")
            optionalFields = true;
        else {
            std::cerr << "usage: zorvak-eidtoken --dir DIR [--module PATH] [--kind rsa|ec] [--optional-fields]\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "zorvak-eidtoken: --dir is required\n";
        return 2;
    }
    // The path goes into softhsm2.conf and SOFTHSM2_CONF, where a relative one would depend on the
    // reader's working directory.
    dir = fs::absolute(dir);
    fs::create_directories(dir / "tokens");
    {
        // The inner scope closes the file, so it is complete when SoftHSM2 reads it in
        // C_Initialize. The environment variable has to be set by then too.
        std::ofstream conf(dir / "softhsm2.conf");
        conf << "directories.tokendir = " << (dir / "tokens").string() << "\nobjectstore.backend = file\n"
             << "log.level = ERROR\nslots.removable = false\n";
    }
    ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);

    // The PKI: root, citizen CA, the holder's two certificates and the national register's.
    EVP_PKEY* rootKey = makeKey(false);
    X509* root = makeCertificate("Zorvak Test eID Root CA", rootKey, nullptr, rootKey, true, 1, "critical,keyCertSign,cRLSign");
    EVP_PKEY* caKey = makeKey(false);
    X509* ca = makeCertificate("Zorvak Test Citizen CA", caKey, root, rootKey, true, 2, "critical,keyCertSign,cRLSign");
    // Only the holder's two keys follow --kind. The issuers stay RSA, so with "ec" a P-256
    // certificate carries an RSA signature.
    EVP_PKEY* authKey = makeKey(ec);
    // The serial 0xC3 has its top bit set, so DER puts a zero byte before it: 00 C3. The signature
    // certificate's 0x1234567 takes four bytes, 01 23 45 67.
    X509* auth = makeCertificate("Alice Specimen (Authentication)", authKey, ca, caKey, false, 0xC3,
                                 "critical,digitalSignature");
    EVP_PKEY* signKey = makeKey(ec);
    X509* sign = makeCertificate("Alice Specimen (Signature)", signKey, ca, caKey, false, 0x1234567,
                                 "critical,nonRepudiation");
    EVP_PKEY* rrnKey = makeKey(false);
    X509* rrn = makeCertificate("Zorvak Test National Register", rrnKey, root, rootKey, false, 5,
                                "critical,digitalSignature");

    Bytes photo = {0xFF, 0xD8, 0xFF, 0xE0};
    // The filler wraps at 256: i = 37 gives 259, stored as 3. With the four bytes before it and
    // the two after, the photo has 306 bytes.
    for (int i = 0; i < 300; ++i)
        photo.push_back(static_cast<unsigned char>(i * 7));
    photo.push_back(0xFF);
    photo.push_back(0xD9);

    Bytes identity;
    element(identity, 0, {0x01});
    element(identity, 1, text("592123456789"));
    element(identity, 2, Bytes(16, 0x5A));
    element(identity, 3, text("01.02.2024"));
    element(identity, 4, text("01.02.2034"));
    element(identity, 5, text("Bruxelles"));
    element(identity, 6, text("85073003328"));
    element(identity, 7, text("Specimen"));
    element(identity, 8, text("Alice Marie"));
    element(identity, 9, text("J"));
    element(identity, 10, text("Belge"));
    // The accented letter takes two bytes in UTF-8, so five characters are stored with length 6.
    element(identity, 11, text("Li\xC3\xA8ge"));
    element(identity, 12, text("30 JUIL 1985"));
    element(identity, 13, text("F"));
    // An empty field is still written, as 0E 00: its tag is there with length zero.
    element(identity, 14, text(""));
    element(identity, 15, text("1"));
    // These come before tag 17, so the tags are then not in ascending order and a reader has to go
    // by tag, not by position.
    if (optionalFields) {
        element(identity, 16, text("0"));
        element(identity, 18, text("01"));
        element(identity, 19, text("1"));
        element(identity, 21, text("01.01.2025 BE"));
    }
    Bytes pictureHash(32);
    unsigned int n = 0;
    // Ties the identity to the photo, so the photo must be complete here. A change to it also
    // changes the identity file and that file's digest.
    EVP_Digest(photo.data(), photo.size(), pictureHash.data(), &n, EVP_sha256(), nullptr);
    element(identity, 17, pictureHash);

    Bytes address;
    element(address, 0, {0x01});
    element(address, 1, text("Rue de la Loi 16"));
    element(address, 2, text("1000"));
    element(address, 3, text("Bruxelles"));
    // The fields take 3 + 18 + 6 + 11 = 38 bytes, and 79 zero bytes fill the rest. The digest and
    // address.bin include this padding.
    address.resize(117, 0x00);

    auto sha = [](const Bytes& b) {
        Bytes d(32);
        unsigned int len = 0;
        EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_sha256(), nullptr);
        return d;
    };

    const std::string soPin = randomPin();
    const std::string userPin = randomPin();
    // Written before the token is made, so the PINs are on disk even when a later step fails.
    writeFile(dir / "pins", text("so=" + soPin + "\nuser=" + userPin + "\n"), 0600);

    const Bytes rsaAtr = {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};
    const Bytes eccAtr = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                          0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
    {
        // The scope ends the session and finalizes the module before the copies are written. If a
        // call in it throws, those copies are not written.
        Token token(module);
        token.create(ec ? "eID EC Specimen" : "eID Specimen", soPin, userPin);
        token.data("ATR", "", ec ? eccAtr : rsaAtr);
        token.data("DATA_FILE", "id", identity);
        token.data("ADDRESS_FILE", "address", address);
        token.data("PHOTO_FILE", "", photo);
        // What is stored is the 32-byte SHA-256 digest of the same bytes that went into the file
        // object.
        token.data("SIGN_DATA_FILE", "", sha(identity));
        token.data("SIGN_ADDRESS_FILE", "", sha(address));
        token.data("CERT_RN_FILE", "", der(rrn));
        // Ids 2 and 3 are used again for the private keys below; 4 and 5 have no private key on
        // the token.
        token.certificate("Authentication", auth, 2);
        token.certificate("Signature", sign, 3);
        token.certificate("CA", ca, 4);
        token.certificate("Root", root, 5);
        token.privateKey("Authentication", authKey, 2);
        token.privateKey("Signature", signKey, 3);
    }
    writeFile(dir / "authentication.der", der(auth));
    writeFile(dir / "signature.der", der(sign));
    writeFile(dir / "ca.der", der(ca));
    writeFile(dir / "root.der", der(root));
    writeFile(dir / "rrn.der", der(rrn));
    writeFile(dir / "identity.bin", identity);
    writeFile(dir / "address.bin", address);
    writeFile(dir / "photo.bin", photo);
    writePem(dir / "authentication.key.pem", authKey);
    writePem(dir / "signature.key.pem", signKey);
    // The certificates hold their own references to the public keys, so freeing the keys first
    // does no harm.
    for (EVP_PKEY* k : {rootKey, caKey, authKey, signKey, rrnKey})
        EVP_PKEY_free(k);
    for (X509* c : {root, ca, auth, sign, rrn})
        X509_free(c);
    // The one line on standard output, in NAME=value form; usage and error messages go to standard
    // error.
    std::cout << "SOFTHSM2_CONF=" << (dir / "softhsm2.conf").string() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zorvak-eidtoken: " << e.what() << "\n";
        return 1;
    }
}
