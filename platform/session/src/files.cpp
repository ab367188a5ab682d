/*
 * Carries out Windows file, folder and listing calls with POSIX calls on the host's file system.
 * Each A and W pair refuses null arguments, converts paths to UTF-8 and calls one shared helper,
 * which maps them to host paths and reports failure through the last error. Entries are examined
 * with lstat so that a link is treated as itself; copying is the exception and follows links. A
 * listing is a snapshot: findFirst collects all matches, findNext hands them out one by one, and
 * FindClose frees them, with one mutex guarding the set of open listings.
 */
#include "win/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;

namespace {


// Expects a non-null text; the public functions test for null before they call it.
std::string fromWide(LPCWSTR text)
{
    return wideToUtf8(WStringView(text, wideLength(text)));
}

/// The host path of a Windows or host path given in UTF-8; empty for a missing path.
fs::path host(const std::string& path)
{
    return hostPath(path);
}

/// The Windows error for a failed call on `path` whose errno is `error`.
DWORD errorFor(int error, const fs::path& path)
{
    return fileErrorOf(error, path);
}

// Lets a BOOL helper set the error and leave in a single return statement.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

/// Whether the link at `path` names a folder.
bool linkNamesFolder(const fs::path& path)
{
    // stat follows the link, so one whose target is missing counts as not naming a folder.
    struct stat target {};
    return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

/// The attributes of the entry at `path` described by its lstat() `st`: a link is a reparse
/// point (a folder one when it names a folder), whatever it names.
DWORD attributesOf(const struct stat& st, const fs::path& path, const std::string& name)
{
    DWORD a;
    if (S_ISLNK(st.st_mode))
        a = FILE_ATTRIBUTE_REPARSE_POINT | (linkNamesFolder(path) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    else
        a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit decides. The mode lstat gives for a link says nothing about its
    // target, so links are never read-only here.
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        a |= FILE_ATTRIBUTE_READONLY;
    // Listings pass "." and ".." through here too, and these must not come out as hidden.
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        a |= FILE_ATTRIBUTE_HIDDEN;
    return a;
}

DWORD getAttributes(const std::string& path)
{
    fs::path p = host(path);
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) {
        // With an empty path lstat was never called, so errno means nothing and a fixed error is
        // given.
        SetLastError(p.empty() ? ERROR_PATH_NOT_FOUND : errorFor(errno, p));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st, p, p.filename().string());
}

BOOL setAttributes(const std::string& path, DWORD attributes)
{
    fs::path p = host(path);
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0)
        return fail(p.empty() ? ERROR_PATH_NOT_FOUND : errorFor(errno, p));
    if (S_ISLNK(st.st_mode))
        return TRUE; // a link has no mode of its own; what it names keeps its own
    // Keeps the permission bits and drops the file type, which chmod does not take.
    mode_t mode = st.st_mode & 07777;
    // Setting read-only takes write permission from everyone, but clearing it gives it back to the
    // owner alone: 0664 becomes 0444 and then 0644.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (::chmod(p.c_str(), mode) != 0)
        return fail(errorFor(errno, p));
    return TRUE;
}

// makeUserFolder's non-zero result is used as an errno value. ENOENT here means that the parent is
// missing, hence ERROR_PATH_NOT_FOUND.
BOOL createDirectory(const std::string& path)
{
    fs::path p = host(path);
    if (p.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    // Owner-only whatever the umask: what a user's programs make is the user's alone.
    if (int rc = makeUserFolder(p); rc != 0)
        return fail(rc == ENOENT ? ERROR_PATH_NOT_FOUND : errorFor(rc, p));
    return TRUE;
}

BOOL removeDirectory(const std::string& path)
{
    fs::path p = host(path);
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0)
        return fail(p.empty() ? ERROR_PATH_NOT_FOUND : errorFor(errno, p));
    // Must come before the folder test: lstat describes the link, so S_ISDIR is false for it and
    // the call would end in ERROR_DIRECTORY.
    if (S_ISLNK(st.st_mode) && linkNamesFolder(p)) {
        // A link to a folder goes; the folder it names stays as it is.
        if (::unlink(p.c_str()) != 0)
            return fail(errorFor(errno, p));
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY);
    // POSIX allows either EEXIST or ENOTEMPTY for a folder that still has entries; the first is
    // translated here and the second is left to errorFor.
    if (::rmdir(p.c_str()) != 0)
        return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errorFor(errno, p));
    return TRUE;
}

BOOL deleteFile(const std::string& path)
{
    fs::path p = host(path);
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0)
        return fail(p.empty() ? ERROR_PATH_NOT_FOUND : errorFor(errno, p));
    // unlink asks for write permission on the folder, not on the file, so the rule that a
    // read-only file stays has to be applied here. Links pass this test whatever they name.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)))
        return fail(ERROR_ACCESS_DENIED);
    if (::unlink(p.c_str()) != 0)
        return fail(errorFor(errno, p));
    return TRUE;
}

/// Copies a regular file's bytes and its permissions; false with the last error set.
bool copyContents(const fs::path& from, const fs::path& to, bool failIfExists)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(errorFor(errno, from));
        return false;
    }
    struct stat st {};
    // Looks at the open descriptor, so the answer belongs to the very file being read. A folder
    // can be opened for reading, which is why it is ruled out here.
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    struct stat target {};
    // stat follows a link at the target, so the checks judge the file that would be written.
    if (::stat(to.c_str(), &target) == 0) {
        if (failIfExists) {
            ::close(in);
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        if (S_ISDIR(target.st_mode) || !(target.st_mode & S_IWUSR)) {
            ::close(in);
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    // O_EXCL also catches a target that appears after the check above; the open then fails with
    // EEXIST. Otherwise O_TRUNC empties the old file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    // The copy is the user's alone: the owner's rights of the original, read and write at least.
    const mode_t mode = (st.st_mode & 0700) | 0600;
    // open uses the mode only for a file it creates, and cuts it by the umask. The fchmod after
    // the copy sets it in either case; an original of 0755 gives 0700.
    int out = ::open(to.c_str(), flags, mode);
    if (out < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(in);
        SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : errorFor(e, to));
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    int error = 0;
    while (ok) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A signal interrupted the call before any data moved, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take fewer bytes than it was given, so the rest is offered again until the
        // whole block is out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                // The break leaves only the inner loop; the cleared flag ends the outer one.
                ok = false;
                error = errno;
                break;
            }
            done += w;
        }
    }
    ::close(in);
    ::fchmod(out, mode);
    // Some write errors show up only at close, so its result counts too, unless an earlier error
    // is already being kept.
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // A half-written copy is not left behind. The error was saved beforehand, so the unlink cannot
    // disturb it.
    if (!ok) {
        ::unlink(to.c_str());
        SetLastError(errorFor(error, to));
    }
    return ok;
}

BOOL copyFile(const std::string& existing, const std::string& target, BOOL failIfExists)
{
    fs::path from = host(existing);
    fs::path to = host(target);
    if (from.empty() || to.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    return copyContents(from, to, failIfExists != FALSE) ? TRUE : FALSE;
}

BOOL moveFile(const std::string& existing, const std::string& target, DWORD flags)
{
    fs::path from = host(existing);
    fs::path to = host(target);
    if (from.empty() || to.empty())
        return fail(ERROR_INVALID_PARAMETER);
    struct stat src {};
    if (::lstat(from.c_str(), &src) != 0)
        return fail(errorFor(errno, from));
    struct stat dst {};
    // rename replaces an existing file without asking, so the Windows rules are checked first. A
    // folder as target is refused even with MOVEFILE_REPLACE_EXISTING.
    if (::lstat(to.c_str(), &dst) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst.st_mode) || !(dst.st_mode & S_IWUSR))
            return fail(ERROR_ACCESS_DENIED);
    }
    if (::rename(from.c_str(), to.c_str()) == 0)
        return TRUE;
    // EXDEV means that the two paths lie on different file systems, where rename cannot work. Only
    // that case goes on to copying, and only with the flag and for something other than a folder.
    if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode))
        return fail(errorFor(errno, to));
    // The original is removed only after the copy is complete, so a failed copy leaves it in
    // place.
    if (!copyContents(from, to, false))
        return FALSE;
    ::unlink(from.c_str());
    return TRUE;
}

// ---- folder listings ----------------------------------------------------------------------------

struct FindEntry {
    std::string name; // UTF-8
    DWORD attributes = 0;
    FILETIME created{}, accessed{}, written{};
    std::uint64_t size = 0;
};

// One open listing. Its address serves as the handle, and `next` is the index of the entry to give
// out next.
struct FindState {
    std::vector<FindEntry> entries;
    std::size_t next = 0;
};

// Guards the set of listings and the `next` position inside each of them.
std::mutex g_findLock;
// Handles are looked up here by address before they are used, so one that is not open gives
// ERROR_INVALID_HANDLE without being dereferenced.
std::set<FindState*>& findStates()
{
    static std::set<FindState*> set;
    return set;
}

/// Windows wildcard match, without regard to case.
bool matches(const WString& pattern, const WString& name)
{
    // "*.*" is answered here because the loop below would demand a real dot, and names without one
    // must match too.
    if (pattern == u"*" || pattern == u"*.*")
        return true;
    WString p = toUpperNoLocale(pattern);
    WString n = toUpperNoLocale(name);
    // Iterative match with backtracking on the last "*".
    std::size_t pi = 0, ni = 0, star = WString::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            // Remembers where the "*" stands and lets it cover nothing at first; `mark` is where
            // the text after it is being tried.
            star = pi++;
            mark = ni;
        } else if (star != WString::npos) {
            // Goes back to just after the last "*" and lets it cover one more character. For "A*C"
            // and "ABCC" the star first covers "B", the match then ends too early, and with "BC"
            // covered it succeeds.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    // What is left of the pattern may only be stars, which can cover nothing, or a final dot, so
    // "README." matches "README".
    while (pi < p.size() && (p[pi] == u'*' || (p[pi] == u'.' && pi + 1 == p.size())))
        ++pi;
    return pi == p.size();
}

FILETIME fileTime(const struct timespec& ts)
{
    // 100-ns units since 1601-01-01.
    const std::uint64_t epochDiff = 116444736000000000ull;
    // Seconds become units of 100 ns: 1 s and 500 ns after 1970 add 10000005. For times before
    // 1970 the unsigned sum wraps round to the right value, as far back as 1601.
    std::uint64_t v = epochDiff + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                      static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    return u64ToFileTime(v);
}

// False when the entry cannot be examined, for example because it vanished after the folder was
// read; findFirst then leaves it out.
bool entryFor(const fs::path& path, const std::string& name, FindEntry& entry)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    entry.name = name;
    entry.attributes = attributesOf(st, path, name);
    // This is the time of the last status change, not of creation, so a chmod or a rename can move
    // it.
    entry.created = fileTime(st.st_ctim);
    entry.accessed = fileTime(st.st_atim);
    entry.written = fileTime(st.st_mtim);
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

HANDLE findFirst(const std::string& pattern, FindEntry& first)
{
    // Both kinds of separator count, and the folder part keeps its own: "C:\a\*.txt" gives "C:\a\"
    // and "*.txt". Without a separator the current folder is listed.
    std::size_t cut = pattern.find_last_of("\\/");
    std::string folderText = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    std::string filePattern = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    if (filePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    fs::path folder = folderText.empty() ? fs::path(".") : host(folderText);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_unique<FindState>();
    const WString widePattern = utf8ToWide(filePattern);
    const bool wildcard = filePattern.find_first_of("*?") != std::string::npos;
    // A plain name is looked up directly, without reading the folder and without going through
    // matches(), so case follows the host's file system.
    if (!wildcard) {
        FindEntry e;
        if (entryFor(folder / filePattern, filePattern, e))
            state->entries.push_back(e);
    } else {
        // directory_iterator leaves out "." and "..", so they are added by hand, and only if the
        // pattern fits: "*" includes them, "*.txt" does not.
        for (const char* dot : {".", ".."}) {
            FindEntry e;
            if (matches(widePattern, utf8ToWide(dot)) && entryFor(folder / dot, dot, e))
                state->entries.push_back(e);
        }
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        // The iterator promises no order. This one goes by bytes, so "Z" comes before "a".
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            FindEntry e;
            if (matches(widePattern, utf8ToWide(name)) && entryFor(folder / name, name, e))
                state->entries.push_back(e);
        }
    }
    if (state->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    first = state->entries[0];
    // The first entry is handed out by this call, so findNext starts at the second.
    state->next = 1;
    std::lock_guard<std::mutex> lock(g_findLock);
    // From here the set keeps the pointer, and FindClose is what deletes it.
    FindState* raw = state.release();
    findStates().insert(raw);
    return static_cast<HANDLE>(raw);
}

bool findNext(HANDLE find, FindEntry& entry)
{
    // Held until the entry is copied, so threads sharing a handle get different entries and
    // FindClose cannot free the listing in between.
    std::lock_guard<std::mutex> lock(g_findLock);
    auto it = findStates().find(static_cast<FindState*>(find));
    if (it == findStates().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    FindState* state = *it;
    // The position stays at the end, so further calls give the same error until the handle is
    // closed.
    if (state->next >= state->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    entry = state->entries[state->next++];
    return true;
}

template <typename Data, typename Char>
void fill(const FindEntry& e, Data* data, const std::basic_string<Char>& name)
{
    // The zeros also end cFileName, since the copy below adds no terminator, and leave
    // cAlternateFileName empty.
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = e.attributes;
    if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    data->ftCreationTime = e.created;
    data->ftLastAccessTime = e.accessed;
    data->ftLastWriteTime = e.written;
    // A file of 5 GiB, 0x140000000 bytes, gives 1 in the high part and 0x40000000 in the low part.
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
    // A longer name is cut so that the last element stays zero.
    std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), data->cFileName);
}

} // namespace

DWORD GetFileAttributesA(LPCSTR path)
{
    // The comma sets the error first and then yields the value to return.
    if (!path)
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
    return getAttributes(ansiToUtf8(path));
}

DWORD GetFileAttributesW(LPCWSTR path)
{
    if (!path)
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
    return getAttributes(fromWide(path));
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes)
{
    return path ? setAttributes(ansiToUtf8(path), attributes) : fail(ERROR_INVALID_PARAMETER);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes)
{
    return path ? setAttributes(fromWide(path), attributes) : fail(ERROR_INVALID_PARAMETER);
}

BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES*)
{
    return path ? createDirectory(ansiToUtf8(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*)
{
    return path ? createDirectory(fromWide(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL RemoveDirectoryA(LPCSTR path)
{
    return path ? removeDirectory(ansiToUtf8(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL RemoveDirectoryW(LPCWSTR path)
{
    return path ? removeDirectory(fromWide(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL DeleteFileA(LPCSTR path)
{
    return path ? deleteFile(ansiToUtf8(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL DeleteFileW(LPCWSTR path)
{
    return path ? deleteFile(fromWide(path)) : fail(ERROR_INVALID_PARAMETER);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists)
{
    return existing && target ? copyFile(ansiToUtf8(existing), ansiToUtf8(target), failIfExists)
                              : fail(ERROR_INVALID_PARAMETER);
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists)
{
    return existing && target ? copyFile(fromWide(existing), fromWide(target), failIfExists)
                              : fail(ERROR_INVALID_PARAMETER);
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags)
{
    return existing && target ? moveFile(ansiToUtf8(existing), ansiToUtf8(target), flags)
                              : fail(ERROR_INVALID_PARAMETER);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags)
{
    return existing && target ? moveFile(fromWide(existing), fromWide(target), flags) : fail(ERROR_INVALID_PARAMETER);
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    FindEntry e;
    HANDLE h = findFirst(ansiToUtf8(pattern), e);
    // The record is written only on success; after a failure the caller's data is as it was.
    if (h != INVALID_HANDLE_VALUE)
        fill(e, data, utf8ToAnsi(e.name));
    return h;
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    FindEntry e;
    HANDLE h = findFirst(fromWide(pattern), e);
    if (h != INVALID_HANDLE_VALUE)
        fill(e, data, utf8ToWide(e.name));
    return h;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data)
{
    FindEntry e;
    // A null record is refused before findNext runs, so no entry is skipped.
    if (!data || !findNext(find, e))
        return FALSE;
    fill(e, data, utf8ToAnsi(e.name));
    return TRUE;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data)
{
    FindEntry e;
    if (!data || !findNext(find, e))
        return FALSE;
    fill(e, data, utf8ToWide(e.name));
    return TRUE;
}

BOOL FindClose(HANDLE find)
{
    std::lock_guard<std::mutex> lock(g_findLock);
    // A second close of the same handle is no longer found in the set and fails, so nothing is
    // deleted twice.
    auto it = findStates().find(static_cast<FindState*>(find));
    if (it == findStates().end())
        return fail(ERROR_INVALID_HANDLE);
    delete *it;
    findStates().erase(it);
    return TRUE;
}

} // namespace win
