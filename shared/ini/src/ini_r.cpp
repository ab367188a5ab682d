/*
 * Reads an INI text from memory or from the first file of a path list that loads, hands out values
 * by section and key, and writes the text back through a temporary file and numbered backups.
 * Opening only maps the section headers to ranges of the kept text; a section's lines are parsed
 * when it is first selected, and key lookups search that current section. The calls therefore run
 * open, select, get, close. The package also carries the message of its last result, so it has to
 * be read before the package is closed.
 */
#include "zorvak/ini_r.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/private_files.h"

namespace {

// raw is the line without its line end and is what IniSave writes. key and value are cut from it
// for lookups and stay empty unless isKey is set.
struct IniLine {
    std::string raw;
    bool isKey = false;
    std::string key;
    std::string value;
};

// Until parsed is set the section is known only by its range of the package's text, and lines is
// empty.
struct IniSection {
    std::string name;
    std::size_t offset = 0; // its part of the text: from its header line to the next header
    std::size_t length = 0;
    bool parsed = false;
    std::vector<IniLine> lines;
    // Index in lines of the key that IniGetValue matched last, set even when its value did not
    // fit.
    std::size_t currentLine = 0;
};

// Indexed by result code: the order must follow the codes, and INI_NO_MEMORY must stay the last
// index because result() uses it as the bound.
const char* const kMessages[] = {
    "INI: no error",
    "INI: warning, syntax error(s) encountered",
    "INI: package is not opened",
    "INI: not found",
    "INI: no current section",
    "INI: value too large or integer overflow",
    "INI: value has bad syntax",
    "INI: ini file not in write mode",
    "INI: section already exists; cant create",
    "INI: system error",
    "INI: out of memory",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Plain ASCII ranges, independent of the locale. A byte above 0x7F is no letter, so a name ends in
// front of it.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A space may stand inside a name, which is why both parsers trim the spaces left at its end. A
// tab may not.
bool isNameChar(char c) { return isLetter(c) || isDigit(c) || c == ' ' || c == '.' || c == '_' || c == '-'; }

// Splits a text into lines (at LF), each without trailing control characters.
template <typename Visit>
void forEachLine(const char* text, std::size_t size, Visit visit)
{
    // The visitor gets the line's offset, its text and the offset after it. "A=1\r\n\nB" gives (0,
    // "A=1", 5), (5, "", 6) and (6, "B", 7). A final LF adds no empty line, and an empty text
    // gives no call.
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && text[end] != '\n')
            ++end;
        std::size_t last = end;
        // The cast keeps bytes from 0x80 up, such as UTF-8 text, from comparing as negative and
        // being stripped where char is signed. Trailing spaces stay; parseKeyLine trims them from
        // values.
        while (last > start && static_cast<unsigned char>(text[last - 1]) < 0x20)
            --last;
        visit(start, std::string(text + start, last - start), end < size ? end + 1 : end);
        start = end + 1;
    }
}

// A section header: its name, or false when the line is no header. syntaxError tells a line
// that starts with "[" without the header's form.
bool parseHeader(const std::string& line, std::string* name, bool* syntaxError)
{
    *syntaxError = false;
    // Blanks may surround both the bracket and the name, and whatever follows "]" is ignored: " [
    // KRN ]  trailing text" gives "KRN".
    std::size_t p = 0;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != '[')
        return false;
    *syntaxError = true;
    // From here on each early return leaves syntaxError set; only a closing "]" clears it.
    ++p;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    // The name has to begin with a letter or digit, so "[]" is a syntax error and not a section
    // with an empty name.
    if (p >= line.size() || !(isLetter(line[p]) || isDigit(line[p])))
        return false;
    std::size_t begin = p;
    while (p < line.size() && isNameChar(line[p]))
        ++p;
    std::size_t end = p;
    while (end > begin && line[end - 1] == ' ')
        --end;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != ']')
        return false;
    *syntaxError = false;
    *name = line.substr(begin, end - begin);
    return true;
}

// A key line: false when it is none; syntaxError for a line that starts like a key without one.
bool parseKeyLine(const std::string& line, IniLine* out, bool* syntaxError)
{
    *syntaxError = false;
    std::size_t p = 0;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    // Empty lines, lines starting with ";" and malformed headers end here without a syntax error,
    // as does a line that starts with a digit.
    if (p >= line.size() || !isLetter(line[p]))
        return false;
    std::size_t begin = p;
    while (p < line.size() && isNameChar(line[p]))
        ++p;
    std::size_t end = p;
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    // Name characters include the space, so "lonely words" is read to its end as one name and
    // fails here for want of a separator.
    if (p >= line.size() || (line[p] != '=' && line[p] != ':')) {
        *syntaxError = true;
        return false;
    }
    ++p;
    while (p < line.size() && isBlank(line[p]))
        ++p;
    // Only the outer blanks go; inner ones and further separators belong to the value: "Key = a =
    // b " gives "a = b". With nothing after the separator the value is empty, and the line is
    // still a key.
    std::size_t valueEnd = line.size();
    while (valueEnd > p && (isBlank(line[valueEnd - 1]) || line[valueEnd - 1] == '\n'))
        --valueEnd;
    out->isKey = true;
    out->key = line.substr(begin, end - begin);
    out->value = line.substr(p, valueEnd - p);
    return true;
}

} // namespace

// The sections hold offsets into text, and current points into the sections vector. Changing text
// or resizing sections after findSections would leave these stale.
struct IniPackage {
    int openCount = 0;
    int backupCount = 10;
    int errorCount = 0;
    // Stays open only for a package opened with lock, since closing the descriptor gives up the
    // lock; -1 otherwise.
    int file = -1;
    std::string text;
    bool changed = false;
    std::string path;
    std::string lastMessage = kMessages[0];
    std::vector<IniSection> sections;
    IniSection* current = nullptr;
};

namespace {

// Stores the message for the code, if there is a package, and returns the code for the caller.
// INI_NO_MEMORY keeps its own message but is returned as INI_SYSTEM, as is a code outside the
// table.
int result(IniPackage* package, int code, const char* name = nullptr)
{
    const char* message = code >= 0 && code <= INI_NO_MEMORY ? kMessages[code] : "INI: unkown error";
    if (package != nullptr) {
        if (name != nullptr) {
            // The name is cut at 900 characters, which leaves room in the 1024 bytes for the
            // message and the brackets.
            char text[1024];
            std::snprintf(text, sizeof text, "%s (%.900s)", message, name);
            package->lastMessage = text;
        } else {
            package->lastMessage = message;
        }
    }
    if (code == INI_NO_MEMORY || code < 0 || code > INI_NO_MEMORY)
        return INI_SYSTEM;
    return code;
}

// A system error of the C library on a path.
int systemError(IniPackage* package, const std::string& path, int error)
{
    if (error == 0) {
        package->lastMessage = kMessages[0];
        return INI_OK;
    }
    char text[1200];
    const char* system = std::strerror(error);
    if (system != nullptr)
        std::snprintf(text, sizeof text, "INI: %s (%s)", system, path.c_str());
    else
        std::snprintf(text, sizeof text, "INI:  Unknown error message ,%d (%s)", error, path.c_str());
    package->lastMessage = text;
    return INI_SYSTEM;
}

// The package's text and path change only after the whole file has been read, so a candidate that
// fails leaves them alone and IniOpen can try the next one.
int readFile(IniPackage* package, const std::string& path, bool lock)
{
    // A write lock needs a descriptor open for writing, so a file the process may only read cannot
    // be opened with lock.
    int fd = ::open(path.c_str(), (lock ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return systemError(package, path, errno);
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        // errno is taken before close(), which may overwrite it.
        int error = errno;
        ::close(fd);
        return systemError(package, path, error != 0 ? error : EBADF);
    }
    if (lock) {
        // the range from the end of the file on; other processes locking the same way wait
        struct flock range{};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = size;
        range.l_len = 0xFFFFFFFFL;
        // F_SETLK does not wait: it fails at once while another process holds the range. The loop
        // then sleeps 100 ms and tries again for as long as that lasts; other errors end the
        // attempt.
        while (::fcntl(fd, F_SETLK, &range) != 0) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                int error = errno;
                ::close(fd);
                return systemError(package, path, error);
            }
            ::usleep(100 * 1000);
        }
    }
    std::string text;
    // Caught here and not left to IniOpen, because only this function knows the descriptor to
    // close.
    try {
        text.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return result(package, INI_NO_MEMORY);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file became shorter after its size was taken; it is reported as
        // EIO.
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            return systemError(package, path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    package->text.swap(text);
    package->path = path.substr(0, 512);
    if (lock)
        package->file = fd;
    else
        ::close(fd);
    return result(package, INI_OK);
}

// A section's length is known only when the next header or the end of the text is reached. In "top
// line\n[A]\nK=1\r\n[B]\nX=2" section A has offset 9 and length 9, B offset 18 and length 7; the
// first 9 bytes belong to no section. A malformed header is counted, and its line stays in the
// range of the section before it.
void findSections(IniPackage* package)
{
    package->sections.clear();
    forEachLine(package->text.data(), package->text.size(),
                [&](std::size_t start, const std::string& line, std::size_t next) {
                    std::string name;
                    bool syntaxError = false;
                    if (parseHeader(line, &name, &syntaxError)) {
                        if (!package->sections.empty()) {
                            IniSection& last = package->sections.back();
                            last.length = start - last.offset;
                        }
                        IniSection section;
                        section.name = name;
                        section.offset = start;
                        package->sections.push_back(std::move(section));
                    } else if (syntaxError) {
                        ++package->errorCount;
                    }
                    (void)next;
                });
    if (!package->sections.empty())
        package->sections.back().length = package->text.size() - package->sections.back().offset;
}

// Parses the lines of a section; the number of syntax errors.
int parseSection(IniPackage* package, IniSection* section)
{
    // The header line goes into lines as well, because IniSave rebuilds a parsed section from
    // them, but it is not tried as a key.
    int errors = 0;
    bool first = true;
    forEachLine(package->text.data() + section->offset, section->length,
                [&](std::size_t, const std::string& line, std::size_t) {
                    IniLine entry;
                    entry.raw = line;
                    bool syntaxError = false;
                    if (!first && parseKeyLine(line, &entry, &syntaxError)) {
                        // a key line
                    } else if (syntaxError) {
                        ++errors;
                    }
                    first = false;
                    section->lines.push_back(std::move(entry));
                });
    section->parsed = true;
    return errors;
}

} // namespace

int IniOpenBuffer(IniPackage** out, const char* buffer, std::size_t size)
{
    // The package gets no path this way, so IniSave answers INI_NOT_WRITABLE for it.
    return IniOpen(out, nullptr, buffer, size, false);
}

// A given buffer takes precedence over the path list. INI_SYNTAX still hands out a usable package,
// which the caller has to close; *out stays null on failure.
int IniOpen(IniPackage** out, const char* pathList, const char* buffer, std::size_t size, bool lock)
{
    if (out == nullptr)
        return INI_SYSTEM;
    *out = nullptr;
    IniPackage* package = new (std::nothrow) IniPackage;
    if (package == nullptr)
        return INI_SYSTEM; // code 10 answers 9
    try {
        int rc = INI_OK;
        if (buffer != nullptr) {
            package->text.assign(buffer, size);
        } else {
            std::string list = pathList != nullptr ? pathList : "";
            if (list.empty()) {
                const char* fromEnvironment = std::getenv("ZOR_CFG");
                list = fromEnvironment != nullptr ? fromEnvironment : "/zortool/etc/zor.ini:/etc/zor/zor.ini";
            }
            rc = INI_SYSTEM;
            std::size_t start = 0;
            // Elements are split at ";" and tried from left to right: "a;b" tries "a", then "b".
            // If none loads, the caller gets the result of the last one.
            while (start <= list.size()) {
                std::size_t end = list.find(';', start);
                if (end == std::string::npos)
                    end = list.size();
                rc = readFile(package, list.substr(start, end - start), lock);
                if (rc == INI_OK)
                    break;
                start = end + 1;
            }
            if (rc != INI_OK) {
                delete package;
                return rc;
            }
        }
        findSections(package);
    } catch (const std::bad_alloc&) {
        IniClose(package, false);
        return INI_SYSTEM;
    }
    package->openCount = 1;
    *out = package;
    return result(package, package->errorCount > 0 ? INI_SYNTAX : INI_OK);
}

// Makes the first section of this exact name the current one, parsing it if needed. A failed
// selection leaves the earlier section current.
int IniSelectSection(IniPackage* package, const char* name)
{
    if (package == nullptr || package->openCount <= 0)
        return result(package, INI_NOT_OPEN);
    result(package, INI_OK);
    if (name == nullptr)
        return result(package, INI_NOT_FOUND, "");
    if (package->current != nullptr && package->current->name == name)
        return INI_OK;
    IniSection* found = nullptr;
    for (auto& section : package->sections)
        if (section.name == name) {
            found = &section;
            break;
        }
    if (found == nullptr)
        return result(package, INI_NOT_FOUND, name);
    // Syntax errors are reported only by the call that parses the section. Selecting it again
    // answers INI_OK.
    int errors = 0;
    if (!found->parsed) {
        try {
            errors = parseSection(package, found);
        } catch (const std::bad_alloc&) {
            // Parsing may have stopped halfway. Without this, the next selection would append the
            // lines to those already there.
            found->lines.clear();
            found->parsed = false;
            return result(package, INI_NO_MEMORY);
        }
    }
    package->current = found;
    return result(package, errors > 0 ? INI_SYNTAX : INI_OK);
}

// Copies the value of the first matching key of the current section, in file order. size has to
// count the ending zero: "12345" needs 6. When the call fails, out is left untouched.
int IniGetValue(IniPackage* package, const char* key, char* out, std::size_t size)
{
    if (package == nullptr || package->openCount <= 0)
        return result(package, INI_NOT_OPEN);
    if (package->current == nullptr)
        return result(package, INI_NO_SECTION);
    result(package, INI_OK);
    // A null key becomes the empty name, which matches nothing because a parsed key starts with a
    // letter.
    std::string name(key != nullptr ? key : "");
    std::string shown = name.substr(0, 1023);
    auto& lines = package->current->lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].isKey || lines[i].key != name)
            continue;
        package->current->currentLine = i;
        const std::string& value = lines[i].value;
        if (out == nullptr || value.size() + 1 > size)
            return result(package, INI_TOO_LARGE, shown.c_str());
        std::memcpy(out, value.c_str(), value.size() + 1);
        return INI_OK;
    }
    return result(package, INI_NOT_FOUND, shown.c_str());
}

int IniClose(IniPackage* package, bool save)
{
    if (package == nullptr)
        return INI_OK;
    package->lastMessage = kMessages[0];
    if (package->openCount <= 0)
        return INI_OK;
    // Only the close that brings the count to zero saves and frees; earlier ones just count down.
    if (--package->openCount > 0)
        return INI_OK;
    int rc = INI_OK;
    if (package->changed && save)
        rc = IniSave(package);
    if (package->file >= 0)
        ::close(package->file);
    // The package goes even when saving failed. The caller then has the code, but the message is
    // lost with the package.
    delete package;
    return rc;
}

const char* IniLastMessage(const IniPackage* package)
{
    // The pointer belongs to the package and is good only until a later call records another
    // message or closes it.
    return package != nullptr ? package->lastMessage.c_str() : kMessages[INI_NOT_OPEN];
}

// Writes the whole text to a temporary file, backs up the present file, then renames the temporary
// over it. Up to the rename the file at path keeps its old content, and the failures after the
// temporary was opened remove it again.
int IniSave(IniPackage* package)
{
    if (package == nullptr || package->path.empty())
        return result(package, INI_NOT_WRITABLE);
    // Next to the target, so that the rename stays within one file system.
    const std::string temporary = package->path + ".tmp";
    std::FILE* out = win::openPrivateStream(temporary, "wb"); // the user's alone, whatever the umask
    if (out == nullptr)
        return systemError(package, temporary, errno);
    // the lines before the first section are kept as they are
    std::size_t preamble = package->sections.empty() ? package->text.size() : package->sections.front().offset;
    std::fwrite(package->text.data(), 1, preamble, out);
    for (const auto& section : package->sections) {
        if (!section.parsed) {
            std::fwrite(package->text.data() + section.offset, 1, section.length, out);
            continue;
        }
        // Line ends are normalized here: "K=1\r\n" comes out as "K=1\n", and a last line without
        // LF gains one.
        for (const auto& line : section.lines) {
            std::fwrite(line.raw.data(), 1, line.raw.size(), out);
            std::fputc('\n', out);
        }
    }
    std::fflush(out);
    // The stream's error flag stays set, so this one check after the flush covers the writes
    // above.
    if (std::ferror(out)) {
        int error = errno != 0 ? errno : EIO;
        std::fclose(out);
        std::remove(temporary.c_str());
        return systemError(package, temporary, error);
    }
    if (std::fclose(out) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        return systemError(package, temporary, error);
    }
    // Must come before the rename, because it copies the old content from path.
    if (IniRotateBackups(package->path.c_str(), 0, package->backupCount, true) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        return systemError(package, package->path, error != 0 ? error : EIO);
    }
    if (std::rename(temporary.c_str(), package->path.c_str()) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        return systemError(package, package->path, error);
    }
    package->changed = false;
    return result(package, INI_OK);
}

// Moves the numbered files up by one, highest first, to free level 1. With count 10, ".10" is
// removed, ".9" becomes ".10" and so on, then path is copied to ".1". The recursion stops at the
// first gap: without ".3", ".2" becomes ".3" and ".4" stays.
int IniRotateBackups(const char* path, int level, int count, bool copyMode)
{
    auto levelPath = [&](int n) { return n == 0 ? std::string(path) : std::string(path) + "." + std::to_string(n); };
    const std::string current = levelPath(level);
    struct stat info{};
    if (::stat(current.c_str(), &info) != 0)
        return 0; // nothing to keep
    if (level < count) {
        const std::string next = levelPath(level + 1);
        if (::stat(next.c_str(), &info) == 0 && IniRotateBackups(path, level + 1, count, false) != 0)
            return -1;
        // Level 0 is copied and not renamed, so that path exists throughout. The target is fixed
        // to level 1, so copyMode suits only a call with level 0.
        if (copyMode)
            return IniCopyFile(path, levelPath(1).c_str());
        return std::rename(current.c_str(), next.c_str()) == 0 ? 0 : -1;
    }
    // Reached at the highest level, where the oldest backup is dropped to make room. With
    // copyMode, that is a count of 0, nothing is kept and path is left alone.
    if (!copyMode)
        return std::remove(current.c_str()) == 0 ? 0 : -1;
    return 0;
}

// Returns 0, or -1 on failure. A target that could not be completed is removed, so that no partial
// copy passes for a backup.
int IniCopyFile(const char* source, const char* target)
{
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = win::openPrivateFile(target, O_WRONLY | O_CREAT | O_TRUNC); // 0600 whatever the umask
    if (out < 0) {
        int error = errno;
        ::close(in);
        errno = error;
        return -1;
    }
    std::vector<char> block(65536);
    for (;;) {
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        bool failed = n < 0;
        // write() may take fewer bytes than offered; done advances until the block is out.
        for (ssize_t done = 0; !failed && done < n;) {
            ssize_t w = ::write(out, block.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                failed = true;
            else
                done += w;
        }
        if (failed) {
            int error = errno;
            ::close(in);
            ::close(out);
            ::unlink(target);
            errno = error;
            return -1;
        }
    }
    ::close(in);
    if (::close(out) != 0) {
        ::unlink(target);
        return -1;
    }
    return 0;
}
