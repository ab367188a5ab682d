// What the PIN dialog and the payment confirmation dialog share: the messages of their threads
// and timers, the card presence thread, the PIN-pad thread and its job, the timers and the
// insertion and removal animations of a skinned card dialog, the PIN edit and its reading.
// Internal to the dialogs library.
#pragma once

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win/errors.h"
#include "win/handle.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/thread.h"
#include "win/time.h"
#include "win/timer.h"
#include "win/winuser.h"
#include "win/dialoghost.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/change_pin.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/dialog_services.h"
#include "zorvak/dialogs/pin_dialogs.h"
#include "zorvak/dialogs/secret_edit.h"
#include "zorvak/trace.h"

namespace zorvak::dialogs::detail {

using namespace win;

inline std::atomic<DWORD> g_waitLimit{0};

/// The lock of the PIN and payment dialogs: one of them at a time in the process.
inline std::recursive_mutex& dialogLock()
{
    static std::recursive_mutex lock;
    return lock;
}

inline DWORD waitLimit()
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

inline DWORD WINAPI SCPresenceThread(LPVOID parameter)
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
            // The failed call was traced with its own code where it failed.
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

/// Ends the transaction of an open card connection and lets go of it.
inline void releaseConnection(DialogConnection& connection)
{
    if (connection.open) {
        Services().EndTransactionReset(connection);
        Services().Release(connection);
    }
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

    /// The thread hands its verified connection to the dialog, unless it was told to stop: then
    /// the connection stays the thread's to let go of. False when it was not handed over.
    bool handOver(const DialogConnection& verified)
    {
        std::lock_guard l(handOverMutex);
        if (stop.load() != 0) {
            return false;
        }
        connection = verified;
        return true;
    }
    /// The dialog takes the connection handed over (a closed one when there is none).
    DialogConnection take()
    {
        std::lock_guard l(handOverMutex);
        DialogConnection taken = connection;
        connection = DialogConnection{};
        return taken;
    }
    /// Tells the thread to stop; a connection it handed over that no dialog took is let go of,
    /// and one it still holds is let go of by the thread itself.
    void abandon()
    {
        DialogConnection left;
        {
            std::lock_guard l(handOverMutex);
            stop = 1;
            left = connection;
            connection = DialogConnection{};
        }
        releaseConnection(left);
    }

private:
    std::mutex handOverMutex;
};

inline PinPadJob& Job()
{
    static PinPadJob job;
    return job;
}

inline DWORD WINAPI PINPadThread(LPVOID)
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
        // The dialog tries the card again when it is still in the reader: not at once.
        for (int waited = 0; waited < 1000 && job.stop.load() == 0; waited += 100) {
            Sleep(100);
        }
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
        if (result == 0 && !job.pinChange && job.handOver(connection)) {
            // stays open for the dialog
        } else {
            if (!Services().EndTransactionReset(connection) && result == 0) {
                TraceFailedCall("SCardEndTransaction", GetLastError());
                result = 8;
            }
            Services().Release(connection);
        }
    }
    // A card gone during the PIN entry is told by the presence thread. A card that could not be
    // connected is told here: it may still be in the reader (reset by another program, or the
    // service restarted), and then no removal would ever come.
    if ((result != 2 || connect == 2) && job.stop.load() == 0) {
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
    CardDialogBase(QWidget* owner, DialogPictures& pictures, int width = 513, int height = 185)
        : SkinnedDialog(owner, width, height), m_pictures(pictures), m_link(std::make_shared<DialogLink>())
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
            setControlBitmap(m_padPictureId, b);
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
    int m_padPictureId = PadPicture; // the PIN-pad picture's control
    HBITMAP m_ownLogo = nullptr;
    HBITMAP m_ownCaption = nullptr;
};

// ---- the PIN dialog -------------------------------------------------------------------------------

/// The PIN edit: the PIN lives only in its own buffer; Return acts as the keyboard default's
/// click and Tab moves the keyboard default.
inline SecretEdit* makePinEdit(QWidget* parent, std::function<void()> onReturn, std::function<void()> onTab)
{
    auto* edit = new SecretEdit(parent);
    edit->setObjectName("control1000");
    edit->setOnReturn(std::move(onReturn));
    edit->setOnTab(std::move(onTab));
    return edit;
}

/// Copies at most 8 characters of the edit as Windows-1252 bytes into a buffer that is wiped
/// by its owner; gives the whole entry's length.
inline int readPin(const SecretEdit* edit, char pin[9])
{
    std::memset(pin, 0, 9);
    edit->copyTo(pin, 8);
    return edit->length();
}

inline void wipe(char* pin, std::size_t n)
{
    volatile char* p = pin;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = 0;
    }
}
/// What the PIN dialog and the payment confirmation dialog share once a card is in: the request,
/// the PIN edit and its field colours, the typed PIN's check on the card, the PIN-pad thread and
/// its results, and the post-processing with the wait for the card's removal afterwards. Both
/// number their sign button 1 and their cancel button 2.
class PinDialogBase : public CardDialogBase {
public:
    PinDialogBase(AuthDialogRequest& request, int width, int height, int editId)
        : CardDialogBase(nullptr, PinDialogPictures(), width, height), m_request(request), m_editId(editId)
    {
    }

    SecretEdit* edit() { return m_edit; }

protected:
    static constexpr int kSignButton = 1;
    static constexpr int kCancelButton = 2;

    /// "openmode" or "epaymode": the end of this dialog's trace texts.
    virtual const char* modeText() const = 0;
    virtual void cardInserted() = 0;
    virtual void cardRemoved() = 0;
    virtual void retry() = 0;
    /// Every button and the PIN edit disabled.
    virtual void showAllDisabled()
    {
        buttonDisable(kSignButton);
        buttonDisable(kCancelButton);
        m_edit->setEnabled(false);
    }
    /// The PIN was verified on the card (the connection is in the request): the dialog closes
    /// through the post-processing timer.
    virtual void pinVerified()
    {
        m_closing = true;
        showAllDisabled();
        startTimer(4, 500);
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

    void setPinField(int state)
    {
        m_pictures.pinFieldColour = PinFieldColour(state);
        m_pictures.pinFieldNotWhite = m_pictures.pinFieldColour != 0x00FFFFFF;
        QPalette pal = m_edit->palette();
        pal.setColor(QPalette::Base, ColourOf(m_pictures.pinFieldColour));
        pal.setColor(QPalette::Window, ColourOf(m_pictures.pinFieldColour));
        m_edit->setPalette(pal);
        m_edit->setAutoFillBackground(true);
        SetPinFrameState(m_editId, state, m_pictures);
    }

    void refuseAndEject()
    {
        showAllDisabled();
        m_refusedReader = true;
        startTimer(4, 500);
    }

    void closeEvent(QCloseEvent* e) override
    {
        // closing the window deletes the timers and does not end the dialog
        deleteAllTimers();
        e->ignore();
    }
    void reject() override {}

    /// The request's contract type for the branding: none or "UNDEFINED" takes that of a card
    /// already in a reader, else stays "UNDEFINED". The presence thread's help pages use it.
    const std::string& settleContractType()
    {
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
        return m_request.contractType;
    }

    static HWND hwndOf(QWidget* w) { return ui::hwndOf(w); }

    /// After the card's removal: the end when the dialog waited for it, else a new wait for a
    /// card. False when the dialog ends.
    bool waitAgainAfterRemoval()
    {
        keyboardDefault = kSignButton;
        if (m_request.ejectWait != 0) {
            finish(m_request.result);
            return false;
        }
        if (!startPresence()) {
            finish(IDCANCEL);
            return false;
        }
        m_frame = 1;
        return true;
    }

    /// The sign button: the typed PIN (6 to 8 characters) verified on the card in the request's
    /// reader. The PIN is read into a buffer wiped at once and the edit is emptied.
    void signClicked()
    {
        TraceInfo("Sign button actioned");
        buttonDisable(kSignButton);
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
            buttonDisable(kSignButton);
            if (m_request.postProcess != nullptr && m_request.postProcess->ejectAfterUse == 0) {
                buttonDisable(kCancelButton);
            }
            pinVerified();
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
        TraceError((std::string("DisplayPINVerifyOtherError in ") + modeText()).c_str());
        if (!Services().HelpPagesSuppressed(m_provider)) {
            ShowPinVerificationError(hwndOf(this), waitLimit() * 1000);
        }
        finish(IDCANCEL);
    }

    /// Starts PINPadThread on the card in `reader` (dialog kind 71 for the PIN dialog, 72 for the
    /// payment dialog).
    void startPinPad(const std::string& reader, bool pinChange, int dialogKind)
    {
        PinPadJob& job = Job();
        job.link = m_link;
        job.reader = reader;
        job.pad = m_pad;
        job.pinChange = pinChange;
        job.provider = m_provider;
        job.dialogKind = dialogKind;
        job.stop = 0;
        job.generation = 0;
        HANDLE t = CreateThread(nullptr, 0, PINPadThread, nullptr, 0, nullptr);
        if (t == nullptr) {
            TraceFailedCall("CreateThread(PINpadThread)", GetLastError());
        } else {
            CloseHandle(t);
        }
    }

    /// The start of every showing: the first animation frame, no result yet, the PIN-pad job
    /// taken over and the reader kind asked anew.
    void beginShowing(int dialogKind, const char* waitText)
    {
        m_frame = 1;
        m_request.result = 0;
        m_request.ejectWait = 0;
        takePinPadJob(dialogKind, waitText);
        m_refusedReader = false;
        m_pinPadMode = Services().IsZuz8201Present();
    }

    /// Before the dialog shows: the PIN-pad thread of an earlier dialog has ended, and the job is
    /// this dialog's.
    void takePinPadJob(int dialogKind, const char* waitText)
    {
        while (Job().running.load() != 0) {
            Sleep(100);
            TraceInfo(waitText);
        }
        m_dialogKind = dialogKind;
        Job().abandon(); // a connection an earlier dialog never took
        Job().link = m_link;
        Job().stop = 0;
        Job().dialogKind = dialogKind;
        Job().generation = 0;
    }

    /// The PIN-pad thread's result. In the PIN dialog a rejected entry may also come as 10; the
    /// payment dialog (kind 72) counts 10 among the failures.
    void pinPadResult(DWORD result)
    {
        if (m_cancelled || m_finished) {
            // Cancel came first: a verified PIN on its way is not used, its connection let go of.
            Job().abandon();
            return;
        }
        if (m_request.mode == 1) {
            CloseNewPinWindow();
        }
        stopPresence();
        m_frame = 1;
        const bool rejected = result == 4 || (result == 10 && m_dialogKind == 71);
        if (rejected) {
            result = 4;
        } else if (result == 10) {
            result = 99;
        }
        if (result != 2) {
            m_unusableSinceMs = 0; // the card answered the PIN entry
        }
        switch (result) {
        case 0:
            m_request.connection = Job().take();
            m_request.firmware = m_pad.firmware;
            m_request.serial = m_pad.serial;
            m_closing = true;
            setControlBitmap(m_padPictureId, Branding().pictures[Slot::PadCardInside]);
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
            if (cardUnusable()) {
                m_link->post(CardRemoved, 0, m_generation);
            }
            break;
        case 4:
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
                ShowPinReplacementError(hwndOf(this), waitLimit() * 1000);
            } else {
                TraceError((std::string("DisplayPINVerifyOtherError for pinpad in ") + modeText()).c_str());
                if (!Services().HelpPagesSuppressed(m_provider)) {
                    ShowPinVerificationError(hwndOf(this), waitLimit() * 1000);
                }
            }
            finish(IDCANCEL);
            break;
        }
    }

    /// A card in the reader that could not be used (its data not read, no connection to it): it
    /// is tried again, but only until the dialog's time limit has passed since the first such
    /// failure; then the dialog ends as failed rather than wait on a card nothing will change.
    /// False when the dialog ends.
    bool cardUnusable()
    {
        const ULONGLONG now = GetTickCount64();
        if (m_unusableSinceMs == 0) {
            m_unusableSinceMs = now;
        } else if (now - m_unusableSinceMs > static_cast<ULONGLONG>(waitLimit()) * 1000) {
            TraceError("The card in the reader could not be used within the time limit");
            finish(IDCANCEL);
            return false;
        }
        return true;
    }

    /// A payment (the payment dialog, or post-processing of kind 4) follows the set's payment flags, anything else its
    /// signing flags. `exact`: the flag must be 1 (setting the record's flag), else non-zero.
    bool isPayment() const
    {
        return m_dialogKind == 72 || (m_request.postProcess != nullptr && m_request.postProcess->kind == 4);
    }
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
        // A refused reader never ends as a verified PIN: the card is taken out first, then the
        // dialog ends as cancelled, whatever the record asked.
        if (!m_refusedReader && (pp == nullptr || pp->ejectAfterUse == 0)) {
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
    int m_editId;
    int m_dialogKind = 71; // of the PIN-pad job: 71 PIN dialog, 72 payment dialog
    SecretEdit* m_edit = nullptr;
    bool m_closing = false;
    bool m_cancelled = false; // the cancel button was pressed
    bool m_refusedReader = false;
    bool m_waitCursor = false;
    bool m_isPinPadReader = false;
    bool m_hasParams = false;
    bool m_rereading = false;           // the retry timer reads an unreadable card again
    ULONGLONG m_unusableSinceMs = 0;    // first failure to use the card in the reader (0: none)
    SecureParams m_params;
    PinPadReader m_pad;
};

} // namespace zorvak::dialogs::detail
