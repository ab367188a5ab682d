// What the module library's parts share: the resources of a module file and the table of
// loaded modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace win::detail {

/// The bytes of a named section of an ELF file, or nothing (no such file, not ELF, no section).
std::optional<std::vector<std::uint8_t>> readElfSection(const std::filesystem::path& file, const char* section);

struct ResourceId {
    bool isName = false;
    WORD number = 0;
    std::u16string name; // upper-case
};

struct ResourceEntry {
    ResourceId type;
    ResourceId name;
    WORD language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

/// The resources of one module file.
class ResourceTable {
public:
    /// Reads the resource section of the file; an empty table when it has none.
    static std::unique_ptr<ResourceTable> fromFile(const std::filesystem::path& file);
    /// Parses section bytes; damaged blocks are skipped.
    static std::unique_ptr<ResourceTable> fromBytes(std::vector<std::uint8_t> bytes);

    bool empty() const { return m_entries.empty(); }
    const std::vector<ResourceEntry>& entries() const { return m_entries; }

    /// Finds a resource; `language` nullopt picks neutral, then English (US), then any.
    /// On failure sets the Windows last error and returns nullptr.
    const ResourceEntry* find(const ResourceId& type, const ResourceId& name, std::optional<WORD> language) const;

private:
    std::vector<std::uint8_t> m_bytes;
    std::vector<ResourceEntry> m_entries;
};

/// A resource name or type as the API gets it (a number or a text), in either width.
ResourceId resourceId(LPCSTR ansi);
ResourceId resourceId(LPCWSTR wide);

/// The resources of a module (nullptr: the program). nullptr with ERROR_INVALID_HANDLE for a bad
/// handle. The table lives while the module stays loaded.
const ResourceTable* moduleResources(HMODULE module);

/// Resolves a file name the way GetFileVersionInfo does (a path, else the library search).
std::filesystem::path resolveFileForVersion(const std::string& utf8Name);

} // namespace win::detail
