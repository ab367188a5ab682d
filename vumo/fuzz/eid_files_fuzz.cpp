// Fuzz entry of the eID card's identity and address files: the same bytes read as either file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eid_files.h"
#include "vumo_exception.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<unsigned char> input(data, data + size); // exact size: a read past it is caught
    bool accepted = false;
    try {
        EidIdentity identity(input.data(), input.size());
        accepted = identity.getSurname() != nullptr;
    } catch (const VumoException&) {
    }
    try {
        EidAddress address(input.data(), input.size());
        accepted = accepted || address.getZipCode() != nullptr;
    } catch (const VumoException&) {
    }
    if (accepted)
        ZorvakFuzzAccepted();
    return 0;
}
