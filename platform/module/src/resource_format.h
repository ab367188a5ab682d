// The compiled form of a module's resources, as the resource compiler (tools/zorvak_rc.cpp)
// writes it into the section "zorvak_rsrc" and the module library reads it back.
//
// The section holds one or more blocks, each starting on an 8-byte boundary (zero bytes may lie
// between them). All numbers are little-endian.
//   block:  u32 magic "ZRSC", u32 format (1), u32 block size (multiple of 8), u32 entry count,
//           then the entries, then names and data
//   entry:  u32 type, u32 name, u16 language, u16 0, u32 data offset, u32 data size, u32 0
//           (type and name: a number below 0x10000, or with the top bit set the offset of a
//           name: u16 length and the upper-cased UTF-16 characters)
//   Offsets count from the start of the block.
#pragma once

#include <cstdint>

namespace win::resource_format {

inline constexpr const char* kSectionName = "zorvak_rsrc";
inline constexpr std::uint32_t kMagic = 0x4353525A; // "ZRSC"
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::uint32_t kHeaderSize = 16;
inline constexpr std::uint32_t kEntrySize = 24;
inline constexpr std::uint32_t kNameFlag = 0x80000000u;
inline constexpr std::uint32_t kAlignment = 8;

} // namespace win::resource_format
