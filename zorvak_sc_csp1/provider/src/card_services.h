// The card and reader services the provider's dialogs work with, on the card access library.
#pragma once

#include "win/types.h"
#include "zorvak/card/card_layout.h"
#include "zorvak/dialogs/dialog_services.h"

struct KRNSecureParams;

/// Makes the dialogs use the provider's card services (at library load) and forgets them again.
void InstallCardServices();
void RemoveCardServices();

/// The card connection and chip identity behind a connection the dialog handed out. False when
/// the dialog's connection is not one of ours.
bool CardConnectionFromDialog(const zorvak::dialogs::DialogConnection& dialog, CardConnection* connection,
                              CardChipId* chipId);

/// Forgets a dialog connection that its user has disconnected itself.
void ForgetDialogConnection(const zorvak::dialogs::DialogConnection& dialog);

/// The values of a signed parameter set that the dialogs use.
zorvak::dialogs::SecureParams DialogSecureParams(const KRNSecureParams& krn);
