// The update agent's shared status record: the result of its IP block-list check, published
// per user in the named shared memory "zorcertupdate_ipc_" + ANSI user name (4096 bytes, no
// namespace prefix) and guarded by the agent's single-instance mutex "Global\zorcertupdate_" +
// wide user name. The agent writes it; the provider reads it.
//
// One definition for both sides: the agent builds the whole record in a zeroed local copy and
// writes it in one piece while it holds the mutex; the provider reads it under the same mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvak {

/// Size of the shared memory that holds the record (the bytes after the record stay zero).
inline constexpr std::size_t ZorCertUpdateIpcMappingSize = 4096;

/// Name stems of the agent's objects; the user name follows. Family 0 is this suite's agent,
/// family 1 the generic edition's.
inline constexpr const char* ZorCertUpdateMutexStem[2] = {"Global\\zorcertupdate_", "Global\\tavcertupdate_"};
inline constexpr const char* ZorCertUpdateIpcStem[2] = {"zorcertupdate_ipc_", "tavcertupdate_ipc_"};

/// At offset 0 of the shared memory; integers little-endian, texts single-byte, NUL-terminated,
/// zero after the terminator.
struct ZorCertUpdateIpcRecord {
    /// Block-list line number of the last listed address found connected; 0 until the first
    /// detection, never reset to 0 afterwards while the agent runs.
    std::int32_t detectionId;
    /// UTC time of this write, "%Y%m%d%H%M%SZ".
    char writeTime[16];
    /// UTC time of the last watch pass that found a listed address (same form); empty until then.
    char detectionDate[16];
    /// Version text of the loaded block list (at most 15 characters); empty while none is loaded.
    char fileId[16];
    /// Line numbers of the detected entries, ascending, "%d" separated by "," without spaces.
    char detectedIds[1024];
};

static_assert(sizeof(ZorCertUpdateIpcRecord) == 1076, "the record's layout is shared with the agent");
static_assert(offsetof(ZorCertUpdateIpcRecord, writeTime) == 4);
static_assert(offsetof(ZorCertUpdateIpcRecord, detectionDate) == 20);
static_assert(offsetof(ZorCertUpdateIpcRecord, fileId) == 36);
static_assert(offsetof(ZorCertUpdateIpcRecord, detectedIds) == 52);

} // namespace zorvak
