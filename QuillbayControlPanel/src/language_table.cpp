/*
 * Reads the language library's strings and keeps track of which language is current. Load fills
 * two parallel lists, one base id and one code per language, and leaves no language current, so
 * Select or SelectByCode must follow before Text returns anything. Menu commands are positions in
 * these lists shifted by kFirstLanguageCommand.
 */
#include "language_table.h"

#include <cstdlib>

#include "win/module.h"
#include "win/resources.h"
#include "win/text.h"

using namespace win;

namespace quillbay {

LanguageTable::~LanguageTable() { Release(); }

WString LanguageTable::loadString(UINT id, int initialSize)
{
    if (!m_library)
        return {};
    std::vector<WCHAR> buffer(static_cast<std::size_t>(initialSize));
    for (;;) {
        // LoadStringW cuts a long text without an error, so a result that fills the buffer counts
        // as possibly cut. With 200 places, 198 characters are accepted and 199 lead to a second
        // read with 300.
        const int length = LoadStringW(m_library, id, buffer.data(), static_cast<int>(buffer.size()));
        if (length <= 0)
            return {};
        if (length < static_cast<int>(buffer.size()) - 1)
            return WString(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() + 100); // the text may go on: read it again with more room
    }
}

void LanguageTable::Load(const char* libraryFileName)
{
    Release();
    m_library = LoadLibraryA(libraryFileName);
    if (!m_library)
        return;
    for (UINT id = 100;; ++id) {
        const WString base = loadString(id, 200);
        if (base.empty())
            break;
        // If string 100 holds "2000", the first language has base id 2000: its code is read from
        // string 2000 and its menu name later from 2001.
        const UINT offset = static_cast<UINT>(std::strtoul(wideToUtf8(base).c_str(), nullptr, 10));
        m_offsets.push_back(offset);
        m_codes.push_back(wideToUtf8(loadString(offset, 200)));
    }
    m_current = -1;
}

void LanguageTable::Release()
{
    if (m_library)
        FreeLibrary(m_library);
    m_library = nullptr;
    m_offsets.clear();
    m_codes.clear();
    m_current = -1;
}

const WString& LanguageTable::Text(int n)
{
    if (!m_library || m_current < 0 || m_current >= Count())
        return m_empty;
    m_work = loadString(m_offsets[static_cast<std::size_t>(m_current)] + static_cast<UINT>(n), m_workSize);
    // The larger size is kept for later calls: a text of 250 characters raises it to 351, so the
    // next one that long fits at the first read.
    if (static_cast<int>(m_work.size()) + 1 >= m_workSize)
        m_workSize = static_cast<int>(m_work.size()) + 101;
    return m_work;
}

WString LanguageTable::MenuText(int index)
{
    if (index < 0 || index >= Count())
        return {};
    return loadString(m_offsets[static_cast<std::size_t>(index)] + 1, 200);
}

int LanguageTable::Find(const std::string& code) const
{
    const std::string wanted = toUpperAscii(code);
    for (int i = 0; i < Count(); ++i) {
        if (toUpperAscii(m_codes[static_cast<std::size_t>(i)]) == wanted)
            return kFirstLanguageCommand + i;
    }
    return 0;
}

bool LanguageTable::Select(int command, LanguageMenu* menu)
{
    int index = command - kFirstLanguageCommand;
    if (index < 0 || index >= Count()) {
        // Find gives 0 for an unknown code, which makes the index -1000; the range check below
        // then turns it into the first language.
        index = Find("EN") - kFirstLanguageCommand;
        if (index < 0 || index >= Count())
            index = 0;
    }
    if (Count() == 0 || (m_current >= 0 && index == m_current))
        return false;
    // The old item loses its check mark while m_current still points to it.
    if (menu && m_current >= 0 && Count() >= 2)
        menu->setItem(kFirstLanguageCommand + m_current, MenuText(m_current), false);
    m_current = index;
    if (menu && Count() >= 2)
        menu->setItem(kFirstLanguageCommand + index, MenuText(index), true);
    return true;
}

bool LanguageTable::SelectByCode(const std::string& code, LanguageMenu* menu)
{
    if (code.empty())
        return Select(kFirstLanguageCommand, menu);
    return Select(Find(code), menu);
}

std::string LanguageTable::CurrentCode() const
{
    if (m_current < 0 || m_current >= Count())
        return {};
    return m_codes[static_cast<std::size_t>(m_current)];
}

} // namespace quillbay
