// The control panel's texts in each language, read from the language library: strings 100,
// 101, ... (as many as follow without a gap) hold the base ids of the languages as decimal
// text; at base the language's code, at base + 1 its menu name, at base + n its text n.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace quillbay {

inline constexpr const char* kLanguageLibrary = "QuillbayCPLanguage.dll";
/// Menu commands of the languages: 1000 + index; only the first 20 act.
inline constexpr int kFirstLanguageCommand = 1000;
inline constexpr int kLastLanguageCommand = 1019;

class LanguageMenu;

class LanguageTable {
public:
    LanguageTable() = default;
    ~LanguageTable();
    LanguageTable(const LanguageTable&) = delete;
    LanguageTable& operator=(const LanguageTable&) = delete;

    /// Loads the library (default search order) and reads its languages; a missing library
    /// leaves a table without languages.
    void Load(const char* libraryFileName);
    void Release();

    /// Text n of the current language; empty when there is none.
    const win::WString& Text(int n);
    /// Menu name of language `index`.
    win::WString MenuText(int index);
    /// Command of the language with this code (case ignored), or 0.
    int Find(const std::string& code) const;
    /// Makes the language of `command` current (unknown: "EN", then the first); true when the
    /// current language changed. `menu` (may be null) gets its check marks updated.
    bool Select(int command, LanguageMenu* menu);
    /// The same by code; no code gives the first language.
    bool SelectByCode(const std::string& code, LanguageMenu* menu = nullptr);
    /// Code of the current language, empty when none.
    std::string CurrentCode() const;
    int Count() const { return static_cast<int>(m_codes.size()); }
    int CurrentIndex() const { return m_current; }

private:
    win::WString loadString(win::UINT id, int initialSize);

    win::HMODULE m_library = nullptr;
    std::vector<win::UINT> m_offsets;
    std::vector<std::string> m_codes;
    int m_current = -1;
    win::WString m_work;
    int m_workSize = 200;
    const win::WString m_empty;
};

/// What Select needs of the language menu: set an item's text and check mark.
class LanguageMenu {
public:
    virtual ~LanguageMenu() = default;
    virtual void setItem(int command, const win::WString& text, bool checked) = 0;
};

} // namespace quillbay
