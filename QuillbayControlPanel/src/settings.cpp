/*
 * Builds registry paths for the suite and its products and reads text values from them. The paths
 * nest: the product key contains the control panel key, which contains one key per environment.
 * SuiteEnvironment reads the machine-wide environment name, which callers can pass on to the
 * functions that take an environment.
 */
#include "settings.h"

#include <cstdlib>

#include "qel/registry_helpers.h"

namespace quillbay {

std::string ProductKey(const std::string& productCode) { return std::string(kMachineRootKey) + "\\" + productCode; }

std::string ProductControlPanelKey(const std::string& productCode) { return ProductKey(productCode) + "\\ControlPanel"; }

std::string GetCertMachineKey(const std::string& environment)
{
    return std::string(kSuiteKey) + "\\GetCertificate\\" + environment;
}

std::string WebDomainKey(const std::string& productCode, const std::string& environment)
{
    return ProductControlPanelKey(productCode) + "\\" + environment;
}

std::string ReadText(win::HKEY root, const std::string& key, const char* name, const char* fallback, bool* found)
{
    char* text = nullptr;
    // The helper allocates text, which is copied and then released with free; a null pointer
    // becomes an empty string.
    const int ok = ZOR_Utl_RegReadString(root, key.c_str(), name, &text, fallback);
    if (found)
        *found = ok != 0;
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

std::string SuiteEnvironment() { return ReadText(win::HKEY_LOCAL_MACHINE, kSuiteKey, "System", "prod"); }

} // namespace quillbay
