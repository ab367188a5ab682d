// The payment confirmation dialog.
#include "zorvak/dialogs/payment_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QShowEvent>
#include <QScrollBar>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/env.h"
#include "win/files.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/handle.h"
#include "win/module.h"
#include "win/test_switch.h"
#include "win/thread.h"
#include "win/winuser.h"
#include "card_dialog.h"
#include "win/resources.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {
namespace {

using detail::Job;
using detail::PinDialogBase;

// The numbers run from 1 to 7 without gaps: moveKeyboardDefault steps through them by arithmetic
// and normalId, highId and disabledId derive control ids from them. Their order is also the order
// in which Tab visits the buttons.
enum EpButton : int { kSign = 1, kCancel = 2, kCertificate = 3, kDetails = 4, kPrevious = 5, kNext = 6, kHelp = 7 };
// Must equal the highest EpButton number, since it is the modulus in moveKeyboardDefault.
constexpr int kButtonCount = 7;

// Controls of the large family's buttons: normal, highlighted, disabled.
constexpr int kControlBase = 2100;
// Each button owns three consecutive ids: kSign gets 2103, 2104 and 2105, kHelp gets 2121, 2122
// and 2123. The range lies above the ids in EpControl, so the two sets share one control map
// without clashing.
int normalId(int number) { return kControlBase + number * 3; }
int highId(int number) { return kControlBase + number * 3 + 1; }
int disabledId(int number) { return kControlBase + number * 3 + 2; }

// The PIN row and the card pictures of the large family.
enum EpControl : int {
    kCaption = 1026,
    kOwnLogo = 1027,
    kCardPicture = 1028,
    kReaderPicture = 1029,
    kAnimation = 1030,
    kEdit = 1004,
    kPinLabel = 1021,
    kFrameTop = 1060,
    kFrameLeft = 1061,
    kFrameRight = 1062,
    kFrameBottom = 1063,
    kBandEdge = 1070,
    kCorner = 1071,
    kEditionLogo = 1088,
    kPadPicture = 1091,
    kPadHint = 1093,
};
// The four pieces of the frame around the PIN edit; showPinRow shows or hides them together.
constexpr int kFrame[4] = {kFrameLeft, kFrameTop, kFrameRight, kFrameBottom};

// Height in pixels of the part of a payment picture that is on screen at once; goTo makes a
// picture scroll only when it is taller than this.
constexpr int kPictureHeight = 313;

// Position, size and the three branding pictures of one button. The constructor places the
// controls from it and loadBrandingOf fills them.
struct ButtonPlace {
    int number, x, y, w, h;
    Slot normal, high, disabled;
};
// Help has no disabled look: its third slot repeats the normal picture, and the constructor gives
// addButton 0 as its disabled control.
constexpr ButtonPlace kButtonPlaces[] = {
    {kSign, 401, 435, 67, 27, Slot::SignButton, Slot::SignButtonHighlighted, Slot::SignButtonDisabled},
    {kCancel, 480, 435, 27, 27, Slot::CancelButton, Slot::CancelButtonHighlighted, Slot::CancelButtonDisabled},
    {kCertificate, 550, 435, 27, 27, Slot::CertificateButton, Slot::CertificateButtonHighlighted,
     Slot::CertificateButtonDisabled},
    {kDetails, 402, 388, 67, 27, Slot::DetailsButton, Slot::DetailsButtonHighlighted, Slot::DetailsButtonDisabled},
    {kPrevious, 480, 388, 27, 27, Slot::PreviousButton, Slot::PreviousButtonHighlighted,
     Slot::PreviousButtonDisabled},
    {kNext, 550, 388, 27, 27, Slot::NextButton, Slot::NextButtonHighlighted, Slot::NextButtonDisabled},
    {kHelp, 520, 28, 46, 38, Slot::HelpButton, Slot::HelpButtonHighlighted, Slot::HelpButton},
};

// Dialog that shows the payments page by page and takes the PIN once a card has passed the reader
// checks. The base class reports card events through cardInserted and cardRemoved; goTo and
// cardInserted both may open the PIN entry, whichever happens last. In see-all mode the entry
// needs two things, a checked card and the last page reached; otherwise the checked card is
// enough.
class PaymentDialog final : public PinDialogBase {
public:
    // Keeps a reference to pages, which must outlive the dialog. The parameter set is copied,
    // because cardInserted may replace it with one fetched for the card.
    PaymentDialog(AuthDialogRequest& request, PaymentPages& pages)
        : PinDialogBase(request, 606, 497, kEdit), m_pages(pages)
    {
        setObjectName("Auth_DlgBox_EP");
        setWindowTitle("Auth_DlgBox_EP");
        m_provider = request.provider;
        m_readerFilter = request.readerFilter;
        m_hasReaderFilter = request.hasReaderFilter;
        m_padPictureId = kPadPicture;
        m_hasParams = pages.hasParameters;
        m_params = pages.parameters;
        // These two bitmaps belong to the dialog and are deleted in the destructor, unlike the
        // branding pictures, which the controls only borrow.
        m_ownLogo = LoadBitmapA(DialogModule(), MAKEINTRESOURCEA(136));
        m_ownCaption = LoadBitmapA(DialogModule(), MAKEINTRESOURCEA(135));
        for (const ButtonPlace& p : kButtonPlaces) {
            // The three states of a button sit at the same point, so changing state means showing
            // one control and hiding the other two.
            for (int id : {normalId(p.number), highId(p.number), disabledId(p.number)})
                addControl(id, p.x, p.y);
            addButton({p.number, p.x, p.y, normalId(p.number), highId(p.number),
                       p.number == kHelp ? 0 : disabledId(p.number), p.w, p.h});
        }
        const std::pair<int, QPoint> pictures[] = {
            {kOwnLogo, {44, 20}},       {kCaption, {56, 3}},      {kEditionLogo, {42, 2}},
            {kCardPicture, {45, 403}},  {kReaderPicture, {92, 403}}, {kAnimation, {0, 426}},
            {kBandEdge, {93, 439}},     {kPadPicture, {270, 395}}, {kPadHint, {128, 434}},
            {kPinLabel, {164, 440}},    {kFrameLeft, {221, 436}}, {kFrameTop, {233, 436}},
            {kFrameRight, {369, 436}},  {kFrameBottom, {233, 458}}, {kCorner, {578, 470}},
        };
        for (const auto& [id, at] : pictures)
            addControl(id, at.x(), at.y());
        // Everything starts hidden; init, loadBrandingOf and the button calls then show what the
        // current mode needs.
        for (auto& [id, c] : m_controls)
            c->hide();
        // The edit holds the focus while a PIN is typed, so it gets the dialog's own handlers for
        // Return and for moving the default button.
        m_edit = detail::makePinEdit(this, [this] { keyboardReturn(); }, [this] { moveKeyboardDefault(); });
        m_edit->setObjectName("control1004");
        m_edit->setGeometry(233, 439, 137, 20);
        m_scroll = new QScrollBar(Qt::Vertical, this);
        m_scroll->setObjectName("control1089");
        m_scroll->setGeometry(541, 74, 15, 315);
        // Scrolling only stores the offset and asks for a repaint; paintEvent passes it on to the
        // drawing.
        connect(m_scroll, &QScrollBar::valueChanged, this, [this](int v) {
            m_scrollPosition = v;
            update();
        });
        // Comes last because init uses the controls, the edit and the scroll bar. The class is
        // final, so virtual calls made from here already reach the overrides below.
        init();
    }
    // The order matters: messages are cut off first, then the timers and the presence thread end,
    // and only then do the bitmaps go, so nothing still running can reach a half-destroyed dialog.
    ~PaymentDialog() override
    {
        m_link->detach(); // messages of the threads and timers are dropped from now on
        deleteAllTimers(); // waits for a post-processing tick that is running
        joinPresence();
        if (m_ownLogo != nullptr)
            DeleteObject(m_ownLogo);
        if (m_ownCaption != nullptr)
            DeleteObject(m_ownCaption);
    }

    int page() const { return m_page; }

protected:
    const char* timerFailureText() const override { return "AuthDlgProc::CreateTimerQueueTimer rc="; }
    const char* modeText() const override { return "epaymode"; }

    void paintEvent(QPaintEvent* event) override
    {
        (void)event;
        // Brings the highlighted button in line with keyboardDefault before drawing.
        applyKeyboardDefault();
        QPainter painter(this);
        // An empty m_pixels, left by a picture that could not be decoded, is passed as null, so
        // the frame is still drawn without a payment picture.
        PaintChromeEP(painter, rect(), Branding().colours, m_pixels.empty() ? nullptr : &m_pixels, m_width, m_height,
                      m_scrollPosition, m_page, static_cast<int>(m_pages.pages.size()));
    }
    void showEvent(QShowEvent* event) override
    {
        SkinnedDialog::showEvent(event);
        bringToForeground();
    }
    // Return and Tab drive the dialog's own default button instead of Qt's. Escape is swallowed,
    // so it cannot bypass the eject handling in cancelClicked.
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            keyboardReturn();
            return;
        }
        if (e->key() == Qt::Key_Tab) {
            moveKeyboardDefault();
            return;
        }
        if (e->key() == Qt::Key_Escape)
            return; // the dialog has its own cancel button
        SkinnedDialog::keyPressEvent(e);
    }
    // Qt calls this for Tab and Shift+Tab. Returning true tells it that the key is handled, so the
    // focus stays where it is; the direction is ignored and both keys move the default forward.
    bool focusNextPrevChild(bool) override
    {
        moveKeyboardDefault();
        return true;
    }

    // Common path for clicks and for Return, which arrives through keyboardReturn. The conditions
    // are tested again here rather than relying on how a button looks.
    void buttonClicked(int number) override
    {
        if (m_closing)
            return;
        switch (number) {
        case kSign:
            // The edit is enabled only while a PIN may be typed, so this also blocks signing
            // before the card is checked or the last payment seen.
            if (m_edit->isEnabled())
                signClicked();
            break;
        case kCancel:
            cancelClicked();
            break;
        case kCertificate:
            ViewCertificate(m_pages);
            break;
        case kDetails:
            // Pages count from 1 and the vector from 0. Page 0 has no entry in the vector, so
            // m_page >= 1 must be tested before the index is used.
            if (m_cardChecked && m_page >= 1 && !m_pages.pages[m_page - 1].detailsAddress.empty())
                Services().OpenAddress(m_pages.pages[m_page - 1].detailsAddress);
            break;
        case kPrevious:
            if (m_page > 1)
                goTo(m_page - 1);
            break;
        case kNext:
            // With three payments, Next works on pages 1 and 2 and stops on 3. Page 0 may be left
            // this way only in see-all mode.
            if (m_page < static_cast<int>(m_pages.pages.size()) && (m_page >= 1 || m_seeAll))
                goTo(m_page + 1);
            break;
        case kHelp:
            Services().OpenHelp("EPaymentModeOnLineHelp", m_cardContractType.c_str());
            break;
        default:
            break;
        }
    }

private:
    // A button showing its disabled picture does not count as shown, so the keyboard passes over
    // disabled and hidden buttons alike.
    bool buttonShown(int number) { return controlVisible(normalId(number)) || controlVisible(highId(number)); }

    void keyboardReturn()
    {
        // The default may have been disabled since it was chosen, so it is checked again before it
        // acts.
        if (!m_closing && buttonShown(keyboardDefault))
            buttonClicked(keyboardDefault);
    }

    /// The keyboard default moves to the next visible button (after the last comes the first).
    void moveKeyboardDefault()
    {
        if (m_closing)
            return;
        for (int step = 1; step <= kButtonCount; ++step) {
            // Shifts to a zero-based number, wraps and shifts back: from 3 the first step gives 3
            // % 7 + 1 = 4, from 7 it gives 7 % 7 + 1 = 1. The seventh step returns to the start,
            // so a sole visible button keeps the default.
            const int next = (keyboardDefault - 1 + step) % kButtonCount + 1;
            if (buttonShown(next)) {
                keyboardDefault = next;
                break;
            }
        }
        applyKeyboardDefault();
        update();
    }

    /// Raised and activated: the user confirms payments that another program asked for.
    void bringToForeground()
    {
        // A minimized window is left alone, so a card that comes during init's minimized start
        // does not bring the dialog up early.
        if (!isMinimized()) {
            raise();
            activateWindow();
        }
    }

    /// The branding of a contract type (large family) and its pictures in the controls.
    void loadBrandingOf(const std::string& contractType)
    {
        // Must run before the pictures are read: Branding() is shared state that this call
        // replaces for the given contract type.
        LoadBranding(DialogModule(), contractType.c_str(), 1, m_provider);
        const BrandingPictures& p = Branding().pictures;
        for (const ButtonPlace& b : kButtonPlaces) {
            setControlBitmap(normalId(b.number), p[b.normal]);
            setControlBitmap(highId(b.number), p[b.high]);
            setControlBitmap(disabledId(b.number), p[b.disabled]);
        }
        // Without a contract type the dialog's own logo and caption stand where the edition logo
        // would be; the two are never shown together.
        const bool noContract = Branding().noContractType != 0;
        setControlBitmap(kOwnLogo, m_ownLogo);
        setControlBitmap(kCaption, m_ownCaption);
        showControl(kOwnLogo, noContract);
        showControl(kCaption, noContract);
        setControlBitmap(kEditionLogo, p[Slot::EditionLogo]);
        showControl(kEditionLogo, !noContract && p[Slot::EditionLogo] != nullptr);
        setControlBitmap(kCardPicture, p[Slot::CardPicture]);
        setControlBitmap(kReaderPicture, p[Slot::ReaderPicture]);
        setControlBitmap(kBandEdge, p[Slot::BandEdgePicture]);
        setControlBitmap(kPadHint, p[Slot::PadHintPicture]);
        setControlBitmap(kPinLabel, p[Slot::PinLabelPicture]);
        setControlBitmap(kCorner, p[Slot::CornerPicture]);
        showControl(kCorner, true);
        SetPinFrameState(kEdit, PinSameAgain, m_pictures);
        update();
    }

    /// The PIN row of a plain reader (label, frame, edit, card and reader pictures) or the
    /// PIN-pad picture in its place.
    void showPinRow(bool pad)
    {
        // The two layouts exclude each other, so each call sets both halves. kPadHint is not
        // touched here; callers switch it themselves.
        showControl(kPadPicture, pad);
        showControl(kBandEdge, pad && m_pinPadMode);
        for (int id : {kPinLabel, kCardPicture, kReaderPicture, kAnimation})
            showControl(id, !pad);
        for (int id : kFrame)
            showControl(id, !pad);
        m_edit->setVisible(!pad);
    }

    // First state of the dialog: branding, first page, PIN entry locked, and the watch for a card
    // running. The card watch starts last, when the controls it changes are set up.
    void init()
    {
        beginShowing(72, "wait for end of Pinpad thread in init epay");
        m_cardContractType = settleContractType();
        loadBrandingOf(m_cardContractType);
        // The window starts minimized and comes back after 2.5 seconds. With this as the timer's
        // context, Qt drops the call if the dialog is gone by then.
        if (IsBrowserIE()) {
            setWindowState(Qt::WindowMinimized);
            QTimer::singleShot(2500, this, [this] {
                setWindowState(Qt::WindowNoState);
                raise();
                activateWindow();
            });
        }
        showControl(kPadHint, false);
        if (m_pinPadMode)
            setControlBitmap(kPadPicture, Branding().pictures[Slot::PadCardInside]);
        else
            setControlBitmap(kAnimation, Branding().pictures[Slot::InsertStill]);
        keyboardDefault = kSign;
        showPinRow(m_pinPadMode);
        if (m_pinPadMode)
            buttonHide(kSign);
        else
            buttonDisable(kSign);
        // Only a parameter set that the caller found asks to see every payment first.
        m_seeAll = !m_pages.seeAllPicture.empty();
        // No card is checked yet, so even a single payment, which counts as seen at once, does not
        // open the PIN entry here.
        goTo(m_seeAll ? 0 : 1);
        m_edit->setEnabled(false);
        setPinField(PinGrey);
        buttonEnable(kCancel);
        buttonEnable(kCertificate);
        buttonEnable(kHelp);
        startPresence();
        // Timer 1 belongs to the wait for a card: cardInserted deletes it and cardRemoved starts
        // it again.
        startTimer(1, 350);
    }

    // Shows a page from 0 to the number of payments. Callers keep to that range and use 0 only in
    // see-all mode, because the number is used as an index without a further check.
    void goTo(int page)
    {
        const int count = static_cast<int>(m_pages.pages.size());
        m_page = page;
        if (page <= 1)
            buttonDisable(kPrevious);
        else
            buttonEnable(kPrevious);
        if (page >= count)
            buttonDisable(kNext);
        else
            buttonEnable(kNext);
        // Moves the default off a button that has just been disabled: arriving at page 3 of 3 with
        // Next as default makes Previous the default, and back on page 1 the reverse happens.
        if (page <= 1 && keyboardDefault == kPrevious)
            keyboardDefault = kNext;
        if (page >= count && keyboardDefault == kNext)
            keyboardDefault = kPrevious;
        if (page >= count) {
            // Every payment was on screen; this holds for the rest of the dialog's run.
            m_seenAll = true;
            // The card was checked before the last page was reached, so the entry opens now.
            // m_entryOpen keeps a later return to the last page from starting the entry a second
            // time.
            if (m_seeAll && m_cardChecked && !m_entryOpen)
                openPinEntry();
        }
        // Page 0 is the parameter set's own picture (see-all mode only).
        m_pixels.clear();
        m_width = m_height = 0;
        const std::vector<BYTE>& jpeg = page == 0 ? m_pages.seeAllPicture : m_pages.pages[page - 1].jpeg;
        // A failed decode leaves m_pixels empty, which switches off scrolling below and drawing of
        // the picture in paintEvent.
        if (!DecodeJpegToRgb(jpeg.data(), jpeg.size(), m_pixels, m_width, m_height))
            m_pixels.clear();
        // Scrolling: tall pictures scroll in steps of a fiftieth of their height.
        m_scrollPosition = 0;
        const bool tall = !m_pixels.empty() && m_height > kPictureHeight;
        // Without blocking, changing range and value would run the valueChanged handler in the
        // middle of the set-up; m_scrollPosition has already been reset by hand.
        m_scroll->blockSignals(true);
        m_scroll->setEnabled(tall);
        // A picture 500 high gets the range 0 to 500 - 313 - 1 = 186, with steps of 10 and page
        // steps of 100. For pictures under 50 high, max keeps the step from becoming 0.
        m_scroll->setRange(0, tall ? m_height - kPictureHeight - 1 : 0);
        m_scroll->setSingleStep(std::max(1, m_height / 50));
        m_scroll->setPageStep(10 * std::max(1, m_height / 50));
        m_scroll->setValue(0);
        m_scroll->blockSignals(false);
        m_scroll->show();
        // Paging with the mouse may take the focus from the edit; this lets the user go on typing
        // the PIN.
        if (m_cardChecked && m_edit->isEnabled())
            m_edit->setFocus();
        showDetails();
        applyKeyboardDefault();
        update();
    }

    /// Details of a payment page with an address, once a card was checked.
    void showDetails()
    {
        // Same condition as the kDetails case in buttonClicked; change both together.
        if (m_cardChecked && m_page >= 1 && !m_pages.pages[m_page - 1].detailsAddress.empty())
            buttonEnable(kDetails);
        else
            buttonDisable(kDetails);
    }

    /// The PIN entry: the PIN-pad thread on a PIN-pad reader, the PIN edit on a plain one.
    void openPinEntry()
    {
        // Set before anything else, so that goTo sees the entry as open. Expects a checked card,
        // with m_request.readerName and m_isPinPadReader already set by cardInserted.
        m_entryOpen = true;
        if (m_isPinPadReader) {
            // The PIN is typed on the reader, so the sign button and the edit have no part here;
            // the thread started below brings the result.
            buttonHide(kSign);
            m_edit->setEnabled(false);
            buttonDisable(kDetails);
            showPinRow(true);
            setControlBitmap(kPadPicture, Branding().pictures[Slot::PadFinger]);
            showControl(kPadHint, true);
            startPinPad(m_request.readerName, false, 72);
        } else {
            m_edit->setEnabled(true);
            setPinField(PinNormal);
            m_edit->setFocus();
            buttonEnable(kSign);
        }
        applyKeyboardDefault();
        update();
    }

    // Locks the dialog while it waits for the card to be taken out. Help stays usable.
    void showAllDisabled() override
    {
        if (buttonShown(kSign) || controlVisible(disabledId(kSign)))
            buttonDisable(kSign); // a hidden sign button (PIN pad) stays hidden
        for (int b : {kCancel, kCertificate, kDetails, kPrevious, kNext})
            buttonDisable(b);
        m_edit->setEnabled(false);
    }

    // Takes a card through its steps in a fixed order: branding, kind of reader, parameter set,
    // page, reader checks, PIN entry. A failing step ends or refuses before m_cardChecked is set,
    // so an unchecked card never opens the entry.
    void cardInserted() override
    {
        // The dialog is waiting for a card to leave; starting the checks again would undo that.
        if (m_request.ejectWait != 0) {
            TraceInfo("card insertion received when waiting for an eject card epaynmode");
            return;
        }
        m_frame = -1;
        deleteTimer(1);
        TraceInfo("ZOR_KillTimer INSERT_CARD_TIMER");
        m_cardIn = true;
        const std::string reader = foundReader();
        InsertedCard card;
        // A failed read may leave the record partly filled, so it is replaced by an empty one,
        // which then gets the contract type UNDEFINED.
        if (Services().ReadInsertedCard(reader, card) != 0)
            card = InsertedCard{}; // not an error here: the card is checked again when it signs
        if (card.contractType.empty())
            card.contractType = "UNDEFINED";
        TraceCritical(("Card id (ePayment)is " + card.cardId).c_str());

        loadBrandingOf(card.contractType);
        setPinField(PinNormal);
        m_cardContractType = card.contractType;
        m_request.readerName = reader;
        bringToForeground();

        // Also fills m_pad, whose firmware the reader check below needs.
        m_isPinPadReader = Services().LookupReaderInfo(reader, m_pad) == 1;
        if (m_isPinPadReader) {
            TraceInfo("pinpad force image carte inserted");
            setControlBitmap(kPadPicture, Branding().pictures[Slot::PadCardInside]);
        } else {
            setControlBitmap(kAnimation, Branding().pictures[Slot::InsertStill]);
        }

        DialogPostProcess* pp = m_request.postProcess;
        // Fetched at most once per dialog: m_hasParams stays set after the card is removed, so a
        // later card uses the same set. A set supplied by the caller skips this altogether.
        if (!m_hasParams) {
            std::string url;
            SecureParams params;
            const std::vector<BYTE> noCa;
            if (Services().GetSecureParams(card, pp != nullptr ? pp->caCertificate : noCa, reader, m_pad, params,
                                           url) != 0) {
                // A returned address is opened in place of the error message; either way the
                // dialog ends.
                if (!url.empty()) {
                    TraceError(url.c_str());
                    Services().OpenAddress(url);
                } else {
                    TraceError("Config Error!");
                    Services().ShowErrorKey("ConfigError", m_cardContractType.c_str(), m_provider);
                }
                finish(IDCANCEL);
                return;
            }
            m_hasParams = true;
            m_params = params;
            // The flag is only ever raised here, never cleared, and it needs all three conditions.
            // It later makes cancelClicked wait for the card to be taken out.
            if (GetModuleHandleA("QEL_Module.dll") == nullptr && pp != nullptr && ejectAsked(params, 1))
                pp->ejectAfterUse = 1;
        }

        // A card that comes before every payment was seen starts the pages over.
        if (m_seeAll && !m_seenAll)
            goTo(0);
        else if (!m_seeAll && m_page == 0)
            goTo(1);

        // A PIN-pad reader is checked against the list even when the set does not ask for it; a
        // plain reader only when it does.
        if (m_params.isCheckAllowedReaders == 1 || m_isPinPadReader) {
            if (!IsReaderAllowed(m_params.allowedCardReaders, m_params.hasAllowedCardReaders, reader, m_pad.firmware)) {
                TraceError("Not an Zorvak Reader!");
                Services().ShowErrorKey("NoZorvakReader", m_cardContractType.c_str(), m_provider);
                refuseOrEnd(ejectAsked(m_params, 0));
                return;
            }
        }
        // Either the parameter set or the mode the dialog started in can demand a PIN pad.
        if ((m_params.pinPadRequired == 1 || m_pinPadMode) && !m_isPinPadReader) {
            TraceError("A PinPad Reader is needed!");
            Services().ShowErrorKey("NoPinpad", m_cardContractType.c_str(), m_provider);
            // The reader is known to be a plain one at this point, so the set's flag for plain
            // readers decides.
            refuseOrEnd(m_params.ejectAfterPaymentPlainReader != 0);
            return;
        }

        // Set only after both reader checks. With three payments in see-all mode, the entry then
        // waits until goTo(3); if all were seen with an earlier card, it opens here at once.
        m_cardChecked = true;
        showDetails();
        if (m_seeAll && !m_seenAll)
            m_edit->setEnabled(false); // the entry opens on the last payment
        else
            openPinEntry();
        applyKeyboardDefault();
        update();
    }

    /// A reader refused: taken out first when the set asks for it, else the end.
    void refuseOrEnd(bool eject)
    {
        // The hint asks for a PIN at the reader, which no longer applies whichever way this ends.
        showControl(kPadHint, false);
        if (eject)
            refuseAndEject();
        else
            finish(IDCANCEL);
    }

    // Undoes what belonged to the card, while m_seenAll and the parameter set survive, so the next
    // card does not force the user through the pages again.
    void cardRemoved() override
    {
        TraceInfo("message IDCANCEL  unexpectedly removed received");
        m_cardIn = false;
        m_cardChecked = false;
        m_entryOpen = false;
        buttonDisable(kDetails);
        showControl(kPadHint, false);
        if (m_pinPadMode) {
            buttonEnable(kCancel);
            setControlBitmap(kPadPicture, Branding().pictures[Slot::PadCardInside]);
        } else {
            // The card may have been in a PIN-pad reader, for which openPinEntry swapped the row;
            // this brings the plain one back.
            showPinRow(false);
            buttonDisable(kSign);
            m_edit->setEnabled(false);
            setPinField(PinGrey);
        }
        // When the base class does not wait for another card, the insertion timer must stay off.
        if (!waitAgainAfterRemoval())
            return;
        // The branding of the removed card gives way to that of the requested contract type.
        loadBrandingOf(m_request.contractType);
        m_cardContractType = m_request.contractType;
        TraceInfo("restarting the  INSERT_CARD_TIMER");
        startTimer(1, 350);
        applyKeyboardDefault();
        update();
    }

    // Prepares another attempt. Without a presence thread a removed card would go unnoticed, so
    // the dialog ends if none can be started.
    void retry() override
    {
        if (!m_pinPadMode)
            setPinField(PinNormal);
        deleteTimer(3);
        if (!startPresence())
            finish(IDCANCEL);
    }

    void cancelClicked()
    {
        // A PIN-pad thread at work is told to stop, whether or not a ZUZ8201 is attached; a
        // verified connection it handed over meanwhile is let go of.
        m_cancelled = true;
        Job().abandon();
        TraceInfo("Cancel epay called");
        buttonDisable(kCancel);
        if (m_pinPadMode)
            showControl(kPadHint, false);
        else
            buttonDisable(kSign);
        DialogPostProcess* pp = m_request.postProcess;
        if (pp != nullptr && pp->ejectAfterUse != 0) {
            // IDOK stands for cancelled in this dialog: InquirePIN_EP_Sec turns it into answer 1,
            // while 0 means success.
            m_request.result = IDOK;
            m_request.ejectWait = 1;
            // With no card in there is nothing to wait for, and the dialog ends at once below.
            if (m_cardIn) {
                // The dialog ends once the card is out: the presence thread reports it.
                showAllDisabled();
                deleteTimer(3);
                startTimer(5, 250);
                // A running watch is kept. If there is none and none can be started, no removal
                // would ever be reported, so the dialog ends right away.
                if (!m_watch && !startPresence())
                    finish(IDOK);
                if (m_pinPadMode)
                    TraceInfo("Token epay released");
                return;
            }
        }
        stopPresence();
        finish(IDOK);
        if (m_pinPadMode)
            TraceInfo("Token epay released");
    }

    // Owned by the caller; ViewCertificate also records the path of its temporary file in it.
    PaymentPages& m_pages;
    std::string m_cardContractType; // of the card in, for the help pages
    QScrollBar* m_scroll = nullptr;
    // Counts from 1; 0 is the see-all picture, which is not part of m_pages.pages.
    int m_page = 1;
    bool m_seeAll = false;
    bool m_seenAll = false;
    bool m_cardIn = false;      // a card was reported and not removed since
    bool m_cardChecked = false; // ... and it passed the reader checks
    // The entry was opened for the present card; cardRemoved clears it.
    bool m_entryOpen = false;
    // Decoded picture of the current page, empty when there is none to draw.
    std::vector<BYTE> m_pixels;
    int m_width = 0;
    int m_height = 0;
    int m_scrollPosition = 0;
};

// Folder for the temporary certificate file, read from the registry, with a single backslash as
// the fallback. The result ends in a separator, so C:\\Logs comes back as C:\\Logs\\.
std::string logFolder()
{
    char folder[261] = {};
    // One byte is held back and the buffer starts zeroed, so the text stays terminated even when
    // the stored value has no final zero.
    DWORD size = sizeof folder - 1;
    HKEY key = nullptr;
    bool read = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        read = RegQueryValueExA(key, "LogDir", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) ==
                   ERROR_SUCCESS &&
               folder[0] != 0;
        RegCloseKey(key);
    }
    // The size reported by the registry can include the final zero; strnlen cuts the text there.
    // Neither branch gives an empty string, which path.back() below relies on.
    std::string path = read ? std::string(folder, strnlen(folder, size)) : std::string("\\");
    if (path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path;
}

} // namespace

// Looks for an event named after this process's id, padded to twelve digits: process 4321 gives
// 000000004321. Only its existence counts, so the handle is closed at once.
bool IsBrowserIE()
{
    char name[32];
    std::snprintf(name, sizeof name, "%012d", static_cast<int>(GetCurrentProcessId()));
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    char line[160];
    if (event != nullptr) {
        std::snprintf(line, sizeof line, "OpenEvent() succeeded for eventName %s. Browser was IE.", name);
        TraceInfo(line);
        CloseHandle(event);
        return true;
    }
    std::snprintf(line, sizeof line,
                  "OpenEvent() failed for eventName %s. Probably browser was not IE. Ret code 0x%08lu", name,
                  static_cast<unsigned long>(GetLastError()));
    TraceInfo(line);
    return false;
}

// Takes the first candidate that exists and may be executed. An empty result means no viewer,
// which ViewCertificate treats as a failed start.
std::string CertificateViewerPath()
{
    // Test builds may name a stand-in viewer; programs users run know only the installed ones.
    if (auto viewer = win::testSwitch("ZORVAK_TEST_CERTIFICATE_VIEWER"))
        return *viewer;
    for (const char* candidate : {"/usr/bin/gcr-viewer", "/usr/bin/xdg-open"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// Writes the certificate to a temporary file and starts a viewer on it without waiting. Once the
// file exists, each failure path deletes it again.
bool ViewCertificate(PaymentPages& pages)
{
    // The file of the previous view goes first, so repeated views through the same pages leave at
    // most one recorded file behind.
    if (!pages.lastViewPath.empty()) {
        DeleteFileA(pages.lastViewPath.c_str());
        pages.lastViewPath.clear();
    }
    const std::string folder = logFolder();
    char path[MAX_PATH + 1] = {};
    // With 0 as the number the call picks an unused name and creates the file, which is why even a
    // failed open below has to delete it.
    if (GetTempFileNameA(folder.c_str(), "zorsccsp", 0, path) == 0) {
        TraceFailedCall("GetTempFileName", GetLastError());
        return false;
    }
    char line[MAX_PATH + 64];
    // The stream and the viewer need the host's form of the path, while DeleteFileA takes the
    // Windows form.
    const std::filesystem::path hostFile = win::hostPath(path);
    {
        std::ofstream out(hostFile, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::snprintf(line, sizeof line, "Failed to create %s", path);
            TraceError(line);
            DeleteFileA(path);
            return false;
        }
        out.write(reinterpret_cast<const char*>(pages.certificate.data()),
                  static_cast<std::streamsize>(pages.certificate.size()));
        out.flush();
        // Read after the flush, so errors in buffered data show up, and before the close, so the
        // message can tell a write failure from a close failure.
        const bool wrote = static_cast<bool>(out);
        out.close();
        if (!wrote || !out) {
            std::snprintf(line, sizeof line, wrote ? "Failed to close %s" : "Failed to write to %s", path);
            TraceError(line);
            DeleteFileA(path);
            return false;
        }
    }
    // The viewer is named by its full path and gets the file as its one argument: no shell and
    // no search of the program path.
    const std::string viewer = CertificateViewerPath();
    // Quotes keep a path with spaces in one piece. The string is not const because CreateProcessA
    // takes a writable command line.
    std::string commandLine = "\"" + viewer + "\" \"" + hostFile.string() + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (viewer.empty() || !CreateProcessA(viewer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &process)) {
        TraceFailedCall("CreateProcess", GetLastError());
        DeleteFileA(path);
        return false;
    }
    // Closing the handles does not end the viewer; it runs on by itself.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    TraceInfo(("CreateProcess called for \"" + commandLine + "\"").c_str());
    // Recorded only after a successful start, so the next view knows which file to delete.
    pages.lastViewPath = path;
    return true;
}

// Runs the dialog and returns 0 when the PIN was accepted, 1 when it was cancelled or timed out,
// and 3 otherwise. Only answer 0 hands over a connection and a reader name.
int InquirePIN_EP_Sec(const char* contractType, const char* readerFilter, PaymentPages& pages,
                      ProviderRecord* provider, DialogPostProcess* postProcess, std::string* readerName,
                      DialogConnection* connection)
{
    TraceInfo("InquirePIN_EP_Sec set hWndMain to 0");
    // The dialog opens on page 1 and would index an empty vector. This early return leaves
    // readerName and connection as they were.
    if (pages.pages.empty())
        return 3;
    AuthDialogRequest request;
    // The separate flag keeps a null argument distinct from an empty string.
    request.hasContractType = contractType != nullptr;
    request.contractType = contractType != nullptr ? contractType : "";
    request.hasReaderFilter = readerFilter != nullptr;
    request.readerFilter = readerFilter != nullptr ? readerFilter : "";
    request.postProcess = postProcess;
    request.provider = provider;
    int result = 0;
    {
        // One dialog at a time: the pictures, the branding and the PIN-pad job are shared between
        // dialogs. The lock is released before the wait for the thread below.
        std::lock_guard lock(detail::dialogLock());
        LoadDialogPictures(DialogModule(), PinDialogPictures());
        // The dialog lives inside the lambda, so its destructor has run before the job is
        // abandoned and the pictures its controls use are freed.
        result = ui::runDialog([&request, &pages] {
            ResetBrandingLoaded();
            PaymentDialog dialog(request, pages);
            return dialog.exec();
        });
        // The PIN-pad thread is done with this dialog: a verified connection it handed over
        // after the dialog had ended is let go of here.
        detail::Job().abandon();
        TraceInfo("Return from dialog box");
        FreeDialogPictures(PinDialogPictures());
    }
    // A PIN-pad thread told to stop ends at its next round; give it that time before the
    // caller goes on (the next dialog waits for it in any case).
    for (int i = 0; i < 20 && detail::Job().running.load() != 0; ++i)
        Sleep(100);
    // The viewer may still read the file of the last view: it stays until the next view.
    UnloadBrandingLibrary();
    // Stays 3 for any result other than IDOK or 0, such as the IDCANCEL of a refused reader.
    int answer = 3;
    if (result == IDOK) {
        TraceError("PIN presentation cancelled by operator or timed out");
        answer = 1;
    } else if (result == 0) {
        if (connection != nullptr)
            *connection = request.connection;
        answer = 0;
    }
    if (answer != 0)
        detail::releaseConnection(request.connection); // a verified connection the caller does not get
    // Cleared on failure, so the caller does not go on with the name of a reader that was refused
    // or cancelled.
    if (readerName != nullptr)
        *readerName = answer == 0 ? request.readerName : std::string();
    return answer;
}

} // namespace zorvak::dialogs
