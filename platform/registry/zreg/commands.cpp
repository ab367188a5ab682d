/*
 * Carries out the query, add, delete, import and export commands of a registry command-line tool
 * through the Win32 registry functions. run() turns the arguments into an Options and hands it,
 * with the streams, to the function for the verb. That function resolves the key text with
 * parseKeyName(), opens a Key and returns the exit code, 0 for success and 1 for failure. Values
 * are carried as raw bytes in Value; formatData() turns them into text for query and buildData()
 * makes them from the text given to add. Arguments and output are UTF-8, while names go to the
 * registry as UTF-16.
 */
#include "commands.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "regfile.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace zreg {

using namespace win;

namespace {

// These four are held without a line end, since the places that print them add it or a reason in
// brackets first.
const char* const kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
const char* const kDone = "The operation completed successfully.";
const char* const kFileError = "ERROR: Error opening the file. There may be a disk or file system error.";
const char* const kRegistryError = "ERROR: Error accessing the registry.";

std::string upper(std::string s) { return toUpperAscii(s); }

// ---- the command line ----------------------------------------------------------------------------

struct Options {
    // Kept in lower case, so QUERY works like query; syntaxError() turns it into capitals for its
    // hint.
    std::string verb;
    // Key and file arguments in the order given. An unknown switch ends up here too, so the count
    // check at the start of each verb matters.
    std::vector<std::string> positional;
    // Without a value when /v was not given, which is not the same as an empty name.
    std::optional<std::string> valueName;
    bool defaultValue = false; // /ve
    bool allValues = false;    // /va
    bool recurse = false;      // /s of query
    bool force = false;        // /f
    bool overwrite = false;    // /y
    bool help = false;
    std::optional<std::string> type, data, separator;
    // Zero leaves the choice of view to the registry. Otherwise it is one KEY_WOW64 flag, which is
    // added to the access rights wherever a key is opened or created.
    REGSAM view = 0;
};

// Returns the exit code 1, so a verb can return this call directly.
int syntaxError(const Options& o, std::ostream& err, const char* what = "ERROR: Invalid syntax.")
{
    err << what << "\nType \"ZREG " << upper(o.verb) << " /?\" for usage.\n";
    return 1;
}

/// Parses the switches of a verb; false on an unknown or incomplete switch.
bool parseOptions(const std::vector<std::string>& args, Options& o)
{
    o.verb = args.empty() ? std::string() : toLowerAscii(args[0]);
    // Has to be known before the loop, as /s takes a separator in add and is a plain flag in the
    // other verbs.
    bool add = o.verb == "add";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only an argument that starts with / or - and goes on after it gives a switch name. For
        // the rest sw stays empty, matches no branch and the argument counts as positional.
        std::string sw = a.size() > 1 && (a[0] == '/' || a[0] == '-') ? toLowerAscii(a.substr(1)) : std::string();
        // Takes the following argument as it is, even when it starts with / or -, so /d -1 reads
        // -1 as the data. It moves i past that argument, and fails when nothing follows or when
        // the switch was given before.
        auto next = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size() || slot)
                return false;
            slot = args[++i];
            return true;
        };
        if (sw == "?") {
            o.help = true;
        } else if (sw == "v") {
            if (!next(o.valueName))
                return false;
        } else if (sw == "ve") {
            o.defaultValue = true;
        } else if (sw == "va") {
            o.allValues = true;
        } else if (sw == "s" && add) {
            if (!next(o.separator))
                return false;
        } else if (sw == "s") {
            o.recurse = true;
        } else if (sw == "t") {
            if (!next(o.type))
                return false;
        } else if (sw == "d") {
            if (!next(o.data))
                return false;
        } else if (sw == "f") {
            o.force = true;
        } else if (sw == "y") {
            o.overwrite = true;
        } else if (sw == "reg:32") {
            // With both view switches on the line, the later one counts.
            o.view = KEY_WOW64_32KEY;
        } else if (sw == "reg:64") {
            o.view = KEY_WOW64_64KEY;
        } else {
            // Anything else is an argument (host paths start with "/" too).
            o.positional.push_back(a);
        }
    }
    return true;
}

// The root and sub go to the registry functions, while full is for messages, output and script
// sections. For a root key alone, sub is empty.
struct KeyName {
    HKEY root = nullptr;
    std::string full; // e.g. HKEY_LOCAL_MACHINE\Software\X
    WString sub;
};

bool parseKeyName(const std::string& text, KeyName& key)
{
    std::string s = text;
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    // Without a backslash this is npos, and substr(0, npos) then takes the whole text as the root.
    size_t slash = s.find('\\');
    std::string root = upper(s.substr(0, slash));
    std::string rest = slash == std::string::npos ? std::string() : s.substr(slash + 1);
    std::string rootName;
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
        key.root = HKEY_LOCAL_MACHINE;
        rootName = "HKEY_LOCAL_MACHINE";
    } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
        key.root = HKEY_CURRENT_USER;
        rootName = "HKEY_CURRENT_USER";
    } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
        key.root = HKEY_CLASSES_ROOT;
        rootName = "HKEY_CLASSES_ROOT";
    } else {
        return false;
    }
    key.sub = utf8ToWide(rest);
    key.full = rest.empty() ? rootName : rootName + "\\" + rest;
    return true;
}

// Only y or yes, in any letter case, goes ahead. The refusal is printed here, so callers just
// return 1.
bool confirm(const std::string& question, std::ostream& out, std::istream& in)
{
    out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    // The end of input counts as an empty answer and so as a refusal; a run without input
    // therefore changes nothing it would have asked about.
    if (!std::getline(in, answer))
        answer.clear();
    answer = toLowerAscii(answer);
    // Input with CR LF line ends leaves the CR in the answer, which would keep yes from matching.
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
        answer.pop_back();
    bool yes = answer == "y" || answer == "yes";
    if (!yes)
        out << "The operation was canceled by the user.\n";
    return yes;
}

// A missing key gets the same text as a missing value. Other codes get the system's message, or
// their number when it has none.
int apiError(LONG rc, std::ostream& err)
{
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        err << kNotFound << "\n";
    } else {
        std::string text = systemMessage(static_cast<DWORD>(rc));
        err << "ERROR: " << (text.empty() ? "error " + std::to_string(rc) : text) << "\n";
    }
    return 1;
}

// ---- reading keys -------------------------------------------------------------------------------------

struct Value {
    // Empty for the default value of a key.
    WString name;
    DWORD type = 0;
    // The bytes as stored. Text is UTF-16 in here and need not end in a NUL.
    std::string data;
};

// Owns one registry handle and closes it at the end of the scope, so the early returns in the
// verbs need no cleanup. Copying is off, since two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_h)
            RegCloseKey(m_h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For calls that return a handle through a pointer. It does not close a handle already held,
    // so use it once for each Key.
    HKEY* put() { return &m_h; }
    HKEY get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};

// Copies the values before anything is done with them, so a caller can delete values while going
// through the result without shifting the index of the enumeration.
std::vector<Value> readValues(HKEY key)
{
    std::vector<Value> out;
    for (DWORD index = 0;; ++index) {
        // The sizes are asked for again at each index, as another process may have stored
        // something longer meanwhile. The name length comes without the NUL, hence the one more
        // below.
        DWORD nameLen = 0, dataLen = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nameLen, &dataLen,
                         nullptr, nullptr);
        WString name(nameLen + 1, u'\0');
        std::string data(dataLen, '\0');
        DWORD nameCount = nameLen + 1, dataCount = dataLen, type = 0;
        LONG rc = RegEnumValueW(key, index, name.data(), &nameCount, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.data()), &dataCount);
        if (rc == static_cast<LONG>(ERROR_MORE_DATA)) { // changed meanwhile: read this one again
            // The loop adds 1 again, so the same index is retried. At index 0 the unsigned number
            // wraps round and comes back to 0.
            --index;
            continue;
        }
        if (rc != 0)
            break;
        // The buffers were made for the longest name and data in the key; the call has put the
        // real lengths into the two counts.
        name.resize(nameCount);
        data.resize(dataCount);
        out.push_back({std::move(name), type, std::move(data)});
    }
    return out;
}

std::vector<WString> readSubKeys(HKEY key)
{
    std::vector<WString> out;
    for (DWORD index = 0;; ++index) {
        // Names of registry keys have at most 255 characters, so 256 units leave room for the NUL,
        // and no retry is needed as in readValues().
        WString name(256, u'\0');
        DWORD count = static_cast<DWORD>(name.size());
        LONG rc = RegEnumKeyExW(key, index, name.data(), &count, nullptr, nullptr, nullptr, nullptr);
        if (rc != 0)
            break;
        name.resize(count);
        out.push_back(std::move(name));
    }
    return out;
}

// Gives no result when the value is missing or cannot be read, which cmdAdd() and cmdDelete() use
// as their test for existence.
std::optional<Value> readValue(HKEY key, const WString& name)
{
    for (;;) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != 0)
            return std::nullopt;
        std::string data(size, '\0');
        LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        // The value grew between asking for its size and reading it, so both steps are done again.
        if (rc == static_cast<LONG>(ERROR_MORE_DATA))
            continue;
        if (rc != 0)
            return std::nullopt;
        data.resize(size);
        return Value{name, type, std::move(data)};
    }
}

// ---- types and data -----------------------------------------------------------------------------------

struct TypeName {
    DWORD type;
    const char* name;
};
// Looked up in both directions: typeName() prints the name for a code and cmdAdd() finds the code
// for /t. An entry alone does not let add write a type; REG_LINK is listed, for one, but
// buildData() has no case for it and refuses it.
const TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

std::string typeName(DWORD type)
{
    for (const auto& t : kTypes)
        if (t.type == type)
            return t.name;
    return "REG_UNKNOWN";
}

// An odd last byte is dropped, so 5 bytes give 2 units.
WString wideOf(const std::string& bytes)
{
    WString w(bytes.size() / 2, u'\0');
    if (!w.empty())
        std::memcpy(w.data(), bytes.data(), w.size() * 2);
    return w;
}

// Adds no NUL; a caller that wants one stored puts it into the text first.
std::string bytesOf(WStringView w)
{
    std::string out(w.size() * 2, '\0');
    if (!w.empty())
        std::memcpy(out.data(), w.data(), out.size());
    return out;
}

std::string hexUpper(const std::string& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // With a signed char, the byte AB would be negative and give an index outside digits.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string hexNumber(unsigned long long v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Data whose size does not fit its type is no error here: a REG_DWORD of the two bytes 01 02
// leaves the switch and prints as 0102, like binary data.
std::string formatData(DWORD type, const std::string& data)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // The text is shown up to the first NUL, or in full when the stored string has none.
        WString text = wideOf(data);
        size_t nul = text.find(u'\0');
        return wideToUtf8(nul == WString::npos ? text : text.substr(0, nul));
    }
    case REG_MULTI_SZ: {
        WString text = wideOf(data);
        std::string out;
        size_t pos = 0;
        bool first = true;
        // For a, NUL, b, NUL, NUL the loop takes a at 0 and b at 2, then finds a NUL right at 4
        // and stops. The result is a\0b, the form that add reads when no /s is given.
        while (pos < text.size()) {
            size_t nul = text.find(u'\0', pos);
            if (nul == WString::npos)
                nul = text.size();
            if (nul == pos)
                break; // the closing empty string
            if (!first)
                out += "\\0";
            out += wideToUtf8(WStringView(text).substr(pos, nul - pos));
            first = false;
            pos = nul + 1;
        }
        return out;
    }
    case REG_DWORD:
        if (data.size() == 4) {
            DWORD v = 0;
            std::memcpy(&v, data.data(), 4);
            return hexNumber(v);
        }
        break;
    case REG_DWORD_BIG_ENDIAN:
        if (data.size() == 4) {
            // The bytes are put together by hand, highest first, so 00 00 00 2A gives 0x2a
            // whatever the byte order of the machine.
            auto b = reinterpret_cast<const unsigned char*>(data.data());
            return hexNumber((DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | DWORD(b[3]));
        }
        break;
    case REG_QWORD:
        if (data.size() == 8) {
            unsigned long long v = 0;
            std::memcpy(&v, data.data(), 8);
            return hexNumber(v);
        }
        break;
    default:
        break;
    }
    return hexUpper(data);
}

std::string valueLine(const Value& v)
{
    std::string name = v.name.empty() ? std::string("(Default)") : wideToUtf8(v.name);
    return "    " + name + "    " + typeName(v.type) + "    " + formatData(v.type, v.data);
}

// Takes decimal digits, or 0x and hexadecimal digits, without sign or blanks, and sets value only
// on success. max must be at least 15, or taking a digit from it in the overflow check could wrap
// round.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    unsigned long long v = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        int d = c >= '0' && c <= '9' ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0)
            return false;
        // Checks before multiplying, so v itself cannot overflow. For 4294967296 with max
        // 4294967295, the last step has v = 429496729 and d = 6; (max - 6) / 10 is 429496728, so
        // the number is refused. With 5 as the last digit the bound is 429496729 and it passes.
        if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    value = v;
    return true;
}

/// The bytes `zreg add` stores for /t TYPE /d DATA; false when the data does not fit the type.
bool buildData(DWORD type, const std::string& text, const std::optional<std::string>& separator, std::string& out)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_NONE: {
        // The closing NUL is stored as part of the data, so even an empty text takes two bytes.
        WString w = utf8ToWide(text);
        w.push_back(u'\0');
        out = bytesOf(w);
        return true;
    }
    case REG_MULTI_SZ: {
        // Without /s the strings are parted by the two characters \0. A separator given with /s
        // must be exactly one UTF-16 unit.
        WString w = utf8ToWide(text), sep = separator ? utf8ToWide(*separator) : WString(u"\\0");
        if (sep.empty() || (separator && sep.size() != 1))
            return false;
        WString all;
        size_t pos = 0;
        // For a#b the length is 3 and pos goes 0, 2, 4: after the last string it is moved past the
        // end, which stops the loop. An empty text skips the loop and gives just the closing NUL.
        while (!w.empty() && pos <= w.size()) {
            size_t at = w.find(sep, pos);
            if (at == WString::npos)
                at = w.size();
            if (at == pos && at != w.size())
                return false; // an empty string inside the list
            all += w.substr(pos, at - pos);
            all.push_back(u'\0');
            pos = at + sep.size();
        }
        all.push_back(u'\0');
        out = bytesOf(all);
        return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
        unsigned long long v = 0;
        if (!parseNumber(text.empty() ? "0" : text, 0xFFFFFFFFull, v))
            return false;
        DWORD d = static_cast<DWORD>(v);
        // Turns 0000002A into 2A000000, which a little-endian machine stores as the bytes 00 00 00
        // 2A.
        if (type == REG_DWORD_BIG_ENDIAN)
            d = (d >> 24) | ((d >> 8) & 0xFF00) | ((d << 8) & 0xFF0000) | (d << 24);
        out.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    case REG_QWORD: {
        unsigned long long v = 0;
        if (!parseNumber(text.empty() ? "0" : text, ~0ull, v))
            return false;
        out.assign(reinterpret_cast<const char*>(&v), 8);
        return true;
    }
    case REG_BINARY: {
        // Two digits make one byte, so abc is refused, while an empty text gives empty data.
        if (text.size() % 2)
            return false;
        out.clear();
        for (size_t i = 0; i < text.size(); i += 2) {
            unsigned long long v = 0;
            // The 0x in front makes parseNumber() read the pair as hexadecimal; without it, ab
            // would be refused and 10 would be stored as ten.
            if (!parseNumber("0x" + text.substr(i, 2), 0xFF, v))
                return false;
            out += static_cast<char>(v);
        }
        return true;
    }
    default:
        return false;
    }
}

// ---- the verbs ------------------------------------------------------------------------------------------

void printKey(const std::string& full, const std::vector<Value>& values, std::ostream& out)
{
    out << full << "\n";
    for (const auto& v : values)
        out << valueLine(v) << "\n";
    // Parts this block from the next one. The blank line before the first block comes from the
    // caller.
    out << "\n";
}

// /s: the key and everything below it; with a name, only the keys holding that value.
void queryTree(HKEY key, const std::string& full, const Options& o, const std::optional<WString>& only,
               size_t& matches, std::ostream& out)
{
    std::vector<Value> values = readValues(key);
    if (only) {
        std::vector<Value> hit;
        for (auto& v : values)
            if (equalsNoCase(WStringView(v.name), WStringView(*only)))
                hit.push_back(std::move(v));
        if (!hit.empty()) {
            printKey(full, hit, out);
            matches += hit.size();
        }
    } else {
        printKey(full, values, out);
    }
    for (const auto& name : readSubKeys(key)) {
        Key sub;
        // A sub-key that cannot be opened is passed over and the search goes on. The handle of
        // each level stays open until the keys below it have been visited.
        if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ | o.view, sub.put()) == 0)
            queryTree(sub.get(), full + "\\" + wideToUtf8(name), o, only, matches, out);
    }
}

int cmdQuery(const Options& o, std::ostream& out, std::ostream& err)
{
    KeyName kn;
    if (o.positional.size() != 1 || (o.valueName && o.defaultValue))
        return syntaxError(o, err);
    if (!parseKeyName(o.positional[0], kn))
        return syntaxError(o, err, "ERROR: Invalid key name.");
    Key key;
    LONG rc = RegOpenKeyExW(kn.root, kn.sub.c_str(), 0, KEY_READ | o.view, key.put());
    if (rc != 0)
        return apiError(rc, err);
    // No name shows everything, an empty name stands for the default value, and another name is
    // looked for as given.
    std::optional<WString> name;
    if (o.valueName)
        name = utf8ToWide(*o.valueName);
    else if (o.defaultValue)
        name = WString();

    if (o.recurse) {
        size_t matches = 0;
        out << "\n";
        queryTree(key.get(), kn.full, o, name, matches, out);
        // A search by name prints its count even when it found nothing, and then tells a calling
        // script so by exit code 1.
        if (name) {
            out << "End of search: " << matches << " match(es) found.\n";
            return matches ? 0 : 1;
        }
        return 0;
    }
    if (name) {
        std::optional<Value> v;
        for (auto& candidate : readValues(key.get())) // shown with its stored spelling
            if (equalsNoCase(WStringView(candidate.name), WStringView(*name)))
                v = std::move(candidate);
        if (!v) {
            if (!o.defaultValue) {
                err << kNotFound << "\n";
                return 1;
            }
            out << "\n" << kn.full << "\n    (Default)    REG_SZ    (value not set)\n\n";
            return 0;
        }
        out << "\n";
        printKey(kn.full, {*v}, out);
        return 0;
    }
    out << "\n";
    std::vector<Value> values = readValues(key.get());
    // A key without values gets no heading here, unlike in queryTree(), so only the paths of its
    // sub-keys follow the blank line.
    if (!values.empty())
        printKey(kn.full, values, out);
    for (const auto& sub : readSubKeys(key.get()))
        out << kn.full << "\\" << wideToUtf8(sub) << "\n";
    return 0;
}

int cmdAdd(const Options& o, std::ostream& out, std::ostream& err, std::istream& in)
{
    KeyName kn;
    if (o.positional.size() != 1 || (o.valueName && o.defaultValue) || o.allValues)
        return syntaxError(o, err);
    bool named = o.valueName || o.defaultValue;
    // Naming a root key alone leaves nothing to create, so that is refused; with /v or /ve a root
    // is a valid target.
    if (!parseKeyName(o.positional[0], kn) || (kn.sub.empty() && !named))
        return syntaxError(o, err, "ERROR: Invalid key name.");
    DWORD type = REG_SZ;
    if (o.type) {
        std::string t = upper(*o.type);
        if (t == "REG_DWORD_LITTLE_ENDIAN")
            t = "REG_DWORD";
        auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeName& n) { return t == n.name; });
        if (it == std::end(kTypes))
            return syntaxError(o, err);
        type = it->type;
    }
    std::string data;
    // The data is checked before the key is created, so a mistake in it leaves no empty key
    // behind.
    if (named && !buildData(type, o.data.value_or(std::string()), o.separator, data))
        return syntaxError(o, err);

    Key key;
    LONG rc = RegCreateKeyExW(kn.root, kn.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | o.view,
                              nullptr, key.put(), nullptr);
    if (rc != 0)
        return apiError(rc, err);
    if (named) {
        WString name = o.valueName ? utf8ToWide(*o.valueName) : WString();
        // The order of these tests matters, since confirm() prints its question as soon as it is
        // called: it must come up only without /f and for a value that exists.
        if (!o.force && readValue(key.get(), name) &&
            !confirm("Value " + (o.valueName ? *o.valueName : std::string("(Default)")) + " exists, overwrite", out,
                     in))
            return 1;
        rc = RegSetValueExW(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
        if (rc != 0)
            return apiError(rc, err);
    }
    out << kDone << "\n";
    return 0;
}

int cmdDelete(const Options& o, std::ostream& out, std::ostream& err, std::istream& in)
{
    KeyName kn;
    // /v, /ve and /va exclude one another, and with none of them the key itself is meant. A root
    // key can lose values but not be deleted, hence the check on picks below.
    int picks = (o.valueName ? 1 : 0) + (o.defaultValue ? 1 : 0) + (o.allValues ? 1 : 0);
    if (o.positional.size() != 1 || picks > 1)
        return syntaxError(o, err);
    if (!parseKeyName(o.positional[0], kn) || (kn.sub.empty() && picks == 0))
        return syntaxError(o, err, "ERROR: Invalid key name.");
    Key key;
    LONG rc = RegOpenKeyExW(kn.root, kn.sub.c_str(), 0, KEY_ALL_ACCESS | o.view, key.put());
    if (rc != 0)
        return apiError(rc, err);
    if (o.valueName || o.defaultValue) {
        WString name = o.valueName ? utf8ToWide(*o.valueName) : WString();
        // Looked up before the question, so nobody is asked about a value that is not there.
        if (!readValue(key.get(), name)) {
            err << kNotFound << "\n";
            return 1;
        }
        if (!o.force &&
            !confirm("Delete the registry value " + (o.valueName ? *o.valueName : std::string("(Default)")), out, in))
            return 1;
        rc = RegDeleteValueW(key.get(), name.c_str());
    } else if (o.allValues) {
        if (!o.force && !confirm("Delete all values under the registry key " + kn.full, out, in))
            return 1;
        // Stops at the first value that cannot be deleted, and its code is reported below; those
        // before it stay deleted.
        for (const auto& v : readValues(key.get()))
            if ((rc = RegDeleteValueW(key.get(), v.name.c_str())) != 0)
                break;
    } else {
        if (!o.force && !confirm("Permanently delete the registry key " + kn.full, out, in))
            return 1;
        // With a null name this empties the key but leaves the key itself, which RegDeleteKeyExW
        // then removes. That call starts from the root again and so needs the view once more.
        rc = RegDeleteTreeW(key.get(), nullptr);
        if (rc == 0)
            rc = RegDeleteKeyExW(kn.root, kn.sub.c_str(), o.view, 0);
    }
    if (rc != 0)
        return apiError(rc, err);
    out << kDone << "\n";
    return 0;
}

bool readFile(const std::string& name, std::string& bytes)
{
    // a folder or an unreadable file is an error like a missing one (the streams would throw)
    return readWholeFile(hostPath(name), bytes) == ERROR_SUCCESS;
}

// Removes a key and everything below it for a deletion section. A key that is already gone counts
// as success, so the same script can be imported twice.
LONG removeTree(HKEY root, const WString& sub, REGSAM view)
{
    Key key;
    LONG rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_ALL_ACCESS | view, key.put());
    if (rc == 0)
        rc = RegDeleteTreeW(key.get(), nullptr);
    if (rc == 0)
        rc = RegDeleteKeyExW(root, sub.c_str(), view, 0);
    return rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? 0 : rc;
}

int cmdImport(const Options& o, std::ostream& out, std::ostream& err)
{
    if (o.positional.size() != 1)
        return syntaxError(o, err);
    std::string bytes;
    if (!readFile(o.positional[0], bytes)) {
        err << kFileError << "\n";
        return 1;
    }
    RegScript script;
    std::string problem;
    bool notAScript = false;
    // The whole text is parsed before the registry is touched, so a mistake in the last line still
    // stops the import in time. notAScript tells a wrong kind of file from a script with an error
    // in it.
    if (!parseRegFile(bytes, script, problem, notAScript)) {
        if (notAScript)
            err << "ERROR: The specified file is not a registry script.\n"
                   "You can only import binary registry files from within the registry editor.\n";
        else
            err << kRegistryError << " (" << problem << ")\n";
        return 1;
    }
    // The whole script is one transaction: it applies in full or not at all, even when the
    // import is ended on the way.
    RegistryTransaction txn;
    if (txn.status() != 0) {
        err << kRegistryError << "\n";
        return 1;
    }
    bool failed = false;
    // Sections are applied in the order of the file, so a deletion followed by a section for the
    // same key starts that key afresh. A failure only sets the flag, which leaves the decision
    // about the commit to one place below.
    for (const auto& section : script.sections) {
        if (failed)
            break;
        KeyName kn;
        if (!parseKeyName(wideToUtf8(section.key), kn) || (kn.sub.empty() && section.remove)) {
            failed = true;
            continue;
        }
        if (section.remove) {
            failed |= removeTree(kn.root, kn.sub, o.view) != 0;
            continue;
        }
        Key key;
        if (RegCreateKeyExW(kn.root, kn.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | o.view,
                            nullptr, key.put(), nullptr) != 0) {
            failed = true;
            continue;
        }
        for (const auto& v : section.values) {
            LONG rc = v.remove ? RegDeleteValueW(key.get(), v.name.c_str())
                               : RegSetValueExW(key.get(), v.name.c_str(), 0, v.type,
                                                reinterpret_cast<const BYTE*>(v.data.data()),
                                                static_cast<DWORD>(v.data.size()));
            // A value to be deleted that is not there is already as the script wants it. The same
            // code from setting a value is a failure.
            if (rc != 0 && !(v.remove && rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND))) {
                failed = true;
                break;
            }
        }
    }
    // The || keeps commit() from being called after a failure, and returning without it is what
    // gives up the changes made so far.
    if (failed || txn.commit() != 0) {
        err << kRegistryError << "\n";
        return 1;
    }
    out << kDone << "\n";
    return 0;
}

/// False when a key's name holds a line break: a script cannot name it (its values can be).
bool exportTree(HKEY key, const std::string& full, REGSAM view, RegScript& script)
{
    if (full.find_first_of("\r\n") != std::string::npos)
        return false;
    RegSection section;
    section.key = utf8ToWide(full);
    std::vector<Value> values = readValues(key);
    // regedit writes the default value first
    std::stable_partition(values.begin(), values.end(), [](const Value& v) { return v.name.empty(); });
    for (auto& v : values)
        section.values.push_back({std::move(v.name), false, v.type, std::move(v.data)});
    // The key goes in ahead of its sub-keys, so parents come before their children in the script.
    script.sections.push_back(std::move(section));
    for (const auto& name : readSubKeys(key)) {
        Key sub;
        if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ | view, sub.put()) == 0 &&
            !exportTree(sub.get(), full + "\\" + wideToUtf8(name), view, script))
            return false;
    }
    return true;
}

int cmdExport(const Options& o, std::ostream& out, std::ostream& err, std::istream& in)
{
    KeyName kn;
    if (o.positional.size() != 2)
        return syntaxError(o, err);
    if (!parseKeyName(o.positional[0], kn))
        return syntaxError(o, err, "ERROR: Invalid key name.");
    Key key;
    LONG rc = RegOpenKeyExW(kn.root, kn.sub.c_str(), 0, KEY_READ | o.view, key.put());
    if (rc != 0)
        return apiError(rc, err);
    auto file = hostPath(o.positional[1]);
    std::error_code ec;
    // The form with an error code does not throw. If it cannot tell whether the file exists, no
    // question is asked and opening the file below decides.
    if (!o.overwrite && std::filesystem::exists(file, ec) &&
        !confirm("File " + o.positional[1] + " already exists. Overwrite", out, in))
        return 1;
    RegScript script;
    // The script is built in memory before the file is opened, since opening empties it: a refused
    // key name then leaves an existing file as it was.
    if (!exportTree(key.get(), kn.full, o.view, script)) {
        err << "ERROR: A key name holds a line break; a registry script cannot name it.\n";
        return 1;
    }
    std::string bytes = writeRegFile(script);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    // write() may only fill the buffer, so flush() is tested too; otherwise a full disk could go
    // unnoticed until after the success line.
    if (!f || !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush()) {
        err << kFileError << "\n";
        return 1;
    }
    out << kDone << "\n";
    return 0;
}

void usage(std::ostream& out)
{
    out << "ZREG Operation [Parameter List]\n\n"
           "  zreg query KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]\n"
           "  zreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f] [/reg:32 | /reg:64]\n"
           "  zreg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
           "  zreg import FILE [/reg:32 | /reg:64]\n"
           "  zreg export KEY FILE [/y] [/reg:32 | /reg:64]\n\n"
           "  KEY    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR\n"
           "  TYPE   REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE\n"
           "  DATA   REG_DWORD and REG_QWORD in decimal or 0x hexadecimal, REG_BINARY as hex digits,\n"
           "         REG_MULTI_SZ strings separated by \\0 (or the /s separator)\n";
}

} // namespace

// args leaves out the program name, so args[0] is the verb. The result is the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in)
{
    Options o;
    if (args.empty()) {
        err << "ERROR: Invalid syntax.\nType \"ZREG /?\" for usage.\n";
        return 1;
    }
    if (args[0] == "/?" || args[0] == "-?") {
        usage(out);
        return 0;
    }
    if (!parseOptions(args, o))
        return syntaxError(o, err);
    // Answered before the verb checks its arguments, so add /? works without a key. An incomplete
    // switch on the same line is still reported first.
    if (o.help) {
        usage(out);
        return 0;
    }
    if (o.verb == "query")
        return cmdQuery(o, out, err);
    if (o.verb == "add")
        return cmdAdd(o, out, err, in);
    if (o.verb == "delete")
        return cmdDelete(o, out, err, in);
    if (o.verb == "import")
        return cmdImport(o, out, err);
    if (o.verb == "export")
        return cmdExport(o, out, err, in);
    // Since the verb is not known, the hint leads to the general help and does not name it.
    err << "ERROR: Invalid syntax.\nType \"ZREG /?\" for usage.\n";
    return 1;
}

} // namespace zreg
