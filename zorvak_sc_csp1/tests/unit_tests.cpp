// Handle tables, container names and check digits, without the library's start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win/errors.h"
#include "win/sync.h"
#include "zorvak/csp/containers.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/csp/public_key_blob.h"

using namespace win;

namespace {

// Calls the check-digit, container-name, key-blob and handle-table functions directly and compares
// their results with tables of cases. The handle-table tests share a fixture that creates the
// tables before each test, and the handle numbers they expect depend on that fresh start. Records
// go in by copy and are reached by handle, for hashes and keys together with the owning context. A
// successful locked read keeps the table's mutex until the matching locked replace, so the two
// belong together.
TEST(CheckMod97, ExamplesAndEdges)
{
    struct Case {
        const char* text;
        DWORD length;
        int valid;
    };
    const Case cases[] = {
        {"400000000039", 12, 1},  {"400000005897", 12, 1}, {"400000005800", 12, 1}, {"5123456789053", 13, 1},
        {"400000000038", 12, 0},  {"400000000039", 13, 0}, {"000000000000", 12, 0}, {"40000000003", 11, 0},
        {"400000005898", 12, 0},  {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckMod97(c.text, c.length), c.valid) << c.text;
    EXPECT_EQ(CheckMod97(nullptr, 12), 0);
}

TEST(ContainerNames, Forms)
{
    struct Case {
        const char* name;
        bool valid;
    };
    // A suffix after the underscore is held to other rules than the main number: 200000000001
    // passes although 2000000000 leaves 68 modulo 97, not 01, while 100000000001 is refused for
    // its first digit alone. In 5123456789052 the check digits are wrong, since 51234567890 leaves
    // 53.
    const Case cases[] = {
        {"400000000039", true},
        {"600000000010", true},
        {"500000000039", false},
        {"300000000039", false},
        {"4000000000390", false},
        {"5123456789053", true},
        {"5123456789053_200000000001", true},
        {"5123456789053_x00000000001", false},
        {"5123456789053_100000000001", false},
        {"5123456789052_200000000001", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidContainerName(c.name), c.valid) << c.name;
}

TEST(ContainerNames, ReaderPaths)
{
    struct Case {
        const char* text;
        const char* name;
        const char* reader;
    };
    // The name is what follows the last backslash and the reader is the piece just before it, so
    // "a\b\c\d" gives "d" and "c". A path that ends in a backslash still splits successfully, with
    // an empty name.
    const Case cases[] = {
        {"400000000039", "400000000039", ""},
        {"\\\\.\\Reader A\\400000000039", "400000000039", "Reader A"},
        {"\\\\.\\Reader A\\", "", "Reader A"},
        {"\\400000000039", "400000000039", ""},
        {"a\\b\\c\\d", "d", "c"},
    };
    for (const Case& c : cases) {
        char name[64];
        char reader[64];
        ASSERT_TRUE(SplitContainerPath(c.text, name, sizeof name, reader, sizeof reader)) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(reader, c.reader) << c.text;
    }
    // Four bytes cannot hold twelve digits and a terminator; the split must fail instead of
    // returning a shortened name.
    char small[4];
    char reader[64];
    EXPECT_FALSE(SplitContainerPath("400000000039", small, sizeof small, reader, sizeof reader));
}

TEST(PublicKeyBlob, LayoutAndRefusedKeys)
{
    // Each byte holds its own index, so the position of a value in the blob reveals the byte
    // order.
    BYTE modulus[256];
    for (int i = 0; i < 256; ++i)
        modulus[i] = static_cast<BYTE>(i);
    const BYTE exponent[] = {0x01, 0x00, 0x01};
    BYTE blob[276] = {};
    DWORD length = sizeof blob;
    ASSERT_EQ(BuildPublicKeyBlob(AT_SIGNATURE, modulus, 128, exponent, 3, blob, &length), 0u);
    EXPECT_EQ(length, 148u);
    // The numbers are stored lowest byte first: the key length 1024 (0x400) appears as 00 04 00
    // 00, and the three exponent bytes are widened to four.
    const BYTE header[] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R', 'S', 'A', '1',
                           0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(blob, header, sizeof header), 0);
    // The modulus follows the 20-byte header in reverse: its last byte, 127, comes first, and its
    // first byte, 0, ends the blob at index 20 + 128 - 1 = 147.
    EXPECT_EQ(blob[20], 127);
    EXPECT_EQ(blob[147], 0);
    // length is the buffer size going in and the blob size coming out, so it is reset before every
    // call. Here the result is 20 + 256 = 276, exactly the buffer.
    length = sizeof blob;
    ASSERT_EQ(BuildPublicKeyBlob(AT_KEYEXCHANGE, modulus, 256, exponent, 3, blob, &length), 0u);
    EXPECT_EQ(length, 276u);
    // The key specification shows in this byte: 0x24 for the signature key above, 0xA4 for the
    // exchange key.
    EXPECT_EQ(blob[5], 0xA4);

    struct Case {
        DWORD modulusLength;
        const BYTE* exponent;
        DWORD exponentLength;
    };
    const BYTE zero[] = {0x00, 0x00};
    const BYTE wide[] = {0x01, 0x00, 0x00, 0x00, 0x01};
    // Three bad exponents, too wide, zero and empty, then two bad modulus lengths. The modulus
    // array has only 256 bytes, so 512 must be refused on the length alone, before anything is
    // read.
    for (Case c : {Case{128, wide, 5}, Case{128, zero, 2}, Case{128, exponent, 0}, Case{127, exponent, 3},
                   Case{512, exponent, 3}}) {
        length = sizeof blob;
        EXPECT_EQ(BuildPublicKeyBlob(AT_SIGNATURE, modulus, c.modulusLength, c.exponent, c.exponentLength, blob,
                                     &length),
                  NTE_BAD_KEY);
    }
}

class HandleTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* failedCall = nullptr;
        DWORD failedCode = 0;
        // A failed ASSERT in SetUp keeps the test body from running, so no test works on missing
        // tables. Zero means success.
        ASSERT_EQ(CreateHandleTables(&failedCall, &failedCode), 0);
    }
};

TEST_F(HandleTableTest, FirstHandlesAndKeyHandlesSkipOneAndTwo)
{
    ProviderRecord provider{};
    HCRYPTPROV context = 0;
    ASSERT_EQ(CryptProv_Create(&provider, &context), 0);
    // Contexts and hashes are numbered separately, each from 1, so equal numbers do not mean the
    // same record.
    EXPECT_EQ(context, 1u);
    HashRecord hash{};
    hash.owner = context;
    HCRYPTHASH hashHandle = 0;
    ASSERT_EQ(CryptHash_Create(&hash, &hashHandle), 0);
    EXPECT_EQ(hashHandle, 1u);
    KeyRecord key{context, 0, AT_SIGNATURE};
    HCRYPTKEY keyHandle = 0;
    ASSERT_EQ(CryptKey_Create(&key, &keyHandle), 0);
    // The values 1 and 2 are also those of AT_KEYEXCHANGE and AT_SIGNATURE; key handles begin
    // above them.
    EXPECT_EQ(keyHandle, 3u);
    ASSERT_EQ(CryptKey_Create(&key, &keyHandle), 0);
    EXPECT_EQ(keyHandle, 4u);
    // A fourth table fits, a fifth does not.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    DWORD number = 0;
    // Three tables exist from the fixture, so this one gets number 4. Unlike the record functions,
    // this call returns 1 for success and 0 for refusal.
    EXPECT_EQ(HndTable_CreateTable('X', mutex, 8, &number), 1);
    EXPECT_EQ(number, 4u);
    EXPECT_EQ(HndTable_CreateTable('Y', mutex, 8, &number), 0);
    EXPECT_EQ(HndTable_CreateTable('P', mutex, 8, &number), 0);
}

TEST_F(HandleTableTest, GrowthAndNoReuse)
{
    HashRecord hash{};
    // No context is created here: the owner is stored as a plain number, and later reads have to
    // give the same one.
    hash.owner = 1;
    HCRYPTHASH handles[40] = {};
    DWORD table = HndTable_FindTable('H');
    for (DWORD i = 0; i < 40; ++i) {
        hash.algId = i;
        ASSERT_EQ(CryptHash_Create(&hash, &handles[i]), 0);
        EXPECT_EQ(handles[i], i + 1);
        // 16 slots at first; the 17th record grows the array by 16.
        if (i == 15)
            EXPECT_EQ(HndTable_Capacity(table), 16u);
        if (i == 16)
            EXPECT_EQ(HndTable_Capacity(table), 32u);
    }
    // Two steps of 16 hold 32 records, so the 33rd brought a third: 48 slots for 40 records.
    EXPECT_EQ(HndTable_Capacity(table), 48u);
    for (DWORD i = 0; i < 40; ++i) {
        HashRecord read{};
        ASSERT_EQ(CryptHash_Read(handles[i], 1, &read), 0);
        EXPECT_EQ(read.algId, i);
    }
    // A freed slot is taken again, under a new handle; the old handle names nothing.
    ASSERT_EQ(CryptHash_Release(handles[0], 1), 0);
    HCRYPTHASH again = 0;
    ASSERT_EQ(CryptHash_Create(&hash, &again), 0);
    EXPECT_EQ(again, 41u);
    // Starts at a value that cannot be mistaken for the answer, so the 0 expected below must have
    // been written by the call.
    DWORD slot = 99;
    EXPECT_EQ(HndTable_FindSlot(table, static_cast<DWORD>(again), &slot), 1);
    EXPECT_EQ(slot, 0u);
    HashRecord read{};
    // A freed handle, zero and a number never given out all end in the same result.
    EXPECT_EQ(CryptHash_Read(handles[0], 1, &read), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptHash_Read(0, 1, &read), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptHash_Read(1000, 1, &read), RECORD_NOT_FOUND);
}

TEST_F(HandleTableTest, RecordsBelongToTheirContext)
{
    HashRecord hash{};
    hash.owner = 7;
    HCRYPTHASH hashHandle = 0;
    ASSERT_EQ(CryptHash_Create(&hash, &hashHandle), 0);
    HashRecord read{};
    EXPECT_EQ(CryptHash_Read(hashHandle, 8, &read), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptHash_ReadLocked(hashHandle, 8, &read), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptHash_Release(hashHandle, 8), RECORD_NOT_FOUND);
    // The refused reads left the table's mutex free.
    EXPECT_EQ(CryptHash_ReadLocked(hashHandle, 7, &read), 0);
    read.paymentData = static_cast<BYTE*>(std::malloc(4));
    read.paymentDataLength = 4;
    // Closes what the successful ReadLocked opened; a caller that got 0 from it has to come back
    // through here before the mutex is free.
    EXPECT_EQ(CryptHash_ReplaceLocked(hashHandle, &read), 0);
    EXPECT_EQ(CryptHash_Release(hashHandle, 7), 0);

    KeyRecord key{7, 0, AT_KEYEXCHANGE};
    HCRYPTKEY keyHandle = 0;
    ASSERT_EQ(CryptKey_Create(&key, &keyHandle), 0);
    KeyRecord readKey{};
    EXPECT_EQ(CryptKey_Read(keyHandle, 8, &readKey), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptKey_Release(keyHandle, 8), RECORD_NOT_FOUND);
    // The refused release changed nothing: the owner still reads the key.
    EXPECT_EQ(CryptKey_Read(keyHandle, 7, &readKey), 0);
    EXPECT_EQ(readKey.keySpec, AT_KEYEXCHANGE);
}

TEST_F(HandleTableTest, ProviderRecordFieldsAndExtendedError)
{
    ProviderRecord provider{};
    // Twelve digits and the terminating zero.
    provider.containerName = static_cast<char*>(std::malloc(13));
    std::strcpy(provider.containerName, "400000000039");
    // Any value but 0 would do; it makes the later 0 proof that the clean-up reached the stored
    // record.
    provider.extendedError = 42;
    HCRYPTPROV context = 0;
    ASSERT_EQ(CryptProv_Create(&provider, &context), 0);
    ASSERT_EQ(CryptProv_CleanExtendedError(context), 0);
    ProviderRecord read{};
    ASSERT_EQ(CryptProv_ReadLocked(context, &read), 0);
    EXPECT_EQ(read.extendedError, 0);
    EXPECT_STREQ(read.containerName, "400000000039");
    // Both fields are set in the copy first, since they started as zero and the drop would
    // otherwise show no effect.
    read.cardDataLoaded = 1;
    read.sPinProt.userKeyIndex = 1;
    // The drop clears the copy only; the copy goes back with the one write of the caller, which
    // still holds the table's mutex.
    ProviderRecord_DropCardData(&read);
    EXPECT_EQ(read.cardDataLoaded, 0u);
    EXPECT_EQ(CryptProv_ReplaceLocked(context, &read), 0);
    // Read again from the table, so the values checked are the stored ones and not those left in
    // the copy.
    ASSERT_EQ(CryptProv_Read(context, &read), 0);
    EXPECT_EQ(read.cardDataLoaded, 0u);
    EXPECT_EQ(read.sPinProt.userKeyIndex, 0u);
    EXPECT_EQ(CryptProv_Release(context), 0);
    // Once released, the handle is refused by reading, by cleaning and by a second release alike.
    EXPECT_EQ(CryptProv_Read(context, &read), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptProv_CleanExtendedError(context), RECORD_NOT_FOUND);
    EXPECT_EQ(CryptProv_Release(context), RECORD_NOT_FOUND);
}

} // namespace
