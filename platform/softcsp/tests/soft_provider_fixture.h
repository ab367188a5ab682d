// A private machine with the software provider registered and one verification context on it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "win/capi.h"
#include "win/testing/private_machine.h"

namespace softcsp_test {

using Bytes = std::vector<unsigned char>;

class SoftProviderTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Registration has to come before the context is acquired, since acquiring looks the
        // provider up by name and type.
        for (const char* name : {win::MS_ENH_RSA_AES_PROV_A, win::MS_ENH_RSA_AES_PROV_XP_A})
            ASSERT_EQ(win::registerProvider(name, ZORSOFTCSP_PATH, win::PROV_RSA_AES), 0);
        ASSERT_EQ(win::registerProvider(win::MS_ENHANCED_PROV_A, ZORSOFTCSP_PATH, win::PROV_RSA_FULL), 0);
        ASSERT_TRUE(win::CryptAcquireContextA(&prov, nullptr, win::MS_ENH_RSA_AES_PROV_A, win::PROV_RSA_AES,
                                              win::CRYPT_VERIFYCONTEXT))
            << std::hex << win::GetLastError();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when no context may have
        // been acquired.
        if (prov) {
            EXPECT_TRUE(win::CryptReleaseContext(prov, 0));
        }
    }

    /// A session key made from raw bytes through a PLAINTEXTKEYBLOB.
    win::HCRYPTKEY importPlainKey(win::ALG_ID alg, const Bytes& key, win::HCRYPTPROV into = 0)
    {
        // The blob is an 8-byte header, a 4-byte key length and the key bytes, so a 16-byte key
        // makes 28 bytes. Importing as exportable lets plainKey read the key back.
        win::BLOBHEADER header{win::PLAINTEXTKEYBLOB, win::CUR_BLOB_VERSION, 0, alg};
        Bytes blob(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + 8);
        win::DWORD size = static_cast<win::DWORD>(key.size());
        blob.insert(blob.end(), reinterpret_cast<unsigned char*>(&size), reinterpret_cast<unsigned char*>(&size) + 4);
        blob.insert(blob.end(), key.begin(), key.end());
        win::HCRYPTKEY handle = 0;
        EXPECT_TRUE(win::CryptImportKey(into ? into : prov, blob.data(), static_cast<win::DWORD>(blob.size()), 0,
                                        win::CRYPT_EXPORTABLE, &handle))
            << std::hex << win::GetLastError();
        return handle;
    }

    /// The raw bytes of an exportable session key.
    Bytes plainKey(win::HCRYPTKEY key)
    {
        win::DWORD size = 0;
        EXPECT_TRUE(win::CryptExportKey(key, 0, win::PLAINTEXTKEYBLOB, 0, nullptr, &size));
        Bytes blob(size);
        EXPECT_TRUE(win::CryptExportKey(key, 0, win::PLAINTEXTKEYBLOB, 0, blob.data(), &size))
            << std::hex << win::GetLastError();
        // Skips the header and length, 12 bytes together; a 44-byte blob yields a 32-byte key. A
        // shorter blob returns empty, as the iterator would otherwise pass the end.
        if (blob.size() < 12)
            return {};
        return Bytes(blob.begin() + 12, blob.end());
    }

    // Queries the length first, so it works for any hash size, such as 20 bytes for SHA-1 or 32
    // for SHA-256.
    Bytes hashValue(win::HCRYPTHASH hash)
    {
        win::DWORD size = 0;
        EXPECT_TRUE(win::CryptGetHashParam(hash, win::HP_HASHVAL, nullptr, &size, 0));
        Bytes value(size);
        EXPECT_TRUE(win::CryptGetHashParam(hash, win::HP_HASHVAL, value.data(), &size, 0))
            << std::hex << win::GetLastError();
        return value;
    }

    // Zero until SetUp acquires it. importPlainKey falls back to it when no other context is
    // given.
    win::HCRYPTPROV prov = 0;
};

// Repeatable test bytes, the same for equal size and seed. The i >> 8 term keeps the sequence from
// repeating every 256 bytes: with seed 1, byte 0 is 7 and byte 256 is 8, so swapped or repeated
// blocks show up in long inputs.
inline Bytes pattern(size_t size, unsigned seed = 1)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return data;
}

} // namespace softcsp_test
