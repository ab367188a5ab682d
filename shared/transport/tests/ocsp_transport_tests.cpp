// The OCSP check over the Schannel client against `openssl ocsp` as the responder, behind a TLS
// server of the test PKI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testbed/services/process.h"
#include "rsa_key_record.h"
#include "transport_fixture.h"
#include "zorvak/ocsp_crypto.h"
#include "zorvak/ocsp_one.h"
#include "zorvak/ocsp_transport.h"

namespace {

using namespace transporttest;
using namespace testbed::services;
namespace fs = std::filesystem;

// Checks certificates against a real OCSP responder reached over HTTPS. SetUp issues the
// certificates and writes the responder's files, check() starts a query with ocsp_one, and that
// calls OcspTransportCallback with the fixture's context to post the request to a local TLS
// server. The server's handler is either respond(), which runs openssl on the posted bytes, or a
// canned answer. One test calls the transport callback directly to see its own result codes.
std::vector<std::string> g_lines;
// The callback has no context argument, so the lines go to a list shared by the whole file, which
// SetUp empties for each test.
void collect(const char* text, int) { g_lines.emplace_back(text); }

// Reads in binary mode because the answers are DER. A file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class OcspTransportTest : public TransportTest {
protected:
    // Builds a small CA directory: the CA certificate, a responder certificate with its key, and
    // an index that lists two signers, the first valid and the second revoked. The tests rely on
    // this order in users.
    void SetUp() override
    {
        TransportTest::SetUp();
        folder = machineRootPath() / "ocsp";
        fs::create_directories(folder);
        pki::CertSpec responderSpec;
        responderSpec.commonName = "Test OCSP responder";
        responderSpec.cardIdInSubject = false;
        // The extended key usage for OCSP signing, which lets this certificate sign answers on
        // behalf of the CA that issued it.
        responderSpec.extendedKeyUsages = {"1.3.6.1.5.5.7.3.9"};
        // Issued for the same key as the TLS server's, which is why that key is written out as
        // responder.key below.
        responder = pki::issue(responderSpec, keys().server, &ca, &keys().ca);
        std::ofstream(folder / "ca.pem") << ca.pem();
        std::ofstream(folder / "responder.pem") << responder.pem();
        std::ofstream(folder / "responder.key") << keys().server.privatePem();
        std::string index;
        for (auto [serial, revoked] : {std::pair{0x1001, false}, std::pair{0x1002, true}}) {
            pki::CertSpec spec;
            spec.commonName = "Signer " + std::to_string(serial);
            spec.cardIdInSubject = false;
            spec.serial = serial;
            spec.cardId = "ABCDEF01" + std::to_string(serial); // signers carry the card-id extension
            users.push_back(pki::issue(spec, keys().server, &ca, &keys().ca));
            char line[256];
            // One tab-separated line of the openssl CA index, with the serial in hexadecimal but
            // the name in decimal: 0x1001 gives "1001" and "Signer 4097". The revocation field is
            // filled only for a revoked certificate, yet its tab must stay, or the later fields
            // would shift.
            std::snprintf(line, sizeof line, "%s\t301231235959Z\t%s\t%X\tunknown\t/CN=Signer %d\n", revoked ? "R" : "V",
                          revoked ? "240101000000Z" : "", serial, serial);
            index += line;
        }
        std::ofstream(folder / "index.txt") << index;
        caKey = rsaKeyRecord(keys().ca);
        // The context keeps the addresses of caKey and refused, so both have to stay in place as
        // long as it is used; all three are members of the fixture.
        context = OcspTransportContext{&caKey, 3, "ocsp", &refused, collect};
        g_lines.clear();
    }

    /// The responder: `openssl ocsp` answers each posted request from the index.
    TlsAnswer respond(const std::string& request)
    {
        // The posted DER starts behind the blank line; 4 is the length of its two line ends.
        std::string body = request.substr(request.find("\r\n\r\n") + 4);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before openssl reads it.
        std::ofstream(folder / "request.der", std::ios::binary) << body;
        RunResult r = runProgram({"/usr/bin/openssl", "ocsp", "-index", (folder / "index.txt").string(), "-CA",
                                  (folder / "ca.pem").string(), "-rsigner", (folder / "responder.pem").string(), "-rkey",
                                  (folder / "responder.key").string(), "-reqin", (folder / "request.der").string(),
                                  "-respout", (folder / "response.der").string(), "-ndays", "1"});
        // If openssl fails, the answer gets an empty body. Reading the file anyway could serve the
        // response to an earlier request.
        std::string response = r.exitCode == 0 ? readFile(folder / "response.der") : std::string();
        // the content type in another letter case, as some responders write it
        return TlsAnswer{{"HTTP/1.1 200 OK\r\nContent-Type: Application/OCSP-Response\r\nContent-Length: " +
                          std::to_string(response.size()) + "\r\n\r\n" + response}};
    }

    // Checks one certificate against the test CA and returns the code of ocsp_one. An empty
    // address makes it take the responder's address from the registry.
    int check(const pki::Certificate& certificate, const std::string& address)
    {
        auto der = certificate.der();
        auto issuer = ca.der();
        return ocsp_one(der.data(), static_cast<int>(der.size()), nullptr, 0, issuer.data(),
                        static_cast<int>(issuer.size()), nullptr, 0, nullptr, Ocsp_crypto_callback, address.c_str(),
                        &context, OcspTransportCallback, nullptr, 0);
    }

    fs::path folder;
    pki::Certificate responder;
    std::vector<pki::Certificate> users;
    RsaPublicKeyRecord caKey{};
    // Set by the transport through the context when the server's identity is refused, which
    // callers can thus tell from other failures.
    volatile win::LONG refused = 0;
    OcspTransportContext context{};
};

TEST_F(OcspTransportTest, GoodAndRevokedFromTheResponder)
{
    TlsServer server(keys().server.get(), good.get(), [&](const std::string& r) { return respond(r); });
    std::string address = "https://localhost:" + std::to_string(server.port()) + "/ocsp";
    EXPECT_EQ(check(users[0], address), OCSP_GOOD);
    EXPECT_EQ(check(users[1], address), OCSP_REVOKED);
    // Two checks, two requests: the second certificate's state is asked for anew.
    EXPECT_EQ(server.requests(), 2);
    EXPECT_NE(server.lastRequest().find("POST /ocsp HTTP/1.0\r\n"), std::string::npos);
    EXPECT_NE(server.lastRequest().find("Content-Type: application/ocsp-request\r\n"), std::string::npos);
}

TEST_F(OcspTransportTest, TransportOutcomes)
{
    pki::Certificate otherHost = serverCertificate(ca, keys().ca, {"other.example"}, {});
    struct Case {
        const char* name;
        const pki::Certificate* certificate;
        TlsAnswer answer;
        std::string scheme;
        int result;
        bool response;
        bool refused;
    };
    // An address that is not https gives 0 but no response, so a caller must look at the response
    // as well as the code. Only the server for another host sets the refused flag.
    const Case cases[] = {
        {"not https", &good, plainAnswer("x"), "http", 0, false, false},
        {"server for another host", &otherHost, plainAnswer("x"), "https", -38, false, true},
        {"wrong content type", &good, plainAnswer("x"), "https", -2077, false, false},
        {"no body", &good, {{"HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: 0\r\n\r\n"}},
         "https", -2097, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag belongs to the fixture and would otherwise keep the value of the case before.
        refused = 0;
        TlsServer server(keys().server.get(), c.certificate->get(), [&](const std::string&) { return c.answer; });
        std::string address = c.scheme + "://localhost:" + std::to_string(server.port()) + "/ocsp";
        // An empty DER sequence is enough here, because the server sends its canned answer
        // whatever is posted.
        win::BYTE request[] = {0x30, 0x00};
        win::BYTE* response = nullptr;
        int length = -1;
        EXPECT_EQ(OcspTransportCallback(&context, address.c_str(), request, sizeof request, &response, &length),
                  c.result);
        EXPECT_EQ(response != nullptr, c.response);
        EXPECT_EQ(refused != 0, c.refused);
        std::free(response);
    }
}

// Stores the responder's address in two steps: the "system" value names a subkey of OCSP, and the
// URI is read from that subkey.
TEST_F(OcspTransportTest, AddressFromTheRegistry)
{
    TlsServer server(keys().server.get(), good.get(), [&](const std::string& r) { return respond(r); });
    proxytest::writeSuiteSwitch("NoProxyDetection", 0);
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_WRITE,
                                   nullptr, &key, nullptr),
              0);
    // The size of a registry string counts its final null, so the three letters take 4 bytes.
    win::RegSetValueExA(key, "system", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("acc"), 4);
    win::RegCloseKey(key);
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\OCSP\\acc", 0, nullptr, 0,
                                   win::KEY_WRITE, nullptr, &key, nullptr),
              0);
    std::string uri = "https://localhost:" + std::to_string(server.port()) + "/from-registry";
    win::RegSetValueExA(key, "URI", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(uri.c_str()),
                        static_cast<win::DWORD>(uri.size() + 1));
    win::RegCloseKey(key);
    EXPECT_EQ(check(users[0], ""), OCSP_GOOD);
    // The path occurs only in the registry value, so finding it in the request proves where the
    // address came from.
    EXPECT_NE(server.lastRequest().find("POST /from-registry HTTP/1.0"), std::string::npos) << server.lastRequest();
}

} // namespace
