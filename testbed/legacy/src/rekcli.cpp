// Stand-in of the older suite's account-number converter.
//   Rekcli <export file> <XML file> <log file>
// Reads the export, writes the counterparties with their accounts as IBANs into the XML file and
// [BBANCONVERSION] Status into the log ("nok" when the export cannot be read).
#include "fake_tool.h"

using namespace testbed::legacy;

namespace {

/// "BBB-NNNNNNN-CC" as a Belgian IBAN.
std::string iban(const std::string& account)
{
    std::string bban;
    for (char c : account)
        if (c >= '0' && c <= '9')
            bban.push_back(c);
    int rest = 0;
    for (char c : bban + "111400") // B = 11, E = 14, check digits 00
        rest = (rest * 10 + (c - '0')) % 97;
    const int check = 98 - rest;
    return std::string("BE") + static_cast<char>('0' + check / 10) + static_cast<char>('0' + check % 10) + bban;
}

struct Entry {
    std::string kind, name, account;
};

std::string attribute(const std::string& element, const std::string& name)
{
    const std::size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + name.size() + 3;
    return element.substr(begin, element.find('"', begin) - begin);
}

/// The <Beneficiary .../> and <Debtor .../> elements of the export.
std::vector<Entry> entries(const std::string& exported)
{
    std::vector<Entry> result;
    for (std::size_t at = exported.find('<'); at != std::string::npos; at = exported.find('<', at + 1)) {
        const std::string element = exported.substr(at, exported.find('>', at) - at);
        for (const char* kind : {"Beneficiary", "Debtor"})
            if (element.rfind(std::string("<") + kind + " ", 0) == 0)
                result.push_back({kind, attribute(element, "name"), attribute(element, "account")});
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    return runFakeTool(argc, argv, 3, [](const std::vector<std::string>& args, const Script& script) {
        bool ok = false;
        const std::string exported = readFile(args[0], ok);
        std::string status = script.status;
        if (ok) {
            std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Counterparties>\r\n";
            for (const Entry& e : entries(exported))
                xml += "  <Counterparty kind=\"" + e.kind + "\" name=\"" + e.name + "\" iban=\"" + iban(e.account) + "\"/>\r\n";
            xml += "</Counterparties>\r\n";
            if (!writeFile(args[1], xml))
                status = "nok";
        } else {
            status = "nok";
        }
        if (script.writeStatus)
            writeStatus(args[2], "BBANCONVERSION", "Status", status);
        return script.exitCode;
    });
}
