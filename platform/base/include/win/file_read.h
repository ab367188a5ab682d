// Reading host files without exceptions: whole files, and pieces of files of any size. Every
// failure is the Windows error code that CreateFile or ReadFile would give:
//   ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND   the file or a folder of its path is missing
//   ERROR_ACCESS_DENIED                          a folder, or no right to read the file
//   ERROR_HANDLE_EOF                             a piece asked beyond the end of the file
//   ERROR_NOT_ENOUGH_MEMORY, ERROR_READ_FAULT    memory, or the read itself failed
// (the C++ streams throw on such files, e.g. reading a folder; these functions never throw).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

/// The Windows error code of an errno value met on `path` (ERROR_GEN_FAILURE for an unknown one).
DWORD fileErrorOf(int error, const std::filesystem::path& path);

/// Reads the whole file. ERROR_SUCCESS or an error code (above); `out` is emptied on failure.
DWORD readWholeFile(const std::filesystem::path& file, std::vector<BYTE>& out);
DWORD readWholeFile(const std::filesystem::path& file, std::string& out);

/// A file opened for reading in pieces (for files too large to hold in memory).
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    /// Opens the file (a folder gives ERROR_ACCESS_DENIED). ERROR_SUCCESS or an error code.
    DWORD open(const std::filesystem::path& file);
    /// The size at opening.
    std::uint64_t size() const { return m_size; }
    /// Reads exactly `count` bytes at `offset`.
    DWORD readAt(std::uint64_t offset, void* buffer, std::size_t count) const;
    /// Reads `length` bytes from `offset` in chunks of at most 1 MiB, handing each to `sink` in
    /// order; a sink that answers false ends the reading with ERROR_OPERATION_ABORTED.
    DWORD readRange(std::uint64_t offset, std::uint64_t length,
                    const std::function<bool(const BYTE* data, std::size_t size)>& sink) const;

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

} // namespace win
