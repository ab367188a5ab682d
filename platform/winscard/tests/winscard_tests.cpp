// The Windows shape over a scripted service: sizes, allocation, wide forms, widths and codes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_backend.h"
#include "win/testing/private_machine.h"
#include "win/testing/scard_faults.h"
#include "win/winscard.h"

using namespace win;
using win::scard::testing::ScriptedBackend;
using win::scard::testing::ScriptedReader;

namespace {

// Twelve bytes; the size checks below compare against this length.
const std::vector<BYTE> kAtr = {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};

// Puts the scripted service behind the SCard functions for the length of one test. The service is
// declared before the scope that refers to it, so it is built first and destroyed last; swapping
// the two members would break that.
class WinScardTest : public win::testing::MachineTest {
protected:
    WinScardTest() : m_scope(service)
    {
        // One reader holds a card and has counter 3, the other is empty with counter 0 and has a
        // non-ASCII name. Names are in UTF-8 on this side, so the accented letter takes the two
        // bytes C3 A9.
        service.readers = {ScriptedReader{"Plain Reader 00 00", true, kAtr, 3},
                           ScriptedReader{"Caf\xC3\xA9 Reader 01 00", false, {}, 0}};
    }

    // Helpers that return a value must use EXPECT: the ASSERT macros return without a value and
    // compile only in void functions. On failure the caller goes on with a context of 0.
    SCARDCONTEXT establish()
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    SCARDHANDLE connectFirst(SCARDCONTEXT context)
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectA(context, "Plain Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
                  SCARD_S_SUCCESS);
        return card;
    }

    ScriptedBackend service;

private:
    win::scard::ScopedBackend m_scope;
};

// The length is passed because the text contains NULs, at which a plain conversion would stop. It
// adds up as 18 + 1 for the first name, 17 + 1 for the second, where the accented letter is one
// byte, and 1 for the closing NUL: 38.
const std::string kAnsiList = std::string("Plain Reader 00 00\0Caf\xE9 Reader 01 00\0\0", 38);

TEST_F(WinScardTest, ListReadersFollowsTheSizeRules)
{
    SCARDCONTEXT context = establish();
    DWORD size = 0;
    // A null buffer asks only for the size, counted with all the NULs.
    ASSERT_EQ(SCardListReadersA(context, nullptr, nullptr, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, kAnsiList.size());

    // One byte short, 37 instead of 38, and filled with 'x' so that any write would show.
    std::vector<char> small(size - 1, 'x');
    DWORD smallSize = size - 1;
    // The result is a signed LONG; the cast lets a code with its top bit set compare as unsigned.
    EXPECT_EQ(static_cast<DWORD>(SCardListReadersA(context, nullptr, small.data(), &smallSize)),
              SCARD_E_INSUFFICIENT_BUFFER);
    // The failed call still reports the size needed.
    EXPECT_EQ(smallSize, size);
    EXPECT_EQ(small[0], 'x') << "nothing is written into a buffer that is too small";

    std::vector<char> exact(size);
    DWORD exactSize = size;
    ASSERT_EQ(SCardListReadersA(context, nullptr, exact.data(), &exactSize), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(exact.data(), exactSize), kAnsiList) << "names are given in Windows-1252";

    char* allocated = nullptr;
    DWORD autoSize = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the buffer argument is really the address of a pointer, hence the
    // cast. The call stores its own block there and replaces the size with the true length; the
    // caller gives the block back through SCardFreeMemory.
    ASSERT_EQ(SCardListReadersA(context, nullptr, reinterpret_cast<LPSTR>(&allocated), &autoSize), SCARD_S_SUCCESS);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, autoSize), kAnsiList);
    EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS);

    EXPECT_EQ(static_cast<DWORD>(SCardListReadersA(context, nullptr, nullptr, nullptr)), SCARD_E_INVALID_PARAMETER);
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, ListReadersWideGivesUtf16Names)
{
    SCARDCONTEXT context = establish();
    WCHAR* allocated = nullptr;
    DWORD size = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&allocated), &size), SCARD_S_SUCCESS);
    // The size counts characters, not bytes. The accented letter is one UTF-16 unit, so the total
    // is 38 as in the ANSI form.
    EXPECT_EQ(WString(allocated, size), WString(u"Plain Reader 00 00\0Caf\u00E9 Reader 01 00\0\0", 38));
    SCardFreeMemory(context, allocated);
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, ListReadersGroupsAndContexts)
{
    DWORD size = 0;
    // Without a context the call makes one of its own and releases it.
    ASSERT_EQ(SCardListReadersA(0, SCARD_ALL_READERS_A, nullptr, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, kAnsiList.size());
    // The scripted service tracks its one context by a flag, so a context left open by the call
    // above would give 0 here.
    EXPECT_EQ(service.isValidContext(ScriptedBackend::kContext), static_cast<win::scard::NativeResult>(0x80100003));

    EXPECT_EQ(SCardListReadersW(0, SCARD_DEFAULT_READERS_W, nullptr, &size), SCARD_S_SUCCESS);
    // The written \0 and the literal's own terminator together end the group list. An unknown
    // group gives no readers although the service has two.
    EXPECT_EQ(static_cast<DWORD>(SCardListReadersA(0, "Other$Group\0", nullptr, &size)),
              SCARD_E_NO_READERS_AVAILABLE);

    // With an empty list the service itself answers 0x8010002E, so this covers the other way to
    // the same code.
    service.readers.clear();
    EXPECT_EQ(static_cast<DWORD>(SCardListReadersA(0, nullptr, nullptr, &size)), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(WinScardTest, ResultCodesKeepTheirThirtyTwoBits)
{
    struct Case {
        win::scard::NativeResult native;
        DWORD expected;
    };
    // A service code may arrive as a positive 64-bit number or sign-extended, as
    // 0xFFFFFFFF80100069, and either form must give the 32-bit code. 0x1234567890 fits neither:
    // cutting it to 32 bits would yield 0x34567890, a made-up code, so the unknown error is
    // expected.
    const Case cases[] = {
        {0x8010000A, SCARD_E_TIMEOUT},                                          // the service's 64-bit value
        {static_cast<win::scard::NativeResult>(static_cast<LONG>(0x80100069)), SCARD_W_REMOVED_CARD}, // sign-extended
        {0x8010002E, SCARD_E_NO_READERS_AVAILABLE},
        {121, 121},                                                             // a Windows system error
        {0x1234567890ll, SCARD_F_UNKNOWN_ERROR},                                // no 32-bit meaning
    };
    SCARDCONTEXT context = establish();
    for (const auto& c : cases) {
        // Replaces the entry of the previous round; the reader has a card, so without it connect
        // would succeed.
        service.fail["connect"] = c.native;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(static_cast<DWORD>(
                      SCardConnectA(context, "Plain Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol)),
                  c.expected)
            << std::hex << c.native;
    }
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, GetStatusChangeConvertsReaderStates)
{
    SCARDCONTEXT context = establish();
    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = "Plain Reader 00 00";
    states[0].dwCurrentState = SCARD_STATE_UNAWARE;
    // An arbitrary pointer that must come back unchanged after the states have been converted both
    // ways.
    states[0].pvUserData = &states[1];
    states[1].szReader = "Caf\xE9 Reader 01 00";
    // The second reader's event is 0x10 with counter 0, equal to this current state, so it comes
    // back without the changed bit. The first reader, with current state 0, is what makes the call
    // succeed.
    states[1].dwCurrentState = SCARD_STATE_EMPTY;
    ASSERT_EQ(SCardGetStatusChangeA(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    // INFINITE must reach the service as the full 32-bit value.
    EXPECT_EQ(service.lastTimeout, 0xFFFFFFFFu);
    ASSERT_EQ(service.lastStates.size(), 2u);
    EXPECT_EQ(service.lastStates[1].reader, "Caf\xC3\xA9 Reader 01 00") << "the service sees UTF-8 names";
    // Counter 3 in the high word, present 0x20 and changed 0x02: 0x30022.
    EXPECT_EQ(states[0].dwEventState, (3u << 16) | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[0].cbAtr, kAtr.size());
    EXPECT_EQ(0, std::memcmp(states[0].rgbAtr, kAtr.data(), kAtr.size()));
    EXPECT_EQ(states[0].pvUserData, &states[1]);
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_EMPTY);
    EXPECT_EQ(states[1].cbAtr, 0u);

    // Nothing changed: a time-out, with the states still filled in.
    states[0].dwCurrentState = states[0].dwEventState & ~SCARD_STATE_CHANGED;
    // Cleared so that the check below proves the time-out wrote the state again.
    states[0].dwEventState = 0;
    // Both current states now match the service, 0x30020 and 0x10, so it reports no change.
    EXPECT_EQ(static_cast<DWORD>(SCardGetStatusChangeA(context, 10, states, 2)), SCARD_E_TIMEOUT);
    EXPECT_EQ(states[0].dwEventState, (3u << 16) | SCARD_STATE_PRESENT);

    SCARD_READERSTATEW wide[1] = {};
    wide[0].szReader = u"Caf\u00E9 Reader 01 00";
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, wide, 1), SCARD_S_SUCCESS);
    // The current state is 0, so even an empty reader counts as changed: 0x10 | 0x02.
    EXPECT_EQ(wide[0].dwEventState, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);

    SCARD_READERSTATEA unknown[1] = {};
    unknown[0].szReader = "No Such Reader";
    // For a name it does not know the scripted service returns 0 and sets the unknown bit. The
    // error code is therefore made above the service.
    EXPECT_EQ(static_cast<DWORD>(SCardGetStatusChangeA(context, 0, unknown, 1)), SCARD_E_UNKNOWN_READER);
    // An entry marked to be ignored must not fail the call, even when its name is unknown.
    unknown[0].dwCurrentState = SCARD_STATE_IGNORE;
    EXPECT_EQ(SCardGetStatusChangeA(context, 0, unknown, 1), SCARD_S_SUCCESS);

    // The plug-and-play pseudo reader: an out-of-date reader count is answered at once.
    SCARD_READERSTATEW pnp[1] = {};
    pnp[0].szReader = SCARD_PNP_NOTIFICATION_W;
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, pnp, 1), SCARD_S_SUCCESS);
    // Had the caller's INFINITE been passed on, this would hold 0xFFFFFFFF.
    EXPECT_EQ(service.lastTimeout, 0u);
    // The high word holds the reader count, two here: 0x20002. The zeroed current state stands for
    // a count of 0, which is why the entry counts as changed.
    EXPECT_EQ(pnp[0].dwEventState, (2u << 16) | SCARD_STATE_CHANGED);
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, StatusGivesWindowsStatesProtocolsAndSizes)
{
    struct Case {
        std::uint64_t native;
        DWORD expected;
    };
    // The service sets several bits at once while Windows gives a single value, so each row
    // expects the most advanced state: present with powered and negotiable becomes negotiable.
    const Case states[] = {
        {win::scard::kNativeAbsent, SCARD_ABSENT},
        {win::scard::kNativePresent, SCARD_PRESENT},
        {win::scard::kNativePresent | win::scard::kNativeSwallowed, SCARD_SWALLOWED},
        {win::scard::kNativePresent | win::scard::kNativePowered, SCARD_POWERED},
        {win::scard::kNativePresent | win::scard::kNativePowered | win::scard::kNativeNegotiable, SCARD_NEGOTIABLE},
        {win::scard::kNativePresent | win::scard::kNativePowered | win::scard::kNativeSpecific, SCARD_SPECIFIC},
        {win::scard::kNativeUnknown, SCARD_UNKNOWN},
    };
    SCARDCONTEXT context = establish();
    SCARDHANDLE card = connectFirst(context);
    // No protocol is in use during the table. With one, the negotiable row would come out as
    // specific, as the check after the loop shows.
    service.cardProtocol = 0;
    for (const auto& c : states) {
        service.cardState = c.native;
        // A value no row expects, so a state left unwritten fails the comparison. It is also the
        // only output asked for; the null pointers must be accepted.
        DWORD state = 99;
        ASSERT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
        EXPECT_EQ(state, c.expected) << c.native;
    }

    // With a protocol in use a powered card is in the specific mode.
    service.cardState = win::scard::kNativePresent | win::scard::kNativePowered | win::scard::kNativeNegotiable;
    service.cardProtocol = 2;
    DWORD specific = 0;
    ASSERT_EQ(SCardStatusA(card, nullptr, nullptr, &specific, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(specific, SCARD_SPECIFIC);

    // The service has its own number for the raw protocol, which must come back as the Windows
    // one.
    service.cardProtocol = win::scard::kNativeProtocolRaw;
    DWORD protocol = 0;
    DWORD nameSize = 0;
    BYTE atr[36];
    DWORD atrSize = sizeof(atr);
    // The name is only measured, through a null buffer with size 0, while the ATR is copied in the
    // same call. The name size is 18 + 2 = 20, both closing NULs included.
    ASSERT_EQ(SCardStatusW(card, nullptr, &nameSize, nullptr, &protocol, atr, &atrSize), SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_RAW);
    EXPECT_EQ(nameSize, std::string("Plain Reader 00 00").size() + 2);
    EXPECT_EQ(std::vector<BYTE>(atr, atr + atrSize), kAtr);

    BYTE shortAtr[4];
    DWORD shortSize = sizeof(shortAtr);
    // Four bytes cannot take the 12-byte ATR; the size must still come back as 12.
    EXPECT_EQ(static_cast<DWORD>(SCardStatusA(card, nullptr, nullptr, nullptr, nullptr, shortAtr, &shortSize)),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortSize, kAtr.size());

    WCHAR* names = nullptr;
    DWORD namesSize = SCARD_AUTOALLOCATE;
    BYTE* allocatedAtr = nullptr;
    DWORD allocatedAtrSize = SCARD_AUTOALLOCATE;
    // Name and ATR are allocated separately, each behind its own pointer, so each needs its own
    // SCardFreeMemory. The name size is in characters and the ATR size in bytes.
    ASSERT_EQ(SCardStatusW(card, reinterpret_cast<LPWSTR>(&names), &namesSize, nullptr, nullptr,
                           reinterpret_cast<LPBYTE>(&allocatedAtr), &allocatedAtrSize),
              SCARD_S_SUCCESS);
    EXPECT_EQ(WString(names, namesSize), WString(u"Plain Reader 00 00\0\0", 20));
    EXPECT_EQ(std::vector<BYTE>(allocatedAtr, allocatedAtr + allocatedAtrSize), kAtr);
    SCardFreeMemory(context, names);
    SCardFreeMemory(context, allocatedAtr);
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, ConnectAndTransmitUseTheServiceProtocolNumbers)
{
    SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(SCardConnectW(context, u"Plain Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_RAW,
                            &card, &active),
              SCARD_S_SUCCESS);
    // T0 keeps its number 1, while raw is turned into the service's own value.
    EXPECT_EQ(service.lastProtocols, 1u | win::scard::kNativeProtocolRaw);
    // The scripted service answers with its cardProtocol, 2, whatever was asked, so T1 comes back
    // although T0 and raw were requested.
    EXPECT_EQ(active, SCARD_PROTOCOL_T1);

    const BYTE select[] = {0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF};
    // Room for 256 data bytes and the two status bytes.
    BYTE answer[258];
    DWORD answerSize = sizeof(answer);
    service.response = {0x61, 0x10};
    // Starts zeroed, so the protocol found in it after the call was written by the call.
    SCARD_IO_REQUEST receivePci{};
    ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, select, sizeof(select), &receivePci, answer, &answerSize),
              SCARD_S_SUCCESS);
    EXPECT_EQ(service.lastTransmitProtocol, 2u);
    EXPECT_EQ(service.lastReceiveCapacity, sizeof(answer));
    EXPECT_EQ(answerSize, 2u);
    EXPECT_EQ(answer[0], 0x61);
    EXPECT_EQ(receivePci.dwProtocol, SCARD_PROTOCOL_T1);
    // Two 4-byte DWORDs. Fields as wide as a 64-bit unsigned long would make 16 and break the
    // Windows layout.
    EXPECT_EQ(sizeof(SCARD_IO_REQUEST), 8u);
    EXPECT_EQ(SCARD_PCI_T0->cbPciLength, 8u);

    // answerSize still holds 2 from the previous call, so this one offers just two bytes of room.
    // That is enough for the two-byte response; a longer one would need the size set again.
    ASSERT_EQ(SCardTransmit(card, SCARD_PCI_RAW, select, sizeof(select), nullptr, answer, &answerSize),
              SCARD_S_SUCCESS);
    EXPECT_EQ(service.lastTransmitProtocol, win::scard::kNativeProtocolRaw);

    EXPECT_EQ(static_cast<DWORD>(SCardTransmit(card, nullptr, select, sizeof(select), nullptr, answer, &answerSize)),
              SCARD_E_INVALID_PARAMETER);
    service.fail["transmit"] = 0x80100069;
    EXPECT_EQ(static_cast<DWORD>(SCardTransmit(card, SCARD_PCI_T0, select, sizeof(select), nullptr, answer, &answerSize)),
              SCARD_W_REMOVED_CARD);
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, ControlCodesAndReaderFaults)
{
    // 3400 is 0xD48, added to the base 0x42000000; likewise the escape code ends in 0xDAC, which
    // is 3500.
    EXPECT_EQ(SCARD_CTL_CODE(3400), 0x42000D48u);
    EXPECT_EQ(CM_IOCTL_GET_FEATURE_REQUEST, 0x42000D48u);
    EXPECT_EQ(IOCTL_CCID_ESCAPE, 0x42000DACu);

    SCARDCONTEXT context = establish();
    SCARDHANDLE card = connectFirst(context);
    // Two entries of six bytes: a tag, the length 4 and a four-byte control code. The second tag,
    // 07, therefore stands at index 6.
    service.controlAnswer = {0x06, 0x04, 0x42, 0x33, 0x00, 0x06, 0x07, 0x04, 0x42, 0x33, 0x00, 0x07};
    BYTE out[512];
    DWORD returned = 0;
    ASSERT_EQ(SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof(out), &returned),
              SCARD_S_SUCCESS);
    EXPECT_EQ(service.lastControlCode, 0x42000D48u);
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(out[6], 0x07);

    struct Case {
        win::scard::NativeResult native;
        DWORD expected;
    };
    // Driver errors such as 121 pass through as plain Windows numbers, while the service's
    // unsupported-feature code is turned into the Windows system error.
    const Case faults[] = {
        {121, 121},                               // semaphore time-out of a Windows reader driver
        {1117, 1117},                             // I/O device error
        {0x80100002, SCARD_E_CANCELLED},
        {0x8010001F, ERROR_NOT_SUPPORTED},        // the service's "unsupported feature"
    };
    for (const auto& f : faults) {
        service.fail["control"] = f.native;
        // The length is given as 5 because the data contains NULs. The scripted service ignores
        // the input, so only the result code matters here.
        EXPECT_EQ(static_cast<DWORD>(SCardControl(card, IOCTL_CCID_ESCAPE, "\x08\0\0\0\0", 5, out, sizeof(out), &returned)),
                  f.expected);
    }
    SCardReleaseContext(context);
}

TEST_F(WinScardTest, GetAttribSizesAndWideNames)
{
    SCARDCONTEXT context = establish();
    SCARDHANDLE card = connectFirst(context);
    service.attributes[SCARD_ATTR_ATR_STRING] = kAtr;
    // Six bytes of UTF-8 with the closing NUL. Only the ANSI id is scripted; the request for the
    // wide id below has to be answered from this entry.
    service.attributes[SCARD_ATTR_DEVICE_FRIENDLY_NAME_A] = {'C', 'a', 'f', 0xC3, 0xA9, 0};

    DWORD size = 0;
    ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, nullptr, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, kAtr.size());
    BYTE small[2];
    DWORD smallSize = sizeof(small);
    EXPECT_EQ(static_cast<DWORD>(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, small, &smallSize)),
              SCARD_E_INSUFFICIENT_BUFFER);

    BYTE* wide = nullptr;
    DWORD wideSize = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, reinterpret_cast<LPBYTE>(&wide), &wideSize),
              SCARD_S_SUCCESS);
    // Attribute sizes are in bytes: four letters and the NUL make five 2-byte units, 10 bytes.
    ASSERT_EQ(wideSize, 5 * sizeof(WCHAR));
    // Four units, leaving the closing NUL out of the comparison.
    WString name(reinterpret_cast<const WCHAR*>(wide), 4);
    EXPECT_EQ(name, u"Caf\u00E9");
    SCardFreeMemory(context, wide);

    BYTE ansi[16];
    DWORD ansiSize = sizeof(ansi);
    ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, ansi, &ansiSize), SCARD_S_SUCCESS);
    // In Windows-1252 the accented letter shrinks from two bytes to one, so six bytes become five.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ansi), ansiSize), std::string("Caf\xE9\0", 5));

    // This id is not in the scripted attributes, so the service answers 0x8010001F.
    EXPECT_EQ(static_cast<DWORD>(SCardGetAttrib(card, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, ansi, &ansiSize)),
              ERROR_NOT_SUPPORTED);
    SCardReleaseContext(context);
}

TEST(WinScardFaults, InjectedFaultsAnswerBeforeTheService)
{
    // Declared before the faults, which refer to it, so that it outlives them.
    ScriptedBackend service;
    service.readers = {ScriptedReader{"Plain Reader 00 00", true, kAtr, 0}};
    win::scard::testing::ScopedFaults faults(service);
    using win::scard::testing::Call;
    // The third argument is how many calls fail and the fourth limits the fault to one control
    // code. With -1, as for Status below, the fault stays until clear().
    faults.fail(Call::Control, 1117, 1, IOCTL_CCID_ESCAPE);
    faults.fail(Call::Status, 0x80100069, -1);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, "Plain Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
              SCARD_S_SUCCESS);
    BYTE out[16];
    DWORD returned = 0;
    const BYTE beep[] = {0x08, 0, 0, 0, 0};
    // Must not use up the single fault, which waits for the escape code.
    EXPECT_EQ(SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof(out), &returned),
              SCARD_S_SUCCESS)
        << "another control code is not touched";
    EXPECT_EQ(SCardControl(card, IOCTL_CCID_ESCAPE, beep, sizeof(beep), out, sizeof(out), &returned), 1117);
    EXPECT_EQ(SCardControl(card, IOCTL_CCID_ESCAPE, beep, sizeof(beep), out, sizeof(out), &returned), SCARD_S_SUCCESS)
        << "the fault was for one call";
    // Counts each control call: the one with the other code, the failed one and the one that went
    // through.
    EXPECT_EQ(faults.calls(Call::Control), 3);
    // Two calls in a row show that the fault set with -1 is not used up by the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(static_cast<DWORD>(SCardStatusA(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
                  SCARD_W_REMOVED_CARD);
    }
    faults.clear();
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    SCardReleaseContext(context);
}

} // namespace
