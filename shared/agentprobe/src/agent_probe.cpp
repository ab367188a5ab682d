/*
 * Finds out whether an update agent runs by opening its named mutex, and reads the agent's shared
 * status record while holding that mutex. The running tests call probe() directly; the detection
 * queries reach it through readRecord(), which locks, maps, copies and lets go again.
 * ZOR_IpDetectionItems sits on top and turns the results for both families into request text. No
 * state is kept between calls, so each query opens the objects anew.
 */
#include "zorvak/agent_probe.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "win/errors.h"
#include "win/kernel.h"
#include "win/mapping.h"
#include "win/session.h"
#include "win/sync.h"
#include "win/text.h"
#include "zorvak/zorcertupdate_ipc.h"

using namespace win;

namespace {

// Text beyond 159 characters is cut: vsnprintf stays within the buffer and terminates it.
void say(const ZorProbeLog* log, int level, const char* format, ...)
{
    if (log == nullptr || log->callback == nullptr) {
        return;
    }
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log->callback(log->context, text, level);
}

// Must hold before a name is built, because the family indexes the two-element stem arrays.
bool validFamily(int family)
{
    return family == 0 || family == 1;
}

WString mutexName(int family)
{
    WString name;
    for (const char* p = zorvak::ZorCertUpdateMutexStem[family]; *p != '\0'; ++p) {
        name.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    WCHAR user[256] = {};
    DWORD size = 256;
    // The size counts characters, not bytes. If the user name cannot be had, the bare stem is
    // returned and the open looks for that name.
    if (GetUserNameW(user, &size)) {
        name += user;
    }
    return name;
}

std::string recordName(int family)
{
    std::string name = zorvak::ZorCertUpdateIpcStem[family];
    char user[256] = {};
    DWORD size = sizeof user;
    if (GetUserNameA(user, &size)) {
        name += user;
    }
    return name;
}

// Pass release as true only when the calling thread owns the mutex, as ReleaseMutex fails
// otherwise. Releasing comes first because it needs the open handle. The suffix tells in the
// message which exit of the caller was taken.
void closeMutex(HANDLE mutex, bool release, const char* fn, const char* suffix, const ZorProbeLog* log)
{
    if (release && !ReleaseMutex(mutex)) {
        say(log, 0, "in fct %s%s,error code 0x%08lx from ReleaseMutex", fn, suffix, (unsigned long)GetLastError());
    }
    if (!CloseHandle(mutex)) {
        say(log, 0, "in fct %s%s,error code 0x%08lx from CloseHandle", fn, suffix, (unsigned long)GetLastError());
    }
}

int probe(int family, HANDLE* outMutex, const ZorProbeLog* log, const char* fn)
{
    if (!validFamily(family)) {
        return 0;
    }
    // Open only: a probe that created the mutex would hold the agent's single-instance name.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName(family).c_str());
    if (mutex != nullptr) {
        // With an output the caller owns the handle; without one it is closed at once, so a plain
        // test leaves nothing open.
        if (outMutex != nullptr) {
            *outMutex = mutex;
        } else if (!CloseHandle(mutex)) {
            say(log, 0, "in fct %s,error code 0x%08lx from CloseHandle", fn, (unsigned long)GetLastError());
        }
        return 1;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    // The name exists but is not ours to open (or global names are refused): count it as running.
    if (outMutex != nullptr) {
        *outMutex = nullptr;
    }
    return 1;
}

/// Copies `bytes` from `offset` of the family's record under the agent's mutex. 0 done, -1 failed.
int readRecord(int family, size_t offset, char* out, size_t bytes, std::int32_t* outId, const ZorProbeLog* log,
               const char* fn)
{
    HANDLE mutex = nullptr;
    if (probe(family, &mutex, log, fn) == 0) {
        return -1;
    }
    // probe() answers 1 with a null handle when the mutex could not be opened although its name
    // was not reported absent. Without the lock the record is not read.
    if (mutex == nullptr) {
        say(log, 3, "in fct %s,WaitForSingleObject failed,error code 0x%08lx  ", fn, (unsigned long)ERROR_INVALID_HANDLE);
        return -1;
    }
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED hands over ownership although the last owner ended without releasing, perhaps
    // halfway through a write. The record is therefore refused, but the mutex must still be
    // released. The error is saved first, because the closing calls may overwrite it.
    if (wait != WAIT_OBJECT_0) {
        const DWORD error = GetLastError();
        closeMutex(mutex, wait == WAIT_ABANDONED, fn, "", log);
        say(log, 3, "in fct %s,WaitForSingleObject failed,error code 0x%08lx  ", fn, (unsigned long)error);
        return -1;
    }
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, recordName(family).c_str());
    const void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, zorvak::ZorCertUpdateIpcMappingSize)
                                          : nullptr;
    if (view == nullptr) {
        say(log, 3, "in fct %s,interprocess_exception description %s", fn,
            mapping == nullptr ? "the status record could not be opened" : "the status record could not be mapped");
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        closeMutex(mutex, true, fn, "(2)", log);
        return -1;
    }
    const auto* base = static_cast<const char*>(view);
    // Copied under the lock, so an agent that honours it cannot rewrite the record midway. The
    // detection id lies at offset 0 and thus comes from the same write as the other bytes.
    std::memcpy(out, base + offset, bytes);
    if (outId != nullptr) {
        std::memcpy(outId, base, sizeof *outId);
    }
    // The copy is finished, so the agent can have the lock back before the view is taken down; do
    // not read through the view after this.
    closeMutex(mutex, true, fn, "(1)", log);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}

} // namespace

int ZOR_IsInstanceRunning(int family, const ZorProbeLog* log)
{
    return probe(family, nullptr, log, "ZOR_IsInstanceRunning");
}

int ZOR_IsInstanceRunningEx(int family, HANDLE* outMutex, const ZorProbeLog* log)
{
    HANDLE mutex = nullptr;
    const int running = probe(family, &mutex, log, "ZOR_IsInstanceRunningEx");
    // The handle was requested even if the caller passed no output; in that case it has to be
    // closed here.
    if (running == 1 && outMutex != nullptr) {
        *outMutex = mutex;
    } else if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return running;
}

int ZOR_InstanceIPDetection(int* outId, char* buffer, int length, int family, const ZorProbeLog* log)
{
    constexpr size_t fieldSize = sizeof(zorvak::ZorCertUpdateIpcRecord::fileId);
    if (buffer == nullptr || length < 0) {
        return -1;
    }
    // Length 10 copies 10 bytes, length 40 copies 16. No terminator is added, so a caller that
    // cuts the id short must supply its own.
    const size_t bytes = std::min<size_t>(static_cast<size_t>(length), fieldSize);
    std::int32_t id = 0;
    if (readRecord(family, offsetof(zorvak::ZorCertUpdateIpcRecord, fileId), buffer, bytes, &id, log,
                   "ZOR_InstanceIPDetection") != 0) {
        return -1;
    }
    if (outId != nullptr) {
        *outId = id;
    }
    return id != 0 ? 1 : 0;
}

int ZOR_InstanceIPDetectionDetails(char* buffer, int size, int family, const ZorProbeLog* log)
{
    constexpr size_t fieldSize = sizeof(zorvak::ZorCertUpdateIpcRecord::detectedIds);
    if (buffer == nullptr || size < static_cast<int>(fieldSize)) {
        say(log, 3, "ZOR_InstanceIPDetectionDetails input parameter incorrect");
        return -1;
    }
    if (readRecord(family, offsetof(zorvak::ZorCertUpdateIpcRecord, detectedIds), buffer, fieldSize, nullptr, log,
                   "ZOR_InstanceIPDetectionDetails") != 0) {
        return -1;
    }
    buffer[fieldSize - 1] = '\0'; // a record without terminator is cut, never overrun
    return buffer[0] != '\0' ? 1 : 0;
}

int ZOR_InstanceIPDetectionEither(int* outId, char* buffer, int length, const ZorProbeLog* log)
{
    int r = ZOR_InstanceIPDetection(outId, buffer, length, 0, log);
    // A 0 from family 0 is a valid answer and ends the search.
    if (r == -1) {
        r = ZOR_InstanceIPDetection(outId, buffer, length, 1, log);
    }
    return r;
}

int ZOR_InstanceIPDetectionDetailsEither(char* buffer, int size, const ZorProbeLog* log)
{
    int r = ZOR_InstanceIPDetectionDetails(buffer, size, 0, log);
    if (r == -1) {
        r = ZOR_InstanceIPDetectionDetails(buffer, size, 1, log);
    }
    return r;
}

int ZOR_IsEitherInstanceRunning(const ZorProbeLog* log)
{
    return ZOR_IsInstanceRunning(0, log) == 1 || ZOR_IsInstanceRunning(1, log) == 1 ? 1 : 0;
}

std::string ZOR_IpDetectionItems(int listId)
{
    // At most eight characters of the number are kept: 1234567890 becomes "12345678".
    char own[16];
    std::snprintf(own, sizeof own, "%d", listId);
    own[8] = '\0';
    if (ZOR_IsEitherInstanceRunning(nullptr) == 0) {
        return std::string("IPBLOCKLIST=") + own + "\r\nIPUSED=-2";
    }
    int id = 0;
    // Ten bytes are requested into eleven zeroed ones, so the last stays as terminator:
    // "ABCDEFGHIJKLMNO" gives "ABCDEFGHIJ".
    char fileId[11] = {};
    std::string list = own;
    const int r = ZOR_InstanceIPDetectionEither(&id, fileId, 10, nullptr);
    // An agent without a loaded list publishes an empty id; the caller's own number then stands.
    if ((r == 0 || r == 1) && fileId[0] != '\0') {
        list = fileId;
    }
    char detected[1024] = {};
    const int d = ZOR_InstanceIPDetectionDetailsEither(detected, sizeof detected, nullptr);
    // IPUSED carries the ids, such as "3,17", 0 for nothing detected, or -1 when the read failed;
    // -2 above means that no agent was found.
    const std::string used = d == 1 ? std::string(detected) : d == 0 ? "0" : "-1";
    return "IPBLOCKLIST=" + list + "\r\nIPUSED=" + used;
}
