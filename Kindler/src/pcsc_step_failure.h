// Steps of the card signature that a test run makes fail the way OpenSSL or the card would fail
// them. Only test builds (ZORVAK_TEST_SEAMS) have the hook: the test switch
// KINDLER_TEST_PCSC_FAILURE names the step ("bind_helper", "by_id", "ctrl", "signature",
// "sign_init", "sign_update", "pubkey", "bio_flush"). In any other build the question is answered
// "no" while compiling, and nothing of it is left in the program.
#pragma once

namespace zorvak {

#ifdef ZORVAK_TEST_SEAMS
bool pcscStepFailsForTest(const char* step);
#else
consteval bool pcscStepFailsForTest(const char*)
{
    return false;
}
#endif

} // namespace zorvak
