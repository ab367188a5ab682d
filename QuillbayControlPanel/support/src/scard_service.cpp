/*
 * Rebuilds the registry entry of the smart-card service from fixed values. Two binary values, the
 * security descriptor and the failure actions, are put together byte by byte with a small
 * little-endian writer, so their layout does not hang on structure padding. The registration
 * function opens or creates the service key and then its subkeys, writes values through helpers
 * that return a registry status, and reduces the statuses to the first one that is not a success.
 * Nothing is rolled back when a write fails.
 */
#include "scard_service.h"

#include <initializer_list>
#include <string>

#include "win/errors.h"
#include "win/registry.h"
#include "win/text.h"

using namespace win;

namespace quillbay {
namespace {

class Bytes {
public:
    void u8(BYTE v) { m_bytes.push_back(v); }
    // Low byte first: u16(0x8014) appends 14 80, and u32 builds on this, low word first.
    void u16(WORD v) { u8(static_cast<BYTE>(v)), u8(static_cast<BYTE>(v >> 8)); }
    void u32(DWORD v) { u16(static_cast<WORD>(v)), u16(static_cast<WORD>(v >> 16)); }
    /// S-1-5-<subauthorities>.
    void ntSid(std::initializer_list<DWORD> subAuthorities)
    {
        // A SID takes 8 bytes plus 4 for each sub-authority. {32, 544} gives 01 02, 00 00 00 00 00
        // 05, 20 00 00 00, 20 02 00 00: 16 bytes.
        u8(1);
        u8(static_cast<BYTE>(subAuthorities.size()));
        // The identifier authority is a six-byte number with its highest byte first, unlike the
        // little-endian sub-authorities after it.
        for (BYTE b : {0, 0, 0, 0, 0, 5})
            u8(b);
        for (DWORD s : subAuthorities)
            u32(s);
    }
    // Moves the buffer out, so call it once, after the last append.
    std::vector<BYTE> take() { return std::move(m_bytes); }

private:
    std::vector<BYTE> m_bytes;
};

// Sub-authorities below S-1-5. The first three stand alone; kBuiltin is followed by
// kAdministrators, giving S-1-5-32-544.
constexpr DWORD kSystem = 18, kInteractive = 4, kService = 6, kBuiltin = 32, kAdministrators = 544;

struct Ace {
    BYTE type;
    BYTE flags;
    DWORD mask;
    // Refers to the numbers without owning them, so an Ace is meant to be used up within the call
    // that spells it out.
    std::initializer_list<DWORD> sid;
};

std::vector<BYTE> acl(std::initializer_list<Ace> aces)
{
    Bytes body;
    for (const Ace& ace : aces) {
        body.u8(ace.type);
        body.u8(ace.flags);
        // The entry's own size: 4 bytes of header, 4 of mask, then the SID. One sub-authority
        // gives 20, two give 24. Windows steps from entry to entry by this number, so it must
        // match what ntSid appends.
        body.u16(static_cast<WORD>(4 + 4 + 8 + 4 * ace.sid.size()));
        body.u32(ace.mask);
        body.ntSid(ace.sid);
    }
    const std::vector<BYTE> entries = body.take();
    Bytes list;
    list.u8(2); // ACL_REVISION
    list.u8(0);
    // The list's size counts its own 8-byte header: the four-entry DACL has 8 + 20 + 24 + 20 + 20
    // = 92 bytes.
    list.u16(static_cast<WORD>(8 + entries.size()));
    list.u16(static_cast<WORD>(aces.size()));
    list.u16(0);
    std::vector<BYTE> out = list.take();
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

LONG setValue(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data)
{
    return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LONG setDword(HKEY key, const char* name, DWORD value)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

/// A text value through the wide form, so REG_EXPAND_SZ and REG_MULTI_SZ keep their UTF-16 data.
LONG setText(HKEY key, const char* name, DWORD type, std::initializer_list<const char*> texts)
{
    WString data;
    for (const char* text : texts) {
        data += utf8ToWide(text);
        data.push_back(u'\0');
    }
    // A multi-string ends with an empty string. The two privilege names of 23 characters each make
    // 24 + 24 + 1 = 49 units, 98 bytes.
    if (type == REG_MULTI_SZ)
        data.push_back(u'\0');
    return RegSetValueExW(key, utf8ToWide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(WCHAR)));
}

/// Runs the writes on the key `path` below the service key (empty: the service key), stopping
/// at the first failure.
template <typename Writes>
LONG onKey(const std::string& path, Writes writes)
{
    const std::string full = path.empty() ? std::string(kSmartCardServiceKey) : std::string(kSmartCardServiceKey) + "\\" + path;
    HKEY key = nullptr;
    // Opens the key when it exists and creates it, with missing parents, when it does not. If this
    // fails, `writes` is not run.
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = writes(key);
    RegCloseKey(key);
    return status;
}

// The elements of a braced list are evaluated left to right before this function is entered. Each
// listed write has therefore already been attempted, and only the choice of the reported code
// happens here.
LONG firstFailure(std::initializer_list<LONG> results)
{
    for (LONG r : results)
        if (r != ERROR_SUCCESS)
            return r;
    return ERROR_SUCCESS;
}

} // namespace

std::vector<BYTE> SmartCardServiceSecurity()
{
    const std::vector<BYTE> sacl = acl({{2 /*audit*/, 0xC0 /*SA FA*/, 0x000C0000, {kBuiltin, kAdministrators}}});
    const std::vector<BYTE> dacl = acl({
        {0, 0, 0x000F01FF, {kSystem}},
        {0, 0, 0x000201FF, {kBuiltin, kAdministrators}},
        {0, 0, 0x0002018D, {kInteractive}},
        {0, 0, 0x0002018D, {kService}},
    });
    Bytes sid;
    sid.ntSid({kBuiltin, kAdministrators});
    const std::vector<BYTE> admins = sid.take();

    // The fixed header is 4 bytes plus four 4-byte offsets. The parts follow at 20 (SACL), 52
    // (DACL), 144 (owner) and 160 (group), ending at 176.
    const DWORD saclAt = 20;
    const DWORD daclAt = saclAt + static_cast<DWORD>(sacl.size());
    const DWORD ownerAt = daclAt + static_cast<DWORD>(dacl.size());
    const DWORD groupAt = ownerAt + static_cast<DWORD>(admins.size());
    Bytes header;
    header.u8(1); // revision
    header.u8(0);
    header.u16(0x8014); // self-relative, SACL present, DACL present
    header.u32(ownerAt);
    header.u32(groupAt);
    header.u32(saclAt);
    header.u32(daclAt);
    std::vector<BYTE> out = header.take();
    // The order must match the offsets above. The administrators' SID is appended twice, once as
    // owner and once as group.
    for (const std::vector<BYTE>* part : {&sacl, &dacl, &admins, &admins})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

std::vector<BYTE> SmartCardServiceFailureActions()
{
    Bytes b;
    b.u32(900);    // reset period, seconds
    b.u32(0);      // no reboot message
    b.u32(0);      // no command
    b.u32(3);      // actions
    // Offset of the action array: five 4-byte fields come before it, 20 bytes. Three actions of 8
    // bytes bring the total to 44.
    b.u32(0x14);   // where they follow
    b.u32(1), b.u32(120000); // restart after 2 minutes
    b.u32(1), b.u32(300000); // restart after 5 minutes
    b.u32(0), b.u32(0);      // nothing
    return b.take();
}

DWORD WriteSmartCardServiceRegistration()
{
    const std::string trigger1Data = "c6b5235a-e413-481d-9ac8-31681b1faaf5";
    WString wide = utf8ToWide(trigger1Data);
    wide.push_back(u'\0');
    // The trigger data is stored as UTF-16 bytes with its terminator: 36 characters and the null
    // make 74 bytes.
    const std::vector<BYTE> data0(reinterpret_cast<const BYTE*>(wide.data()),
                                  reinterpret_cast<const BYTE*>(wide.data() + wide.size()));
    const LONG status = firstFailure({
        onKey("", [](HKEY k) {
            // The result is ignored on purpose of the flow: a value that is already absent must
            // not count as a failure.
            RegDeleteValueA(k, "DependOnService");
            return firstFailure({
                setDword(k, "Type", 0x20),
                setDword(k, "Start", 2),
                setDword(k, "ErrorControl", 1),
                setText(k, "ImagePath", REG_EXPAND_SZ,
                        {"%SystemRoot%\\system32\\svchost.exe -k LocalServiceAndNoImpersonation"}),
                setText(k, "DisplayName", REG_SZ, {"@%SystemRoot%\\System32\\SCardSvr.dll,-1"}),
                setText(k, "Description", REG_SZ, {"@%SystemRoot%\\System32\\SCardSvr.dll,-5"}),
                setText(k, "Group", REG_SZ, {"SmartCardGroup"}),
                setText(k, "ObjectName", REG_SZ, {"NT AUTHORITY\\LocalService"}),
                setDword(k, "ServiceSidType", 1),
                setText(k, "RequiredPrivileges", REG_MULTI_SZ, {"SeCreateGlobalPrivilege", "SeChangeNotifyPrivilege"}),
                setValue(k, "FailureActions", REG_BINARY, SmartCardServiceFailureActions()),
            });
        }),
        onKey("Parameters", [](HKEY k) {
            return firstFailure({
                setText(k, "ServiceDll", REG_EXPAND_SZ, {"%SystemRoot%\\System32\\SCardSvr.dll"}),
                setText(k, "ServiceMain", REG_SZ, {"CalaisMain"}),
                setDword(k, "ServiceDllUnloadOnStop", 1),
            });
        }),
        onKey("Security", [](HKEY k) { return setValue(k, "Security", REG_BINARY, SmartCardServiceSecurity()); }),
        onKey("TriggerInfo", [](HKEY) { return LONG(ERROR_SUCCESS); }),
        onKey("TriggerInfo\\0", [](HKEY k) {
            return firstFailure({setDword(k, "Type", 1), setDword(k, "Action", 1),
                                 setText(k, "GUID", REG_SZ, {"{50DD5230-BA8A-11D1-BF5D-0000F805F530}"})});
        }),
        onKey("TriggerInfo\\1", [&](HKEY k) {
            return firstFailure({setDword(k, "Type", 6), setDword(k, "Action", 1),
                                 setText(k, "GUID", REG_SZ, {"{BC90D167-9470-4139-A9BA-BE0BBBF5B74D}"}),
                                 setValue(k, "Data0", REG_BINARY, data0), setDword(k, "DataType0", 2)});
        }),
    });
    return static_cast<DWORD>(status);
}

} // namespace quillbay
