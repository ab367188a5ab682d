// The whole test PKI written into one folder with its manifest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/pki/pki.h"

namespace testbed::pki {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each byte becomes two lower-case digits, high half first, so 0x2F gives "2f" and a 20-byte key
// hash gives 40 characters. Empty input gives an empty string.
std::string hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

/// Writes a file; a secret (a private key) is readable by its owner only from the start.
void writeFile(const fs::path& path, const std::string& data, bool secret)
{
    fs::create_directories(path.parent_path());
    // The mode given here counts only when open creates the file, and the process umask can narrow
    // it further. A file left by an earlier run is truncated but keeps its old mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    // Covers a key file that already existed with wider permissions: the mode is tightened before
    // the first byte of the key is written. If that fails, the loop is skipped and the function
    // throws.
    bool ok = !secret || ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from done until all of it is out.
    // An interrupted call is repeated, while any other error, or a result of 0, ends the loop as a
    // failure. Empty data writes nothing and succeeds.
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Its own result counts too, because some write errors are reported only there.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// One certificate with its key, written as PEM (certificate and key) and DER.
struct Issued {
    Certificate cert;
    Key key;
};

// Turns an issued certificate and its key into files below m_folder and a manifest entry
// describing them. The entry holds paths relative to that folder, so the finished folder can be
// moved as a whole.
class Writer {
public:
    explicit Writer(fs::path folder) : m_folder(std::move(folder)) {}

    // The base is a relative path without suffix: "users/user-v53" gives users/user-v53.pem, .der
    // and .key.pem. The certificate must already be issued. Callers add their own fields to the
    // returned object before placing it in the manifest.
    json put(const std::string& base, const Issued& item)
    {
        writeFile(m_folder / (base + ".pem"), item.cert.pem(), false);
        Bytes der = item.cert.der();
        // Building the string from a range keeps zero bytes inside the DER, which a conversion
        // from a C string would cut off.
        writeFile(m_folder / (base + ".der"), std::string(der.begin(), der.end()), false);
        writeFile(m_folder / (base + ".key.pem"), item.key.privatePem(), true);
        return json{{"cert", base + ".pem"},
                    {"certDer", base + ".der"},
                    {"key", base + ".key.pem"},
                    {"bits", item.key.bits()},
                    {"subject", item.cert.subjectCommonName()}};
    }

    const fs::path& folder() const { return m_folder; }

private:
    fs::path m_folder;
};

// One row of the user table: what to issue, who signs it and what the card holds. The same values
// feed the certificate, the manifest entry and the card profile, which keeps the three in
// agreement.
struct UserPlan {
    std::string name;
    card::CardKind kind;
    int keyBits;
    // Must be a key of the cas map and start with "card-ca-", since the CA's user id is built from
    // the text after those eight characters.
    std::string caName;
    bool viaIntermediate;
    // Becomes the first letter of the owner parameter in the certificate and the "status" of the
    // manifest entry: 'V' for most rows, 'R' for the revoked user.
    char status;
    std::string cardId;
    std::string uid;
    std::string userName;
};

// Fixes the second and fourth parts of the owner parameter, so 'V', 'C' and "ZORVAK TEST ROOT"
// give "V:2:C:1:ZORVAK TEST ROOT". For a self-signed CA both user ids are the same.
ZorInfo zorInfo(char status, char userType, const std::string& rest, const std::string& caUserId,
                const std::string& subjectUserId)
{
    return ZorInfo{ownerAlgoParam(status, '2', userType, '1', rest), caUserId, subjectUserId};
}

} // namespace

// Works from the top of the chains down, because each certificate needs the finished certificate
// and key of its signer. Existing files of the same name are overwritten with new keys, but
// nothing is deleted: after a run without the 4096-bit CA, older files of that CA stay on disk and
// are merely absent from the manifest. A failed write throws and leaves the files written so far.
std::string generateWorld(const std::filesystem::path& folder, const WorldOptions& options)
{
    fs::create_directories(folder);
    Writer writer(folder);
    json manifest = {{"format", "zorvak-testbed-pki"}, {"version", 1}, {"ocspUrl", options.ocspUrl},
                     {"contractType", options.contractType}};

    // Card CAs: self-signed holders of the key a card carries (user type C).
    std::map<std::string, Issued> cas;
    // The size runs through the file name, common name and user id of each CA. 2048 has to stay in
    // the list, because the issuing CA and most users look up "card-ca-2048" with at, which throws
    // if it is absent.
    std::vector<int> caSizes = {2048};
    if (options.with4096) {
        caSizes.push_back(4096);
    }
    for (int bits : caSizes) {
        std::string name = "card-ca-" + std::to_string(bits);
        std::string caUserId = "ZORVAKCA" + std::to_string(bits);
        Issued ca{Certificate(), Key::generateRsa(bits)};
        CertSpec spec;
        spec.commonName = "Zorvak Test Card CA " + std::to_string(bits);
        spec.ca = true;
        // Allows one more CA below this one, which the issuing CA uses. That one has length 0 and
        // can sign only end certificates.
        spec.pathLength = 1;
        spec.zorInfo = zorInfo('V', 'C', "ZORVAK TEST ROOT", caUserId, caUserId);
        spec.notAfter = 10LL * 365 * 86400;
        ca.cert = issue(spec, ca.key);
        json entry = writer.put("ca/" + name, ca);
        entry["userType"] = "C";
        entry["keyHash"] = hex(ca.key.caKeyHash());
        entry["publicKey"] = "ca/" + name + ".pub.pem";
        writeFile(folder / ("ca/" + name + ".pub.pem"), ca.key.publicPem(), false);
        manifest["cas"][name] = entry;
        // The move comes last because the entry, the key hash and the public key file are all read
        // from ca before it.
        cas.emplace(name, std::move(ca));
    }

    // An issuing CA below the 2048-bit card CA (user type X), for chains of three.
    const Issued& root2048 = cas.at("card-ca-2048");
    Issued issuing{Certificate(), Key::generateRsa(2048)};
    {
        CertSpec spec;
        spec.commonName = "Zorvak Test Issuing CA";
        spec.ca = true;
        spec.pathLength = 0;
        // The first id names the signer by the subject id the 2048-bit CA carries; the second is
        // this CA's own, which its users repeat as their CA id.
        spec.zorInfo = zorInfo('V', 'X', "ZORVAK TEST ISSUING", "ZORVAKCA2048", "ZORVAKISSUING");
        spec.notAfter = 5LL * 365 * 86400;
        issuing.cert = issue(spec, issuing.key, &root2048.cert, &root2048.key);
        json entry = writer.put("ca/issuing-ca", issuing);
        entry["userType"] = "X";
        entry["issuer"] = "card-ca-2048";
        manifest["cas"]["issuing-ca"] = entry;
    }

    // Users, each with a card of their own.
    // Card and user ids carry their check digits, as the provider wants them in container names.
    std::vector<UserPlan> users = {
        {"user-v53", card::CardKind::CardOsV53, 2048, "card-ca-2048", false, 'V', withCheckDigits("4000000001"),
         withCheckDigits("50000000001"), "Test User V53"},
        {"user-cardos", card::CardKind::CardOsM4, 1024, "card-ca-2048", true, 'V', withCheckDigits("4000000002"),
         withCheckDigits("50000000002"), "Test User CardOS"},
        {"user-68k", card::CardKind::CardOs68k, 1024, "card-ca-2048", false, 'V', withCheckDigits("4000000003"),
         withCheckDigits("50000000003"), "Test User 68K"},
        {"user-revoked", card::CardKind::CardOsV53, 2048, "card-ca-2048", false, 'R', withCheckDigits("4000000004"),
         withCheckDigits("50000000004"), "Test User Revoked"},
    };
    // Added only together with its CA, since the lookup in the loop below would throw without it.
    if (options.with4096) {
        users.push_back({"user-v53-ca4096", card::CardKind::CardOsV53, 2048, "card-ca-4096", false, 'V',
                         withCheckDigits("4000000005"), withCheckDigits("50000000005"), "Test User CA4096"});
    }
    for (const auto& plan : users) {
        const Issued& root = cas.at(plan.caName);
        const Issued& signer = plan.viaIntermediate ? issuing : root;
        // Names the direct signer, not the root. For "card-ca-4096", substr(8) leaves "4096" and
        // the id is "ZORVAKCA4096"; a user under the issuing CA gets "ZORVAKISSUING".
        std::string caUserId = plan.viaIntermediate ? "ZORVAKISSUING" : "ZORVAKCA" + plan.caName.substr(8);
        Issued user{Certificate(), Key::generateRsa(plan.keyBits)};
        CertSpec spec;
        spec.commonName = plan.userName;
        spec.keyUsage = "digitalSignature,nonRepudiation,keyEncipherment";
        spec.extendedKeyUsages = {kOidClientAuth};
        spec.ocspUrl = options.ocspUrl;
        spec.zorInfo = zorInfo(plan.status, 'U', plan.uid, caUserId, plan.uid);
        spec.contractType = options.contractType;
        spec.cardId = plan.cardId;
        user.cert = issue(spec, user.key, &signer.cert, &signer.key);
        json entry = writer.put("users/" + plan.name, user);
        entry["cardId"] = plan.cardId;
        entry["uid"] = plan.uid;
        entry["status"] = std::string(1, plan.status);
        // This is the card CA at the top of the chain, even when another CA signed the
        // certificate. For user-cardos "ca" is "card-ca-2048" while "chain" lists "issuing-ca"
        // first and "card-ca-2048" second.
        entry["ca"] = plan.caName;
        entry["chain"] = plan.viaIntermediate ? json::array({"issuing-ca", plan.caName}) : json::array({plan.caName});
        entry["cardKind"] = card::kindName(plan.kind);
        entry["pin"] = options.pin;

        if (options.cardProfiles) {
            card::ProfileSpec profile;
            profile.kind = plan.kind;
            profile.userKeyPem = user.key.privatePem();
            profile.keyBits = plan.keyBits;
            profile.userCertificateDer = user.cert.der();
            // The card gets the root's public key, also for the user signed by the issuing CA, so
            // it matches the "ca" field and that CA's "keyHash" in the manifest.
            profile.caKeyPem = root.key.publicPem();
            profile.caName = root.cert.subjectCommonName();
            profile.cardId = plan.cardId;
            profile.uid = plan.uid;
            profile.userName = plan.userName;
            profile.pin = options.pin;
            // The profile is saved by saveProfile and not through writeFile, which would have
            // created the folder.
            fs::create_directories(folder / "cards");
            card::saveProfile(card::buildProfile(profile), folder / ("cards/" + plan.name + ".json"));
            entry["profile"] = "cards/" + plan.name + ".json";
        }
        manifest["users"][plan.name] = entry;
    }

    // Service signers and local servers, under every card CA: a card checks them against
    // its own CA key.
    struct SignerPlan {
        std::string name;
        std::string commonName;
        std::vector<std::string> ekus;
        std::vector<std::string> policies;
        std::string keyUsage;
    };
    const std::vector<std::string> devPolicies = {"2.999.1.9.1.6", "2.999.1.9.1.7", "2.999.1.9.1.16.2",
                                                  "2.999.1.9.1.16.10"};
    // The first four are told apart by their extended key usage. The two payment servers have none
    // and are marked by certificate policies instead.
    const std::vector<SignerPlan> signers = {
        {"crs-signer", "Zorvak Test Registration Signer", {kOidCrsSigner}, {}, "digitalSignature"},
        {"parameter-signer", "Zorvak Test Parameter Signer", {kOidParameterSigner}, {}, "digitalSignature"},
        {"pin-data-signer", "Zorvak Test PIN Data Signer", {kOidPinDataSigner}, {}, "digitalSignature"},
        {"ocsp-responder", "Zorvak Test OCSP Responder", {kOidOcspSigning}, {}, "digitalSignature"},
        {"payment-server", "Zorvak Test Payment Server", {}, kProductionServerPolicies, "digitalSignature"},
        {"payment-server-dev", "Zorvak Test Payment Server DEV", {}, devPolicies, "digitalSignature"},
    };
    manifest["devSignerSubOid"] = "1";
    // Only the self-signed card CAs are in this map; the issuing CA is not, so it signs no
    // services. Each CA gets its own set with separate keys, filed under its name.
    for (const auto& [caName, ca] : cas) {
        const std::string caUserId = "ZORVAKCA" + caName.substr(8);
        for (const auto& plan : signers) {
            Issued signer{Certificate(), Key::generateRsa(2048)};
            CertSpec spec;
            spec.commonName = plan.commonName;
            spec.keyUsage = plan.keyUsage;
            spec.extendedKeyUsages = plan.ekus;
            spec.policies = plan.policies;
            // The responder's own certificate names no OCSP address, as a client checking it would
            // be sent back to the same responder.
            if (plan.name != "ocsp-responder") {
                spec.ocspUrl = options.ocspUrl;
            }
            spec.zorInfo = zorInfo('V', 'D', "ZORVAK SERVICE", caUserId, "S" + plan.name);
            signer.cert = issue(spec, signer.key, &ca.cert, &ca.key);
            json entry = writer.put(caName + "/signers/" + plan.name, signer);
            entry["ca"] = caName;
            entry["userType"] = "D";
            entry["extendedKeyUsages"] = plan.ekus;
            entry["policies"] = plan.policies;
            manifest["signers"][caName][plan.name] = entry;
        }

        Issued server{Certificate(), Key::generateRsa(2048)};
        CertSpec spec;
        spec.commonName = "localhost";
        spec.extendedKeyUsages = {kOidServerAuth};
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1", "::1"};
        spec.zorInfo = zorInfo('V', 'D', "ZORVAK SERVICE", caUserId, "SLOCALHOST");
        server.cert = issue(spec, server.key, &ca.cert, &ca.key);
        json entry = writer.put(caName + "/tls/localhost", server);
        const std::string chainFile = caName + "/tls/localhost-chain.pem";
        // The server's certificate comes first and its CA after it, the order TLS libraries expect
        // in a chain file. The private key stays in its own file.
        writeFile(folder / chainFile, server.cert.pem() + ca.cert.pem(), false);
        entry["chain"] = chainFile;
        entry["ca"] = caName;
        manifest["tls"][caName]["localhost"] = entry;
    }

    // The installation's request-signing keys, one per environment.
    for (const char* environment : {"DEV", "ACC", "BETA", "PROD"}) {
        const std::string setting = std::string("IDR_RC_") + environment + "_KEY";
        // These are bare keys without a certificate. For DEV the setting is "IDR_RC_DEV_KEY" and
        // the file settings/IDR_RC_DEV_KEY.pem.
        Key key = Key::generateRsa(1024);
        const std::string file = "settings/" + setting + ".pem";
        writeFile(folder / file, key.privatePem(), true);
        manifest["requestSigningKeys"][environment] = {{"setting", setting}, {"key", file}};
    }

    std::string text = manifest.dump(2);
    // Written last, so in a new folder the manifest appears only after the files it names. The
    // returned text lacks the final newline that the file has.
    writeFile(folder / "manifest.json", text + "\n", false);
    return text;
}

} // namespace testbed::pki
