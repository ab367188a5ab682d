// Rootdrop: installs CA certificates from DER files into the machine's certificate stores.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace rootdrop {

/// What the command line asks for.
struct RunSettings {
    std::string files;          // the list of the last /FILE:, names separated by "|"
    bool haveFiles = false;     // a /FILE: argument was given
    std::string logFile;        // the path of the last /LOGFILE:
    bool haveLogFile = false;   // a /LOGFILE: argument was given
    bool batch = false;         // /BATCH
    bool registerSchannel = false; // /REGSCHANNEL
    int lastUnrecognised = 0;   // index of the last unrecognised argument, 0 for none
};

/// Reads the arguments (args[0] is the program's path).
RunSettings ParseArguments(const std::vector<std::string>& args);

/// The serial number as upper-case hexadecimal digits, most significant byte first, at most the
/// six most significant bytes. `leastFirst` holds the bytes least significant first, as
/// CERT_INFO's SerialNumber does.
std::string SerialNumberText(const unsigned char* leastFirst, std::size_t size);

/// The whole run: returns the exit code (0 when every file of a /FILE: list was installed).
/// `in` gives the answers of an interactive run, `out` receives what it says.
int RunRootdrop(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

} // namespace rootdrop
