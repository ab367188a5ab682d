// Small helpers of the registry tests.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "win/registry.h"
#include "win/text.h"

namespace win::testing {

/// A key handle closed at the end of the scope.
class Key {
public:
    Key() = default;
    ~Key() { reset(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* put()
    {
        reset();
        return &m_h;
    }
    HKEY get() const { return m_h; }
    operator HKEY() const { return m_h; }
    void reset()
    {
        if (m_h)
            RegCloseKey(m_h);
        m_h = nullptr;
    }

private:
    HKEY m_h = nullptr;
};

inline std::string bytes(WStringView w)
{
    std::string out(w.size() * 2, '\0');
    if (!w.empty())
        std::memcpy(out.data(), w.data(), out.size());
    return out;
}

/// UTF-16 bytes of a text with its terminating NUL.
inline std::string sz(WStringView w) { return bytes(WString(w) + u'\0'); }

inline std::string dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string qword(ULONGLONG v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

inline const BYTE* data(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
inline DWORD size(const std::string& s) { return static_cast<DWORD>(s.size()); }

/// Creates (or opens) root\sub with all access, failing the test on an error.
inline void create(Key& key, HKEY root, const char16_t* sub, REGSAM extra = 0)
{
    ASSERT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS | extra, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
}

inline LONG setW(HKEY key, const char16_t* name, DWORD type, const std::string& value)
{
    return RegSetValueExW(key, name, 0, type, data(value), size(value));
}

/// The value's raw bytes through RegQueryValueExW ("<missing>" when it cannot be read).
inline std::string readW(HKEY key, const char16_t* name, DWORD* type = nullptr)
{
    DWORD need = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &need) != ERROR_SUCCESS)
        return "<missing>";
    std::string out(need, '\0');
    if (RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(out.data()), &need) != ERROR_SUCCESS)
        return "<missing>";
    out.resize(need);
    return out;
}

inline std::string readPath(HKEY root, const char16_t* sub, const char16_t* name, REGSAM view = 0)
{
    Key key;
    if (RegOpenKeyExW(root, sub, 0, KEY_READ | view, key.put()) != ERROR_SUCCESS)
        return "<no key>";
    return readW(key, name);
}

inline bool keyExists(HKEY root, const char16_t* sub, REGSAM view = 0)
{
    Key key;
    return RegOpenKeyExW(root, sub, 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

} // namespace win::testing
