// The provider's probe of the user's certificate update agent: is it running, and what did its
// IP block-list check find (the shared status record of zorvak/zorcertupdate_ipc.h).
//
// The probe never creates the agent's mutex: it only opens it, so that a probe can never make a
// later agent believe another instance of itself runs.
#pragma once

#include <string>

#include "win/handle.h"

/// Where a probe writes its messages; either member may be absent (then nothing is written).
struct ZorProbeLog {
    void (*callback)(void* context, const char* text, int level);
    void* context;
};

/// 1 when the family's agent mutex exists (or cannot be opened for a reason other than its
/// absence), 0 when it does not exist.
int ZOR_IsInstanceRunning(int family, const ZorProbeLog* log);
/// The same test; with 1 the output receives the open mutex (none when it could not be opened),
/// which the caller closes. With 0 the output is not touched.
int ZOR_IsInstanceRunningEx(int family, win::HANDLE* outMutex, const ZorProbeLog* log);
/// Copies `length` bytes (at most 16) of the record's block-list file id into the buffer and the
/// detection id into *outId: 1 when that id is not 0, 0 when it is, -1 when no agent of the family
/// runs or the record cannot be read.
int ZOR_InstanceIPDetection(int* outId, char* buffer, int length, int family, const ZorProbeLog* log);
/// Copies the 1024 bytes of detected ids into the buffer: 1 when the text is not empty, 0 when it
/// is, -1 when the buffer is missing or smaller than 1024 bytes, no agent runs or the record
/// cannot be read.
int ZOR_InstanceIPDetectionDetails(char* buffer, int size, int family, const ZorProbeLog* log);
/// Family 0, then family 1 when family 0 gave -1; the last result.
int ZOR_InstanceIPDetectionEither(int* outId, char* buffer, int length, const ZorProbeLog* log);
int ZOR_InstanceIPDetectionDetailsEither(char* buffer, int size, const ZorProbeLog* log);
int ZOR_IsEitherInstanceRunning(const ZorProbeLog* log);

/// The IPBLOCKLIST and IPUSED items of a registration request for a token whose parameter set
/// asks for the block-list check with the list id `listId` (two lines joined by CR LF).
std::string ZOR_IpDetectionItems(int listId);
