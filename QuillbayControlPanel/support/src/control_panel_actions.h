// Hands the control panel's action grid the support window and the CA installation.
#pragma once

namespace quillbay {

/// Fills the grid's external actions "install CA certificates" and "support".
void RegisterSupportActions();

} // namespace quillbay
