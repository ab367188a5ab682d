// The caller check (the host must run under a supported, signed browser) and the tab monitor
// that cancels a waiting signing operation when its tab or the browser closes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "win/types.h"

class CallerMonitor {
public:
    CallerMonitor() = default;
    CallerMonitor(const CallerMonitor&) = delete;
    CallerMonitor& operator=(const CallerMonitor&) = delete;

    void setBrowserPid(win::DWORD pid) { m_browserPid = pid; }
    win::DWORD browserPid() const { return m_browserPid; }
    /// Stores the request's tab id. Only a tab id of decimal digits (or an empty one, which is
    /// no tab) is taken: anything else throws std::invalid_argument and leaves the tab id empty.
    void setTabId(const std::string& tabId);
    const std::string& tabId() const { return m_tabId; }

    /// "monitoring_" + browser pid, and "_" + tab id when there is one; logged.
    std::string eventName() const;
    /// Starts the waiting thread (at most once per run).
    void start();
    /// The waiting thread's routine: waits for the tab event or the end of the browser, then
    /// answers the browser and ends the process.
    void run();
    /// Sets the tab event of a waiting run of the same browser and tab.
    bool tabClosed();
    /// Writes a reply with the host's framing, when no reply has left the run yet. True when
    /// this call wrote it.
    bool writeReply(const nlohmann::json& reply);

private:
    std::string m_tabId;
    win::DWORD m_browserPid = 0;
    win::HANDLE m_thread = nullptr;
    win::HANDLE m_browserProcess = nullptr;
    win::HANDLE m_tabEvent = nullptr;
    win::HANDLE m_openedEvent = nullptr;
    win::HANDLE m_waitList[2] = {nullptr, nullptr};
};

bool isCallerSupported(CallerMonitor& monitor);
bool findBrowserAncestor(win::DWORD pid, int depth, CallerMonitor& monitor);
bool verifyProcessImage(win::DWORD pid);
bool verifyFileSignature(const win::WString& path);
void logSystemError(const std::string& what);
