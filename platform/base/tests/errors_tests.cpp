/*
 * Checks the error layer: the last error each thread keeps, the message texts with their sizes,
 * and the mapping of Win32 codes onto HRESULT values.
 */
#include <thread>

#include <gtest/gtest.h>

#include "win/errors.h"

using namespace win;

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value other than ERROR_SUCCESS (0), so the check below fails if the thread never
    // stored what it read.
    DWORD seen = 1;
    std::thread other([&] {
        seen = GetLastError();
        SetLastError(ERROR_MORE_DATA);
    });
    other.join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FormatMessage, KnownCodesAndSizes)
{
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MORE_DATA, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), "More data is available.\r\n");

    char* allocated = nullptr;
    // With the allocate flag the buffer argument is really the address of a pointer, hence the
    // cast; the caller frees the text with LocalFree.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, NTE_BAD_KEYSET, 0,
                       reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, n), "Keyset does not exist\r\n");
    LocalFree(allocated);

    // The message has 25 characters with its line end, so four bytes cannot hold it.
    char tiny[4];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MORE_DATA, 0, tiny, sizeof tiny, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(systemMessage(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))), "Access is denied.");
}

TEST(Hresult, FromWin32)
{
    // Success has to stay zero instead of gaining the failure bits.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}
