// Registration-sized POSTs (2 KiB request, 8 KiB answer), each on a new TLS connection, to one
// local TLS server: through the socket client, through the Schannel client, and by curl doing the
// same (one curl process, a new connection and a full handshake for each request). Prints the
// times and the ratios to curl. Usage: zorvak_transport_bench [requests]   (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rsa_key_record.h"
#include "testbed/pki/pki.h"
#include "testbed/services/http_file_server.h"
#include "testbed/services/process.h"
#include "testbed/services/tls_server.h"
#include "win/wincrypt.h"
#include "zorvak/gc_https.h"
#include "zorvak/https_comm.h"

namespace pki = testbed::pki;
namespace services = testbed::services;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Puts the bench CA into the current user's ROOT store, which main does before the first client
// runs. With the replace disposition, a matching certificate already in the store is overwritten
// instead of making the call fail. The DER bytes stay in a local because the call takes a pointer
// into them.
void addRoot(const pki::Certificate& ca)
{
    auto der = ca.der();
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
    win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(), static_cast<win::DWORD>(der.size()),
                                          win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    win::CertCloseStore(store, 0);
}

} // namespace

// Both clients and curl send the same payload to the same server in turn, each phase under its own
// clock. Keys, certificates and files are made beforehand, so their cost stays out of all three
// times.
int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
    // a private machine of its own: nothing of the user's settings or stores is touched
    std::string folder = services::privateFolder("zorvak-bench");
    ::setenv("ZORVAK_MACHINE_ROOT", (folder + "/machine").c_str(), 1);
    services::installSystemLibrary(ZORVAK_WINHTTP, "winhttp.dll");
    services::installSystemLibrary(ZORVAK_JSPROXY, "jsproxy.dll");

    pki::Key caKey = pki::Key::generateRsa(2048);
    pki::Key serverKey = pki::Key::generateRsa(2048);
    pki::CertSpec caSpec;
    caSpec.commonName = "Bench CA";
    caSpec.ca = true;
    caSpec.cardIdInSubject = false;
    pki::Certificate ca = pki::issue(caSpec, caKey);
    pki::CertSpec serverSpec;
    serverSpec.commonName = "localhost";
    serverSpec.cardIdInSubject = false;
    serverSpec.dnsNames = {"localhost"};
    // The server authentication usage: the socket client accepts a certificate only with this
    // usage, the right host name and a chain to the CA key.
    serverSpec.extendedKeyUsages = {"1.3.6.1.5.5.7.3.1"};
    pki::Certificate server = pki::issue(serverSpec, serverKey, &ca, &caKey);
    addRoot(ca);
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before curl reads it.
    std::ofstream(folder + "/ca.pem") << ca.pem();

    const std::string request(2048, 'R');
    std::ofstream(folder + "/request.txt", std::ios::binary) << request;
    const std::string answer(8192, 'A');
    // The handler holds a reference to answer, which is declared first and therefore outlives the
    // server.
    services::TlsServer tls(serverKey.get(), server.get(),
                            [&](const std::string&) { return services::plainAnswer(answer); });
    const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/reg";

    int failures = 0;
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        char* body = nullptr;
        int length = 0;
        // A call counts as good only when it returns 0 and delivers exactly 8192 bytes; the
        // content itself is not compared.
        if (GC_Https(caKey.get(), request.data(), static_cast<int>(request.size()), url.c_str(), "text/plain", 30,
                     nullptr, nullptr, &body, &length) != 0 ||
            length != static_cast<int>(answer.size())) {
            ++failures;
        }
        // Runs after failures too: body starts as null, and free accepts null.
        std::free(body);
    }
    double socketTime = seconds(Clock::now() - start);

    // The client keeps a pointer to this record, so it must live until the last DoComm.
    RsaPublicKeyRecord key = rsaKeyRecord(caKey);
    HttpsComm* client = nullptr;
    InitComm(&client, 0, nullptr, nullptr, 0, 0);
    // Restarted after InitComm, so this time covers the requests but not the making of the one
    // client they share.
    start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        win::BYTE* body = nullptr;
        int length = 0;
        // The strengths 128 and 168 and the protocol value equal the defaults in HttpsComm.
        if (DoComm(client, "localhost", "/reg", tls.port(), "text/plain",
                   reinterpret_cast<const win::BYTE*>(request.data()), static_cast<int>(request.size()), 0, 0, 128, 168,
                   0x80000000, &key, &body, &length, nullptr) != 0 ||
            length != static_cast<int>(answer.size())) {
            ++failures;
        }
        FreeReply(client, body);
    }
    double schannelTime = seconds(Clock::now() - start);
    ExitComm(client);

    // Without --no-sessionid curl could resume an earlier TLS session and skip the full handshake,
    // which would spoil the comparison.
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S", "--no-sessionid", "--cacert", folder + "/ca.pem",
                                     "-H", "Content-Type: text/plain", "--data-binary", "@" + folder + "/request.txt",
                                     "-o", "/dev/null"};
    // One process gets the address once per request, so its start-up cost, which is inside
    // curlTime, is spread over all of them.
    for (int i = 0; i < requests; ++i) {
        args.push_back(url);
    }
    start = Clock::now();
    services::RunResult curl = services::runProgram(args);
    double curlTime = seconds(Clock::now() - start);
    if (curl.exitCode != 0) {
        std::fprintf(stderr, "curl failed (%d): %s\n", curl.exitCode, curl.output.c_str());
        // Adds one for the whole curl run, however many of its requests failed.
        ++failures;
    }
    // Read after all three phases, so it covers them together: 200 requests each make 600 when
    // everything is served once.
    int served = tls.requests();

    std::printf("%d POSTs of %zu bytes, answers of %zu bytes, each on a new TLS connection (%d served)\n", requests,
                request.size(), answer.size(), served);
    // For example, 1.0 s for 200 requests prints 5.00 ms each; a ratio above 1 means slower than
    // curl.
    std::printf("  socket client:   %.3f s (%.2f ms each), %.2fx curl\n", socketTime, 1000 * socketTime / requests,
                socketTime / curlTime);
    std::printf("  Schannel client: %.3f s (%.2f ms each), %.2fx curl\n", schannelTime, 1000 * schannelTime / requests,
                schannelTime / curlTime);
    std::printf("  curl:            %.3f s (%.2f ms each)\n", curlTime, 1000 * curlTime / requests);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("  (built with sanitizers: the clients' times are not representative)\n");
#endif
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a failed clean-up leaves
    // the exit status to the request failures alone.
    std::filesystem::remove_all(folder, ec);
    if (failures) {
        std::fprintf(stderr, "%d requests failed\n", failures);
        return 1;
    }
    return 0;
}
