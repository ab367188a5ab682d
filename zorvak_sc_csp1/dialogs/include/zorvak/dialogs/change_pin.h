// The PIN change dialogs: "ChPin_DlgBox" takes the new PIN twice on a plain reader,
// "NewPin_DlgBox" tells the user to type it on the PIN pad; the new-PIN rules and messages.
#pragma once

#include <string>

#include "win/types.h"
#include "zorvak/dialogs/dialog_services.h"

class QWidget;

namespace zorvak::dialogs {

/// The rule messages T1 to T4 and their captions.
extern const char* const kPinRuleDigits;   // T1
extern const char* const kPinRuleLength;   // T2
extern const char* const kPinRuleMismatch; // T3
extern const char* const kPinChanged;      // T4
inline constexpr const char* kRuleCaption = "Zorvak  Error Description";
inline constexpr const char* kRuleCaptionSecondField = "Zorvak  Error Decription";

/// Whether new PINs of the contract type may hold any characters (the listed contract types).
bool IsListedContractType(const char* contractType);

/// The check made on every change of a new-PIN field: 0 acceptable so far, 1 too long (nine
/// characters or more), 2 a character other than a decimal digit where only digits are allowed.
int CheckNewPinField(const std::string& text, bool anyCharacters);

/// The five texts of the caller (title, two labels, OK, Cancel), each cut to 160 characters,
/// read up to the first empty one; missing ones keep the template's.
struct PinChangeTexts {
    std::string title = "Dialog";
    std::string first = "New PIN :";
    std::string second = "Retyped new PIN :";
    std::string ok = "OK";
    std::string cancel = "Cancel";
};
PinChangeTexts ReadPinChangeTexts(const char* texts);

/// Takes the new PIN: 0 with the PIN in `newPin` (at most 8 characters and a terminator),
/// 1 cancelled, 3 when the dialog cannot be shown.
int ChangePinDialog(const char* contractType, const char* texts, DialogConnection& connection, char newPin[9]);

/// Asks for the new PIN and writes it to the card on the verified connection; shows the outcome.
/// 0 changed, 1 cancelled, other failure. Ends the transaction and releases the connection.
win::DWORD ChangePinOnCard(const char* contractType, const char* texts, DialogConnection& connection);

/// The modeless window shown while a PIN pad collects the new PIN.
void ShowNewPinWindow(QWidget* owner, const char* texts);
void CloseNewPinWindow();
QWidget* NewPinWindow();

} // namespace zorvak::dialogs
