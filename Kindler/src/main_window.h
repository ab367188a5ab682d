// The wizard's one window: heading, message, animation, PIN fields, the card picture with the
// holder's data, the buttons and the branding pictures. The activation states drive it.
#pragma once

#include <QMainWindow>
#include <QMovie>
#include <QString>

#include "pixmap_downloader.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QMenuBar;
class QCloseEvent;

namespace zorvak {

struct MainWindowUi {
    QWidget* centralWidget = nullptr;
    QLabel* lblDisplayText = nullptr;
    QLabel* lblGraphic = nullptr;
    QLabel* lblBankLogo = nullptr;
    QLabel* lblPassword = nullptr;
    QLineEdit* edtPassword = nullptr;
    QLabel* lblName = nullptr;
    QLabel* lblSubscription = nullptr;
    QLabel* lblSmartCardImage = nullptr;
    QLabel* lblUserID = nullptr;
    QLabel* lblPadlock = nullptr;
    QLabel* lblCardID = nullptr;
    QLineEdit* edtNewPassword = nullptr;
    QLabel* lblConfirmPassword = nullptr;
    QLabel* lblNewPassword = nullptr;
    QLineEdit* edtConfirmPassword = nullptr;
    QPushButton* btnHelp = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnOK = nullptr;
    QLabel* lblHeading = nullptr;
    QMenuBar* menuBar = nullptr;
    void setupUi(QMainWindow* window);
};

/// The folder of the branding's pictures: GRESK_VALMOR when the setting is exactly that.
QString brandingFolder();

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void waitForButtons(const QString& okText, const QString& cancelText);
    bool isAgreed() const { return m_agreed; }
    QString takePassword();
    void takeNewPasswords(QString& newPin, QString& confirmation);
    void showPadlock(const QString& pictureName);
    void setCancelButtonText(const QString& text);
    void placeCancelButtonAtOk();
    /// The last screen: its only button ("Close") closes the window.
    void closeOnCancel();

    const MainWindowUi& widgets() const { return *ui; }
    QString helpUrl() const { return m_helpUrl; }
    bool closeAllowed() const { return m_allowClose; }
    /// True while a state waits in `waitForButtons` for the user's answer.
    bool isWaitingForButtons() const { return m_waiting; }

signals:
    void userClosedWindow();

public slots:
    void showText(const QString& newText, bool addToExistingText = false);
    void showHeading(const QString& heading);
    void showAnimation(const QString& pathToAnimation);
    void hideAnimation();
    void hideAll();
    void requestCardImageFromUrl(const QString& url);
    void requestBankLogoFromUrl(const QString& url);
    void logoDownloaded();
    void cardImageDownloaded();
    void logoDownloadFailed();
    void cardImageDownloadFailed();
    void allowCloseWindow(bool allow);
    void closeEvent(QCloseEvent* event) override;
    void setupGuiForCheckConfiguration();
    void setupGuiForIdentify(bool isPinPadReader, bool hasPinChanged);
    void setupGuiForSplashScreen();
    void setupGuiForError(bool allowRetry);
    void setupGuiForRemoveCard();
    void setupGuiForChangePassword(bool isPinPadReader);
    void setupGuiForVerifyCardInfo(const QString& cardID, const QString& name, const QString& subscription,
                                   const QString& userID);
    void agreedOrCancelled();
    void setBrandingIcon(const QString& brandName);

private slots:
    void on_help_button_clicked();
    void on_password_text_changed(const QString& pwd);
    void on_new_pwd_text_changed(const QString& pwd);

private:
    void fitCardImage();
    void layoutCardInfo();
    void applyBrandingPictures();
    void connectReturnToOk(bool connect);
    QString newPinInstructions(bool pinPad) const;
    /// OK (disabled until the entry is valid), Cancel, the padlock and help of a PIN screen.
    void showPinButtons(const QString& helpPage);

    MainWindowUi* ui;
    QMovie* m_movie = nullptr;
    PixmapDownloader* m_logoDownloader;
    PixmapDownloader* m_cardImageDownloader;
    bool m_allowClose = false;
    bool m_agreed = false;
    bool m_waiting = false;
    QString m_helpUrl;
};

} // namespace zorvak
