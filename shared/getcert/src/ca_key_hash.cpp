// The CA key hash that some cards carry in error, and the hash of their environment's CA key that
// replaces it. The installation supplies one pair per environment.
#include <strings.h>

#include <cstring>

#include "win/registry.h"
#include "zorvak/getcert.h"

using namespace win;

const char* CaKeyHashEnvironment(const char* environment)
{
    if (environment != nullptr) {
        for (const char* known : {"DEV", "ACC", "BETA"}) {
            if (strcasecmp(environment, known) == 0)
                return known;
        }
    }
    return "PROD";
}

bool ReadCaKeyHashPair(const char* environment, BYTE* wrong20, BYTE* correct20)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaKeyHashPairsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    BYTE pair[2 * CA_KEY_HASH_LENGTH + 1] = {};
    DWORD size = sizeof pair;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, CaKeyHashEnvironment(environment), nullptr, &type, pair, &size);
    RegCloseKey(key);
    // Exactly the two hashes: anything else is not a setting the installation wrote.
    if (rc != ERROR_SUCCESS || type != REG_BINARY || size != 2 * CA_KEY_HASH_LENGTH)
        return false;
    std::memcpy(wrong20, pair, CA_KEY_HASH_LENGTH);
    std::memcpy(correct20, pair + CA_KEY_HASH_LENGTH, CA_KEY_HASH_LENGTH);
    return true;
}

bool CorrectCaKeyHashFor(const char* environment, BYTE* hash20, const GcLogHandler* log)
{
    BYTE wrong[CA_KEY_HASH_LENGTH];
    BYTE correct[CA_KEY_HASH_LENGTH];
    if (hash20 == nullptr || !ReadCaKeyHashPair(environment, wrong, correct) ||
        std::memcmp(hash20, wrong, CA_KEY_HASH_LENGTH) != 0)
        return false;
    GcLog(log, 2, "Wrong CA Pk hash detected, using the corrected value");
    std::memcpy(hash20, correct, CA_KEY_HASH_LENGTH);
    return true;
}

bool CorrectCaKeyHash(BYTE* hash20, const GcLogHandler* log)
{
    char environment[129];
    GcEnvironmentName(environment, sizeof environment, "Prod");
    return CorrectCaKeyHashFor(environment, hash20, log);
}
