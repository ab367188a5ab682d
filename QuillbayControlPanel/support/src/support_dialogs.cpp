/*
 * Implements the support windows and the system services behind them. A window builds its buttons
 * in its constructor, and a click calls the SupportServices interface, so the windows themselves
 * hold no system calls. SystemSupportServices answers with shell, registry and message-box calls,
 * and passes changes that need elevation to a helper program beside the executable. The hub
 * creates its child windows on demand and gives them the same text source and the same services
 * object, which is held by reference and must outlive them all.
 */
#include "support_dialogs.h"

#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "elevated_helper.h"
#include "log_collection.h"
#include "log_level.h"
#ifdef ZORVAK_LOG_CABINET
#include "log_to_desktop.h"
#endif
#include "paths.h"
#include "win/dialoghost.h"
#include "win/env.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/handle.h"
#include "win/module.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/session.h"
#include "win/shellexec.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/winuser.h"

using namespace win;

namespace quillbay {
namespace {

// Folder of the running executable, not the current directory, so the helper is found wherever the
// program was started from.
std::filesystem::path ownFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

} // namespace

// ---- the system's services -----------------------------------------------------------------

SystemSupportServices::SystemSupportServices(TextSource texts, std::string languageCode)
    : m_texts(std::move(texts)), m_languageCode(std::move(languageCode))
{
}

// Elevation is asked for with the "runas" verb from Vista on; older systems get a plain "open".
// The function returns nothing, so a caller can't tell a failed start from a successful one.
void SystemSupportServices::RunShellCommand(QWidget*, const std::string& file, const std::string& parameters,
                                            bool elevate, bool wait)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // Asks the shell to hand back a process handle, which is needed for waiting and has to be
    // closed here.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = elevate && WindowsVistaOrLater() ? "runas" : "open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
        // ERROR_CANCELLED means the user declined the elevation prompt, which is a choice and not
        // worth a message.
        if (GetLastError() != ERROR_CANCELLED)
            MessageBoxW(nullptr, utf8ToWide(m_texts(90)).c_str(), utf8ToWide(m_texts(900)).c_str(),
                        MB_OK | MB_ICONWARNING);
        return;
    }
    // The shell can succeed without a new process, for instance when a running program takes over
    // the document. There is then nothing to wait for or close.
    if (!info.hProcess)
        return;
    // Blocks the calling thread without a time limit until the program ends.
    if (wait)
        WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
}

void SystemSupportServices::ShowBox(QWidget* owner, const std::string& text, const std::string& caption, UINT icon)
{
    MessageBoxW(owner ? ui::hwndOf(owner) : nullptr, utf8ToWide(text).c_str(), utf8ToWide(caption).c_str(),
                MB_OK | icon);
}

std::string SystemSupportServices::Environment(const char* name, bool* found)
{
    char value[MAX_PATH] = {};
    // The call returns 0 for a missing variable and the needed size when the buffer is too small.
    // Only a length from 1 to 259 therefore counts as found; an empty value is reported like a
    // missing one.
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    *found = length > 0 && length < sizeof value;
    return *found ? std::string(value, length) : std::string();
}

// Returns an empty string when the shell can't name the folder.
std::string SystemSupportServices::DesktopFolder()
{
    char path[MAX_PATH] = {};
    return SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path) == S_OK ? std::string(path) : std::string();
}

bool SystemSupportServices::WindowsVistaOrLater()
{
    OSVERSIONINFOA version{};
    // The size must be set before the call, which otherwise fails. A failed call is treated as a
    // system older than Vista.
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) && version.dwMajorVersion >= 6;
}

int SystemSupportServices::CopyFileContents(const std::string& source, const std::string& target)
{
    // The qualification selects the free function; the bare name would find this member and
    // recurse without end.
    return quillbay::CopyFileContents(source, target);
}

bool SystemSupportServices::ReadLogLevel(DWORD* level)
{
    DWORD size = sizeof *level;
    // The type filter makes a value that isn't a DWORD fail just like a missing one, so true means
    // `level` holds a real number.
    return RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel", RRF_RT_REG_DWORD, nullptr, level,
                        &size)
        == ERROR_SUCCESS;
}

int SystemSupportServices::ChangeLogLevel(DWORD level)
{
    // The running process does not write the level itself: the helper does it elevated, and its
    // result is passed through, 0 for success.
    return ChangeLogLevelElevated(ownFolder() / kSupportHelperName, level);
}

int SystemSupportServices::RepairSmartCardService()
{
    return RunSupportHelperElevated(ownFolder() / kSupportHelperName, {"repair-scardsvr"});
}

CleanupResult SystemSupportServices::CertificateCleanup()
{
    return RunCertificateCleanup();
}

std::string SystemSupportServices::LanguageCode()
{
    return m_languageCode;
}

std::string SystemSupportServices::DriverSite()
{
    char site[512] = {};
    DWORD size = sizeof site;
    // A site of more than 511 characters doesn't fit and fails the read. That case, a missing
    // value and an empty one all end at the built-in address.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Zorvak", "SupportSite", RRF_RT_REG_SZ, nullptr, site, &size)
        == ERROR_SUCCESS
        && site[0])
        return site;
    return "https://www.zorvak.com/";
}

void SystemSupportServices::PutLogFilesOnDesktop(QWidget* owner)
{
#ifdef ZORVAK_LOG_CABINET
    bool found = false;
    // A missing variable is passed on below as nullopt and not as an empty path, so the collecting
    // code can tell the two apart.
    const std::string temp = Environment("temp", &found);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    LogCollectionHooks hooks;
    hooks.inform = [this](const std::string& text) { ShowBox(nullptr, text, "System Information", MB_ICONINFORMATION); };
    hooks.openFolder = [this, owner](const std::string& folder) {
        RunShellCommand(owner, "explorer", quoteArgument(folder), false, true);
    };
    // Qualified for the same reason as in CopyFileContents: the member has the same name.
    quillbay::PutLogFilesOnDesktop(hooks, found ? std::optional<std::string>(temp) : std::nullopt, DesktopFolder(), now);
#else
    // Without the cabinet library the files are shown for a manual copy.
    std::string folder;
    ReadLogFolder("Software\\Zorvak\\KRN", folder);
    RunShellCommand(owner, "explorer", quoteArgument(folder), false, true);
    ShowBox(owner, "This operation failed, please copy the files manually from " + folder, "System Information",
            MB_ICONINFORMATION);
#endif
}

// ---- windows ---------------------------------------------------------------------------------

SupportDialogBase::SupportDialogBase(TextSource texts, SupportServices& services, int captionText, const char* caption)
    : m_texts(std::move(texts)), m_services(services)
{
    setWindowTitle(QString::fromStdString(text(captionText, caption)));
    // Closing must not delete the window. The hub lives on the stack and showChild deletes its
    // child after exec(), so deletion on close would free them twice.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The layout has to exist before a derived constructor calls addButton, which appends to
    // layout().
    auto* layout = new QVBoxLayout(this);
    // Ties the window's size to its content, so it grows with longer translated texts and can't be
    // resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Null for an id that was not added. The button stays owned by the window.
QPushButton* SupportDialogBase::button(int id) const
{
    const auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

// Buttons appear in the order of the calls. The id serves as object name and as map key, so it
// must be unique within a window.
QPushButton* SupportDialogBase::addButton(int id, int textId, const char* resourceText)
{
    auto* b = new QPushButton(QString::fromStdString(text(textId, resourceText)), this);
    b->setObjectName(QString::number(id));
    b->setMinimumWidth(220);
    // Keeps Enter from pressing a button that merely has the focus, which matters where a click
    // starts an elevated change.
    b->setAutoDefault(false);
    layout()->addWidget(b);
    m_buttons[id] = b;
    return b;
}

// Falls back to the built-in wording both when there is no text source and when the source has no
// text for the id.
std::string SupportDialogBase::text(int id, const char* resourceText) const
{
    std::string t = m_texts ? m_texts(id) : std::string();
    return t.empty() ? std::string(resourceText) : t;
}

std::string SupportDialogBase::inFolder(const std::string& folder, const std::string& name)
{
    return joinPath(folder, name);
}

CPcSupport::CPcSupport(TextSource texts, SupportServices& services)
    : SupportDialogBase(std::move(texts), services, 1747, "PC support")
{
    // Asked once and captured by value, so the click handler doesn't query the system again.
    const bool vista = m_services.WindowsVistaOrLater();
    connect(addButton(1116, 1748, "Basic System information"), &QPushButton::clicked, this, [this, vista] {
        if (vista)
            m_services.RunShellCommand(this, "control", "system", false, false);
        else
            m_services.RunShellCommand(this, "rundll32.exe", "shell32.dll,Control_RunDLL sysdm.cpl", false, false);
    });
    connect(addButton(1113, 1749, "MSInfo32"), &QPushButton::clicked, this, [this] { msinfoReport(); });
    connect(addButton(1115, 1750, "Windows Updates"), &QPushButton::clicked, this, [this] { updatesReport(); });
    connect(addButton(1117, 1751, "Services"), &QPushButton::clicked, this,
            [this] { m_services.RunShellCommand(this, "services.msc", "", true, false); });
    connect(addButton(1118, 1752, "Device manager"), &QPushButton::clicked, this,
            [this] { m_services.RunShellCommand(this, "devmgmt.msc", "", true, false); });
    connect(addButton(1112, 1753, "Certificate store"), &QPushButton::clicked, this,
            [this] { m_services.RunShellCommand(this, "certmgr.msc", "", true, false); });
    connect(addButton(1114, 1754, "Programs"), &QPushButton::clicked, this, [this] {
        m_services.RunShellCommand(this, "rundll32.exe", "shell32.dll,Control_RunDLL appwiz.cpl", false, false);
    });
}

// Runs a program that writes `reportName` into `temp`, waits for it, then copies the file to the
// desktop with a hyphen appended: "msinfo32.NFO" becomes "msinfo32.NFO-". The wait is essential,
// since the copy would otherwise meet a missing or half-written file. The message shown depends on
// the copy alone.
void CPcSupport::report(const char* program, const std::string& parameters, const std::string& reportName,
                        const std::string& temp)
{
    m_services.RunShellCommand(this, program, parameters, false, true);
    const std::string shown = reportName + "-";
    if (m_services.CopyFileContents(inFolder(temp, reportName), inFolder(m_services.DesktopFolder(), shown)) == 0)
        m_services.ShowBox(this, shown + " created on the Desktop", "System Information", MB_ICONINFORMATION);
    else
        m_services.ShowBox(this, shown + " could not be created on the Desktop", "Error", MB_ICONERROR);
}

bool CPcSupport::tempFolder(std::string& temp)
{
    bool found = false;
    temp = m_services.Environment("temp", &found);
    if (!found)
        m_services.ShowBox(this, "TEMP variable error: " + FormatSystemMessage(ERROR_ENVVAR_NOT_FOUND), "Error", MB_ICONERROR);
    return found;
}

// From Vista on the bare program name is enough for the shell. Older systems need the full path
// below the common files folder, so a missing variable ends the report there.
void CPcSupport::msinfoReport()
{
    std::string temp;
    if (!tempFolder(temp))
        return;
    bool found = false;
    std::string program = "msinfo32";
    if (!m_services.WindowsVistaOrLater()) {
        const std::string common = m_services.Environment("CommonProgramFiles", &found);
        if (!found) {
            m_services.ShowBox(this, "CommonProgramFiles variable error: " + FormatSystemMessage(ERROR_ENVVAR_NOT_FOUND),
                               "Error", MB_ICONERROR);
            return;
        }
        program = common + "\\Microsoft Shared\\MSInfo\\msinfo32.exe";
    }
    // The file name appears twice and must stay the same in both places: the program writes it and
    // report() looks for it.
    report(program.c_str(), "/report " + quoteArgument(inFolder(temp, "msinfo32.NFO")), "msinfo32.NFO", temp);
}

void CPcSupport::updatesReport()
{
    std::string temp;
    if (!tempFolder(temp))
        return;
    // The switch and its path are quoted as one argument, so a folder with spaces does not split
    // it.
    report("wmic", quoteArgument("/output:" + inFolder(temp, "winupdates.TXT")) + " qfe list brief /format:texttablewsys",
           "winupdates.TXT", temp);
}

CReaderSupport::CReaderSupport(TextSource texts, SupportServices& services)
    : SupportDialogBase(std::move(texts), services, 1763, "Reader support")
{
    connect(addButton(1126, 1764, "Reapair Smart card System"), &QPushButton::clicked, this, [this] {
        // Success is silent; a message appears only for a non-zero result.
        if (m_services.RepairSmartCardService() != 0)
            m_services.ShowBox(this, "The smart card service could not be repaired", "Error", MB_ICONERROR);
    });
    connect(addButton(1127, 1765, "Install driver"), &QPushButton::clicked, this, [this] {
        m_services.RunShellCommand(this, DriverPageAddress(m_services.LanguageCode(), m_services.DriverSite()), "",
                                   false, false);
    });
    connect(addButton(1128, 1766, "Certificate Cleanup"), &QPushButton::clicked, this, [this] {
        const CleanupResult result = m_services.CertificateCleanup();
        m_services.ShowBox(this, result.text, result.caption, result.ok ? MB_ICONINFORMATION : MB_ICONERROR);
    });
}

ClogSupport::ClogSupport(TextSource texts, SupportServices& services)
    : SupportDialogBase(std::move(texts), services, 1767, "Log support")
{
    withTrace = new QRadioButton(QString::fromStdString(text(1768, "Log with trace")), this);
    withoutTrace = new QRadioButton(QString::fromStdString(text(1770, "Log without trace")), this);
    withTrace->setObjectName("1135");
    withoutTrace->setObjectName("1136");
    // Radio buttons with the same parent exclude each other, so checking one clears the other
    // without further code.
    layout()->addWidget(withTrace);
    layout()->addWidget(withoutTrace);
    connect(addButton(1134, 1769, "Put log files on desktop"), &QPushButton::clicked, this,
            [this] { m_services.PutLogFilesOnDesktop(this); });
    // When the level can't be read, neither button is marked, and the window doesn't claim a state
    // it doesn't know.
    DWORD level = 0;
    if (m_services.ReadLogLevel(&level))
        (LogLevelWithTrace(level) ? withTrace : withoutTrace)->setChecked(true);
    // The handlers hang on clicked, which setChecked() does not emit. Marking the initial state
    // above and moving the mark back in switchLevel therefore start no further elevated change.
    connect(withTrace, &QRadioButton::clicked, this, [this] { switchLevel(true); });
    connect(withoutTrace, &QRadioButton::clicked, this, [this] { switchLevel(false); });
}

// The click has already moved the mark when this runs, so success needs nothing more. On failure
// the user is told and the mark goes to the other button.
void ClogSupport::switchLevel(bool trace)
{
    if (m_services.ChangeLogLevel(trace ? kLogLevelWithTrace : kLogLevelWithoutTrace) == 0)
        return;
    m_services.ShowBox(this, trace ? "Error when setting LogLevel to trace" : "Error when resetting", "Error",
                       MB_ICONERROR);
    (trace ? withoutTrace : withTrace)->setChecked(true);
}

Support::Support(TextSource texts, SupportServices& services)
    : SupportDialogBase(texts, services, 1742, "Support")
{
    // Takes over the child, which is created without a parent: whatever replaces this function
    // must also see to its deletion. The buttons read the member at click time, so a replacement
    // set after construction takes effect.
    showChild = [](SupportDialogBase* child) {
        child->exec();
        delete child;
    };
    connect(addButton(1110, 1743, "PC INFO"), &QPushButton::clicked, this,
            [this] { showChild(new CPcSupport(m_texts, m_services)); });
    connect(addButton(1109, 1745, "READER"), &QPushButton::clicked, this,
            [this] { showChild(new CReaderSupport(m_texts, m_services)); });
    connect(addButton(1108, 1746, "LOG"), &QPushButton::clicked, this,
            [this] { showChild(new ClogSupport(m_texts, m_services)); });
}

void ShowSupport(TextSource texts, SupportServices& services)
{
    // The hub exists only inside the callback and is destroyed when exec() returns. The texts are
    // moved out of the captured parameter, so the callback is good for one run.
    ui::runDialog([&] {
        Support hub(std::move(texts), services);
        return hub.exec();
    });
}

} // namespace quillbay
