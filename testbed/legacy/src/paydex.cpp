// Stand-in of the older suite's export tool.
//   Paydex ? <temporary folder\> <status file>          the language query: [Config] Language
//   Paydex <export file> <folder\> <status file>         the export: <folder\><export file> and
//                                                        [Result] Status in <folder\><status file>
#include "fake_tool.h"

using namespace testbed::legacy;

namespace {

const char* const kExport = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                            "<WQZ5Export>\r\n"
                            "  <Beneficiary name=\"Atelier Verbeke\" account=\"001-2345678-90\"/>\r\n"
                            "  <Beneficiary name=\"Brasserie du Parc\" account=\"310-1234567-83\"/>\r\n"
                            "  <Debtor name=\"Coopérative Lindeboom\" account=\"063-9876543-21\"/>\r\n"
                            "</WQZ5Export>\r\n";

} // namespace

int main(int argc, char** argv)
{
    return runFakeTool(argc, argv, 3, [](const std::vector<std::string>& args, const Script& script) {
        if (args[0] == "?") {
            if (script.writeStatus)
                writeStatus(args[1] + args[2], "Config", "Language", script.language);
            return script.exitCode;
        }
        if (!writeFile(args[1] + args[0], kExport))
            return 3;
        if (script.writeStatus)
            writeStatus(args[1] + args[2], "Result", "Status", script.status);
        return script.exitCode;
    });
}
