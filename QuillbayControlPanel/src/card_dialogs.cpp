/*
 * Runs the card actions against the cryptographic provider: changing the PIN, showing the card's
 * data, and fetching the holder's certificate. The first two call the provider directly on the
 * calling thread. The certificate dialog starts a detached worker instead and stays uncloseable
 * while m_busy is set; the worker fetches, exports and then hands its code back to the dialog's
 * own thread. Provider handles are acquired for one operation and released right after it.
 */
#include "card_dialogs.h"

#include <thread>
#include <vector>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "MainFrame.h"
#include "card_info.h"
#include "language_table.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/capi.h"
#include "win/errors.h"
#include "pictures.h"
#include "win/resources.h"
#include "win/text.h"
#include "win/winuser.h"
#include "zorvak/trace.h"

using namespace win;

namespace quillbay {

namespace {

// Returns 0 on failure and leaves the last error for the caller to read. A non-zero handle belongs
// to the caller, who must release it.
HCRYPTPROV acquireProvider()
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, kProviderName, PROV_RSA_FULL, 0))
        return 0;
    return provider;
}

void messageBox(const WString& text, const WString& caption, UINT type)
{
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
}


} // namespace

void ChangeCardPin(LanguageTable& languages)
{
    TraceWrite("Starting Change password");
    HCRYPTPROV provider = acquireProvider();
    if (!provider) {
        messageBox(languages.Text(1301), languages.Text(1300), MB_OK);
        return;
    }
    // CryptSetProvParam takes no length, so the provider gets five texts in fixed order, each
    // closed by a zero byte; data() adds one more zero behind the last. Reordering or dropping an
    // id would shift the texts that follow.
    std::string buffer;
    for (int id : {1300, 1302, 1303, 50, 51}) {
        buffer += wideToAnsi(languages.Text(id));
        buffer += '\0';
    }
    // the provider shows the outcome itself
    CryptSetProvParam(provider, kPpChangePin, reinterpret_cast<const BYTE*>(buffer.data()), 0);
    CryptReleaseContext(provider, 0);
}

// ---- card information -----------------------------------------------------------------------------

CDisplayCardInfo::CDisplayCardInfo(LanguageTable& languages)
{
    setObjectName("dialog159");
    TraceWrite("Starting Card Information");
    setWindowTitle(qs(languages.Text(1401)));
    auto* outer = new QHBoxLayout(this);
    auto* picture = new QLabel(this);
    picture->setObjectName("picture137");
    const QImage image = programBitmap(137);
    if (!image.isNull())
        picture->setPixmap(QPixmap::fromImage(image));
    picture->setAlignment(Qt::AlignTop);
    outer->addWidget(picture);
    auto* column = new QVBoxLayout;
    outer->addLayout(column);
    auto* grid = new QGridLayout;
    column->addLayout(grid);
    int row = 0;
    // Controls are found again by object name, for example "control1019", both when the texts are
    // filled in and in controlText. The shared row counter puts labels and boxes below one another
    // in call order.
    auto addLabel = [&](int id) {
        auto* label = new QLabel(this);
        label->setObjectName(QString("control%1").arg(id));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(label, row++, 0, 1, 2);
        return label;
    };
    auto addBox = [&](int id) {
        auto* box = new QPlainTextEdit(this);
        box->setObjectName(QString("control%1").arg(id));
        box->setReadOnly(true);
        box->setFixedHeight(54);
        box->setMinimumWidth(420);
        grid->addWidget(box, row++, 0, 1, 2);
    };
    // The order of this list is the order on screen, not the numeric order.
    for (int id : {1060, 1019, 1023, 1024, 1025, 1020, 1021, 1026, 1028, 1031})
        addLabel(id);
    addBox(1035);
    addBox(1036);
    for (int id : {1033, 1034, 1038})
        addLabel(id);
    addBox(1037);
    addBox(1039);
    addLabel(1027)->hide(); // the creation date is not shown
    ok = new QPushButton(qs(languages.Text(52)), this);
    ok->setObjectName("IDOK");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    column->addLayout(buttons);

    // The card is read while the dialog is being constructed, so the texts are in place before it
    // is shown. A provider that cannot be acquired leaves read false and ends the same way as a
    // failed read.
    std::vector<BYTE> record(kCardDataRecordSize);
    bool read = false;
    if (HCRYPTPROV provider = acquireProvider()) {
        DWORD length = kCardDataRecordSize;
        read = CryptGetProvParam(provider, kPpCardData, record.data(), &length, 0) != FALSE;
        CryptReleaseContext(provider, 0);
    }
    // An id without a control finds nothing, both casts give null, and the text is dropped.
    auto set = [this](int id, const QString& text) {
        QWidget* control = findChild<QWidget*>(QString("control%1").arg(id));
        if (auto* label = qobject_cast<QLabel*>(control))
            label->setText(text);
        else if (auto* box = qobject_cast<QPlainTextEdit*>(control))
            box->setPlainText(text);
    };
    // The failure text takes the place of the first card field; the remaining controls keep the
    // empty text they were created with.
    if (!read) {
        set(1019, qs(languages.Text(1402)));
        set(1020, QString());
        set(1021, QString());
        return;
    }
    // The list may end early when the record has no usable user name; controls it does not mention
    // stay empty.
    for (const auto& [id, text] : CardInfoFields(record.data(), [&languages](int n) { return languages.Text(n); }))
        set(id, qs(text));
}

QString CDisplayCardInfo::controlText(int id) const
{
    QWidget* control = findChild<QWidget*>(QString("control%1").arg(id));
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* box = qobject_cast<QPlainTextEdit*>(control))
        return box->toPlainText();
    return {};
}

// ---- own certificate ----------------------------------------------------------------------------------

void ShowProviderErrorDetails(DWORD code)
{
    DWORD debug = 0;
    ZOR_Utl_RegReadDword(HKEY_LOCAL_MACHINE, GetCertMachineKey(SuiteEnvironment()).c_str(), "Debug", &debug, 0);
    if (debug == 0)
        return;
    const WString text = ansiToWide(systemMessage(code));
    MessageBoxW(nullptr, text.c_str(), u"Error", MB_OK | MB_ICONINFORMATION);
}

namespace {

/// The worker: the provider fetches the holder's certificate, then the export runs; the result
/// goes back to the dialog, which cannot close before it arrives.
void InstallOwnCertificateWorker(QPointer<CInstallOwnCertificate> dialog)
{
    // Runs outside the GUI thread, so it touches no widget and reports through the slot alone.
    DWORD code = 0;
    if (HCRYPTPROV provider = acquireProvider()) {
        const BOOL fetched = CryptSetProvParam(provider, kPpGetCertificate, nullptr, 0);
        // The error is saved before CryptReleaseContext, which may overwrite it.
        code = fetched ? 0 : GetLastError();
        CryptReleaseContext(provider, 0);
        // The export runs only after a successful fetch. It returns nothing, so the code sent to
        // the dialog describes the fetch alone.
        if (fetched)
            ExportOwnCertificates();
    } else {
        code = GetLastError();
    }
    // The blocking queued call runs workerDone on the dialog's thread and holds the worker until
    // it returns; made from the dialog's own thread it would deadlock. The slot is looked up by
    // name, so renaming it breaks this call at run time, not at compile time.
    QMetaObject::invokeMethod(dialog.data(), "workerDone", Qt::BlockingQueuedConnection, Q_ARG(int, static_cast<int>(code)));
}

} // namespace

// The QWidget argument is ignored, so the dialog has no parent.
CInstallOwnCertificate::CInstallOwnCertificate(LanguageTable& languages, QWidget*) : m_languages(languages)
{
    setObjectName("dialog138");
    TraceWrite("Starting Install Certificate");
    setWindowTitle(qs(languages.Text(1100)));
    auto* layout = new QVBoxLayout(this);
    status = new QLabel(qs(languages.Text(1101)), this);
    status->setObjectName("control1009");
    status->setWordWrap(true);
    status->setMinimumWidth(360);
    layout->addWidget(status);
    cancel = new QPushButton(qs(languages.Text(52)), this);
    cancel->setObjectName("IDCANCEL");
    cancel->setEnabled(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // Each override cursor needs exactly one restore. workerDone does it in the normal course, and
    // the destructor does it if m_busy is still set.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Started last, when the widgets that workerDone updates exist.
    std::thread(InstallOwnCertificateWorker, QPointer<CInstallOwnCertificate>(this)).detach();
}

CInstallOwnCertificate::~CInstallOwnCertificate()
{
    if (m_busy)
        QApplication::restoreOverrideCursor();
}

void CInstallOwnCertificate::reject()
{
    if (m_busy)
        return; // Cancel and Escape wait for the worker
    QDialog::reject();
}

void CInstallOwnCertificate::workerDone(int code)
{
    // Undoes the worker's cast to int: 0x80090006 travels as -2146893818 and becomes the same
    // DWORD again, so the comparisons below hold.
    const DWORD result = static_cast<DWORD>(code);
    // Cleared before anything else, so the destructor will not restore the cursor a second time
    // and reject lets the dialog close.
    m_busy = false;
    QApplication::restoreOverrideCursor();
    cancel->setEnabled(true);
    if (result == 0) {
        status->setText(qs(m_languages.Text(1102)));
        return;
    }
    ShowProviderErrorDetails(result);
    // These three codes show text 1301, the same one ChangeCardPin uses when the provider cannot
    // be acquired.
    if (result == static_cast<DWORD>(NTE_BAD_SIGNATURE) || result == static_cast<DWORD>(NTE_KEYSET_NOT_DEF) ||
        result == static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL)) {
        status->setText(qs(m_languages.Text(1301)));
    } else if (result == ERROR_CANCELLED) {
        // A cancelled operation closes the dialog without a status text.
        QDialog::reject();
    } else {
        status->setText(qs(m_languages.Text(1103)));
    }
}

} // namespace quillbay
