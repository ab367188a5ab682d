// The 32/64-bit views, the non-elevated machine, VirtualStore and HKEY_CLASSES_ROOT.
#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace win::testing {
namespace {

// Below HKEY_CURRENT_USER, the place where redirected writes to HKLM\Software\Zorvak land. Reading
// it directly shows the user's copy alone, without the merge that a read through
// HKEY_LOCAL_MACHINE makes.
constexpr const char16_t* kVirtualZorvak = u"Software\\Classes\\VirtualStore\\MACHINE\\Software\\Zorvak";

// The tests prepare the machine's hive while writes to it succeed, then replace the machine facts
// to act as another kind of process. One test process can so play both sides, and a test goes back
// to asAdmin() where it wants to see the machine's hive alone.
class LayoutTest : public MachineTest {
protected:
    // The facts are elevated first, then virtualization. Without virtualization a write to the
    // machine's hive is refused; with it, a write below Software goes to the user's VirtualStore.
    void asUser(bool virtualization) { setMachineFacts(MachineFacts{false, virtualization}); }
    void asAdmin() { setMachineFacts(MachineFacts{true, false}); }
};

TEST_F(LayoutTest, The32BitViewSeesSoftwareThroughWow6432Node)
{
    // Both keys are made with the same path and differ only in the view flag. The values 32 and 64
    // then tell which of the two keys a later read has reached.
    Key k32, k64;
    create(k32, HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_WOW64_32KEY);
    ASSERT_EQ(setW(k32, u"Bits", REG_DWORD, dword(32)), ERROR_SUCCESS);
    create(k64, HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_WOW64_64KEY);
    ASSERT_EQ(setW(k64, u"Bits", REG_DWORD, dword(64)), ERROR_SUCCESS);

    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vendor", u"Bits"), dword(32));
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Vendor", u"Bits"), dword(64)) << "native is the 64-bit view";
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\vendor", u"Bits", KEY_WOW64_32KEY), dword(32));
    // Redirecting this path a second time would look for Software\Wow6432Node\Wow6432Node\Vendor
    // and find nothing.
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vendor", u"Bits", KEY_WOW64_32KEY), dword(32))
        << "an explicit Wow6432Node is not doubled";

    // A 32-bit handle of Software lists the 32-bit keys; children opened through it stay there.
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ | KEY_WOW64_32KEY, software.put()),
              ERROR_SUCCESS);
    // No view flag is given here, so the 32 can only come from the view that the parent handle was
    // opened with.
    EXPECT_EQ(readPath(software, u"Vendor", u"Bits"), dword(32));
    // The size is read as well as written by the call: on entry it must hold the room in the
    // buffer, 4 bytes for a DWORD.
    DWORD value = 0, need = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", u"Bits", RRF_RT_DWORD | RRF_SUBKEY_WOW6432KEY,
                           nullptr, &value, &need),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 32u);

    // HKCU is shared by both views.
    Key user32;
    create(user32, HKEY_CURRENT_USER, u"Software\\Vendor", KEY_WOW64_32KEY);
    ASSERT_EQ(setW(user32, u"Shared", REG_DWORD, dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Vendor", u"Shared"), dword(1));
    // If the view applied to HKCU too, the value written above would have made this key.
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Wow6432Node\\Vendor"));

    // The view flag picks which of the two Vendor keys goes. The 64-bit one must survive, which
    // the last check proves.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_WOW64_32KEY));
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_WOW64_64KEY));
}

TEST_F(LayoutTest, WithoutElevationTheMachineIsReadOnly)
{
    Key setup;
    create(setup, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN");
    ASSERT_EQ(setW(setup, u"LogLevel", REG_DWORD, dword(2)), ERROR_SUCCESS);
    // Closed before the rights are dropped, so that the calls below work only with what a process
    // without elevation can open.
    setup.reset();

    asUser(false);
    Key k;
    // Only KEY_READ is asked for, but the key does not exist yet, and making it is itself a write.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\New", 0, nullptr, 0, KEY_READ, nullptr,
                              k.put(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", 0, KEY_ALL_ACCESS, k.put()),
              ERROR_ACCESS_DENIED);
    // For a key that exists, creating amounts to opening, so it must be refused for the access
    // asked just as the open above is.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_ACCESS_DENIED);
    // The predefined handle needs no open call that could refuse the access, so the write itself
    // has to be refused.
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, data(dword(1)), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN"), ERROR_ACCESS_DENIED);

    // This also shows that the two refused deletions left the key and its value in place.
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"LogLevel"), dword(2)) << "reading works";
    Key user;
    create(user, HKEY_CURRENT_USER, u"Software\\Zorvak");
    EXPECT_EQ(setW(user, u"ok", REG_DWORD, dword(1)), ERROR_SUCCESS);

    asAdmin();
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\New"));
}

TEST_F(LayoutTest, VirtualizationRedirectsMachineSoftwareWritesAndMergesReads)
{
    {
        // The block ends the life of these handles before the process turns into a user.
        Key machine;
        create(machine, HKEY_LOCAL_MACHINE, u"Software\\Zorvak");
        ASSERT_EQ(setW(machine, u"Shared", REG_SZ, sz(u"machine")), ERROR_SUCCESS);
        ASSERT_EQ(setW(machine, u"MachineOnly", REG_DWORD, dword(1)), ERROR_SUCCESS);
        Key sub;
        create(sub, machine, u"FromMachine");
    }
    asUser(true);
    Key k;
    // The same request for KEY_ALL_ACCESS is denied when virtualization is off; here it must
    // succeed, although the machine's key stays read-only.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(readW(k, u"Shared"), sz(u"machine")) << "the machine's values show through";
    ASSERT_EQ(setW(k, u"Shared", REG_SZ, sz(u"user")), ERROR_SUCCESS);
    ASSERT_EQ(setW(k, u"UserOnly", REG_DWORD, dword(2)), ERROR_SUCCESS);
    Key created;
    create(created, k, u"FromUser");

    EXPECT_EQ(readW(k, u"Shared"), sz(u"user")) << "the VirtualStore copy wins";
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", u"UserOnly"), dword(2));
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, kVirtualZorvak, u"Shared"), sz(u"user"));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, (WString(kVirtualZorvak) + u"\\FromUser").c_str()));

    // Enumeration merges both copies without doubles.
    DWORD values = 0, subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Shared is in both copies and counts once, with MachineOnly and UserOnly: 3, where adding up
    // the copies would give 4. The sub-keys are FromMachine and FromUser.
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(subKeys, 2u);
    WCHAR name[32];
    DWORD count = 32;
    ASSERT_EQ(RegEnumKeyExW(k, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(WString(name, count), u"FromMachine");
    // The call replaced the count with the length of the name it returned, so the room of 32
    // characters is set again before each call.
    count = 32;
    ASSERT_EQ(RegEnumKeyExW(k, 1, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(WString(name, count), u"FromUser");
    count = 32;
    EXPECT_EQ(RegEnumKeyExW(k, 2, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // What only the machine holds cannot be deleted from the user's side.
    EXPECT_EQ(RegDeleteValueW(k, u"MachineOnly"), ERROR_ACCESS_DENIED);
    // The key is visible through the merge, so the answer is a refusal and not that the key is
    // missing.
    EXPECT_EQ(RegDeleteKeyW(k, u"FromMachine"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(k, u"FromUser"), ERROR_SUCCESS);
    // Shared exists in both copies, and only the user's is deleted; the machine's value beneath it
    // comes back into view.
    EXPECT_EQ(RegDeleteValueW(k, u"Shared"), ERROR_SUCCESS);
    EXPECT_EQ(readW(k, u"Shared"), sz(u"machine")) << "the machine's value shows again";

    // Outside HKLM\Software nothing is virtualized.
    Key system;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\Zorvak", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              system.put(), nullptr),
              ERROR_ACCESS_DENIED);

    asAdmin();
    // UserOnly was never deleted and still lies in the VirtualStore, so both reads show that
    // elevation turns the merge off.
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", u"Shared"), sz(u"machine"));
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", u"UserOnly"), "<missing>")
        << "an elevated process sees the machine only";
}

// The probe the client module runs: write a dummy value under HKLM, look for it in the
// VirtualStore, delete it in both places.
TEST_F(LayoutTest, VirtualizationProbeFindsItsDummyValueInTheVirtualStore)
{
    // For each kind of process: whether creating the key and setting the value succeed, and
    // whether the value then turns up in the user's VirtualStore.
    struct Case {
        MachineFacts facts;
        bool writes;
        bool inVirtualStore;
    };
    // The order matters: the elevated case makes the machine's key, which stays for the later
    // ones, as only the value is removed. The last case thus meets an existing key and must still
    // be refused.
    const Case cases[] = {{{true, false}, true, false}, {{false, true}, true, true}, {{false, false}, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("elevated ") + (c.facts.elevated ? "1" : "0") + " virtualization " +
                     (c.facts.virtualization ? "1" : "0"));
        setMachineFacts(c.facts);
        Key k;
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, k.put(), nullptr);
        // The size is in bytes and includes the terminating null: 14 characters and 1 make 15.
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExA(k, "____dummyParam", 0, REG_SZ, reinterpret_cast<const BYTE*>("____dummyValue"), 15);
        EXPECT_EQ(rc == ERROR_SUCCESS, c.writes);
        Key store;
        // The VirtualStore key outlives the case that made it, so opening it proves nothing by
        // itself; the value has to be there as well.
        bool found = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Classes\\VirtualStore\\MACHINE\\Software\\Zorvak", 0,
                                   KEY_ALL_ACCESS, store.put()) == ERROR_SUCCESS &&
                     RegQueryValueExA(store, "____dummyParam", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        EXPECT_EQ(found, c.inVirtualStore);
        if (found) {
            EXPECT_EQ(RegDeleteValueA(store, "____dummyParam"), ERROR_SUCCESS);
        }
        // In the virtualized case the value is already gone through the other handle, so the
        // result of this deletion is not checked.
        if (k.get())
            RegDeleteValueA(k, "____dummyParam");
        asAdmin();
        // readPath gives different texts for a missing value and a missing key, so the expected
        // one is chosen by whether the key exists.
        EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", u"____dummyParam"),
                  keyExists(HKEY_LOCAL_MACHINE, u"Software\\Zorvak") ? "<missing>" : "<no key>");
    }
}

TEST_F(LayoutTest, ClassesRootMergesTheUsersClassesOverTheMachines)
{
    Key root;
    // A null sub-key opens the merged root itself, before anything has been written below
    // Software\Classes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_ALL_ACCESS, root.put()), ERROR_SUCCESS);
    EXPECT_EQ(setW(root, u"RootValue", REG_DWORD, dword(1)), ERROR_SUCCESS) << "the root exists on a new machine";
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Classes", u"RootValue"), dword(1));

    Key ext;
    create(ext, HKEY_CLASSES_ROOT, u".zor");
    // A null name addresses the key's default value.
    ASSERT_EQ(setW(ext, nullptr, REG_SZ, sz(u"Zorvak.File")), ERROR_SUCCESS);
    ASSERT_EQ(setW(ext, u"Content Type", REG_SZ, sz(u"application/x-zor")), ERROR_SUCCESS);
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.zor", nullptr), sz(u"Zorvak.File"))
        << "an elevated process writes the machine's classes";

    Key user;
    create(user, HKEY_CURRENT_USER, u"Software\\Classes\\.zor");
    ASSERT_EQ(setW(user, nullptr, REG_SZ, sz(u"User.File")), ERROR_SUCCESS);
    EXPECT_EQ(readPath(HKEY_CLASSES_ROOT, u".zor", nullptr), sz(u"User.File"));
    // The merge works value by value: the user's .zor key has only a default value, so Content
    // Type still comes from the machine's key.
    EXPECT_EQ(readPath(HKEY_CLASSES_ROOT, u".zor", u"Content Type"), sz(u"application/x-zor"));

    // Virtualization is off, so the new class reaches the user's hive by the rule of
    // HKEY_CLASSES_ROOT itself and not through the VirtualStore.
    asUser(false);
    Key fresh;
    create(fresh, HKEY_CLASSES_ROOT, u".new");
    ASSERT_EQ(setW(fresh, nullptr, REG_SZ, sz(u"New.File")), ERROR_SUCCESS);
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"Software\\Classes\\.new", nullptr), sz(u"New.File"))
        << "a user's new classes go to the user's hive";
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.new"));
}

} // namespace
} // namespace win::testing
