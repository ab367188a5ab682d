// Fuzz entry of the .reg file reader: a script that reads is written back in regedit's form,
// and what is written must read again with the same sections and values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "regfile.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    zreg::RegScript script;
    std::string error;
    bool notAScript = false;
    if (!zreg::parseRegFile(bytes, script, error, notAScript))
        return 0;
    ZorvakFuzzAccepted();
    zreg::RegScript again;
    if (!zreg::parseRegFile(zreg::writeRegFile(script), again, error, notAScript) ||
        again.sections.size() != script.sections.size())
        __builtin_trap(); // what the writer writes, the reader must read
    for (std::size_t i = 0; i < script.sections.size(); ++i) {
        const auto& a = script.sections[i];
        const auto& b = again.sections[i];
        if (a.key != b.key || a.remove != b.remove || a.values.size() != b.values.size())
            __builtin_trap();
        for (std::size_t k = 0; k < a.values.size(); ++k)
            if (a.values[k].name != b.values[k].name || a.values[k].remove != b.values[k].remove ||
                a.values[k].type != b.values[k].type || a.values[k].data != b.values[k].data)
                __builtin_trap();
    }
    return 0;
}
