// A private machine whose HKLM\Software\Zorvak holds the values a test gives, and a catcher of
// the message boxes the code under test shows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstring>
#include <string>

#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace kindlertest {

inline void setRegistryText(const char* key, const char* name, const std::string& value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h,
                                   nullptr),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                  static_cast<win::DWORD>(value.size() + 1)),
              win::ERROR_SUCCESS);
    win::RegCloseKey(h);
}

inline void setRegistryDword(const char* key, const char* name, win::DWORD value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h,
                                   nullptr),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4),
              win::ERROR_SUCCESS);
    win::RegCloseKey(h);
}

/// Closes every modal message box as it appears and keeps its title and text.
class BoxCatcher {
public:
    BoxCatcher()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles << box->windowTitle();
                texts << box->text();
                box->accept();
            }
        });
        m_timer.start();
    }
    QStringList titles;
    QStringList texts;

private:
    QTimer m_timer;
};

} // namespace kindlertest
