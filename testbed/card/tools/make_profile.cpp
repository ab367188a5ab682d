// testbed_card_profile: writes a card profile for the emulator.
//
//   testbed_card_profile --out FILE [--kind cardos-v53|cardos-m4|cardos-68k|samos|old-512|unknown]
//       [--key USER_KEY.pem | --key-bits 1024|2048] [--key-index 0|1] [--cert USER_CERT.der]
//       [--ca-key CA_KEY_OR_CERT.pem] [--ca-name TEXT] [--card-id ID12] [--uid UID13]
//       [--user-name TEXT] [--pin PIN] [--status 999|000] [--protocol T=0|T=1]
//       [--no-card-id-in-fpb] [--pin-changed] [--plain-wrong-pin]
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testbed/card/builder.h"

using namespace testbed::card;

namespace {

// Binary mode keeps DER bytes unchanged, and the string can hold zero bytes, so one reader serves
// both PEM and DER input.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the exit code for a wrong command line, 2, so that main can return it directly;
// exceptions end in 1 instead.
int usage()
{
    std::cerr << "usage: testbed_card_profile --out FILE [--kind KIND] [--key PEM | --key-bits N] [--key-index 0|1]\n"
                 "       [--cert DER] [--ca-key PEM] [--ca-name TEXT] [--card-id ID] [--uid UID] [--user-name TEXT]\n"
                 "       [--pin PIN] [--status TEXT] [--protocol T=0|T=1] [--no-card-id-in-fpb] [--pin-changed]\n"
                 "       [--plain-wrong-pin]\n";
    return 2;
}

} // namespace

// Collects the options in a ProfileSpec whose own defaults stand for whatever is not given. When
// an option is repeated, the later value wins.
int main(int argc, char** argv)
{
    ProfileSpec spec;
    std::string out;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Captures i by reference, so taking a value also moves the loop past it. The next
            // argument is taken whatever it looks like: "--pin --kind" sets the PIN to "--kind". A
            // missing value throws and so ends with exit code 1, not with the usage text.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::runtime_error("missing value after " + a);
                return argv[++i];
            };
            if (a == "--out") out = next();
            else if (a == "--kind") {
                auto k = kindFromName(next());
                if (!k)
                    throw std::runtime_error("unknown card kind");
                spec.kind = *k;
            } else if (a == "--key") spec.userKeyPem = readFile(next());
            else if (a == "--key-bits") spec.keyBits = std::stoi(next());
            else if (a == "--key-index") spec.keyIndex = std::stoi(next());
            else if (a == "--cert") {
                const std::string der = readFile(next());
                spec.userCertificateDer.assign(der.begin(), der.end());
            } else if (a == "--ca-key") spec.caKeyPem = readFile(next());
            else if (a == "--ca-name") spec.caName = next();
            else if (a == "--card-id") spec.cardId = next();
            else if (a == "--uid") spec.uid = next();
            else if (a == "--user-name") spec.userName = next();
            else if (a == "--pin") spec.pin = next();
            else if (a == "--status") spec.status = next();
            else if (a == "--protocol") spec.protocol = next() == "T=0" ? Protocol::T0 : Protocol::T1;
            else if (a == "--no-card-id-in-fpb") spec.cardIdInFpb = false;
            else if (a == "--pin-changed") spec.pinChanged = true;
            else if (a == "--plain-wrong-pin") spec.wrongPinCounter = false;
            else return usage();
        }
        // Checked after the loop, so --out may stand anywhere among the options.
        if (out.empty())
            return usage();
        // The profile is built completely before saveProfile opens a file, so a failed build
        // leaves an existing output as it was.
        saveProfile(buildProfile(spec), out);
    } catch (const std::exception& e) {
        // Number options land here too: "--key-bits abc" makes std::stoi throw, and the message is
        // the library's own text.
        std::cerr << "testbed_card_profile: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
