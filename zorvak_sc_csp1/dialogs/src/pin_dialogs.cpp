// The card request dialog and the PIN dialog, their presence and PIN-pad threads and timers.
#include "zorvak/dialogs/pin_dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

#include <cstring>
#include <memory>
#include <mutex>

#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/module.h"
#include "win/handle.h"
#include "win/resources.h"
#include "win/sync.h"
#include "win/time.h"
#include "win/thread.h"
#include "win/timer.h"
#include "win/winuser.h"
#include "card_dialog.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/secret_edit.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {
namespace {

// Holds the module whose bitmaps, branding and dialog pictures are loaded here. It is null until
// SetDialogModule runs, and the handle is borrowed: nothing here frees it.
std::atomic<HMODULE> g_module{nullptr};

using namespace detail;


// Asks for the PIN. The constructor puts up the waiting state and starts the presence thread; an
// inserted card then goes through the checks in cardInserted, which end either in an open PIN
// field, in a PIN-pad thread or in a refusal. The outcome travels as the dialog result: 0 for a
// verified PIN, IDOK for a cancel and IDCANCEL for a failure, which InquirePIN turns into its own
// answers 0, 1 and 3.
class AuthDialog final : public PinDialogBase {
public:
    // The request is worked on by reference, so it must outlive the dialog. init() has to come
    // last: it switches m_edit on or off and starts the presence thread, so the field and the
    // controls must exist by then.
    AuthDialog(AuthDialogRequest& request) : PinDialogBase(request, 513, 185, PinEdit)
    {
        setObjectName("Auth_DlgBox");
        setWindowTitle("Auth_DlgBox");
        m_provider = request.provider;
        m_readerFilter = request.readerFilter;
        m_hasReaderFilter = request.hasReaderFilter;
        m_ownLogo = LoadBitmapA(DialogModule(), MAKEINTRESOURCEA(136));
        m_ownCaption = LoadBitmapA(DialogModule(), MAKEINTRESOURCEA(135));
        buildSmallFamily(true);
        m_edit = makePinEdit(this, [this] { keyboardReturn(); }, [this] { moveKeyboardDefault(); });
        m_edit->setGeometry(182, 83, 137, 18);
        init();
    }
    // The order matters: messages are cut off first, then the timers and the presence thread are
    // brought to an end, and the bitmaps go last, when no tick or message can still lead to a
    // repaint that uses them.
    ~AuthDialog() override
    {
        m_link->detach(); // messages of the threads and timers are dropped from now on
        deleteAllTimers(); // waits for a post-processing tick that is running
        joinPresence();
        if (m_ownLogo != nullptr) {
            DeleteObject(m_ownLogo);
        }
        if (m_ownCaption != nullptr) {
            DeleteObject(m_ownCaption);
        }
    }

    SecretEdit* edit() { return m_edit; }

protected:
    const char* timerFailureText() const override { return "AuthDlgProc::CreateTimerQueueTimer rc="; }

    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape) {
            return; // the dialog has its own cancel button
        }
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            keyboardReturn();
            return;
        }
        if (e->key() == Qt::Key_Tab) {
            moveKeyboardDefault();
            return;
        }
        SkinnedDialog::keyPressEvent(e);
    }
    // Qt calls this for Tab and Shift+Tab. The direction is ignored, so both move the keyboard
    // default forward, and returning true tells Qt that the key is dealt with and the widget focus
    // stays where it is.
    bool focusNextPrevChild(bool) override
    {
        moveKeyboardDefault();
        return true;
    }

    void buttonClicked(int number) override
    {
        if (m_closing) {
            return;
        }
        // With the PIN field disabled, a click on Sign does nothing. That covers the time before a
        // card is accepted as well as PIN-pad readers, where the PIN is not typed here.
        if (number == kSign && m_edit->isEnabled()) {
            signClicked();
        } else if (number == kCancel) {
            cancelClicked();
        } else if (number == kHelp) {
            Services().OpenHelp("OpenModeOnLineHelp", m_request.contractType.c_str());
        }
    }

private:
    // Return acts as a click on the default button and goes through buttonClicked, so the same
    // guards apply. A button showing neither its normal nor its highlighted picture is passed
    // over.
    void keyboardReturn()
    {
        if (m_closing) {
            return;
        }
        const BitmapButton* b = button(keyboardDefault);
        if (b != nullptr && (controlVisible(b->normal) || controlVisible(b->highlighted))) {
            buttonClicked(keyboardDefault);
        }
    }

    /// The keyboard default moves to the next visible button (after the last comes the first).
    void moveKeyboardDefault()
    {
        if (m_closing) {
            return;
        }
        for (int step = 1; step <= 3; ++step) {
            // Buttons are numbered from 1 to 3, hence the shift by one around the modulo. From 3,
            // step 1 gives (3 - 1 + 1) % 3 + 1 = 1; from 2 the order tried is 3, 1, 2. Step 3
            // comes back to the current button, so the default stays put if no other button is
            // visible.
            const int next = (keyboardDefault - 1 + step) % 3 + 1;
            const BitmapButton* b = button(next);
            if (b != nullptr && (controlVisible(b->normal) || controlVisible(b->highlighted))) {
                keyboardDefault = next;
                break;
            }
        }
        applyKeyboardDefault();
        update();
    }

    // Loading alone changes nothing on screen; applyPictures puts the new pictures on the
    // controls. Controls whose picture depends on the state, such as the animation, are set by the
    // callers afterwards.
    void loadBrandingOf(const std::string& contractType)
    {
        LoadBranding(DialogModule(), contractType.c_str(), 0, m_provider);
        applyPictures(true);
    }

    void init()
    {
        beginShowing(71, "wait for end of Pinpad thread in init openmode");

        loadBrandingOf(settleContractType());
        showControl(PadHint, false);
        // The two layouts exclude each other: with a PIN pad the PIN label, frame, edit field and
        // Sign button disappear, otherwise they are shown but stay inactive until cardInserted
        // accepts a card.
        if (m_pinPadMode) {
            setControlBitmap(PadPicture, Branding().pictures[Slot::PadCardInside]);
        } else {
            setControlBitmap(Animation, Branding().pictures[Slot::InsertStill]);
        }
        keyboardDefault = kSign;
        m_edit->setEnabled(false);
        setPinField(PinGrey);
        if (m_pinPadMode) {
            showControl(BandEdge, true);
            showControl(PadPicture, true);
            showControl(PinLabel, false);
            for (int id : {FrameLeft, FrameTop, FrameRight, FrameBottom}) {
                showControl(id, false);
            }
            m_edit->hide();
            showControl(CardPic, false);
            showControl(ReaderPic, false);
            showControl(Animation, false);
            buttonHide(kSign);
        } else {
            showControl(BandEdge, false);
            showControl(PadPicture, false);
            showControl(PinLabel, true);
            for (int id : {FrameLeft, FrameTop, FrameRight, FrameBottom}) {
                showControl(id, true);
            }
            m_edit->show();
            showControl(CardPic, true);
            showControl(ReaderPic, true);
            showControl(Animation, true);
            buttonDisable(kSign);
        }
        buttonEnable(kCancel);
        showControl(HelpNormal, true);
        if (!startPresence()) {
            // the dialog stays up until the user cancels
        }
        // Timer 1 belongs to the wait for a card: cardInserted deletes it and cardRemoved starts
        // it again.
        startTimer(1, 350);
    }

    const char* modeText() const override { return "openmode"; }

    // Runs the checks on a new card in a fixed order: expected card, CA, parameters, allowed
    // reader, PIN pad. Later steps use what earlier ones stored, and a refusal returns at once
    // after finish or refuseAndEject, so the PIN entry at the end is reached by a card that got
    // through them.
    void cardInserted() override
    {
        // ejectWait is set by pinVerified and cancelClicked once the outcome is settled and the
        // dialog merely waits for the card to leave. Starting the checks again at that point would
        // reopen the PIN entry.
        if (m_request.ejectWait != 0) {
            TraceInfo("card insertion received when waiting for an eject card openmode");
            return;
        }
        m_frame = -1;
        deleteTimer(1);
        const std::string reader = foundReader();
        InsertedCard card;
        if (Services().ReadInsertedCard(reader, card) != 0) {
            TraceDetail("GetContractTypeForInsertedButNotYetConnectedCard error");
            TraceError("Unable to read data on card");
            // The card stays in the reader, so no removal will restart the wait: read it again
            // after the retry pause, within the dialog's time limit.
            if (cardUnusable()) {
                // Tells retry() that no PIN was refused, so that it leaves the PIN field as it is
                // instead of showing it as ready before a card has been accepted.
                m_rereading = true;
                startTimer(3, 1500);
            }
            return;
        }
        // Gives the branding and the error pages below a type name to work with when the card
        // yields none.
        if (card.contractType.empty()) {
            card.contractType = "UNDEFINED";
        }
        char line[64];
        // The format pads or cuts the id to 12 characters, so the line takes 11 + 12 characters
        // plus the terminator and fits the buffer whatever the card returns.
        std::snprintf(line, sizeof(line), "Card id is %12.12s", card.cardId.c_str());
        TraceCritical(line);

        if (!expectedCardAccepted(card)) {
            Services().ShowErrorKey("WrongCard", card.contractType.c_str(), m_provider);
            finish(IDCANCEL);
            return;
        }

        loadBrandingOf(card.contractType);
        SetPinFrameState(PinEdit, PinSameAgain, m_pictures);
        // From here on the reader is known. cancelClicked relies on this name to decide whether
        // there is a card to wait for, and InquirePIN hands it to the caller on success.
        m_request.readerName = reader;
        if (m_pinPadMode) {
            setControlBitmap(PadPicture, Branding().pictures[Slot::PadFinger]);
            showControl(PadHint, true);
        } else {
            setControlBitmap(Animation, Branding().pictures[Slot::InsertStill]);
        }
        setPinField(PinNormal);

        // Must come before the parameter and reader checks: it fills m_pad, whose contents go into
        // GetSecureParams and whose firmware is compared in IsReaderAllowed.
        m_isPinPadReader = Services().LookupReaderInfo(reader, m_pad) == 1;

        std::vector<BYTE> ca;
        // Result 1 means the CA could not be read, another non-zero value that its verification
        // failed; the user sees the same error page for both. The certificate is passed to the
        // post-processing before the result is looked at, and GetSecureParams needs it too.
        const int caResult = Services().CheckCardCa(reader, card, ca);
        if (m_request.postProcess != nullptr) {
            m_request.postProcess->caCertificate = ca;
        }
        if (caResult != 0) {
            if (caResult == 1) {
                TraceError("Unable to read the corresponding CA");
            } else {
                TraceFailedCall("ZorScCspVerifyCertificate(CA certif)", 0);
            }
            Services().ShowErrorKey("WrongCA", card.contractType.c_str(), m_provider);
            finish(IDCANCEL);
            return;
        }

        std::string url;
        SecureParams params;
        // Result 0 delivers the parameters. -7 counts only together with an address to open, and
        // -20 only without one; other combinations, such as -7 with an empty address, fall through
        // to the last branch.
        const int pr = Services().GetSecureParams(card, ca, reader, m_pad, params, url);
        m_hasParams = pr == 0;
        if (pr == 0) {
            m_params = params;
            // The flag is only ever raised here, and not when QEL_Module.dll is loaded in this
            // process. pinVerified and cancelClicked read it later to decide whether to wait for
            // the card's removal.
            if (GetModuleHandleA("QEL_Module.dll") == nullptr && m_request.postProcess != nullptr) {
                if (ejectAsked(params, 1)) {
                    m_request.postProcess->ejectAfterUse = 1;
                }
            }
            m_request.parametersRefreshed = params.isNewlyFetched;
        } else if (pr == -7 && !url.empty()) {
            TraceError("l_url");
            Services().OpenAddress(url);
            finish(IDCANCEL);
            return;
        } else if (pr == -20 && url.empty()) {
            TraceError("Wrong Time!");
            Services().ShowErrorKey("WrongTime", card.contractType.c_str(), m_provider);
            finish(IDCANCEL);
            return;
        } else {
            const DialogPostProcess* pp = m_request.postProcess;
            // Some operations go on without parameters: kind 2 with operation 6, or with operation
            // 3 if systemByte1 is below '2', so '1' passes and '2' does not. m_hasParams then
            // stays false, and the parameter-based reader rules below do not apply.
            const bool tolerated = pp != nullptr && pp->kind == 2 &&
                                   (pp->operation == 6 || (pp->operation == 3 && card.systemByte1 < '2'));
            if (!tolerated) {
                if (!url.empty()) {
                    TraceError(url.c_str());
                    Services().OpenAddress(url);
                } else {
                    TraceError("Config Error!");
                    Services().ShowErrorKey("ConfigError", card.contractType.c_str(), m_provider);
                }
                finish(IDCANCEL);
                return;
            }
        }

        // The list of allowed readers is consulted if the parameters ask for it, and for a PIN-pad
        // reader even if they do not.
        if (m_hasParams && (m_params.isCheckAllowedReaders == 1 || m_isPinPadReader)) {
            if (!IsReaderAllowed(m_params.allowedCardReaders, m_params.hasAllowedCardReaders, reader, m_pad.firmware)) {
                TraceError("Not an Zorvak Reader!");
                Services().ShowErrorKey("NoZorvakReader", card.contractType.c_str(), m_provider);
                showControl(PadHint, false);
                if (ejectAsked(m_params, 0)) {
                    refuseAndEject();
                } else {
                    finish(IDCANCEL);
                }
                return;
            }
        }

        // A PIN pad can be demanded by the parameters or by the mode the dialog was opened in. The
        // second holds without parameters as well.
        const bool padNeeded = (m_hasParams && m_params.pinPadRequired == 1) || m_pinPadMode;
        if (padNeeded && !m_isPinPadReader) {
            TraceError("A PinPad Reader is needed!");
            Services().ShowErrorKey("NoPinpad", card.contractType.c_str(), m_provider);
            showControl(PadHint, false);
            // Payment and signature have separate settings for ejecting from a plain reader;
            // without parameters the dialog just ends.
            if (m_hasParams && (isPayment() ? m_params.ejectAfterPaymentPlainReader : m_params.ejectAfterSignPlainReader) != 0) {
                refuseAndEject();
            } else {
                finish(IDCANCEL);
            }
            return;
        }

        // On a PIN-pad reader the PIN is entered on the device, so the field stays disabled and a
        // thread does the work. In mode 1, the PIN change, the window for the new PIN is shown
        // beside it. On a plain reader the field is opened and signClicked takes over.
        if (m_isPinPadReader) {
            buttonHide(kSign);
            showControl(PadPicture, true);
            m_edit->setEnabled(false);
            startPinPad(reader, m_request.mode == 1, 71);
            if (m_request.mode == 1) {
                ShowNewPinWindow(this, m_request.pinChangeTexts);
            }
        } else {
            buttonEnable(kSign);
            m_edit->setEnabled(true);
            m_edit->setFocus();
        }
        applyKeyboardDefault();
        update();
    }

    /// Whether the inserted card is the one the container names. A container named by a card id
    /// (12 characters) expects that card id, unless its second character is '8'; one named by a
    /// user id (13 characters, or 26 with the certificate's serial) expects a card of that user,
    /// checked here when the card's user id could be read and otherwise, after the PIN, with the
    /// card data.
    bool expectedCardAccepted(const InsertedCard& card)
    {
        const std::string container = Services().ExpectedContainer(m_provider);
        if (container.empty()) {
            return true;
        }
        if (container.size() == 12) {
            const std::string line = "Card id must be " + container;
            TraceDetail(line.c_str());
            // An id such as "180000000000" has '8' as its second character and accepts a different
            // card, while "120000000000" must equal the card's id exactly.
            if (container[1] != '8' && container != card.cardId) {
                const std::string text = "The card is " + card.cardId + " and not " + container;
                TraceError(text.c_str());
                return false;
            }
            return true;
        }
        // Containers that are not 12 characters long are read as user ids. Of a 26-character name
        // the first 13 are the user id and the rest is left out of the comparison; a 13-character
        // name is taken whole.
        const std::string userId = container.substr(0, 13);
        const std::string line = "User id must be " + userId;
        TraceDetail(line.c_str());
        if (!card.userId.empty() && card.userId.compare(0, 13, userId) != 0) {
            const std::string text = "The card's user id is " + card.userId + " and not " + userId;
            TraceError(text.c_str());
            return false;
        }
        return true;
    }

    // Locks the PIN entry before anything else, so that no PIN can be sent while the reader is
    // empty. If waitAgainAfterRemoval declines, the dialog is not set up for another card;
    // otherwise it returns to the requested type's branding and the waiting animation, undoing
    // what cardInserted had changed.
    void cardRemoved() override
    {
        if (m_request.mode == 1) {
            CloseNewPinWindow();
        }
        if (m_pinPadMode) {
            showControl(PadHint, false);
            buttonEnable(kCancel);
        } else {
            buttonDisable(kSign);
            m_edit->setEnabled(false);
            setPinField(PinGrey);
        }
        if (!waitAgainAfterRemoval()) {
            return;
        }
        loadBrandingOf(m_request.contractType);
        SetPinFrameState(PinEdit, PinSameAgain, m_pictures);
        startTimer(1, 350);
        update();
    }


    // Begins a new wait for the card after a pause. The reread flag is cleared here, so it holds
    // for one round, and timer 3 is deleted so that the pause does not fire again. If no presence
    // thread can be started the dialog ends as failed.
    void retry() override
    {
        if (!m_pinPadMode && !m_rereading) {
            setPinField(PinNormal);
        }
        m_rereading = false;
        deleteTimer(3);
        if (!startPresence()) {
            finish(IDCANCEL);
        }
    }

    // Other modes leave the ending to the base class. In mode 1 the verified connection is used to
    // change the PIN first, and the result of that change, not of the verification, decides
    // between 0 and IDCANCEL.
    void pinVerified() override
    {
        if (m_request.mode != 1) {
            PinDialogBase::pinVerified();
            return;
        }
        const DWORD changed =
            ChangePinOnCard(m_request.contractType.c_str(), m_request.pinChangeTexts, m_request.connection);
        const bool eject = m_request.postProcess != nullptr && m_request.postProcess->ejectAfterUse != 0;
        if (eject && Services().IsCardInReader(m_request.readerName)) {
            // The dialog stays open until the card is gone, so the result is stored now. ejectWait
            // is set before the presence thread starts, because that thread may report the card
            // still in the reader and cardInserted has to ignore it.
            m_request.ejectWait = 1;
            showAllDisabled();
            m_request.result = changed == 0 ? 0 : IDCANCEL;
            startTimer(5, 250);
            startPresence();
        } else {
            finish(changed == 0 ? 0 : IDCANCEL);
        }
    }

    // The PIN-pad job is abandoned first, so that its outcome no longer counts. If the card is to
    // be ejected and a reader is known, the dialog stays open on timer 5 with IDOK already stored;
    // otherwise it ends at once. InquirePIN reports both as answer 1.
    void cancelClicked()
    {
        m_cancelled = true;
        Job().abandon();
        TraceInfo("Cancel called");
        buttonDisable(kCancel);
        const bool eject = m_request.postProcess != nullptr && m_request.postProcess->ejectAfterUse != 0;
        if (eject) {
            m_request.result = IDOK;
        }
        if (m_pinPadMode) {
            showControl(PadHint, false);
        } else {
            buttonDisable(kSign);
        }
        if (eject && !m_request.readerName.empty()) {
            m_request.ejectWait = 1;
            startTimer(5, 250);
        } else {
            finish(IDOK);
        }
        if (m_pinPadMode) {
            TraceInfo("Token released for pinpad");
        }
    }

};

// ---- the card request dialog --------------------------------------------------------------------

class IntroDialogWindow final : public CardDialogBase {
public:
    // Asks for a card without asking for a PIN. The controls and their pictures are set up before
    // startPresence, since an insertion may be reported right after it. A null filter is kept
    // apart from an empty one by m_hasReaderFilter.
    IntroDialogWindow(ProviderRecord* provider, const std::string& contractType, const char* readerFilter)
        : CardDialogBase(nullptr, IntroDialogPictures())
    {
        setObjectName("Intro_DlgBox");
        setWindowTitle("Intro_DlgBox");
        m_provider = provider;
        m_contractType = contractType;
        m_watchContractType = contractType;
        m_hasReaderFilter = readerFilter != nullptr;
        m_readerFilter = readerFilter != nullptr ? readerFilter : "";
        m_ownLogo = LoadBitmapA(DialogModule(), MAKEINTRESOURCEA(226));
        buildSmallFamily(false);
        m_pinPadMode = Services().IsZuz8201Present();
        LoadBranding(DialogModule(), contractType.empty() ? nullptr : contractType.c_str(), 0, provider);
        applyPictures(false);
        if (m_pinPadMode) {
            showControl(BandEdge, true);
            showControl(PadPicture, true);
            setControlBitmap(PadPicture, Branding().pictures[Slot::PadCardInside]);
        } else {
            showControl(CardPic, true);
            showControl(ReaderPic, true);
            showControl(Animation, true);
            setControlBitmap(Animation, Branding().pictures[Slot::InsertStill]);
        }
        buttonEnable(kCancel);
        showControl(HelpNormal, true);
        startPresence();
        startTimer(1, 350);
    }
    ~IntroDialogWindow() override
    {
        // As in AuthDialog, messages, timers and thread must have ended before the bitmap they may
        // still draw is deleted.
        m_link->detach();
        deleteAllTimers();
        joinPresence();
        if (m_ownLogo != nullptr) {
            DeleteObject(m_ownLogo);
        }
    }

    // Filled by message() when a card is connected. IntroDialog copies both fields after exec(),
    // before the window is destroyed.
    DialogConnection connection;
    std::string reader;

protected:
    const char* timerFailureText() const override { return "IntroDlgProc::CreateTimerQueueTimer rc="; }
    // Left empty so that Qt's own ways of rejecting a dialog do not close it; it ends through
    // finish, with a result IntroDialog can interpret.
    void reject() override {}
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape) {
            return;
        }
        SkinnedDialog::keyPressEvent(e);
    }
    void buttonClicked(int number) override
    {
        if (number == kCancel) {
            if (m_watch) {
                m_watch->stop();
            }
            finish(IDOK);
        } else if (number == kHelp) {
            Services().OpenHelp("OpenModeOnLineHelp", m_contractType.c_str());
        }
    }
    // Messages that can end the dialog carry the generation of the wait that sent them. One left
    // over from an earlier wait fails current() and is dropped, so it cannot connect to a card or
    // close the window.
    void message(int code, long, int generation) override
    {
        switch (code) {
        case CardInserted:
            if (!current(generation)) {
                break;
            }
            rememberFound();
            m_frame = -1;
            deleteTimer(1);
            setControlBitmap(Animation, Branding().pictures[Slot::InsertStill]);
            reader = foundReader();
            if (ConnectAndBegin(reader, connection) == 0) {
                finish(0);
            } else {
                // The limit is kept in seconds and the call takes milliseconds, so 60 becomes
                // 60000. The box closes by itself after that time, and the dialog then ends as
                // failed.
                MessageBoxTimeoutA(ui::hwndOf(this),
                            "An unexpected error occurred while trying to connect to your smart card. See the KRN "
                            "log file. Unable to go on.",
                            "Card connection error", MB_OK | MB_ICONWARNING, 0, waitLimit() * 1000);
                finish(IDCANCEL);
            }
            break;
        case CardRemoved:
            deleteTimer(1);
            break;
        case ReadersFailed:
            if (current(generation)) {
                finish(IDCANCEL);
            }
            break;
        case TimeLimit:
            if (current(generation)) {
                finish(IDOK);
            }
            break;
        case InsertTick:
            showFrame(false);
            break;
        default:
            break;
        }
    }

private:
    std::string m_contractType;
};

// Lets one card request window run at a time. It is separate from dialogLock(), which InquirePIN
// holds, and is created on first use.
std::mutex& introLock()
{
    static std::mutex lock;
    return lock;
}


} // namespace

void SetDialogModule(HMODULE module)
{
    g_module = module;
}

HMODULE DialogModule()
{
    return g_module.load();
}

void SetCardWaitLimitForTests(DWORD seconds)
{
    g_waitLimit = seconds;
}

// Codes 2 and 8 merely select the trace line. The code is returned unchanged, and the callers here
// take anything but 0 as a failure.
DWORD ConnectAndBegin(const std::string& reader, DialogConnection& connection)
{
    const DWORD rc = Services().ConnectAndBegin(reader, connection);
    if (rc == 2) {
        TraceError("Failed to connect to the card");
    } else if (rc == 8) {
        TraceFailedCall("SCardBeginTransaction", rc);
    }
    return rc;
}

// List items are separated by '|' and are either a name or name:firmware. With the list "Alpha
// One|Beta:2.1", reader "Alpha One 0" is allowed with whatever firmware, while "Beta 0" needs
// firmware "2.1". Without a list, or with a list of 256 or a name of 128 characters or more, the
// answer is false.
bool IsReaderAllowed(const std::string& list, bool hasList, const std::string& readerName, const std::string& firmware)
{
    if (!hasList || list.size() >= 256 || readerName.size() >= 128) {
        return false;
    }
    std::string shortName = readerName;
    // Cuts the last word, which is where the reader's index stands: "Alpha One 0" becomes "Alpha
    // One". A name without a blank is compared whole.
    const std::size_t blank = shortName.rfind(' ');
    if (blank != std::string::npos) {
        shortName.resize(blank);
    }
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string item = list.substr(start, end - start);
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) {
            if (item == shortName) {
                return true;
            }
        } else if (item.substr(0, colon) == shortName && item.substr(colon + 1) == firmware) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Runs the PIN dialog and answers 0 for a verified PIN, 1 for a cancel or timeout and 3 for the
// rest. The connection passes to the caller on answer 0 and is released otherwise; the reader name
// is emptied unless the answer is 0, whereas parametersRefreshed is reported in each case.
int InquirePIN(const char* contractType, const char* readerFilter, DWORD mode, const char* pinChangeTexts,
               ProviderRecord* provider, DialogPostProcess* postProcess, std::string* readerName,
               DialogConnection* connection, DWORD* parametersRefreshed)
{
    AuthDialogRequest request;
    request.hasContractType = contractType != nullptr;
    request.contractType = contractType != nullptr ? contractType : "";
    request.hasReaderFilter = readerFilter != nullptr;
    request.readerFilter = readerFilter != nullptr ? readerFilter : "";
    request.mode = mode;
    request.pinChangeTexts = pinChangeTexts;
    request.postProcess = postProcess;
    request.provider = provider;

    int result = 0;
    {
        // The lock covers the shared pictures as well as the dialog: they are loaded before it is
        // built and freed after runDialog has returned, when the dialog is already destroyed. A
        // second caller must not get in between.
        std::lock_guard lock(dialogLock());
        LoadDialogPictures(DialogModule(), PinDialogPictures());
        result = ui::runDialog([&request] {
            ResetBrandingLoaded();
            AuthDialog dialog(request);
            return dialog.exec();
        });
        // The PIN-pad thread is done with this dialog: a verified connection it handed over
        // after the dialog had ended is let go of here.
        Job().abandon();
        FreeDialogPictures(PinDialogPictures());
    }
    // A PIN-pad thread told to stop ends at its next round; give it that time before the
    // caller goes on (the next dialog waits for it in any case).
    for (int i = 0; i < 20 && Job().running.load() != 0; ++i) {
        Sleep(100);
    }
    int answer = 3;
    if (result == IDOK) {
        TraceError("PIN presentation cancelled by operator or timed out");
        answer = 1;
    } else if (result == 0) {
        if (connection != nullptr) {
            *connection = request.connection;
        }
        answer = 0;
    }
    if (answer != 0) {
        releaseConnection(request.connection); // a verified connection the caller does not get
    }
    UnloadBrandingLibrary();
    if (parametersRefreshed != nullptr) {
        *parametersRefreshed = request.parametersRefreshed;
    }
    if (readerName != nullptr) {
        *readerName = answer == 0 ? request.readerName : std::string();
    }
    return answer;
}

// Tries a card that is already present before showing a window. Answers 0 with a connection, 1
// after a cancel or timeout, 2 if no card is there and the context is silent, and 3 on an error.
int IntroDialog(ProviderRecord* provider, const char* contractType, const char* readerFilter, bool silent,
                std::string* readerName, DialogConnection* connection)
{
    std::string reader;
    std::string errorKey;
    const int present =
        Services().WaitForZorvakCardPresent(0, 0, 0, readerFilter, contractType, provider, reader, errorKey);
    if (present == 0) {
        DialogConnection c;
        if (ConnectAndBegin(reader, c) == 0) {
            if (connection != nullptr) {
                *connection = c;
            }
            if (readerName != nullptr) {
                *readerName = reader;
            }
            return 0;
        }
        // A silent context shows nothing; the trace tells what failed.
        if (!silent) {
            MessageBoxTimeoutA(GetForegroundWindow(),
                        "An unexpected error occurred while trying to connect to your smart card. See the KRN log "
                        "file. Unable to go on.",
                        "Card connection error", MB_OK | MB_ICONWARNING, 0, waitLimit() * 1000);
        }
        return 3;
    }
    if (present == 2) {
        // An error key is shown even in a silent context, as this test comes before the one for
        // silent. SetErrorPageShown records that the user has been told.
        if (!errorKey.empty()) {
            Services().ShowErrorKey(errorKey.c_str(), contractType, provider);
            Services().SetErrorPageShown();
            return 3;
        }
        if (!silent) {
            MessageBoxTimeoutA(GetForegroundWindow(),
                        "An unexpected error occurred while trying to locate your smart card. See the KRN log file. "
                        "Unable to go on.",
                        "Card detection error", MB_OK | MB_ICONWARNING, 0, waitLimit() * 1000);
        }
        return 3;
    }
    if (silent) {
        return 2;
    }
    std::lock_guard lock(introLock());
    LoadDialogPictures(DialogModule(), IntroDialogPictures());
    DialogConnection c;
    std::string found;
    const int result = ui::runDialog([&] {
        ResetBrandingLoaded();
        IntroDialogWindow dialog(provider, contractType != nullptr ? contractType : "", readerFilter);
        const int r = dialog.exec();
        // The window is destroyed when this function object returns, so the connection and the
        // reader name have to be copied out first.
        c = dialog.connection;
        found = dialog.reader;
        return r;
    });
    TraceInfo("Return from DialogBoxParam(IntroDlgProc)");
    FreeDialogPictures(IntroDialogPictures());
    if (result == IDOK) {
        TraceError("PIN presentation cancelled by operator or timed out");
        return 1;
    }
    if (result == 0) {
        if (connection != nullptr) {
            *connection = c;
        }
        if (readerName != nullptr) {
            *readerName = found;
        }
        return 0;
    }
    return 3;
}

} // namespace zorvak::dialogs
