// A tray backend that records what the agent asks of the shell.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zorcertupdate/tray.h"

struct RecordingTray : zorvak::TrayBackend {
    struct Call {
        std::string what; // "add", "modify", "remove"
        int icon;
        std::string tip;
    };
    bool addIcon(int icon, const std::string& tip) override { return record({"add", icon, tip}); }
    bool modifyIcon(int icon, const std::string& tip) override { return record({"modify", icon, tip}); }
    bool removeIcon() override { return record({"remove", 0, ""}); }
    // Returns a copy made under the lock, so the caller can read it while other threads record.
    // Nothing is cleared: each call gives the whole history so far.
    std::vector<Call> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

private:
    // Reports success for each request, so a test with this backend does not see a refusing shell.
    bool record(Call c)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(c));
        return true;
    }
    std::mutex lock;
    std::vector<Call> calls;
};
