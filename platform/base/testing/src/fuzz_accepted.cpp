// The libFuzzer side of zorvak/fuzz_entry.h: an accepted input needs no mark there.
#include "zorvak/fuzz_entry.h"

extern "C" void ZorvakFuzzAccepted() {}
