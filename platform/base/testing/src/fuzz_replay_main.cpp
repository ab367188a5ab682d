// Drives a fuzz entry without libFuzzer: replays every seed (each must be accepted whole, see
// zorvak/fuzz_entry.h) and every input of past findings (a folder that does not exist is
// skipped), then a bounded number of random changes of them (flipped, inserted, removed and cut
// bytes).
//   fuzz-replay ITERATIONS SEED-FOLDER [FINDINGS-FOLDER]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
// Set from inside the entry by ZorvakFuzzAccepted. It is cleared before each file, so that one
// seed's mark cannot count for the next.
bool g_accepted = false;
}

extern "C" void ZorvakFuzzAccepted()
{
    g_accepted = true;
}

// Returns 2 for wrong arguments, 1 when no file was loaded or a seed was refused, and 0 at the
// end. A crash in the entry ends the process, so the closing message is reached only if none
// occurred.
int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s iterations seed-folder [findings-folder]\n", argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[1], nullptr, 10);
    std::vector<std::vector<std::uint8_t>> seeds;
    int refused = 0;
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        if (!std::filesystem::is_directory(argv[i], error))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Stream buffer iterators copy the raw bytes; formatted reading would skip whitespace.
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            g_accepted = false;
            LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
            // Argument 2 is the seed folder. Files from the findings folder are replayed too, but
            // may be refused. Refusals are counted rather than ending the run, so all of them get
            // reported.
            if (i == 2 && !g_accepted) {
                std::fprintf(stderr, "the seed %s is refused\n", entry.path().c_str());
                ++refused;
            }
        }
    }
    if (seeds.empty() || refused > 0) {
        std::fprintf(stderr, "the seed folder %s must hold seeds that are accepted\n", argv[2]);
        return 1;
    }
    // Counted before the empty input joins the list, so that the final message gives real files
    // only.
    const std::size_t files = seeds.size();
    seeds.emplace_back();
    LLVMFuzzerTestOneInput(seeds.back().data(), 0);

    std::mt19937 random(12345); // fixed: every run tries the same inputs
    for (long i = 0; i < iterations; ++i) {
        // A copy, so changes do not build up in the seeds from one iteration to the next.
        std::vector<std::uint8_t> input = seeds[random() % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; ++k) {
            // The test for empty avoids a modulo by zero. An earlier change may have emptied the
            // input, which is why the cases below that touch a byte test again.
            const std::size_t at = input.empty() ? 0 : random() % input.size();
            switch (random() % 5) {
            case 0:
                if (!input.empty())
                    input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            case 1:
                if (!input.empty())
                    input[at] = static_cast<std::uint8_t>(random());
                break;
            case 2:
                input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(random()));
                break;
            case 3:
                if (!input.empty())
                    input.erase(input.begin() + static_cast<long>(at));
                break;
            default:
                // The position lies below the size, so this only shortens; 0 leaves an empty
                // input, which later changes can grow again.
                input.resize(at);
                break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu files and %ld changed inputs without a fault\n", files, iterations);
    return 0;
}
