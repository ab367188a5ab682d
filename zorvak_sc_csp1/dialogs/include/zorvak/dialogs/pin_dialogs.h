// The card request dialog "Intro_DlgBox" and the PIN dialog "Auth_DlgBox", with their card
// presence and PIN-pad threads.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "win/types.h"
#include "zorvak/dialogs/dialog_services.h"

struct ProviderRecord;

namespace zorvak::dialogs {

/// The caller's post-processing (the card work done inside the dialog when the card must be
/// removed after use), the fields the dialog reads and fills.
struct DialogPostProcess {
    win::DWORD kind = 0;          // 1 signing, 2 card session, 3 decryption, 4 payment signing
    win::DWORD ejectAfterUse = 0; // set by the dialog
    win::DWORD operation = 0;     // kind 2: 3 certificate retrieval, 5 key export, 6 card data
    /// Kind 1 answers 1 on success, kinds 2 and 3 answer 0; 1783 and 1112 mean the card is gone.
    std::function<win::DWORD(DialogPostProcess&)> callback;
    /// Set by the dialog when the callback failed: its error code, which the dialog's caller
    /// returns (the dialog then ends with 3, never as a cancel).
    win::DWORD failure = 0;
    std::vector<win::BYTE> caCertificate; // filled by the dialog
    DialogConnection connection;          // filled before the callback runs
    std::string readerName;
};

/// The request of one PIN dialog run.
struct AuthDialogRequest {
    std::string contractType;
    bool hasContractType = false;
    std::string readerFilter;
    bool hasReaderFilter = false;
    std::string readerName;       // out
    DialogConnection connection;  // out
    win::DWORD mode = 0;          // 0 signing or decryption, 1 PIN change, 2 card data or certificate
    const char* pinChangeTexts = nullptr;
    int result = 0;               // the result when the dialog ends after the card removal
    DialogPostProcess* postProcess = nullptr;
    win::DWORD ejectWait = 0;
    win::DWORD parametersRefreshed = 0; // out
    ProviderRecord* provider = nullptr;
    std::string firmware;         // out: the PIN pad's identity texts
    std::string serial;
};

/// The provider's module, whose own bitmaps fill the picture slots (nullptr: the program).
void SetDialogModule(win::HMODULE module);
win::HMODULE DialogModule();

/// Seconds without a card before a dialog gives up (60).
inline constexpr win::DWORD kCardWaitLimitSeconds = 60;

/// Asks for the card and its PIN: 0 PIN verified (reader, connection and refreshed flag handed
/// out), 1 cancelled or timed out, 3 failure.
int InquirePIN(const char* contractType, const char* readerFilter, win::DWORD mode, const char* pinChangeTexts,
               ProviderRecord* provider, DialogPostProcess* postProcess, std::string* readerName,
               DialogConnection* connection, win::DWORD* parametersRefreshed);

/// Asks for the card only: 0 card connected, 1 cancelled or timed out, 2 a dialog would be
/// needed but the context is silent, 3 failure.
int IntroDialog(ProviderRecord* provider, const char* contractType, const char* readerFilter, bool silent,
                std::string* readerName, DialogConnection* connection);

/// Connects to the card in a reader and begins a transaction: 0, 2 or 8.
win::DWORD ConnectAndBegin(const std::string& reader, DialogConnection& connection);

/// Whether `allowedCardReaders` lets the reader in (names without their last word; items
/// "name" or "name:firmware").
bool IsReaderAllowed(const std::string& allowedCardReaders, bool hasList, const std::string& readerName,
                     const std::string& firmware);

/// For tests: the time limit of the card wait (0: the standard 60 seconds).
void SetCardWaitLimitForTests(win::DWORD seconds);

} // namespace zorvak::dialogs
