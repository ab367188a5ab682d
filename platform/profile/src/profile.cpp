/*
 * Reads and writes INI files by loading the whole file as lines, searching them and, for a write,
 * replacing the file with the changed lines. Reads go through lookUp, whose Answer is then turned
 * into the caller's form by copyOut or parseInt. The narrow functions convert their arguments to
 * wide text and share the same search, and the writes all end in WritePrivateProfileStringW.
 * Nothing is cached between calls, so a change on disk is seen by the next one. Readers take no
 * lock and rely on the file being replaced by a rename, while writers hold a FolderLock from
 * before the read until after it.
 */
#include "win/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// The closing backslash is needed, as profilePath appends the file name directly.
constexpr const char* kWindowsFolder = "C:\\Windows\\";
constexpr const char16_t* kWinIni = u"win.ini";

// Found by decode and handed back to encode, so that a rewrite keeps the file's byte-order mark; a
// new file starts as Ansi.
enum class Encoding { Ansi, Utf8Bom, Utf16Bom };

struct Profile {
    Encoding encoding = Encoding::Ansi;
    // Holds the lines without their line ends, including comments, blank lines and lines that do
    // not parse, so a rewrite carries them over.
    std::vector<WString> lines;
};

// "app.ini" and "sub\app.ini" are placed below C:\Windows, while "D:\app.ini", "\app.ini" and
// "/app.ini" go to hostPath as they are.
fs::path profilePath(LPCWSTR fileName)
{
    const std::string name = wideToUtf8(fileName != nullptr ? WStringView(fileName) : WStringView());
    const bool hasDrive = name.size() >= 2 && name[1] == ':';
    const bool rooted = !name.empty() && (name[0] == '\\' || name[0] == '/');
    if (hasDrive || rooted)
        return hostPath(name);
    return hostPath(kWindowsFolder + name);
}

WString decode(const std::string& bytes, Encoding& encoding)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        encoding = Encoding::Utf16Bom;
        WString text;
        // Joins two bytes, low one first: 41 00 gives "A". The casts to unsigned char stop bytes
        // from 0x80 up from being sign-extended over the other half. An odd last byte is dropped.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return text;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding = Encoding::Utf8Bom;
        return utf8ToWide(std::string_view(bytes).substr(3));
    }
    encoding = Encoding::Ansi;
    return ansiToWide(bytes);
}

std::string encode(const WString& text, Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf16Bom: {
        std::string bytes = "\xFF\xFE";
        for (char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        return bytes;
    }
    case Encoding::Utf8Bom: return "\xEF\xBB\xBF" + wideToUtf8(text);
    case Encoding::Ansi: break;
    }
    return wideToAnsi(text);
}

/// The profile's lines, or nothing when the file cannot be read.
std::optional<Profile> readProfile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Profile profile;
    const WString text = decode(bytes, profile.encoding);
    std::size_t start = 0;
    // Splits at the newline and drops one carriage return before it, so both kinds of line end are
    // read. "a=1\r\nb=2\r\n" gives two lines: after the last newline `start` equals the size, and
    // no empty third line is added.
    while (start < text.size()) {
        std::size_t end = text.find(u'\n', start);
        if (end == WString::npos)
            end = text.size();
        WString line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r')
            line.pop_back();
        profile.lines.push_back(std::move(line));
        start = end + 1;
    }
    return profile;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

WString trim(WStringView text)
{
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    // Stopping at `b` makes a text of nothing but blanks come out empty.
    while (e > b && isBlank(text[e - 1]))
        --e;
    return WString(text.substr(b, e - b));
}

/// The section name of a "[name]" line.
std::optional<WString> sectionOf(const WString& line)
{
    const WString t = trim(line);
    if (t.size() < 2 || t.front() != u'[')
        return std::nullopt;
    // The first "]" ends the name and whatever follows is ignored: "[ a ] x" names the section
    // "a". "[]" is a header with an empty name, not a missing one.
    const std::size_t close = t.find(u']');
    if (close == WString::npos)
        return std::nullopt;
    return trim(WStringView(t).substr(1, close - 1));
}

struct Pair {
    WString key;
    WString value;
};

std::optional<Pair> pairOf(const WString& line)
{
    const WString t = trim(line);
    // A line that starts with "[" is not taken as a pair even without a closing bracket, so "[a=1"
    // counts as neither header nor pair.
    if (t.empty() || t.front() == u';' || t.front() == u'[')
        return std::nullopt;
    // The first "=" divides the line: "a=b=c" has the key "a" and the value "b=c". A line that
    // begins with "=" has no key and is passed over.
    const std::size_t eq = t.find(u'=');
    if (eq == WString::npos || eq == 0)
        return std::nullopt;
    Pair pair{trim(WStringView(t).substr(0, eq)), trim(WStringView(t).substr(eq + 1))};
    const WString& v = pair.value;
    // Removes one pair of quotes after the trimming, so blanks inside them survive. The length
    // check keeps a value that is a single quote mark from being taken as an opening and a closing
    // one.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        pair.value = v.substr(1, v.size() - 2);
    return pair;
}

/// Lines [first, last) of the first section of this name (first is the header).
std::optional<std::pair<std::size_t, std::size_t>> findSection(const Profile& profile, WStringView name)
{
    const WString wanted = trim(name);
    for (std::size_t i = 0; i < profile.lines.size(); ++i) {
        const auto section = sectionOf(profile.lines[i]);
        if (!section || !equalsNoCase(WStringView(*section), WStringView(wanted)))
            continue;
        // The section runs up to the next header of whatever name, or to the end of the file. For
        // the lines "[a]", "x=1", "[b]" the range of "a" is 0 to 2.
        std::size_t end = i + 1;
        while (end < profile.lines.size() && !sectionOf(profile.lines[end]))
            ++end;
        return std::make_pair(i, end);
    }
    return std::nullopt;
}

std::optional<std::size_t> findKey(const Profile& profile, std::pair<std::size_t, std::size_t> section,
                                   WStringView key)
{
    const WString wanted = trim(key);
    // Starts after the header; the result is an index into all the profile's lines, so a writer
    // can replace or erase that line directly.
    for (std::size_t i = section.first + 1; i < section.second; ++i) {
        const auto pair = pairOf(profile.lines[i]);
        if (pair && equalsNoCase(WStringView(pair->key), WStringView(wanted)))
            return i;
    }
    return std::nullopt;
}

/// What a read answers: one value, or a list of names.
struct Answer {
    WString text;
    bool list = false;
    // Separates a key with an empty value, which is found, from a missing one, which makes the
    // caller use its default.
    bool found = false;
};

Answer lookUp(LPCWSTR section, LPCWSTR key, LPCWSTR fileName)
{
    Answer answer;
    const auto profile = readProfile(profilePath(fileName));
    if (!profile)
        return answer;
    if (section == nullptr) {
        answer.list = true;
        answer.found = true;
        // A section name that occurs twice is listed twice, although a lookup by name reaches the
        // first of them.
        for (const WString& line : profile->lines) {
            if (const auto name = sectionOf(line)) {
                answer.text += *name;
                answer.text.push_back(u'\0');
            }
        }
        return answer;
    }
    // This comes before the test for a null key, so asking for the keys of a missing section
    // counts as not found and yields the default, not an empty list.
    const auto range = findSection(*profile, section);
    if (!range)
        return answer;
    if (key == nullptr) {
        answer.list = true;
        answer.found = true;
        for (std::size_t i = range->first + 1; i < range->second; ++i) {
            if (const auto pair = pairOf(profile->lines[i])) {
                answer.text += pair->key;
                answer.text.push_back(u'\0');
            }
        }
        return answer;
    }
    if (const auto line = findKey(*profile, *range, key)) {
        // findKey returns lines that pairOf has accepted, so the second parse has a value.
        answer.text = pairOf(profile->lines[*line])->value;
        answer.found = true;
    }
    return answer;
}

/// Copies an answer by the Win32 rules; returns the characters copied without the terminator.
template <typename Ch>
DWORD copyOut(const std::basic_string<Ch>& text, bool list, Ch* buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    if (!list) {
        // A size of zero has already returned, so size - 1 cannot wrap. "hello" with size 4 is
        // copied as "hel" and 3 is returned.
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::copy_n(text.data(), n, buffer);
        buffer[n] = Ch(0);
        if (n < text.size())
            SetLastError(ERROR_MORE_DATA);
        return static_cast<DWORD>(n);
    }
    // every name carries its terminator; the list one more
    if (text.size() + 1 <= size) {
        std::copy_n(text.data(), text.size(), buffer);
        buffer[text.size()] = Ch(0);
        return static_cast<DWORD>(text.size());
    }
    // One character has no room for the two terminators that end a list, and size - 2 would wrap
    // around in the unsigned DWORD.
    if (size < 2) {
        buffer[0] = Ch(0);
        return 0;
    }
    // The list "ab\0cd\0" has 6 characters and needs 7. With size 5 the first three are copied,
    // two terminators follow, and 3 is returned.
    std::copy_n(text.data(), size - 2, buffer);
    buffer[size - 2] = Ch(0);
    buffer[size - 1] = Ch(0);
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
}

// Trailing blanks are removed, while leading ones stay.
WString trimmedDefault(LPCWSTR defaultValue)
{
    WString value = defaultValue != nullptr ? WString(defaultValue) : WString();
    while (!value.empty() && isBlank(value.back()))
        value.pop_back();
    return value;
}

// Keeps null apart from an empty text: a null section or key asks for a list, while an empty one
// is searched for as a name.
std::optional<WString> wideOf(LPCSTR text)
{
    if (text == nullptr)
        return std::nullopt;
    return ansiToWide(text);
}

// The pointer belongs to the optional passed in, which must outlive its use; the callers therefore
// keep their converted arguments in local variables.
LPCWSTR ptr(const std::optional<WString>& text) { return text ? text->c_str() : nullptr; }

// "-12abc" gives 4294967284, which is -12 as a UINT; "0x1F" gives 31, and "0x" alone gives 0.
UINT parseInt(const WString& text, INT defaultValue, bool found)
{
    if (!found)
        return static_cast<UINT>(defaultValue);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    // Unsigned, so that too many digits wrap around by the language's rules instead of being
    // undefined: "4294967297" gives 1.
    std::uint32_t value = 0;
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        for (i += 2; i < text.size(); ++i) {
            const char16_t c = text[i];
            int digit = -1;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            if (digit < 0)
                break;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
    } else {
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
            value = value * 10 + static_cast<std::uint32_t>(text[i] - u'0');
    }
    return negative ? static_cast<UINT>(0u - value) : value;
}

/// Holds the folder of a profile locked: writers of the same folder, in any process or thread,
/// take their turns, so that no change is lost between another writer's read and write.
class FolderLock {
public:
    // The folder is locked and not the file, because a write puts a new file in the old one's
    // place and a lock on the old one would no longer keep others out. Each object opens the
    // folder itself, which is what makes flock hold between threads of one process too.
    explicit FolderLock(const fs::path& folder) : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    // A copy would close the same descriptor twice and release the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

bool writeProfile(const fs::path& path, const Profile& profile)
{
    WString text;
    // Lines are joined with "\r\n" whatever ends they were read with, and the last line gets one
    // too.
    for (const WString& line : profile.lines) {
        text += line;
        text += u"\r\n";
    }
    const std::string bytes = encode(text, profile.encoding);
    // Placed beside the target so that the rename stays within one file system, where it replaces
    // the file in one step. The process and thread numbers keep simultaneous writers from sharing
    // a temporary file.
    const fs::path temporary = path.string() + ".~" + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    {
        // Owner-only whatever the umask; a file that is there keeps its own mode below.
        std::FILE* out = openPrivateStream(temporary, "wb");
        if (!out)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // fclose writes out what is still buffered, so a full disk may first show here. It stands
        // first in the condition so that the stream is closed even after a short write.
        if (std::fclose(out) != 0 || !written) {
            std::error_code removed;
            fs::remove(temporary, removed);
            return false;
        }
    }
    std::error_code ec;
    // Looks up the mode of the file about to be replaced and gives it to the temporary one before
    // the rename; without this, a rewrite would leave the profile readable by its owner alone.
    const auto status = fs::status(path, ec);
    if (!ec && fs::exists(status))
        fs::permissions(temporary, status.permissions(), ec);
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

} // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName)
{
    SetLastError(ERROR_SUCCESS);
    const Answer answer = lookUp(section, key, fileName);
    if (!answer.found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        const DWORD n = copyOut(trimmedDefault(defaultValue), false, buffer, size);
        // Set again because copyOut reports ERROR_MORE_DATA when the default itself had to be cut.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return n;
    }
    return copyOut(answer.text, answer.list, buffer, size);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName)
{
    const auto wSection = wideOf(section);
    const auto wKey = wideOf(key);
    const auto wFile = wideOf(fileName);
    SetLastError(ERROR_SUCCESS);
    const Answer answer = lookUp(ptr(wSection), ptr(wKey), ptr(wFile));
    if (!answer.found) {
        // The converted default is a temporary that lives until the end of this statement, long
        // enough for trimmedDefault to copy it. Converting to ANSI before copyOut makes `size`
        // count bytes.
        const std::string fallback = wideToAnsi(trimmedDefault(ptr(wideOf(defaultValue))));
        const DWORD n = copyOut(fallback, false, buffer, size);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return n;
    }
    return copyOut(wideToAnsi(answer.text), answer.list, buffer, size);
}

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size)
{
    return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, "win.ini");
}

DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size)
{
    return GetPrivateProfileStringW(section, key, defaultValue, buffer, size, kWinIni);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName)
{
    // With a null name lookUp would answer with a list of names, which parseInt would then read as
    // a number.
    if (section == nullptr || key == nullptr)
        return static_cast<UINT>(defaultValue);
    const Answer answer = lookUp(section, key, fileName);
    return parseInt(answer.text, defaultValue, answer.found);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName)
{
    const auto wSection = wideOf(section);
    const auto wKey = wideOf(key);
    const auto wFile = wideOf(fileName);
    return GetPrivateProfileIntW(ptr(wSection), ptr(wKey), defaultValue, ptr(wFile));
}

UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue)
{
    return GetPrivateProfileIntA(section, key, defaultValue, "win.ini");
}

UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue)
{
    return GetPrivateProfileIntW(section, key, defaultValue, kWinIni);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName)
{
    if (section == nullptr || fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const fs::path path = profilePath(fileName);
    std::error_code ec;
    if (path.parent_path() == hostPath(kWindowsFolder).parent_path())
        makeUserFolders(path.parent_path()); // the machine's Windows folder is always there
    // A missing folder other than the Windows one is reported and not created.
    if (!fs::is_directory(path.parent_path(), ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Taken before the file is read and held until the function returns, so the read, the change
    // and the rename form one turn. Reading first would let another writer's change be
    // overwritten.
    const FolderLock lock(path.parent_path());
    Profile profile = readProfile(path).value_or(Profile{});
    const auto range = findSection(profile, section);
    if (key == nullptr) {
        // The range includes the header and stops before the next one, so comments and blank lines
        // inside the section go with it.
        if (range)
            profile.lines.erase(profile.lines.begin() + static_cast<std::ptrdiff_t>(range->first),
                                profile.lines.begin() + static_cast<std::ptrdiff_t>(range->second));
    } else if (!range) {
        // Deleting a key from a section that does not exist adds nothing to the lines.
        if (value != nullptr) {
            profile.lines.push_back(u"[" + WString(section) + u"]");
            profile.lines.push_back(WString(key) + u"=" + WString(value));
        }
    } else if (const auto line = findKey(profile, *range, key)) {
        // Otherwise the whole line is replaced, so the key takes on the caller's spelling and
        // quotes around the old value are not carried over.
        if (value == nullptr)
            profile.lines.erase(profile.lines.begin() + static_cast<std::ptrdiff_t>(*line));
        else
            profile.lines[*line] = WString(key) + u"=" + WString(value);
    } else if (value != nullptr) {
        // after the section's last non-empty line
        std::size_t at = range->second;
        // Keeps the blank lines that separate two sections behind the new key: with "[a]", "x=1",
        // "", "[b]" the new line goes in at index 2. The bound keeps it below the header when the
        // section holds nothing but blank lines.
        while (at > range->first + 1 && trim(profile.lines[at - 1]).empty())
            --at;
        profile.lines.insert(profile.lines.begin() + static_cast<std::ptrdiff_t>(at),
                             WString(key) + u"=" + WString(value));
    }
    // A failure to create, fill or rename the temporary file gives the caller the same error code.
    if (!writeProfile(path, profile)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName)
{
    const auto wSection = wideOf(section);
    const auto wKey = wideOf(key);
    const auto wValue = wideOf(value);
    const auto wFile = wideOf(fileName);
    return WritePrivateProfileStringW(ptr(wSection), ptr(wKey), ptr(wValue), ptr(wFile));
}

BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value)
{
    return WritePrivateProfileStringA(section, key, value, "win.ini");
}

BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value)
{
    return WritePrivateProfileStringW(section, key, value, kWinIni);
}

} // namespace win
