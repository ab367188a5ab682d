#include "zorcertupdate/tray.h"

#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/os_helper.h"

namespace zorvak {

namespace {

EditionBranding neutralEdition()
{
    return {EditionBranding::Edition::Neutral, 147, 146, {136, 143, 144, 145}, "Certificate update",
            "Certificate update no connection", "Updating certificate..."};
}

EditionBranding bankEdition()
{
    return {EditionBranding::Edition::Bank, 153, 152, {148, 149, 150, 151}, "PELLOR Certificate update",
            "PELLOR Certificate update no connection", "Updating PELLOR certificate..."};
}

} // namespace

EditionBranding EditionBranding::choose(const std::string& setupVersion, const std::string& setupVersionHarnik,
                                        const std::string& setupVersionVOSK, const std::string& setupVersionGRESK)
{
    const bool main = !setupVersion.empty(), harnik = !setupVersionHarnik.empty(), vosk = !setupVersionVOSK.empty(),
               gresk = !setupVersionGRESK.empty();
    if (harnik && !main && !vosk && !gresk)
        return neutralEdition();
    if (gresk && !main && !harnik && !vosk)
        return bankEdition();
    return EditionBranding{}; // the maker's edition
}

EditionBranding EditionBranding::ofMachine()
{
    OSHelper os;
    return choose(os.getSetupVersion(), os.getSetupVersionHarnik(), os.getSetupVersionVOSK(),
                  os.getSetupVersionGRESK());
}

TrayAnimator::TrayAnimator(EditionBranding branding, TrayBackend& backend)
    : m_branding(std::move(branding)), m_backend(backend)
{
}

void TrayAnimator::setTip(const std::string& tip) { m_tip = tip.substr(0, TRAY_TIP_MAX); }

void TrayAnimator::fillRecord()
{
    m_icon = m_branding.noConnectionIcon;
    setTip(m_branding.normalTip);
}

bool TrayAnimator::addIcon() { return m_backend.addIcon(m_icon, m_tip); }

bool TrayAnimator::removeIcon() { return m_backend.removeIcon(); }

void TrayAnimator::tick()
{
    GetCertState* state = GetCertState::getInstance();
    if (!state->getConnectionState()) {
        m_icon = m_branding.noConnectionIcon;
        setTip(m_branding.noConnectionTip);
    } else if (state->isWorkerBusy() || state->isCardMonitorBusy()) {
        m_icon = m_branding.frames[m_counter % 4];
        setTip(m_branding.updatingTip);
        ++m_counter;
    } else {
        m_icon = m_branding.idleIcon;
        setTip(m_branding.normalTip);
        ++m_counter;
    }
    m_backend.modifyIcon(m_icon, m_tip); // a failure is ignored
}

} // namespace zorvak
