// The wizard's single-instance lock: a named kernel object of the platform, per user and per
// logon session, that goes away with the last process holding it, also after a crash.
#pragma once

#include <QObject>
#include <QString>

namespace zorvak {

class GlobalMutex : public QObject {
public:
    explicit GlobalMutex(const QString& key, QObject* parent = nullptr);
    ~GlobalMutex() override;
    GlobalMutex(const GlobalMutex&) = delete;
    GlobalMutex& operator=(const GlobalMutex&) = delete;

    /// Takes the lock on the first call; true when another process holds it (or it could not
    /// be made at all).
    bool isAnotherInstanceRunning();

private:
    QString m_key;
    void* m_handle = nullptr;
};

/// The key of the wizard's lock.
inline constexpr const char* kKindlerInstanceKey = "UnifiedKindler";

} // namespace zorvak
