// The cabinet compressor of the log collection: one cabinet file, written through the platform's
// FCI functions, with file times kept in universal time and names stored as UTF-8.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "win/cabinet.h"
#include "win/types.h"

namespace Cabinet {

/// The compressor's own error codes, after FCI's 0..8.
inline constexpr int kInvalidParameters = 1001;
inline constexpr int kFolderNotCreated = 1002;
inline constexpr int kPathTooLong = 1003;
inline constexpr int kWrongThread = 1005;
inline constexpr int kFileTooBig = 1006;
inline constexpr int kNameNotAscii = 1007;

/// The text of an operation code (FCI's or the compressor's).
std::string CabinetErrorText(int code);

/// FCI's error record and the compressor's own code and system error, which take precedence.
struct CompressorError {
    win::ERF fci{};
    int operation = 0;
    int systemError = 0;
};

class CCompress {
public:
    CCompress();
    ~CCompress();
    CCompress(const CCompress&) = delete;
    CCompress& operator=(const CCompress&) = delete;

    /// Opens the cabinet `cabinetPath` (UTF-8; folder and name split at the last "\" or "/").
    bool CreateFCIContextW(const std::string& cabinetPath, bool keepUniversalTime, bool utf8Names,
                           win::ULONG maximumSize, win::USHORT setId);
    /// Adds the file `source` under `name` (UTF-8 both).
    bool AddFileW(const std::string& source, const std::string& name, win::TCOMP compression);
    /// Flushes (when pending) and closes the cabinet; true when nothing was open or both worked.
    bool DestroyFCIContext();
    std::string LastErrorText() const;

    int instance() const { return m_instance; }
    bool keepUniversalTime() const { return m_keepUniversalTime; }
    bool utf8Names() const { return m_utf8Names; }
    /// The next name for an FCI temporary file.
    std::string nextTemporaryName();
    /// Whether the name being added holds characters above 127.
    bool nameIsUtf8 = false;

private:
    bool refuse(int operation, int systemError = 0);

    std::thread::id m_thread;
    int m_instance;
    std::string m_workFolder;
    int m_temporaryCounter = 1;
    win::CCAB m_ccab{};
    win::HFCI m_context = nullptr;
    bool m_flushPending = false;
    bool m_keepUniversalTime = true;
    bool m_utf8Names = true;
    CompressorError m_error;
};

} // namespace Cabinet
