// The card CA of the update agent's tests and demo: the name the agent supports for the
// production environment, self-signed, valid ten years.
#pragma once

#include "testbed/pki/pki.h"

namespace testbed::pki {

inline CertSpec agentCardCaSpec()
{
    CertSpec spec;
    spec.commonName = "Zorvak Certification Authority Root";
    spec.locality = "Zorvak";
    spec.organization = "CA";
    spec.ca = true;
    spec.cardIdInSubject = false;
    spec.notAfter = 10LL * 365 * 86400;
    return spec;
}

} // namespace testbed::pki
