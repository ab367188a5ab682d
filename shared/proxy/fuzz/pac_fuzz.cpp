// Fuzz entry of proxy-script evaluation: the input is a script from the network, run with its
// FindProxyForURL for a fixed URL (at most one second each), and its answer turned into proxy
// entries, in this process so that the engine itself is what the fuzzer sees. Host names are
// resolved only when they are numeric addresses: no input ever sends a
// query to the network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <netdb.h>

#include "win/pac_engine.h"
#include "zorvak/fuzz_entry.h"
#include "zorvak/pac_eval.h"

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Resolve = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto next = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
    struct addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    return next(node, service, &numeric, result);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string script(reinterpret_cast<const char*>(data), size);
    const win::pac::Result result = win::pac::evaluateInThisProcess(script, "http://www.example.com:8080/path?q=1",
                                                       "www.example.com",
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (result.ok) {
        std::vector<std::string> entries;
        ParsePacProxyList(result.answer, "http://", entries);
        if (!entries.empty())
            ZorvakFuzzAccepted();
    }
    return 0;
}
