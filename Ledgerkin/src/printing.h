// Printing a window: the printers the user can choose from, and where the window lands on the page.
#pragma once

#include <memory>

#include <QPrinter>
#include <QStringList>

namespace ledgerkin {

/// The printers offered in the printer dialog and the current one ("Printer" of the process).
class PrinterCatalog {
public:
    virtual ~PrinterCatalog() = default;
    virtual QStringList printerNames() = 0;
    virtual QString currentPrinter() = 0;
    virtual void setCurrentPrinter(const QString& name) = 0;
    /// A printer for the current one; null when there is none.
    virtual std::unique_ptr<QPrinter> openCurrent() = 0;
};

/// The system's printers (CUPS through Qt Print Support); the current one starts as the default.
std::unique_ptr<PrinterCatalog> systemPrinters();

/// Where a window of formWidth x formHeight lands on a page of horzRes x vertRes printer dots
/// when each window pixel takes scaleNumber / 20 dots: the page in window pixels, the window
/// centred on it, and the viewport in dots.
struct PagePlacement {
    double factor = 0;
    int pageWidth = 0;
    int pageHeight = 0;
    int left = 0;
    int top = 0;
    int viewportWidth = 0;
    int viewportHeight = 0;
};
PagePlacement placeOnPage(int horzRes, int vertRes, int formWidth, int formHeight, int scaleNumber);

} // namespace ledgerkin
