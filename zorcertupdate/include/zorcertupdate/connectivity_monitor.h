// The connectivity test of the control panel: four named events per user. The requester signals
// the start event; the monitor queues the fixed test job; the renewal worker runs a real exchange
// for it and signals the Ok or the NotOk event.
#pragma once

#include <string>

#include "win/handle.h"
#include "win/types.h"
#include "zorcertupdate/worker.h"

namespace zorvak {

/// The four event names of a user.
struct ConnectivityEventNames {
    win::WString start, stop, ok, notOk;
    static ConnectivityEventNames forUser(const win::WString& user);
};

class ConnectivityTestRequestMonitor : public WorkerInterface {
public:
    /// The process's monitor, made on the first call.
    static ConnectivityTestRequestMonitor* getInstance();
    ~ConnectivityTestRequestMonitor() override;

    void process() override;
    void requestStop() override { stopWait(); }

    std::string getTestTokenId() const { return "800044906331"; }
    std::string getTestUserId() const { return "1234567890123"; }
    std::string getTestCADN() const { return "/C=BE/L=Test/O=CA/CN=Test Certification Authority Root"; }
    bool setResultOk();
    bool setResultNotOk();
    bool stopWait();

private:
    ConnectivityTestRequestMonitor();

    ConnectivityEventNames m_names;
    win::HANDLE m_start = nullptr;
    win::HANDLE m_stop = nullptr;
    win::HANDLE m_ok = nullptr;
    win::HANDLE m_notOk = nullptr;
};

} // namespace zorvak
