// The control panel's application object: one instance per logon session, the registration
// switches of its COM AppID, the command line, the trace, and the main window or, in test mode,
// the connectivity tests alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MainFrame.h"
#include "command_line.h"

namespace quillbay {


inline constexpr const char* kInstanceMutexName = "ZorvakQuillbayControlPanel";
inline constexpr const char* kAppId = "{7F2A9C64-3E0B-4D51-86CA-B19E05F47D28}";

class CVKTControlPanelApp {
public:
    /// The start sequence. False when the program is to end at once (second instance,
    /// registration done, test mode done, or a failure).
    bool InitInstance(const std::vector<std::string>& arguments);
    /// The main window of normal mode.
    CMainFrame* mainFrame() const { return m_frame.get(); }
    const CCommandLineInfoCP& commandLine() const { return m_commandLine; }
    ~CVKTControlPanelApp();

private:
    bool InitATL(const std::string& rawCommandLine);

    void* m_mutex = nullptr;
    CCommandLineInfoCP m_commandLine;
    std::unique_ptr<CMainFrame> m_frame;
};

/// The AppID's keys under HKEY_CLASSES_ROOT: written (register) or removed. ERROR_SUCCESS or the
/// registry's error.
long RegisterAppId(bool reg);

/// The product code the start sequence copied (read by the view and the actions).
const std::string& ProductCode();

} // namespace quillbay
