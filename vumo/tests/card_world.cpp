/*
 * Builds the test surroundings for card logons: one emulated reader world per process, a small PKI
 * per TestCard, and the byte messages that tests exchange with the program under test. cardWorld()
 * starts the world on first use and later only adjusts its readers, so all callers share the same
 * globals. TestCard::make runs makePki, then registerMachine, then writes and inserts the card
 * profile; each step uses keys or certificates left by the one before. The challenge, PIN message
 * and response check work with those same keys, so they need makePki to have run.
 */
#include "win/testing/reader_wait.h"
#include "card_world.h"
#include "host_runner.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>

#include "testbed/card/profile.h"
#include "testbed/services/machine_registration.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/winscard.h"

using namespace win;
namespace pki = testbed::pki;

namespace vumo_test {

namespace {

// Puts a DER certificate into a system store. A non-empty container also ties it to a private key
// in the card provider; the CA passes an empty one because no card holds its key.
void addToStore(DWORD location, const char* name, const Bytes& der, const std::string& container)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    if (!store)
        throw std::runtime_error("CertOpenStore");
    PCCERT_CONTEXT context = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &context))
        throw std::runtime_error("CertAddEncodedCertificateToStore");
    if (!container.empty()) {
        // The key info structure holds bare pointers into these two strings, so they must stay
        // alive until the property has been set.
        WString wideContainer = ansiToWide(container);
        WString wideProvider = ansiToWide("Zorvak SC Cryptographic Provider 1");
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = wideContainer.data();
        info.pwszProvName = wideProvider.data();
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    }
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

bool waitForReader(const std::string& name, DWORD flag)
{
    return win::scard::testing::waitForReaderState(name, flag);
}

// Signs in two passes: the call with a null buffer yields the largest possible length, the second
// writes the signature and the real length. The result is in OpenSSL's order, most significant
// byte first; callers that need the other order reverse it.
Bytes rsaSign(const pki::Key& key, const Bytes& data, const char* digest)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyname(digest), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        throw std::runtime_error("sign");
    Bytes out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size()) != 1)
        throw std::runtime_error("sign");
    out.resize(length);
    return out;
}

// Appends v with its lowest byte first, whatever the host's byte order: 256 becomes 00 01 00 00.
void put32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

} // namespace

namespace {
// The choice last asked for. g_worldPlainOnly holds the one applied to the running world, and
// cardWorld() acts when the two differ.
bool g_plainOnly = false;
std::unique_ptr<testbed::world::World> g_world;
bool g_worldPlainOnly = false; // the readers past the plain one are unplugged
} // namespace

void chooseReaders(bool plainOnly)
{
    g_plainOnly = plainOnly;
}

testbed::world::World& cardWorld()
{
    if (!g_world) {
        testbed::world::Options options;
        // Starts at 1 because reader 0, the plain one, stays plugged in under either choice.
        for (std::size_t i = 1; i < options.readers.size(); ++i)
            options.readers[i].plugged = !g_plainOnly;
        g_world = testbed::world::World::start(options);
        g_world->exportToProcess();
        // Recording the applied choice here keeps the block below from replugging readers on the
        // very call that started the world.
        g_worldPlainOnly = g_plainOnly;
    }
    // An earlier test of this process chose the other readers: they are plugged in or out, and
    // pcscd restarts on the same socket, so this process and its hosts keep reaching it.
    if (g_worldPlainOnly != g_plainOnly) {
        for (std::size_t i = 1; i < g_world->readerCount(); ++i)
            g_world->plugReader(i, !g_plainOnly);
        g_worldPlainOnly = g_plainOnly;
    }
    return *g_world;
}

// Registers the first provider through a helper and the second through its own DllRegisterServer
// export, as regsvr32 would. Either failure throws.
void registerProviders()
{
    if (registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES) != 0)
        throw std::runtime_error("registerProvider");
    HMODULE module = LoadLibraryA(ZORVAK_CSP_PATH);
    if (!module)
        throw std::runtime_error("LoadLibrary provider");
    auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    // A missing export counts as E_FAIL, so the one check after FreeLibrary covers both cases and
    // the module is released before anything is thrown.
    const HRESULT result = function ? function() : E_FAIL;
    FreeLibrary(module);
    if (result != S_OK)
        throw std::runtime_error("DllRegisterServer");
}

void TestCard::make(const CardSetup& setup, std::size_t reader)
{
    // The order matters: registerMachine signs with the CA made here, and the profile below copies
    // the holder's key and certificate.
    makePki(setup);
    registerMachine(setup);
    testbed::card::ProfileSpec spec;
    spec.kind = setup.kind;
    spec.uid = m_userId;
    spec.userKeyPem = m_userKey.privatePem();
    spec.keyBits = setup.bits;
    spec.userCertificateDer = m_userCert.der();
    spec.caKeyPem = m_caKey.privatePem();
    spec.cardId = setup.cardId;
    spec.pin = setup.pin;
    spec.maxTries = setup.maxTries;
    spec.layoutVersion = setup.layoutVersion;
    spec.platformByte = setup.platformByte;
    spec.cardCodeSet = setup.cardCodeSet;
    spec.pinChanged = setup.pinChanged;
    const auto path = profilePath();
    testbed::card::saveProfile(testbed::card::buildProfile(spec), path);
    m_reader = reader;
    cardWorld().insertCard(reader, path);
    // Set before the wait, so that remove() still pulls the card out if the reader never reports
    // it and make throws.
    m_inserted = true;
    if (!waitForReader(cardWorld().readerName(reader), SCARD_STATE_PRESENT))
        throw std::runtime_error("card not seen");
}

std::filesystem::path TestCard::profilePath() const
{
    return cardWorld().cardPath("card");
}

// Makes three key pairs: a CA, and a holder and a server certificate issued by it. Calling it
// again replaces them all, so a card built earlier no longer matches the members.
void TestCard::makePki(const CardSetup& setup)
{
    m_caKey = pki::Key::generateRsa(2048);
    pki::CertSpec caSpec;
    caSpec.commonName = "Zorvak Test Card CA";
    caSpec.ca = true;
    caSpec.cardIdInSubject = false;
    caSpec.zorInfo = pki::ZorInfo{std::string("V:K:C:1:rest"), std::string("CA000001"), std::string("CA000001")};
    m_caCert = pki::issue(caSpec, m_caKey);
    addToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", m_caCert.der(), "");

    const std::string& userId = m_userId;
    m_userKey = pki::Key::generateRsa(setup.bits);
    pki::CertSpec userSpec;
    userSpec.commonName = "Test holder";
    // A separate certificate card id produces a holder certificate that disagrees with the card.
    // The container name below still follows setup.cardId, so the store entry keeps pointing at
    // the real card.
    userSpec.cardId = setup.certificateCardId.empty() ? setup.cardId : setup.certificateCardId;
    userSpec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), userId};
    m_userCert = pki::issue(userSpec, m_userKey, &m_caCert, &m_caKey);
    if (setup.installCertificate)
        addToStore(CERT_SYSTEM_STORE_CURRENT_USER, "MY", m_userCert.der(), setup.cardId);

    // The server pair goes into no store; it exists so that authenticationChallenge can sign and
    // embed its certificate.
    m_serverKey = pki::Key::generateRsa(2048);
    pki::CertSpec serverSpec;
    serverSpec.commonName = "bank.example";
    serverSpec.cardIdInSubject = false;
    serverSpec.extendedKeyUsages = {pki::kOidServerAuth};
    serverSpec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), std::string("SRV00001")};
    m_serverCert = pki::issue(serverSpec, m_serverKey, &m_caCert, &m_caKey);
}

void TestCard::registerMachine(const CardSetup& setup)
{
    cardWorld(); // the parameter set allows the readers of the world
    testbed::services::MachineRegistration registration;
    registration.parameters.environment = ""; // the one each test chose
    registration.parameters.cardId = setup.cardId;
    registration.parameters.userId = m_userId;
    // The host acquires the card without a container name; tools name the card's container.
    registration.containers = {"", setup.cardId};
    // The parameter signer is issued from this card's CA, so makePki must have run first.
    testbed::services::registerMachine(registration, testbed::services::issueParameterSigner(m_caCert, m_caKey),
                                       m_caCert);
    setSuiteString("CardCodeFiller", testbed::card::kCardCodeFiller);
}

// Does nothing unless a card is inserted, so a repeated call is harmless. It waits for the reader
// to turn empty because the state change arrives some time after the removal.
void TestCard::remove()
{
    if (!m_inserted)
        return;
    cardWorld().removeCard(m_reader);
    m_inserted = false;
    waitForReader(cardWorld().readerName(m_reader), SCARD_STATE_EMPTY);
}

// Lays out a 16-byte tag, a number, 20 counting bytes (A0 to B3), the length-prefixed server
// certificate, the zero-terminated origin, 32 filler bytes and a 16-character timestamp. The
// signature covers exactly these; hash name, signature length and signature follow unsigned.
Bytes TestCard::authenticationChallenge(const std::string& origin, const char* hash)
{
    Bytes m;
    const std::string tag = "Zorvak_e-authent";
    m.insert(m.end(), tag.begin(), tag.end());
    put32(m, 256);
    for (int i = 0; i < 20; ++i)
        m.push_back(static_cast<unsigned char>(0xA0 + i));
    const Bytes certificate = m_serverCert.der();
    put32(m, static_cast<std::uint32_t>(certificate.size()));
    m.insert(m.end(), certificate.begin(), certificate.end());
    m.insert(m.end(), origin.begin(), origin.end());
    m.push_back(0);
    m.insert(m.end(), 32, 0x33);
    const std::string timestamp = "2026121800000000";
    m.insert(m.end(), timestamp.begin(), timestamp.end());
    // Turns the message's hash name into OpenSSL's: "SHA-256" loses its first four characters and
    // becomes "SHA256". The name must therefore start with "SHA-".
    const std::string digest = std::string(hash) == "SHA-1" ? "SHA1" : std::string("SHA") + (hash + 4);
    Bytes signature = rsaSign(m_serverKey, m, digest.c_str());
    const std::string hashName = hash;
    m.insert(m.end(), hashName.begin(), hashName.end());
    m.push_back(0);
    put32(m, static_cast<std::uint32_t>(signature.size()));
    // The signature has to stay last, since checkAuthenticationResponse takes it from the end of
    // the challenge.
    m.insert(m.end(), signature.rbegin(), signature.rend()); // least significant byte first
    return m;
}

// Nests three layers: the PIN document is signed by a fresh signer, the signed XML is enciphered
// with a random AES key, and that key is encrypted for the holder. Only the holder's private key
// can open the result.
void TestCard::pinMessage(const std::string& pin, std::string& dataB64, std::string& certificateB64,
                          const std::vector<std::string>& purposes, const char* signatureAlgorithm)
{
    pki::Key signerKey = pki::Key::generateRsa(2048);
    pki::CertSpec signerSpec;
    signerSpec.commonName = "QDRN PIN signer";
    signerSpec.cardIdInSubject = false;
    signerSpec.extendedKeyUsages = purposes;
    const pki::Certificate signer = pki::issue(signerSpec, signerKey, &m_caCert, &m_caKey);

    const std::string pinDocument = "<PinData><Pin>" + pin + "</Pin></PinData>";
    const Bytes pinBytes(pinDocument.begin(), pinDocument.end());
    // The SHA-1 with RSA identifier selects SHA-1; any other value is signed with SHA-256, while
    // the Alg attribute still carries the text as given. Unlike in the challenge, the signature is
    // not reversed.
    const Bytes signature =
        rsaSign(signerKey, pinBytes, std::string(signatureAlgorithm) == "1.2.840.113549.1.1.5" ? "SHA1" : "SHA256");
    const std::string inner = std::string("<SignData Alg=\"") + signatureAlgorithm + "\"><Sig>" + toBase64(signature) +
                              "</Sig><B64Data>" + toBase64(pinBytes) + "</B64Data></SignData>";

    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    // The message has no field for the initialization vector, so the recipient has to decipher
    // with these same bytes, 0 to 15.
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<unsigned char>(i);
    // CBC padding adds 1 to 16 bytes, so 32 spare ones suffice. For 100 bytes of input the update
    // writes 96 and the final call 16, leaving 112 after the resize.
    Bytes enciphered(inner.size() + 32);
    int length = 0, tail = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(cipher.get(), enciphered.data(), &length, reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(cipher.get(), enciphered.data() + length, &tail);
    enciphered.resize(static_cast<std::size_t>(length + tail));

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> rsa(EVP_PKEY_CTX_new(m_userKey.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(rsa.get());
    // Padding must be chosen after the init call and before the first encrypt call, because it
    // also determines the result. It has to agree with the OAEP identifier in AlgEncKey below.
    EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_OAEP_PADDING);
    size_t keyLength = 0;
    EVP_PKEY_encrypt(rsa.get(), nullptr, &keyLength, key, sizeof key);
    Bytes encryptedKey(keyLength);
    EVP_PKEY_encrypt(rsa.get(), encryptedKey.data(), &keyLength, key, sizeof key);
    encryptedKey.resize(keyLength);

    const std::string outer = "<EncData Alg=\"2.16.840.1.101.3.4.1.42\" AlgEncKey=\"1.2.840.113549.1.1.7\"><EncSessionKey>" +
                              toBase64(encryptedKey) + "</EncSessionKey><B64Data>" + toBase64(enciphered) +
                              "</B64Data></EncData>";
    dataB64 = toBase64(Bytes(outer.begin(), outer.end()));
    certificateB64 = toBase64(signer.der());
}

// OpenSSL expects the most significant byte first, so the signature is reversed before
// verification. An OpenSSL error gives false, just like a wrong signature.
bool TestCard::holderSigned(const Bytes& data, const Bytes& signatureLittleEndian, const char* digest) const
{
    const Bytes bigEndian(signatureLittleEndian.rbegin(), signatureLittleEndian.rend());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_get_digestbyname(digest), nullptr, m_userKey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), bigEndian.data(), bigEndian.size(), data.data(), data.size()) == 1;
}

// Walks the response by its own length fields and returns the first mismatch as text. With s =
// 256, c = 3000 and d = 0, the chain starts at 288, the signed block ends at 3325, the hash name
// fills 8 bytes, g sits at 3333 and the signature starts at 3337.
std::string checkAuthenticationResponse(const Bytes& message, const TestCard& card, const Bytes& challenge)
{
    // Throws on a field beyond the end; the catch below turns that into the returned text, so a
    // truncated message is reported like any other mismatch.
    auto read32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > message.size())
            throw std::out_of_range("response too short");
        return static_cast<std::uint32_t>(message[at]) | (static_cast<std::uint32_t>(message[at + 1]) << 8) |
               (static_cast<std::uint32_t>(message[at + 2]) << 16) | (static_cast<std::uint32_t>(message[at + 3]) << 24);
    };
    try {
        const std::uint32_t s = read32(0);
        const std::uint32_t c = read32(28 + s);
        const std::uint32_t d = read32(32 + s + c);
        const std::size_t block = 69 + s + c + d;
        // Must come before the comparisons, which build ranges from s, c and block without
        // checking them against the message again.
        if (block + 12 > message.size())
            return "response too short";
        if (Bytes(message.begin() + 4, message.begin() + 4 + s) != Bytes(challenge.end() - s, challenge.end()))
            return "the block does not carry the challenge's signature";
        const std::string chain(message.begin() + 32 + s, message.begin() + 32 + s + c);
        // Compares PEM text exactly: holder first, then CA, with nothing between or after them.
        if (chain != card.holderCertificate().pem() + card.caCertificate().pem())
            return "the client certificate is not the holder's chain";
        // The explicit length 8 keeps the terminating zero in the comparison; built from the
        // literal alone, the string would end before it.
        if (std::string(message.begin() + block, message.begin() + block + 8) != std::string("SHA-256\0", 8))
            return "no hash name after the block";
        const std::uint32_t g = read32(block + 8);
        // Demands equality, so surplus bytes after the signature fail as well as missing ones.
        if (block + 12 + g != message.size())
            return "the signature length does not end the message";
        const Bytes signature(message.begin() + block + 12, message.end());
        // Only the block is signed; the hash name and the length after it are outside the
        // signature, as in the challenge.
        if (!card.holderSigned(Bytes(message.begin(), message.begin() + block), signature, "SHA256"))
            return "the signature does not verify with the holder's certificate";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The error code overload makes a missing log folder yield an empty string instead of an
// exception. Directory order is unspecified, so search the text for entries rather than rely on
// the order of files.
std::string machineLogs()
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(win::hostPath("C:\\Logs"), ec)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
    }
    return all;
}

std::string toBase64(const Bytes& bytes)
{
    // The extra byte is for the terminating zero that EVP_EncodeBlock writes but does not count: 4
    // input bytes need 9 here, and the resize leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Malformed text gives an empty result, the same as empty text, so callers cannot tell the two
// apart.
Bytes fromBase64(const std::string& text)
{
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off for each trailing
    // '='. "TQ==" reports 3 and ends up as 1 byte.
    std::size_t size = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=')
        --size;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

} // namespace vumo_test
