/*
 * Runs the card activation wizard as a chain of states. ActivationProcess holds the card reader
 * and the current state, and runStates calls process on that state until null is installed; a
 * state names its successor through setState before it returns. The usual path is splash screen,
 * reader and card check, PIN check, first PIN change if still needed, exchange with the service,
 * card removal and a closing message shown by StateError. States drive the window by signals and
 * share the reader, its card and the display texts through ActivationProcess. Their waits pump the
 * event loop, so the window keeps responding meanwhile.
 */
#include "activation_process.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

#include "activation_request.h"
#include "card_reader.h"
#include "chip_card.h"
#include "config_unified.h"
#include "get_cert_configurator.h"
#include "log.h"
#include "main_window.h"

namespace zorvak {

namespace {

// Counts each StateError screen shown, including the ones that carry a success message. It belongs
// to the program run, not to one attempt: a retry does not reset it, which is what lets
// retryOffered stop offering retries.
int s_errorScreens = 0;

// The context is passed by hand because states translate texts that belong to other states, such
// as the title of their successor. Qt looks a text up by context and source text together and
// returns the source text when the pair is unknown, so changing either one loses the translation.
QString tr_(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

// Translation contexts, to be kept equal to the contexts in the translation files; they are lookup
// keys and nothing checks them at build time.
const char* const kCheckConfig = "zorvak::StateCheckConfig";
const char* const kIdentify = "zorvak::StateIdentify";
const char* const kChange = "zorvak::StateChangePassword";
const char* const kVerify = "zorvak::StateVerifyCardInfo";
const char* const kError = "zorvak::StateError";
const char* const kRemove = "zorvak::StateRemoveCard";
const char* const kProcess = "zorvak::ActivationProcess";

// Calls of errorText follow a pattern in this code: a caller with its own message passes it with
// false, a caller without one passes an empty string with true.
QString technicalErrorText()
{
    return ConfigUnified::instance().errorText(
        "000001",
        tr_(kIdentify, "A technical error prevented us from activating your SmartCard.") + "<br>" +
            tr_(kIdentify, "Click the following link for more information."),
        false);
}

// Puts the card session back to its starting point before the wizard returns to the configuration
// check. The reader's context is released, and the connection and system info are replaced by
// default-constructed values so that the next StateIdentify does not start from the old ones.
void clearCardSession(ActivationProcess* process)
{
    process->cardReader()->releaseContext();
    process->cardReader()->card().connection() = CardConnection{};
    process->cardReader()->card().systemInfo() = CardSystemInfo{};
}

} // namespace

// Read access for other source files, since the counter itself has internal linkage.
int errorScreenCount() { return s_errorScreens; }

// ---- StateAbstract --------------------------------------------------------------------------

StateAbstract::StateAbstract(MainWindow* window, const QString& title) : QWidget(window), m_window(window), m_title(title)
{
    // A state is a widget only to be a child of the window. It stays hidden, and what the user
    // sees is drawn by the window in answer to the signals connected below.
    hide();
    auto* w = window;
    // With a direct connection the window's slot runs inside the emit, so a state can rely on the
    // window having been updated by the next statement.
    connect(this, &StateAbstract::showText, w, &MainWindow::showText, Qt::DirectConnection);
    connect(this, &StateAbstract::showHeading, w, &MainWindow::showHeading, Qt::DirectConnection);
    connect(this, &StateAbstract::showAnimation, w, &MainWindow::showAnimation, Qt::DirectConnection);
    connect(this, &StateAbstract::hideAnimation, w, &MainWindow::hideAnimation, Qt::DirectConnection);
    connect(this, &StateAbstract::hideAll, w, &MainWindow::hideAll, Qt::DirectConnection);
    connect(this, &StateAbstract::requestCardImageFromUrl, w, &MainWindow::requestCardImageFromUrl, Qt::DirectConnection);
    connect(this, &StateAbstract::requestBankLogoFromUrl, w, &MainWindow::requestBankLogoFromUrl, Qt::DirectConnection);
    connect(this, &StateAbstract::allowCloseWindow, w, &MainWindow::allowCloseWindow, Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForSplashScreen, w, &MainWindow::setupGuiForSplashScreen, Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForError, w, &MainWindow::setupGuiForError, Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForRemoveCard, w, &MainWindow::setupGuiForRemoveCard, Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForCheckConfiguration, w, &MainWindow::setupGuiForCheckConfiguration,
            Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForIdentify, w, &MainWindow::setupGuiForIdentify, Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForChangePassword, w, &MainWindow::setupGuiForChangePassword,
            Qt::DirectConnection);
    connect(this, &StateAbstract::setupGuiForVerifyCardInfo, w, &MainWindow::setupGuiForVerifyCardInfo,
            Qt::DirectConnection);
    connect(this, &StateAbstract::setBrandingIcon, w, &MainWindow::setBrandingIcon, Qt::DirectConnection);
    // The one connection in the other direction: a close request from the window reaches the state
    // while wait or waitForButtons lets events through.
    connect(w, &MainWindow::userClosedWindow, this, &StateAbstract::handleUserCloseWindow, Qt::DirectConnection);
}

StateAbstract::~StateAbstract() = default;

// Empty defaults for states that do this work elsewhere. StateIdentify, for one, sets up its
// screen inside process, because the layout depends on data it must first read from the card.
void StateAbstract::setupGui(ActivationProcess*) {}
void StateAbstract::next(ActivationProcess*) {}

// Only records the request. The running state goes on until it checks for cancellation itself, so
// each long loop needs such a check after its wait.
void StateAbstract::handleUserCloseWindow() { m_userClosed = true; }

// Pauses a state without freezing the window, by processing events until the time is up. Slots can
// therefore run in the middle of a state's process method, and values they may change have to be
// read again afterwards. With zero or less the loop is not entered and no event is processed.
void StateAbstract::wait(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        // Each round lets events run for at most 100 ms, or for the time left if that is shorter:
        // in wait(250) the limit is 100 at first and 30 once 220 ms have passed.
        const int left = static_cast<int>(milliseconds - timer.elapsed());
        QCoreApplication::processEvents(QEventLoop::AllEvents, std::min(left, 100));
        if (timer.elapsed() < milliseconds) {
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(10, milliseconds - timer.elapsed())));
        }
    }
}

// Builds a Qt resource path, so a picture must exist under the same file name in the folder of
// each branding.
QString StateAbstract::picture(const QString& file) { return ":ui/images/" + brandingFolder() + "/" + file; }

// ---- ActivationProcess ----------------------------------------------------------------------

ActivationProcess::ActivationProcess(QObject* parent) : QObject(parent), m_reader(std::make_unique<CardReader>()) {}

// After a completed run m_state is null and deleting it does nothing. The two deletions matter
// when the object goes away while it still holds states.
ActivationProcess::~ActivationProcess()
{
    delete m_state;
    for (StateAbstract* s : m_retired) {
        delete s;
    }
}

// Has to be called before the start event arrives, because runStates uses m_window without a
// check. Calling it twice with the same window would double the connections and so run each slot
// twice.
void ActivationProcess::setWindow(MainWindow* window)
{
    m_window = window;
    connect(this, &ActivationProcess::requestCardImageFromUrl, window, &MainWindow::requestCardImageFromUrl);
    connect(this, &ActivationProcess::requestBankLogoFromUrl, window, &MainWindow::requestBankLogoFromUrl);
    connect(this, &ActivationProcess::setupGuiForVerifyCardInfo, window, &MainWindow::setupGuiForVerifyCardInfo);
}

// The whole wizard runs inside the handling of the start event: this method returns only after the
// last state has finished. Events for the window are served meanwhile by the nested event
// processing in the states.
bool ActivationProcess::event(QEvent* event)
{
    if (event->type() != static_cast<QEvent::Type>(kStartEvent)) {
        return false;
    }
    runStates();
    return true;
}

// The driver loop. A state has to call setState on every path out of process: if it installs
// nothing, m_state is unchanged and the same state is run again from its beginning. Installing
// null ends the loop.
void ActivationProcess::runStates()
{
    setState(new StateSplashScreen(m_window, tr_("zorvak::StateSplashScreen", "Kindler Tool")));
    while (m_state) {
        StateAbstract* running = m_state;
        m_window->setWindowTitle(running->title());
        running->process(this);
        // A state replaced while it ran is destroyed here, after its code has returned.
        for (StateAbstract* s : m_retired) {
            delete s;
        }
        // The list is emptied right after its states are deleted; otherwise the next round and the
        // destructor would delete them a second time.
        m_retired.clear();
    }
    // Whatever way the chain ended, the window may be closed from here on.
    m_window->allowCloseWindow(true);
}

// Installs the next state but does not run it. The old state is usually the caller, still in the
// middle of its own method, so it is put on the retired list instead of being deleted here.
// Ownership of the new state passes to ActivationProcess.
void ActivationProcess::setState(StateAbstract* state)
{
    if (m_state) {
        m_retired.push_back(m_state);
    }
    m_state = state;
}

// Ends the current step with a message screen. It is used for failures, for cancellation and, with
// allowRetry false, for the success messages too. The caller must still return by itself, since
// only the next state is replaced.
void ActivationProcess::setErrorState(const QString& context, const QString& message, bool allowRetry)
{
    auto* error = new StateError(m_window, tr_(kError, "Information"), context, message, allowRetry);
    if (!allowRetry) {
        // Without a retry there is a single choice left, so the Cancel button takes the place of
        // OK and is relabelled as a close button.
        m_window->placeCancelButtonAtOk();
        m_window->setCancelButtonText(tr_(kProcess, "Close"));
    }
    setState(error);
}

// Shows what the service returned about the card and its holder. The texts must have been set
// before, which _getActivationInfoFromServer does just before it returns 0.
void ActivationProcess::showCardInfo()
{
    ConfigUnified& config = ConfigUnified::instance();
    // The branding setting chooses the image folder on the server, and a value other than the one
    // compared here gets the second folder. Logo and card image are requested with the same base.
    const QString base = config.getString("Url") + (config.getString("Branding") == "GRESK_VALMOR" ? "/Gresk/" : "/ZorLayer/");
    emit requestBankLogoFromUrl(base);
    emit requestCardImageFromUrl(base);
    emit setupGuiForVerifyCardInfo(m_cardIdText, m_holderName, m_subscription, m_userIdText);
    m_window->showHeading(tr_(kProcess, "Verify the SmartCard"));
}

QString ActivationProcess::activationUrl()
{
    ConfigUnified& config = ConfigUnified::instance();
    // No slash is put between port and path, so the Path setting has to begin with one.
    return "https://" + config.getString("Host") + ":" + config.getString("Port") + config.getString("Path");
}

// ---- splash screen --------------------------------------------------------------------------

void StateSplashScreen::setupGui(ActivationProcess*)
{
    emit setupGuiForSplashScreen();
    emit showHeading(tr_("zorvak::StateSplashScreen", "...Please wait..."));
    emit showAnimation(picture("KindlerWait.gif"));
}

// Shows the screen for two seconds with events running, then hands over to the configuration
// check.
void StateSplashScreen::process(ActivationProcess* process)
{
    setupGui(process);
    wait(2000);
    next(process);
}

void StateSplashScreen::next(ActivationProcess* process)
{
    emit hideAnimation();
    process->setState(new StateCheckConfig(mainWindow(), tr_(kCheckConfig, "Check Configuration")));
}

// ---- configuration check --------------------------------------------------------------------

void StateCheckConfig::setupGui(ActivationProcess*)
{
    emit setupGuiForCheckConfiguration();
    emit showHeading(tr_(kCheckConfig, "Check Configuration"));
    emit showText(tr_(kCheckConfig, "...Please connect reader to your computer..."), false);
    emit showAnimation(picture("KindlerConnectReaderPPR.gif"));
}

// Waits without a time limit, first for a reader and then for a card, polling every 250 ms. It
// ends with a card found or with the user closing the window. Once a reader has been seen, the
// inner loop looks for the card alone and does not ask for readers again.
void StateCheckConfig::process(ActivationProcess* process)
{
    setupGui(process);
    CardReader* reader = process->cardReader();
    auto cancelled = [&]() {
        // Cancelling here still allows a retry, so the user can come back to this check from the
        // message screen.
        process->setErrorState(tr_(kCheckConfig, "Check Configuration"), tr_(kCheckConfig, "The operation was cancelled."),
                               true);
    };
    for (;;) {
        if (reader->hasReaders()) {
            emit showAnimation(picture("KindlerInsertCardPPR.gif"));
            emit showText(tr_(kCheckConfig, "...Please insert your SmartCard..."), false);
            while (!reader->findZorvakCard()) {
                wait(250);
                // Checked after the wait, because the wait is what delivers the close request.
                if (isCancelledByUser()) {
                    cancelled();
                    return;
                }
            }
            wait(100);
            next(process);
            return;
        }
        wait(250);
        if (isCancelledByUser()) {
            cancelled();
            return;
        }
    }
}

void StateCheckConfig::next(ActivationProcess* process)
{
    process->setState(new StateIdentify(mainWindow(), tr_(kIdentify, "Identification")));
}

// ---- error screen ---------------------------------------------------------------------------

StateError::StateError(MainWindow* window, const QString& title, const QString& context, const QString& message,
                       bool allowRetry)
    : StateAbstract(window, title), m_context(context), m_message(message), m_allowRetry(allowRetry)
{
}

// The counter is raised before the first call, so the first, second and third message screens can
// offer a retry, and from the fourth on (4 <= 3 is false) none is offered, even if the caller
// allowed it.
bool StateError::retryOffered() const { return m_allowRetry && s_errorScreens <= 3; }

void StateError::setupGui(ActivationProcess*)
{
    // Must come before retryOffered is asked: the button layout here and the branch taken later in
    // next then rest on the same count.
    ++s_errorScreens;
    emit setupGuiForError(retryOffered());
    emit showHeading(title());
    // A caller may leave the message empty; the screen then shows the context, a colon and the
    // general text of error 000001.
    const QString text = !m_message.isEmpty()
                             ? m_message
                             : m_context + ":" + ConfigUnified::instance().errorText("000001", QString(), true);
    emit showText(text, false);
    emit hideAnimation();
}

void StateError::process(ActivationProcess* process)
{
    setupGui(process);
    // Gives the window a moment to paint the message before the buttons are waited for.
    wait(50);
    next(process);
}

// Either goes back to the configuration check or ends the chain by installing null. With a retry
// on offer it waits here for the answer; without one it returns at once, and the window outlives
// the state loop.
void StateError::next(ActivationProcess* process)
{
    if (retryOffered()) {
        emit showText("<br><br>" + tr_(kError, "To retry activating your SmartCard, press \"Retry\". To exit, press \"Cancel\"."),
                      true);
        mainWindow()->waitForButtons(tr_(kError, "Retry"), tr_(kError, "Cancel"));
        if (mainWindow()->isAgreed()) {
            // The old session is dropped before the new round, as the user may have changed the
            // card or the reader in the meantime.
            clearCardSession(process);
            process->setState(new StateCheckConfig(mainWindow(), tr_(kCheckConfig, "Check Configuration")));
            return;
        }
        // Permission to close is given before close() is called.
        emit allowCloseWindow(true);
        process->setState(nullptr);
        mainWindow()->close();
        return;
    }
    // The screen stays until the user closes the window; its "Close" button does that too.
    emit allowCloseWindow(true);
    mainWindow()->closeOnCancel();
    process->setState(nullptr);
}

// ---- card removal ---------------------------------------------------------------------------

void StateRemoveCard::setupGui(ActivationProcess*)
{
    emit setupGuiForRemoveCard();
    emit showHeading(title());
    emit showText(tr_(kRemove, "...Please remove your card..."), false);
    emit showAnimation(picture("KindlerRemoveCardPPR.gif"));
}

// Polls every 500 ms until the card is gone. A close request does not end this loop, since
// activation is already done and only the closing message remains.
void StateRemoveCard::process(ActivationProcess* process)
{
    setupGui(process);
    while (process->cardReader()->findZorvakCard()) {
        wait(500);
    }
    next(process);
}

void StateRemoveCard::next(ActivationProcess* process)
{
    mainWindow()->showPadlock("padlock-green.png");
    log_write(2, 0, "Informing user that they have successfully activated their smartcard.");
    // The success message goes through the error screen with no retry. It therefore counts as a
    // message screen as well.
    process->setErrorState(tr_(kRemove, "Congratulations"), tr_(kRemove, " You have successfully activated your SmartCard!"),
                           false);
}

// ---- identification -------------------------------------------------------------------------

void StateIdentify::restart(ActivationProcess* process)
{
    clearCardSession(process);
    process->setState(new StateCheckConfig(mainWindow(), tr_(kCheckConfig, "Check Configuration")));
}

// Connects to the card, reads its open data, has the PIN verified and picks the next state. The
// order matters: the open data says whether the first PIN was already changed, and both the screen
// and the choice of the next state depend on that.
void StateIdentify::process(ActivationProcess* process)
{
    CardReader* reader = process->cardReader();
    ChipCard& card = reader->card();
    const QString readerName = reader->readerName();
    if (readerName.isEmpty()) {
        restart(process);
        return;
    }
    const int pinPadAnswer = reader->isReaderPinPad(readerName);
    // The answer has three outcomes: -1 means the reader could not be asked and sends the user
    // back, 1 means PIN entry on the reader's keypad, and other values mean entry in the window.
    if (pinPadAnswer == -1) {
        restart(process);
        return;
    }
    const bool pinPad = pinPadAnswer == 1;
    if (!reader->createContext("StateIdentify", win::SCARD_SCOPE_USER)) {
        mainWindow()->showPadlock("padlock-redcross.png");
        process->setErrorState("Identification", ConfigUnified::instance().errorText("000001", QString(), true), true);
        // This state is still running after setErrorState, which has only installed the successor,
        // so the context can be released here.
        reader->releaseContext();
        return;
    }
    // The bytes are kept in a local variable because constData points into them and has to stay
    // valid during the connect call.
    const QByteArray name = readerName.toUtf8();
    if (!card.ConnectZorvakToken(reader->context(), name.constData(), win::SCARD_SHARE_SHARED, &card.connection(),
                                 &card.systemInfo())) {
        restart(process);
        return;
    }
    if (win::DWORD rc = card.RetrieveNotPinProtectedData(); rc != 0) {
        log_write(2, LOG_CODE_CARD, "StateIdentify, process, RetrieveNotPinProtectedData failed with 0x%0x",
                  static_cast<unsigned>(rc));
        restart(process);
        return;
    }
    // The marker byte is written by markPinChanged after a successful first PIN change, possibly
    // in an earlier run.
    const bool pinChanged = card.notPinProtectedData()[kFpbPinChanged] != 0;
    emit setupGuiForIdentify(pinPad, pinChanged);
    emit showHeading(tr_(kIdentify, "Identification"));
    wait(30);

    const QString cancelledText = tr_(kIdentify, "The operation was cancelled.");
    // One round per PIN entry. Success leaves the loop; cancellation, a blocked card and a general
    // failure leave the method with a message; a wrong PIN, like any code not handled here, leads
    // to another round after half a second.
    for (;;) {
        int retries = kRetriesUnknown;
        int result = 0;
        if (pinPad) {
            result = card.VerifyPin_PPR(&retries);
            // The reader held this thread while it waited for the keypad: a close asked meanwhile
            // is still queued.
            QCoreApplication::processEvents();
            if (result == OE_TIMED_OUT || result == OE_CANCELLED || isCancelledByUser()) {
                process->setErrorState("Identify", cancelledText, true);
                return;
            }
        } else {
            mainWindow()->waitForButtons(tr_("MainWindow", "OK"), tr_("MainWindow", "Cancel"));
            if (!mainWindow()->isAgreed() || isCancelledByUser()) {
                process->setErrorState("Identify", cancelledText, true);
                return;
            }
            const QString pin = mainWindow()->takePassword();
            wait(50);
            // A PIN of the wrong length is turned down before VerifyPin is called, so it does not
            // cost the user one of the card's tries.
            if (!ChipCard::isPinLengthValid(pin)) {
                QApplication::beep();
                const bool passwords =
                    ConfigUnified::instance().getString("AlphaNumericPin").compare("Y", Qt::CaseInsensitive) == 0;
                emit showText("<br>" + (passwords ? tr_(kIdentify, "The password is incorrect.")
                                                  : tr_(kIdentify, "The PIN is incorrect.")),
                              false);
                wait(50);
                continue;
            }
            card.setPin(pin);
            result = card.VerifyPin(pin, &retries);
        }
        if (result == OE_SUCCESS) {
            break;
        }
        QApplication::beep();
        if (result == OE_CARD_BLOCKED) {
            const QString message = tr_(kIdentify, "You entered the wrong PIN/Password too many times.") + "<br>" +
                                    tr_(kIdentify, "Your card has been blocked. You must request a new card.") + "<br>" +
                                    tr_(kIdentify, "Click the following link to request a new SmartCard") +
                                    " (Error 000007).";
            mainWindow()->showPadlock("padlock-redcross.png");
            process->setErrorState("Identify", ConfigUnified::instance().errorText("000007", message, false), true);
            return;
        }
        if (result == OE_FAILURE) {
            mainWindow()->showPadlock("padlock-redcross.png");
            process->setErrorState("Identify", technicalErrorText(), true);
            return;
        }
        if (result == OE_WRONG_PIN) {
            // The text builds up a countdown. With 4, 3, 2 and 1 tries left the pieces are
            // "Retries left: 4", "/3", "/2" and, on a new line, "Retries left: 1"; the last also
            // gets the advice below, because 1 is less than 2.
            QString text = (retries == 4 || retries == 1) ? "<br>" + tr_(kIdentify, "Retries left: %1").arg(retries)
                                                          : QStringLiteral("/%1").arg(retries);
            if (retries < 2) {
                text += "<br>" + tr_(kIdentify, "Please contact Zorvak Customer Care before trying again");
            }
            emit showText(text, true);
        }
        wait(500);
    }
    emit hideAll();
    emit showText(tr_(kIdentify, "...Please wait..."), false);
    emit showAnimation(picture("KindlerWait.gif"));
    wait(500);
    // A card that already carries the activated status needs no exchange with the service. The
    // chain ends here with a plain message and no retry.
    if (card.cardStatus() == "999") {
        log_write(2, 0, "Informing user that the SmartCard is already activated.");
        mainWindow()->showPadlock("padlock-green.png");
        process->setErrorState("Identify",
                               tr_(kIdentify, "Your SmartCard is already activated.") + "<br>" +
                                   tr_(kIdentify, "You can now use your SmartCard."),
                               false);
        return;
    }
    chooseNextState(process, pinPad, pinChanged);
}

// A card whose first PIN was already changed skips the change step, so a run broken off after that
// step continues with the exchange.
void StateIdentify::chooseNextState(ActivationProcess* process, bool pinPad, bool pinChanged)
{
    emit hideAnimation();
    if (pinChanged) {
        process->setState(
            new StateVerifyCardInfo(ActivationProcess::activationUrl(), mainWindow(), tr_(kVerify, "Verify the SmartCard")));
    } else {
        process->setState(new StateChangePassword(mainWindow(), pinPad, tr_(kChange, "Change Password")));
    }
}

// ---- initial PIN change ---------------------------------------------------------------------

StateChangePassword::StateChangePassword(MainWindow* window, bool pinPad, const QString& title)
    : StateAbstract(window, title), m_pinPad(pinPad)
{
}

void StateChangePassword::setupGui(ActivationProcess*)
{
    emit setupGuiForChangePassword(m_pinPad);
    emit showHeading(title());
    wait(500);
}

void StateChangePassword::next(ActivationProcess* process)
{
    process->setState(
        new StateVerifyCardInfo(ActivationProcess::activationUrl(), mainWindow(), tr_(kVerify, "Verify the SmartCard")));
}

// Has the first PIN replaced, on the reader's keypad or in the window, then sets the marker on the
// card and goes on to the exchange. Input errors repeat the loop; cancelling leaves with a message
// and leaves the marker unset unless the card has already taken the new PIN.
void StateChangePassword::process(ActivationProcess* process)
{
    setupGui(process);
    CardReader* reader = process->cardReader();
    ChipCard& card = reader->card();
    // Letters are accepted only when the PIN is typed in the window and the setting is "Y" in
    // either case; with a keypad reader this is false whatever the setting says. The flag also
    // selects the wording of the messages.
    const bool passwords =
        !reader->isPinPad() &&
        ConfigUnified::instance().getString("AlphaNumericPin").compare("Y", Qt::CaseInsensitive) == 0;
    const QString context = passwords ? "Change Password" : "Change Pin";
    const QString cancelledText = tr_(kChange, "The operation was cancelled.");
    if (reader->isPinPad()) {
        const int result = card.ModifyPin_PPR();
        if (result == OE_TIMED_OUT || result == OE_CANCELLED) {
            process->setErrorState(context, cancelledText, true);
            return;
        }
        // Unlike the window branch, the keypad branch has no second attempt here: any other
        // failure ends the step, and a retry starts again from the configuration check.
        if (result != OE_SUCCESS) {
            mainWindow()->showPadlock("padlock-redcross.png");
            process->setErrorState(context, technicalErrorText(), true);
            return;
        }
        if (isCancelledByUser()) {
            // The card took the new PIN although the user asked to close the window meanwhile:
            // the marker still tells the next identification so, but nothing goes on from here.
            markPinChanged(card);
            process->setErrorState(context, cancelledText, true);
            return;
        }
    } else {
        for (;;) {
            mainWindow()->waitForButtons(tr_("MainWindow", "OK"), tr_("MainWindow", "Cancel"));
            if (!mainWindow()->isAgreed() || isCancelledByUser()) {
                process->setErrorState(context, cancelledText, true);
                return;
            }
            QString newPin, confirmation;
            mainWindow()->takeNewPasswords(newPin, confirmation);
            if (newPin.isEmpty() || newPin.compare(confirmation, Qt::CaseInsensitive) != 0) {
                QApplication::beep();
                emit showText(passwords ? tr_(kChange, "The password is empty or doesn't match. Please try again.")
                                        : tr_(kChange, "The PIN is empty or does't match. Please try again."),
                              true);
                wait(50);
                continue;
            }
            wait(50);
            bool isNumber = false;
            newPin.toLongLong(&isNumber, 10);
            // The number test counts only when a PIN is required: "12ab56" leaves isNumber false,
            // so it is refused as a PIN, while as a password it is judged by its length alone.
            if (!ChipCard::isPinLengthValid(newPin) || (!passwords && !isNumber)) {
                QApplication::beep();
                emit showText(passwords ? tr_(kChange, "Please try again. The password must be 6 to 8 characters long.")
                              : isNumber ? tr_(kChange, "Please try again. The PIN must be 6 to 8 digits long.")
                                         : tr_(kChange, "Please try again. The PIN must be 6 to 8 digits long. Only "
                                                        "digits are allowed."),
                              true);
                wait(50);
                continue;
            }
            int retries = kRetriesUnknown;
            // The result is true on success, whereas ModifyPin_PPR returns a code to be compared
            // with OE_SUCCESS.
            if (card.ModifyPin_NonPPR(newPin.toStdString(), &retries)) {
                break;
            }
            QApplication::beep();
            QString text = (passwords ? tr_(kChange, "Your password could not be modified.")
                                      : tr_(kChange, "Your PIN could not be modified.")) +
                           "<br>" + tr_(kChange, "Please try again.") + QStringLiteral(" %1 ").arg(retries) +
                           tr_(kChange, "retries left");
            if (retries < 2) {
                text += "<br>" + tr_(kChange, "Please contact Zorvak Customer Care before trying again");
            }
            emit showText(text, true);
            wait(50);
        }
    }
    emit hideAll();
    wait(100);
    emit showAnimation(picture("KindlerWait.gif"));
    wait(500);
    // Set only after the card has accepted the new PIN. The marker makes later identifications
    // skip this step, so setting it sooner would leave the first PIN in place if the change
    // failed.
    markPinChanged(card);
    next(process);
}

// Changes one byte in a copy of the open data and writes the whole block back. A failed write is
// only logged and the activation goes on; the next identification then finds the old marker and
// asks for a change again.
void StateChangePassword::markPinChanged(ChipCard& card)
{
    NotPinProtectedData npp = card.notPinProtectedData();
    // A first ID byte of zero means the block holds no card ID, so it is not written back to the
    // card.
    if (npp[kFpbCardId] != 0) {
        npp[kFpbPinChanged] = 1;
        if (win::DWORD rc = card.WriteNotPinProtectedData(card.connection(), npp); rc != 0) {
            log_write(2, LOG_CODE_CARD, "WriteNotPinProtectedData() returned 0x%0x", static_cast<unsigned>(rc));
        }
    }
}

// ---- exchange with the activation service ---------------------------------------------------

QString formatUserId(const QString& uid)
{
    QString text = "User ID:" + uid;
    for (int at : {9, 17, 21}) {
        if (at <= text.size()) {
            text.insert(at, '-');
        }
    }
    return text;
}

// Turns a result of send into the six-digit code shown to the user. An empty string means there is
// no error. Which codes are known depends on the step: 214 while fetching gives "000214", but the
// same 214 while sending is not listed and gives "000010".
QString userErrorCode(int result, bool sending, bool* allowRetry)
{
    *allowRetry = true;
    // 1 stands for an already activated card, which is a good outcome of the fetching step.
    if (result == 0 || (!sending && result == 1)) {
        return QString();
    }
    // -1 covers failures without a usable service code, and the two texts tell the user which step
    // broke.
    if (result == -1) {
        return sending ? "000009" : "000008";
    }
    const bool common = result == 100 || result == 101 || result == 102;
    const bool listed = sending ? (result >= 230 && result <= 234)
                                : ((result >= 210 && result <= 215) || (result >= 220 && result <= 224));
    // The one result that forbids a retry: the log text in process says that the user needs a new
    // card, so another attempt would not help.
    if (!sending && result == kCodeCertificateUnusable) {
        *allowRetry = false;
        return "000225";
    }
    if (common || listed) {
        // The three digits are put behind three zeros; this works because send passes on service
        // codes between 100 and 899 only.
        return QStringLiteral("000%1").arg(result);
    }
    return "000010";
}

StateVerifyCardInfo::StateVerifyCardInfo(const QString& url, MainWindow* window, const QString& title)
    : StateAbstract(window, title), m_transport(url.toStdString())
{
}

// Starts the exchange with empty data, so nothing from an earlier attempt gets into the requests,
// and takes the card ID from the open data.
void StateVerifyCardInfo::setupGui(ActivationProcess* process)
{
    emit showHeading(title());
    m_data.clear();
    const NotPinProtectedData npp = process->cardReader()->card().notPinProtectedData();
    const char* id = reinterpret_cast<const char*>(npp.data() + kFpbCardId);
    // The ID is not assumed to end in a zero byte: strnlen stops at the end of the block at the
    // latest. The pointer refers to the local copy, which lives until the string has been made.
    m_data.cardId = QString::fromLatin1(id, static_cast<int>(strnlen(id, kNotPinProtectedDataSize - kFpbCardId)));
}

void StateVerifyCardInfo::next(ActivationProcess* process)
{
    process->setState(new StateRemoveCard(mainWindow(), tr_(kRemove, "Remove the SmartCard")));
}

// The code 000010 stands for an unlisted result and gets the general text; other codes get the
// message that the card is not activated, with the code in it.
void StateVerifyCardInfo::userError(ActivationProcess* process, const QString& code, bool allowRetry)
{
    QString text;
    if (code == "000010") {
        text = ConfigUnified::instance().errorText(code, QString(), true);
    } else {
        const QString message =
            tr_(kVerify, "<b style='color:red;font-weight:bold'>YOUR CARD IS NOT ACTIVATED!</b> There was an error.") +
            "<br>" + tr_(kVerify, "Click the following link for more information") + " (Error " + code + ").";
        text = ConfigUnified::instance().errorText(code, message, false);
    }
    mainWindow()->showPadlock("padlock-redcross.png");
    process->setErrorState(tr_(kVerify, "Verify Info"), text, allowRetry);
}

// Fetches the activation data, asks the user to agree and sends the confirmation. The card is
// marked as activated only after the service has accepted that message or has said that the card
// was activated before.
void StateVerifyCardInfo::process(ActivationProcess* process)
{
    setupGui(process);
    ChipCard& card = process->cardReader()->card();
    const int d = _getActivationInfoFromServer(process);
    bool retry = true;
    if (d == 1) {
        log_write(2, 0, "The SmartCard is already activated. We just need to update the card status.");
        // Both paths that mark the card reconnect to it at some point after the first exchange and
        // before the marking.
        card.Reconnect();
        card.MarkCardActivatedPPR();
        next(process);
        return;
    }
    if (d != 0) {
        if (d == kCodeCertificateUnusable) {
            log_write(2, 0, "Informing user that they have encountered error 225 and they need a new smartcard.");
        }
        // Stored in its own statement so that retry has its final value before it is passed to
        // userError.
        const QString code = userErrorCode(d, false, &retry);
        userError(process, code, retry);
        return;
    }
    process->showCardInfo();
    card.Reconnect();
    mainWindow()->waitForButtons(tr_(kVerify, "I agree"), tr_("MainWindow", "Cancel"));
    // Until the user agrees, the last message is not sent and the card is not marked, so
    // cancelling leaves the activation open for a later try.
    if (!mainWindow()->isAgreed()) {
        process->setErrorState(tr_(kVerify, "Verify Info"), tr_(kVerify, "The operation was cancelled."), true);
        return;
    }
    const int e = _sendActivationMessage(process);
    if (e == 0) {
        card.MarkCardActivatedPPR();
        next(process);
        return;
    }
    // While sending, userErrorCode leaves the retry flag true for every code.
    userError(process, userErrorCode(e, true, &retry), retry);
}

// One round trip with the service, used for all three messages; the type of the reply decides
// which request is prepared. Returns 0 on success, 1 if the card was already activated, a service
// code from 100 to 899, or -1 for any other failure. On 0 the caller can read its values from
// reply.
int StateVerifyCardInfo::send(ActivationProcess* process, ZorKindlerReply& reply, const ExchangeTexts& texts)
{
    const RequestType type = reply.type();
    ActivationRequest request(&process->cardReader()->card().connection());
    std::string errorText;
    const bool prepared = request.prepare(type, m_data, errorText);
    if (type == enCardActivationInfo) {
        log_write(2, 0, "Card activation preparation %s ", errorText.c_str());
    }
    if (!prepared) {
        // prepareFailed and parseFailed are used as format strings with the error text as
        // argument, so they may hold at most one %s. The other texts are printed through "%s" and
        // taken literally.
        log_write(2, texts.prepareCode, texts.prepareFailed, errorText.c_str());
        return -1;
    }
    std::string body;
    request.getDataRequest(body, errorText);
    if (type == enCardActivationInfo) {
        log_write(2, 0, "Card activation request (%s) %s ", body.c_str(), errorText.c_str());
    }
    request.resetEngine();
    // The transport is initialised with the first message only. The two later ones use the same
    // m_transport, so the token request has to come first.
    if (type == enCardActivationInfo && !m_transport.Init()) {
        log_write(2, LOG_CODE_ACTIVATION, "ZorCardActivationWithCurl.Init() failed");
        return -1;
    }
    if (!m_transport.setRequest(body)) {
        log_write(2, LOG_CODE_ACTIVATION, "%s", texts.setRequestFailed);
        return -1;
    }
    std::string replyText;
    if (!m_transport.perform(replyText)) {
        // This text may be null, as it is for the last message; the failure is then reported to
        // the caller without a log entry.
        if (texts.performFailed) {
            log_write(2, LOG_CODE_ACTIVATION, "%s", texts.performFailed);
        }
        return -1;
    }
    reply.setReplyText(replyText);
    const bool parsed = reply.parse(errorText);
    // A failed parse is final only if no status was read. With a status other than 0 the service
    // has refused the request, and the branch below evaluates its exception code.
    if (!parsed && reply.status() == 0) {
        log_write(2, LOG_CODE_ACTIVATION, texts.parseFailed, errorText.c_str());
        return -1;
    }
    if (reply.status() != 0) {
        const int c = reply.exceptionCode();
        // Accepted for the second message only. The caller then skips the rest of the exchange and
        // just corrects the status on the card.
        if (type == enKindlerSignToken && c == kCodeAlreadyActivated) {
            log_write(2, LOG_CODE_ACTIVATION,
                      "StateVerifyCardInfo card already activated, we will try to correct the card status.");
            return 1;
        }
        // The range keeps service codes apart from the method's own results 0, 1 and -1. A code of
        // 50, for example, is logged and becomes -1.
        if (c >= 100 && c <= 899) {
            return c;
        }
        log_write(2, LOG_CODE_ACTIVATION, "%s", texts.statusNok);
        return -1;
    }
    return 0;
}

// First message. The token goes into m_data, from which the next request is prepared, so a failure
// here ends the exchange.
int StateVerifyCardInfo::retreiveToken(ActivationProcess* process)
{
    static const ExchangeTexts texts{"StateVerifyCardInfo prepare enCardActivationInfo failed error: %s.", LOG_CODE_CARD,
                                     "ZorCardActivationWithCurl.setRequest() failed",
                                     "StateVerifyCardInfo first message procesing failed.",
                                     "StateVerifyCardInfo parsing  reply failed error: %s.",
                                     "StateVerifyCardInfo first message status message NOK."};
    ZorKindlerReply reply(enCardActivationInfo);
    const int r = send(process, reply, texts);
    if (r == 0) {
        reply.getToken(m_data.token);
    }
    return r;
}

// Runs the first two messages and stores what the later steps need: data for the last request in
// m_data and the display texts in ActivationProcess. The texts are set at the very end, so a
// failed exchange does not change them.
int StateVerifyCardInfo::_getActivationInfoFromServer(ActivationProcess* process)
{
    log_write(7, LOG_CODE_ACTIVATION, "Start _getActivationInfoFromServer");
    if (const int r = retreiveToken(process); r != 0) {
        log_write(7, LOG_CODE_ACTIVATION, "End _getActivationInfoFromServer(). retreiveToken() result=%d", r);
        return r;
    }
    static const ExchangeTexts texts{"StateVerifyCardInfo prepare enKindlerSignToken failed error: %s.",
                                     LOG_CODE_ACTIVATION, "StateVerifyCardInfo setRequest failed.",
                                     "StateVerifyCardInfo process failed.",
                                     "StateVerifyCardInfo parsing second message reply failed error: %s.",
                                     "StateVerifyCardInfo second message status message NOK."};
    ZorKindlerReply reply(enKindlerSignToken);
    if (const int r = send(process, reply, texts); r != 0) {
        return r;
    }
    // Kept in m_data because the confirmation message is prepared from the same data.
    reply.getExpts(m_data.expts);
    QString userCert;
    reply.getUserCert(userCert);
    // A certificate that cannot be decoded or is empty counts as a failed exchange, so the user is
    // not asked to agree to it. The -1 shows up as error 000008.
    if (!decodeBase64String(userCert.toStdString(), m_userCertificate) || m_userCertificate.empty()) {
        log_write(2, LOG_CODE_ACTIVATION, "StateVerifyCardInfo decodeBase64String failed.");
        return -1;
    }
    QString name, firstName, subscription, uid;
    reply.getName(name);
    reply.getFirstName(firstName);
    reply.getSubscription(subscription);
    reply.getUid(uid);
    process->setCardIdText("Card ID:" + m_data.cardId);
    process->setHolderName(name + " " + firstName);
    process->setSubscription(subscription);
    process->setUserIdText(formatUserId(uid));
    log_write(7, LOG_CODE_ACTIVATION, "End getActivationInfoFromServer() succeeded.");
    return 0;
}

// Third and last message, sent after the user has agreed. It relies on the transport and on the
// data in m_data left by _getActivationInfoFromServer, and hands the result of send on unchanged.
int StateVerifyCardInfo::_sendActivationMessage(ActivationProcess* process)
{
    log_write(7, LOG_CODE_ACTIVATION, "Start _sendActivationMessage");
    static const ExchangeTexts texts{"StateVerifyCardInfo::_sendActivationMessage prepare failed.",
                                     LOG_CODE_ACTIVATION,
                                     "StateVerifyCardInfo::_sendActivationMessage setRequest failed.", nullptr,
                                     "StateVerifyCardInfo _sendActivationMessage parse error.",
                                     "StateVerifyCardInfo _sendActivationMessage status  message NOK."};
    ZorKindlerReply reply(enKindlerSendData);
    return send(process, reply, texts);
}

} // namespace zorvak
