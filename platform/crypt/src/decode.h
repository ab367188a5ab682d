// Decoders from DER into the flat Windows structures, built in an arena: one block that holds
// the structure and everything it points to.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "der.h"
#include "win/wincrypt.h"

namespace win::detail {

/// One block of memory that grows by aligned pieces up to a fixed capacity. Pointer fields
/// are set through set() so that a copy of the block can be relocated.
class Arena {
public:
    explicit Arena(std::size_t capacity);
    template <class T>
    T* alloc(std::size_t n = 1)
    {
        return static_cast<T*>(raw(sizeof(T) * n));
    }
    void* raw(std::size_t size);
    template <class T, class U>
    void set(T*& field, U* value)
    {
        field = reinterpret_cast<T*>(value);
        // only fields inside the block move with it (a root structure may live elsewhere)
        auto* at = reinterpret_cast<BYTE*>(&field);
        if (at >= m_base.get() && at < m_base.get() + m_capacity)
            m_pointers.push_back(static_cast<std::size_t>(at - m_base.get()));
    }
    /// A terminated copy of the text.
    char* text(const std::string& s);
    /// A copy of the bytes followed by two zero bytes (not counted).
    BYTE* bytes(der::Span b);
    void blob(CRYPTOAPI_BLOB& out, der::Span b);

    std::size_t used() const { return m_used; }
    BYTE* base() const { return m_base.get(); }
    /// Copies the block to `dest` (at least used() bytes) and moves every pointer field to it.
    void copyTo(BYTE* dest) const;

private:
    std::unique_ptr<BYTE[]> m_base;
    std::size_t m_capacity;
    std::size_t m_used = 0;
    std::vector<std::size_t> m_pointers;
};

/// Capacity enough for any structure decoded from `encodedSize` bytes.
std::size_t arenaCapacity(std::size_t encodedSize);

// Fill `out` from the element; all memory comes from the arena. They throw der::Error.
void decodeAlgorithm(Arena& a, const der::Tlv& t, CRYPT_ALGORITHM_IDENTIFIER& out);
void decodeBits(Arena& a, const der::Tlv& t, CRYPT_BIT_BLOB& out);
void decodePublicKeyInfo(Arena& a, const der::Tlv& t, CERT_PUBLIC_KEY_INFO& out);
void decodeCertInfo(Arena& a, der::Span encoded, CERT_INFO& out);
void decodeName(Arena& a, der::Span encoded, bool unicode, CERT_NAME_INFO& out);
void decodeSignerInfo(Arena& a, der::Span encoded, CMSG_SIGNER_INFO& out);
/// Integer content bytes reversed (least significant first).
void decodeIntegerLE(Arena& a, const der::Tlv& t, CRYPT_INTEGER_BLOB& out);

/// Value type and value bytes of a directory string element as the non-unicode decoders keep it.
DWORD rdnValueType(BYTE tag);

/// Decodes into an arena; the root structure is at arena.base(). Throws der::Error; an unknown
/// type throws Error{ERROR_FILE_NOT_FOUND}.
void decodeStruct(Arena& a, LPCSTR structType, der::Span encoded);

/// Serial number (least significant first) as text, most significant byte first.
std::string serialHex(const CRYPT_INTEGER_BLOB& serial, bool upper);
std::string hexText(der::Span bytes, bool upper, const char* separator = "");

} // namespace win::detail
