/*
 * Keeps the name of the current printer, opens a QPrinter for it on request, and works out how a
 * window is scaled and centred on a page.
 */
#include "printing.h"

#include <cmath>

#include <QPrinterInfo>

namespace ledgerkin {

namespace {

class SystemPrinters final : public PrinterCatalog {
public:
    SystemPrinters() : m_current(QPrinterInfo::defaultPrinterName()) {}

    QStringList printerNames() override { return QPrinterInfo::availablePrinterNames(); }
    QString currentPrinter() override { return m_current; }
    void setCurrentPrinter(const QString& name) override { m_current = name; }
    std::unique_ptr<QPrinter> openCurrent() override
    {
        // The name is looked up at each call, so a printer removed since it was chosen gives null.
        const QPrinterInfo info = QPrinterInfo::printerInfo(m_current);
        if (info.isNull())
            return nullptr;
        return std::make_unique<QPrinter>(info, QPrinter::HighResolution);
    }

private:
    QString m_current;
};

int rounded(double value) { return static_cast<int>(std::lround(value)); }

} // namespace

std::unique_ptr<PrinterCatalog> systemPrinters() { return std::make_unique<SystemPrinters>(); }

// For a page of 4960 x 7016 dots, a form of 800 x 600 and scaleNumber 100, the factor is 5, the
// page 992 x 1403 form pixels, left 96, top 401 and the viewport 4000 x 3000. scaleNumber must not
// be 0, as the factor is a divisor.
PagePlacement placeOnPage(int horzRes, int vertRes, int formWidth, int formHeight, int scaleNumber)
{
    PagePlacement p;
    p.factor = scaleNumber / 20.0;
    p.pageWidth = rounded(horzRes / p.factor);
    p.pageHeight = rounded(vertRes / p.factor);
    p.left = (p.pageWidth - formWidth) / 2;
    p.top = (p.pageHeight - formHeight) / 2;
    p.viewportWidth = rounded(p.factor * formWidth);
    p.viewportHeight = rounded(p.factor * formHeight);
    return p;
}

} // namespace ledgerkin
