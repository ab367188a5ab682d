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
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/secret_edit.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {
namespace {

std::atomic<HMODULE> g_module{nullptr};
std::atomic<DWORD> g_waitLimit{0};

DWORD waitLimit()
{
    const DWORD l = g_waitLimit.load();
    return l == 0 ? kCardWaitLimitSeconds : l;
}

// Messages posted to a dialog (WM_USER codes of the threads and our timers' ticks).
enum Code : int {
    CardInserted = 1,
    CardRemoved = 2,
    ReadersFailed = 3,
    PinPadResult = 6,
    WaitCursorOn = 400,
    WaitCursorOff = 401,
    TimeLimit = 32000,
    InsertTick = 1001,
    RetryTick = 1003,
    PostProcessTick = 1004,
    RemovalTick = 1005,
    PostProcessDone = 1006,
};

/// How threads and timers reach a dialog: a message is delivered on the user-interface thread
/// while the dialog runs, and dropped once it has ended.
class DialogLink {
public:
    void attach(QDialog* dialog, std::function<void(int, long, int)> deliver)
    {
        std::lock_guard l(m_mutex);
        m_dialog = dialog;
        m_deliver = std::move(deliver);
    }
    void detach()
    {
        std::lock_guard l(m_mutex);
        m_dialog = nullptr;
        m_deliver = nullptr;
    }
    /// `generation` tells apart the messages of an earlier run of a thread.
    void post(int code, long value = 0, int generation = 0)
    {
        std::lock_guard l(m_mutex);
        if (m_dialog == nullptr) {
            return;
        }
        QPointer<QDialog> target(m_dialog);
        auto deliver = m_deliver;
        QMetaObject::invokeMethod(
            m_dialog,
            [target, deliver, code, value, generation] {
                if (target && deliver) {
                    deliver(code, value, generation);
                }
            },
            Qt::QueuedConnection);
    }

private:
    std::mutex m_mutex;
    QDialog* m_dialog = nullptr;
    std::function<void(int, long, int)> m_deliver;
};

/// The parameter of SCPresenceThread.
struct PresenceWatch {
    std::shared_ptr<DialogLink> link;
    std::string contractType;
    std::string readerFilter;
    bool hasReaderFilter = false;
    std::string foundReader;
    DWORD timeLimit = kCardWaitLimitSeconds;
    ProviderRecord* provider = nullptr;
    int generation = 0;
    std::mutex readerMutex;
    /// The thread's watch (Services().OpenWatch), cancelled by stop() so that the thread's wait
    /// ends at once instead of at the end of its round.
    std::mutex watchMutex;
    ULONG_PTR watch = 0;
    bool closed = false;

    void stop()
    {
        this->stop_ = 1;
        std::lock_guard l(watchMutex);
        if (watch != 0) {
            Services().CancelWatch(watch);
        }
    }
    bool stopped() const { return stop_.load() != 0; }
    /// Opens the thread's watch; false when the thread was told to stop already.
    bool open()
    {
        std::lock_guard l(watchMutex);
        if (closed || stopped()) {
            return false;
        }
        watch = Services().OpenWatch();
        return true;
    }
    void close()
    {
        std::lock_guard l(watchMutex);
        if (watch != 0) {
            Services().CloseWatch(watch);
        }
        watch = 0;
        closed = true;
    }

private:
    std::atomic<DWORD> stop_{0};
};

/// Closes the watch of SCPresenceThread whichever way it leaves.
struct WatchCloser {
    PresenceWatch& watch;
    ~WatchCloser()
    {
        watch.close();
        TraceInfo("--- SCPresenceThread stopped ---");
    }
};

DWORD WINAPI SCPresenceThread(LPVOID parameter)
{
    // The thread holds its own reference to its record.
    std::shared_ptr<PresenceWatch> watch(*static_cast<std::shared_ptr<PresenceWatch>*>(parameter));
    delete static_cast<std::shared_ptr<PresenceWatch>*>(parameter);
    TraceInfo("--- SCPresenceThread started ---");
    WatchCloser closer{*watch};
    if (!watch->open()) {
        return 0;
    }
    const DWORD start = GetTickCount() / 1000;
    std::string reader;
    for (;;) {
        std::string errorKey;
        reader.clear();
        const int rc = Services().WaitForZorvakCardPresent(
            watch->watch, 1000, watch->timeLimit, watch->hasReaderFilter ? watch->readerFilter.c_str() : nullptr,
            watch->contractType.c_str(), watch->provider, reader, errorKey);
        if (watch->stopped()) {
            return 0;
        }
        if (rc == 2) {
            if (!errorKey.empty()) {
                Services().ShowErrorKey(errorKey.c_str(), watch->contractType.c_str(), watch->provider);
                Services().SetErrorPageShown();
            }
            watch->link->post(ReadersFailed, 0, watch->generation);
            return 0;
        }
        if (rc == 0) {
            {
                std::lock_guard l(watch->readerMutex);
                watch->foundReader = reader;
            }
            watch->link->post(CardInserted, 0, watch->generation);
            break;
        }
        if (GetTickCount() / 1000 - start > watch->timeLimit) {
            watch->link->post(TimeLimit, 0, watch->generation);
            return 0;
        }
    }
    // removal watch
    while (!watch->stopped()) {
        const int rc = Services().WatchCardRemoval(watch->watch, reader, 1000);
        if (watch->stopped()) {
            break;
        }
        if (rc == 2) {
            TraceFailedCall("SCardGetStatusChange", 0);
            watch->link->post(ReadersFailed, 0, watch->generation);
            break;
        }
        if (rc == 1) {
            watch->link->post(CardRemoved, 0, watch->generation);
            break;
        }
    }
    return 0;
}

/// The parameter of PINPadThread (one per process).
struct PinPadJob {
    std::shared_ptr<DialogLink> link;
    std::string reader;
    PinPadReader pad;
    bool pinChange = false;
    std::atomic<DWORD> stop{0};
    int dialogKind = 71;
    DialogConnection connection;
    std::atomic<DWORD> running{0};
    ProviderRecord* provider = nullptr;
    int generation = 0;
};

PinPadJob& Job()
{
    static PinPadJob job;
    return job;
}

DWORD WINAPI PINPadThread(LPVOID)
{
    PinPadJob& job = Job();
    job.running = 1;
    const int beepPeriod = job.dialogKind == 71 ? 2 : job.dialogKind == 72 ? 6 : 1;
    TraceInfo("--- PINPadThread started ---");
    DWORD result = 0;
    DialogConnection connection;
    const DWORD connect = Services().ConnectAndBegin(job.reader, connection);
    if (connect == 2) {
        TraceError("Failed to connect to the card");
        result = 2;
    } else if (connect != 0) {
        TraceFailedCall("SCardBeginTransaction", connect);
        result = 8;
    } else if (job.pad.kind == 1 || job.pad.kind == 2) {
        result = job.pinChange ? Services().PinPadModify(connection, job.pad, job.provider)
                               : Services().PinPadVerify(connection, job.pad, job.provider);
    } else if (job.pad.kind == 3) {
        int timeouts = 0;
        int beeps = 0;
        bool currentVerified = false;
        for (;;) {
            if (timeouts % beepPeriod == 0 && beeps < 5) {
                TraceInfo("Beep");
                if (!job.pad.firmware.empty() && job.pad.firmware[0] > 0) {
                    Services().PinPadBeep(connection, job.pad, job.dialogKind);
                }
                ++beeps;
            }
            if (job.pinChange && !currentVerified) {
                result = Services().PinPadVerify(connection, job.pad, job.provider);
                if (result == 0) {
                    currentVerified = true;
                    result = Services().PinPadModify(connection, job.pad, job.provider);
                } else if (result != 3) {
                    TraceInfo(" PINpadV2_Verif failed during ChangePin");
                }
            } else if (job.pinChange) {
                result = Services().PinPadModify(connection, job.pad, job.provider);
            } else {
                result = Services().PinPadVerify(connection, job.pad, job.provider);
            }
            char line[64];
            std::snprintf(line, sizeof(line), "PINPad V2: dwOutRet=%08X stop=%d", result, job.stop.load());
            TraceInfo(line);
            if (result == 3) {
                if (!job.pad.firmware.empty() && job.pad.firmware[0] > 0) {
                    Services().PinPadClearDisplay(connection, job.pad);
                }
                if (++timeouts >= 47) {
                    TraceInfo(job.pinChange ? " PINpadV2_Change PIN_PAD_MAX_RETRY_PIN reached"
                                            : " PINpadV2_Verif PIN_PAD_MAX_RETRY_PIN reached");
                    result = 1;
                    break;
                }
                if (job.stop.load() != 0) {
                    break;
                }
                continue;
            }
            if (job.pinChange && currentVerified && (result == 4 || result == 5) && job.stop.load() == 0) {
                Sleep(2000);
                continue;
            }
            break;
        }
        if (result == 0) {
            TraceCritical(job.pinChange ? "PIN successfully replaced" : "PIN successfully verified");
        }
    } else {
        TraceError("Unexpected PINpad reader type in the PINpadThread function");
        result = 9;
    }
    if (job.stop.load() == 1) {
        TraceInfo("Stop detected");
    }
    if (connect == 0) {
        if (result == 0 && !job.pinChange && job.stop.load() == 0) {
            job.connection = connection; // stays open for the dialog
        } else {
            if (!Services().EndTransactionReset(connection) && result == 0) {
                TraceFailedCall("SCardEndTransaction", 0);
                result = 8;
            }
            Services().Release(connection);
        }
    }
    // a card gone is told by the presence thread
    if (result != 2 && job.stop.load() == 0) {
        job.link->post(PinPadResult, static_cast<long>(result), job.generation);
    }
    TraceInfo("--- PINPadThread stopped ---");
    job.running = 0;
    return 0;
}

// ---- the dialogs' layout ----------------------------------------------------------------------------

enum Control : int {
    PinEdit = 1000,
    PinLabel = 1011,
    UnbrandedLogo = 1027,
    CardPic = 1028,
    ReaderPic = 1029,
    Animation = 1030,
    FrameLeft = 1041,
    FrameTop = 1042,
    FrameRight = 1043,
    FrameBottom = 1044,
    Caption = 1045,
    Bar = 1046,
    SignNormal = 1047,
    CancelNormal = 1048,
    HelpNormal = 1049,
    CancelDisabled = 1050,
    SignDisabled = 1051,
    SignHigh = 1076,
    CancelHigh = 1077,
    HelpHigh = 1078,
    Corner = 1086,
    EditionLogoControl = 1087,
    PadPicture = 1090,
    BandEdge = 1092,
    PadHint = 1093,
    IntroLogo = 1094,
};

constexpr int kSign = 1;
constexpr int kCancel = 2;
constexpr int kHelp = 3;

/// Shared by both skinned dialogs of the small family: timers and the insertion animation.
class CardDialogBase : public SkinnedDialog {
public:
    CardDialogBase(QWidget* owner, DialogPictures& pictures)
        : SkinnedDialog(owner, 513, 185), m_pictures(pictures), m_link(std::make_shared<DialogLink>())
    {
        m_link->attach(this, [this](int code, long value, int generation) { message(code, value, generation); });
    }
    ~CardDialogBase() override
    {
        m_link->detach();
        deleteAllTimers();
        stopPresence();
    }

    DialogPictures& pictures() { return m_pictures; }

protected:
    virtual void message(int code, long value, int generation) = 0;
    virtual const char* timerFailureText() const = 0;

    /// Timer kinds 1 insert, 3 retry, 4 post-processing, 5 removal: periodic, one handle each.
    bool startTimer(int kind, DWORD period)
    {
        if (m_timers[kind] != nullptr) {
            return true;
        }
        m_timerContext[kind] = {m_link, kind, this};
        // the post-processing timer has a single tick
        const DWORD repeat = kind == 4 ? 0 : period;
        if (!CreateTimerQueueTimer(&m_timers[kind], nullptr, &CardDialogBase::timerTick, &m_timerContext[kind], period,
                                   repeat, WT_EXECUTEINTIMERTHREAD)) {
            const DWORD rc = GetLastError();
            char text[96];
            std::snprintf(text, sizeof(text), "%s%lu", timerFailureText(), static_cast<unsigned long>(rc));
            TraceFailedCall(text, rc);
            m_timers[kind] = nullptr;
            finish(3);
            return false;
        }
        return true;
    }
    void deleteTimer(int kind)
    {
        if (m_timers[kind] != nullptr) {
            DeleteTimerQueueTimer(nullptr, m_timers[kind], INVALID_HANDLE_VALUE);
            m_timers[kind] = nullptr;
        }
    }
    void deleteAllTimers()
    {
        for (int k : {1, 3, 4, 5}) {
            deleteTimer(k);
        }
    }

    /// Starts SCPresenceThread anew (a thread of an earlier run is told to stop and its
    /// messages are ignored from now on).
    bool startPresence()
    {
        stopPresence();
        auto watch = std::make_shared<PresenceWatch>();
        watch->link = m_link;
        watch->contractType = m_watchContractType;
        watch->readerFilter = m_readerFilter;
        watch->hasReaderFilter = m_hasReaderFilter;
        watch->timeLimit = waitLimit();
        watch->provider = m_provider;
        watch->generation = ++m_generation;
        m_watch = watch;
        auto* parameter = new std::shared_ptr<PresenceWatch>(watch);
        HANDLE thread = CreateThread(nullptr, 0, SCPresenceThread, parameter, 0, nullptr);
        if (thread == nullptr) {
            delete parameter;
            TraceFailedCall("CreateThread(SCPresenceThread)", GetLastError());
            return false;
        }
        m_presenceThreads.push_back({thread, watch});
        return true;
    }
    void stopPresence()
    {
        if (m_watch) {
            m_watch->stop();
            m_watch.reset();
        }
        ++m_generation;
    }
    /// Waits for the presence threads of this dialog to end. A stopped thread's watch is
    /// cancelled, which ends its wait at once; the cancel is repeated while waiting, for a thread
    /// that was between two waits when it came. A thread held up longer (by a help page of its
    /// own, say) is not waited for beyond 3 seconds; it reaches nothing of the dialog any more.
    void joinPresence()
    {
        stopPresence();
        for (auto& [thread, watch] : m_presenceThreads) {
            for (int waited = 0; waited < 3000; waited += 20) {
                watch->stop();
                if (WaitForSingleObject(thread, 20) != WAIT_TIMEOUT) {
                    break;
                }
            }
            CloseHandle(thread);
        }
        m_presenceThreads.clear();
    }
    std::string foundReader()
    {
        return m_lastFound;
    }
    bool current(int generation) const { return generation == m_generation; }
    void rememberFound()
    {
        if (m_watch) {
            std::lock_guard l(m_watch->readerMutex);
            m_lastFound = m_watch->foundReader;
        }
    }

    /// Ends the dialog: timers deleted, presence thread told to stop.
    void finish(int result)
    {
        if (m_finished) {
            return;
        }
        m_finished = true;
        deleteAllTimers();
        stopPresence();
        done(result);
    }

    /// One frame of an animation on the animation control (plain reader) or the PIN-pad picture.
    void showFrame(bool removal)
    {
        const int frame = m_frame;
        if (frame <= 0) {
            return;
        }
        HBITMAP b = nullptr;
        if (!m_pinPadMode) {
            const Slot ins[4] = {Slot::InsertFrame1, Slot::InsertFrame2, Slot::InsertFrame3, Slot::InsertFrame4};
            const Slot rem[4] = {Slot::RemoveFrame1, Slot::RemoveFrame2, Slot::RemoveFrame3, Slot::RemoveFrame4};
            const int slot = frame <= 3 ? frame - 1 : 3;
            b = Branding().pictures[removal ? rem[slot] : ins[slot]];
            setControlBitmap(Animation, b);
        } else {
            const Slot ins[4] = {Slot::PadInsertFrame1, Slot::PadInsertFrame2, Slot::PadInsertFrame3,
                                 Slot::PadInsertFrame4};
            const Slot rem[4] = {Slot::PadRemoveFrame1, Slot::PadRemoveFrame2, Slot::PadRemoveFrame3,
                                 Slot::PadRemoveFrame4};
            b = frame <= 4 ? Branding().pictures[removal ? rem[frame - 1] : ins[frame - 1]]
                           : Branding().pictures[Slot::PadCardInside];
            setControlBitmap(PadPicture, b);
        }
        m_frame = frame >= 8 ? 1 : frame + 1;
    }

    /// The controls and pictures of the small family, placed as the dialogs show them.
    void buildSmallFamily(bool withPin)
    {
        if (withPin) {
            addControl(UnbrandedLogo, 44, 24);
            addControl(Caption, 59, 10);
            addControl(EditionLogoControl, 44, 8);
        } else {
            addControl(IntroLogo, 44, 8);
        }
        addControl(Bar, 66, 68);
        addControl(CardPic, 47, 81);
        addControl(ReaderPic, 93, 81);
        addControl(Animation, 0, 104);
        addControl(BandEdge, 66, 81);
        addControl(PadPicture, 231, 0);
        addControl(Corner, 486, 159);
        if (withPin) {
            addControl(PadHint, 96, 75);
            addControl(PinLabel, 125, 85);
            addControl(FrameLeft, 170, 78);
            addControl(FrameTop, 182, 78);
            addControl(FrameRight, 318, 78);
            addControl(FrameBottom, 182, 101);
            addButton({kSign, 345, 78, SignNormal, SignHigh, SignDisabled, 66, 25});
            addButton({kCancel, 425, 78, CancelNormal, CancelHigh, CancelDisabled, 26, 25});
            addButton({kHelp, 465, 78, HelpNormal, HelpHigh, 0, 26, 25});
        } else {
            addButton({kCancel, 425, 78, CancelNormal, 0, CancelDisabled, 26, 25});
            addButton({kHelp, 465, 78, HelpNormal, 0, 0, 26, 25});
        }
        for (auto& [id, c] : m_controls) {
            c->hide();
        }
    }

    /// Pictures of the slots into their controls (after a branding load).
    void applyPictures(bool withPin)
    {
        const BrandingPictures& p = Branding().pictures;
        const bool noContract = Branding().noContractType != 0;
        if (withPin) {
            setControlBitmap(UnbrandedLogo, m_ownLogo);
            setControlBitmap(Caption, m_ownCaption);
            showControl(UnbrandedLogo, noContract);
            showControl(Caption, noContract);
            setControlBitmap(EditionLogoControl, p[Slot::EditionLogo]);
            showControl(EditionLogoControl, !noContract && p[Slot::EditionLogo] != nullptr);
            setControlBitmap(PadHint, p[Slot::PadHintPicture]);
            setControlBitmap(PinLabel, p[Slot::PinLabelPicture]);
            setControlBitmap(SignNormal, p[Slot::SignButton]);
            setControlBitmap(SignHigh, p[Slot::SignButtonHighlighted]);
            setControlBitmap(SignDisabled, p[Slot::SignButtonDisabled]);
            setControlBitmap(CancelHigh, p[Slot::CancelButtonHighlighted]);
            setControlBitmap(HelpHigh, p[Slot::HelpButtonHighlighted]);
        } else {
            setControlBitmap(IntroLogo, m_ownLogo);
            showControl(IntroLogo, true);
        }
        setControlBitmap(Bar, p[Slot::BarPicture]);
        setControlBitmap(CardPic, p[Slot::CardPicture]);
        setControlBitmap(ReaderPic, p[Slot::ReaderPicture]);
        setControlBitmap(BandEdge, p[Slot::BandEdgePicture]);
        setControlBitmap(Corner, p[Slot::CornerPicture]);
        setControlBitmap(CancelNormal, p[Slot::CancelButton]);
        setControlBitmap(CancelDisabled, p[Slot::CancelButtonDisabled]);
        setControlBitmap(HelpNormal, p[Slot::HelpButton]);
        showControl(Bar, true);
        showControl(Corner, true);
        update();
    }

    static void CALLBACK timerTick(PVOID parameter, BOOLEAN)
    {
        auto* context = static_cast<TimerContext*>(parameter);
        if (context->kind == 4) {
            // The card work runs here, on the timer thread, while the dialog shows the wait
            // cursor; the dialog deletes this timer (and so waits for this tick) before it goes.
            context->owner->timerThreadWork();
            return;
        }
        const int codes[6] = {0, InsertTick, 0, RetryTick, PostProcessTick, RemovalTick};
        context->link->post(codes[context->kind]);
    }
    /// The post-processing tick, on the timer thread.
    virtual void timerThreadWork() { m_link->post(PostProcessTick); }

    struct TimerContext {
        std::shared_ptr<DialogLink> link;
        int kind = 0;
        CardDialogBase* owner = nullptr;
    };

    DialogPictures& m_pictures;
    std::shared_ptr<DialogLink> m_link;
    HANDLE m_timers[6] = {};
    TimerContext m_timerContext[6];
    std::shared_ptr<PresenceWatch> m_watch;
    std::vector<std::pair<HANDLE, std::shared_ptr<PresenceWatch>>> m_presenceThreads;
    int m_generation = 0;
    std::string m_lastFound;
    std::string m_watchContractType;
    std::string m_readerFilter;
    bool m_hasReaderFilter = false;
    ProviderRecord* m_provider = nullptr;
    bool m_finished = false;
    bool m_pinPadMode = false;
    int m_frame = 1;
    HBITMAP m_ownLogo = nullptr;
    HBITMAP m_ownCaption = nullptr;
};

// ---- the PIN dialog -------------------------------------------------------------------------------

/// The PIN edit: the PIN lives only in its own buffer; Return acts as the keyboard default's
/// click and Tab moves the keyboard default.
SecretEdit* makePinEdit(QWidget* parent, std::function<void()> onReturn, std::function<void()> onTab)
{
    auto* edit = new SecretEdit(parent);
    edit->setObjectName("control1000");
    edit->setOnReturn(std::move(onReturn));
    edit->setOnTab(std::move(onTab));
    return edit;
}

/// Copies at most 8 characters of the edit as Windows-1252 bytes into a buffer that is wiped
/// by its owner; gives the whole entry's length.
int readPin(const SecretEdit* edit, char pin[9])
{
    std::memset(pin, 0, 9);
    edit->copyTo(pin, 8);
    return edit->length();
}

void wipe(char* pin, std::size_t n)
{
    volatile char* p = pin;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = 0;
    }
}

class AuthDialog final : public CardDialogBase {
public:
    AuthDialog(AuthDialogRequest& request)
        : CardDialogBase(nullptr, PinDialogPictures()), m_request(request)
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
    bool focusNextPrevChild(bool) override
    {
        moveKeyboardDefault();
        return true;
    }
    void closeEvent(QCloseEvent* e) override
    {
        // WM_CLOSE deletes the timers and does not end the dialog
        deleteAllTimers();
        e->ignore();
    }
    void reject() override {}

    void buttonClicked(int number) override
    {
        if (m_closing) {
            return;
        }
        if (number == kSign && m_edit->isEnabled()) {
            signClicked();
        } else if (number == kCancel) {
            cancelClicked();
        } else if (number == kHelp) {
            Services().OpenHelp("OpenModeOnLineHelp", m_request.contractType.c_str());
        }
    }

private:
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

    void setPinField(int state)
    {
        m_pictures.pinFieldColour = PinFieldColour(state);
        m_pictures.pinFieldNotWhite = m_pictures.pinFieldColour != 0x00FFFFFF;
        QPalette pal = m_edit->palette();
        pal.setColor(QPalette::Base, ColourOf(m_pictures.pinFieldColour));
        pal.setColor(QPalette::Window, ColourOf(m_pictures.pinFieldColour));
        m_edit->setPalette(pal);
        m_edit->setAutoFillBackground(true);
        SetPinFrameState(PinEdit, state, m_pictures);
    }

    void loadBrandingOf(const std::string& contractType)
    {
        LoadBranding(DialogModule(), contractType.c_str(), 0, m_provider);
        applyPictures(true);
    }

    void init()
    {
        m_frame = 1;
        m_request.result = 0;
        m_request.ejectWait = 0;
        while (Job().running.load() != 0) {
            Sleep(100);
            TraceInfo("wait for end of Pinpad thread in init openmode");
        }
        Job().link = m_link;
        Job().stop = 0;
        Job().dialogKind = 71;
        Job().connection = DialogConnection{};
        Job().generation = 0;
        m_refusedReader = false;
        m_pinPadMode = Services().IsZuz8201Present();

        std::string contract = m_request.contractType;
        if (!m_request.hasContractType || contract == "UNDEFINED") {
            contract = Services().ContractTypeOfPresentCard();
            if (contract.empty()) {
                contract = "UNDEFINED";
            }
        }
        m_request.contractType = contract;
        m_request.hasContractType = true;
        m_watchContractType = contract;
        loadBrandingOf(contract);
        showControl(PadHint, false);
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
        startTimer(1, 350);
    }

    void message(int code, long value, int generation) override
    {
        switch (code) {
        case CardInserted:
            if (current(generation)) {
                rememberFound();
                cardInserted();
            }
            break;
        case CardRemoved:
            if (current(generation)) {
                cardRemoved();
            }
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
        case PinPadResult:
            pinPadResult(static_cast<DWORD>(value));
            break;
        case WaitCursorOn:
            QApplication::setOverrideCursor(Qt::WaitCursor);
            m_waitCursor = true;
            break;
        case WaitCursorOff:
            if (m_waitCursor) {
                QApplication::restoreOverrideCursor();
                m_waitCursor = false;
            }
            break;
        case InsertTick:
            showFrame(false);
            break;
        case RemovalTick:
            showFrame(true);
            break;
        case RetryTick:
            retry();
            break;
        case PostProcessDone:
            postProcessDone(value);
            break;
        default:
            break;
        }
    }

    void showAllDisabled()
    {
        buttonDisable(kSign);
        buttonDisable(kCancel);
        m_edit->setEnabled(false);
    }

    void refuseAndEject()
    {
        showAllDisabled();
        m_refusedReader = true;
        startTimer(4, 500);
    }

    void cardInserted()
    {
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
            return;
        }
        if (card.contractType.empty()) {
            card.contractType = "UNDEFINED";
        }
        char line[64];
        std::snprintf(line, sizeof(line), "Card id is %12.12s", card.cardId.c_str());
        TraceCritical(line);

        if (!expectedCardAccepted(card)) {
            Services().ShowErrorKey("WrongCard", card.contractType.c_str(), m_provider);
            finish(IDCANCEL);
            return;
        }

        loadBrandingOf(card.contractType);
        SetPinFrameState(PinEdit, PinSameAgain, m_pictures);
        m_request.readerName = reader;
        if (m_pinPadMode) {
            setControlBitmap(PadPicture, Branding().pictures[Slot::PadFinger]);
            showControl(PadHint, true);
        } else {
            setControlBitmap(Animation, Branding().pictures[Slot::InsertStill]);
        }
        setPinField(PinNormal);

        m_isPinPadReader = Services().LookupReaderInfo(reader, m_pad) == 1;

        std::vector<BYTE> ca;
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
        const int pr = Services().GetSecureParams(card, ca, reader, m_pad, params, url);
        m_hasParams = pr == 0;
        if (pr == 0) {
            m_params = params;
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

        const bool padNeeded = (m_hasParams && m_params.pinPadRequired == 1) || m_pinPadMode;
        if (padNeeded && !m_isPinPadReader) {
            TraceError("A PinPad Reader is needed!");
            Services().ShowErrorKey("NoPinpad", card.contractType.c_str(), m_provider);
            showControl(PadHint, false);
            if (m_hasParams && (isPayment() ? m_params.ejectAfterPaymentPlainReader : m_params.ejectAfterSignPlainReader) != 0) {
                refuseAndEject();
            } else {
                finish(IDCANCEL);
            }
            return;
        }

        if (m_isPinPadReader) {
            buttonHide(kSign);
            showControl(PadPicture, true);
            m_edit->setEnabled(false);
            PinPadJob& job = Job();
            job.link = m_link;
            job.reader = reader;
            job.pad = m_pad;
            job.pinChange = m_request.mode == 1;
            job.provider = m_provider;
            job.stop = 0;
            job.generation = 0;
            HANDLE t = CreateThread(nullptr, 0, PINPadThread, nullptr, 0, nullptr);
            if (t == nullptr) {
                TraceFailedCall("CreateThread(PINpadThread)", GetLastError());
            } else {
                CloseHandle(t);
            }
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
            if (container[1] != '8' && container != card.cardId) {
                const std::string text = "The card is " + card.cardId + " and not " + container;
                TraceError(text.c_str());
                return false;
            }
            return true;
        }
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

    void cardRemoved()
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
        keyboardDefault = kSign;
        if (m_request.ejectWait != 0) {
            finish(m_request.result);
            return;
        }
        if (!startPresence()) {
            finish(IDCANCEL);
            return;
        }
        m_frame = 1;
        loadBrandingOf(m_request.contractType);
        SetPinFrameState(PinEdit, PinSameAgain, m_pictures);
        startTimer(1, 350);
        update();
    }

    void signClicked()
    {
        TraceInfo("Sign button actioned");
        buttonDisable(kSign);
        stopPresence();
        m_frame = 1;
        char pin[9];
        const int length = readPin(m_edit, pin);
        if (length < 6 || length > 8) {
            wipe(pin, sizeof(pin));
            Services().ShowErrorKey("OrangePin", m_request.contractType.c_str(), m_provider);
            setPinField(PinOrange);
            MessageBeep(MB_ICONWARNING);
            m_edit->setFocus();
            startTimer(3, 1500);
            return;
        }
        DialogConnection connection;
        DWORD rc = Services().ConnectAndBegin(m_request.readerName, connection);
        if (rc == 0) {
            rc = Services().VerifyPin(connection, pin, m_provider);
        } else {
            rc = 9;
        }
        wipe(pin, sizeof(pin));
        m_edit->clear();
        if (rc == 0) {
            setPinField(PinGreen);
            m_request.connection = connection;
            buttonDisable(kSign);
            if (m_request.postProcess != nullptr && m_request.postProcess->ejectAfterUse == 0) {
                buttonDisable(kCancel);
            }
            if (m_request.mode == 1) {
                const DWORD changed =
                    ChangePinOnCard(m_request.contractType.c_str(), m_request.pinChangeTexts, m_request.connection);
                const bool eject = m_request.postProcess != nullptr && m_request.postProcess->ejectAfterUse != 0;
                if (eject && Services().IsCardInReader(m_request.readerName)) {
                    m_request.ejectWait = 1;
                    showAllDisabled();
                    m_request.result = changed == 0 ? 0 : IDCANCEL;
                    startTimer(5, 250);
                    startPresence();
                } else {
                    finish(changed == 0 ? 0 : IDCANCEL);
                }
                return;
            }
            m_closing = true;
            showAllDisabled();
            startTimer(4, 500);
            return;
        }
        if (connection.open) {
            Services().EndTransactionReset(connection);
            Services().Release(connection);
        }
        if (rc == 5) {
            MessageBeep(MB_ICONWARNING);
            m_edit->setFocus();
            setPinField(PinRed);
            startTimer(3, 3000);
            return;
        }
        if (rc == 6) {
            setPinField(PinRed);
            finish(IDCANCEL);
            return;
        }
        TraceError("DisplayPINVerifyOtherError in openmode");
        if (!Services().HelpPagesSuppressed(m_provider)) {
            ShowPinVerificationError(hwndOf(this));
        }
        finish(IDCANCEL);
    }

    static HWND hwndOf(QWidget* w) { return ui::hwndOf(w); }

    void retry()
    {
        if (!m_pinPadMode) {
            setPinField(PinNormal);
        }
        deleteTimer(3);
        if (!startPresence()) {
            finish(IDCANCEL);
        }
    }

    void cancelClicked()
    {
        Job().stop = 1;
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

    void pinPadResult(DWORD result)
    {
        if (m_request.mode == 1) {
            CloseNewPinWindow();
        }
        stopPresence();
        m_frame = 1;
        switch (result) {
        case 0:
            m_request.connection = Job().connection;
            Job().connection = DialogConnection{};
            m_request.firmware = m_pad.firmware;
            m_request.serial = m_pad.serial;
            m_closing = true;
            setControlBitmap(PadPicture, Branding().pictures[Slot::PadCardInside]);
            showControl(PadHint, false);
            showAllDisabled();
            startTimer(4, 500);
            break;
        case 1:
            showControl(PadHint, false);
            if (m_hasParams && (isPayment() ? m_params.ejectAfterPaymentPinPad : m_params.ejectAfterSignPinPad) != 0) {
                refuseAndEject();
            } else {
                finish(IDOK);
            }
            break;
        case 2:
            showControl(PadHint, false);
            m_link->post(CardRemoved, 0, m_generation);
            break;
        case 4:
        case 10:
            MessageBeep(MB_ICONWARNING);
            setPinField(PinOrange);
            startTimer(3, 1500);
            break;
        case 5:
            startTimer(3, 3000);
            break;
        case 6:
            showControl(PadHint, false);
            finish(IDCANCEL);
            break;
        default:
            if (m_request.mode == 1) {
                ShowPinReplacementError(hwndOf(this));
            } else {
                TraceError("DisplayPINVerifyOtherError for pinpad in openmode");
                if (!Services().HelpPagesSuppressed(m_provider)) {
                    ShowPinVerificationError(hwndOf(this));
                }
            }
            finish(IDCANCEL);
            break;
        }
    }

    /// A payment (post-processing of kind 4) follows the set's payment flags, anything else its
    /// signing flags. `exact`: the flag must be 1 (setting the record's flag), else non-zero.
    bool isPayment() const { return m_request.postProcess != nullptr && m_request.postProcess->kind == 4; }
    bool ejectAsked(const SecureParams& p, int exact) const
    {
        const int plain = isPayment() ? p.ejectAfterPaymentPlainReader : p.ejectAfterSignPlainReader;
        const int pad = isPayment() ? p.ejectAfterPaymentPinPad : p.ejectAfterSignPinPad;
        const int flag = m_isPinPadReader ? pad : plain;
        return exact != 0 ? flag == 1 : flag != 0;
    }

    /// Post-processing and eject, first part (timer thread): the caller's card work. The dialog
    /// is closing and touches the request no more until the tick's result arrives.
    void timerThreadWork() override
    {
        DialogPostProcess* pp = m_request.postProcess;
        if (pp == nullptr || pp->ejectAfterUse == 0 || m_refusedReader || !pp->callback) {
            m_link->post(PostProcessDone, -1);
            return;
        }
        pp->connection = m_request.connection;
        pp->readerName = m_request.readerName;
        m_link->post(WaitCursorOn);
        const DWORD rc = pp->callback(*pp);
        m_link->post(WaitCursorOff);
        m_link->post(PostProcessDone, static_cast<long>(rc));
    }

    /// Second part (dialog thread), with the callback's answer or -1 when none ran.
    void postProcessDone(long answer)
    {
        deleteTimer(4);
        DialogPostProcess* pp = m_request.postProcess;
        if (pp == nullptr || pp->ejectAfterUse == 0) {
            finish(0);
            return;
        }
        m_request.ejectWait = 1;
        if (m_refusedReader) {
            m_request.result = IDOK;
        } else if (answer != -1) {
            const DWORD rc = static_cast<DWORD>(answer);
            const bool done = (pp->kind == 1 || pp->kind == 4) ? rc == 1 : rc == 0;
            // A failed card operation is a failure with its own code, not a cancel.
            m_request.result = done ? 0 : 3;
            pp->failure = done ? 0 : (rc != 0 ? rc : static_cast<DWORD>(NTE_FAIL));
            if (rc == 1783 || rc == 1112) {
                TraceError(rc == 1783
                               ? "RPC_X_BAD_STUB_DATA error received, assuming card not present because of last error"
                               : "ERROR_NO_MEDIA_IN_DRIVE error received, assuming card not present because of last error");
                finish(m_request.result);
                return;
            }
        }
        // The card work ended its transaction with a reset, so the dialog's own connection
        // no longer tells whether the card is there: ask the reader.
        if (Services().IsCardInReader(m_request.readerName)) {
            stopPresence();
            startTimer(5, 250);
            if (!startPresence()) {
                TraceFailedCall("CreateThread(SCPresenceThread)", GetLastError());
                finish(m_request.result);
            }
        } else {
            TraceError("IsCardStillConnected report card not present anymore");
            finish(m_request.result);
        }
    }

    AuthDialogRequest& m_request;
    SecretEdit* m_edit = nullptr;
    bool m_closing = false;
    bool m_refusedReader = false;
    bool m_waitCursor = false;
    bool m_isPinPadReader = false;
    bool m_hasParams = false;
    SecureParams m_params;
    PinPadReader m_pad;
};

// ---- the card request dialog --------------------------------------------------------------------

class IntroDialogWindow final : public CardDialogBase {
public:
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
        m_link->detach();
        deleteAllTimers();
        joinPresence();
        if (m_ownLogo != nullptr) {
            DeleteObject(m_ownLogo);
        }
    }

    DialogConnection connection;
    std::string reader;

protected:
    const char* timerFailureText() const override { return "IntroDlgProc::CreateTimerQueueTimer rc="; }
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
                MessageBoxA(ui::hwndOf(this),
                            "An unexpected error occurred while trying to connect to your smart card. See the KRN "
                            "log file. Unable to go on.",
                            "Card connection error", MB_OK | MB_ICONWARNING);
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

std::mutex& introLock()
{
    static std::mutex lock;
    return lock;
}

std::recursive_mutex& dialogLock()
{
    static std::recursive_mutex lock;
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

bool IsReaderAllowed(const std::string& list, bool hasList, const std::string& readerName, const std::string& firmware)
{
    if (!hasList || list.size() >= 256 || readerName.size() >= 128) {
        return false;
    }
    std::string shortName = readerName;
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
        std::lock_guard lock(dialogLock());
        LoadDialogPictures(DialogModule(), PinDialogPictures());
        result = ui::runDialog([&request] {
            ResetBrandingLoaded();
            AuthDialog dialog(request);
            return dialog.exec();
        });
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
    } else if (request.connection.open) {
        Services().EndTransactionReset(request.connection);
        Services().Release(request.connection);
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
            MessageBoxA(GetForegroundWindow(),
                        "An unexpected error occurred while trying to connect to your smart card. See the KRN log "
                        "file. Unable to go on.",
                        "Card connection error", MB_OK | MB_ICONWARNING);
        }
        return 3;
    }
    if (present == 2) {
        if (!errorKey.empty()) {
            Services().ShowErrorKey(errorKey.c_str(), contractType, provider);
            Services().SetErrorPageShown();
            return 3;
        }
        if (!silent) {
            MessageBoxA(GetForegroundWindow(),
                        "An unexpected error occurred while trying to locate your smart card. See the KRN log file. "
                        "Unable to go on.",
                        "Card detection error", MB_OK | MB_ICONWARNING);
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
