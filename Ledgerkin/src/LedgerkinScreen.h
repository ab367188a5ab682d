// The collector's window: it explains the move of the counterparties from the older suite to the
// web platform, has the older suite's tools export and convert them, prints itself and opens the
// user's login shortcut of the platform.
#pragma once

#include <memory>
#include <string>

#include <QWidget>

#include "printing.h"
#include "tools.h"

class QAction;
class QFileDialog;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace ledgerkin {

/// What the window is given by its program.
struct LedgerkinOptions {
    /// The collector's own folder (Windows path), where it looks for the export tool.
    std::u16string ownFolder;
    ToolLimits limits;
    /// The printers to offer; null: the system's.
    std::shared_ptr<PrinterCatalog> printers;
};

class TFormLedgerkin : public QWidget {
public:
    explicit TFormLedgerkin(LedgerkinOptions options, QWidget* parent = nullptr);
    ~TFormLedgerkin() override;

    // components, by the names the form gives them
    QFrame* PanelBottom;
    QPushButton* ButtonLanguage;
    QFrame* PanelButton;
    QPushButton* ButtonPrint;
    QPushButton* ButtonExtract;
    QPushButton* ButtonClose;
    QFrame* PanelMain;
    QFrame* PanelInMain;
    QFrame* PanelShaped;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label10;
    QRadioButton* RadioButton1;
    QRadioButton* RadioButton2;
    QTextEdit* Memo1;
    QTextEdit* Memo2;
    QTextEdit* Memo3;
    QTextEdit* Memo4;
    QFrame* Shape1;
    QLabel* Image1;
    QLabel* Image2;
    QLabel* Image3;
    QLabel* Image4;
    QLabel* Image5;
    QLabel* Image6;
    QLabel* Image7;
    QLabel* Image8;
    QLabel* Image9;
    QLabel* Image1_en;
    QLabel* Image1_fr;
    QLabel* Image1_nl;
    QLabel* Image2_en;
    QLabel* Image2_fr;
    QLabel* Image2_nl;
    QLabel* Image3_en;
    QLabel* Image3_fr;
    QLabel* Image3_nl;
    QFileDialog* OpenDialog1;
    QMenu* PopupMenuLanguage;
    QAction* Mnu_EN;
    QAction* Mnu_FR;
    QAction* Mnu_NL;
    QAction* Mnu_DE;

    // form state
    bool FSuiteInstalled = false;
    bool FExportToolFound = false;
    std::string FLanguage = "EN";
    std::string FMsgSuiteMissing;
    std::string FMsgToolMissing;

    /// Whether a tool is running (the window then takes no input and cannot be closed).
    bool busy() const { return m_busy; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void RadioButtonClick();
    void ButtonCloseClick();
    void ButtonExtractClick();
    void Label7Click();
    void ButtonLanguageClick();
    void ButtonPrintClick();
    void Mnu_ENClick();
    void Mnu_FRClick();
    void Mnu_NLClick();
    void Mnu_DEClick();
    void DetectLanguage();
    void ApplyLanguage();
    void FindLoginShortcut();

    void buildComponents();
    void chooseLanguage(const char* code);
    /// Runs a tool with the window kept painted but closed to input.
    ToolOutcome runBusy(const std::u16string& program, const std::vector<std::u16string>& arguments, DWORD limit);
    void warn(const std::string& text);
    void showResult(bool success);

    LedgerkinOptions m_options;
    std::u16string m_loginShortcut;
    bool m_shown = false;
    bool m_busy = false;
};

} // namespace ledgerkin
