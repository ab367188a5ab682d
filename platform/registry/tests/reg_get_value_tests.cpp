// RegGetValue: type restrictions, string termination, expansion and the buffer contract.
#include <cstdlib>

#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace win::testing {
namespace {

// Stores one value for each of several registry types under a single key and checks what
// RegGetValue returns for them under different flags. SetUp writes the values, get() reads one
// back in two calls, and a table compares code, type and bytes. The second test calls the function
// directly, because it needs buffers that are too short or prefilled, which get() does not offer.
// The expansion rows also depend on the environment variable that SetUp sets and TearDown removes.
class RegGetValueTest : public MachineTest {
protected:
    void SetUp() override
    {
        create(m_key, HKEY_CURRENT_USER, u"Software\\Zorvak\\Get");
        ASSERT_EQ(setW(m_key, u"Sz", REG_SZ, sz(u"text")), ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"Open", REG_SZ, bytes(u"open")), ERROR_SUCCESS); // no terminator
        ASSERT_EQ(setW(m_key, u"Dword", REG_DWORD, dword(42)), ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"Qword", REG_QWORD, qword(1ull << 40)), ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"Bin", REG_BINARY, std::string("\x01\x02", 2)), ERROR_SUCCESS);
        // Three units with no terminator at all. The table expects five back, so the read has to
        // close the last string and then the list.
        ASSERT_EQ(setW(m_key, u"Multi", REG_MULTI_SZ, bytes(std::u16string_view(u"a\0b", 3))), ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"Expand", REG_EXPAND_SZ, sz(u"%ZORVAK_TEST_DIR%\\logs %UNSET_ZORVAK_VAR%")),
                  ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"BigEndian", REG_DWORD_BIG_ENDIAN, dword(1)), ERROR_SUCCESS);
        // Set after the value is stored, so an expanded text can only come from the read.
        setenv("ZORVAK_TEST_DIR", "C:\\Zorvak", 1);
    }
    void TearDown() override { unsetenv("ZORVAK_TEST_DIR"); }

    /// Reads with the flags; returns the code and fills type and data.
    LONG get(const char16_t* name, DWORD flags, DWORD& type, std::string& out)
    {
        DWORD need = 0;
        type = 0;
        // With a null buffer this only asks for the size. For "Open" that is 10 bytes: 8 stored
        // plus 2 for the added terminator. A refused type or missing value ends here, leaving out
        // untouched.
        LONG rc = RegGetValueW(m_key, nullptr, name, flags, &type, nullptr, &need);
        if (rc != ERROR_SUCCESS)
            return rc;
        out.assign(need, '\0');
        rc = RegGetValueW(m_key, nullptr, name, flags, &type, out.data(), &need);
        // Trims to the size the second call reports, so a larger first estimate leaves no trailing
        // zeros in the comparison.
        out.resize(need);
        return rc;
    }

    Key m_key;
};

TEST_F(RegGetValueTest, TypeRestrictionsAndTermination)
{
    struct Case {
        const char16_t* name;
        DWORD flags;
        LONG rc;
        DWORD type;
        std::string data;
    };
    // "Expand" read as REG_SZ is expanded and reports REG_SZ, while RRF_NOEXPAND keeps both the
    // raw text and its type. An unset variable stays as written. Flags that name no type, or
    // REG_EXPAND_SZ without RRF_NOEXPAND, are invalid parameters rather than unsupported types.
    const Case cases[] = {
        {u"Sz", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, sz(u"text")},
        {u"Open", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, sz(u"open")},
        {u"Multi", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ, bytes(std::u16string_view(u"a\0b\0\0", 5))},
        {u"Dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, dword(42)},
        {u"Dword", RRF_RT_REG_DWORD | RRF_RT_REG_SZ, ERROR_SUCCESS, REG_DWORD, dword(42)},
        {u"Qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, qword(1ull << 40)},
        {u"Bin", RRF_RT_ANY, ERROR_SUCCESS, REG_BINARY, std::string("\x01\x02", 2)},
        {u"BigEndian", RRF_RT_ANY, ERROR_SUCCESS, REG_DWORD_BIG_ENDIAN, dword(1)},
        {u"Expand", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, sz(u"C:\\Zorvak\\logs %UNSET_ZORVAK_VAR%")},
        {u"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
         sz(u"%ZORVAK_TEST_DIR%\\logs %UNSET_ZORVAK_VAR%")},
        {u"Sz", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"Dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"Bin", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"BigEndian", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_EXPAND_SZ,
         sz(u"%ZORVAK_TEST_DIR%\\logs %UNSET_ZORVAK_VAR%")},
        {u"Missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, {}},
        {u"Sz", 0, ERROR_INVALID_PARAMETER, 0, {}},
        {u"Expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.name) + " flags " + std::to_string(c.flags));
        DWORD type = 0;
        std::string out;
        ASSERT_EQ(get(c.name, c.flags, type, out), c.rc);
        // Failing rows carry only placeholders for type and data, so just the code is compared.
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(out, c.data);
        }
    }
}

TEST_F(RegGetValueTest, BufferContractZeroOnFailureSubKeysAndAnsi)
{
    // Three units are 6 bytes, too few even for the 8 stored ones.
    WCHAR small[3];
    DWORD need = sizeof small;
    EXPECT_EQ(RegGetValueW(m_key, nullptr, u"Open", RRF_RT_REG_SZ, nullptr, small, &need), ERROR_MORE_DATA);
    EXPECT_EQ(need, 10u) << "the size counts the terminator that is added";

    // Starts with all bits set, so a zero afterwards can only have been written by the failing
    // call.
    DWORD value = 0xFFFFFFFF;
    need = sizeof value;
    EXPECT_EQ(RegGetValueW(m_key, nullptr, u"Sz", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &value, &need),
              ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(value, 0u);
    value = 0xFFFFFFFF;
    need = sizeof value;
    EXPECT_EQ(RegGetValueW(m_key, nullptr, u"Missing", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &value, &need),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value, 0u);

    need = sizeof value;
    // Reads through a sub-key path instead of an open key, and finds "Dword" under another case.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Get", u"DWORD", RRF_RT_DWORD, nullptr, &value,
                           &need),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Nope", u"Dword", RRF_RT_DWORD, nullptr, &value,
                           &need),
              ERROR_FILE_NOT_FOUND);

    char ansi[8];
    need = sizeof ansi;
    DWORD type = 0;
    ASSERT_EQ(RegGetValueA(m_key, nullptr, "open", RRF_RT_REG_SZ, &type, ansi, &need), ERROR_SUCCESS);
    // One byte per character plus the terminator gives 5, where the wide form of the same value
    // needs 10.
    EXPECT_EQ(std::string(ansi, need), std::string("open\0", 5));
}

} // namespace
} // namespace win::testing
