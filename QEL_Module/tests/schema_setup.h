// Signed schema cabinets for tests: a code-signing PKI whose root the private machine trusts,
// signers the installation pins (or not), and cabinets registered for document types.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/registry_helpers.h"
#include "testbed/pki/pki.h"
#include "win/codesign.h"
#include "win/testing/cabinet_writer.h"
#include "win/wincrypt.h"

namespace qeltest {

namespace schema {

namespace fs = std::filesystem;
namespace pki = testbed::pki;

inline const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";

struct Signer {
    fs::path key, cert;
    std::string thumbprint;
};

inline std::string sha1Hex(const pki::Bytes& der)
{
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), d);
    std::string s;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : d) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

/// The code-signing root (keys made once per process); `trusted` puts it into the machine's ROOT.
struct CodePki {
    pki::Key rootKey;
    pki::Certificate root;

    static const pki::Key& sharedKey(int which)
    {
        static const pki::Key keys[] = {pki::Key::generateRsa(2048), pki::Key::generateRsa(2048),
                                        pki::Key::generateRsa(2048)};
        return keys[which];
    }

    static CodePki make(const std::string& name, bool trusted)
    {
        CodePki p{sharedKey(0), {}};
        pki::CertSpec spec;
        spec.commonName = name;
        spec.ca = true;
        spec.cardIdInSubject = false;
        p.root = pki::issue(spec, p.rootKey);
        if (trusted) {
            const pki::Bytes der = p.root.der();
            win::HCERTSTORE store = win::CertOpenSystemStoreA(0, "ROOT");
            win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                  static_cast<win::DWORD>(der.size()),
                                                  win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
            win::CertCloseStore(store, 0);
        }
        return p;
    }

    /// A code-signing certificate under the root, written as PEM files into `folder`.
    Signer signer(const fs::path& folder, const std::string& name, std::vector<std::string> ekus = {kCodeSigning}) const
    {
        static long serial = 0x7000;
        pki::CertSpec spec;
        spec.commonName = name;
        spec.cardIdInSubject = false;
        spec.extendedKeyUsages = std::move(ekus);
        spec.keyUsage = "digitalSignature";
        spec.serial = ++serial;
        const pki::Key& key = sharedKey(serial % 2 + 1);
        pki::Certificate cert = pki::issue(spec, key, &root, &rootKey);
        fs::create_directories(folder);
        Signer s{folder / (name + ".key"), folder / (name + ".pem"), sha1Hex(cert.der())};
        std::ofstream(s.key) << key.privatePem();
        std::ofstream(s.cert) << cert.pem();
        return s;
    }
};

inline void pin(const std::vector<Signer>& signers)
{
    std::string list;
    for (const Signer& s : signers)
        list += s.thumbprint + ";";
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module", "SchemaSignerThumbprints",
                           list.c_str());
}

/// Registers the cabinet `relative` below `installRoot` for the document types, in the environment
/// "prod" and in demo mode.
inline void registerTypes(const fs::path& installRoot, const std::string& relative, const std::vector<std::string>& types)
{
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak", "InstallRoot",
                           (installRoot.string() + "/").c_str());
    for (const char* env : {"prod", "demo_mode"}) {
        const std::string key = std::string("Software\\Zorvak\\QEL_Module\\") + env;
        for (const std::string& t : types)
            ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, key.c_str(), (t + "Xsd").c_str(), relative.c_str());
    }
}

/// Writes the cabinet `installRoot`/`relative`, signs it (unless `signer` is null) and registers it
/// for the document types.
inline bool install(const fs::path& installRoot, const std::string& relative,
                    const std::vector<win::testing::CabEntry>& schemas, const std::vector<std::string>& types,
                    const Signer* signer)
{
    const fs::path cab = installRoot / relative;
    if (!win::testing::writeCabinet(cab, schemas, win::tcompTYPE_MSZIP, installRoot / "scratch"))
        return false;
    if (signer && win::codesign::signFile(cab, signer->key, signer->cert) != 0)
        return false;
    registerTypes(installRoot, relative, types);
    return true;
}

/// A schema that takes any content below the named root elements of a namespace ("" for none).
inline std::string openSchema(const std::string& ns, const std::vector<std::string>& roots)
{
    std::string s = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"";
    if (!ns.empty())
        s += " targetNamespace=\"" + ns + "\"";
    s += ">\n";
    for (const std::string& r : roots)
        s += "  <xs:element name=\"" + r +
             "\"><xs:complexType><xs:sequence><xs:any minOccurs=\"0\" maxOccurs=\"unbounded\" namespace=\"##any\" "
             "processContents=\"skip\"/></xs:sequence><xs:anyAttribute processContents=\"skip\"/></xs:complexType>"
             "</xs:element>\n";
    s += "</xs:schema>\n";
    return s;
}

} // namespace schema
} // namespace qeltest
