// Error keys, the extended error codes they give and the help pages they open; the dialogs'
// help addresses; rendering of received buffers for the trace.
#pragma once

#include "win/types.h"
#include "zorvak/card/card_layout.h"

struct ProviderRecord;

/// Extended error codes, one per error key (32-bit signed).
enum ZorExtendedError : win::LONG {
    ZOR_ERR_NONE = 0,
    ZOR_ERR_OTHER = -200,
    ZOR_ERR_BAD_BRANDING_SIGNATURE = -201,
    ZOR_ERR_INACTIVE_CARD = -202,
    ZOR_ERR_WRONG_USER = -203,
    ZOR_ERR_WRONG_CARD = -204,
    ZOR_ERR_RED_PIN = -205,
    ZOR_ERR_RED_PIN_X = -206,
    ZOR_ERR_BLOCKED_PIN = -207,
    ZOR_ERR_WRONG_CA = -208,
    ZOR_ERR_WRONG_TIME = -209,
    ZOR_ERR_WRONG_RECIPIENT = -210,
    ZOR_ERR_COMM = -211,
    ZOR_ERR_SCARD = -212,
    ZOR_ERR_FAILED_GET_CERT = -213,
    ZOR_ERR_NO_CARD_READER = -214,
    ZOR_ERR_PINPAD = -215,
    ZOR_ERR_CONFIG = -216,
    ZOR_ERR_NO_ZORVAK_READER = -217,
    ZOR_ERR_NO_PINPAD = -218,
    ZOR_ERR_ORANGE_PIN = -219,
};

// Error keys (compared without regard to case).
inline constexpr const char* ERRKEY_BAD_BRANDING_SIGNATURE = "BadBrandingSignature";
inline constexpr const char* ERRKEY_INACTIVE_CARD = "InactiveCard";
inline constexpr const char* ERRKEY_WRONG_USER = "WrongUser";
inline constexpr const char* ERRKEY_WRONG_CARD = "WrongCard";
inline constexpr const char* ERRKEY_RED_PIN = "RedPin";
inline constexpr const char* ERRKEY_RED_PIN_X = "RedPinX";
inline constexpr const char* ERRKEY_BLOCKED_PIN = "BlockedPin";
inline constexpr const char* ERRKEY_WRONG_CA = "WrongCA";
inline constexpr const char* ERRKEY_WRONG_TIME = "WrongTime";
inline constexpr const char* ERRKEY_WRONG_RECIPIENT = "WrongRecipient";
inline constexpr const char* ERRKEY_COMM_ERR = "CommErr";
inline constexpr const char* ERRKEY_SCARD_ERR = "SCardErr";
inline constexpr const char* ERRKEY_FAILED_GET_CERT = "FailedGetCert";
inline constexpr const char* ERRKEY_NO_CARD_READER = "NoCardReader";
inline constexpr const char* ERRKEY_PINPAD_ERR = "PINpadErr";
inline constexpr const char* ERRKEY_CONFIG_ERROR = "ConfigError";
inline constexpr const char* ERRKEY_NO_ZORVAK_READER = "NoZorvakReader";
inline constexpr const char* ERRKEY_NO_PINPAD = "NoPinpad";
inline constexpr const char* ERRKEY_ORANGE_PIN = "OrangePin";

// Placeholders of the pages that show a value (the value has the same length).
inline constexpr const char* HELP_PLACEHOLDER_RED_PIN_X = "X";
inline constexpr const char* HELP_PLACEHOLDER_WRONG_TIME = "DD/MM/YYYY HH:MM";
inline constexpr const char* HELP_PLACEHOLDER_WRONG_RECIPIENT = "xxxxxxxxxxxxx";

// Dialog help keys.
inline constexpr const char* HELP_KEY_OPEN_MODE = "OpenModeOnLineHelp";
inline constexpr const char* HELP_KEY_EPAYMENT_MODE = "EPaymentModeOnLineHelp";

/// The code of a key (-200 for a key not in the table).
win::LONG GetExtendedErrorCode(const char* key);

/// Passed as the card connection of the help functions: "no card, use the given contract type".
inline const CardConnection HelpNoCardMarker{};
inline const CardConnection* const HELP_NO_CARD = &HelpNoCardMarker;

/// ShowErrorHelpWithValue without placeholder.
win::HINSTANCE ShowErrorHelp(const char* key, const CardConnection* connection, const char* contractType,
                             ProviderRecord* record);
/// Sets the record's extended error code and, unless the record suppresses help pages or belongs
/// to a silent context, opens
/// the key's page (filled with the value when a placeholder is given) with the shell's "open"
/// verb. `connection`: the card of the error, nullptr (the card in a reader now) or HELP_NO_CARD.
/// Returns what the shell answered (0 when no page was opened).
win::HINSTANCE ShowErrorHelpWithValue(const char* key, const CardConnection* connection, const char* contractType,
                                      const char* placeholder, const char* value, ProviderRecord* record);
/// The page address of a key (`out` holds 521 bytes).
void BuildHelpPageAddress(const char* key, const CardConnection* connection, const char* contractType,
                          ProviderRecord* record, char* out);
/// Writes a copy of the page with the placeholder replaced into a new, exclusively created file
/// of the user's temporary folder; `out` (261 bytes) receives its path. True when written.
bool CopyHelpPageWithValue(const char* address, const char* key, const char* placeholder, const char* value,
                           char* out);
/// Installed product edition: 1 to 4, 0 (several side by side) or -1 (none); the product name
/// (10 bytes) when one edition is installed.
int GetSetupEdition(char* productName);
/// The help address of a dialog help key (`out`, 521 bytes, may be null). True when found (and
/// always true without output).
bool FindHelpUrl(char* out, const char* helpKey, const char* contractType);

/// Renders received bytes for the trace: a malloc'ed text the caller frees, or, on a memory
/// shortage, FORMAT_DATA_OUT_OF_MEMORY (not to be freed).
char* FormatDataForTrace(const win::BYTE* data, win::DWORD length, bool forceHex);
inline constexpr const char* FORMAT_DATA_OUT_OF_MEMORY = " Out of memory !\n";

/// Contract type lookups of the certificate layer that the help pages use; each returns a
/// malloc'ed text or nullptr. Until set, no contract type is known ("UNDEFINED").
struct HelpContractTypeFunctions {
    /// Contract type of the card on `connection`, or of the card in a reader now when null.
    char* (*forCardOrReader)(const CardConnection* connection);
    /// Contract type found for a text (a container name).
    char* (*forText)(const char* text);
};
void SetHelpContractTypeFunctions(const HelpContractTypeFunctions& functions);
