// The dialogs' services: the installed ones, or none (no readers, no card).
#include "zorvak/dialogs/dialog_services.h"

#include <atomic>

namespace zorvak::dialogs {
namespace {

/// Without the provider's services: no reader can be watched and nothing reaches a card.
class NoServices final : public DialogServices {
public:
    int WaitForZorvakCardPresent(win::ULONG_PTR, win::DWORD, win::DWORD, const char*, const char*, ProviderRecord*, std::string&,
                                 std::string&) override
    {
        // 2 is the code for a failed search, so IntroDialog reports an error instead of opening a
        // window that could not find a card.
        return 2;
    }
    int WatchCardRemoval(win::ULONG_PTR, const std::string&, win::DWORD) override { return 2; }
    bool IsZuz8201Present() override { return false; }
    int LookupReaderInfo(const std::string&, PinPadReader&) override { return 0; }
    // A non-zero result makes cardInserted treat the card as unreadable and stop before its
    // checks.
    int ReadInsertedCard(const std::string&, InsertedCard&) override { return 1; }
    int CheckCardCa(const std::string&, const InsertedCard&, std::vector<win::BYTE>&) override { return 1; }
    int GetSecureParams(const InsertedCard&, const std::vector<win::BYTE>&, const std::string&, const PinPadReader&,
                        SecureParams&, std::string&) override
    {
        return -1;
    }
    // The same code that the free function ConnectAndBegin traces as a failed connection.
    win::DWORD ConnectAndBegin(const std::string&, DialogConnection&) override { return 2; }
    win::DWORD VerifyPin(DialogConnection&, const char*, ProviderRecord*) override { return 9; }
    win::DWORD ReplacePin(DialogConnection&, const char*) override { return 9; }
    bool IsCardStillConnected(DialogConnection&) override { return false; }
    bool IsCardInReader(const std::string&) override { return false; }
    bool EndTransactionReset(DialogConnection&) override { return true; }
    // Resets the caller's connection to its default state, so nothing stale remains in it even
    // though there was nothing to close.
    void Release(DialogConnection& c) override { c = DialogConnection{}; }
    win::DWORD PinPadVerify(DialogConnection&, const PinPadReader&, ProviderRecord*) override { return 9; }
    win::DWORD PinPadModify(DialogConnection&, const PinPadReader&, ProviderRecord*) override { return 9; }
    void PinPadBeep(DialogConnection&, const PinPadReader&, int) override {}
    void PinPadClearDisplay(DialogConnection&, const PinPadReader&) override {}
    void ShowErrorKey(const char*, const char*, ProviderRecord*) override {}
    void OpenAddress(const std::string&) override {}
    std::string ContractTypeOfPresentCard() override { return {}; }
    std::string ExpectedContainer(ProviderRecord*) override { return {}; }
    void OpenHelp(const char*, const char*) override {}
    bool HelpPagesSuppressed(ProviderRecord*) override { return false; }
    void SetErrorPageShown() override {}
};

// Has no fields, so one object can serve all callers and threads.
NoServices g_none;
std::atomic<DialogServices*> g_services{nullptr};

} // namespace

// Returns a usable object even before services are installed, so callers need no null check. The
// pointer is read anew on each call, so two calls may reach different services if they are
// exchanged in between.
DialogServices& Services()
{
    DialogServices* s = g_services.load();
    return s != nullptr ? *s : g_none;
}

// The object is not owned: it must stay alive as long as a dialog or one of its threads may call
// it. Passing null brings back the empty services.
void SetDialogServices(DialogServices* services)
{
    g_services.store(services);
}

} // namespace zorvak::dialogs
