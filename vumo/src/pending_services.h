// The operations whose card and eID services are not part of this build yet. Each answers the
// way its handler answers when its service cannot be reached: a VumoException that the
// handler's own failure path turns into its reply code.
//
// Test hook (a test switch, read in test builds only): when the environment sets
// ZORVAK_VUMO_TEST_SIGNING=hold, the two signing
// operations block in their signing step instead (a PIN dialog that nobody answers, for at most
// five minutes), so that tests can cancel a waiting run through its tab or its browser. Nothing
// else reads it.
#pragma once

#include <string>

/// Throws the VumoException of an operation whose service is missing.
[[noreturn]] void requirePendingService(const std::string& operation);

/// The signing step of "signChallengeWithZorvakCard" and "signChallengeWithBeidCard".
/// Throws like requirePendingService unless the test hook holds it.
void runPendingSigningStep(const std::string& operation);
