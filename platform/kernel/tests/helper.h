// Starting this test program again as a helper process.
#pragma once

#include <string>
#include <vector>

#include "win/kernel.h"

namespace kerneltest {

struct Child {
    win::HANDLE process = nullptr;
    win::DWORD pid = 0;
    win::HANDLE output = nullptr; ///< read end of the child's standard output, when asked for
    ~Child();
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    /// Waits (safety net of 60 s) and returns the exit code.
    win::DWORD finish();
    /// Reads the standard output until the process has ended and the pipe is empty.
    std::string readAll();
};

/// Starts `<this program> --helper <role> <args...>`; with captureOutput its standard output
/// (and error) go into a pipe.
void startHelper(Child& child, const std::vector<std::string>& args, bool captureOutput = false);

/// A name unique to this test process.
std::string uniqueName(const std::string& stem);

} // namespace kerneltest
