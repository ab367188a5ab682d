// A private machine set up for the client module: the test CA as the installation's CA file,
// the document server's address for the request type, a logged-in user, a working folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "local_pki.h"
#include "proxy_fixture.h"
#include "qel/qel_module.h"
#include "qel/registry_helpers.h"
#include "schema_setup.h"
#include "testbed/pki/pki.h"
#include "testbed/services/document_server.h"

namespace qeltest {

namespace fs = std::filesystem;
namespace pki = testbed::pki;
using testbed::services::DocumentServer;
using testbed::services::DocumentServerOptions;
using testbed::services::TarEntry;

// The module's own key. Addresses and schemas stand one level below it, in "prod" or "demo_mode".
inline constexpr const char* kModuleKey = "Software\\Zorvak\\QEL_Module";

// The private keys of the test CA and of the document server it certifies.
struct Keys {
    pki::Key ca;
    pki::Key server;
};
// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
inline std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// data is there for the next reader. The folder has to exist.
inline void writeAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Test content that can be computed again from length and seed. The product alone repeats every
// 256 bytes; i >> 9 shifts the values every 512 bytes, so swapped or lost blocks show. With seed
// 1, byte 0 is 7, byte 1 is 138 and byte 512 is 8.
inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// Sets up everything a session needs to be accepted in normal mode, without starting a server. A
// test that sends something calls startServer, and readySession gives it a session to use.
class QelTest : public proxytest::ProxyMachineTest {
protected:
    void SetUp() override
    {
        // The base goes first, because the steps below use the machine's root folder and its
        // registry.
        ProxyMachineTest::SetUp();
        LocalPki tls = localPki("Zorvak Document Test CA");
        // Kept as members since startServer needs the server's key and certificate later and hands
        // them on as plain handles.
        keys = {tls.caKey, tls.serverKey};
        ca = tls.ca;
        serverCert = tls.server;
        root = machineRootPath();
        writeAll(root / "ca.pem", ca.pem());
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "CACertificateFile", (root / "ca.pem").string());
        setMachineText(kModuleKey, "AllowedHostSuffix", "localhost");
        // An address the module accepts but where no server is started. startServer overwrites it
        // with the real one.
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "eBankingRequestUrl", "https://qel.localhost/x");
        fs::create_directories(root / "logs");
        setMachineText(kModuleKey, "LogDir", (root / "logs").string());
        // The switch for logging is the user's setting, while the folder above it is the
        // machine's.
        ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, kModuleKey, "logActivated", 1);
        ::setenv("ZORVAK_QEL_ACCESS_TOKEN", "token-of-the-test-user", 1);
        ::setenv("ZORVAK_QEL_USER_ID", "USER00000042", 1);
        ::unsetenv("ZORVAK_QEL_TOKEN_LIFETIME");
        work = root / "work";
        fs::create_directories(work);
        request = root / "request.xml";
        // The declaration, the comment and the prefix q make the module look past the prolog and
        // the prefix to find the type, eBankingRequest, which also begins the name of the address
        // value.
        writeAll(request, "<?xml version=\"1.0\"?>\n<!-- a request -->\n<q:eBankingRequest xmlns:q=\"urn:x\"><a/></q:eBankingRequest>");
        // the request types' schemas, in a cabinet signed by a pinned signer
        codePki = schema::CodePki::make("Zorvak Code Root", true);
        // The signer has to exist before it can be pinned, and it signs the cabinet installed
        // below.
        schemaSigner = codePki.signer(root / "signers", "Zorvak Schema Signing");
        schema::pin({schemaSigner});
        // One schema covers the namespace "urn:x" that request.xml uses, the other documents
        // without a namespace.
        ASSERT_TRUE(schema::install(root / "install", "schemas/requests.cab",
                                    {{"request.xsd", schema::openSchema("urn:x", {"eBankingRequest"})},
                                     {"plain.xsd", schema::openSchema("", {"eBankingRequest", "ePaymentSignRequest"})}},
                                    {"eBankingRequest", "ePaymentSignRequest"}, &schemaSigner));
    }
    // The environment belongs to the whole process, so the login would otherwise carry over into
    // the next test.
    void TearDown() override
    {
        ::unsetenv("ZORVAK_QEL_ACCESS_TOKEN");
        ::unsetenv("ZORVAK_QEL_USER_ID");
        ::unsetenv("ZORVAK_QEL_TOKEN_LIFETIME");
    }

    // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on.
    static void setMachineText(const char* key, const char* name, const std::string& value)
    {
        ASSERT_EQ(ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, key, name, value.c_str()), 1);
    }

    // Starts a server and registers its address for normal mode; the demo mode key is untouched.
    // The caller owns the server and has to keep it for as long as it is to answer.
    std::unique_ptr<DocumentServer> startServer(DocumentServerOptions options = {})
    {
        auto server = std::make_unique<DocumentServer>(keys.server.get(), serverCert.get(), std::move(options));
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "eBankingRequestUrl", server->url());
        return server;
    }

    // Writes one file per size and returns the paths in the same order. File i is filled with seed
    // i + 1, so a test can tell the files apart and compute their content. A second call
    // overwrites the files of the first.
    std::vector<std::string> attachmentFiles(const std::vector<size_t>& sizes)
    {
        std::vector<std::string> paths;
        fs::create_directories(root / "files");
        for (size_t i = 0; i < sizes.size(); ++i) {
            fs::path p = root / "files" / ("attachment" + std::to_string(i) + ".bin");
            writeAll(p, pattern(sizes[i], unsigned(i + 1)));
            paths.push_back(p.string());
        }
        return paths;
    }

    /// A session with the working folder and the request document set.
    QEL_SESSION readySession()
    {
        // The checks here do not stop the function, so a null session may come back. The caller
        // ends the session with qel_endSession.
        QEL_SESSION s = qel_beginSession();
        EXPECT_NE(s, nullptr) << qel_getLastErrorCode(nullptr);
        EXPECT_EQ(qel_setWorkingDirectory(s, work.c_str()), 1);
        EXPECT_EQ(qel_setRequestDocument(s, request.c_str()), 1) << qel_getLastErrorMessage(s);
        return s;
    }

    Keys keys;
    schema::CodePki codePki;
    schema::Signer schemaSigner;
    pki::Certificate ca;
    pki::Certificate serverCert;
    fs::path root, work, request;
};

} // namespace qeltest
