// A private card world: a pcscd of its own (own socket, own reader configuration, no
// hotplug of real readers) with emulated readers driven by our reader driver, and the cards
// inserted in them. Tests start one through this class; testbed/up and testbed/down use the
// same code through the testbed_world program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testbed::world {

struct ReaderSpec {
    std::string name;            // FRIENDLYNAME; PC/SC lists it followed by " NN 00" (NN: index)
    bool pinPad = false;         // answers the PIN features (VERIFY/MODIFY_PIN_DIRECT)
    bool makerEscapes = false;   // answers the maker's firmware, serial and checksum escapes
    std::string firmware = "ZO01";     // answered after 81 04 to the identity escape
    std::string serial = "ZUZ0000001"; // answered after five header bytes
    std::string checksum = "1A2B3C4D";
    /// Empty: the PIN features of a PIN pad (none for a plain reader). Otherwise the exact
    /// answer to the feature request in hexadecimal, or "refuse" (the request fails).
    std::string featureList;
    /// False: the reader starts unplugged (plugReader connects it).
    bool plugged = true;
};

/// A plain reader, the maker's ZUZ8201 PIN pad and another maker's PIN pad.
std::vector<ReaderSpec> defaultReaders();

struct Options {
    std::vector<ReaderSpec> readers = defaultReaders();
    /// Empty: a new folder below /tmp, removed when the world stops.
    std::filesystem::path stateDir;
    /// Leave pcscd running when this process ends (testbed/up); stop with stopDetached.
    bool detach = false;
    /// The reader driver; empty: ZORVAK_TESTBED_DRIVER or the one built with this library.
    std::filesystem::path driver;
    int startTimeoutMs = 30000;
};

class World {
public:
    /// Starts pcscd and waits until every reader is open. Throws std::runtime_error.
    static std::unique_ptr<World> start(Options options = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    /// Stops pcscd with SIGINT (readers are closed properly); removes an owned state folder.
    void stop();

    const std::filesystem::path& stateDir() const { return m_stateDir; }
    std::filesystem::path socketPath() const;
    std::size_t readerCount() const { return m_readers.size(); }
    /// The reader's name as PC/SC lists it.
    std::string readerName(std::size_t index) const;
    std::filesystem::path readerDir(std::size_t index) const;
    /// A path for a new card profile inside the world's state folder.
    std::filesystem::path cardPath(const std::string& name) const;

    void insertCard(std::size_t reader, const std::filesystem::path& profile);
    void removeCard(std::size_t reader);
    /// Connects (true) or disconnects (false) the reader, as a user plugs a USB reader in or
    /// out: pcscd restarts without it or with it (clients lose their card connections) and this
    /// returns when it is ready. pcscd numbers the plugged readers in order, so a name can differ
    /// from readerName() while an earlier reader is unplugged. Throws std::runtime_error.
    void plugReader(std::size_t reader, bool plugged);
    /// Stops the smart-card service as a crash (`kill`: SIGKILL) or an administrator
    /// (SIGINT) would; clients then get SCARD_E_NO_SERVICE. startService starts it again with the
    /// readers and cards as they are; contexts established before stay unknown to it.
    void stopService(bool kill);
    void startService();
    /// Appends one keypad entry ("pin 123456", "cancel", "timeout").
    void pushKeypad(std::size_t reader, const std::string& entry);
    std::vector<std::string> events(std::size_t reader) const;

    /// What a program needs to reach this world: PCSCLITE_CSOCK_NAME, ZORVAK_TESTBED_DIR.
    std::map<std::string, std::string> environment() const;
    /// Sets environment() in this process (before its first PC/SC call: pcsc-lite reads the
    /// socket name once per process).
    void exportToProcess() const;

    pid_t pcscdPid() const { return m_pid; }

    /// Stops a detached world by its state folder (testbed/down) and removes the folder.
    static void stopDetached(const std::filesystem::path& stateDir, bool removeFolder = true);

private:
    World() = default;
    /// Starts pcscd on the world's configuration and waits until it has opened every plugged
    /// reader and listens.
    void launchPcscd();

    std::filesystem::path m_stateDir;
    bool m_ownsStateDir = false;
    bool m_detached = false;
    std::vector<ReaderSpec> m_readers;
    pid_t m_pid = -1;
    int m_startTimeoutMs = 30000;
};

/// Reader folder of a running world, by state folder and index (for tools).
std::filesystem::path readerDirOf(const std::filesystem::path& stateDir, std::size_t index);

} // namespace testbed::world
