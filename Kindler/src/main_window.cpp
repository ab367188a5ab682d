/*
 * Builds the wizard's fixed-size window and switches it between its screens. setupUi creates the
 * widgets once; each setupGuiFor method first calls hideAll and then shows and fills what its
 * screen needs, so text or animation for a screen must be set after that call. The text-changed
 * slots enable OK, waitForButtons runs a nested event loop until OK or Cancel is clicked, and the
 * take methods hand over the typed secrets and clear the fields. Logo and card picture arrive
 * through two downloaders, with local pictures as the fallback. The logo and padlock are not
 * touched by hideAll and stay visible between screens.
 */
#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

#include "config_unified.h"
#include "log.h"

namespace zorvak {

namespace {

constexpr const char* kFieldStyle = "  opacity: 0.5;\n  border-radius: 3.5px;\n  border: 3px solid #53a3f9;";
constexpr const char* kDefaultHelpUrl = "https://www.zorvak.example/kindler/help";

// Looks the text up in the "MainWindow" context and returns it unchanged when there is no
// translation. The lookup happens at the call, so a text set earlier does not change when a
// translator is installed later.
QString tr_(const char* text) { return QCoreApplication::translate("MainWindow", text); }

QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(x, y, w, h);
    return l;
}

// Entry fields start masked and disabled; the screen that uses one has to enable it.
QLineEdit* field(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(x, y, w, h);
    e->setEnabled(false);
    e->setEchoMode(QLineEdit::Password);
    e->setClearButtonEnabled(true);
    e->setStyleSheet(kFieldStyle);
    return e;
}

QPushButton* button(QWidget* parent, const char* name, int x, int y, int w, int h, const char* text)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setGeometry(x, y, w, h);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    b->setText(tr_(text));
    return b;
}

// Chooses between passwords and numeric PINs for labels, validators and instructions. "Y" or "y"
// means passwords; another value means digits only.
bool isAlphaNumeric()
{
    return ConfigUnified::instance().getString("AlphaNumericPin").compare("Y", Qt::CaseInsensitive) == 0;
}

} // namespace

// The comparison is exact, and any other branding, an empty one included, uses the ZOR_LAYER
// pictures, so the result always names one of the two folders.
QString brandingFolder()
{
    return ConfigUnified::instance().getString("Branding") == "GRESK_VALMOR" ? QStringLiteral("GRESK_VALMOR")
                                                                            : QStringLiteral("ZOR_LAYER");
}

// Places the widgets at fixed coordinates, which works because minimum and maximum size are equal
// and the window cannot be resized. The labels, fields and buttons are children of centralWidget,
// so Qt deletes them with the window. Logo and padlock start with the GRESK_VALMOR pictures;
// applyBrandingPictures and showPadlock replace them for other brandings.
void MainWindowUi::setupUi(QMainWindow* window)
{
    if (window->objectName().isEmpty()) {
        window->setObjectName("MainWindow");
    }
    window->resize(547, 436);
    window->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    window->setMinimumSize(547, 436);
    window->setMaximumSize(547, 436);
    window->setWindowTitle(tr_("MainWindow"));
    centralWidget = new QWidget(window);
    centralWidget->setObjectName("centralWidget");

    lblDisplayText = label(centralWidget, "lblDisplayText", 160, 50, 339, 111);
    QFont displayFont("Arial", 7);
    displayFont.setBold(true);
    lblDisplayText->setFont(displayFont);
    lblDisplayText->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    lblDisplayText->setWordWrap(true);
    lblDisplayText->setText(tr_("Initial Text"));
    lblGraphic = label(centralWidget, "lblGraphic", 160, 150, 232, 232);
    lblGraphic->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lblGraphic->setMinimumSize(192, 175);
    lblGraphic->setAlignment(Qt::AlignCenter);
    lblBankLogo = label(centralWidget, "lblBankLogo", 23, 393, 104, 23);
    lblBankLogo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lblBankLogo->setPixmap(QPixmap(":/ui/images/GRESK_VALMOR/logo.bmp"));
    lblBankLogo->setScaledContents(true);
    lblPassword = label(centralWidget, "lblPassword", 160, 220, 151, 20);
    lblPassword->setText(tr_("Enter Temporary PIN/Password:"));
    lblPassword->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    edtPassword = field(centralWidget, "edtPassword", 370, 220, 131, 22);
    edtPassword->setAcceptDrops(false);
    QFont small;
    small.setPointSize(9);
    lblName = label(centralWidget, "lblName", 210, 330, 171, 16);
    lblSubscription = label(centralWidget, "lblSubscription", 50, 335, 171, 16);
    lblSmartCardImage = label(centralWidget, "lblSmartCardImage", 130, 40, 301, 190);
    lblSmartCardImage->setPixmap(QPixmap(":/ui/images/ZOR_LAYER/smartcard.png"));
    lblSmartCardImage->setScaledContents(true);
    lblUserID = label(centralWidget, "lblUserID", 50, 340, 171, 16);
    lblPadlock = label(centralWidget, "lblPadlock", 23, 22, 110, 99);
    lblPadlock->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lblPadlock->setPixmap(QPixmap(":/ui/images/GRESK_VALMOR/padlock.png"));
    lblPadlock->setScaledContents(true);
    lblCardID = label(centralWidget, "lblCardID", 50, 330, 171, 16);
    for (QLabel* l : {lblName, lblSubscription, lblUserID, lblCardID}) {
        l->setFont(small);
        // The holder's data comes from the service: always shown as plain text.
        l->setTextFormat(Qt::PlainText);
    }
    edtNewPassword = field(centralWidget, "edtNewPassword", 370, 222, 131, 22);
    lblConfirmPassword = label(centralWidget, "lblConfirmPassword", 160, 270, 181, 16);
    lblConfirmPassword->setText(tr_("Confirm New PIN/Password:"));
    lblNewPassword = label(centralWidget, "lblNewPassword", 160, 222, 181, 16);
    lblNewPassword->setText(tr_("Enter New PIN/Password:"));
    edtConfirmPassword = field(centralWidget, "edtConfirmPassword", 370, 270, 131, 22);
    btnHelp = button(centralWidget, "btnHelp", 513, 395, 20, 20, "?");
    btnHelp->setAutoDefault(false);
    btnCancel = button(centralWidget, "btnCancel", 230, 393, 131, 23, "Cancel");
    btnOK = button(centralWidget, "btnOK", 370, 393, 131, 23, "OK");
    btnOK->setAutoDefault(false);
    lblHeading = label(centralWidget, "lblHeading", 160, 20, 339, 21);
    QFont headingFont;
    headingFont.setPointSize(10);
    headingFont.setBold(true);
    headingFont.setKerning(true);
    lblHeading->setFont(headingFont);
    lblHeading->setText(tr_("Kindler Tool"));
    lblHeading->setCursor(Qt::BlankCursor);
    window->setCentralWidget(centralWidget);
    menuBar = new QMenuBar(window);
    menuBar->setObjectName("menuBar");
    menuBar->setGeometry(0, 0, 547, 17);
    window->setMenuBar(menuBar);
}

// Builds the widgets, connects the signals that last for the window's whole life and ends with
// everything but logo and padlock hidden. Connections that belong to a single screen or wait are
// made in the methods concerned.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new MainWindowUi), m_logoDownloader(new PixmapDownloader(parent)),
      m_cardImageDownloader(new PixmapDownloader(parent)), m_helpUrl(kDefaultHelpUrl)
{
    ui->setupUi(this);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    // Clears the minimised state and sets the active one without disturbing other state flags.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    activateWindow();
    setFocus(Qt::OtherFocusReason);

    connect(m_logoDownloader, &PixmapDownloader::imageDownloaded, this, &MainWindow::logoDownloaded);
    connect(m_logoDownloader, &PixmapDownloader::imageDownloadFailed, this, &MainWindow::logoDownloadFailed);
    connect(m_logoDownloader, &PixmapDownloader::hideAnimation, this, &MainWindow::hideAnimation);
    connect(m_cardImageDownloader, &PixmapDownloader::imageDownloaded, this, &MainWindow::cardImageDownloaded);
    connect(m_cardImageDownloader, &PixmapDownloader::imageDownloadFailed, this,
            &MainWindow::cardImageDownloadFailed);
    connect(m_cardImageDownloader, &PixmapDownloader::hideAnimation, this, &MainWindow::hideAnimation);
    connect(ui->btnHelp, &QPushButton::clicked, this, &MainWindow::on_help_button_clicked);
    connect(ui->edtPassword, &QLineEdit::textChanged, this, &MainWindow::on_password_text_changed);
    connect(ui->edtNewPassword, &QLineEdit::textChanged, this, &MainWindow::on_new_pwd_text_changed);
    connect(ui->edtConfirmPassword, &QLineEdit::textChanged, this, &MainWindow::on_new_pwd_text_changed);

    applyBrandingPictures();
    ui->lblSmartCardImage->setScaledContents(true);
    ui->lblSmartCardImage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    QFont f = font();
    f.setFamily("Arial");
    f.setWeight(QFont::Bold);
    f.setPointSize(8);
    setFont(f);
    QFont d = ui->lblDisplayText->font();
    d.setPointSize(8);
    d.setFamily("Arial Narrow");
    d.setWeight(QFont::Normal);
    ui->lblDisplayText->setFont(d);
    // The bottom edge of this label is where fitCardImage starts the card picture, so changing its
    // height moves the picture and the holder's data too.
    ui->lblDisplayText->setGeometry(160, 38, 339, 137);
    hideAll();
}

MainWindow::~MainWindow()
{
    delete m_movie;
    delete ui;
    delete m_logoDownloader;
    delete m_cardImageDownloader;
}

void MainWindow::applyBrandingPictures()
{
    ui->lblBankLogo->setScaledContents(true);
    ui->lblBankLogo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    const QString branding = ConfigUnified::instance().getString("Branding");
    // setupUi has already loaded this branding's pictures.
    if (branding == "GRESK_VALMOR") {
        return;
    }
    QPixmap logo(":ui/images/" + branding + "/logo.bmp");
    const QRect cancel = ui->btnCancel->geometry();
    // Aligns the bottom of the logo with the bottom of the Cancel button, whatever the picture's
    // height. With Cancel at y 393 and 23 high, a logo of 40 pixels starts at 393 + 23 - 40 = 376.
    ui->lblBankLogo->setGeometry(23, cancel.y() + cancel.height() - logo.height(), logo.width(), logo.height());
    ui->lblBankLogo->setPixmap(logo);
    ui->lblPadlock->setPixmap(QPixmap(":ui/images/" + branding + "/padlock.png"));
}

// Returns the window to a neutral state before a screen is set up. Besides hiding widgets it
// removes the link from Cancel to close and destroys the running animation, so neither carries
// over to the next screen. Texts, enabled states and geometry are kept, so a screen must set those
// it depends on.
void MainWindow::hideAll()
{
    // Cancel closes the window only on the reader and card check screen.
    disconnect(ui->btnCancel, &QPushButton::clicked, this, &QWidget::close);
    // hideAnimation logs the movie's file name and stops it, so it has to run before the delete.
    if (m_movie) {
        hideAnimation();
        delete m_movie;
        m_movie = nullptr;
    }
    const QList<QWidget*> widgets = {ui->lblDisplayText,  ui->lblGraphic,        ui->lblPassword,     ui->edtPassword,
                                     ui->btnOK,           ui->btnCancel,         ui->btnHelp,         ui->lblName,
                                     ui->lblSubscription, ui->lblSmartCardImage, ui->lblUserID,       ui->lblCardID,
                                     ui->lblNewPassword,  ui->edtNewPassword,    ui->lblConfirmPassword,
                                     ui->edtConfirmPassword, ui->lblHeading};
    for (QWidget* w : widgets) {
        w->hide();
    }
}

// The text is shown as rich text with links that open in the browser, so markup in it takes
// effect; plain data must be escaped before it is passed in. With addToExistingText the new part
// is joined directly to the old, and a caller wanting a new line starts with "<br>".
void MainWindow::showText(const QString& newText, bool addToExistingText)
{
    const QString content = addToExistingText ? ui->lblDisplayText->text() + newText : newText;
    ui->lblDisplayText->setTextFormat(Qt::RichText);
    ui->lblDisplayText->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ui->lblDisplayText->setOpenExternalLinks(true);
    ui->lblDisplayText->show();
    ui->lblDisplayText->setText(content);
}

void MainWindow::showHeading(const QString& heading)
{
    ui->lblHeading->setText(heading);
    ui->lblHeading->show();
}

void MainWindow::showAnimation(const QString& pathToAnimation)
{
    log_write(2, 0, "Show Animation=%s  ", pathToAnimation.toUtf8().constData());
    // Only one movie exists at a time; the former one is stopped and deleted before its pointer is
    // replaced.
    if (m_movie) {
        hideAnimation();
        delete m_movie;
        m_movie = nullptr;
    }
    ui->lblGraphic->show();
    m_movie = new QMovie(pathToAnimation, QByteArray());
    ui->lblGraphic->setMovie(m_movie);
    m_movie->start();
}

// Stops and hides the movie but keeps the object, so the callers that replace it delete it
// themselves. It is also connected to both downloaders' signals and may therefore arrive when no
// movie exists, which is harmless.
void MainWindow::hideAnimation()
{
    if (!m_movie) {
        return;
    }
    log_write(2, 0, "Hiding Animation=%s  ", m_movie->fileName().toUtf8().constData());
    m_movie->stop();
    ui->lblGraphic->hide();
}

// The file name is appended directly, so the URL must already end with its slash. The same holds
// for the logo request.
void MainWindow::requestCardImageFromUrl(const QString& url) { m_cardImageDownloader->requestImage(url + "smartcard.png"); }

void MainWindow::requestBankLogoFromUrl(const QString& url) { m_logoDownloader->requestImage(url + "logo.bmp"); }

void MainWindow::logoDownloaded()
{
    ui->lblBankLogo->show();
    // Without a pixmap the label keeps the picture it had.
    if (m_logoDownloader->pixmap()) {
        ui->lblBankLogo->setPixmap(*m_logoDownloader->pixmap());
    }
}

// The label is sized first and scales its contents, so the picture's own size does not matter.
void MainWindow::cardImageDownloaded()
{
    ui->lblSmartCardImage->show();
    fitCardImage();
    if (m_cardImageDownloader->pixmap()) {
        ui->lblSmartCardImage->setPixmap(*m_cardImageDownloader->pixmap());
    }
}

namespace {

/// The picture of the installation's resource folder, else the branding's built-in one.
QPixmap localPicture(const QString& file)
{
    // No separator is added between folder and file, so the LocalResourceFolder setting must end
    // with one.
    QPixmap local;
    if (!local.load(ConfigUnified::instance().getString("LocalResourceFolder") + file)) {
        local.load(":ui/images/" + brandingFolder() + "/" + file);
    }
    return local;
}

} // namespace

void MainWindow::logoDownloadFailed()
{
    ui->lblBankLogo->setPixmap(localPicture("logo.bmp"));
    ui->lblBankLogo->show();
}

void MainWindow::cardImageDownloadFailed()
{
    ui->lblSmartCardImage->setPixmap(localPicture("smartcard.png"));
    ui->lblSmartCardImage->show();
    fitCardImage();
}

void MainWindow::allowCloseWindow(bool allow) { m_allowClose = allow; }

// Unless closing has been allowed, closing the window counts as pressing Cancel. click() runs the
// connected slots before it returns, so a pending waitForButtons has been told to quit before
// userClosedWindow is emitted. A disabled Cancel button ignores the click, and then just the
// signal goes out.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_allowClose) {
        event->accept();
        return;
    }
    event->ignore();
    ui->btnCancel->click();
    emit userClosedWindow();
}

void MainWindow::setupGuiForSplashScreen()
{
    hideAll();
    showPadlock("padlock.png");
}

// On this screen Cancel closes the window. The link lasts until the next hideAll, and the unique
// connection keeps a repeated call from adding it twice.
void MainWindow::setupGuiForCheckConfiguration()
{
    hideAll();
    ui->btnCancel->setEnabled(true);
    ui->btnCancel->setDefault(false);
    ui->btnCancel->setText(tr_("Cancel"));
    ui->btnCancel->show();
    connect(ui->btnCancel, &QPushButton::clicked, this, &QWidget::close, Qt::UniqueConnection);
    showPadlock("padlock.png");
}

// Lets the Return key press OK from any of the three entry fields. Unique connections matter
// because screens can be set up again, and a doubled link would click OK twice for one key press.
void MainWindow::connectReturnToOk(bool on)
{
    for (QLineEdit* e : {ui->edtPassword, ui->edtNewPassword, ui->edtConfirmPassword}) {
        if (on) {
            connect(e, &QLineEdit::returnPressed, ui->btnOK, &QPushButton::click, Qt::UniqueConnection);
        } else {
            disconnect(e, &QLineEdit::returnPressed, ui->btnOK, &QPushButton::click);
        }
    }
}

// Has two forms. With a PinPad reader the PIN is typed on the device, so the window shows just the
// message and an animation, with no field or button. Otherwise it offers a masked field, and OK
// stays disabled until on_password_text_changed sees an acceptable length. hasPinChanged drops the
// word "temporary" from the texts.
void MainWindow::setupGuiForIdentify(bool isPinPadReader, bool hasPinChanged)
{
    hideAll();
    const bool passwords = isAlphaNumeric();
    QString message;
    if (isPinPadReader) {
        message = (hasPinChanged ? tr_("Please enter your PIN on the PinPad reader.")
                                 : tr_("Please enter your temporary PIN on the PinPad reader.")) +
                  "<br>" + tr_("To exit, press cancel on the reader.");
    } else if (passwords) {
        message = hasPinChanged ? tr_("Please enter your password below.") : tr_("Please enter your temporary password below.");
    } else {
        message = hasPinChanged ? tr_("Please enter your PIN below.") : tr_("Please enter your temporary PIN below.");
    }
    showText(message);
    if (isPinPadReader) {
        showAnimation(":ui/images/" + brandingFolder() + "/EnterPin.gif");
        return;
    }
    ui->lblPassword->setText((hasPinChanged ? QString() : tr_("Temporary ")) + (passwords ? tr_("Password:") : tr_("PIN:")));
    ui->lblPassword->adjustSize();
    ui->lblPassword->show();
    ui->edtPassword->clear();
    ui->edtPassword->show();
    ui->edtPassword->setEnabled(true);
    ui->edtPassword->setFocus();
    // The validator admits digits only, and its upper bound of 99999999 agrees with the maximum
    // length of 8.
    if (!passwords) {
        ui->edtPassword->setValidator(new QIntValidator(0, 99999999, this));
    }
    ui->edtPassword->setMaxLength(8);
    showPinButtons("Identification");
    connect(ui->edtPassword, &QLineEdit::returnPressed, ui->btnOK, &QPushButton::click, Qt::UniqueConnection);
}

// OK starts disabled, and the text-changed slots enable it. The help address is looked up by page
// and language: "Identification" with language "en" reads the setting
// "HelpLinks/Identification/en".
void MainWindow::showPinButtons(const QString& helpPage)
{
    ui->btnOK->setEnabled(false);
    ui->btnOK->setDefault(true);
    ui->btnOK->show();
    ui->btnCancel->setEnabled(true);
    ui->btnCancel->show();
    showPadlock("padlock.png");
    ConfigUnified& config = ConfigUnified::instance();
    m_helpUrl = config.getString("HelpLinks/" + helpPage + "/" + config.getString("Language"));
    ui->btnHelp->show();
}

// Returns an HTML list, which relies on showText displaying rich text. The PinPad form comes first
// because such a reader takes a PIN whatever AlphaNumericPin says.
QString MainWindow::newPinInstructions(bool pinPad) const
{
    QStringList items;
    if (pinPad) {
        items << tr_("Please enter a new PIN on the PinPad reader and confirm.")
              << tr_("Your PIN must be between 6 and 8 digits long.")
              << tr_("Remark: Do not use an obvious PIN such as \"123456\". Never write down your PIN.");
    } else if (isAlphaNumeric()) {
        items << tr_("Please enter a new password below and confirm.")
              << tr_("Your password must contain between 6 and 8 characters. The password is not case-sensitive.")
              << tr_("You may use letters, figures and symbols in your password.")
              << tr_("Remark: Do not use an obvious password such as \"123456\". Never write down your password.");
    } else {
        items << tr_("Please enter a new PIN and confirm.")
              << tr_("Your PIN must be between 6 and 8 digits long. Only digits are allowed.")
              << tr_("Remark: Do not use an obvious PIN such as \"123456\". Never write down your PIN.");
    }
    return "<ul>      <li>" + items.join("</li><li>") + "</li></ul>";
}

// Like setupGuiForIdentify, returns early for a PinPad reader, where both entries are made on the
// device. Otherwise both fields are cleared and enabled, and OK waits until
// on_new_pwd_text_changed finds them equal.
void MainWindow::setupGuiForChangePassword(bool isPinPadReader)
{
    hideAll();
    showText(newPinInstructions(isPinPadReader));
    if (isPinPadReader) {
        showAnimation(":ui/images/" + brandingFolder() + "/ChangePin.gif");
        return;
    }
    const bool passwords = isAlphaNumeric();
    ui->lblNewPassword->setText(passwords ? tr_("Enter a new Password:") : tr_("Enter a new PIN:"));
    ui->lblConfirmPassword->setText(passwords ? tr_("Confirm the new Password:") : tr_("Confirm the new PIN:"));
    for (QLineEdit* e : {ui->edtNewPassword, ui->edtConfirmPassword}) {
        e->clear();
        e->setEnabled(true);
        e->setMaxLength(8);
        if (!passwords) {
            e->setValidator(new QIntValidator(0, 99999999, this));
        }
        e->show();
    }
    ui->lblNewPassword->show();
    ui->lblConfirmPassword->show();
    ui->edtNewPassword->setFocus();
    showPinButtons("ChangePassword");
    connectReturnToOk(true);
}

// Sizes the card picture to 3.37 by 2.125 inches on the screen and shrinks it until it fits
// between the display text and the Cancel button. That space runs from y 175 to 393. At 96 dpi the
// picture is 323 by 204 and ends at 379, so it stays; at 120 dpi the height of 255 is reduced step
// by step to 216.
void MainWindow::fitCardImage()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen 96 dpi is assumed.
    const double dpiY = screen ? screen->physicalDotsPerInchY() : 96.0;
    const double dpiX = screen ? screen->physicalDotsPerInchX() : 96.0;
    int height = static_cast<int>(2.125 * dpiY);
    int width = static_cast<int>(3.37 * dpiX);
    const int top = ui->lblDisplayText->geometry().bottom() + 1;
    const int limit = ui->btnCancel->geometry().top();
    // Each step takes one per cent off both sides, which roughly keeps the proportions. Truncation
    // lowers the height by at least one pixel per round, so the loop ends, and the test for a
    // positive height stops it when there is no room at all.
    while (top + height > limit && height > 0) {
        height = static_cast<int>(height * 0.99);
        width = static_cast<int>(width * 0.99);
    }
    ui->lblSmartCardImage->setGeometry(160, top, width, height);
}

// Puts the holder's data over the card picture, so the picture's geometry must be settled first.
// The first line sits at a fraction of the picture's height that depends on the branding: for a
// height of 204 at y 175, 0.62 gives 301 and 0.535 gives 284. The other lines follow at steps of
// 15 pixels.
void MainWindow::layoutCardInfo()
{
    fitCardImage();
    const QRect picture = ui->lblSmartCardImage->geometry();
    const double factor = ConfigUnified::instance().getString("Branding") == "GRESK_VALMOR" ? 0.535 : 0.62;
    const int y0 = static_cast<int>(picture.height() * factor + picture.top());
    const int x = picture.left() + 30;
    ui->lblSubscription->setGeometry(x, y0, 250, 16);
    ui->lblName->setGeometry(x, y0 + 15, 250, 16);
    ui->lblUserID->setGeometry(x, y0 + 30, 250, 16);
    ui->lblCardID->setGeometry(x, y0 + 45, 250, 16);
}

// Shows the holder's data for comparison with the printed card. The picture itself is not shown
// here: hideAll has hidden it, and it appears when the download's success or failure slot runs.
// The button texts are left to waitForButtons.
void MainWindow::setupGuiForVerifyCardInfo(const QString& cardID, const QString& name, const QString& subscription,
                                           const QString& userID)
{
    hideAll();
    ConfigUnified& config = ConfigUnified::instance();
    m_helpUrl = config.getString("HelpLinks/VerifyCard/" + config.getString("Language"));
    ui->btnHelp->show();
    layoutCardInfo();
    showText(tr_("Please verify, without removing your card from the card reader, that the information displayed on "
                 "your SmartCard corresponds to the information displayed on your screen."));
    showText("<br>" + tr_("If that is the case, click \"I agree\". Otherwise, click \"Cancel\" and contact Zorvak "
                          "Customer Care"),
             true);
    connectReturnToOk(false);
    const QList<QPair<QLabel*, QString>> rows = {
        {ui->lblSubscription, subscription}, {ui->lblName, name}, {ui->lblUserID, userID}, {ui->lblCardID, cardID}};
    for (const auto& row : rows) {
        row.first->show();
        row.first->setText(row.second);
        // Brings the text in front of the card picture, which covers the same area and would
        // otherwise hide it.
        row.first->raise();
    }
    ui->btnOK->setEnabled(true);
    ui->btnOK->setDefault(false);
    ui->btnOK->show();
    ui->btnCancel->setEnabled(true);
    ui->btnCancel->setDefault(false);
    ui->btnCancel->show();
    showPadlock("padlock.png");
}

// Only the text of the Cancel button changes here; the button stays hidden until something such as
// waitForButtons shows it.
void MainWindow::setupGuiForRemoveCard()
{
    hideAll();
    ui->btnCancel->setText(tr_("Close"));
    showPadlock("padlock.png");
}

// OK appears only when a retry is possible, while Cancel is always offered. The display text is
// hidden by hideAll, so the error message must be set after this call.
void MainWindow::setupGuiForError(bool allowRetry)
{
    hideAll();
    if (allowRetry) {
        ui->btnOK->setEnabled(true);
        ui->btnOK->setDefault(false);
        ui->btnOK->show();
    }
    ui->btnCancel->setEnabled(true);
    ui->btnCancel->setDefault(false);
    ui->btnCancel->show();
}

// Blocks its caller, not the window: the nested loop keeps handling events until OK or Cancel is
// clicked, and m_agreed then tells which. It starts as false, so anything but a click on OK reads
// as refusal. OK's enabled state is left alone, so on the PIN screens it still depends on the text
// typed.
void MainWindow::waitForButtons(const QString& okText, const QString& cancelText)
{
    m_agreed = false;
    ui->btnOK->setText(okText);
    ui->btnCancel->setText(cancelText);
    ui->btnOK->setDefault(false);
    ui->btnOK->show();
    ui->btnCancel->setEnabled(true);
    ui->btnCancel->setDefault(false);
    ui->btnCancel->show();
    QEventLoop loop;
    auto a = connect(ui->btnOK, &QPushButton::clicked, this, &MainWindow::agreedOrCancelled);
    auto b = connect(ui->btnCancel, &QPushButton::clicked, this, &MainWindow::agreedOrCancelled);
    // quit only marks the loop to end, so the remaining slots of the same click still run before
    // exec returns.
    auto c = connect(ui->btnOK, &QPushButton::clicked, &loop, &QEventLoop::quit);
    auto d = connect(ui->btnCancel, &QPushButton::clicked, &loop, &QEventLoop::quit);
    m_waiting = true;
    loop.exec();
    m_waiting = false;
    // These links belong to this one wait. Left in place, the two to agreedOrCancelled would pile
    // up with every further call.
    for (const auto& connection : {a, b, c, d}) {
        disconnect(connection);
    }
}

// sender() is meaningful only while a signal is being delivered; called directly, this would
// record a refusal.
void MainWindow::agreedOrCancelled() { m_agreed = sender() == ui->btnOK; }

// The text is copied before the field is cleared. Clearing it emits textChanged, which disables OK
// again, so a second attempt starts from the same state as the first.
QString MainWindow::takePassword()
{
    QString text = ui->edtPassword->text();
    ui->edtPassword->clear();
    ui->edtPassword->setFocus();
    return text;
}

// Returns both entries as typed and empties both fields, so neither secret stays in the window.
// The focus goes back to the first field for another try.
void MainWindow::takeNewPasswords(QString& newPin, QString& confirmation)
{
    newPin = ui->edtNewPassword->text();
    confirmation = ui->edtConfirmPassword->text();
    ui->edtNewPassword->clear();
    ui->edtConfirmPassword->clear();
    ui->edtNewPassword->setFocus();
}

// The GRESK_VALMOR padlock was loaded by setupUi and never changes, so the picture name has an
// effect only for other brandings.
void MainWindow::showPadlock(const QString& pictureName)
{
    const QString branding = ConfigUnified::instance().getString("Branding");
    if (branding == "GRESK_VALMOR") {
        return;
    }
    ui->lblPadlock->setPixmap(QPixmap(":ui/images/" + branding + "/" + pictureName));
}

void MainWindow::setCancelButtonText(const QString& text) { ui->btnCancel->setText(text); }

// For screens with a single button. hideAll does not restore the geometry, so Cancel stays on OK's
// place afterwards. Both buttons share the same top edge, so the space fitCardImage computes is
// unaffected.
void MainWindow::placeCancelButtonAtOk() { ui->btnCancel->setGeometry(ui->btnOK->geometry()); }

// Gives the current screen the same closing link as the configuration check; the next hideAll
// removes it.
void MainWindow::closeOnCancel()
{
    connect(ui->btnCancel, &QPushButton::clicked, this, &QWidget::close, Qt::UniqueConnection);
}

void MainWindow::setBrandingIcon(const QString& brandName)
{
    QString path;
    if (brandName.compare("GRESK_VALMOR", Qt::CaseInsensitive) == 0) {
        path = ":/ui/icons/GRESK_VALMOR/Kindler";
    } else if (brandName.compare("ZOR_LAYER", Qt::CaseInsensitive) == 0) {
        path = ":/ui/icons/ZOR_LAYER/Kindler";
    } else {
        path = ConfigUnified::instance().getString("DefaultBranding");
    }
    const QIcon icon(path + ".ico");
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);
}

// Opens the address stored by the last screen that set one, or the default before that.
void MainWindow::on_help_button_clicked() { QDesktopServices::openUrl(QUrl(m_helpUrl, QUrl::TolerantMode)); }

// OK is available for 6 to 8 characters: five leave it disabled, the sixth enables it.
void MainWindow::on_password_text_changed(const QString& pwd)
{
    ui->btnOK->setEnabled(pwd.size() >= 6 && pwd.size() <= 8);
}

// Connected to both fields, so it reads them directly and ignores its argument. Case is ignored,
// as the instructions promise for passwords: "Abc123" and "abc123" match. Length is not tested
// here, just that neither field is empty.
void MainWindow::on_new_pwd_text_changed(const QString&)
{
    const QString a = ui->edtNewPassword->text(), b = ui->edtConfirmPassword->text();
    ui->btnOK->setEnabled(!a.isEmpty() && !b.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0);
}

} // namespace zorvak
