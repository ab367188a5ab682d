// Benchmarks of the client module against the real tools, ratios printed (nothing asserted):
//  - packing and gzip of the attachments against `tar -cf - | gzip -6`;
//  - an upload through qel_call against curl posting the same bytes to the same local server.
// qel_bench [megabytes]   (default 200). For figures that mean something, build it without
// sanitizers (ZORVAK_SANITIZE=OFF): curl is not sanitized.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "local_pki.h"
#include "packaging.h"
#include "qel/qel_module.h"
#include "qel/registry_helpers.h"
#include "schema_setup.h"
#include "testbed/pki/pki.h"
#include "testbed/services/document_server.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
namespace pki = testbed::pki;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Attachments as business files are: some text that compresses, some bytes that do not.
std::vector<std::string> makeFiles(const fs::path& dir, size_t megabytes)
{
    fs::create_directories(dir);
    std::mt19937 random(42);
    std::vector<std::string> paths;
    const size_t files = 4;
    for (size_t f = 0; f < files; ++f) {
        fs::path p = dir / ("attachment" + std::to_string(f) + (f % 2 ? ".pdf" : ".xml"));
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t mb = 0; mb < megabytes / files; ++mb) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = f % 2 ? static_cast<char>(random()) : "<amount>1234.56</amount>\n"[i % 25];
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        paths.push_back(p.string());
    }
    return paths;
}

int run(const std::string& command) { return std::system(command.c_str()); }

} // namespace

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    win::testing::PrivateMachine machine;
    const fs::path root = machine.root();
    auto files = makeFiles(root / "files", megabytes);

    // ---- packing -------------------------------------------------------------------------------
    auto start = Clock::now();
    std::string tar = (root / "ours.tar").string();
    if (qel::writeTar(tar, files) != 0 || qel::gzipFile(tar, tar + ".gz") != 0) {
        std::fprintf(stderr, "packing failed\n");
        return 1;
    }
    double ours = seconds(start);
    std::string list;
    for (const auto& f : files)
        list += " '" + fs::path(f).filename().string() + "'";
    start = Clock::now();
    run("cd '" + (root / "files").string() + "' && tar -cf -" + list + " | gzip -6 > '" + (root / "gnu.tar.gz").string() + "'");
    double gnu = seconds(start);
    std::printf("packing %zu MB: ours %.2f s (%ju bytes), tar|gzip -6 %.2f s (%ju bytes), ratio %.2f\n", megabytes,
                ours, static_cast<std::uintmax_t>(fs::file_size(tar + ".gz")), gnu,
                static_cast<std::uintmax_t>(fs::file_size(root / "gnu.tar.gz")), ours / gnu);

    // ---- upload ----------------------------------------------------------------------------------
    qeltest::LocalPki tls = qeltest::localPki("Zorvak Bench CA");
    const pki::Certificate& ca = tls.ca;
    std::ofstream(root / "ca.pem") << ca.pem();
    testbed::services::DocumentServer server(tls.serverKey.get(), tls.server.get(), {});
    const char* module = "Software\\Zorvak\\QEL_Module";
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "CACertificateFile",
                           (root / "ca.pem").c_str());
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "eBankingRequestUrl",
                           server.url().c_str());
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, module, "AllowedHostSuffix", "localhost");
    setenv("ZORVAK_QEL_ACCESS_TOKEN", "bench-token", 1);
    std::ofstream(root / "request.xml") << "<eBankingRequest/>";
    // the request type's schema, in a cabinet signed by a pinned signer
    {
        namespace schema = qeltest::schema;
        const schema::CodePki code = schema::CodePki::make("Bench Code Root", true);
        const schema::Signer signer = code.signer(root / "signers", "Bench Schema Signing");
        schema::pin({signer});
        if (!schema::install(root / "install", "schemas/requests.cab",
                             {{"plain.xsd", schema::openSchema("", {"eBankingRequest"})}}, {"eBankingRequest"}, &signer)) {
            std::fprintf(stderr, "could not install the schema cabinet\n");
            return 1;
        }
    }
    // One incompressible file of the whole size: the bytes on the wire are the same for both.
    std::string upload = (root / "upload.bin").string();
    {
        std::ofstream out(upload, std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (size_t mb = 0; mb < megabytes; ++mb) {
            for (auto& v : block)
                v = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    QEL_SESSION s = qel_beginSession();
    qel_setWorkingDirectory(s, root.c_str());
    qel_setRequestDocument(s, (root / "request.xml").c_str());
    qel_addAttachment(s, upload.c_str());
    start = Clock::now();
    int rc = qel_call(s);
    double module_ = seconds(start);
    if (rc != 1) {
        std::fprintf(stderr, "qel_call failed: %s\n", qel_getLastErrorMessage(s));
        return 1;
    }
    qel_endSession(s);
    // The compressed archive qel_call sent, posted by curl in one request.
    std::string archive = server.exchanges().back().archive;
    std::ofstream(root / "sent.tar.gz", std::ios::binary) << archive;
    start = Clock::now();
    int curl = run("curl -s -o /dev/null --noproxy '*' --cacert '" + (root / "ca.pem").string() +
                   "' -F 'requestDocument=@" + (root / "request.xml").string() + ";type=text/xml' -F part=@'" +
                   (root / "sent.tar.gz").string() + "' '" + server.url() + "'");
    double curlSeconds = seconds(start);
    std::printf("upload %zu MB (%zu bytes on the wire): qel_call %.2f s, curl %.2f s (exit %d), ratio %.2f\n",
                megabytes, archive.size(), module_, curlSeconds, curl, module_ / curlSeconds);
    return 0;
}
