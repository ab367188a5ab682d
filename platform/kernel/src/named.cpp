/*
 * Provides the storage behind kernel objects: a header page with process-shared mutexes and state,
 * followed by the data when the object is a mapping. Unnamed objects live in anonymous memory or a
 * memfd, while named ones are files in a per-session or global folder. A named request goes
 * through locate, then the table of this process's open objects under g_openLock, and then the
 * file itself under the folder's lock. Each live named Backing keeps a shared flock on its file,
 * so an exclusive lock that succeeds shows that no one uses the object any more. Create makes such
 * a leftover new, whereas open deletes it and reports it as not found.
 */
#include "named.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/sync.h"
#include "win/test_switch.h"
#include "win/text.h"

namespace win {

namespace {

std::mutex g_refuseLock;
std::optional<bool> g_refuseOverride;

} // namespace

void setGlobalNamesRefused(std::optional<bool> refused)
{
    std::lock_guard<std::mutex> guard(g_refuseLock);
    g_refuseOverride = refused;
}

bool globalNamesRefused()
{
    {
        std::lock_guard<std::mutex> guard(g_refuseLock);
        // An override, even one set to false, wins over the test switch. Setting it to nullopt
        // hands the decision back to the switch.
        if (g_refuseOverride)
            return *g_refuseOverride;
    }
    return testSwitchFlag("ZORVAK_REFUSE_GLOBAL_NAMES", false);
}

namespace detail {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMagic = 0x424F4B5A; // "ZKOB"

std::mutex g_openLock;
std::map<std::string, std::weak_ptr<Backing>>& openObjects()
{
    // Never destroyed, because a Backing released during static destruction still looks itself up
    // here.
    static auto* m = new std::map<std::string, std::weak_ptr<Backing>>;
    return *m;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string sessionFolder()
{
    auto v = testSwitch("ZORVAK_SESSION_ID");
    std::string id = "1";
    // Accepts at most nine characters, all digits, so the value cannot bring path separators into
    // the folder name: "42" gives "session-42", while "../x" leaves the default of 1.
    if (v && v->size() < 10 && v->find_first_not_of("0123456789") == std::string::npos)
        id = *v;
    return "session-" + id;
}

/// A file name that holds nothing but letters, digits, '_' and '-' and '%XX' escapes.
std::string encodeName(std::string_view name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "o_";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // Keeps the result within common file name limits: 150 characters, '~' and 16 hex digits make
    // 167. A '~' in the name itself is escaped to %7E, so a shortened name cannot equal an
    // unshortened one. The cut may fall inside an escape, which does no harm as names are never
    // decoded.
    if (out.size() > 200) {
        std::uint64_t h = 1469598103934665603ull; // FNV-1a of the whole name
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        out.resize(150);
        out += '~';
        for (int i = 15; i >= 0; --i)
            out += hex[(h >> (i * 4)) & 15];
    }
    return out;
}

struct Location {
    fs::path folder;
    fs::path file;
};

// Turns an object name into its folder and file, creating the folders on the way. Prefixes match
// in any case, and a name without one is treated as Local: "Foo" and "local\Foo" both give o_Foo
// in the session folder, "Global\Foo" gives o_Foo in the global one. A further backslash is
// refused. On failure the last error is set and the file must not be used.
bool locate(const std::string& name, Location& where)
{
    std::string_view rest = name;
    bool global = false;
    if (startsWithNoCase(rest, "Global\\")) {
        global = true;
        rest.remove_prefix(7);
    } else if (startsWithNoCase(rest, "Local\\")) {
        rest.remove_prefix(6);
    }
    if (global && globalNamesRefused()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (rest.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (rest.find('\\') != std::string_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The objects are the user's alone: their folders are made and checked without following a
    // link, owned by the user, 0700.
    const fs::path root = machineRoot();
    const fs::path objects = root / "objects";
    where.folder = objects / (global ? std::string("global") : sessionFolder());
    int rc = makePrivateFolder(root, objects);
    if (rc == 0)
        rc = makePrivateFolder(objects, where.folder);
    if (rc != 0) {
        SetLastError(rc == ENOENT || rc == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return false;
    }
    where.file = where.folder / encodeName(rest);
    return true;
}

/// Serialises creation, opening and removal of the objects of one folder across processes.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
    {
        m_fd = openPrivateFile(folder / ".lock", O_RDWR | O_CREAT);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock()
    {
        // Closing the descriptor also gives up the flock, so no explicit unlock is needed.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

void initMutexAttr(pthread_mutex_t* m, bool recursive)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // If the owner dies while holding the mutex, the next locker gets EOWNERDEAD instead of
    // waiting forever; lockRobust deals with that result.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (recursive)
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

void initHeader(SharedHeader* h, const Backing::Params& p)
{
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    h->kind = static_cast<std::uint32_t>(p.kind);
    h->mappingSize = p.mappingSize;
    h->signalled = p.initialState ? 1 : 0;
    h->manualReset = p.manualReset ? 1 : 0;
    h->writable = p.writable ? 1 : 0;
    initMutexAttr(&h->stateLock, false);
    initMutexAttr(&h->mutex, true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Written last, behind the fence, so the header carries the magic only once its fields and
    // mutexes are set up. Opening an existing file checks for it.
    h->magic = kMagic;
}

/// Header page and the data rounded up to whole pages, so that every byte of a view's last page
/// is shared.
std::uint64_t fileSize(const Backing::Params& p)
{
    // A mapping size of 0, as for objects without data, gives just the header page. A size of 1
    // gives two pages, and kHeaderSize + 1 gives three.
    return kHeaderSize + (p.mappingSize + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
}

SharedHeader* mapHeader(int fd)
{
    void* p = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedHeader*>(p);
}

DWORD errnoToWin(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace

void lockRobust(pthread_mutex_t* m)
{
    // With EOWNERDEAD the caller does own the mutex, but unlocking it without marking it
    // consistent would make it unusable for everyone. The data it guards stays as the dead owner
    // left it.
    if (pthread_mutex_lock(m) == EOWNERDEAD)
        pthread_mutex_consistent(m);
}

std::uint32_t currentTid()
{
    static thread_local std::uint32_t tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return tid;
}

Backing::~Backing()
{
    if (!m_path.empty()) {
        std::lock_guard<std::mutex> guard(g_openLock);
        auto it = openObjects().find(m_path);
        // Another thread may already have put a new Backing for the same path into this slot. Only
        // an expired entry may go, or later lookups would miss the live one.
        if (it != openObjects().end() && it->second.expired())
            openObjects().erase(it);
    }
    // For a named object the descriptor stays open too, so its shared flock keeps other processes
    // from taking the file for a leftover.
    if (heldLocks.load() > 0)
        return; // a thread of ours still owns the mutex inside: keep the storage mapped for good
    if (m_path.empty()) {
        if (m_header)
            ::munmap(m_header, kHeaderSize);
        if (m_fd >= 0)
            ::close(m_fd);
        return;
    }
    // Keeps the last-holder test and the unlink in one step with respect to create and open.
    // Without it, someone could open the file between the two and be left with an object that has
    // lost its name.
    FolderLock lock(fs::path(m_path).parent_path());
    if (m_header)
        ::munmap(m_header, kHeaderSize);
    // The last holder anywhere removes the file.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(m_path.c_str());
    ::close(m_fd);
}

std::shared_ptr<Backing> Backing::create(const std::string& name, const Params& params, bool& existed)
{
    existed = false;
    if (params.kind == ObjectKind::Mapping && params.mappingSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Backing> b(new Backing);
    if (name.empty()) {
        if (params.kind == ObjectKind::Mapping) {
            // Views are mapped through a descriptor, so even an unnamed mapping needs a file. It
            // belongs to b from here on, and the destructor closes it on the early returns.
            b->m_fd = ::memfd_create("zorvak-mapping", MFD_CLOEXEC);
            if (b->m_fd < 0 || ::ftruncate(b->m_fd, static_cast<off_t>(fileSize(params))) != 0) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            b->m_header = mapHeader(b->m_fd);
        } else {
            void* p = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            b->m_header = p == MAP_FAILED ? nullptr : static_cast<SharedHeader*>(p);
        }
        if (!b->m_header) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        initHeader(b->m_header, params);
        return b;
    }

    Location where;
    if (!locate(name, where))
        return nullptr;
    std::lock_guard<std::mutex> guard(g_openLock);
    auto& slot = openObjects()[where.file.string()];
    if (auto current = slot.lock()) {
        // The existing object is returned as it is: only the kind has to match, and the other
        // parameters of this call are ignored.
        if (current->header()->kind != static_cast<std::uint32_t>(params.kind)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        existed = true;
        return current;
    }
    FolderLock lock(where.folder);
    if (!lock.ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // 0600 whatever the umask: the object's other processes open it again by its name.
    int fd = openPrivateFile(where.file, O_RDWR | O_CREAT);
    if (fd < 0) {
        SetLastError(errno == EPERM || errno == EINVAL ? ERROR_ACCESS_DENIED : errnoToWin(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Nobody holds an object whose file we can lock exclusively: it is left over from processes
    // that ended (or crashed) and is made new.
    bool fresh = st.st_size == 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fresh) {
        // Cutting the file to zero first discards the old contents, so a reused leftover starts
        // with zeroed data like a new section.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(fileSize(params))) != 0) {
            ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    SharedHeader* h = mapHeader(fd);
    if (!h) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (fresh) {
        initHeader(h, params);
    } else if (h->magic != kMagic || h->kind != static_cast<std::uint32_t>(params.kind)) {
        ::munmap(h, kHeaderSize);
        ::close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::flock(fd, LOCK_SH);
    // The shared flock just taken marks the object as in use for as long as this descriptor is
    // open. Converting from the exclusive lock is not atomic, which is why it happens while the
    // folder lock is held.
    b->m_fd = fd;
    b->m_path = where.file.string();
    b->m_header = h;
    slot = b;
    existed = !fresh;
    return b;
}

std::shared_ptr<Backing> Backing::open(const std::string& name, ObjectKind kind)
{
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Location where;
    if (!locate(name, where))
        return nullptr;
    std::lock_guard<std::mutex> guard(g_openLock);
    auto& objects = openObjects();
    auto it = objects.find(where.file.string());
    if (it != objects.end()) {
        if (auto current = it->second.lock()) {
            if (current->header()->kind != static_cast<std::uint32_t>(kind)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            return current;
        }
    }
    FolderLock lock(where.folder);
    int fd = ::open(where.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetLastError(errnoToWin(errno));
        return nullptr;
    }
    struct stat st {};
    // The lock attempt comes last and is the real test of life: any holder's shared flock makes it
    // fail, and failure here is the good case. After a failed fstat, st is still zeroed, so the
    // S_ISREG test below prevents an unlink.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize) ||
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Left over by processes that have ended: the object is gone.
        if (S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(where.file.c_str());
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SharedHeader* h = mapHeader(fd);
    if (!h || h->magic != kMagic || h->kind != static_cast<std::uint32_t>(kind)) {
        if (h)
            ::munmap(h, kHeaderSize);
        ::close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::flock(fd, LOCK_SH);
    std::shared_ptr<Backing> b(new Backing);
    b->m_fd = fd;
    b->m_path = where.file.string();
    b->m_header = h;
    // The table holds only a weak reference, so it lets later calls share this Backing without
    // keeping the object alive.
    objects[b->m_path] = b;
    return b;
}

} // namespace detail
} // namespace win
