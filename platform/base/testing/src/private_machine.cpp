/*
 * Points ZORVAK_MACHINE_ROOT at a new temporary folder while the object lives, then restores the
 * earlier state. The variable belongs to the whole process, so overlapping objects must end in
 * reverse order.
 */
#include "win/testing/private_machine.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

#include "win/machine.h"

namespace win::testing {

namespace fs = std::filesystem;

PrivateMachine::PrivateMachine()
{
    if (const char* prev = std::getenv("ZORVAK_MACHINE_ROOT")) {
        // Recorded separately so that a variable that was set but empty is not removed afterwards.
        m_hadPrevious = true;
        m_previous = prev;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvak-machine-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a private machine folder");
    m_root = pattern;
    setenv("ZORVAK_MACHINE_ROOT", m_root.c_str(), 1);
    win::setMachineFacts(std::nullopt);
}

PrivateMachine::~PrivateMachine()
{
    win::setMachineFacts(std::nullopt);
    if (m_hadPrevious)
        setenv("ZORVAK_MACHINE_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("ZORVAK_MACHINE_ROOT");
    if (!std::getenv("ZORVAK_KEEP_TEST_MACHINES")) {
        // The error code overload reports a failed removal without throwing from the destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
}

fs::path selfExecutable()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

} // namespace win::testing
