/*
 * Pulls a named section out of an ELF file, turns its bytes into a flat list of resource entries
 * and searches that list by type, name and language. Data runs from readElfSection through
 * ResourceTable::fromFile to fromBytes, which keeps the bytes in the table, because the entries
 * hold pointers into them. Lookups go through find, which hands out pointers into the entry list,
 * so a result is good only while its table lives. The resourceId functions turn API arguments into
 * keys in the same form as the stored ones: a 16-bit number or an upper-case name.
 */
#include <cstring>
#include <fstream>

#include "module_internal.h"
#include "resource_format.h"
#include "win/errors.h"
#include "win/text.h"

namespace win::detail {

namespace fs = std::filesystem;
namespace rf = resource_format;

namespace {

// A short read sets the stream's fail state, so this returns false when the file ends inside T.
// The stream then stays failed, which is why callers give up at the first false.
template <typename T>
bool readAt(std::ifstream& in, std::uint64_t offset, T& out)
{
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&out), sizeof(T));
    return static_cast<bool>(in);
}

// Joins single bytes, so p needs no alignment: 5A 52 53 43 gives 0x4353525A, the block magic.
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The ELF structures we read, in their 64- and 32-bit forms (little-endian hosts only).
struct Elf64Header {
    // The structs are filled straight from the file, so the order and width of their members must
    // stay as the ELF layout has them.
    unsigned char ident[16];
    std::uint16_t type, machine;
    std::uint32_t version;
    std::uint64_t entry, phoff, shoff;
    std::uint32_t flags;
    std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf64Section {
    std::uint32_t name, type;
    std::uint64_t flags, addr, offset, size;
    std::uint32_t link, info;
    std::uint64_t addralign, entsize;
};
struct Elf32Header {
    unsigned char ident[16];
    std::uint16_t type, machine;
    std::uint32_t version, entry, phoff, shoff, flags;
    std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
// Members that findSection uses have the same names as in the 64-bit form, so one template serves
// both.
struct Elf32Section {
    std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

constexpr std::uint32_t kSectionNoBits = 8;
// Upper bound (256 MiB) on what a size field in the file can make us allocate.
constexpr std::uint64_t kMaxSection = 256u * 1024u * 1024u;

// Goes from the ELF header to the section that holds the section names, loads those names, then
// walks the section headers until one name matches.
template <typename Header, typename Section>
std::optional<std::vector<std::uint8_t>> findSection(std::ifstream& in, std::uint64_t fileSize, const char* wanted)
{
    Header h{};
    // readAt must stay first, since the later tests look at the fields it fills. A header entry
    // may be larger than Section: the walk steps by shentsize but reads sizeof(Section).
    if (!readAt(in, 0, h) || h.shoff == 0 || h.shentsize < sizeof(Section) || h.shnum == 0 ||
        h.shstrndx >= h.shnum)
        return std::nullopt;
    // Subtracting from fileSize after the first test avoids a sum that could wrap around.
    if (h.shoff > fileSize || static_cast<std::uint64_t>(h.shnum) * h.shentsize > fileSize - h.shoff)
        return std::nullopt;
    Section names{};
    if (!readAt(in, h.shoff + static_cast<std::uint64_t>(h.shstrndx) * h.shentsize, names))
        return std::nullopt;
    if (names.offset > fileSize || names.size > fileSize - names.offset || names.size > kMaxSection)
        return std::nullopt;
    std::vector<char> strings(names.size);
    in.seekg(static_cast<std::streamoff>(names.offset));
    in.read(strings.data(), static_cast<std::streamsize>(strings.size()));
    if (!in)
        return std::nullopt;
    std::size_t wantedLen = std::strlen(wanted);
    for (std::uint16_t i = 0; i < h.shnum; ++i) {
        Section s{};
        if (!readAt(in, h.shoff + static_cast<std::uint64_t>(i) * h.shentsize, s))
            return std::nullopt;
        // The rest of the name table must hold the wanted name and its ending zero. For the 11
        // characters of "zorvak_rsrc", 12 remaining bytes are enough and 11 are not.
        if (s.name >= strings.size() || strings.size() - s.name <= wantedLen)
            continue;
        // Compares the ending zero too, so a longer name that merely starts with the wanted one
        // does not match.
        if (std::memcmp(strings.data() + s.name, wanted, wantedLen + 1) != 0)
            continue;
        // The first section with the right name decides: if it has no bytes in the file or does
        // not fit, the search ends with nothing.
        if (s.type == kSectionNoBits || s.offset > fileSize || s.size > fileSize - s.offset || s.size > kMaxSection)
            return std::nullopt;
        std::vector<std::uint8_t> bytes(s.size);
        in.seekg(static_cast<std::streamoff>(s.offset));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!in)
            return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

// A number and a name never match. Names are compared unit by unit, so both sides must already be
// upper-case.
bool sameId(const ResourceId& a, const ResourceId& b)
{
    return a.isName == b.isName && (a.isName ? a.name == b.name : a.number == b.number);
}

} // namespace

std::optional<std::vector<std::uint8_t>> readElfSection(const fs::path& file, const char* section)
{
    std::error_code ec;
    std::uint64_t size = fs::file_size(file, ec);
    // The 32-bit header is the smaller one; a 64-bit file too short for its own header fails later
    // in readAt.
    if (ec || size < sizeof(Elf32Header))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    unsigned char ident[16] = {};
    in.read(reinterpret_cast<char*>(ident), sizeof(ident));
    if (!in || std::memcmp(ident, "\x7F" "ELF", 4) != 0 || ident[5] != 1 /* little-endian */)
        return std::nullopt;
    // Byte 4 of the identification gives the class, 2 for 64-bit and 1 for 32-bit. findSection
    // seeks back to offset 0 itself.
    if (ident[4] == 2)
        return findSection<Elf64Header, Elf64Section>(in, size, section);
    if (ident[4] == 1)
        return findSection<Elf32Header, Elf32Section>(in, size, section);
    return std::nullopt;
}

std::unique_ptr<ResourceTable> ResourceTable::fromFile(const fs::path& file)
{
    auto bytes = readElfSection(file, rf::kSectionName);
    return fromBytes(bytes ? std::move(*bytes) : std::vector<std::uint8_t>());
}

std::unique_ptr<ResourceTable> ResourceTable::fromBytes(std::vector<std::uint8_t> bytes)
{
    auto table = std::unique_ptr<ResourceTable>(new ResourceTable());
    // The bytes must reach their final place before parsing, as entry.data will point into them.
    table->m_bytes = std::move(bytes);
    const std::uint8_t* base = table->m_bytes.data();
    const std::size_t total = table->m_bytes.size();
    // Decodes a type or name field into a fresh id. Returns false for a value that is neither a
    // 16-bit number nor a name lying wholly inside the block.
    auto readId = [&](const std::uint8_t* block, std::size_t blockSize, std::uint32_t v, ResourceId& id) {
        if (!(v & rf::kNameFlag)) {
            if (v > 0xFFFF)
                return false;
            id.number = static_cast<WORD>(v);
            return true;
        }
        std::uint32_t at = v & ~rf::kNameFlag;
        if (at > blockSize || blockSize - at < 2)
            return false;
        std::uint16_t len = le16(block + at);
        // Divides the space left instead of doubling len: in a 64-byte block a name at offset 56
        // has 6 bytes after its length, so at most 3 characters.
        if ((blockSize - at - 2) / 2 < len)
            return false;
        id.isName = true;
        for (std::uint16_t i = 0; i < len; ++i)
            id.name.push_back(static_cast<char16_t>(le16(block + at + 2 + 2 * i)));
        return true;
    };
    std::size_t pos = 0;
    while (pos + rf::kHeaderSize <= total) {
        const std::uint8_t* block = base + pos;
        if (le32(block) != rf::kMagic) {
            // Blocks start on 8-byte boundaries, so this step passes over padding without missing
            // a block.
            pos += rf::kAlignment;
            continue;
        }
        std::uint32_t size = le32(block + 8);
        std::uint32_t count = le32(block + 12);
        // Limits count by what fits: a 64-byte block has room for (64 - 16) / 24 = 2 entries.
        // After a bad header the scan moves on by 8 bytes, since size cannot be used to jump.
        if (le32(block + 4) != rf::kFormat || size < rf::kHeaderSize || size > total - pos ||
            count > (size - rf::kHeaderSize) / rf::kEntrySize) {
            pos += rf::kAlignment;
            continue;
        }
        // Entries gather here first, so one bad entry drops its whole block and leaves those of
        // other blocks in place.
        std::vector<ResourceEntry> found;
        bool good = true;
        for (std::uint32_t i = 0; i < count && good; ++i) {
            const std::uint8_t* e = block + rf::kHeaderSize + i * rf::kEntrySize;
            ResourceEntry entry;
            good = readId(block, size, le32(e), entry.type) && readId(block, size, le32(e + 4), entry.name);
            entry.language = le16(e + 8);
            std::uint32_t offset = le32(e + 12);
            std::uint32_t length = le32(e + 16);
            if (offset > size || length > size - offset)
                good = false;
            entry.data = block + offset;
            entry.size = length;
            found.push_back(std::move(entry));
        }
        if (good)
            table->m_entries.insert(table->m_entries.end(), found.begin(), found.end());
        // Rounds up to the next boundary, so a size of 100 advances by 104.
        pos += (size + rf::kAlignment - 1) / rf::kAlignment * rf::kAlignment;
    }
    return table;
}

const ResourceEntry* ResourceTable::find(const ResourceId& type, const ResourceId& name,
                                         std::optional<WORD> language) const
{
    if (m_entries.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Lets the failure path tell an unknown type from a known type without that name.
    bool typeSeen = false;
    const ResourceEntry* neutral = nullptr;
    const ResourceEntry* english = nullptr;
    const ResourceEntry* any = nullptr;
    const ResourceEntry* exact = nullptr;
    for (const auto& e : m_entries) {
        if (!sameId(e.type, type))
            continue;
        typeSeen = true;
        if (!sameId(e.name, name))
            continue;
        // Each candidate keeps its first match, so among duplicates the earlier entry wins.
        if (!any)
            any = &e;
        if (e.language == 0 && !neutral)
            neutral = &e;
        if (e.language == 0x0409 && !english)
            english = &e;
        if (language && e.language == *language && !exact)
            exact = &e;
    }
    if (!typeSeen) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!any) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // A specific language must match exactly, with no fallback. Language 0 takes the fallback
    // order below, like no language at all.
    if (language && *language != 0) {
        if (!exact)
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return exact;
    }
    return neutral ? neutral : english ? english : any;
}

ResourceId resourceId(LPCSTR ansi)
{
    ResourceId id;
    // Pointer values below 0x10000 are numbers, not addresses. A null pointer would become number
    // 0, so callers that refuse null must test before this call.
    if ((reinterpret_cast<ULONG_PTR>(ansi) >> 16) == 0) {
        id.number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(ansi));
        return id;
    }
    if (ansi[0] == '#') { // "#101" names resource 101, as on Windows
        char* end = nullptr;
        unsigned long v = std::strtoul(ansi + 1, &end, 10);
        // Text that is not a plain number up to 65535 stays a name, so "#70000" and "#12x" are
        // looked up as written.
        if (end && *end == 0 && end != ansi + 1 && v <= 0xFFFF) {
            id.number = static_cast<WORD>(v);
            return id;
        }
    }
    id.isName = true;
    id.name = toUpperNoLocale(ansiToWide(ansi));
    return id;
}

ResourceId resourceId(LPCWSTR wide)
{
    ResourceId id;
    if ((reinterpret_cast<ULONG_PTR>(wide) >> 16) == 0) {
        id.number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wide));
        return id;
    }
    WString text(wide, wideLength(wide));
    if (!text.empty() && text[0] == u'#') {
        std::string digits = wideToAnsi(WStringView(text).substr(1));
        char* end = nullptr;
        unsigned long v = std::strtoul(digits.c_str(), &end, 10);
        // A lone "#" leaves no digits and is treated as a name.
        if (!digits.empty() && end && *end == 0 && v <= 0xFFFF) {
            id.number = static_cast<WORD>(v);
            return id;
        }
    }
    id.isName = true;
    id.name = toUpperNoLocale(text);
    return id;
}

} // namespace win::detail
