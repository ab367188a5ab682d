// Tar writer and reader, gzip through zlib.
#include "packaging.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "files.h"
#include "win/machine.h"
#include "win/private_files.h"

namespace qel {
namespace {

// Packs files into tar archives, unpacks them again, and compresses or expands single files with
// zlib. The writers choose entry names and share writeEntries, which builds each header, copies
// the data in 512-byte blocks and deletes the archive on failure. Both readers run through
// extractAll: one unpacks into a private staging folder and swaps the files in at the end, the
// other creates only new files under free names. Results are integer codes, negative for most
// failures, and the block size ties all the tar code together.
constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
constexpr size_t kMaxEntryName = 255;
// Must stay a multiple of kBlock (65536 is 128 blocks): the copy loops pad and read whole blocks
// inside this buffer, and a full buffer then needs no padding.
constexpr size_t kCopyBuffer = 64 * 1024;

struct Entity {
    char c;
    const char* name;
};
// The names stand between & and ; in escaped text, so a blank becomes &#32;. The & has to be
// listed itself, or a name that already holds such a sequence would not survive escaping and
// unescaping.
constexpr Entity kEntities[] = {{' ', "#32"}, {'&', "#38"}, {'=', "#61"}, {'"', "#34"},
                                {'?', "#63"}, {'~', "#126"}, {'\x80', "euro"}};

// Owns a stdio stream and closes it once. close() can be called early to learn whether the last
// buffered bytes were written; it then clears the pointer, so the destructor does nothing more. A
// null stream is allowed and is how a failed open shows up in get().
class File {
public:
    explicit File(FILE* f = nullptr) : m_f(f) {}
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return m_f; }
    int close()
    {
        int rc = 0;
        if (m_f)
            rc = std::fclose(m_f);
        m_f = nullptr;
        return rc;
    }

private:
    FILE* m_f;
};

using Fd = win::UniqueFd;

// Takes what follows the last separator of either kind, and falls back to a drive colon only when
// there is none: C:a.xml gives a.xml. The leading ? that marks an entry without a file behind it
// is not part of the name.
std::string baseName(const std::string& path)
{
    std::string name = path;
    size_t cut = name.find_last_of("\\/");
    if (cut == std::string::npos)
        cut = name.find_last_of(':');
    if (cut != std::string::npos)
        name = name.substr(cut + 1);
    if (!name.empty() && name[0] == '?')
        name.erase(0, 1);
    return name;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Fills one header block for a path. A path starting with ? has no file behind it: it gets size 0,
// mode 0644 and the current time. Otherwise the path must be a regular file, whose size goes back
// to the caller, which has to write exactly that many bytes. False when the file cannot be had or
// the entry name does not fit.
bool makeHeader(const std::string& path, const std::string& entryName, unsigned char (&h)[kBlock], std::uint64_t& size)
{
    std::memset(h, 0, sizeof h);
    bool isVirtual = !path.empty() && path[0] == '?';
    unsigned mode = 0100644;
    std::time_t mtime = std::time(nullptr);
    size = 0;
    if (!isVirtual) {
        struct stat st {};
        if (::stat(hostPathOf(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        mode = st.st_mode & (S_IFMT | 07777);
        size = static_cast<std::uint64_t>(st.st_size);
        mtime = st.st_mtime + 1;
    }
    std::string name = escapeName(lower(entryName));
    // The limit applies after escaping, which lengthens names: 20 blanks become 100 characters and
    // are refused. At most 99 are accepted, so the zeroed field keeps its terminating null.
    if (name.empty() || name.size() >= kNameField)
        return false;
    std::memcpy(h, name.data(), name.size());
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%o", mode);
    // Eleven octal digits and a null fill the 12-byte field; 1000 bytes are stored as 00000001750.
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011llo", static_cast<unsigned long long>(mtime));
    h[156] = '0';
    std::memcpy(h + 257, "ustar  ", 8);
    // The tar checksum counts its own 8-byte field as blanks, 8 * 32 = 256. The field is still
    // zero while the loop adds up the block, so it must be written last, after every other field.
    unsigned sum = 256;
    for (unsigned char b : h)
        sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 7, "%06o", sum);
    return true;
}

// Writes header and data of each path, then the zero blocks of the end. entryNames must be at
// least as long as paths. Returns 0, -1 when the archive cannot be written, -2 when a header
// cannot be made, -3 when an input cannot be opened or read to its announced length, -5 when the
// finished size is not the one counted.
int writeEntries(const std::string& archive, const std::vector<std::string>& paths,
                 const std::vector<std::string>& entryNames)
{
    const std::string host = hostPathOf(archive);
    File out(win::openPrivateStream(host, "wb"));
    if (!out.get())
        return -1;
    std::uint64_t blocks = 0;
    int rc = 0;
    std::vector<unsigned char> buffer(kCopyBuffer);
    for (size_t i = 0; i < paths.size() && rc == 0; ++i) {
        unsigned char header[kBlock];
        std::uint64_t size = 0;
        if (!makeHeader(paths[i], entryNames[i], header, size)) {
            rc = -2;
            break;
        }
        if (std::fwrite(header, 1, kBlock, out.get()) != kBlock) {
            rc = -1;
            break;
        }
        ++blocks;
        if (paths[i][0] == '?')
            continue;
        File in(std::fopen(hostPathOf(paths[i]).c_str(), "rb"));
        if (!in.get()) {
            rc = -3;
            break;
        }
        // The header already carries this size, so exactly that much is copied: bytes appended to
        // the file meanwhile are left out, and a file that became shorter fails.
        std::uint64_t left = size;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size()));
            size_t got = std::fread(buffer.data(), 1, want, in.get());
            if (got != want) {
                rc = -3; // the file shrank while we read it
                break;
            }
            // Rounds up to whole blocks, 1000 to 1024. Only the last chunk can be uneven, and its
            // tail is zeroed so that bytes of an earlier chunk do not end up in the archive.
            size_t padded = (got + kBlock - 1) / kBlock * kBlock;
            std::fill(buffer.begin() + static_cast<long>(got), buffer.begin() + static_cast<long>(padded), 0);
            if (std::fwrite(buffer.data(), 1, padded, out.get()) != padded) {
                rc = -1;
                break;
            }
            blocks += padded / kBlock;
            left -= got;
        }
    }
    if (rc == 0) {
        unsigned char zero[kBlock] = {};
        // Ends the archive with at least one zero block and fills it to a multiple of 20 blocks
        // (10240 bytes). One 1000-byte file takes 1 + 2 blocks, so 17 zero blocks follow; an
        // archive already at 20 blocks grows to 40.
        do {
            if (std::fwrite(zero, 1, kBlock, out.get()) != kBlock) {
                rc = -1;
                break;
            }
            ++blocks;
        } while (blocks % 20 != 0);
    }
    // Buffered data may reach the disk only here, so the result counts as a write error. The size
    // comparison below also depends on the stream being closed first.
    if (out.close() != 0 && rc == 0)
        rc = -1;
    if (rc == 0 && fileSize(archive) != blocks * kBlock)
        rc = -5;
    if (rc != 0)
        ::unlink(host.c_str());
    return rc;
}

// Turns an archive's entry name into a single file name, so that it cannot lead out of the target
// folder: ../a.xml becomes .._a.xml.
std::string safeEntryName(std::string name)
{
    // Separators, reserved characters and control bytes (a name holding a line feed or an escape
    // sequence is no name to hand a caller) all become "_".
    for (char& c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || std::strchr("\\/:*?\"<>|", c))
            c = '_';
    }
    if (name.size() > kMaxEntryName)
        name.resize(kMaxEntryName);
    // Names made of dots alone, such as . and .., mean folders and become underscores. This comes
    // after the cut, because shortening could leave nothing but dots.
    if (name.find_first_not_of('.') == std::string::npos)
        std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// Reads a number field: leading blanks are skipped and the first byte that is no octal digit ends
// it, so a field without digits gives 0 with ok set. ok turns false only when the value grows too
// large.
std::uint64_t octal(const unsigned char* field, size_t width, bool& ok)
{
    std::uint64_t v = 0;
    size_t i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    ok = true;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Below 2^60 the next step, times 8 plus a digit, still fits into 64 bits.
        if (v >> 60) {
            ok = false;
            return 0;
        }
        v = v * 8 + (field[i] - '0');
    }
    return v;
}

// Writes `size` bytes of the archive into the file `name` of the folder open at `folder` (no
// link followed; `exclusive`: only a file that does not exist yet).
bool extractData(FILE* in, int folder, const std::string& name, std::uint64_t size, bool exclusive)
{
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0),
                      0600);
    // Nothing is deleted on this path: with exclusive set, the open may have failed because
    // somebody else's file has the name.
    if (fd < 0)
        return false;
    if (::fchmod(fd, 0600) != 0) { // owner-only whatever the umask
        ::close(fd);
        ::unlinkat(folder, name.c_str(), 0);
        return false;
    }
    std::vector<unsigned char> buffer(kCopyBuffer);
    std::uint64_t left = size;
    bool ok = true;
    while (left > 0 && ok) {
        // The archive holds whole blocks, so the padding is read too, or the next header would be
        // looked for in the wrong place. Only the real data is written: for 1000 bytes left, 1024
        // are read and 1000 written.
        std::uint64_t padded = (left + kBlock - 1) / kBlock * kBlock;
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(padded, buffer.size()));
        if (std::fread(buffer.data(), 1, want, in) != want) {
            ok = false;
            break;
        }
        size_t data = static_cast<size_t>(std::min<std::uint64_t>(left, want));
        if (::write(fd, buffer.data(), data) != static_cast<ssize_t>(data))
            ok = false;
        left -= data;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        ::unlinkat(folder, name.c_str(), 0);
    return ok;
}

// O_DIRECTORY refuses anything but a folder, O_NOFOLLOW refuses a link in the last part of the
// name, and O_CLOEXEC keeps the handle from programs started later.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A new folder `name` in `parent`, owner-only whatever the umask, opened without following a
// link; false when it exists already or is not ours.
bool makeOwnFolder(int parent, const std::string& name, Fd& out)
{
    if (::mkdirat(parent, name.c_str(), 0700) != 0)
        return false;
    out.reset(::openat(parent, name.c_str(), kFolderFlags));
    struct stat st {};
    return out.get() >= 0 && ::fstat(out.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           ::fchmod(out.get(), 0700) == 0;
}

// Deletes what lies in the folder open at `folder` (it holds files only).
void emptyFolder(int folder)
{
    std::vector<std::string> names;
    // closedir closes the descriptor given to fdopendir, so the listing runs on a second one and
    // the caller's stays open.
    int copy = ::openat(folder, ".", kFolderFlags);
    if (copy < 0)
        return;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return;
    }
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    // Deleting starts after the listing is complete, since removing entries during readdir may
    // affect what it returns.
    for (const std::string& name : names)
        ::unlinkat(folder, name.c_str(), 0);
}

// The private folder the overwriting reader unpacks into, made inside the folder it was given
// (so that its files reach that folder by a rename) under a name no one can guess, owner-only,
// and reached only through its handle. The received files replace those of the folder only
// once the whole archive has been read; until then the folder stays as it was. Whatever the
// private folder still holds at the end (files unpacked by a failed read, or the files the
// received ones replaced) goes with it.
class Staging {
public:
    // The folder handle is borrowed, not closed here, and must outlive this object, because the
    // destructor still removes the private folder through it.
    explicit Staging(int folder) : m_folder(folder) {}
    ~Staging() { remove(); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    bool make()
    {
        // Twelve random bytes give 24 hexadecimal digits (0xa7 becomes a7). Another name is tried
        // only when the drawn one exists; other errors end the attempt.
        for (int attempt = 0; attempt < 16 && m_name.empty(); ++attempt) {
            unsigned char random[12];
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return false;
            std::string name = ".qel_receiving_";
            for (unsigned char b : random) {
                name += "0123456789abcdef"[b >> 4];
                name += "0123456789abcdef"[b & 15];
            }
            // m_name is set only once the folder has been created here, so remove() does not touch
            // a folder of that name made by someone else.
            if (::mkdirat(m_folder, name.c_str(), 0700) == 0)
                m_name = name;
            else if (errno != EEXIST)
                return false;
        }
        if (m_name.empty())
            return false;
        m_top.reset(::openat(m_folder, m_name.c_str(), kFolderFlags));
        struct stat st {};
        return m_top.get() >= 0 && ::fstat(m_top.get(), &st) == 0 && st.st_uid == ::geteuid() &&
               ::fchmod(m_top.get(), 0700) == 0 && makeOwnFolder(m_top.get(), "new", m_new) &&
               makeOwnFolder(m_top.get(), "old", m_old);
    }

    /// Where the entries are unpacked.
    int incoming() const { return m_new.get(); }

    /// Moves the unpacked files into the folder, each replacing a regular file of its name.
    /// Nothing is moved when a name is taken by anything else (a folder, a link), and a move that
    /// fails takes back those before it: 0, or -2 with the folder as it was.
    int commit(const std::vector<std::string>& found)
    {
        // An archive may hold the same name twice. The later entry has then overwritten the
        // earlier one in the private folder, so one file is left and must be moved only once.
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        for (const std::string& name : found)
            if (seen.insert(name).second)
                names.push_back(name);
        for (const std::string& name : names) {
            struct stat st {};
            // A name is usable when it belongs to a regular file or to nothing at all. A lookup
            // that fails for a reason other than ENOENT also stops the commit, before anything has
            // moved.
            if (::fstatat(m_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)
                return -2;
        }
        // Records how each file reached the folder, because each way needs its own reversal. The
        // pointers refer to elements of names, which must not change while placed is in use.
        enum class How { Added, Exchanged, SetAside };
        std::vector<std::pair<const std::string*, How>> placed;
        // Undoes the moves, latest first: exchanged files trade places again, a set-aside file is
        // renamed back over the received one, and an added file returns to the private folder,
        // where remove() deletes it.
        auto takeBack = [&] {
            for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
                const char* name = it->first->c_str();
                if (it->second == How::Exchanged)
                    ::renameat2(m_new.get(), name, m_folder, name, RENAME_EXCHANGE);
                else if (it->second == How::SetAside)
                    ::renameat(m_old.get(), name, m_folder, name);
                else
                    ::renameat(m_folder, name, m_new.get(), name);
            }
            return -2;
        };
        for (const std::string& entry : names) {
            const char* name = entry.c_str();
            // An existing file and the received one trade places in one step; the old file
            // stays in the private folder until the end.
            if (::renameat2(m_new.get(), name, m_folder, name, RENAME_EXCHANGE) == 0) {
                placed.emplace_back(&entry, How::Exchanged);
                continue;
            }
            // An exchange needs both files, so ENOENT here means that the folder has no file of
            // this name yet. NOREPLACE then keeps a file that appeared since the check from being
            // overwritten; the plain rename is for file systems that do not know the flag.
            if (errno == ENOENT) {
                if (::renameat2(m_new.get(), name, m_folder, name, RENAME_NOREPLACE) == 0 ||
                    (errno == EINVAL && ::renameat(m_new.get(), name, m_folder, name) == 0)) {
                    placed.emplace_back(&entry, How::Added);
                    continue;
                }
                return takeBack();
            }
            if (errno != EINVAL)
                return takeBack();
            // A file system that cannot exchange: the old file is set aside first.
            if (::renameat(m_folder, name, m_old.get(), name) != 0)
                return takeBack();
            // This entry is not in placed yet, so its old file is put back here, before takeBack
            // deals with the earlier entries.
            if (::renameat(m_new.get(), name, m_folder, name) != 0) {
                ::renameat(m_old.get(), name, m_folder, name);
                return takeBack();
            }
            placed.emplace_back(&entry, How::SetAside);
        }
        return 0;
    }

private:
    // The order matters: a folder can be removed only when empty, so first the files go, then new
    // and old, then the private folder itself.
    void remove()
    {
        if (m_new.get() >= 0)
            emptyFolder(m_new.get());
        if (m_old.get() >= 0)
            emptyFolder(m_old.get());
        if (m_top.get() >= 0) {
            ::unlinkat(m_top.get(), "new", AT_REMOVEDIR);
            ::unlinkat(m_top.get(), "old", AT_REMOVEDIR);
        }
        if (!m_name.empty())
            ::unlinkat(m_folder, m_name.c_str(), AT_REMOVEDIR);
    }

    int m_folder;
    std::string m_name;
    Fd m_top, m_new, m_old;
};

} // namespace

// Replaces the listed characters and all bytes above 0x80 by references, the latter by their
// decimal value: a b becomes a&#32;b, and byte 0xE4 becomes &#228;. Byte 0x80 is found in the
// table first and becomes &euro;.
std::string escapeName(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        const Entity* e = std::find_if(std::begin(kEntities), std::end(kEntities), [ch](const Entity& x) { return x.c == ch; });
        if (e != std::end(kEntities))
            out += std::string("&") + e->name + ";";
        else if (c > 0x80)
            out += "&#" + std::to_string(c) + ";";
        else
            out += ch;
    }
    return out;
}

// Reverses escapeName. What is not a known reference stays as it stands, including &#0; and
// numbers above 255.
std::string unescapeName(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t end = text[i] == '&' ? text.find(';', i + 1) : std::string::npos;
        if (end != std::string::npos) {
            std::string name = text.substr(i + 1, end - i - 1);
            bool done = false;
            if (name.size() > 1 && name[0] == '#' && name.size() <= 4 &&
                std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                int v = std::atoi(name.c_str() + 1);
                if (v > 0 && v < 256) {
                    out += static_cast<char>(v);
                    done = true;
                }
            } else {
                // References of # and up to three digits are handled above, so of the table only
                // euro can match here, in upper or lower case.
                for (const Entity& e : kEntities)
                    if (lower(name) == e.name) {
                        out += e.c;
                        done = true;
                    }
            }
            if (done) {
                i = end;
                continue;
            }
        }
        // After an unknown reference only the & is copied, not the text up to the semicolon, so a
        // valid reference further inside is still decoded: &x&#32; gives &x and a blank.
        out += text[i];
    }
    return out;
}

// Entries are numbered from 1 instead of carrying the files' names. makeHeader lower-cases them,
// so the archive holds file_1, file_2 and so on.
int writeTar(const std::string& archive, const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < paths.size(); ++i)
        names.push_back("File_" + std::to_string(i + 1));
    return writeEntries(archive, paths, names);
}

namespace {

// The files' base names, made unique without regard to case and never "content.dat".
std::vector<std::string> uniqueNames(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        std::string base = baseName(path);
        std::string unique = base;
        auto taken = [&](const std::string& n) {
            return lower(n) == "content.dat" ||
                   std::any_of(names.begin(), names.end(), [&](const std::string& o) { return lower(o) == lower(n); });
        };
        // The number goes behind the whole name, extension included: three files called a.xml
        // become a.xml, a.xml1 and a.xml2. Case is ignored because makeHeader stores names in
        // lower case, where A.xml and a.xml would be the same entry.
        for (int k = 1; taken(unique); ++k)
            unique = base + std::to_string(k);
        names.push_back(unique);
    }
    return names;
}

} // namespace

// On success paths no longer holds paths but the chosen names, in their original case and
// unescaped; on failure it is unchanged. A caller that still needs the paths has to keep a copy.
int writeTarNamed(const std::string& archive, std::vector<std::string>& paths)
{
    std::vector<std::string> names = uniqueNames(paths);
    int rc = writeEntries(archive, paths, names);
    if (rc == 0)
        paths = names;
    return rc;
}

// Writes two items to a line, parted by a bar, in the same lower-case escaped form as the entry
// names. An odd last item keeps its bar: a, b, c give the lines a|b and c|.
std::string indexText(const std::vector<std::string>& items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); i += 2) {
        text += escapeName(lower(items[i])) + "|";
        if (i + 1 < items.size())
            text += escapeName(lower(items[i + 1]));
        text += "\n";
    }
    return text;
}

// Like writeTarNamed, with a last entry content.dat that lists the names of the others. The list
// goes through a temporary file, since writeEntries takes its data from files; -4 means that this
// file could not be made or written.
int writeTarIndexed(const std::string& archive, std::vector<std::string>& paths)
{
    std::vector<std::string> names = uniqueNames(paths);
    std::optional<std::string> temp = findTempFolder();
    std::string index = temp ? makeUniqueName(*temp, "dat") : std::string();
    if (index.empty())
        return -4;
    const std::string text = indexText(names);
    bool written = false;
    {
        File f(win::openPrivateStream(hostPathOf(index), "wb"));
        // The file must be closed before writeEntries takes its size and reads it, otherwise text
        // still in the buffer would be missing.
        written = f.get() && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() && f.close() == 0;
    }
    int rc = -4;
    if (written) {
        std::vector<std::string> entries = paths;
        // uniqueNames does not hand out content.dat, so the index cannot share its name with one
        // of the packed files.
        entries.push_back(index);
        std::vector<std::string> entryNames = names;
        entryNames.push_back("content.dat");
        rc = writeEntries(archive, entries, entryNames);
    } else {
        ::unlink(hostPathOf(archive).c_str());
    }
    deleteFile(index);
    if (rc == 0)
        paths = names;
    return rc;
}

namespace {

// Given to extractAll, this selects the form that keeps existing files. Without a message or a
// notice function, files are renamed silently; context is passed back to the notice unchanged.
struct KeepFiles {
    const char* message;
    TarNotice notice;
    void* context;
};

// The first "stem(k).ext" (or "name(k)") in the folder open at `folder` that no file has.
std::string freeName(int folder, const std::string& name)
{
    size_t dot = name.rfind('.');
    for (int k = 1;; ++k) {
        // Only the last dot counts: report.v2.pdf becomes report.v2(1).pdf, and .profile becomes
        // (1).profile.
        std::string candidate = dot == std::string::npos
                                    ? name + "(" + std::to_string(k) + ")"
                                    : name.substr(0, dot) + "(" + std::to_string(k) + ")" + name.substr(dot);
        struct stat st {};
        // The name is free only at this moment; extractData creates it exclusively, so a file that
        // appears in between is not overwritten.
        if (::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return candidate;
    }
}

int extractAll(const std::string& archive, const std::string& folder, std::vector<std::string>* names,
               const KeepFiles* keep);

} // namespace

// Hops from header to header without reading the data and wants a zero block at the end.
// extractAll also accepts an archive that simply stops where a header is due, so the missing end
// shows only here.
bool tarHasEnd(const std::string& archive)
{
    File in(std::fopen(hostPathOf(archive).c_str(), "rb"));
    if (!in.get())
        return false;
    const std::uint64_t total = fileSize(archive);
    std::uint64_t at = 0;
    unsigned char h[kBlock];
    while (at + kBlock <= total) {
        if (std::fseek(in.get(), static_cast<long>(at), SEEK_SET) != 0 || std::fread(h, 1, kBlock, in.get()) != kBlock)
            return false;
        if (std::all_of(std::begin(h), std::end(h), [](unsigned char b) { return b == 0; }))
            return true;
        bool ok = true;
        std::uint64_t size = octal(h + 124, 12, ok);
        if (!ok || size > total)
            return false;
        // A 1000-byte entry moves on by 512 + 1024 = 1536 bytes. The size was checked against the
        // file's length before, which keeps this sum from overflowing.
        at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    }
    return false;
}

// Looks only at the two identifying bytes of the gzip format; a file that is missing or shorter
// than that is not gzip.
bool isGzipFile(const std::string& path)
{
    File in(std::fopen(hostPathOf(path).c_str(), "rb"));
    unsigned char magic[2] = {};
    return in.get() && std::fread(magic, 1, 2, in.get()) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Files of the same names are replaced, but only after the whole archive has been unpacked.
int readTar(const std::string& archive, const std::string& folder, std::vector<std::string>* names)
{
    return extractAll(archive, folder, names, nullptr);
}

// The struct lives on this stack frame, which is enough because extractAll uses it only during the
// call.
int readTarKeepingFiles(const std::string& archive, const std::string& folder, std::vector<std::string>* names,
                        const char* message, TarNotice notice, void* context)
{
    const KeepFiles keep {message, notice, context};
    return extractAll(archive, folder, names, &keep);
}

namespace {

// Returns the number of files unpacked, or -1 when the archive cannot be opened, -2 when the
// folder cannot be used or unpacking fails, -3 for an empty argument, -5 for an entry without a
// name. names is filled only on success.
int extractAll(const std::string& archive, const std::string& folder, std::vector<std::string>* names,
               const KeepFiles* keep)
{
    if (archive.empty() || folder.empty())
        return -3;
    File in(std::fopen(hostPathOf(archive).c_str(), "rb"));
    if (!in.get())
        return -1;
    std::string dir = folder;
    const char separator = win::separatorFor(dir);
    if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    // The folder is looked up once; files are then created, renamed and deleted relative to this
    // handle, even if its path comes to mean something else. It is declared before staging and so
    // is closed after staging has cleaned up.
    const Fd where(::open(hostPathOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (where.get() < 0)
        return -2;
    // The overwriting form unpacks into a private folder and moves the files into the folder
    // only after the archive's last entry: a failed archive leaves the folder as it was, files
    // of the same names included. The keeping form makes only new files, and takes them back.
    std::optional<Staging> staging;
    int into = where.get();
    if (!keep) {
        staging.emplace(where.get());
        if (!staging->make())
            return -2;
        into = staging->incoming();
    }
    int count = 0;
    std::string longName;
    std::vector<std::string> found;
    // found lists only files this call created, so the keeping form removes nothing that was there
    // before. The entry that failed is not in it; extractData has already deleted its partial
    // file.
    auto fail = [&](int rc) {
        if (!staging)
            for (const std::string& made : found)
                ::unlinkat(where.get(), made.c_str(), 0);
        return rc; // the private folder goes with what it holds
    };
    for (;;) {
        unsigned char h[kBlock];
        if (std::fread(h, 1, kBlock, in.get()) != kBlock)
            break;
        if (std::all_of(std::begin(h), std::end(h), [](unsigned char b) { return b == 0; }))
            break;
        bool ok = true;
        std::uint64_t size = octal(h + 124, 12, ok);
        if (!ok || size > (std::uint64_t(1) << 40))
            return fail(-2);
        const char type = static_cast<char>(h[156]);
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            // GNU long name (or link name), pax headers: their data is not a file of the archive.
            std::string data;
            std::uint64_t remaining = size;
            while (remaining > 0) {
                unsigned char b[kBlock];
                if (std::fread(b, 1, kBlock, in.get()) != kBlock)
                    return fail(-2);
                size_t used = static_cast<size_t>(std::min<std::uint64_t>(remaining, kBlock));
                // The first block brings data to 512 bytes, past the limit of 510, so later blocks
                // are read but not stored. They still have to be read to reach the next header.
                if (data.size() <= 2 * kMaxEntryName) // kept bounded; the name is cut later
                    data.append(reinterpret_cast<char*>(b), used);
                remaining -= used;
            }
            if (type == 'L')
                longName = std::string(data.c_str(), strnlen(data.c_str(), data.size()));
            continue;
        }
        // A name of exactly 100 bytes fills the field without a null, hence the bounded length. A
        // long name applies to the one entry after it and is cleared right away.
        std::string stored = longName.empty()
                                 ? std::string(reinterpret_cast<char*>(h), strnlen(reinterpret_cast<char*>(h), kNameField))
                                 : longName;
        longName.clear();
        if (stored.empty())
            return fail(-5);
        std::string name = safeEntryName(stored);
        struct stat st {};
        if (keep && ::fstatat(where.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            name = freeName(where.get(), name);
            if (keep->message && keep->notice) {
                // The two "%s" take the entry's name and the new path; nothing else of the text
                // is read as a format.
                std::string text = keep->message;
                const std::string fill[] = {stored, dir + separator + name};
                size_t at = 0;
                for (const std::string& f : fill) {
                    at = text.find("%s", at);
                    if (at == std::string::npos)
                        break;
                    text.replace(at, 2, f);
                    // Moving past the inserted text keeps a %s inside a file name from being
                    // filled in as the second placeholder.
                    at += f.size();
                }
                keep->notice(text, keep->context);
            }
        }
        if (!extractData(in.get(), into, name, size, keep != nullptr))
            return fail(-2);
        found.push_back(name);
        ++count;
    }
    // The names are still needed here, so they are handed to the caller only after the commit.
    if (staging && staging->commit(found) != 0)
        return fail(-2);
    if (names)
        *names = std::move(found);
    return count;
}

} // namespace

// An empty target means the source's name with .gz added. Returns 0, -1 for an empty source name,
// 1 when the source cannot be opened, -2 when the output cannot be written.
int gzipFile(const std::string& source, const std::string& target)
{
    if (source.empty())
        return -1;
    File in(std::fopen(hostPathOf(source).c_str(), "rb"));
    if (!in.get())
        return 1;
    std::string to = target.empty() ? source + ".gz" : target;
    gzFile out = gzopen(hostPathOf(to).c_str(), "wb");
    if (!out)
        return -2;
    std::vector<char> buffer(kCopyBuffer);
    int rc = 0;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
        if (gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            rc = -2;
            break;
        }
    }
    // gzclose writes the remaining compressed data and the trailer, so a full disk may show only
    // here.
    if (gzclose(out) != Z_OK && rc == 0)
        rc = -2;
    return rc;
}

int gunzipFile(const std::string& source, const std::string& target, std::uint64_t maxBytes)
{
    if (source.empty() || target.empty())
        return -1;
    File out(win::openPrivateStream(hostPathOf(target), "wb"));
    if (!out.get())
        return -2;
    gzFile in = gzopen(hostPathOf(source).c_str(), "rb");
    if (!in)
        return 0;
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t total = 0;
    int rc = 0;
    int n;
    // gzread passes data that is not gzip through unchanged, so success does not prove that the
    // source was compressed; isGzipFile can tell beforehand.
    while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        total += static_cast<std::uint64_t>(n);
        // The check comes before the write, so the target does not grow past maxBytes. With a
        // limit of 100000, a first chunk of 65536 is written and a second full one is refused;
        // exactly maxBytes is still allowed.
        if (total > maxBytes) {
            rc = -3; // expands past what a reply may hold
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            rc = -2;
            break;
        }
    }
    if (n < 0 && rc == 0)
        rc = -2; // a damaged stream (bad data or check value) is not a whole archive
    // A stream that ends before its end marker and check value (cut after any whole block, or
    // without its 8-byte trailer) reads without error up to the cut; only the close tells.
    if (gzclose(in) != Z_OK && rc == 0)
        rc = -2;
    if (out.close() != 0 && rc == 0)
        rc = -2;
    if (rc != 0)
        ::unlink(hostPathOf(target).c_str());
    return rc;
}

} // namespace qel
