// The program loads its operations from the library beside its own file, never through a search
// path: the same folder its other libraries are taken from.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "log.h"
#include "operations.h"

namespace {

const char kLibraryName[] = "libvumo_operations.so";

std::string libraryPath()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    const std::string program(self, static_cast<std::size_t>(n));
    const auto slash = program.rfind('/');
    if (slash == std::string::npos)
        return {};
    return program.substr(0, slash + 1) + kLibraryName;
}

const HostOperations* load()
{
    const std::string path = libraryPath();
    if (path.empty()) {
        VUMO_LOG(error) << "Cannot find the folder of the host's program to load " << kLibraryName;
        return nullptr;
    }
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        VUMO_LOG(error) << "Cannot load " << path << ": " << (why ? why : "unknown error");
        return nullptr;
    }
    auto* entry = reinterpret_cast<const HostOperations* (*)()>(::dlsym(library, "vumoHostOperations"));
    const HostOperations* operations = entry ? entry() : nullptr;
    if (!operations)
        VUMO_LOG(error) << "No operations in " << path;
    return operations; // kept loaded until the process ends
}

} // namespace

const HostOperations* hostOperations()
{
    static std::once_flag once;
    static const HostOperations* operations = nullptr;
    std::call_once(once, [] { operations = load(); });
    return operations;
}
