// zorvak-testpki: makes the test PKI in a folder and prints the manifest's path.
#include <cstring>
#include <iostream>
#include <string>

#include "testbed/pki/pki.h"

namespace {

int usage()
{
    std::cerr << "usage: zorvak-testpki --out FOLDER [--ocsp-url URL] [--contract-type TEXT] [--pin PIN]\n"
                 "                      [--no-4096] [--no-cards]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    testbed::pki::WorldOptions options;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advancing i here consumes the value, so the loop doesn't read it as an option. It gives
        // nullptr when the option is the last argument. The text isn't checked: "--out --no-cards"
        // names a folder "--no-cards".
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--out") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            out = v;
        } else if (arg == "--ocsp-url" || arg == "--contract-type" || arg == "--pin") {
            const char* v = value();
            if (v == nullptr) {
                return usage();
            }
            (arg == "--ocsp-url" ? options.ocspUrl : arg == "--pin" ? options.pin : options.contractType) = v;
        } else if (arg == "--no-4096") {
            options.with4096 = false;
        } else if (arg == "--no-cards") {
            options.cardProfiles = false;
        } else {
            return usage();
        }
    }
    // Catches a missing --out as well as an explicitly empty one, before anything is written.
    if (out.empty()) {
        return usage();
    }
    try {
        testbed::pki::generateWorld(out, options);
    } catch (const std::exception& e) {
        std::cerr << "zorvak-testpki: " << e.what() << "\n";
        // Exit code 1 means generation threw; a bad command line exits with 2.
        return 1;
    }
    // Standard output carries just this path, so a calling script can capture it; usage and errors
    // go to standard error.
    std::cout << (std::filesystem::path(out) / "manifest.json").string() << "\n";
    return 0;
}
