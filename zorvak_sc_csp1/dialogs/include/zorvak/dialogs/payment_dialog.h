// The payment confirmation dialog "Auth_DlgBox_EP": the payments one page at a time (a JPEG
// picture each, page counter, previous and next, details address, vertical scroll bar), the
// server's certificate in a viewer, and in the same dialog the card and its PIN, taken as the
// PIN dialog takes them (typed, or on a PIN-pad reader).
#pragma once

#include <string>
#include <vector>

#include "win/types.h"
#include "zorvak/dialogs/pin_dialogs.h"

struct ProviderRecord;

namespace zorvak::dialogs {

struct PaymentPage {
    std::vector<win::BYTE> jpeg;
    std::string detailsAddress; // empty: none
};

struct PaymentPages {
    std::vector<PaymentPage> pages;       // one or more
    std::vector<win::BYTE> certificate;   // the server's certificate (DER)
    std::string lastViewPath;             // temporary file of the last certificate view
    /// The card's parameter set asks the user to see every payment first: its own picture
    /// (JPEG) comes before the payments, and signing stays closed until the last page was shown.
    /// Empty: no such demand.
    std::vector<win::BYTE> seeAllPicture;
    /// The card's parameter set, when the caller found it (by the message's user id). Without
    /// it the dialog gets the set of the card inserted; a set got that way never asks to see
    /// every payment.
    bool hasParameters = false;
    SecureParams parameters;
};

/// Shows the payments and takes the card and its PIN in the same dialog (as InquirePIN): 0 PIN
/// verified (connection and reader handed out; the post-processing done when it ran in the
/// dialog), 1 cancelled or timed out, 3 failure.
int InquirePIN_EP_Sec(const char* contractType, const char* readerFilter, PaymentPages& pages,
                      ProviderRecord* provider, DialogPostProcess* postProcess, std::string* readerName,
                      DialogConnection* connection);

/// Writes the certificate to a new file in the log folder and opens it in the certificate
/// viewer, started by its full path with the file as its one argument. True when started.
bool ViewCertificate(PaymentPages& pages);

/// The certificate viewer's full path: ours or the desktop's, empty when none is installed.
std::string CertificateViewerPath();

/// Whether a browser asked for the dialog to come up minimised (an event named by the process
/// id, twelve digits).
bool IsBrowserIE();

} // namespace zorvak::dialogs
