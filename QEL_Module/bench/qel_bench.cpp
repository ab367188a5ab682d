// Benchmarks of the client module against the real tools, medians of alternating runs and their
// ratios printed (no timing is asserted; a wrong answer on either side fails the run instead):
//  - packing and gzip of the attachments against `tar -cf - | gzip -6`;
//  - the upload of the packed archive by the module's transport against curl posting the same
//    bytes to the same local server with the same headers (no 100-continue wait on either side);
//  - a whole qel_call (packing and transport), printed beside them.
// qel_bench [megabytes] [runs]   (defaults 200 and 3). For figures that mean something, build it
// without sanitizers (ZORVAK_SANITIZE=OFF): tar, gzip and curl are not sanitized.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "local_pki.h"
#include "packaging.h"
#include "qel/qel_module.h"
#include "qel/registry_helpers.h"
#include "schema_setup.h"
#include "testbed/pki/pki.h"
#include "testbed/services/document_server.h"
#include "transport.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
namespace pki = testbed::pki;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "qel_bench: %s\n", why.c_str());
    std::exit(1);
}

// Attachments as business files are: some text that compresses, some bytes that do not. The
// size is split over four files to the byte, however small.
std::vector<std::string> makeFiles(const fs::path& dir, size_t megabytes)
{
    fs::create_directories(dir);
    std::mt19937 random(42);
    std::vector<std::string> paths;
    const size_t files = 4;
    const size_t total = megabytes << 20;
    for (size_t f = 0; f < files; ++f) {
        fs::path p = dir / ("attachment" + std::to_string(f) + (f % 2 ? ".pdf" : ".xml"));
        std::ofstream out(p, std::ios::binary);
        size_t left = total / files + (f < total % files ? 1 : 0);
        std::string block(1 << 20, '\0');
        while (left > 0) {
            const size_t n = std::min(left, block.size());
            for (size_t i = 0; i < n; ++i)
                block[i] = f % 2 ? static_cast<char>(random()) : "<amount>1234.56</amount>\n"[i % 25];
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        paths.push_back(p.string());
    }
    return paths;
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

} // namespace

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    win::testing::PrivateMachine machine;
    const fs::path root = machine.root();
    auto files = makeFiles(root / "files", megabytes);
    std::string concatenated;
    for (const auto& f : files)
        concatenated += readAll(f);

    // ---- packing: tar and gzip of the four files -------------------------------------------------
    std::vector<double> ours, gnu;
    std::string list;
    for (const auto& f : files)
        list += " '" + fs::path(f).filename().string() + "'";
    const std::string tar = (root / "ours.tar").string();
    const fs::path gnuArchive = root / "gnu.tar.gz";
    for (int r = 0; r < runs; ++r) {
        fs::remove(tar);
        fs::remove(tar + ".gz");
        auto start = Clock::now();
        if (qel::writeTar(tar, files) != 0 || qel::gzipFile(tar, tar + ".gz") != 0)
            fail("packing failed");
        ours.push_back(seconds(start));
        start = Clock::now();
        if (run("cd " + shellQuoted(root / "files") + " && tar -cf -" + list + " | gzip -6 > " + shellQuoted(gnuArchive)) != 0)
            fail("tar | gzip failed");
        gnu.push_back(seconds(start));
    }
    // Both archives must hold the four files' bytes.
    for (const fs::path& archive : {fs::path(tar + ".gz"), gnuArchive}) {
        const fs::path out = root / "unpacked.bin";
        if (run("gzip -dc " + shellQuoted(archive) + " | tar -xOf - > " + shellQuoted(out)) != 0 || readAll(out) != concatenated)
            fail("the archive " + archive.string() + " does not hold the files");
        fs::remove(out);
    }
    std::printf("packing %zu MB (medians of %d): ours %.3f s (%ju bytes), tar|gzip -6 %.3f s (%ju bytes), ratio %.2f\n",
                megabytes, runs, median(ours), static_cast<std::uintmax_t>(fs::file_size(tar + ".gz")), median(gnu),
                static_cast<std::uintmax_t>(fs::file_size(gnuArchive)), median(ours) / median(gnu));

    // ---- upload ----------------------------------------------------------------------------------
    qeltest::LocalPki tls = qeltest::localPki("Zorvak Bench CA");
    std::ofstream(root / "ca.pem") << tls.ca.pem();
    const char* module = "Software\\Zorvak\\QEL_Module";
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, module, "AllowedHostSuffix", "localhost");
    const std::string token = "bench-token";
    setenv("ZORVAK_QEL_ACCESS_TOKEN", token.c_str(), 1);
    std::ofstream(root / "request.xml") << "<eBankingRequest/>";
    // the request type's schema, in a cabinet signed by a pinned signer
    {
        namespace schema = qeltest::schema;
        const schema::CodePki code = schema::CodePki::make("Bench Code Root", true);
        const schema::Signer signer = code.signer(root / "signers", "Bench Schema Signing");
        schema::pin({signer});
        if (!schema::install(root / "install", "schemas/requests.cab",
                             {{"plain.xsd", schema::openSchema("", {"eBankingRequest"})}}, {"eBankingRequest"}, &signer))
            fail("could not install the schema cabinet");
    }
    // One incompressible file of the whole size: the bytes on the wire are the same for all.
    const std::string upload = (root / "upload.bin").string();
    {
        std::ofstream out(upload, std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (size_t mb = 0; mb < std::max<size_t>(megabytes, 1); ++mb) {
            for (auto& v : block)
                v = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    // The archive the module sends, packed once as qel_call packs it.
    const std::string uploadTar = (root / "upload.tar").string(), archive = uploadTar + ".gz";
    std::vector<double> packing;
    for (int r = 0; r < runs; ++r) {
        fs::remove(uploadTar);
        fs::remove(archive);
        auto start = Clock::now();
        if (qel::writeTar(uploadTar, {upload}) != 0 || qel::gzipFile(uploadTar, archive) != 0)
            fail("packing the upload failed");
        packing.push_back(seconds(start));
    }
    const std::string sent = readAll(archive);
    const std::string totalSize = std::to_string(fs::file_size(upload));

    // Each run has a server of its own: what it received is checked, then dropped.
    auto makeServer = [&] {
        testbed::services::DocumentServerOptions options;
        options.expectedToken = token;
        return std::make_unique<testbed::services::DocumentServer>(tls.serverKey.get(), tls.server.get(), options);
    };
    auto checkReceived = [&](const testbed::services::DocumentServer& server, const char* who) {
        const auto exchanges = server.exchanges();
        if (exchanges.size() != 1 || exchanges.back().archive != sent ||
            exchanges.back().requestDocument != "<eBankingRequest/>")
            fail(std::string("the server did not receive the archive from ") + who);
    };
    std::vector<double> call, transport, curl;
    for (int r = 0; r < runs; ++r) {
        {
            // The whole call: packing and transport, as an application waits for it.
            auto server = makeServer();
            ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "eBankingRequestUrl",
                                   server->url().c_str());
            ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "CACertificateFile",
                                   (root / "ca.pem").c_str());
            QEL_SESSION s = qel_beginSession();
            qel_setWorkingDirectory(s, root.c_str());
            qel_setRequestDocument(s, (root / "request.xml").c_str());
            qel_addAttachment(s, upload.c_str());
            auto start = Clock::now();
            const int rc = qel_call(s);
            call.push_back(seconds(start));
            if (rc != 1)
                fail(std::string("qel_call failed: ") + qel_getLastErrorMessage(s));
            qel_endSession(s);
            const auto exchanges = server->exchanges();
            if (exchanges.size() != 1 || exchanges.back().archive.empty())
                fail("the server did not receive qel_call's archive");
        }
        {
            // The transport alone, on the packed archive.
            auto server = makeServer();
            const fs::path temp = root / ("transport" + std::to_string(r));
            fs::create_directories(temp);
            auto start = Clock::now();
            auto t = qel::QelTransport::make(temp.string(), (root / "ca.pem").string(), "", "", nullptr);
            if (!t)
                fail("the transport could not start");
            t->addHeaderLine("Authorization: Bearer " + token);
            const int rc = t->sendAndReceive(server->url(), (root / "request.xml").string(), archive, 1,
                                             (temp / "response.xml").string(), (temp / "received.tar.gz").string(),
                                             fs::file_size(upload));
            t.reset();
            transport.push_back(seconds(start));
            if (rc != 0)
                fail("the transport failed: " + std::to_string(rc));
            checkReceived(*server, "the transport");
        }
        {
            // curl posting the same archive in one request with the module's headers and fields.
            auto server = makeServer();
            const fs::path status = root / "curl.status";
            const std::string command =
                "curl -s -o /dev/null -w '%{http_code}' --noproxy '*' --cacert " + shellQuoted(root / "ca.pem") +
                " -H 'Authorization: Bearer " + token + "' -H 'Expect:' -F 'requestDocument=@" +
                (root / "request.xml").string() + ";type=text/xml' -F numberOfAttachments=1 -F totalSizeOfAttachments=" +
                totalSize + " -F partIndex=1 -F partTotal=1 -F partTotalSize=" + std::to_string(sent.size()) +
                " -F part=@" + shellQuoted(archive) + " '" + server->url() + "' > " + shellQuoted(status);
            auto start = Clock::now();
            const int rc = run(command);
            curl.push_back(seconds(start));
            if (rc != 0 || readAll(status) != "200")
                fail("curl failed (exit " + std::to_string(rc) + ", status " + readAll(status) + ")");
            checkReceived(*server, "curl");
        }
    }
    std::printf("upload %zu MB (%zu bytes on the wire, medians of %d): transport %.3f s, curl %.3f s, ratio %.2f\n",
                megabytes, sent.size(), runs, median(transport), median(curl), median(transport) / median(curl));
    std::printf("  packing of the upload %.3f s; whole qel_call (packing and transport) %.3f s\n", median(packing),
                median(call));
    return 0;
}
