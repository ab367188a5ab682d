/*
 * Takes the CA folder, log folder and environment from HKLM, runs the elevated installer through
 * RunCaInstaller and reports the outcome through `box`. The calling thread blocks until the
 * installer ends. An empty result means that no run was attempted.
 */
#include "ca_install_action.h"

#include <atomic>

#include "win/errors.h"
#include "win/registry.h"
#include "win/winuser.h"

using namespace win;

namespace quillbay {

std::optional<CaInstallResult> InstallCaCertificates(const std::function<std::string(int)>& text,
                                                     const std::function<void(const std::string&, const std::string&, UINT)>& box)
{
    static std::atomic<bool> running{false};
    // exchange tests and sets in one step, so of two simultaneous callers just one goes on.
    if (running.exchange(true))
        return std::nullopt;
    // Declared after the test, so a call turned away above leaves the running call's flag set,
    // while each later return clears it.
    struct Clear {
        ~Clear() { running = false; }
    } clear;

    auto read = [](const char* key, const char* name, const char* fallback) -> std::optional<std::string> {
        char value[MAX_PATH] = {};
        DWORD size = sizeof value;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
            return std::string(value);
        return fallback ? std::optional<std::string>(fallback) : std::nullopt;
    };
    const auto commonRoot = read("Software\\Zorvak", "CommonRoot", nullptr);
    if (!commonRoot)
        return std::nullopt;
    // Dereferencing is allowed because a non-null fallback makes read return a value even when the
    // registry read fails.
    const std::string logDir = *read("Software\\Zorvak\\KRN", "LogDir", "c:");
    const std::string environment = *read("Software\\Zorvak\\KRN", "System", "prod");

    DWORD error = 0;
    const CaInstallResult result =
        RunCaInstaller("runas", BuildCaInstallerCommand(*commonRoot, environment, logDir), &error);
    if (result == CaInstallResult::NotStarted)
        box(text(90), text(900), MB_OK | MB_ICONWARNING);
    if (result == CaInstallResult::Installed)
        box(text(901), text(900), MB_OK);
    else
        box(text(902), text(900), MB_OK | MB_ICONWARNING);
    return result;
}

} // namespace quillbay
