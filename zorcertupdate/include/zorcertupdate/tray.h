// The tray icon's pictures and tips per edition, and the four-times-a-second update that shows
// whether the machine is connected and whether a certificate update runs.
#pragma once

#include <array>
#include <string>

namespace zorvak {

struct EditionBranding {
    enum class Edition { Neutral, Bank, Maker };
    Edition edition = Edition::Maker;
    int noConnectionIcon = 141;
    int idleIcon = 140;
    std::array<int, 4> frames{142, 137, 138, 139};
    std::string normalTip = "Zorvak certificate update";
    std::string noConnectionTip = "Zorvak certificate update no connection";
    std::string updatingTip = "Updating Zorvak certificate...";

    /// The edition from the four setup values (a value counts when its text is not empty).
    static EditionBranding choose(const std::string& setupVersion, const std::string& setupVersionHarnik,
                                  const std::string& setupVersionVOSK, const std::string& setupVersionGRESK);
    /// The edition of this machine (HKLM setup values).
    static EditionBranding ofMachine();
};

/// What the shell is asked to show: add, modify and remove the one icon of the agent.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    virtual bool addIcon(int iconId, const std::string& tip) = 0;
    virtual bool modifyIcon(int iconId, const std::string& tip) = 0;
    virtual bool removeIcon() = 0;
};

inline constexpr std::size_t TRAY_TIP_MAX = 63; // characters, the terminator not counted

/// The tray record and its animation counter.
class TrayAnimator {
public:
    TrayAnimator(EditionBranding branding, TrayBackend& backend);

    /// The record's first picture and tip: the no-connection icon and the normal tip.
    void fillRecord();
    bool addIcon();
    bool removeIcon();
    /// One timer tick: the picture and tip from the state's flags, then the shell is asked.
    void tick();

    int currentIcon() const { return m_icon; }
    const std::string& currentTip() const { return m_tip; }
    unsigned counter() const { return m_counter; }

private:
    void setTip(const std::string& tip);

    EditionBranding m_branding;
    TrayBackend& m_backend;
    int m_icon = 0;
    std::string m_tip;
    unsigned m_counter = 0;
};

} // namespace zorvak
