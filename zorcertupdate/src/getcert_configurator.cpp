/*
 * Reads the renewal settings from HKEY_LOCAL_MACHINE once, when the single instance is built, and
 * answers from that copy. One failed read clears m_valid, and getSystem(), getURL() and getCADNs()
 * then refuse. The environment name steers the rest: it picks the registry key, the
 * request-signing key file and the pair of CA names. After destroyInstance() the next
 * getInstance() reads the registry afresh.
 */
#include "zorcertupdate/getcert_configurator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "win/file_read.h"
#include "win/machine.h"
#include "zorvak/getcert.h"
#include "zorvak/registry_parameter.h"

namespace zorvak {

namespace {

// Covers only the pointer itself, so destroyInstance() must wait until the last user of a pointer
// from getInstance() is done.
std::mutex instanceLock;
GetCertConfigurator* instance = nullptr;

std::string upper(std::string text)
{
    // The lambda takes unsigned char because toupper has undefined behaviour for a negative char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void debugOutput(const std::string& text)
{
    // The debugger's channel: nothing reads it on Linux but a test through stderr.
    std::fputs((text + "\n").c_str(), stderr);
}

// Two CA names for one environment, in the order getCADNs() returns them.
struct CaNames {
    const char* environment;
    const char* first;
    const char* second;
};
const CaNames kCaNames[] = {
    {"DEV", "/C=BE/L=ROVIDEZORO/O=CA/CN=Zorvak Certification Authority", "/C=BE/CN=CA 4K/O=CA/L=ROVIDEZORO"},
    {"ACC", "/C=BE/L=ROVIDEZORO/O=CA/CN=Zorvak Certification Authority",
     "/C=BE/L=ZorvakAcc/O=CA/CN=Zorvak Acc Certification Authority Root"},
    {"BETA", "/C=BE/L=ROVIDEZORO/O=CA/CN=Zorvak Certification Authority",
     "/C=BE/L=Zorvak/O=CA/CN=Zorvak Beta Certification Authority Root"},
    {"PROD", "/C=BE/L=ZORVAK/O=CA/CN=Zorvak Certification Authority",
     "/C=BE/L=Zorvak/O=CA/CN=Zorvak Certification Authority Root"},
};

} // namespace

GetCertConfigurator* GetCertConfigurator::getInstance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    if (instance == nullptr)
        instance = new GetCertConfigurator();
    return instance;
}

void GetCertConfigurator::destroyInstance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    delete instance;
    instance = nullptr;
}

GetCertConfigurator::GetCertConfigurator()
{
    ZorvakRegistryParameter hklm(win::HKEY_LOCAL_MACHINE);
    auto failed = [this](const char* value) {
        debugOutput(std::string("Could Not read HKEY_LOCAL_MACHINE ") + value + " KRN");
        m_valid = false;
    };
    // m_system has to be read first, since machineKey is built from it. A failed read does not
    // stop the constructor, so each value that cannot be read gets its own debug line.
    if (!hklm.getString(SUITE_KEY, "system", m_system, "prod"))
        failed("system");
    if (!hklm.getString(SUITE_KEY, "LogDir", m_logDir, "."))
        failed("LogDir");
    win::DWORD number = 0;
    if (!hklm.getDWORD(SUITE_KEY, "LogLevel", number, 10))
        failed("LogLevel");
    m_logLevel = number;
    // Software\Zorvak\KRN\GetCertificate\<environment>, where the installation, the provider and
    // the control panel keep the environment's registration settings.
    const std::string machineKey = std::string(GETCERT_MACHINE_KEY) + "\\" + m_system;
    if (!hklm.getDWORD(machineKey, "nb_days_bef_exp", number, 10))
        failed("nb_days_bef_exp");
    m_daysBeforeExpiry = number;
    if (!hklm.getDWORD(machineKey, "check_freq", number, 10))
        failed("check_freq");
    m_checkFrequency = number;
    if (!hklm.getString(machineKey, "URI", m_url, ""))
        failed("URI");
}

bool GetCertConfigurator::getSystem(std::string& system)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_valid)
        return false;
    system = m_system;
    return true;
}

bool GetCertConfigurator::getURL(const ZorvakCertificate& caCertificate, std::string& url)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_valid)
        return false;
    url = m_url;
    // A CA whose key size is reported as 512 uses the same address with "2" added: a base ending
    // in getcert becomes getcert2.
    if (caCertificate.getPublicKeySize() == 512)
        url += "2";
    return true;
}

bool GetCertConfigurator::getEnvironmentKey(std::vector<std::uint8_t>& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string name = upper(m_system);
    const char* chosen = nullptr;
    // A prefix is enough here, while getCADNs() needs the whole name: "prodtest" becomes PRODTEST
    // and gets the PROD key, but no CA names.
    for (const char* prefix : {"DEV", "ACC", "PROD", "BETA"}) { // a later match wins
        if (name.compare(0, std::strlen(prefix), prefix) == 0 && name.size() >= std::strlen(prefix))
            chosen = prefix;
    }
    if (chosen == nullptr)
        return false;
    // The installation names the key's PEM file in the suite's settings, as it does for the provider.
    char path[4096];
    if (!RequestSigningKeyPath(chosen, path, sizeof path))
        return false;
    std::vector<win::BYTE> bytes;
    if (win::readWholeFile(path, bytes) != win::ERROR_SUCCESS || bytes.empty())
        return false;
    // The caller gets its own copy before the local buffer is cleared; prepare() clears that copy
    // once the key is parsed.
    key.assign(bytes.begin(), bytes.end());
    std::fill(bytes.begin(), bytes.end(), 0);
    return true;
}

bool GetCertConfigurator::getCADNs(std::vector<std::string>& dns)
{
    std::lock_guard<std::mutex> guard(m_lock);
    dns.clear();
    // An invalid configuration becomes an empty name, which matches no table entry, so the list
    // comes back empty with false.
    const std::string name = m_valid ? upper(m_system) : std::string();
    for (const CaNames& entry : kCaNames) {
        if (name == entry.environment) {
            dns.emplace_back(entry.first);
            dns.emplace_back(entry.second);
        }
    }
    return !dns.empty();
}

} // namespace zorvak
