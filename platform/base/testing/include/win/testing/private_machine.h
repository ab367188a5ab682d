// Gives a test its own private machine: a fresh machine root in a temporary folder, set as
// ZORVAK_MACHINE_ROOT for this process and the processes it starts, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace win::testing {

class PrivateMachine {
public:
    PrivateMachine();
    ~PrivateMachine();
    PrivateMachine(const PrivateMachine&) = delete;
    PrivateMachine& operator=(const PrivateMachine&) = delete;

    const std::filesystem::path& root() const { return m_root; }

private:
    std::filesystem::path m_root;
    std::string m_previous;
    bool m_hadPrevious = false;
};

/// A fixture whose every test runs on its own private machine.
class MachineTest : public ::testing::Test {
protected:
    const std::filesystem::path& machineRootPath() const { return m_machine.root(); }

private:
    PrivateMachine m_machine;
};

/// Path of the running test program (to start it again as a helper process).
std::filesystem::path selfExecutable();

} // namespace win::testing
