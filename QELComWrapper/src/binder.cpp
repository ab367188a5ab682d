/*
 * Binds the client module at run time: load brings the library in and looks up its entry points by
 * name, and the forwarding methods then call through the stored pointers. Each forwarder checks
 * its pointer through entry first, so a call before a successful load ends in a throw and not in a
 * jump through null. The binder holds the library handle until its destructor, so pointers bound
 * here must not be used after the binder is gone.
 */
#include "binder.h"

namespace qelcom {

namespace {
// Returns the pointer unchanged when bound, so the caller can invoke it in the same expression.
// The thrown value is a plain int, which a handler for std::exception does not catch.
template <typename F>
F entry(F f)
{
    if (!f)
        throw 0;
    return f;
}
} // namespace

CQELModuleBinder::~CQELModuleBinder()
{
    if (m_library)
        win::FreeLibrary(m_library);
}

bool CQELModuleBinder::load(const std::string& name)
{
    m_moduleName = name;
    // A handle already held is kept, whatever name is passed, and the lookups below run again on
    // it. After a failed LoadLibraryA the member is still null, so a later call tries afresh;
    // beginSession in the server relies on that for its second attempt.
    if (!m_library)
        m_library = win::LoadLibraryA(name.c_str());
    if (!m_library)
        return false;
    using win::procAddress;
    // in this order, stopping at the first missing name
    return (m_beginSession = procAddress<decltype(m_beginSession)>(m_library, "qel_beginSession")) &&
           (m_endSession = procAddress<decltype(m_endSession)>(m_library, "qel_endSession")) &&
           (m_getConnectedPKIUser = procAddress<decltype(m_getConnectedPKIUser)>(m_library, "qel_getConnectedPKIUser")) &&
           (m_setWorkingDirectory = procAddress<decltype(m_setWorkingDirectory)>(m_library, "qel_setWorkingDirectory")) &&
           (m_addAttachment = procAddress<decltype(m_addAttachment)>(m_library, "qel_addAttachment")) &&
           (m_setRequestDocument = procAddress<decltype(m_setRequestDocument)>(m_library, "qel_setRequestDocument")) &&
           (m_call = procAddress<decltype(m_call)>(m_library, "qel_call")) &&
           (m_getResponseDocument = procAddress<decltype(m_getResponseDocument)>(m_library, "qel_getResponseDocument")) &&
           (m_getNumberOfAttachments =
                procAddress<decltype(m_getNumberOfAttachments)>(m_library, "qel_getNumberOfAttachments")) &&
           (m_getAttachment = procAddress<decltype(m_getAttachment)>(m_library, "qel_getAttachment")) &&
           (m_getLastErrorCode = procAddress<decltype(m_getLastErrorCode)>(m_library, "qel_getLastErrorCode")) &&
           (m_getLastErrorMessage = procAddress<decltype(m_getLastErrorMessage)>(m_library, "qel_getLastErrorMessage"));
}

QelHandle CQELModuleBinder::beginSession() { return entry(m_beginSession)(); }
int CQELModuleBinder::endSession(QelHandle s) { return entry(m_endSession)(s); }
const char* CQELModuleBinder::getConnectedPKIUser(QelHandle s) { return entry(m_getConnectedPKIUser)(s); }
int CQELModuleBinder::setWorkingDirectory(QelHandle s, const char* f) { return entry(m_setWorkingDirectory)(s, f); }
int CQELModuleBinder::addAttachment(QelHandle s, const char* p) { return entry(m_addAttachment)(s, p); }
int CQELModuleBinder::setRequestDocument(QelHandle s, const char* p) { return entry(m_setRequestDocument)(s, p); }
int CQELModuleBinder::call(QelHandle s) { return entry(m_call)(s); }
const char* CQELModuleBinder::getResponseDocument(QelHandle s) { return entry(m_getResponseDocument)(s); }
int CQELModuleBinder::getNumberOfAttachments(QelHandle s) { return entry(m_getNumberOfAttachments)(s); }
const char* CQELModuleBinder::getAttachment(QelHandle s, int i) { return entry(m_getAttachment)(s, i); }
int CQELModuleBinder::getLastErrorCode(QelHandle s) { return entry(m_getLastErrorCode)(s); }
const char* CQELModuleBinder::getLastErrorMessage(QelHandle s) { return entry(m_getLastErrorMessage)(s); }

} // namespace qelcom
