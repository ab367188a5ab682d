// Typed registry values with defaults: a DWORD or a text under one predefined root key.
#pragma once

#include <string>

#include "win/registry.h"

namespace zorvak {

class ZorvakParameterInterface {
public:
    /// The value's bytes (at most 4, any type) as a little-endian number; the default and false
    /// when the key or the value is missing or longer than 4 bytes.
    virtual bool getDWORD(std::string keyPath, std::string valueName, win::DWORD& out, win::DWORD defaultValue) = 0;
    /// The value's bytes (any type) up to the first zero byte. Missing key or value: a non-empty
    /// default is given (true), an empty one leaves `out` alone (false). A value of size 0: false,
    /// `out` unchanged.
    virtual bool getString(std::string keyPath, std::string valueName, std::string& out, std::string defaultValue) = 0;
    virtual bool setDWORD(std::string keyPath, std::string valueName, win::DWORD value) = 0;
    virtual bool setString(std::string keyPath, std::string valueName, std::string value) = 0;
    virtual ~ZorvakParameterInterface() = default;
    virtual bool getDWORD(win::WString keyPath, win::WString valueName, win::DWORD& out, win::DWORD defaultValue) = 0;
    virtual bool getString(win::WString keyPath, win::WString valueName, win::WString& out,
                           win::WString defaultValue) = 0;
    virtual bool setDWORD(win::WString keyPath, win::WString valueName, win::DWORD value) = 0;
};

class ZorvakRegistryParameter : public ZorvakParameterInterface {
public:
    explicit ZorvakRegistryParameter(win::HKEY root) : m_root(root) {}

    bool getDWORD(std::string keyPath, std::string valueName, win::DWORD& out, win::DWORD defaultValue) override;
    bool getString(std::string keyPath, std::string valueName, std::string& out, std::string defaultValue) override;
    bool setDWORD(std::string keyPath, std::string valueName, win::DWORD value) override;
    bool setString(std::string keyPath, std::string valueName, std::string value) override;
    bool getDWORD(win::WString keyPath, win::WString valueName, win::DWORD& out, win::DWORD defaultValue) override;
    bool getString(win::WString keyPath, win::WString valueName, win::WString& out, win::WString defaultValue) override;
    bool setDWORD(win::WString keyPath, win::WString valueName, win::DWORD value) override;

private:
    win::HKEY m_root;
};

} // namespace zorvak
