// Stand-ins of the programs the connectivity tests talk to: the update agent's side of its test
// exchange and the activation wizard's test mode.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <thread>

#include "agent_test.h"
#include "win/errors.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/sync.h"

namespace quillbay {

// Writes its arguments beside itself, then the answer the environment names.
inline const char kStandInWizard[] = R"(#!/bin/sh
echo "$@" > "$(dirname "$0")/arguments.txt"
pwd > "$(dirname "$0")/folder.txt"
case "$3" in
  -E:OK) printf '\002\000\000\000OK' ;;
  -E:NOK) printf '\003\000\000\000NOK' ;;
  -E:SPLIT) printf '\002\000\000\000'; sleep 0.3; printf 'O'; sleep 0.3; printf 'K' ;;
  -E:ZERO) printf '\000\000\000\000OK' ;;
  -E:HUGE) printf '\001\000\020\000OK' ;;
  -E:CUT) printf '\002\000' ;;
  -E:SHORT) printf '\005\000\000\000OK' ;;
  -E:HANG) exec sleep 3 ;;
esac
)";

/// The agent's side, as small as the exchange needs: its mutex, and an answer to each request.
/// Registry writers of the tests (the key is created when missing).
inline void setRegDword(win::HKEY root, const std::string& path, const char* name, win::DWORD value)
{
    // A result other than 0 from the create call is thrown as an exception, so a test stops at its
    // preparation and not at a puzzling later check.
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        throw std::runtime_error("cannot create " + path);
    win::RegSetValueExA(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), sizeof value);
    win::RegCloseKey(key);
}
inline void setRegString(win::HKEY root, const std::string& path, const char* name, const std::string& value)
{
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        throw std::runtime_error("cannot create " + path);
    // The length counts the closing zero, so "acc" is written as 4 bytes.
    win::RegSetValueExA(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>(value.size() + 1));
    win::RegCloseKey(key);
}

/// Installs the stand-in wizard where "CommonRoot" (C:\Zorvak\) says; returns its folder.
inline std::filesystem::path installStandInWizard(const std::filesystem::path& machineRoot)
{
    namespace fs = std::filesystem;
    fs::path folder = machineRoot / "drive_c" / "Zorvak" / "KindlerUnified";
    fs::create_directories(folder);
    // The unnamed stream is closed at the end of this statement, so the script is completely on
    // disk before its rights change.
    std::ofstream(folder / "Kindler") << kStandInWizard;
    // Includes the right to execute, without which the script could not be started as a program.
    fs::permissions(folder / "Kindler", fs::perms::owner_all);
    win::HKEY key = nullptr;
    // Written to the 32-bit view of the registry, which is where a reader of "CommonRoot" has to
    // look.
    if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak", 0, nullptr, 0,
                             win::KEY_ALL_ACCESS | win::KEY_WOW64_32KEY, nullptr, &key, nullptr) == 0) {
        const char root[] = "C:\\Zorvak\\";
        // `sizeof` of the array includes the closing zero: 10 characters give 11 bytes.
        win::RegSetValueExA(key, "CommonRoot", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(root), sizeof root);
        win::RegCloseKey(key);
    }
    return folder;
}

// Plays the agent on a thread of its own from construction to destruction, so a test only has to
// keep the object alive during the exchange.
class StandInAgent {
public:
    // `Silent` still takes and counts the request but sets neither event, which leaves the asker
    // to its time limit.
    enum class Answer { Ok, NotOk, Silent };
    StandInAgent(Answer answer, std::chrono::milliseconds startDelay = {}) : m_answer(answer)
    {
        m_thread = std::thread([this, startDelay] { run(startDelay); });
    }
    ~StandInAgent()
    {
        // The flag must be set before the join, since `run` loops until it sees it. The join then
        // takes up to about 50 ms, plus what is left of the start delay.
        m_stop = true;
        m_thread.join();
    }
    int requests() const { return m_requests; }

private:
    void run(std::chrono::milliseconds startDelay)
    {
        // Until the delay is over none of the names exist here, which looks like an agent that
        // starts late.
        std::this_thread::sleep_for(startDelay);
        ZorCertUpdateConnectivityTestLauncher names; // the same names the agent builds
        // The mutex is created without an owner; it only has to exist.
        win::HANDLE mutex = win::CreateMutexW(nullptr, win::FALSE, names.agentMutexName().c_str());
        // The events reset themselves, so one successful wait uses up one request and it is
        // counted once.
        win::HANDLE start = win::CreateEventW(nullptr, win::FALSE, win::FALSE, names.startEventName().c_str());
        win::HANDLE ok = win::CreateEventW(nullptr, win::FALSE, win::FALSE, names.okEventName().c_str());
        win::HANDLE notOk = win::CreateEventW(nullptr, win::FALSE, win::FALSE, names.notOkEventName().c_str());
        while (!m_stop) {
            // The short time limit lets the loop look at `m_stop` even when no request comes.
            if (win::WaitForSingleObject(start, 50) != win::WAIT_OBJECT_0)
                continue;
            ++m_requests;
            if (m_answer == Answer::Ok)
                win::SetEvent(ok);
            else if (m_answer == Answer::NotOk)
                win::SetEvent(notOk);
        }
        for (win::HANDLE h : {mutex, start, ok, notOk})
            win::CloseHandle(h);
    }
    Answer m_answer;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

} // namespace quillbay
