// The client module's COM automation server: interfaces, class and library ids for early-bound
// clients. Create the wrapper with CoCreateInstance (CLSID_QEL_ComWrapperImpl, or the ProgID
// "QELComWrapper.QEL_ComWrapperImpl"), begin a session, set its documents, call, read, end it.
#pragma once

#include "win/com.h"

namespace qelcom {

using win::BSTR;
using win::HRESULT;
using win::LONG;
using win::LONGLONG;

inline constexpr win::GUID LIBID_QELComWrapper = {0x6B1D4E93, 0x2C57, 0x4A08, {0x9F, 0x3E, 0x81, 0xD5, 0xC7, 0xA2, 0xE0, 0x46}};
inline constexpr win::IID IID_IQELSession = {0x0D9B6E2A, 0x5F13, 0x4C8B, {0x9A, 0x27, 0xE6, 0xC8, 0x4B, 0x15, 0xD3, 0xF0}};
inline constexpr win::IID IID_IQEL_ComWrapperImpl = {0x3E8C1A57, 0xD06B, 0x4F92, {0xA7, 0xC4, 0x59, 0xB1, 0xE2, 0xF8, 0x03, 0x6D}};
inline constexpr win::CLSID CLSID_QELSession = {0xC4572B0E, 0x91DA, 0x4E36, {0xB0, 0x8F, 0x2A, 0x6D, 0x3E, 0x9C, 0x71, 0xF5}};
inline constexpr win::CLSID CLSID_QEL_ComWrapperImpl = {0xA90E3F1C, 0x7B24, 0x4D69, {0x8E, 0x51, 0xC3, 0xF2, 0x07, 0x6B, 0x9D, 0x1A}};

/// One client-module session between calls.
class IQELSession : public win::IDispatch {
public:
    virtual HRESULT setHandle(LONGLONG lHandle) = 0;   // DISPID 1
    virtual HRESULT getHandle(LONGLONG* plHandle) = 0; // DISPID 2

protected:
    ~IQELSession() = default;
};

/// The client module's functions. A session handle that this server did not hand out, or that
/// has been ended, is refused with E_INVALIDARG.
class IQEL_ComWrapperImpl : public win::IDispatch {
public:
    virtual HRESULT beginSession(IQELSession** pISession) = 0;                                        // 1
    virtual HRESULT endSession(IQELSession* pISession) = 0;                                           // 2
    virtual HRESULT getConnectedPKIUser(IQELSession* pISession, BSTR* pStrUser) = 0;                  // 3
    virtual HRESULT getLastErrorCode(IQELSession* pSession, LONG* plErrorCode) = 0;                   // 4
    virtual HRESULT getLastErrorMessage(IQELSession* pSession, BSTR* pStrErrorString) = 0;            // 5
    virtual HRESULT addAttachment(IQELSession* pSession, BSTR strAttachmentFile) = 0;                 // 6
    virtual HRESULT setRequestDocument(IQELSession* pSession, BSTR strRequestFile) = 0;               // 7
    virtual HRESULT getResponseDocument(IQELSession* pSession, BSTR* pStrResponseDocument) = 0;       // 8
    virtual HRESULT getAttachment(IQELSession* pSession, LONG index, BSTR* pStrAttachment) = 0;       // 9
    virtual HRESULT call(IQELSession* pSession) = 0;                                                  // 10
    virtual HRESULT getNumberOfAttachments(IQELSession* pSession, LONG* pNbAttachment) = 0;           // 11
    virtual HRESULT setWorkingDirectory(IQELSession* pSession, BSTR strWorkingDirectory) = 0;         // 12

protected:
    ~IQEL_ComWrapperImpl() = default;
};

} // namespace qelcom
