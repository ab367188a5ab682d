// The agent's settings: the environment, the registration service's address, the environment's
// request-signing key and the CA names, read from the machine's registry once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zorcertupdate/zorvakcertificate.h"

namespace zorvak {

inline constexpr const char* SUITE_KEY = "Software\\Zorvak\\KRN";
inline constexpr const char* GETCERT_MACHINE_KEY = "Software\\Zorvak\\KRN\\GetCertificate";

class GetCertConfigurator {
public:
    static GetCertConfigurator* getInstance();
    static void destroyInstance();
    virtual ~GetCertConfigurator() = default;

    bool getSystem(std::string& system);
    bool getURL(const ZorvakCertificate& caCertificate, std::string& url);
    bool getEnvironmentKey(std::vector<std::uint8_t>& key);
    bool getCADNs(std::vector<std::string>& dns);

private:
    GetCertConfigurator();

    std::mutex m_lock; // the settings lock
    std::string m_system;
    std::string m_logDir;
    std::string m_url;
    std::uint32_t m_logLevel = 10;
    std::uint32_t m_checkFrequency = 10;
    std::uint32_t m_daysBeforeExpiry = 10;
    bool m_valid = true;
};

} // namespace zorvak
