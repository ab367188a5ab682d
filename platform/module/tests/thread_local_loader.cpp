// Loads copies of a library with thread-local storage and uses that storage on the main thread,
// then ends: the process whose end the leak check of a sanitized build has to get through.
// thread_local_loader LIBRARY FOLDER COPIES
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/module.h"

using namespace win;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: thread_local_loader LIBRARY FOLDER COPIES\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[2];
    fs::create_directories(folder);
    const int copies = std::atoi(argv[3]);
    // Small blocks kept between the loads move the following thread-local blocks across the heap.
    std::vector<void*> kept;
    for (int i = 0; i < copies; ++i) {
        const fs::path copy = folder / ("libthread_local_" + std::to_string(i) + ".so");
        fs::copy_file(argv[1], copy, fs::copy_options::overwrite_existing);
        HMODULE module = LoadLibraryA(copy.c_str());
        if (module == nullptr) {
            std::fprintf(stderr, "LoadLibrary(%s) failed: %u\n", copy.c_str(), static_cast<unsigned>(GetLastError()));
            return 3;
        }
        auto use = reinterpret_cast<int (*)()>(GetProcAddress(module, "useThreadLocal"));
        if (use == nullptr || use() != 1) {
            std::fprintf(stderr, "useThreadLocal of %s failed\n", copy.c_str());
            return 4;
        }
        if (i % 3 == 0) {
            kept.push_back(std::malloc(1));
        }
    }
    for (void* block : kept) {
        std::free(block);
    }
    return 0; // the libraries stay loaded until the process ends
}
