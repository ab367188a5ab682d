/*
 * Turns the program's arguments into a product code, a language and test flags, and separately
 * spots a registration switch. The parameters are positional: ParseCommandLine passes each one on,
 * and ParseParam decides by its running count what it means. The registration search works on one
 * joined line instead, which RawCommandLine can build.
 */
#include "command_line.h"

#include "win/text.h"

namespace quillbay {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const std::string head = text.substr(0, std::char_traits<char>::length(prefix));
    return win::toUpperAscii(head) == win::toUpperAscii(prefix);
}

} // namespace

void CCommandLineInfoCP::ParseParam(const std::string& parameter)
{
    if (parameterCount == 0) {
        std::string code = win::toUpperAscii(parameter);
        // The prefixes are tried in this order, so TEST_IETEST_KRN sets both flags and leaves KRN,
        // while IETEST_TEST_KRN sets the browser flag and leaves TEST_KRN.
        if (startsWithNoCase(code, "TEST_")) {
            testFlag = true;
            code.erase(0, 5);
        }
        if (startsWithNoCase(code, "IETEST_")) {
            browserTestFlag = true;
            code.erase(0, 7);
        }
        productCode = code;
    } else if (parameterCount == 1) {
        language = parameter;
    }
    // Counts past two as well, so further parameters are ignored rather than replacing the
    // language.
    ++parameterCount;
}

CCommandLineInfoCP ParseCommandLine(const std::vector<std::string>& parameters)
{
    CCommandLineInfoCP info;
    for (const std::string& parameter : parameters) {
        if (!parameter.empty() && (parameter[0] == '/' || parameter[0] == '-'))
            info.ParseParam(parameter.substr(1));
        else
            info.ParseParam(parameter);
    }
    return info;
}

RegistrationRequest FindRegistrationRequest(const std::string& rawCommandLine)
{
    for (std::size_t i = 0; i < rawCommandLine.size(); ++i) {
        if (rawCommandLine[i] != '-' && rawCommandLine[i] != '/')
            continue;
        // The rest must match to its end: in "app -x /RegServer" the '-' yields "X /REGSERVER" and
        // fails, then the '/' matches.
        const std::string rest = win::toUpperAscii(rawCommandLine.substr(i + 1));
        if (rest == "UNREGSERVER")
            return RegistrationRequest::Unregister;
        if (rest == "REGSERVER")
            return RegistrationRequest::Register;
    }
    return RegistrationRequest::None;
}

std::string RawCommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        // An empty argument is quoted too, as it would otherwise vanish from the line.
        if (argument.empty() || argument.find_first_of(" \t\"") != std::string::npos) {
            line += '"';
            for (char c : argument) {
                if (c == '"')
                    line += '\\';
                line += c;
            }
            line += '"';
        } else {
            line += argument;
        }
    }
    return line;
}

} // namespace quillbay
