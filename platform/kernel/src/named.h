// Storage of kernel objects: a header page (and for mappings the data after it) in memory that
// every process opening the object maps. Named objects live in a file under
// <machine root>/objects/<global|session-N>/; unnamed ones in memory of this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include "win/handle.h"

namespace win::detail {

enum class ObjectKind : std::uint32_t { Mutex = 1, Event = 2, Mapping = 3 };

constexpr std::size_t kHeaderSize = 4096;

/// The shared header of an object; the same layout in every process.
struct SharedHeader {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint64_t mappingSize;     ///< bytes after the header (mappings)
    std::atomic<std::uint32_t> seq; ///< bumped and woken on every change that may signal
    std::uint32_t signalled;        ///< events
    std::uint32_t manualReset;      ///< events
    std::uint32_t abandonedPending; ///< mutexes: the next owner learns of an abandonment
    std::uint32_t recursion;        ///< mutexes: written by the owner only
    std::uint32_t ownerTid;         ///< mutexes: written by the owner only
    std::uint32_t writable;         ///< mappings: PAGE_READWRITE
    pthread_mutex_t stateLock;      ///< robust, guards the event fields
    pthread_mutex_t mutex;          ///< robust recursive: the Windows mutex itself
};
static_assert(sizeof(SharedHeader) <= kHeaderSize);

/// Locks a robust mutex, making it consistent again after a dead owner.
void lockRobust(pthread_mutex_t* m);
/// Host thread id of the caller.
std::uint32_t currentTid();

/// One process's hold on an object's storage. Several handles of this process share one.
class Backing {
public:
    ~Backing();
    SharedHeader* header() const { return m_header; }
    int fd() const { return m_fd; }
    bool named() const { return !m_path.empty(); }
    /// Threads of this process that hold the object's mutex: while any does, the storage must
    /// stay mapped (the thread's robust list points into it).
    std::atomic<int> heldLocks{0};

    struct Params {
        ObjectKind kind;
        std::uint64_t mappingSize = 0;
        bool writable = true;
        bool manualReset = false;
        bool initialState = false;
    };
    /// Creates or opens. `existed` tells whether the object was there. On failure nullptr with the
    /// last error set. An empty name makes an unnamed object.
    static std::shared_ptr<Backing> create(const std::string& utf8Name, const Params& params, bool& existed);
    /// Opens an existing named object of the kind.
    static std::shared_ptr<Backing> open(const std::string& utf8Name, ObjectKind kind);

private:
    Backing() = default;
    int m_fd = -1;
    std::string m_path;
    SharedHeader* m_header = nullptr;
};

} // namespace win::detail
