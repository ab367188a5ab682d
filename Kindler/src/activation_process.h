// The activation process and its states: each state drives the window, talks to the reader
// and the card, and makes its successor current. The states wait by running the event loop in
// short slices, so the window stays live while a state's code is on the stack.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "activation_reply.h"
#include "chip_card.h"
#include "curl_transport.h"

namespace zorvak {

class CardReader;
class MainWindow;
class ActivationProcess;

/// The user event that starts the state loop.
inline constexpr int kStartEvent = 1000;

class StateAbstract : public QWidget {
    Q_OBJECT
public:
    StateAbstract(MainWindow* window, const QString& title);
    ~StateAbstract() override;

    virtual void setupGui(ActivationProcess* process);
    virtual void next(ActivationProcess* process);
    virtual void process(ActivationProcess* process) = 0;

    QString title() const { return m_title; }
    bool isCancelledByUser() const { return m_userClosed; }
    /// Runs the event loop until `milliseconds` have passed, at most 100 ms at a time.
    static void wait(int milliseconds);

signals:
    void showText(const QString& newText, bool addToExistingText = false);
    void showHeading(const QString& heading);
    void showAnimation(const QString& pathToAnimation);
    void hideAnimation();
    void hideAll();
    void requestCardImageFromUrl(const QString& url);
    void requestBankLogoFromUrl(const QString& url);
    void allowCloseWindow(bool allow);
    void setupGuiForSplashScreen();
    void setupGuiForError(bool allowRetry);
    void setupGuiForRemoveCard();
    void setupGuiForCheckConfiguration();
    void setupGuiForIdentify(bool isPinPadReader, bool hasPinChanged);
    void setupGuiForChangePassword(bool isPinPadReader);
    void setupGuiForVerifyCardInfo(const QString& szCardID, const QString& name, const QString& subscription,
                                   const QString& qUID);
    void setBrandingIcon(const QString& brandName);

public slots:
    void handleUserCloseWindow();

protected:
    MainWindow* mainWindow() const { return m_window; }
    /// ":ui/images/<branding folder>/<file>"
    static QString picture(const QString& file);

private:
    MainWindow* m_window;
    QString m_title;
    bool m_userClosed = false;
};

class ActivationProcess : public QObject {
    Q_OBJECT
public:
    explicit ActivationProcess(QObject* parent = nullptr);
    ~ActivationProcess() override;

    void setWindow(MainWindow* window);
    bool event(QEvent* event) override;

    /// Makes `state` (or none) current. The state that was current is destroyed only once its
    /// own code has returned to the loop, so a state may call this from inside itself.
    void setState(StateAbstract* state);
    void setErrorState(const QString& context, const QString& message, bool allowRetry);
    void showCardInfo();

    MainWindow* window() const { return m_window; }
    CardReader* cardReader() const { return m_reader.get(); }
    StateAbstract* currentState() const { return m_state; }

    void setSubscription(const QString& t) { m_subscription = t; }
    void setHolderName(const QString& t) { m_holderName = t; }
    void setUserIdText(const QString& t) { m_userIdText = t; }
    void setCardIdText(const QString& t) { m_cardIdText = t; }

    /// The verification address from the settings: "https://" Host ":" Port Path.
    static QString activationUrl();

signals:
    void requestCardImageFromUrl(const QString& url);
    void requestBankLogoFromUrl(const QString& url);
    void setupGuiForVerifyCardInfo(const QString& szCardID, const QString& name, const QString& subscription,
                                   const QString& qUID);

private:
    void runStates();

    StateAbstract* m_state = nullptr;
    std::vector<StateAbstract*> m_retired;
    MainWindow* m_window = nullptr;
    std::unique_ptr<CardReader> m_reader;
    QString m_subscription, m_holderName, m_userIdText, m_cardIdText;
};

/// Error screens shown in this process (the fourth offers no retry).
int errorScreenCount();

class StateSplashScreen : public StateAbstract {
    Q_OBJECT
public:
    using StateAbstract::StateAbstract;
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;
};

class StateCheckConfig : public StateAbstract {
    Q_OBJECT
public:
    using StateAbstract::StateAbstract;
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;
};

class StateError : public StateAbstract {
    Q_OBJECT
public:
    StateError(MainWindow* window, const QString& title, const QString& context, const QString& message,
               bool allowRetry);
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;
    QString message() const { return m_message; }
    bool retryOffered() const;

private:
    QString m_context, m_message;
    bool m_allowRetry;
};

class StateRemoveCard : public StateAbstract {
    Q_OBJECT
public:
    using StateAbstract::StateAbstract;
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;
};

class StateIdentify : public StateAbstract {
    Q_OBJECT
public:
    using StateAbstract::StateAbstract;
    void process(ActivationProcess* process) override;

private:
    void chooseNextState(ActivationProcess* process, bool pinPad, bool pinChanged);
    void restart(ActivationProcess* process);
};

class StateChangePassword : public StateAbstract {
    Q_OBJECT
public:
    StateChangePassword(MainWindow* window, bool pinPad, const QString& title);
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;

private:
    /// Sets the PIN-changed marker in the card's not-PIN-protected record (when the record
    /// names a card); a failed write is only logged.
    static void markPinChanged(ChipCard& card);

    bool m_pinPad;
};

class StateVerifyCardInfo : public StateAbstract {
    Q_OBJECT
public:
    StateVerifyCardInfo(const QString& url, MainWindow* window, const QString& title);
    void setupGui(ActivationProcess* process) override;
    void next(ActivationProcess* process) override;
    void process(ActivationProcess* process) override;

    int retreiveToken(ActivationProcess* process);
    int _getActivationInfoFromServer(ActivationProcess* process);
    int _sendActivationMessage(ActivationProcess* process);

private:
    /// The log lines of one message's failures.
    struct ExchangeTexts {
        const char* prepareFailed; // "%s": the reason
        int prepareCode;
        const char* setRequestFailed;
        const char* performFailed; // none: not logged here
        const char* parseFailed;   // "%s": the reason
        const char* statusNok;
    };
    /// Sends the message of the reply's type in this state's session (getToken opens it):
    /// 0 with the reply read, the service's code (100 to 899), 1 for a card the service knows
    /// as activated (verifyToken only), -1 for any other failure.
    int send(ActivationProcess* process, ZorKindlerReply& reply, const ExchangeTexts& texts);
    void userError(ActivationProcess* process, const QString& code, bool allowRetry);

    ActivationData m_data;
    ZorCardActivationWithCurl m_transport;
    std::vector<unsigned char> m_userCertificate;
};

/// "User ID:" + UID with hyphens at 9, 17 and 21 of the growing text.
QString formatUserId(const QString& uid);

/// The user error code of an exchange result: d of getToken/verifyToken (`sending` false) or
/// e of sendData (`sending` true). Empty for 0 (and 1 from verifyToken: card already activated).
QString userErrorCode(int result, bool sending, bool* allowRetry);

} // namespace zorvak
