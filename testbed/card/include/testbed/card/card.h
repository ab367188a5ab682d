// The maker's card, emulated: its file system and the commands the suite sends.
//
// One Card is one card in a reader. powerUp() is a reset (the PIN state of the session is
// lost); transmit() runs one command APDU and gives the response with its status word.
// Every change that a real card would remember (tries, PIN, files) is handed to the
// persist callback so that the profile file keeps it.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "testbed/card/profile.h"

namespace testbed::card {

class Card {
public:
    using Persist = std::function<void(const CardProfile&)>;

    explicit Card(CardProfile profile, Persist persist = {});
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    /// Cold or warm reset: the ATR, or nullopt for a mute card. Clears the session.
    std::optional<Bytes> powerUp();
    void powerDown();

    /// One command. Empty result: the card did not answer (mute).
    Bytes transmit(std::span<const std::uint8_t> apdu, Protocol protocol);

    const CardProfile& profile() const { return m_profile; }
    bool pinVerified() const { return m_session.pinVerified; }

private:
    struct Session {
        std::vector<std::string> current; // selected path from the MF, "0FFF", "1300", "0012"
        bool pinVerified = false;
        bool cardCodeVerified = false;
        bool adminMode = false;
        bool seRestored = false;
        std::optional<int> keyIndex;      // set by MANAGE SECURITY ENVIRONMENT
        Bytes pending;                    // T=0 data waiting for GET RESPONSE
    };

    struct Reply {
        Bytes data;
        std::uint16_t sw = 0x9000;
    };

    Reply dispatch(const Command& c, Protocol protocol);
    Reply select(const Command& c);
    Reply readBinary(const Command& c);
    Reply updateBinary(const Command& c);
    Reply verify(const Command& c);
    Reply changeReferenceData(const Command& c);
    Reply resetRetryCounter(const Command& c);
    Reply manageSecurityEnvironment(const Command& c);
    Reply performSecurityOperation(const Command& c);
    Reply getData(const Command& c);
    Reply putData(const Command& c);
    Reply getResponse(const Command& c);

    Reply checkSecret(Secret& secret, std::span<const std::uint8_t> block, bool counterStatus);
    bool allowed(Access access) const;
    std::string currentPath() const;
    bool isDf(const std::string& path) const;
    void persist();

    CardProfile m_profile;
    Persist m_persist;
    Session m_session;
    bool m_powered = false;
};

} // namespace testbed::card
