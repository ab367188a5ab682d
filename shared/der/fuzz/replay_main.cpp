// Drives the fuzz entry without libFuzzer: replays every file of the seed folder, then a bounded
// number of random changes of the seeds (flipped, inserted, removed and cut bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s seed-folder [iterations]\n", argv[0]);
        return 2;
    }
    // Text that is not a number gives 0, which replays the seeds and makes no changed inputs.
    const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The empty seed tests input of size 0. It also keeps the list non-empty when the folder has
    // no files, so the modulo by seeds.size() below never divides by zero.
    seeds.emplace_back();
    for (const auto& seed : seeds)
        LLVMFuzzerTestOneInput(seed.data(), seed.size());

    std::mt19937 random(12345); // fixed: every run tries the same inputs
    for (long i = 0; i < iterations; ++i) {
        // A copy, so changes do not pile up in the seed from one round to the next.
        std::vector<std::uint8_t> input = seeds[random() % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; ++k) {
            // An empty input has no valid index, and 0 still works for the insertion and the cut;
            // the other cases test for empty themselves.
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
                // Since at is below the size, a cut drops at least one byte of a non-empty input
                // and may leave none.
                input.resize(at);
                break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu seeds and %ld changed inputs without a fault\n", seeds.size(), iterations);
    return 0;
}
