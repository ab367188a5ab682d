/*
 * Builds one cabinet file through the FCI library, which does its file access, memory and
 * temporary names through the callbacks here. CreateFCIContextW opens a context, AddFileW adds
 * files to it, and DestroyFCIContext flushes the cabinet and frees the context. All three must run
 * on the thread that constructed the object. The callbacks get the object back through FCI's user
 * pointer, so it has to stay at its address while a context exists. Failures gather in m_error,
 * either from FCI or from refuse, and LastErrorText turns them into text.
 */
#include "cabinet_compress.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "win/private_files.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/env.h"

using namespace win;

namespace Cabinet {
namespace {

// Numbers the compressor objects of this process, so that two of them working in the same temp
// folder form different temporary names.
std::atomic<int> g_instances{0};

constexpr std::uint64_t kLargestFile = 2147418112; // 0x7FFF0000

CCompress* self(void* pv) { return static_cast<CCompress*>(pv); }

// The callbacks report errno, or EIO when errno is 0, because LastErrorText takes a system code of
// 0 as no system error and would drop the detail.
INT_PTR fciOpen(char* file, int flags, int mode, int* err, void*)
{
    const INT_PTR h = CabCrtOpen(file, flags, mode);
    if (h == -1)
        *err = errno ? errno : EIO;
    return h;
}

UINT fciRead(INT_PTR h, void* memory, UINT cb, int* err, void*)
{
    const UINT n = CabCrtRead(h, memory, cb);
    // A short count is normal at the end of a file, so only the -1 value counts as a failure.
    // fciWrite differs: there every short count is an error.
    if (n != cb && n == static_cast<UINT>(-1))
        *err = errno ? errno : EIO;
    return n;
}

UINT fciWrite(INT_PTR h, void* memory, UINT cb, int* err, void*)
{
    const UINT n = CabCrtWrite(h, memory, cb);
    if (n != cb)
        *err = errno ? errno : EIO;
    return n;
}

int fciClose(INT_PTR h, int* err, void*)
{
    const int r = CabCrtClose(h);
    if (r != 0)
        *err = errno ? errno : EIO;
    return r;
}

LONG fciSeek(INT_PTR h, LONG distance, int origin, int* err, void*)
{
    const LONG r = CabCrtSeek(h, distance, origin);
    if (r == -1)
        *err = errno ? errno : EIO;
    return r;
}

int fciDelete(char* file, int* err, void*)
{
    std::error_code error;
    // remove also returns false, with no error set, when the file does not exist; ENOENT then
    // stands in for the empty code.
    if (!std::filesystem::remove(hostPath(file), error)) {
        *err = error.value() ? error.value() : ENOENT;
        return -1;
    }
    return 0;
}

BOOL fciTemporaryFile(char* name, int size, void* pv)
{
    const std::string next = self(pv)->nextTemporaryName();
    // The size check leaves room for the terminating NUL; FALSE tells FCI that no temporary name
    // could be given.
    if (next.empty() || static_cast<int>(next.size()) >= size)
        return FALSE;
    std::memcpy(name, next.c_str(), next.size() + 1);
    return TRUE;
}

BOOL fciNextCabinet(PCCAB ccab, ULONG, void*)
{
    // The label uses the number before it is raised: CreateFCIContextW starts iDisk at 1, so its
    // own call writes "Disk 1" and leaves 2 for the next cabinet.
    std::snprintf(ccab->szDisk, sizeof ccab->szDisk, "Disk %d", ccab->iDisk++);
    return TRUE;
}

LONG fciStatus(UINT, ULONG, ULONG, void*) { return 0; }
int fciFilePlaced(PCCAB, char*, LONG, BOOL, void*) { return 0; }
void* fciAlloc(ULONG cb) { return CabHeapAlloc(cb); }
void fciFree(void* p) { CabHeapFree(p); }

/// DOS date and time of a moment (seconds since 1970), in universal or local time.
void dosDateTime(std::time_t when, bool universal, USHORT* date, USHORT* time)
{
    std::tm parts{};
    if (universal)
        gmtime_r(&when, &parts);
    else
        localtime_r(&when, &parts);
    *date = static_cast<USHORT>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    *time = static_cast<USHORT>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
}

// FCI calls this from within FCIAddFile to get a source file's time stamp, attributes and read
// handle. It relies on nameIsUtf8, which AddFileW sets for the current file just before.
INT_PTR fciOpenInfo(char* name, USHORT* date, USHORT* time, USHORT* attributes, int* err, void* pv)
{
    CCompress* compressor = self(pv);
    struct stat facts {};
    if (::stat(hostPath(name).c_str(), &facts) != 0) {
        *err = errno;
        return -1;
    }
    dosDateTime(facts.st_mtime, compressor->keepUniversalTime(), date, time);
    USHORT attribs = 0x20; // archive
    if (!(facts.st_mode & S_IWUSR))
        attribs |= 0x01; // read-only
    if (compressor->keepUniversalTime())
        attribs |= 0x100;
    if (compressor->nameIsUtf8)
        attribs |= 0x80;
    *attributes = attribs;
    return fciOpen(name, CRT_O_RDONLY | CRT_O_BINARY, 0, err, pv);
}

} // namespace

// Codes 0 to 8 are FCI's operation codes, and those from 1000 lie outside that range, so
// LastErrorText can look up both kinds here.
std::string CabinetErrorText(int code)
{
    switch (code) {
    case 0: return "Success";
    case 1: return "Failure opening file to be stored in cabinet";
    case 2: return "Failure reading file to be stored in cabinet";
    case 3: return "Insufficient memory in FCI";
    case 4: return "Could not create a temporary file";
    case 5: return "Unknown compression type";
    case 6: return "Could not create cabinet file";
    case 7: return "Client requested abort";
    case 8: return "Failure compressing data";
    case 1000: return "Could not load Cabinet.dll";
    case 1001: return "Invalid parameters passed to compression function. Read the documentation!";
    case 1002: return "Could not create the directory where to save the CAB file.";
    case 1003: return "The path is too long. (Max 250 Ansii characters or approx 100 Unicode characters).";
    case 1004: return "To store files with names containing Unicode characters into the CAB file you must enable UTF8 encoding!";
    case 1005: return "Cabinet.dll does not support calling the same CAB context from two different threads.";
    case 1006: return "Cabinet.dll does not support compressing files bigger than 2 GB.";
    case 1007: return "The name of the CAB file must never contain characters above ASCII 127.";
    default: return "Unknown error";
    }
}

CCompress::CCompress() : m_thread(std::this_thread::get_id()), m_instance(++g_instances)
{
    char temp[MAX_PATH] = {};
    const DWORD n = GetTempPathA(MAX_PATH, temp);
    m_workFolder = n ? std::string(temp, n) : std::string();
    // A temp folder starting with a slash is a host path and gets a slash at its end, others a
    // backslash; nextTemporaryName appends the file name directly.
    if (!m_workFolder.empty() && m_workFolder.back() != '\\' && m_workFolder.back() != '/')
        m_workFolder += m_workFolder.front() == '/' ? '/' : '\\';
    win::makeUserFolders(hostPath(m_workFolder)); // owner-only whatever the umask
}

CCompress::~CCompress()
{
    DestroyFCIContext();
}

// Returns false so that callers can record the reason and leave in one statement. LastErrorText
// prefers these fields to FCI's own.
bool CCompress::refuse(int operation, int systemError)
{
    m_error.operation = operation;
    m_error.systemError = systemError;
    return false;
}

// Instance 1 starts with CabTmp_01_00. The counter rises with every try, so names already on disk
// are skipped, and an empty result after the range is used up makes fciTemporaryFile fail.
std::string CCompress::nextTemporaryName()
{
    for (;;) {
        char name[CB_MAX_CAB_PATH + 32];
        std::snprintf(name, sizeof name, "%sCabTmp_%02X_%02X", m_workFolder.c_str(), m_instance, m_temporaryCounter++);
        std::error_code error;
        if (!std::filesystem::exists(hostPath(name), error))
            return name;
        if (m_temporaryCounter > 0xFFFF)
            return {};
    }
}

bool CCompress::CreateFCIContextW(const std::string& cabinetPath, bool keepUniversalTime, bool utf8Names,
                                  ULONG maximumSize, USHORT setId)
{
    if (std::this_thread::get_id() != m_thread)
        return refuse(kWrongThread);
    // The folder keeps its trailing separator: "C:\out\a.cab" gives "C:\out\" and "a.cab". A bare
    // file name has no folder and is refused.
    const std::size_t split = cabinetPath.find_last_of("\\/");
    const std::string folder = split == std::string::npos ? std::string() : cabinetPath.substr(0, split + 1);
    const std::string name = split == std::string::npos ? cabinetPath : cabinetPath.substr(split + 1);
    if (m_context || name.empty() || folder.empty())
        return refuse(kInvalidParameters);
    if (int error = win::makeUserFolders(hostPath(folder)); error != 0)
        return refuse(kFolderNotCreated, error);
    m_keepUniversalTime = keepUniversalTime;
    m_utf8Names = utf8Names;
    m_flushPending = true;
    if (folder.size() < 3)
        return refuse(kInvalidParameters);
    // With >= the terminating NUL still fits, which the memcpy calls below depend on since they
    // copy size + 1 bytes.
    if (folder.size() >= sizeof m_ccab.szCabPath || name.size() >= sizeof m_ccab.szCab)
        return refuse(kPathTooLong);
    if (name.size() < 3)
        return refuse(kInvalidParameters);
    for (unsigned char c : name)
        if (c >= 128)
            return refuse(kNameNotAscii);
    m_ccab = CCAB{};
    m_ccab.cb = maximumSize & 0x7FFFFFFF;
    m_ccab.cbFolderThresh = 2147483647;
    m_ccab.iCab = 1;
    m_ccab.iDisk = 1;
    m_ccab.setID = setId;
    std::memcpy(m_ccab.szCabPath, folder.c_str(), folder.size() + 1);
    std::memcpy(m_ccab.szCab, name.c_str(), name.size() + 1);
    fciNextCabinet(&m_ccab, 0, this);
    // Must precede FCICreate, which is handed the address of m_error.fci for its reports; it also
    // clears an earlier refusal that would otherwise hide FCI's errors.
    m_error = CompressorError{};
    m_context = FCICreate(&m_error.fci, fciFilePlaced, fciAlloc, fciFree, fciOpen, fciRead, fciWrite, fciClose,
                          fciSeek, fciDelete, fciTemporaryFile, &m_ccab, this);
    if (!m_context)
        m_flushPending = false;
    return m_context != nullptr;
}

bool CCompress::AddFileW(const std::string& source, const std::string& name, TCOMP compression)
{
    if (std::this_thread::get_id() != m_thread)
        return refuse(kWrongThread);
    if (!m_context)
        return false;
    m_flushPending = true;
    struct stat facts {};
    if (::stat(hostPath(source).c_str(), &facts) != 0) {
        // Filled in as FCI would for a source it cannot open, so LastErrorText gives the same kind
        // of message.
        m_error.fci.erfOper = FCIERR_OPEN_SRC;
        m_error.fci.erfType = errno;
        m_error.fci.fError = TRUE;
        return false;
    }
    // A file of exactly 2147418112 bytes still passes; the limit lies 65536 bytes below 2 GB.
    if (static_cast<std::uint64_t>(facts.st_size) > kLargestFile)
        return refuse(kFileTooBig);
    // Decided anew for each file: the name is marked as UTF-8 only if the context allows it and a
    // byte is 128 or more.
    nameIsUtf8 = false;
    for (unsigned char c : name)
        nameIsUtf8 = nameIsUtf8 || (m_utf8Names && c >= 128);
    // FCIAddFile takes non-const char pointers, hence the writable, NUL-terminated copies.
    std::vector<char> sourceText(source.begin(), source.end());
    sourceText.push_back('\0');
    std::vector<char> nameText(name.begin(), name.end());
    nameText.push_back('\0');
    return FCIAddFile(m_context, sourceText.data(), nameText.data(), FALSE, fciNextCabinet, fciStatus, fciOpenInfo,
                      compression);
}

bool CCompress::DestroyFCIContext()
{
    if (std::this_thread::get_id() != m_thread)
        return refuse(kWrongThread);
    // Without a context there is nothing to do, so a repeated call, such as the destructor's after
    // an explicit one, succeeds.
    if (!m_context)
        return true;
    bool ok = true;
    if (m_flushPending) {
        m_flushPending = false;
        ok = FCIFlushCabinet(m_context, FALSE, fciNextCabinet, fciStatus);
    }
    // FCIDestroy stands first so that the context is freed even after a failed flush; the result
    // is true only if both succeeded.
    ok = FCIDestroy(m_context) && ok;
    m_context = nullptr;
    return ok;
}

std::string CCompress::LastErrorText() const
{
    // For a missing source file, operation 1 and system code 2 give the "Failure opening file"
    // text, then a second line with "Error 2: " and the strerror text.
    const int operation = m_error.operation ? m_error.operation : m_error.fci.erfOper;
    const int system = m_error.systemError ? m_error.systemError : m_error.fci.erfType;
    if (!operation && !system && !m_error.fci.fError)
        return "Success";
    std::string text = CabinetErrorText(operation);
    if (!system)
        return text;
    const std::string message = std::strerror(system);
    return text + "\nError " + std::to_string(system) + ": "
        + (message.empty() ? std::string("Microsoft has no explanation for this error code.") : message);
}

} // namespace Cabinet
