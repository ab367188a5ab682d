// Fuzz entry of the archive reader of the client module: the input as a received archive,
// unpacked as gzip where it is one, then read as a tar into a fresh folder of a private machine
// (removed after each input), and once more keeping the files already there. Nothing may land
// outside that folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packaging.h"
#include "win/testing/private_machine.h"
#include "zorvak/fuzz_entry.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::testing::PrivateMachine machine;
    const fs::path work = machine.root() / "work";
    std::error_code error;
    fs::remove_all(work, error);
    fs::create_directories(work / "out");
    {
        std::ofstream out(work / "received", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (qel::gunzipFile((work / "received").string(), (work / "archive.tar").string()) != 0)
        return 0;
    std::vector<std::string> names;
    if (qel::readTar((work / "archive.tar").string(), (work / "out").string(), &names) > 0 && !names.empty()) {
        ZorvakFuzzAccepted();
        // the same archive again: every entry now finds its name taken and gets a free one
        std::size_t notices = 0;
        const auto count = [](const std::string&, void* context) { ++*static_cast<std::size_t*>(context); };
        if (qel::readTarKeepingFiles((work / "archive.tar").string(), (work / "out").string(), &names,
                                     "%s kept as %s", count, &notices) > 0 &&
            notices == 0)
            __builtin_trap(); // a kept file is always told
    }
    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name != "received" && name != "archive.tar" && name != "out")
            __builtin_trap(); // written beside the folder it was given
    }
    return 0;
}
