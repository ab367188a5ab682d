// The client module, loaded at run time and bound by name, all twelve entries or none.
#pragma once

#include <cstdint>
#include <string>

#include "win/module.h"

namespace qelcom {

using QelHandle = void*;

class CQELModuleBinder {
public:
    CQELModuleBinder() = default;
    ~CQELModuleBinder();
    CQELModuleBinder(const CQELModuleBinder&) = delete;
    CQELModuleBinder& operator=(const CQELModuleBinder&) = delete;

    /// Loads the library (once per binder) and binds the entries; true when all twelve are bound.
    bool load(const std::string& name);
    bool loaded() const { return m_library != nullptr; }

    // Each forwards to the module; an entry that is not bound throws 0.
    QelHandle beginSession();
    int endSession(QelHandle s);
    const char* getConnectedPKIUser(QelHandle s);
    int setWorkingDirectory(QelHandle s, const char* folder);
    int addAttachment(QelHandle s, const char* path);
    int setRequestDocument(QelHandle s, const char* path);
    int call(QelHandle s);
    const char* getResponseDocument(QelHandle s);
    int getNumberOfAttachments(QelHandle s);
    const char* getAttachment(QelHandle s, int index);
    int getLastErrorCode(QelHandle s);
    const char* getLastErrorMessage(QelHandle s);

private:
    std::string m_moduleName;
    win::HMODULE m_library = nullptr;
    QelHandle (*m_beginSession)() = nullptr;
    int (*m_endSession)(QelHandle) = nullptr;
    const char* (*m_getConnectedPKIUser)(QelHandle) = nullptr;
    int (*m_setWorkingDirectory)(QelHandle, const char*) = nullptr;
    int (*m_addAttachment)(QelHandle, const char*) = nullptr;
    int (*m_setRequestDocument)(QelHandle, const char*) = nullptr;
    int (*m_call)(QelHandle) = nullptr;
    const char* (*m_getResponseDocument)(QelHandle) = nullptr;
    int (*m_getNumberOfAttachments)(QelHandle) = nullptr;
    const char* (*m_getAttachment)(QelHandle, int) = nullptr;
    int (*m_getLastErrorCode)(QelHandle) = nullptr;
    const char* (*m_getLastErrorMessage)(QelHandle) = nullptr;
};

} // namespace qelcom
