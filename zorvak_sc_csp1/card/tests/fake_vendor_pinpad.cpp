// A vendor PIN-pad library for the tests: the secure-PIN-entry entry points and the
// reader-session entry points (without "SprReaderVerifyEx"), answering what the test scripted and
// keeping what they were given.
#include <cstring>
#include <string>
#include <vector>

#include "win/types.h"
#include "win/winscard.h"

using namespace win;

namespace {
// Plays the vendor's PIN-pad library with a result and an answer scripted beforehand. A test loads
// the same library file as the code under test and sets the script through FakePinPadScript. The
// PIN entry points then store the command they were given and reply through answerWith. The
// globals below are the only link between the two sides, so a script stays in force until the next
// one or until the library is unloaded.
LONG g_result = 0;
std::vector<BYTE> g_answer{0x90, 0x00};
std::vector<BYTE> g_lastBlock;
std::vector<BYTE> g_lastParams;
std::string g_lastParam;
int g_calls = 0;

// Counts the call even when it fails. A scripted result other than zero returns before either
// output is touched, so the caller's buffers keep what they held.
LONG answerWith(BYTE* answer, DWORD* answerLength)
{
    ++g_calls;
    if (g_result != 0) {
        return g_result;
    }
    if (answerLength) {
        // The incoming length is not read here, so the scripted answer has to fit the caller's
        // buffer.
        std::memcpy(answer, g_answer.data(), g_answer.size());
        *answerLength = static_cast<DWORD>(g_answer.size());
    } else {
        // The reader-session calls pass no length and get exactly two bytes, so a successful
        // script for them needs at least two.
        std::memcpy(answer, g_answer.data(), 2);
    }
    return 0;
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) void FakePinPadScript(LONG result, const BYTE* answer, DWORD length)
{
    g_result = result;
    g_answer.assign(answer, answer + length);
}

__attribute__((visibility("default"))) DWORD FakePinPadLastBlock(BYTE* out, DWORD size)
{
    // Cuts the copy to the caller's size: a 29-byte block with a 64-byte buffer gives 29, with a
    // 10-byte buffer 10.
    DWORD n = static_cast<DWORD>(g_lastBlock.size() < size ? g_lastBlock.size() : size);
    std::memcpy(out, g_lastBlock.data(), n);
    return n;
}

// The pointer belongs to the library: it is good until the next SprSetParam or the unloading, so
// callers copy the text first.
__attribute__((visibility("default"))) const char* FakePinPadLastParam() { return g_lastParam.c_str(); }

__attribute__((visibility("default"))) int FakePinPadCalls() { return g_calls; }

__attribute__((visibility("default"))) LONG SCardSPEVerifyPin(SCARDHANDLE, const BYTE* block, DWORD blockLength,
                                                             BYTE* answer, DWORD* answerLength)
{
    g_lastBlock.assign(block, block + blockLength);
    return answerWith(answer, answerLength);
}

__attribute__((visibility("default"))) LONG SCardSPEChangePin(SCARDHANDLE, const BYTE* block, DWORD blockLength,
                                                             BYTE* answer, DWORD* answerLength)
{
    g_lastBlock.assign(block, block + blockLength);
    return answerWith(answer, answerLength);
}

__attribute__((visibility("default"))) LONG SprConnect(const BYTE* block24)
{
    g_lastParams.assign(block24, block24 + 24);
    return 0;
}

__attribute__((visibility("default"))) LONG SprSetParam(DWORD, const char* value, DWORD length)
{
    // The length bounds the text, so the value needs no terminator.
    g_lastParam.assign(value, length);
    return 0;
}

__attribute__((visibility("default"))) LONG SprReaderVerify(const BYTE*, const BYTE* command, DWORD commandLength,
                                                           BYTE* answer2)
{
    g_lastBlock.assign(command, command + commandLength);
    return answerWith(answer2, nullptr);
}

__attribute__((visibility("default"))) LONG SprReaderModify(const BYTE*, const BYTE* command, DWORD commandLength,
                                                           BYTE* answer2)
{
    g_lastBlock.assign(command, command + commandLength);
    return answerWith(answer2, nullptr);
}

__attribute__((visibility("default"))) LONG SprReaderModifyEx(const BYTE*, const BYTE*, DWORD, BYTE*)
{
    // Succeeds without a record and without counting the call, unlike SprReaderModify.
    return 0;
}
}
