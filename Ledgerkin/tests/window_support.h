// Support for driving the collector's real windows: a private machine with the older suite and
// the stand-ins of its tools, a PDF printer, and answers to dialogs and message boxes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPrinter>
#include <QWidget>

#include "LedgerkinScreen.h"
#include "dialog_driver.h"
#include "printing.h"
#include "win/testing/private_machine.h"

namespace ledgerkin::testing {

inline constexpr const char* kInstallFolder = "C:\\Program Files\\Zorvak\\Ledgerkin";
inline constexpr const char* kPdfPrinter = "Zorvak PDF";

/// Two printers: a PDF printer writing into a file (the current one) and one that cannot be used.
class PdfPrinters : public PrinterCatalog {
public:
    explicit PdfPrinters(std::string file) : m_file(std::move(file)) {}
    QStringList printerNames() override { return {"Office Laser", kPdfPrinter}; }
    QString currentPrinter() override { return m_current; }
    void setCurrentPrinter(const QString& name) override { m_current = name; }
    std::unique_ptr<QPrinter> openCurrent() override;

private:
    std::string m_file;
    QString m_current = kPdfPrinter;
};

/// Saves a picture of the widget as <build>/screenshots/ledgerkin_<name>.png.
void screenshot(QWidget* widget, const std::string& name);
/// Processes events for a moment.
void settle(int ms = 100);

class LedgerkinWindowTest : public win::testing::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Creates and shows the window (its start, language query included, runs here).
    TFormLedgerkin* open(ToolLimits limits = {1500, 1500, 1500});

    static void installSuite();
    /// Copies a stand-in tool ("Paydex" or "Rekcli") into a folder as `fileName`.
    static void installTool(const char* tool, const std::string& folder, const std::string& fileName);
    static void script(const std::string& folder, const char* tool, const std::string& lines);
    /// The tool's calls, one "|"-joined argument list a line.
    static std::vector<std::string> calls(const std::string& folder, const char* tool);
    static void setText(bool machine, const char* key, const char* name, const char* value);
    static bool exists(const std::string& windowsPath);
    static std::string read(const std::string& windowsPath);
    static void write(const std::string& windowsPath, const std::string& text);

    /// Clicks Extract and picks `chosen` (a Windows path) in the file dialog.
    void extract(const std::string& chosen);

    std::vector<std::string> m_boxes; ///< texts of the message boxes shown (each answered OK)
    std::unique_ptr<TFormLedgerkin> m_form;
    std::shared_ptr<PdfPrinters> m_printers;
    std::string m_pdf;
};

} // namespace ledgerkin::testing
