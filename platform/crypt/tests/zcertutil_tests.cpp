// zcertutil as the installer step, the tests and people run it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_pki.h"
#include "win/testing/private_machine.h"

using namespace crypttest;
namespace fs = std::filesystem;

namespace {

// code is the tool's exit status, or -1 when the shell did not exit normally; out holds stdout and
// stderr together, so usage text and messages can both be searched.
struct ToolRun {
    int code;
    std::string out;
};

class Zcertutil : public win::testing::MachineTest {
protected:
    // Runs the built tool through the shell. env goes in front of the quoted program path, so
    // "ZORVAK_ELEVATED=0" becomes an assignment for that one command. Output goes to out.txt under
    // the machine root, which the next run overwrites.
    ToolRun run(const std::string& args, const std::string& env = "")
    {
        fs::path out = machineRootPath() / "out.txt";
        std::string cmd = env + " '" + std::string(ZCERTUTIL) + "' " + args + " > '" + out.string() + "' 2>&1";
        int rc = std::system(cmd.c_str());
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        // std::system returns a wait status, not an exit code, so it has to be unpacked before a
        // test can compare it with 0 or 1.
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text.str()};
    }
    // The single quotes keep a path with spaces as one shell word; name itself must not contain a
    // single quote.
    std::string path(const std::string& name) { return "'" + (machineRootPath() / name).string() + "'"; }
};

// Formats the SHA-1 hash the way the tool's listing prints it, as lower-case pairs with single
// spaces: bytes 0x0a 0x1b give "0a 1b".
std::string thumbprintPairs(const Cert& c)
{
    win::PCCERT_CONTEXT ctx = c.context();
    win::BYTE hash[20];
    win::DWORD size = sizeof hash;
    win::CertGetCertificateContextProperty(ctx, win::CERT_SHA1_HASH_PROP_ID, hash, &size);
    win::CertFreeCertificateContext(ctx);
    std::string s;
    for (int i = 0; i < 20; ++i) {
        // Room for the leading space, two digits and the terminator.
        char b[4];
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", hash[i]);
        s += b;
    }
    return s;
}

} // namespace

// The steps build on each other: the signature verifies while the root is in the user's ROOT store
// and must stop verifying once the root is deleted, though the signed file is unchanged.
TEST_F(Zcertutil, AddListSignVerifyAndDelete)
{
    CertSpec rootSpec;
    rootSpec.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", "Tool Root"}};
    rootSpec.ca = true;
    Cert root = makeRoot(rootSpec);
    CertSpec signerSpec;
    signerSpec.subject = {{"CN", "Tool Signer"}};
    signerSpec.serial = 0x0A1B;
    signerSpec.eku = {"codeSigning"};
    Cert signer = issue(root, signerSpec);
    root.writePem(machineRootPath() / "root.pem", {});
    signer.writePem(machineRootPath() / "signer.pem", machineRootPath() / "signer.key");
    std::ofstream(machineRootPath() / "payload.bin") << "payload of a library";

    ToolRun r = run("-user -addstore ROOT " + path("root.pem"));
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Certificate \"Tool Root\" added to store.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("CertUtil: -addstore command completed successfully.")) << r.out;

    r = run("-user -store ROOT");
    ASSERT_EQ(0, r.code) << r.out;
    // The subject was given as C, O, CN; the tool prints names in reverse order, hence CN first.
    EXPECT_NE(std::string::npos, r.out.find("Subject: CN=Tool Root, O=Zorvak, C=BE")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Cert Hash(sha1): " + thumbprintPairs(root))) << r.out;

    r = run("-signfile " + path("signer.key") + " " + path("signer.pem") + " " + path("payload.bin"));
    ASSERT_EQ(0, r.code) << r.out;
    r = run("-verifyfile " + path("payload.bin"));
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Tool Signer")) << r.out;
    r = run("-user -verify " + path("signer.pem"));
    EXPECT_EQ(0, r.code) << r.out;

    std::string thumb = thumbprintPairs(root);
    // The thumbprint contains spaces, so it needs quotes to arrive as one argument; the tool drops
    // the spaces before comparing.
    r = run("-user -delstore ROOT \"" + thumb + "\"");
    ASSERT_EQ(0, r.code) << r.out;
    r = run("-verifyfile " + path("payload.bin"));
    EXPECT_EQ(1, r.code);
    // 0x800b010a is CERT_E_CHAINING: the signer no longer leads to a trusted root.
    EXPECT_NE(std::string::npos, r.out.find("0x800b010a")) << r.out;
    r = run("-user -delstore ROOT \"" + thumb + "\"");
    EXPECT_EQ(1, r.code);
    // Deleting again matches nothing, which is reported as CRYPT_E_NOT_FOUND instead of passing
    // silently.
    EXPECT_NE(std::string::npos, r.out.find("0x80092004")) << r.out;
}

TEST_F(Zcertutil, AFolderGivenForAFileFailsWithAccessDenied)
{
    CertSpec signerSpec;
    signerSpec.subject = {{"CN", "Folder Signer"}};
    signerSpec.eku = {"codeSigning"};
    Cert signer = makeRoot(signerSpec);
    signer.writePem(machineRootPath() / "signer.pem", machineRootPath() / "signer.key");
    std::ofstream(machineRootPath() / "payload.bin") << "payload";
    fs::create_directories(machineRootPath() / "folder");

    const std::string folder = path("folder");
    // The folder takes the place of the payload, the key or the certificate in turn. The loop asks
    // for exit code 1 and the failure line; the exact error code is checked afterwards for two of
    // the commands.
    const std::string commands[] = {
        "-verifyfile " + folder,
        "-signfile " + path("signer.key") + " " + path("signer.pem") + " " + folder,
        "-countersignfile " + path("signer.key") + " " + path("signer.pem") + " " + folder,
        "-signfile " + folder + " " + path("signer.pem") + " " + path("payload.bin"),
        "-user -addstore ROOT " + folder,
        "-user -verify " + folder,
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        ToolRun r = run(command);
        EXPECT_EQ(1, r.code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("command FAILED")) << r.out;
    }
    // access denied where the folder is the file to read
    EXPECT_NE(std::string::npos, run("-user -verify " + folder).out.find("0x00000005"));
    EXPECT_NE(std::string::npos, run("-signfile " + path("signer.key") + " " + path("signer.pem") + " " + folder)
                                     .out.find("0x00000005"));
}

// The same -addstore command runs twice with only ZORVAK_ELEVATED changed, so the differing result
// comes from elevation. Listing the machine store afterwards is done without setting the variable.
TEST_F(Zcertutil, MachineStoreNeedsElevation)
{
    CertSpec rootSpec;
    rootSpec.subject = {{"CN", "Machine Tool Root"}};
    rootSpec.ca = true;
    Cert root = makeRoot(rootSpec);
    root.writePem(machineRootPath() / "root.pem", {});
    ToolRun r = run("-addstore ROOT " + path("root.pem"), "ZORVAK_ELEVATED=0");
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.out.find("0x00000005")) << r.out;
    r = run("-addstore ROOT " + path("root.pem"), "ZORVAK_ELEVATED=1");
    EXPECT_EQ(0, r.code) << r.out;
    r = run("-store ROOT");
    EXPECT_NE(std::string::npos, r.out.find("Machine Tool Root")) << r.out;
    // The user's MY store must not show a certificate that was added to the machine's ROOT store.
    r = run("-user -store MY");
    EXPECT_EQ(std::string::npos, r.out.find("Machine Tool Root")) << r.out;
    // An unknown verb falls through to the usage text and exit code 1.
    r = run("-bogus");
    EXPECT_EQ(1, r.code);
}
