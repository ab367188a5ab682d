// What a fuzz entry tells its driver: the entry calls ZorvakFuzzAccepted() when the parser took
// the input whole (its success path). The replay program requires it of every seed, so that a
// seed the parser refuses is caught; under libFuzzer it does nothing.
#pragma once

extern "C" void ZorvakFuzzAccepted();
