/*
 * Finds the version resource of a file and lets callers query its values in wide or narrow text.
 * The size call and the fill call look the resource up separately, so a caller asks for the size,
 * allocates, then fills. Queries need nothing but the filled block: a backslash path is followed
 * down its nested nodes, and the answer points into the block itself. Node positions are read from
 * the wide half for both kinds of query, so converted text has to keep the place of the original.
 */
#include "win/version.h"

#include <cstring>

#include "module_internal.h"
#include "win/errors.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// A block from GetFileVersionInfo holds the version resource as it is, and, when the buffer has
// room, behind it (at the next 4-byte boundary) a copy in which every text value is in
// Windows-1252 for VerQueryValueA. Two bytes of padding after the root's key mark that copy.
constexpr std::size_t kMarkerOffset = 38;
// The root's header takes 6 bytes and its key, 15 characters and a terminator, 32 more: 6 + 32 =
// 38. The value starts at 40, which leaves bytes 38 and 39 free.
constexpr BYTE kMarker[2] = {'A', '1'};

// Rounds up to a multiple of 4: 37 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t v)
{
    return (v + 3) & ~std::size_t{3};
}

// Puts the low byte first and reads bytewise, so p needs no alignment.
WORD rd16(const BYTE* p)
{
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// One decoded node. Its offsets count from the block's start, so they hold in the narrow copy too
// once the copy's own start is added.
struct Node {
    std::size_t offset = 0;     // from the block's start
    WORD length = 0;
    // As stored: characters for text, bytes for binary data.
    WORD valueLength = 0;
    WORD type = 0;
    WString key;
    std::size_t valueOffset = 0;
    std::size_t valueBytes = 0;
    // May lie past the node's end when there are no children, so loops compare it with the end
    // first.
    std::size_t childrenOffset = 0;
};

// Decodes the node at offset, refusing one whose header, key or value leaves the node or the
// limit. After false, the node may be half filled.
bool readNode(const BYTE* block, std::size_t offset, std::size_t limit, Node& node)
{
    if (offset + 6 > limit)
        return false;
    node.offset = offset;
    node.length = rd16(block + offset);
    node.valueLength = rd16(block + offset + 2);
    node.type = rd16(block + offset + 4);
    // A length below 6 could not even cover the header, and a length of 0 would keep the sibling
    // loops on the same spot forever.
    if (node.length < 6 || offset + node.length > limit)
        return false;
    std::size_t end = offset + node.length;
    std::size_t p = offset + 6;
    node.key.clear();
    while (true) {
        if (p + 2 > end)
            return false;
        WCHAR c = rd16(block + p);
        p += 2;
        if (!c)
            break;
        node.key.push_back(c);
    }
    p = align4(p);
    node.valueOffset = p;
    // A text length of 5 means 10 bytes; a binary length of 5 means 5.
    node.valueBytes = node.type == 1 ? std::size_t{node.valueLength} * 2 : node.valueLength;
    // Padding can carry p past the end of a node without a value, which is allowed. With a value,
    // p > end is tested first because end - p would wrap around.
    if (node.valueBytes > 0 && (p > end || node.valueBytes > end - p))
        return false;
    node.childrenOffset = align4(p + node.valueBytes);
    return true;
}

/// Finds the node a sub-block path names.
bool findNode(const BYTE* block, const WString& path, Node& node)
{
    if (!block)
        return false;
    // No block size is passed in, so the root's own length serves as the limit.
    if (!readNode(block, 0, rd16(block), node))
        return false;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t next = path.find(u'\\', at);
        if (next == WString::npos)
            next = path.size();
        WString part = path.substr(at, next - at);
        at = next + 1;
        // Empty parts are skipped, so a lone backslash names the root and a leading one changes
        // nothing.
        if (part.empty())
            continue;
        std::size_t end = node.offset + node.length;
        std::size_t child = node.childrenOffset;
        bool found = false;
        Node c;
        // The first child that matches wins; an unreadable child ends the search at this level.
        while (child + 6 <= end && readNode(block, child, end, c)) {
            if (equalsNoCase(WStringView(c.key), WStringView(part))) {
                found = true;
                break;
            }
            child = align4(child + c.length);
        }
        if (!found)
            return false;
        node = c;
    }
    return true;
}

/// Writes the Windows-1252 copy behind the block.
void writeAnsiCopy(BYTE* data, std::size_t rawSize)
{
    BYTE* copy = data + align4(rawSize);
    std::memcpy(copy, data, rawSize);
    // Walk every node and convert the text values in the copy.
    std::vector<std::size_t> pending{0};
    // Nodes are read from the wide original, since the copy's text is being overwritten meanwhile.
    while (!pending.empty()) {
        std::size_t offset = pending.back();
        pending.pop_back();
        Node n;
        if (!readNode(data, offset, rawSize, n))
            continue;
        if (n.type == 1 && n.valueBytes >= 2) {
            WString text;
            for (std::size_t i = 0; i + 1 < n.valueBytes; i += 2) {
                WCHAR c = rd16(data + n.valueOffset + i);
                if (!c)
                    break;
                text.push_back(c);
            }
            std::string ansi = wideToAnsi(text);
            // Zeroing first removes the rest of the wide text, and copying at most valueBytes - 1
            // keeps a terminator. "1.00" with its terminator takes 10 bytes wide and becomes 4
            // letters and 6 zeros.
            std::memset(copy + n.valueOffset, 0, n.valueBytes);
            std::memcpy(copy + n.valueOffset, ansi.data(), std::min(ansi.size(), n.valueBytes - 1));
        }
        std::size_t end = n.offset + n.length;
        for (std::size_t child = n.childrenOffset; child + 6 <= end;) {
            Node c;
            if (!readNode(data, child, end, c))
                break;
            pending.push_back(child);
            child = align4(child + c.length);
        }
    }
}

/// The version resource of a file, or nullptr with the last error set.
const detail::ResourceEntry* versionResource(const std::string& utf8Name, std::unique_ptr<detail::ResourceTable>& table)
{
    if (utf8Name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    fs::path file = detail::resolveFileForVersion(utf8Name);
    if (file.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The table is handed to the caller, who keeps it while reading the entry found in it.
    table = detail::ResourceTable::fromFile(file);
    detail::ResourceId type;
    type.number = 16;
    detail::ResourceId name;
    name.number = 1;
    const detail::ResourceEntry* e = table->find(type, name, std::nullopt);
    // The size is tested first so that the two length bytes exist. A declared length beyond the
    // data is refused because callers copy that many bytes.
    if (e && (e->size < 40 || rd16(e->data) > e->size)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return e;
}

DWORD versionSize(const std::string& utf8Name, LPDWORD handle)
{
    if (handle)
        *handle = 0;
    std::unique_ptr<detail::ResourceTable> table;
    const detail::ResourceEntry* e = versionResource(utf8Name, table);
    if (!e)
        return 0;
    std::size_t raw = rd16(e->data);
    // Room for both halves: a raw length of 702 gives 704 + 702 = 1406.
    return static_cast<DWORD>(align4(raw) + raw);
}

// A smaller buffer gets as much of the wide block as fits, and the call still succeeds.
BOOL versionInfo(const std::string& utf8Name, DWORD size, LPVOID data)
{
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_ptr<detail::ResourceTable> table;
    const detail::ResourceEntry* e = versionResource(utf8Name, table);
    if (!e)
        return FALSE;
    std::size_t raw = rd16(e->data);
    auto* out = static_cast<BYTE*>(data);
    std::memcpy(out, e->data, std::min<std::size_t>(raw, size));
    if (size >= align4(raw) + raw) {
        std::memset(out + raw, 0, align4(raw) - raw);
        writeAnsiCopy(out, raw);
        Node root;
        // Set after the copy was made, and just when the root has the expected key and its value
        // leaves bytes 38 and 39 unused.
        if (readNode(out, 0, raw, root) && root.key == u"VS_VERSION_INFO" && root.valueOffset >= kMarkerOffset + 2)
            std::memcpy(out + kMarkerOffset, kMarker, 2);
    }
    return TRUE;
}

} // namespace

// A null name becomes an empty one, which the lookup answers with ERROR_INVALID_PARAMETER.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle)
{
    return versionSize(fileName ? ansiToUtf8(fileName) : std::string(), handle);
}

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle)
{
    return versionSize(fileName ? wideToUtf8(WStringView(fileName, wideLength(fileName))) : std::string(), handle);
}

// The handle is ignored.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data)
{
    return versionInfo(fileName ? ansiToUtf8(fileName) : std::string(), size, data);
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data)
{
    return versionInfo(fileName ? wideToUtf8(WStringView(fileName, wideLength(fileName))) : std::string(), size, data);
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length)
{
    if (!block || !subBlock || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* data = static_cast<const BYTE*>(block);
    Node node;
    if (!findNode(data, WString(subBlock, wideLength(subBlock)), node)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *buffer = const_cast<BYTE*>(data + node.valueOffset);
    if (length)
        *length = node.valueLength;
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length)
{
    if (!block || !subBlock || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* data = static_cast<const BYTE*>(block);
    Node node;
    if (!findNode(data, ansiToWide(subBlock), node)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Binary values and the root need no conversion, so they are answered from the wide half
    // without the marker.
    if (node.type != 1 || node.offset == 0) {
        *buffer = const_cast<BYTE*>(data + node.valueOffset);
        if (length)
            *length = node.valueLength;
        return TRUE;
    }
    if (std::memcmp(data + kMarkerOffset, kMarker, 2) != 0) {
        // A block too small for the ANSI copy (not from GetFileVersionInfoSize's size).
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const char* text = reinterpret_cast<const char*>(data + align4(rd16(data)) + node.valueOffset);
    *buffer = const_cast<char*>(text);
    // Counts the converted bytes and the terminator: "1.00" gives 5.
    if (length)
        *length = node.valueLength == 0 ? 0 : static_cast<UINT>(std::strlen(text) + 1);
    return TRUE;
}

} // namespace win
