// The payment confirmation dialog.
#include "zorvak/dialogs/payment_dialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QShowEvent>
#include <QScrollBar>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/env.h"
#include "win/files.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/handle.h"
#include "win/module.h"
#include "win/test_switch.h"
#include "win/thread.h"
#include "win/winuser.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {
namespace {

enum EpButton : int { kSign = 1, kCancel = 2, kCertificate = 3, kDetails = 4, kPrevious = 5, kNext = 6, kHelp = 7 };

// Controls of the large family's buttons: normal, highlighted, disabled.
constexpr int kControlBase = 2100;
int normalId(int number) { return kControlBase + number * 3; }
int highId(int number) { return kControlBase + number * 3 + 1; }
int disabledId(int number) { return kControlBase + number * 3 + 2; }

constexpr int kPictureHeight = 313;

class PaymentDialog final : public SkinnedDialog {
public:
    PaymentDialog(PaymentPages& pages, const std::string& contractType)
        : SkinnedDialog(nullptr, 606, 497), m_pages(pages), m_contractType(contractType)
    {
        setObjectName("Auth_DlgBox_EP");
        setWindowTitle("Auth_DlgBox_EP");
        struct Place {
            int number, x, y, w, h;
            Slot normal, high, disabled;
        };
        const Place places[] = {
            {kSign, 401, 435, 67, 27, Slot::SignButton, Slot::SignButtonHighlighted, Slot::SignButtonDisabled},
            {kCancel, 480, 435, 27, 27, Slot::CancelButton, Slot::CancelButtonHighlighted, Slot::CancelButtonDisabled},
            {kCertificate, 550, 435, 27, 27, Slot::CertificateButton, Slot::CertificateButtonHighlighted,
             Slot::CertificateButtonDisabled},
            {kDetails, 402, 388, 67, 27, Slot::DetailsButton, Slot::DetailsButtonHighlighted,
             Slot::DetailsButtonDisabled},
            {kPrevious, 480, 388, 27, 27, Slot::PreviousButton, Slot::PreviousButtonHighlighted,
             Slot::PreviousButtonDisabled},
            {kNext, 550, 388, 27, 27, Slot::NextButton, Slot::NextButtonHighlighted, Slot::NextButtonDisabled},
            {kHelp, 520, 28, 46, 38, Slot::HelpButton, Slot::HelpButtonHighlighted, Slot::HelpButton},
        };
        for (const Place& p : places) {
            for (int id : {normalId(p.number), highId(p.number), disabledId(p.number)})
                addControl(id, p.x, p.y);
            setControlBitmap(normalId(p.number), Branding().pictures[p.normal]);
            setControlBitmap(highId(p.number), Branding().pictures[p.high]);
            setControlBitmap(disabledId(p.number), Branding().pictures[p.disabled]);
            addButton({p.number, p.x, p.y, normalId(p.number), highId(p.number),
                       p.number == kHelp ? 0 : disabledId(p.number), p.w, p.h});
        }
        for (auto& [id, c] : m_controls)
            c->hide();
        m_scroll = new QScrollBar(Qt::Vertical, this);
        m_scroll->setObjectName("control1089");
        m_scroll->setGeometry(541, 74, 15, 315);
        connect(m_scroll, &QScrollBar::valueChanged, this, [this](int v) {
            m_scrollPosition = v;
            update();
        });
        keyboardDefault = kSign;
        m_seeAll = !m_pages.seeAllPicture.empty();
        buttonEnable(kCancel);
        buttonEnable(kCertificate);
        buttonEnable(kHelp);
        goTo(m_seeAll ? 0 : 1);
        if (IsBrowserIE()) {
            setWindowState(Qt::WindowMinimized);
            QTimer::singleShot(2500, this, [this] {
                setWindowState(Qt::WindowNoState);
                raise();
                activateWindow();
            });
        }
    }

    int page() const { return m_page; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        (void)event;
        applyKeyboardDefault();
        QPainter painter(this);
        PaintChromeEP(painter, rect(), Branding().colours, m_pixels.empty() ? nullptr : &m_pixels, m_width, m_height,
                      m_scrollPosition, m_page, static_cast<int>(m_pages.pages.size()));
    }
    void showEvent(QShowEvent* event) override
    {
        SkinnedDialog::showEvent(event);
        // Brought to the front: the user confirms payments that another program asked for.
        if (!isMinimized()) {
            raise();
            activateWindow();
        }
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            const BitmapButton* b = button(keyboardDefault);
            if (b != nullptr && (controlVisible(b->normal) || controlVisible(b->highlighted)))
                buttonClicked(keyboardDefault);
            return;
        }
        if (e->key() == Qt::Key_Escape)
            return; // the dialog has its own cancel button
        SkinnedDialog::keyPressEvent(e);
    }
    void reject() override {}

    void buttonClicked(int number) override
    {
        switch (number) {
        case kSign:
            if (m_seeAll && !m_seenAll)
                break;
            TraceInfo("Sign button actioned");
            done(0);
            break;
        case kCancel:
            TraceInfo("Cancel epay called");
            done(IDOK);
            break;
        case kCertificate:
            ViewCertificate(m_pages);
            break;
        case kDetails:
            if (m_page >= 1 && !m_pages.pages[m_page - 1].detailsAddress.empty())
                Services().OpenAddress(m_pages.pages[m_page - 1].detailsAddress);
            break;
        case kPrevious:
            if (m_page > 1)
                goTo(m_page - 1);
            break;
        case kNext:
            if (m_page < static_cast<int>(m_pages.pages.size()) && (m_page >= 1 || m_seeAll))
                goTo(m_page + 1);
            break;
        case kHelp:
            Services().OpenHelp("EPaymentModeOnLineHelp", m_contractType.c_str());
            break;
        default:
            break;
        }
    }

private:
    void goTo(int page)
    {
        const int count = static_cast<int>(m_pages.pages.size());
        m_page = page;
        m_pixels.clear();
        m_width = m_height = 0;
        // Page 0 is the parameter set's own picture (see-all mode only).
        const std::vector<BYTE>& jpeg = page == 0 ? m_pages.seeAllPicture : m_pages.pages[page - 1].jpeg;
        const std::string noAddress;
        const std::string& details = page == 0 ? noAddress : m_pages.pages[page - 1].detailsAddress;
        if (!DecodeJpegToRgb(jpeg.data(), jpeg.size(), m_pixels, m_width, m_height))
            m_pixels.clear();
        if (page >= count)
            m_seenAll = true;
        // Signing opens once every payment was on screen; the flag stays set for the dialog's run.
        if (m_seeAll && !m_seenAll)
            buttonDisable(kSign);
        else
            buttonEnable(kSign);
        if (page <= 1)
            buttonDisable(kPrevious);
        else
            buttonEnable(kPrevious);
        if (page >= count)
            buttonDisable(kNext);
        else
            buttonEnable(kNext);
        if (page <= 1 && keyboardDefault == kPrevious)
            keyboardDefault = kNext;
        if (page >= count && keyboardDefault == kNext)
            keyboardDefault = kPrevious;
        if (details.empty())
            buttonDisable(kDetails);
        else
            buttonEnable(kDetails);
        // Scrolling: tall pictures scroll in steps of a fiftieth of their height.
        m_scrollPosition = 0;
        const bool tall = !m_pixels.empty() && m_height > kPictureHeight;
        m_scroll->blockSignals(true);
        m_scroll->setEnabled(tall);
        m_scroll->setRange(0, tall ? m_height - kPictureHeight - 1 : 0);
        m_scroll->setSingleStep(std::max(1, m_height / 50));
        m_scroll->setPageStep(10 * std::max(1, m_height / 50));
        m_scroll->setValue(0);
        m_scroll->blockSignals(false);
        m_scroll->show();
        applyKeyboardDefault();
        update();
    }

    PaymentPages& m_pages;
    std::string m_contractType;
    QScrollBar* m_scroll = nullptr;
    int m_page = 1;
    bool m_seeAll = false;
    bool m_seenAll = false;
    std::vector<BYTE> m_pixels;
    int m_width = 0;
    int m_height = 0;
    int m_scrollPosition = 0;
};

std::recursive_mutex& paymentDialogLock()
{
    static std::recursive_mutex lock;
    return lock;
}

std::string logFolder()
{
    char folder[261] = {};
    DWORD size = sizeof folder - 1;
    HKEY key = nullptr;
    bool read = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        read = RegQueryValueExA(key, "LogDir", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) ==
                   ERROR_SUCCESS &&
               folder[0] != 0;
        RegCloseKey(key);
    }
    std::string path = read ? std::string(folder, strnlen(folder, size)) : std::string("\\");
    if (path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path;
}

} // namespace

bool IsBrowserIE()
{
    char name[32];
    std::snprintf(name, sizeof name, "%012d", static_cast<int>(GetCurrentProcessId()));
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    char line[160];
    if (event != nullptr) {
        std::snprintf(line, sizeof line, "OpenEvent() succeeded for eventName %s. Browser was IE.", name);
        TraceInfo(line);
        CloseHandle(event);
        return true;
    }
    std::snprintf(line, sizeof line,
                  "OpenEvent() failed for eventName %s. Probably browser was not IE. Ret code 0x%08lu", name,
                  static_cast<unsigned long>(GetLastError()));
    TraceInfo(line);
    return false;
}

std::string CertificateViewerPath()
{
    // Test builds may name a stand-in viewer; programs users run know only the installed ones.
    if (auto viewer = win::testSwitch("ZORVAK_TEST_CERTIFICATE_VIEWER"))
        return *viewer;
    for (const char* candidate : {"/usr/bin/gcr-viewer", "/usr/bin/xdg-open"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

bool ViewCertificate(PaymentPages& pages)
{
    if (!pages.lastViewPath.empty()) {
        DeleteFileA(pages.lastViewPath.c_str());
        pages.lastViewPath.clear();
    }
    const std::string folder = logFolder();
    char path[MAX_PATH + 1] = {};
    if (GetTempFileNameA(folder.c_str(), "zorsccsp", 0, path) == 0) {
        TraceFailedCall("GetTempFileName", GetLastError());
        return false;
    }
    char line[MAX_PATH + 64];
    const std::filesystem::path hostFile = win::hostPath(path);
    {
        std::ofstream out(hostFile, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::snprintf(line, sizeof line, "Failed to create %s", path);
            TraceError(line);
            DeleteFileA(path);
            return false;
        }
        out.write(reinterpret_cast<const char*>(pages.certificate.data()),
                  static_cast<std::streamsize>(pages.certificate.size()));
        out.flush();
        const bool wrote = static_cast<bool>(out);
        out.close();
        if (!wrote || !out) {
            std::snprintf(line, sizeof line, wrote ? "Failed to close %s" : "Failed to write to %s", path);
            TraceError(line);
            DeleteFileA(path);
            return false;
        }
    }
    // The viewer is named by its full path and gets the file as its one argument: no shell and
    // no search of the program path.
    const std::string viewer = CertificateViewerPath();
    std::string commandLine = "\"" + viewer + "\" \"" + hostFile.string() + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (viewer.empty() || !CreateProcessA(viewer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &process)) {
        TraceFailedCall("CreateProcess", GetLastError());
        DeleteFileA(path);
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    TraceInfo(("CreateProcess called for \"" + commandLine + "\"").c_str());
    pages.lastViewPath = path;
    return true;
}

int InquirePIN_EP_Sec(const char* contractType, const char* readerFilter, PaymentPages& pages,
                      ProviderRecord* provider, DialogPostProcess* postProcess, std::string* readerName,
                      DialogConnection* connection)
{
    TraceInfo("InquirePIN_EP_Sec set hWndMain to 0");
    if (pages.pages.empty())
        return 3;
    int result = 0;
    {
        std::lock_guard lock(paymentDialogLock());
        LoadDialogPictures(DialogModule(), PinDialogPictures());
        const std::string contract = contractType != nullptr ? contractType : "UNDEFINED";
        result = ui::runDialog([&pages, &contract, provider] {
            ResetBrandingLoaded();
            LoadBranding(DialogModule(), contract.c_str(), 1, provider); // the large family
            PaymentDialog dialog(pages, contract);
            return dialog.exec();
        });
        TraceInfo("Return from dialog box");
        FreeDialogPictures(PinDialogPictures());
    }
    // The viewer may still read the file of the last view: it stays until the next view.
    UnloadBrandingLibrary();
    if (result == IDOK) {
        TraceError("PIN presentation cancelled by operator or timed out");
        return 1;
    }
    if (result != 0)
        return 3;
    // The payments are confirmed: the card and its PIN.
    return InquirePIN(contractType, readerFilter, 0, nullptr, provider, postProcess, readerName, connection, nullptr);
}

} // namespace zorvak::dialogs
