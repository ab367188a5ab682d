/*
 * Builds a fixed-size window at hand-set coordinates, fills it with texts and pictures for one
 * language, and drives two external programs that export data and convert it to an XML file. The
 * constructor creates the widgets and then aligns those that overlap. The first show event looks
 * for the installed tools, settles the language and applies it, in that order, because each step
 * reads what the one before has stored. FLanguage and the two installation flags are the shared
 * state: texts, pictures, the extract button and printing depend on them. Both programs run
 * through runBusy, which keeps the window painted and refuses to close it until they return.
 */
#include "LedgerkinScreen.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include "PrintScreen.h"
#include "controls.h"
#include "pictures.h"
#include "settings.h"
#include "texts.h"
#include "win/dialoghost.h"
#include "win/env.h"
#include "win/machine.h"
#include "win/shellexec.h"
#include "win/text.h"
#include "win/winuser.h"

namespace ledgerkin {

namespace {

QString qs(const std::u16string& text) { return QString::fromStdU16String(text); }
QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

// Sets two palette roles because Qt widgets differ in the one they fill with: plain frames use
// Window, text edits use Base. Without autoFillBackground a child widget would let its parent's
// colour show through.
void paint(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QLabel* label(QWidget* parent, const char* name, QRect geometry)
{
    auto* l = control<QLabel>(parent, name, geometry);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// The label takes its size from the pixmap, so callers give just a position and a picture is
// neither cropped nor padded.
QLabel* picture(QWidget* parent, const char* name, QPoint at, const QPixmap& pixmap)
{
    auto* l = control<QLabel>(parent, name, QRect(at, pixmap.size()));
    l->setPixmap(pixmap);
    return l;
}

// A text edit made to look like a label: it takes no focus, selection or scrolling, yet can still
// format parts of its text, which fillMemo needs. Text that is too long for the rectangle is cut
// off, since both scroll bars are off.
QTextEdit* memo(QWidget* parent, const char* name, QRect geometry)
{
    auto* m = control<QTextEdit>(parent, name, geometry);
    m->setReadOnly(true);
    m->setFrameShape(QFrame::NoFrame);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setTextInteractionFlags(Qt::NoTextInteraction);
    m->setFocusPolicy(Qt::NoFocus);
    m->document()->setDocumentMargin(0);
    paint(m, kCream);
    // The text is drawn on the viewport, a widget of its own inside the text edit, so it is
    // coloured as well.
    paint(m->viewport(), kCream);
    return m;
}

/// One rich-text box's text with its marks.
void fillMemo(QTextEdit* box, const char* text, std::initializer_list<std::pair<Mark, bool>> marks)
{
    box->clear();
    // The text goes in before the marks, since setPlainText replaces the whole document. Mark
    // offsets count positions in the converted text, not bytes of the UTF-8 source: an "é" takes
    // two bytes but moves later offsets by one.
    box->setPlainText(qs(text));
    for (const auto& [mark, underlined] : marks) {
        QTextCursor cursor(box->document());
        cursor.setPosition(mark.offset);
        // KeepAnchor leaves the anchor at the start, so the range becomes a selection. A mark with
        // offset 5 and length 3 selects positions 5 to 8, that is, characters 5, 6 and 7.
        cursor.setPosition(mark.offset + mark.length, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setFontWeight(QFont::Bold);
        if (underlined)
            format.setFontUnderline(true);
        // Merging changes just the properties set in this format, so overlapping marks add up: a
        // bold mark inside a bold underlined one does not remove the underline.
        cursor.mergeCharFormat(format);
    }
}

} // namespace

TFormLedgerkin::TFormLedgerkin(LedgerkinOptions options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options))
{
    // Fills in the default once, so that ButtonPrintClick can dereference the pointer without a
    // check of its own.
    if (!m_options.printers)
        m_options.printers = systemPrinters();
    // The widgets must exist before FormCreate, which reads their sizes and positions.
    buildComponents();
    FormCreate();
}

TFormLedgerkin::~TFormLedgerkin() = default;

// Coordinates are relative to the direct parent, so moving a panel moves its contents. The sizes
// depend on each other: PanelMain's 522 and PanelBottom's 41 add up to the height of 563, and
// PanelButton starts at 393 so that its width of 292 ends at 685.
void TFormLedgerkin::buildComponents()
{
    setObjectName("FormLedgerkin");
    setFixedSize(685, 563); // the client area of the 693 x 590 window
    QFont small = font();
    small.setPointSize(8);
    setFont(small);

    PanelBottom = control<QFrame>(this, "PanelBottom", QRect(0, 522, 685, 41));
    ButtonLanguage = control<QPushButton>(PanelBottom, "ButtonLanguage", QRect(8, 8, 90, 25));
    PanelButton = control<QFrame>(PanelBottom, "PanelButton", QRect(393, 0, 292, 41));
    ButtonPrint = control<QPushButton>(PanelButton, "ButtonPrint", QRect(0, 8, 90, 25));
    ButtonExtract = control<QPushButton>(PanelButton, "ButtonExtract", QRect(96, 8, 90, 25));
    ButtonClose = control<QPushButton>(PanelButton, "ButtonClose", QRect(192, 8, 90, 25));

    PanelMain = control<QFrame>(this, "PanelMain", QRect(0, 0, 685, 522));
    PanelInMain = control<QFrame>(PanelMain, "PanelInMain", QRect(6, 6, 673, 510));
    PanelInMain->setFrameShape(QFrame::Panel);
    PanelInMain->setFrameShadow(QFrame::Sunken);
    paint(PanelInMain, kBlue);
    PanelShaped = control<QFrame>(PanelInMain, "PanelShaped", QRect(3, 3, 667, 504));
    paint(PanelShaped, kCream);
    QWidget* s = PanelShaped;

    Label1 = label(s, "Label1", QRect(16, 6, 410, 18));
    Label1->hide();
    Label2 = label(s, "Label2", QRect(16, 8, 420, 44));
    Label3 = label(s, "Label3", QRect(16, 56, 630, 16));
    RadioButton1 = control<QRadioButton>(s, "RadioButton1", QRect(32, 74, 600, 18));
    RadioButton2 = control<QRadioButton>(s, "RadioButton2", QRect(32, 92, 600, 18));
    Label4 = label(s, "Label4", QRect(16, 114, 630, 16));
    Image6 = picture(s, "Image6", QPoint(440, 12), olderSuiteLogo());
    Image5 = picture(s, "Image5", QPoint(522, 12), arrowPicture());
    Image7 = picture(s, "Image7", QPoint(550, 7), platformLogo());

    // step 1: the export
    Image1 = picture(s, "Image1", QPoint(16, 136), stepPicture(1));
    Memo1 = memo(s, "Memo1", QRect(72, 138, 470, 46));
    Memo2 = memo(s, "Memo2", QRect(72, 138, 470, 46));
    Image8 = picture(s, "Image8", QPoint(560, 142), successMark());
    Image9 = picture(s, "Image9", QPoint(600, 142), failureMark());
    Label5 = label(s, "Label5", QRect(72, 186, 560, 16));
    QFont bold = Label5->font();
    bold.setBold(true);
    Label5->setFont(bold);
    Shape1 = control<QFrame>(s, "Shape1", QRect(16, 204, 635, 2));
    paint(Shape1, kBlue);

    // step 2: the platform's transactions tab
    Image1_en = picture(s, "Image1_en", QPoint(33, 210), portalTabs("en"));
    // The French and Dutch pictures are created at (0, 0) as a placeholder; FormCreate moves them
    // onto the English one, so a new position is set there alone. The same holds for the other two
    // picture groups.
    Image1_fr = picture(s, "Image1_fr", QPoint(0, 0), portalTabs("fr"));
    Image1_nl = picture(s, "Image1_nl", QPoint(0, 0), portalTabs("nl"));
    Image2 = picture(s, "Image2", QPoint(16, 274), stepPicture(2));
    Label6 = label(s, "Label6", QRect(72, 276, 220, 66));
    Label10 = label(s, "Label10", QRect(72, 344, 220, 66));
    Label7 = label(s, "Label7", QRect(72, 412, 220, 32));
    QFont link = Label7->font();
    link.setBold(true);
    link.setUnderline(true);
    Label7->setFont(link);
    QPalette linkPalette = Label7->palette();
    linkPalette.setColor(QPalette::WindowText, Qt::blue);
    Label7->setPalette(linkPalette);
    Label7->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so the window watches the label's mouse events in
    // eventFilter.
    Label7->installEventFilter(this);

    // step 3: the counterparties in the navigation panel
    Image3 = picture(s, "Image3", QPoint(298, 274), stepPicture(3));
    Memo3 = memo(s, "Memo3", QRect(352, 276, 150, 44));
    Image2_en = picture(s, "Image2_en", QPoint(310, 322), navigationPanel("en"));
    Image2_fr = picture(s, "Image2_fr", QPoint(0, 0), navigationPanel("fr"));
    Image2_nl = picture(s, "Image2_nl", QPoint(0, 0), navigationPanel("nl"));

    // step 4: the upload
    Image4 = picture(s, "Image4", QPoint(506, 274), stepPicture(4));
    Memo4 = memo(s, "Memo4", QRect(560, 276, 100, 90));
    Image3_en = picture(s, "Image3_en", QPoint(496, 384), uploadButton("en"));
    Image3_fr = picture(s, "Image3_fr", QPoint(0, 0), uploadButton("fr"));
    Image3_nl = picture(s, "Image3_nl", QPoint(0, 0), uploadButton("nl"));

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile accepts a name that does not exist yet, which is needed because the chosen path is
    // where the converted file will be written.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);

    PopupMenuLanguage = new QMenu(this);
    PopupMenuLanguage->setObjectName("PopupMenuLanguage");
    Mnu_EN = PopupMenuLanguage->addAction(qs("English"));
    Mnu_FR = PopupMenuLanguage->addAction(qs("Français"));
    Mnu_NL = PopupMenuLanguage->addAction(qs("Nederlands"));
    Mnu_DE = PopupMenuLanguage->addAction(qs("Deutsch"));

    connect(RadioButton1, &QRadioButton::clicked, this, [this] { RadioButtonClick(); });
    connect(RadioButton2, &QRadioButton::clicked, this, [this] { RadioButtonClick(); });
    // Also catches changes made by code, such as setChecked in FormShow, which emit toggled but
    // not clicked. A user's click can therefore call the handler twice; this is harmless because
    // it just recomputes the state from the buttons.
    connect(RadioButton1, &QRadioButton::toggled, this, [this] { RadioButtonClick(); });
    connect(ButtonClose, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });
    connect(ButtonExtract, &QPushButton::clicked, this, [this] { ButtonExtractClick(); });
    connect(ButtonLanguage, &QPushButton::clicked, this, [this] { ButtonLanguageClick(); });
    connect(ButtonPrint, &QPushButton::clicked, this, [this] { ButtonPrintClick(); });
    connect(Mnu_EN, &QAction::triggered, this, [this] { Mnu_ENClick(); });
    connect(Mnu_FR, &QAction::triggered, this, [this] { Mnu_FRClick(); });
    connect(Mnu_NL, &QAction::triggered, this, [this] { Mnu_NLClick(); });
    connect(Mnu_DE, &QAction::triggered, this, [this] { Mnu_DEClick(); });
}

void TFormLedgerkin::FormCreate()
{
    // the cream panel with rounded corners (20 x 20 corner ellipse)
    QPainterPath outline;
    // A radius of 10 is half of the 20-wide corner ellipse. For the 667 x 504 panel the outline
    // measures 665 x 502; what lies outside it is masked away and shows the blue panel behind.
    outline.addRoundedRect(QRectF(0, 0, PanelShaped->width() - 2, PanelShaped->height() - 2), 10, 10);
    PanelShaped->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    // the language versions and the two texts of step 1 lie on top of each other
    Memo2->setGeometry(Memo1->geometry());
    for (auto [en, other] : {std::pair{Image1_en, Image1_fr}, {Image1_en, Image1_nl}, {Image2_en, Image2_fr},
                             {Image2_en, Image2_nl}, {Image3_en, Image3_fr}, {Image3_en, Image3_nl}})
        other->move(en->pos());
}

void TFormLedgerkin::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt can send show events again, for instance after the window was hidden, but the setup must
    // run once. The flag is set before the call because FormShow can process events while it waits
    // for a tool, and a second show event would otherwise start it again.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TFormLedgerkin::closeEvent(QCloseEvent* event)
{
    if (m_busy) {
        event->ignore(); // a tool is running; its files are still being written
        return;
    }
    QWidget::closeEvent(event);
}

bool TFormLedgerkin::eventFilter(QObject* watched, QEvent* event)
{
    // Reacts to the release of the left button and consumes it. The event type is tested before
    // the cast, as only mouse events may be read as QMouseEvent.
    if (watched == Label7 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label7Click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The order matters: the installation flags decide whether DetectLanguage may ask the tool,
// ApplyLanguage loads the warning texts, and RadioButtonClick reads the flags to enable the
// extract button. One warning at most is shown; a missing suite takes precedence over a missing
// export tool.
void TFormLedgerkin::FormShow()
{
    FindLoginShortcut();
    FSuiteInstalled = olderSuiteInstalled();
    FExportToolFound = !findProgram(m_options.ownFolder, u"Paydex.exe").empty();
    DetectLanguage();
    ApplyLanguage();
    RadioButton1->setChecked(true);
    // Called directly as well, because setChecked emits nothing if the button was already checked.
    RadioButtonClick();
    Label5->hide();
    Image8->hide();
    Image9->hide();
    // Both marks share one place, as showResult shows exactly one of them.
    Image9->move(Image8->pos());
    // the warning comes once the window is on the screen
    if (!FSuiteInstalled)
        QTimer::singleShot(0, this, [this] { warn(FMsgSuiteMissing); });
    else if (!FExportToolFound)
        QTimer::singleShot(0, this, [this] { warn(FMsgToolMissing); });
}

// Goes from the weakest source to the strongest: English, then the control panel language, then
// the export tool's own answer. Each step overwrites FLanguage only if it has something to offer,
// so an early return keeps the best value so far.
void TFormLedgerkin::DetectLanguage()
{
    FLanguage = "EN";
    const std::u16string panel = controlPanelLanguage();
    if (!panel.empty())
        FLanguage = win::wideToUtf8(panel.substr(0, 2));
    if (!FSuiteInstalled || !FExportToolFound)
        return;
    win::WCHAR temp[256];
    // GetTempPathW returns 0 on failure and the needed size if the buffer is too small, so a
    // result of 256 or more means that temp holds no usable path. On success the path ends in a
    // backslash, and file names can be appended directly.
    const DWORD length = win::GetTempPathW(256, temp);
    if (length == 0 || length >= 256)
        return;
    const std::u16string folder = temp;
    const std::u16string status = folder + u"result.ini";
    // Removes a leftover from an earlier run, which could otherwise be read as the tool's answer.
    deleteFile(status);
    std::u16string answer;
    const std::u16string tool = findProgram(m_options.ownFolder, u"Paydex.exe");
    // The file is read only if the tool ended by itself. In other cases the answer stays empty and
    // is passed on with the current language as the alternative.
    if (runBusy(tool, {u"?", folder, u"result.ini"}, m_options.limits.languageQuery) == ToolOutcome::Ended)
        answer = profileValue(status, u"Config", u"Language");
    deleteFile(status);
    FLanguage = languageFromAnswer(answer, FLanguage);
}

// Can be called again at any time: it replaces texts and picture visibility but leaves the radio
// choice and the result marks as they are, so switching language after an export keeps its result
// on screen.
void TFormLedgerkin::ApplyLanguage()
{
    const FormTexts& t = formTexts(FLanguage);
    setWindowTitle(qs(t.caption));
    Label1->setText(qs(t.caption));
    Label2->setText(qs(t.label2));
    Label3->setText(qs(t.label3));
    RadioButton1->setText(qs(t.radioButton1));
    RadioButton2->setText(qs(t.radioButton2));
    Label4->setText(qs(t.label4));
    Label5->setText(qs(t.label5));
    Label6->setText(qs(t.label6));
    Label10->setText(qs(t.label10));
    Label7->setText(qs(t.label7));
    fillMemo(Memo1, t.memo1, {{t.memo1Bold, false}});
    fillMemo(Memo2, t.memo2, {{t.memo2Bold, false}, {t.memo2BoldUnderlined, true}});
    fillMemo(Memo3, t.memo3, {{t.memo3Bold, false}});
    fillMemo(Memo4, t.memo4, {{t.memo4Bold, false}});
    ButtonLanguage->setText(qs(t.buttonLanguage));
    ButtonPrint->setText(qs(t.buttonPrint));
    ButtonExtract->setText(qs(t.buttonExtract));
    ButtonClose->setText(qs(t.buttonClose));
    OpenDialog1->setNameFilter(qs(t.fileFilterName) + " (*.xml)");
    // Kept as members because the warnings are shown later, from a timer or after an extraction,
    // and must be in the language then in force.
    FMsgSuiteMissing = t.msgSuiteMissing;
    FMsgToolMissing = t.msgToolMissing;
    // Pictures exist in three versions while the menu offers four languages, so pictureSet maps
    // the language to a version. A value other than en, fr or nl would hide all nine pictures.
    const std::string set = pictureSet(FLanguage);
    for (auto [picture, version] :
         {std::pair{Image1_en, "en"}, {Image2_en, "en"}, {Image3_en, "en"}, {Image1_fr, "fr"}, {Image2_fr, "fr"},
          {Image3_fr, "fr"}, {Image1_nl, "nl"}, {Image2_nl, "nl"}, {Image3_nl, "nl"}})
        picture->setVisible(set == version);
}

void TFormLedgerkin::RadioButtonClick()
{
    // Extraction needs the first option chosen and both installation checks passed. The tools are
    // not searched for again here.
    ButtonExtract->setEnabled(RadioButton1->isChecked() && FSuiteInstalled && FExportToolFound);
    Memo1->setVisible(RadioButton1->isChecked());
    Memo2->setVisible(RadioButton2->isChecked());
}

// Passes through closeEvent, so it is subject to the same refusal while a tool runs.
void TFormLedgerkin::ButtonCloseClick() { close(); }

// Works in two stages inside the chosen file's folder: the export tool writes an intermediate file
// there, then the converter turns it into the chosen file. Each stage counts as successful only if
// its program ended and its status file reports OK.
void TFormLedgerkin::ButtonExtractClick()
{
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
        return;
    // Qt returns paths with forward slashes, so the path is put into Windows form before the
    // folder and file names are derived from it.
    const std::u16string chosen =
        withXmlExtension(win::utf8ToWide(win::windowsPath(OpenDialog1->selectedFiles().first().toStdString())));
    const std::u16string folder = folderOf(chosen);
    const std::u16string resultIni = folder + u"result.ini";
    const std::u16string conversionLog = folder + u"conversion.log";
    Label5->hide();
    Image8->hide();
    Image9->hide();
    // An old status file must go first, or an export that wrote nothing could be judged by the
    // previous run's OK.
    deleteFile(resultIni);

    const std::u16string exportName = exportFileName(chosen);
    const std::u16string exportTool = findProgram(m_options.ownFolder, u"Paydex.exe");
    ToolOutcome outcome = exportTool.empty()
                              ? ToolOutcome::Missing
                              : runBusy(exportTool, {exportName, folder, u"result.ini"}, m_options.limits.exportRun);
    // The short circuit matters: after a timeout or a missing tool the status file is not
    // consulted at all.
    bool success = outcome == ToolOutcome::Ended && statusIsOk(resultIni, u"Result", u"Status");
    deleteFile(resultIni);
    deleteFile(conversionLog);

    if (success) {
        // Happens only after a successful export, so a failed one leaves an existing file of that
        // name untouched. From here on, a file at this path comes from the converter.
        deleteFile(chosen);
        std::u16string converterFolder;
        const std::u16string ribform = withBackslash(commonAppDataFolder()) + u"Zorvak Services\\Vellex Converter\\ribform.ini";
        if (fileExists(ribform))
            converterFolder = profileValue(ribform, u"General", u"bindir");
        // Covers both a missing ini file and one without a bindir entry: the converter is then
        // looked for in the program's own folder.
        if (converterFolder.empty())
            converterFolder = m_options.ownFolder;
        const std::u16string converter = findProgram(converterFolder, u"Rekcli.exe");
        if (converter.empty()) {
            // Replaces the export's outcome, so that the warning below is shown although the first
            // stage went well.
            outcome = ToolOutcome::Missing;
            success = false;
        } else {
            outcome = runBusy(converter, {folder + exportName, chosen, conversionLog}, m_options.limits.conversion);
            success = outcome == ToolOutcome::Ended && statusIsOk(conversionLog, u"BBANCONVERSION", u"Status");
        }
        // The intermediate file is removed whether or not the conversion worked.
        deleteFile(folder + exportName);
        // On success just the chosen file remains. On failure it is the other way round: the
        // incomplete output is removed and any conversion log stays in the folder.
        if (success)
            deleteFile(conversionLog);
        else
            deleteFile(chosen);
    }
    // Comes before the message box, which blocks until it is dismissed. A tool that ended with a
    // bad status gives the failure mark alone; a missing or timed-out one also gets a warning.
    showResult(success);
    if (outcome == ToolOutcome::Missing)
        warn(FMsgToolMissing);
    else if (outcome == ToolOutcome::TimedOut)
        warn(formTexts(FLanguage).msgToolTimedOut);
}

void TFormLedgerkin::showResult(bool success)
{
    Label5->setVisible(success);
    Image8->setVisible(success);
    Image9->setVisible(!success);
}

void TFormLedgerkin::FindLoginShortcut()
{
    m_loginShortcut = loginShortcutPath(favoritesFolder(), environmentName());
    Label7->setToolTip(qs(m_loginShortcut));
    // Without the shortcut file the link is hidden rather than disabled.
    Label7->setVisible(fileExists(m_loginShortcut));
}

void TFormLedgerkin::Label7Click()
{
    // The file was checked when the window opened and may have been removed since.
    if (!fileExists(m_loginShortcut))
        return;
    // an Internet shortcut names its page; open that page as the Windows shell does
    const std::u16string url = profileValue(m_loginShortcut, u"InternetShortcut", u"URL");
    const QString address = qs(url);
    // Only web addresses are opened directly, with the scheme compared regardless of case.
    // Anything else, including an empty URL entry, makes the shell open the shortcut file itself,
    // quoted because its path may contain spaces.
    if (address.startsWith("https://", Qt::CaseInsensitive) || address.startsWith("http://", Qt::CaseInsensitive))
        win::ShellExecuteW(win::ui::hwndOf(this), u"Open", url.c_str(), nullptr, nullptr, win::SW_SHOWNORMAL);
    else
        win::ShellExecuteW(win::ui::hwndOf(this), u"Open", (u"\"" + m_loginShortcut + u"\"").c_str(), nullptr, nullptr,
                           win::SW_SHOWNORMAL);
}

void TFormLedgerkin::ButtonLanguageClick()
{
    // Opens the menu at the button's top right corner, in screen coordinates as popup expects. The
    // call returns at once; the choice arrives later through the actions' triggered signals.
    PopupMenuLanguage->popup(ButtonLanguage->mapToGlobal(QPoint(ButtonLanguage->width(), 0)));
}

void TFormLedgerkin::ButtonPrintClick() { PrintFormImage(this, 150, true, FLanguage, *m_options.printers); }

void TFormLedgerkin::Mnu_ENClick() { chooseLanguage("EN"); }
void TFormLedgerkin::Mnu_FRClick() { chooseLanguage("FR"); }
void TFormLedgerkin::Mnu_NLClick() { chooseLanguage("NL"); }
void TFormLedgerkin::Mnu_DEClick() { chooseLanguage("DE"); }

void TFormLedgerkin::chooseLanguage(const char* code)
{
    FLanguage = code;
    ApplyLanguage();
}

// Blocks its caller until runTool returns, while the callback keeps Qt events flowing so that the
// window is repainted. Those events can also reach handlers, which is why the flag and the
// disabled controls are set before the tool starts.
ToolOutcome TFormLedgerkin::runBusy(const std::u16string& program, const std::vector<std::u16string>& arguments,
                                    DWORD limit)
{
    m_busy = true;
    PanelBottom->setEnabled(false);
    RadioButton1->setEnabled(false);
    RadioButton2->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const ToolOutcome outcome = runTool(program, arguments, limit, [] { QApplication::processEvents(); });
    // Override cursors are stacked, so each set needs exactly one restore.
    QApplication::restoreOverrideCursor();
    RadioButton1->setEnabled(true);
    RadioButton2->setEnabled(true);
    // Qt remembers that a child was disabled on its own, so a ButtonExtract switched off by
    // RadioButtonClick stays off when its panel is enabled again.
    PanelBottom->setEnabled(true);
    m_busy = false;
    return outcome;
}

void TFormLedgerkin::warn(const std::string& text)
{
    // Passing the window as owner makes the box modal to it. The title is the current caption and
    // therefore follows the chosen language.
    win::MessageBoxW(win::ui::hwndOf(this), win::utf8ToWide(text).c_str(), windowTitle().toStdU16String().c_str(),
                     win::MB_OK | win::MB_ICONWARNING);
}

} // namespace ledgerkin
