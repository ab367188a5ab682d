// A private machine whose HKLM\Software\Zorvak holds the values a test gives, and a catcher of
// the message boxes the code under test shows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstring>
#include <fstream>
#include <string>

#include "testbed/pki/pki.h"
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

/// Makes a 2048-bit service CA of environment "acc", writes it as ca2_acc.cer into `folder` and
/// names that folder and environment in the registry, as the installer does. Returns its key.
inline testbed::pki::Key installServiceCa(const std::string& folder)
{
    auto key = testbed::pki::Key::generateRsa(2048);
    testbed::pki::CertSpec spec;
    spec.commonName = "Zorvak Service CA";
    spec.ca = true;
    auto der = testbed::pki::issue(spec, key).der();
    std::ofstream(folder + "/ca2_acc.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    setRegistryText("Software\\Zorvak", "CommonRoot", folder);
    setRegistryText("Software\\Zorvak\\KRN", "System", "acc");
    return key;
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
