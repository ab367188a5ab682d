#include "window_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "win/dialoghost.h"
#include "win/machine.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/text.h"

namespace fs = std::filesystem;

namespace ledgerkin::testing {

std::unique_ptr<QPrinter> PdfPrinters::openCurrent()
{
    // The other listed printer can be chosen but gives no QPrinter, which is how a test gets a
    // printer that cannot be used.
    if (m_current != kPdfPrinter)
        return nullptr;
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(QString::fromStdString(m_file));
    // Fixes the dots per inch, so that the page size in dots does not depend on the default of the
    // high resolution mode.
    printer->setResolution(600);
    printer->setPageSize(QPageSize(QPageSize::A4));
    return printer;
}

void screenshot(QWidget* widget, const std::string& name)
{
    savePicture(widget, fs::path(SCREENSHOT_DIR) / ("ledgerkin_" + name + ".png"));
}

void settle(int ms) { QTest::qWait(ms); }

void LedgerkinWindowTest::SetUp()
{
    fs::create_directories(win::hostPath(kInstallFolder));
    installTool("Paydex", kInstallFolder, "Paydex.exe");
    installTool("Rekcli", kInstallFolder, "Rekcli"); // a program built here carries no extension
    installSuite();
    m_pdf = (machineRootPath() / "printed.pdf").string();
    m_printers = std::make_shared<PdfPrinters>(m_pdf);
    // Boxes are confirmed as soon as they are shown, so none of them blocks a test. The hook holds
    // `this` and has to be removed before the fixture goes away.
    win::ui::setShownHook([this](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            m_boxes.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        }
    });
}

void LedgerkinWindowTest::TearDown()
{
    // The form goes first, while the hook can still answer a box that its end might bring up.
    m_form.reset();
    win::ui::setShownHook(nullptr);
}

TFormLedgerkin* LedgerkinWindowTest::open(ToolLimits limits)
{
    LedgerkinOptions options;
    options.ownFolder = win::utf8ToWide(kInstallFolder);
    options.limits = limits;
    // The catalogue is shared with the form, so a test can look at the current printer after the
    // dialog has changed it.
    options.printers = m_printers;
    m_form = std::make_unique<TFormLedgerkin>(std::move(options));
    m_form->show();
    settle();
    return m_form.get();
}

void LedgerkinWindowTest::installSuite()
{
    // A plain text file is enough here, as the tests need the suite's program only to exist. Its
    // folder is found through the DIRECTORY entry written below.
    write("C:\\WQZ5\\BIN\\Zorvak.exe", "older suite");
    win::WriteProfileStringA("ZORVAK", "DIRECTORY", "C:\\WQZ5");
}

void LedgerkinWindowTest::installTool(const char* tool, const std::string& folder, const std::string& fileName)
{
    fs::create_directories(win::hostPath(folder));
    fs::copy_file(fs::path(LEGACY_TOOLS_DIR) / tool, win::hostPath(folder + "\\" + fileName),
                  fs::copy_options::overwrite_existing);
}

void LedgerkinWindowTest::script(const std::string& folder, const char* tool, const std::string& lines)
{
    write(folder + "\\" + tool + ".script.ini", "[Fake]\n" + lines);
}

std::vector<std::string> LedgerkinWindowTest::calls(const std::string& folder, const char* tool)
{
    std::vector<std::string> lines;
    std::ifstream in(win::hostPath(folder + "\\" + tool + ".calls"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void LedgerkinWindowTest::setText(bool machine, const char* key, const char* name, const char* value)
{
    win::HKEY handle = nullptr;
    // A failed assertion leaves the function here, before the null handle would be used.
    ASSERT_EQ(win::RegCreateKeyExA(machine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER, key, 0, nullptr, 0,
                                   win::KEY_WRITE, nullptr, &handle, nullptr),
              0);
    win::RegSetValueExA(handle, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value),
                        static_cast<win::DWORD>(std::string(value).size() + 1));
    win::RegCloseKey(handle);
}

bool LedgerkinWindowTest::exists(const std::string& windowsPath) { return fs::exists(win::hostPath(windowsPath)); }

std::string LedgerkinWindowTest::read(const std::string& windowsPath)
{
    std::ifstream in(win::hostPath(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void LedgerkinWindowTest::write(const std::string& windowsPath, const std::string& text)
{
    const fs::path host = win::hostPath(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
}

void LedgerkinWindowTest::extract(const std::string& chosen)
{
    const fs::path host = win::hostPath(chosen);
    // The path is captured by value, because the waiting timer outlives this call when no dialog
    // comes up.
    onNextModal([host](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(typeFileName(dialog, host));
    });
    QTest::mouseClick(m_form->ButtonExtract, Qt::LeftButton);
    // Lets events that are still queued after the click run before the caller looks at the window.
    settle(50);
}

} // namespace ledgerkin::testing
