/*
 * Runs the program's start and end. InitInstance claims a named mutex, handles a registration
 * request, parses the command line and starts the trace, then either shows the connectivity dialog
 * alone or builds the main window. A false result tells the caller to end, even after work that
 * succeeded. The product code is kept in a file-wide string that has to be set before the window
 * is created, and the destructor takes the window down before it gives up the mutex.
 */
#include "control_panel_app.h"

#include <cstring>

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "MainFrame.h"
#include "actions.h"
#include "language_table.h"
#include "win/errors.h"
#include "win/kernel.h"
#include "win/registry.h"
#include "win/resources.h"
#include "win/sync.h"
#include "zorvak/trace.h"

using namespace win;

namespace quillbay {

namespace {

// Empty until InitInstance has parsed the command line; ProductCode() returns a reference to this
// same string.
std::string g_productCode;

// Converts an icon resource into a QIcon by way of its encoded image bytes. A missing resource or
// undecodable bytes give a null icon, which the caller tests for.
QIcon programIcon(int group)
{
    HICON icon = LoadIconA(nullptr, MAKEINTRESOURCEA(static_cast<WORD>(group)));
    if (!icon)
        return {};
    IconImage image;
    QIcon result;
    if (iconImage(icon, image)) {
        QImage picture;
        if (picture.loadFromData(image.bytes.data(), static_cast<int>(image.bytes.size())))
            result = QIcon(QPixmap::fromImage(picture));
    }
    DestroyIcon(icon);
    return result;
}

// A null value name addresses the key's default value. The size counts the terminating zero, as
// REG_SZ requires: "VKTControlPanel" is 15 characters, so 16 bytes are written.
LONG setDefault(HKEY key, const char* value)
{
    return RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>(std::strlen(value) + 1));
}

} // namespace

const std::string& ProductCode() { return g_productCode; }

// Registration links two keys: the one named by the id holds the program name as its default, and
// the one named after the executable holds the id. An error part way returns at once and leaves
// what was already written.
long RegisterAppId(bool reg)
{
    const std::string idKey = std::string("AppID\\") + kAppId;
    const char* exeKey = "AppID\\VKTControlPanel.EXE";
    if (!reg) {
        const LONG first = RegDeleteKeyA(HKEY_CLASSES_ROOT, idKey.c_str());
        // Both deletions are tried before either result is looked at, so a failure of the first
        // does not keep the second key. A key that was not there counts as removed.
        const LONG second = RegDeleteKeyA(HKEY_CLASSES_ROOT, exeKey);
        if (first != ERROR_SUCCESS && first != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
            return first;
        if (second != ERROR_SUCCESS && second != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
            return second;
        return ERROR_SUCCESS;
    }
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, idKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = setDefault(key, "VKTControlPanel");
    // Closed before the result is tested, so the error path leaks no handle, and `key` is free to
    // receive the second one.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, exeKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                         nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExA(key, "AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAppId),
                        static_cast<DWORD>(std::strlen(kAppId) + 1));
    RegCloseKey(key);
    return rc;
}

// Returns true when the start should go on; either registration switch ends the program.
bool CVKTControlPanelApp::InitATL(const std::string& rawCommandLine)
{
    switch (FindRegistrationRequest(rawCommandLine)) {
    case RegistrationRequest::Unregister:
        RegisterAppId(false);
        return false;
    case RegistrationRequest::Register:
        RegisterAppId(true);
        return false;
    default:
        return true;
    }
}

bool CVKTControlPanelApp::InitInstance(const std::vector<std::string>& arguments)
{
    // One instance per logon session: the name has no "Global\" prefix.
    m_mutex = CreateMutexA(nullptr, FALSE, kInstanceMutexName);
    // CreateMutexA returns a valid handle even when the name already exists, and only the last
    // error tells the cases apart, so no other call may come in between. A second instance ends
    // here, before its switches are read.
    if (!m_mutex || GetLastError() == ERROR_ALREADY_EXISTS)
        return false;
    if (!InitATL(RawCommandLine(arguments)))
        return false;
    // The first argument is the program's name and is skipped; the condition keeps the iterator in
    // range when the list is empty.
    std::vector<std::string> parameters(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    m_commandLine = ParseCommandLine(parameters);
    g_productCode = m_commandLine.productCode;
    TraceSetModule(TRACE_MODULE_CONTROL_PANEL);
    TraceInit();

    if (m_commandLine.testFlag) {
        LanguageTable languages;
        languages.Load(kLanguageLibrary);
        languages.SelectByCode(m_commandLine.language);
        // Only the connectivity dialog shows, modally, with its test log; then the program ends.
        if (externalActions().connectivityTests)
            externalActions().connectivityTests(g_productCode, true, languages);
        else
            TraceError("Action not available in this build: ShowConnectivityTests");
        return false;
    }

    m_frame = std::make_unique<CMainFrame>(g_productCode);
    CVKTControlPanelView* view = m_frame->view();
    // The dispatcher is set before the window is shown, so actions have a handler from the first
    // click. A view of kind None gets none.
    if (view->kind() == ActionSetKind::Wqz)
        view->setDispatcher(RunWqzSetAction);
    else if (view->kind() != ActionSetKind::None)
        view->setDispatcher(RunFullSetAction);
    if (g_productCode == "GRESK") {
        const QIcon icon = programIcon(256);
        if (!icon.isNull())
            m_frame->setWindowIcon(icon);
    }
    m_frame->show();
    return true;
}

// The window goes first: while it still exists, the mutex keeps another instance from starting.
CVKTControlPanelApp::~CVKTControlPanelApp()
{
    m_frame.reset();
    if (m_mutex)
        CloseHandle(m_mutex);
}

} // namespace quillbay
