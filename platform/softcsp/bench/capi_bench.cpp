// SHA-256 over 1 MiB through the CryptoAPI front end and the software provider, against
// OpenSSL's EVP interface called directly; prints how much the provider path costs, in wall
// time and in the process's CPU time. A front end whose hash differs from OpenSSL's fails the
// run instead of printing a ratio.
//
// The benchmark runs on a machine of its own (a temporary machine root) with the provider
// registered there, so it never touches the user's registry.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "win/capi.h"

using namespace win;

namespace {

std::vector<unsigned char> payload()
{
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    return data;
}

// The hash OpenSSL gives for the payload: what the front end must give too.
const std::vector<unsigned char>& expectedSha256()
{
    static const std::vector<unsigned char> value = [] {
        const std::vector<unsigned char> data = payload();
        std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
        unsigned size = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
        out.resize(size);
        return out;
    }();
    return value;
}

void FrontEndSha256(benchmark::State& state)
{
    static const std::vector<unsigned char> data = payload();
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("CryptAcquireContext failed");
        return;
    }
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        BYTE value[32];
        DWORD size = sizeof value;
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
            !CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
            !CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0)) {
            state.SkipWithError("hashing failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        CryptDestroyHash(hash);
        if (size != expectedSha256().size() || std::memcmp(value, expectedSha256().data(), size) != 0) {
            state.SkipWithError("the front end's hash differs from OpenSSL's");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    CryptReleaseContext(prov, 0);
}
BENCHMARK(FrontEndSha256)->MeasureProcessCPUTime();

void EvpSha256(benchmark::State& state)
{
    static const std::vector<unsigned char> data = payload();
    for (auto _ : state) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, value, &size);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(value);
        if (size != expectedSha256().size() || std::memcmp(value, expectedSha256().data(), size) != 0) {
            state.SkipWithError("OpenSSL's hash differs from itself");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(EvpSha256)->MeasureProcessCPUTime();

/// Console output plus the wall and CPU time per iteration of each benchmark, for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.error_occurred)
                failed = true;
            else if (run.run_type == Run::RT_Iteration)
                times[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Times {
        double wall, cpu;
    };
    std::map<std::string, Times> times;
    bool failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "capi_bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("ZORVAK_MACHINE_ROOT", pattern.c_str(), 1);
    int rc = 0;
    if (registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot register the provider\n");
        rc = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        auto front = reporter.times.find("FrontEndSha256");
        auto evp = reporter.times.find("EvpSha256");
        if (reporter.failed || front == reporter.times.end() || evp == reporter.times.end() || evp->second.wall <= 0 ||
            evp->second.cpu <= 0) {
            std::fprintf(stderr, "a benchmark failed: no ratio\n");
            rc = 1;
        } else {
            std::printf("front end / EVP ratio for SHA-256 over 1 MiB: wall time %.3f, CPU time %.3f\n",
                        front->second.wall / evp->second.wall, front->second.cpu / evp->second.cpu);
        }
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return rc;
}
