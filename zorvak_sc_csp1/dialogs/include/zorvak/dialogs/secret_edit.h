// The edit field of a secret (a PIN): the characters typed live only in this widget's own fixed
// buffer, which is wiped whenever characters leave it and when the widget goes. Unlike a line
// edit it keeps no text object (no shared string, no undo history, no clipboard, nothing an input
// method or accessibility client can read back); it paints one bullet per character.
#pragma once

#include <QWidget>

#include <functional>

namespace zorvak::dialogs {

class SecretEdit final : public QWidget {
public:
    /// Characters kept; further ones typed are ignored (a PIN has at most 8).
    static constexpr int kCapacity = 32;

    explicit SecretEdit(QWidget* parent = nullptr);
    ~SecretEdit() override;
    SecretEdit(const SecretEdit&) = delete;
    SecretEdit& operator=(const SecretEdit&) = delete;

    /// Number of characters typed.
    int length() const { return m_length; }
    /// Copies at most `max` characters (Windows-1252 bytes; '?' for others) to `out` and
    /// terminates it; `out` holds max + 1 bytes. Returns the number copied.
    int copyTo(char* out, int max) const;
    /// Empties the field and wipes its buffer.
    void clear();

    /// Return or Enter pressed; Tab pressed (the field keeps the focus); the content changed.
    /// Without a callback, Return and Tab go to the dialog as usual.
    void setOnReturn(std::function<void()> f) { m_onReturn = std::move(f); }
    void setOnTab(std::function<void()> f) { m_onTab = std::move(f); }
    void setOnChanged(std::function<void()> f) { m_onChanged = std::move(f); }

    QSize sizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void changed();

    char m_buffer[kCapacity] = {};
    int m_length = 0;
    std::function<void()> m_onReturn;
    std::function<void()> m_onTab;
    std::function<void()> m_onChanged;
};

} // namespace zorvak::dialogs
