// The machine facts of the agent's request, each with a fixed fallback, and the session facts the
// start-up and the card monitor ask for.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zorvak {

/// Firmware and serial texts of a PIN-pad reader; 1 when the reader identified itself.
using ReaderInfoQuery = std::function<int(const std::string& readerName, std::string& firmware, std::string& serial)>;

class OSHelper {
public:
    virtual ~OSHelper() = default;

    std::string getOsDetails();
    std::string getComputerName();
    std::string getIeVersion();
    bool getReaderList(std::vector<std::string>& readers);
    std::string getCspVersion();
    std::string getCspName();
    bool getAdapterAddresses(std::vector<std::string>& addresses);
    std::string getCrypt32Version();
    std::string getCapicomVersion();
    std::string getSetupVersion();
    std::string getSetupVersionHarnik();
    std::string getSetupVersionVOSK();
    std::string getSetupVersionGRESK();
    std::string getScreenResolution();
    /// The "FileVersion" text of the file's version resource into `out` (`size` bytes); 0 or -1.
    int getFileVersion(const std::string& path, char* out, std::size_t size);

    /// The PIN-pad reader query used by getReaderList (none: the maker's PIN-pad reader is asked
    /// through its escapes).
    static void setReaderInfoQuery(ReaderInfoQuery query);
};

bool isRemoteSession();
bool isConsoleSession();

} // namespace zorvak
