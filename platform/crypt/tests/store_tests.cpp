// Certificate stores: persistence in the registry, sharing between processes, dispositions,
// searches, properties and the rights of machine stores.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "test_pki.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/wincrypt.h"

using namespace win;
using namespace crypttest;

namespace {

// Written into the key-provider information by the adding code and compared by the search, so a
// certificate tied to another provider is not taken for a match even when the container is the
// same.
const WCHAR* kProvider = u"Zorvak SC Cryptographic Provider 1";

// The tests tell certificates apart by the serial. Those passed through findByContainer stay below
// 0x80, so they take a single byte and also fit in a process exit code.
Cert makeLeaf(const Cert& issuer, const std::string& cn, long serial)
{
    CertSpec spec;
    spec.subject = {{"C", "BE"}, {"CN", cn}};
    spec.serial = serial;
    return issue(issuer, spec);
}

// Opens the store for reading and writing unless the extra flags say otherwise. The provider
// constant is the narrow one, matching the char name: the name goes through an untyped pointer, so
// the compiler would not notice a mismatch. The caller closes the handle.
HCERTSTORE openUser(const char* name, DWORD extra = 0)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER | extra, name);
}

// The same for the machine's store. Opening it for writing works even without elevation; the
// refusal comes with the first write, as a test below shows.
HCERTSTORE openMachine(const char* name, DWORD extra = 0)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | extra, name);
}

/// Adds the certificate in the file to the user's "MY\.Default" with key-provider information
/// naming the container, as the provider's certificate upkeep does.
int helperAdd(const char* file, const char* container)
{
    std::ifstream in(file, std::ios::binary);
    Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Writes to one physical part of the store, while findByContainer reads the logical "MY" that
    // includes it. The backslash in the name separates store and part.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_PHYSICAL_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                 u"MY\\.Default");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // The return values differ by step and become the exit code when this runs in a child process,
    // so a failed check tells which step went wrong: 2 for opening or parsing, 3 for the property,
    // 4 for the addition.
    if (!s || !c)
        return 2;
    WString name = utf8ToWide(container);
    CRYPT_KEY_PROV_INFO info{};
    // The structure only points at the string, so the string has to live until the property has
    // been set.
    info.pwszContainerName = name.data();
    info.pwszProvName = const_cast<LPWSTR>(kProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    // The property goes on the free-standing context before the addition, so certificate and
    // container reach the store in one step. Setting it on this context afterwards would not
    // change the stored copy.
    if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return 3;
    // Replacing lets the same certificate be added again with another container. The old
    // key-provider information goes with the old entry, and the test of later changes depends on
    // that.
    if (!CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return 4;
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    return 0;
}

/// Finds the certificate of the container in the user's "MY" the way the provider does: by
/// enumerating and comparing the key-provider information. Returns its serial (low byte) or -1.
int findByContainer(const char* container)
{
    HCERTSTORE s = openUser("MY", CERT_STORE_READONLY_FLAG);
    int found = -1;
    // The enumeration frees the context it is given and returns the next one, so going on with the
    // loop needs no release. At the end it returns null and nothing is left to free.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
        DWORD size = 0;
        // Fails for a certificate without key-provider information, which is simply passed over.
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            continue;
        // The buffer takes the structure and the strings it points to, so the info below is valid
        // only as long as this buffer.
        std::vector<BYTE> buf(size);
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
            continue;
        auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
        if (wideToAnsi(info->pwszProvName) == wideToAnsi(kProvider) &&
            wideToAnsi(info->pwszContainerName) == container && info->dwKeySpec == AT_KEYEXCHANGE) {
            // Serial bytes are kept least significant first, so index 0 is the low byte. It is
            // read before the context is freed.
            found = c->pCertInfo->SerialNumber.pbData[0];
            // Leaving the loop early means that the enumeration does not get this context back, so
            // it has to be freed here.
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(s, 0);
    return found;
}

// Starts this same executable again in helper mode and waits for it, so its changes to the
// registry are complete on return. The result is the exit code, or -1 if the child did not exit
// normally. The command goes through a shell, so callers put quotes around paths in the arguments.
int runHelper(const std::string& args)
{
    std::string cmd = "'" + win::testing::selfExecutable().string() + "' --helper " + args;
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Stores : public win::testing::MachineTest {};

} // namespace

TEST_F(Stores, CertificateAddedByOneProcessIsFoundByContainerInAnother)
{
    Cert ca = makeCa("Zorvak Certification Authority");
    Cert first = makeLeaf(ca, "Card A", 0x21);
    Cert second = makeLeaf(ca, "Card B", 0x22);
    auto dir = machineRootPath();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a helper opens it.
    std::ofstream(dir / "a.cer", std::ios::binary).write(reinterpret_cast<const char*>(first.der.data()), first.der.size());
    std::ofstream(dir / "b.cer", std::ios::binary).write(reinterpret_cast<const char*>(second.der.data()), second.der.size());

    // added by another process, found here
    ASSERT_EQ(0, runHelper("add '" + (dir / "a.cer").string() + "' 400000000039"));
    EXPECT_EQ(0x21, findByContainer("400000000039"));
    // The second certificate has not been added yet, so its container must not be found.
    EXPECT_EQ(-1, findByContainer("400000005897"));
    // added here, found by another process
    ASSERT_EQ(0, helperAdd((dir / "b.cer").c_str(), "400000005897"));
    // The helper returns the serial as its exit code, 0x22 here; it would be 99 if the container
    // were not found.
    EXPECT_EQ(0x22, runHelper("find 400000005897"));
    EXPECT_EQ(0x21, runHelper("find 400000000039"));
}

// A process that has read a store sees every later change of it, made by itself or by another
// process: what it read is never served once the registry changed.
TEST_F(Stores, AStoreReadBeforeSeesEachLaterChange)
{
    Cert ca = makeCa("Zorvak Certification Authority");
    Cert first = makeLeaf(ca, "Card A", 0x31);
    Cert second = makeLeaf(ca, "Card B", 0x32);
    auto dir = machineRootPath();
    const std::string a = (dir / "a.cer").string();
    const std::string b = (dir / "b.cer").string();
    std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(first.der.data()), first.der.size());
    std::ofstream(b, std::ios::binary).write(reinterpret_cast<const char*>(second.der.data()), second.der.size());
    ASSERT_EQ(0, helperAdd(a.c_str(), "400000000039"));
    // The steps build on each other and must stay in this order. The serials found for the two
    // containers go from 0x31 and none to 0x31 and 0x32, then none and 0x32, then both again, and
    // finally 0x31 and none.
    struct Case {
        const char* what;
        std::function<void()> change;
        int foundFor39; // serial found for container 400000000039 afterwards (-1: none)
        int foundFor97; // for 400000005897
    } cases[] = {
        {"another process adds a certificate", [&] { ASSERT_EQ(0, runHelper("add '" + b + "' 400000005897")); },
         0x31, 0x32},
        {"another process gives the first one another container",
         [&] { ASSERT_EQ(0, runHelper("add '" + a + "' 400000001111")); }, -1, 0x32},
        {"this process gives it its container back", [&] { ASSERT_EQ(0, helperAdd(a.c_str(), "400000000039")); },
         0x31, 0x32},
        {"another process deletes the second one",
         [&] {
             // The child starts with a copy of this process's memory, including whatever it holds
             // of the store, and must still reach the registry with its deletion.
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 HCERTSTORE s = openUser("MY");
                 PCCERT_CONTEXT c = s ? CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A,
                                                                   "Card B", nullptr)
                                      : nullptr;
                 // Leaves with _exit so that the copied test run and its exit handlers do not go
                 // on in the child. Success is reported only if the certificate was both found and
                 // deleted.
                 _exit(c && CertDeleteCertificateFromStore(c) ? 0 : 1);
             }
             int status = 0;
             // Waiting makes sure that the deletion is done before this process looks again, and
             // the status shows that the child really carried it out.
             ASSERT_EQ(waitpid(pid, &status, 0), pid);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         0x31, -1},
    };
    EXPECT_EQ(0x31, findByContainer("400000000039")); // read once before any change
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fatal assertion inside the change returns only from that function, so the two checks
        // below still run and show the state it left.
        c.change();
        EXPECT_EQ(c.foundFor39, findByContainer("400000000039"));
        EXPECT_EQ(c.foundFor97, findByContainer("400000005897"));
    }
}

TEST_F(Stores, KeptInTheRegistryUnderTheThumbprint)
{
    Cert ca = makeCa("Root");
    Cert leaf = makeLeaf(ca, "Leaf", 7);
    // The file is written inside the argument, and the returned path is a temporary that lives
    // until the call has ended, so its character pointer stays valid for the helper.
    ASSERT_EQ(0, helperAdd([&] {
                   auto p = machineRootPath() / "leaf.cer";
                   std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(leaf.der.data()), leaf.der.size());
                   return p;
               }().c_str(),
                         "400000000039"));
    PCCERT_CONTEXT c = leaf.context();
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size));
    // The name of the key is the SHA-1 hash in upper-case hexadecimal, two digits per byte with
    // leading zeros kept, so 40 digits in all.
    std::string key = "Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\";
    for (BYTE b : hash) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        key += hex;
    }
    DWORD blobSize = 0;
    // Without a data pointer the call only returns the size of the value, which then sizes the
    // buffer.
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, key.c_str(), "Blob", RRF_RT_REG_BINARY, nullptr, nullptr, &blobSize));
    std::vector<BYTE> blob(blobSize);
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, key.c_str(), "Blob", RRF_RT_REG_BINARY, nullptr, blob.data(), &blobSize));
    // first element: the key-provider information (id 2), last: the certificate (id 32)
    DWORD id = 0;
    // Copied out instead of read through a cast, because the elements have varying lengths and an
    // identifier need not be aligned.
    std::memcpy(&id, blob.data(), 4);
    EXPECT_EQ(CERT_KEY_PROV_INFO_PROP_ID, id);
    // Twelve bytes of header stand before the certificate. This check must come first, as the
    // subtractions below would otherwise wrap around or reach before the start of the buffer.
    ASSERT_GT(blob.size(), leaf.der.size() + 12);
    // The certificate is last, so its start is counted from the end. With a value of 1000 bytes
    // and a certificate of 700 it starts at 300 and its identifier at 288.
    std::size_t certAt = blob.size() - leaf.der.size();
    std::memcpy(&id, blob.data() + certAt - 12, 4);
    EXPECT_EQ(32u, id);
    EXPECT_EQ(0, std::memcmp(blob.data() + certAt, leaf.der.data(), leaf.der.size()));
    CertFreeCertificateContext(c);
}

TEST_F(Stores, DeletingDuringEnumerationGoesOn)
{
    Cert ca = makeCa("Root");
    HCERTSTORE s = openUser("MY");
    ASSERT_NE(nullptr, s);
    for (int i = 1; i <= 5; ++i) {
        Cert leaf = makeLeaf(ca, "Leaf " + std::to_string(i), i);
        // The serials run from 1 to 5, and the loop below picks the ones to delete by whether they
        // are odd.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, leaf.der.data(),
                                                     static_cast<DWORD>(leaf.der.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    int visited = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
        ++visited;
        if (c->pCertInfo->SerialNumber.pbData[0] % 2) {
            // Deleting frees the context it is given, but the enumeration still needs the current
            // one to find the next. The duplicate is a second reference for the deletion to use
            // up.
            ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
        }
    }
    // All five are visited although 1, 3 and 5 are removed on the way: a deletion must neither end
    // the enumeration nor make it skip the following entry.
    EXPECT_EQ(5, visited);
    EXPECT_EQ((std::set<std::string>{"Leaf 2", "Leaf 4"}), subjects(s));
    // another handle (and so another process) sees the same
    HCERTSTORE again = openUser("MY", CERT_STORE_READONLY_FLAG);
    EXPECT_EQ((std::set<std::string>{"Leaf 2", "Leaf 4"}), subjects(again));
    CertCloseStore(again, 0);
    CertCloseStore(s, 0);
}

TEST_F(Stores, MachineStoresRefuseWritesWhenNotElevated)
{
    Cert root = makeCa("Machine Root");
    Cert other = makeCa("Other Root");
    addToStore(root, "ROOT", true); // elevated by default
    // Takes the elevation away only after the root has been added, since that addition is itself a
    // write to a machine store.
    setMachineFacts(MachineFacts{false, false});

    // Opened without the read-only flag and still granted, so that the refusals below come from
    // the writes themselves.
    HCERTSTORE machine = openMachine("ROOT");
    ASSERT_NE(nullptr, machine);
    SetLastError(0);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, other.der.data(),
                                                  static_cast<DWORD>(other.der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(machine, nullptr);
    ASSERT_NE(nullptr, stored);
    // The size is in bytes: two characters of two bytes each, without the terminator.
    CRYPT_DATA_BLOB name{4, const_cast<BYTE*>(reinterpret_cast<const BYTE*>(u"ab"))};
    // A stored context writes its properties through to the store, so changing one counts as a
    // write and is refused like an addition.
    EXPECT_FALSE(CertSetCertificateContextProperty(stored, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(CertDeleteCertificateFromStore(stored)); // frees the context all the same
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ((std::set<std::string>{"Machine Root"}), subjects(machine));
    CertCloseStore(machine, 0);

    // the user's view of ROOT shows the machine's certificates and takes additions of its own
    HCERTSTORE user = openUser("ROOT");
    // The addition goes to the user's own part, so it succeeds although the process is not
    // elevated. The view then shows both parts together.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(user, X509_ASN_ENCODING, other.der.data(),
                                                 static_cast<DWORD>(other.der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ((std::set<std::string>{"Machine Root", "Other Root"}), subjects(user));
    CertCloseStore(user, 0);
    // This provider opens the registry part alone, without the machine's certificates merged in,
    // and so shows where the addition ended up.
    HCERTSTORE userRegistry = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, X509_ASN_ENCODING, 0,
                                            CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
    EXPECT_EQ((std::set<std::string>{"Other Root"}), subjects(userRegistry)); // the user's own part only
    CertCloseStore(userRegistry, 0);
    // Confirms from the other side that the user's addition did not reach the machine's store.
    HCERTSTORE machineAgain = openMachine("ROOT", CERT_STORE_READONLY_FLAG);
    EXPECT_EQ((std::set<std::string>{"Machine Root"}), subjects(machineAgain));
    CertCloseStore(machineAgain, 0);
    // Withdraws the facts set above, so that the lack of elevation does not carry on past this
    // test.
    setMachineFacts(std::nullopt);
}

TEST_F(Stores, ReadOnlyStoresRefuseWrites)
{
    Cert root = makeCa("Root");
    // The user may write to this store, so the flag given on opening is the only ground for a
    // refusal.
    HCERTSTORE s = openUser("CA", CERT_STORE_READONLY_FLAG);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, root.der.data(),
                                                  static_cast<DWORD>(root.der.size()), CERT_STORE_ADD_NEW, nullptr));
    // The error here is the HRESULT form of access denied, unlike the plain Win32 code that a
    // machine store gives without elevation.
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), GetLastError());
    CertCloseStore(s, 0);
}

TEST_F(Stores, AddDispositions)
{
    Cert ca = makeCa("Root");
    // Both certificates have the same issuer, subject and serial and differ in their start date,
    // so a store regards them as one certificate in two editions. The second is issued for the key
    // of the first.
    CertSpec older;
    older.subject = {{"CN", "Leaf"}};
    older.serial = 9;
    older.notBefore = utc(2021, 1, 1);
    CertSpec newer = older;
    newer.notBefore = utc(2022, 1, 1);
    Cert leafOld = issue(ca, older);
    Cert leafNew = issueForKey(ca, leafOld, newer);

    auto friendly = [](PCCERT_CONTEXT c, const char16_t* text) {
        // The length is in bytes and includes the terminator: "first" gives (5 + 1) * 2 = 12.
        CRYPT_DATA_BLOB b{static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * 2),
                          reinterpret_cast<BYTE*>(const_cast<char16_t*>(text))};
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b));
    };
    // Only the presence of this property is looked at later, so its content does not matter.
    auto description = [](PCCERT_CONTEXT c) {
        CRYPT_DATA_BLOB b{2, reinterpret_cast<BYTE*>(const_cast<char*>("d"))};
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, 0, &b));
    };
    // Looks at the first certificate of the store, which works because the test keeps exactly one
    // in it. A missing name gives an empty string.
    auto friendlyOf = [](HCERTSTORE s) {
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
        WCHAR buf[32] = {};
        DWORD size = sizeof buf;
        if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, buf, &size))
            buf[0] = 0;
        CertFreeCertificateContext(c);
        return wideToUtf8(buf);
    };
    auto hasDescription = [](HCERTSTORE s) {
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
        DWORD size = 0;
        // Asking for the size alone is enough to learn whether the property exists.
        bool has = CertGetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, nullptr, &size);
        CertFreeCertificateContext(c);
        return has;
    };

    // The same steps run against a store in memory and one in the registry, so both kinds must
    // treat the dispositions alike.
    for (bool registry : {false, true}) {
        SCOPED_TRACE(registry ? "registry store" : "memory store");
        HCERTSTORE s = registry ? openUser(("TEST" + std::string(registry ? "R" : "M")).c_str())
                                : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCERT_CONTEXT a = leafOld.context();
        friendly(a, u"first");
        description(a);
        ASSERT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_NEW, nullptr));
        EXPECT_FALSE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_NEW, nullptr));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());

        // A second context of the same certificate with its own properties: another name and no
        // description. The missing description is what tells the two kinds of replacement apart.
        PCCERT_CONTEXT b = leafOld.context();
        friendly(b, u"second");
        // The certificate is already there, so the call succeeds, but the name in the store stays
        // as it was.
        ASSERT_TRUE(CertAddCertificateContextToStore(s, b, CERT_STORE_ADD_USE_EXISTING, nullptr));
        EXPECT_EQ("first", friendlyOf(s));
        // The new name wins, while the description that only the stored entry has is carried over.
        // The plain replacement after it drops the description.
        ASSERT_TRUE(CertAddCertificateContextToStore(s, b, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
        EXPECT_EQ("second", friendlyOf(s));
        EXPECT_TRUE(hasDescription(s));
        ASSERT_TRUE(CertAddCertificateContextToStore(s, b, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        EXPECT_FALSE(hasDescription(s));

        PCCERT_CONTEXT n = leafNew.context();
        PCCERT_CONTEXT added = nullptr;
        // Start dates decide: 2022 is later than 2021, so the stored certificate is replaced. The
        // returned context is the store's own and has to be freed as well.
        ASSERT_TRUE(CertAddCertificateContextToStore(s, n, CERT_STORE_ADD_NEWER, &added));
        ASSERT_NE(nullptr, added);
        EXPECT_EQ(s, added->hCertStore);
        FILETIME nb = fileTime(2022, 1, 1);
        PCCERT_CONTEXT only = CertEnumCertificatesInStore(s, nullptr);
        EXPECT_EQ(0, CompareFileTime(&nb, &only->pCertInfo->NotBefore));
        // Passing the context back frees it, so it is not used or freed again after this line.
        EXPECT_EQ(nullptr, CertEnumCertificatesInStore(s, only)); // the older one was replaced
        // The other way round the stored certificate is the later one, so the addition is refused
        // as already existing.
        EXPECT_FALSE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_NEWER, nullptr));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
        for (auto c : {a, b, n, added})
            CertFreeCertificateContext(c);
        CertCloseStore(s, 0);
    }
}

TEST_F(Stores, FindTypes)
{
    Cert ca = makeCa("Zorvak Certification Authority");
    Cert other = makeCa("Other Authority");
    Cert one = makeLeaf(ca, "Alpha One", 1);
    Cert two = makeLeaf(ca, "Beta Two", 2);
    Cert three = makeLeaf(other, "Alpha Three", 3);
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // Four certificates go in. The second authority is left out, so its leaf is in the store
    // without an issuer.
    for (const Cert* c : {&ca, &one, &two, &three})
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, c->der.data(),
                                                     static_cast<DWORD>(c->der.size()), CERT_STORE_ADD_NEW, nullptr));
    // Each search frees the context it is given and goes on after it. When nothing more matches it
    // returns null with the not-found error, so that error is expected even after successful
    // matches.
    auto count = [&](DWORD type, const void* para) {
        int n = 0;
        for (PCCERT_CONTEXT c = nullptr; (c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, type, para, c));)
            ++n;
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
        return n;
    };
    EXPECT_EQ(4, count(CERT_FIND_ANY, nullptr));
    // The text is matched as a part of the name and without regard to case, so "alpha" finds both
    // leaves whose names begin with Alpha.
    EXPECT_EQ(2, count(CERT_FIND_SUBJECT_STR_A, "alpha"));
    // The authority is its own issuer, so it counts along with its two leaves. The search by
    // encoded issuer name below gives 3 for the same reason.
    EXPECT_EQ(3, count(CERT_FIND_ISSUER_STR_W, u"ZORVAK certification"));
    EXPECT_EQ(0, count(CERT_FIND_ISSUER_STR_A, "Nobody"));

    PCCERT_CONTEXT two_ = two.context();
    EXPECT_EQ(1, count(CERT_FIND_SUBJECT_CERT, two_->pCertInfo));
    EXPECT_EQ(1, count(CERT_FIND_EXISTING, two_));
    EXPECT_EQ(1, count(CERT_FIND_PUBLIC_KEY, &two_->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_EQ(3, count(CERT_FIND_ISSUER_NAME, &two_->pCertInfo->Issuer));
    BYTE hash[20];
    DWORD size = sizeof hash;
    CertGetCertificateContextProperty(two_, CERT_SHA1_HASH_PROP_ID, hash, &size);
    CRYPT_HASH_BLOB hb{20, hash};
    EXPECT_EQ(1, count(CERT_FIND_SHA1_HASH, &hb));
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // Issuer and serial are borrowed from the context, which therefore stays open until the
    // searches are done.
    id.IssuerSerialNumber.Issuer = two_->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = two_->pCertInfo->SerialNumber;
    EXPECT_EQ(1, count(CERT_FIND_CERT_ID, &id));
    PCCERT_CONTEXT issuer = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_OF, two_, nullptr);
    ASSERT_NE(nullptr, issuer);
    char buf[64];
    CertGetNameStringA(issuer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    EXPECT_STREQ("Zorvak Certification Authority", buf);
    CertFreeCertificateContext(issuer);

    // key spec and property searches see the key-provider information
    PCCERT_CONTEXT stored = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, two_, nullptr);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"400000000039");
    info.pwszProvName = const_cast<LPWSTR>(kProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(stored);
    DWORD spec = AT_SIGNATURE;
    EXPECT_EQ(1, count(CERT_FIND_KEY_SPEC, &spec));
    DWORD prop = CERT_KEY_PROV_INFO_PROP_ID;
    EXPECT_EQ(1, count(CERT_FIND_PROPERTY, &prop));
    CertFreeCertificateContext(two_);
    CertCloseStore(s, 0);
}

TEST_F(Stores, IssuerFromStoreWithChecks)
{
    Cert ca = makeCa("Zorvak Certification Authority");
    Cert impostor = makeCa("Zorvak Certification Authority"); // same name, another key
    Cert leaf = makeLeaf(ca, "Server", 5);
    CertSpec old;
    old.subject = {{"CN", "Old Server"}};
    old.serial = 6;
    // The end date has passed, so this certificate fails the time check while its signature is
    // still good.
    old.notAfter = utc(2021, 1, 1);
    Cert expired = issue(ca, old);
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, ca.der.data(), static_cast<DWORD>(ca.der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));

    // The flags go in as the checks wanted and come back as the ones that failed, so a cleared bit
    // means a passed check. They must be set again before each call.
    const DWORD all = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
    PCCERT_CONTEXT subject = leaf.context();
    DWORD flags = all;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
    ASSERT_NE(nullptr, issuer);
    // Signature and time have passed and are cleared. The store has no revocation list, so the
    // revocation bit stays and a further bit gives the reason.
    EXPECT_EQ(CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG, flags);
    CertFreeCertificateContext(issuer);
    CertFreeCertificateContext(subject);

    subject = expired.context();
    flags = all;
    // A failed check does not withhold the issuer. It is returned all the same, so a caller who
    // looks only at the pointer would miss the expiry.
    issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
    ASSERT_NE(nullptr, issuer);
    EXPECT_EQ(CERT_STORE_TIME_VALIDITY_FLAG, flags & CERT_STORE_TIME_VALIDITY_FLAG);
    EXPECT_EQ(0u, flags & CERT_STORE_SIGNATURE_FLAG);
    CertFreeCertificateContext(issuer);
    CertFreeCertificateContext(subject);

    HCERTSTORE wrong = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(wrong, X509_ASN_ENCODING, impostor.der.data(),
                                                 static_cast<DWORD>(impostor.der.size()), CERT_STORE_ADD_NEW, nullptr));
    subject = leaf.context();
    flags = CERT_STORE_SIGNATURE_FLAG;
    issuer = CertGetIssuerCertificateFromStore(wrong, subject, nullptr, &flags);
    ASSERT_NE(nullptr, issuer); // found by name, but the signature check says no
    EXPECT_EQ(CERT_STORE_SIGNATURE_FLAG, flags);
    CertFreeCertificateContext(issuer);
    CertFreeCertificateContext(subject);

    PCCERT_CONTEXT root = ca.context();
    // A self-signed certificate has no other issuer to return. The result is null, and the error
    // tells this end of the chain from an issuer that was not found.
    EXPECT_EQ(nullptr, CertGetIssuerCertificateFromStore(s, root, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_SELF_SIGNED), GetLastError());
    CertFreeCertificateContext(root);
    CertCloseStore(wrong, 0);
    CertCloseStore(s, 0);
}

TEST_F(Stores, KeyProviderInformationRoundTrip)
{
    Cert ca = makeCa("Root");
    PCCERT_CONTEXT c = ca.context();
    DWORD size = 0;
    // A fresh context has no such property, which also shows that the later successes come from
    // the values set here.
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    BYTE param[] = {1, 2, 3};
    // One parameter with three data bytes, so the round trip has to follow nested pointers and not
    // just copy the outer structure.
    CRYPT_KEY_PROV_PARAM p{7, param, sizeof param, 0};
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"5123456789053_200000000001");
    info.pwszProvName = const_cast<LPWSTR>(kProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = 0;
    info.cProvParam = 1;
    info.rgProvParam = &p;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // One byte less than needed. The call must refuse and report the full size again.
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = size - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, small.data(), &smallSize));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(size, smallSize);
    std::vector<BYTE> buf(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
    // Strings and parameters are reached through pointers in the returned structure, so the buffer
    // has to stay alive during the checks below.
    auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_EQ(WString(u"5123456789053_200000000001"), WString(got->pwszContainerName));
    EXPECT_EQ(WString(kProvider), WString(got->pwszProvName));
    EXPECT_EQ(PROV_RSA_FULL, got->dwProvType);
    ASSERT_EQ(1u, got->cProvParam);
    EXPECT_EQ(7u, got->rgProvParam[0].dwParam);
    ASSERT_EQ(3u, got->rgProvParam[0].cbData);
    EXPECT_EQ(3, got->rgProvParam[0].pbData[2]);
    DWORD spec = 0;
    size = sizeof spec;
    // The key spec was never set on its own; it is taken from the key-provider information.
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_SPEC_PROP_ID, &spec, &size));
    EXPECT_EQ(AT_KEYEXCHANGE, spec);
    // Starting from 0 gives the first property present.
    EXPECT_EQ(CERT_KEY_PROV_INFO_PROP_ID, CertEnumCertificateContextProperties(c, 0));
    // Setting a null value removes the property, so the query after it fails as it did at the
    // start.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    CertFreeCertificateContext(c);
}

TEST_F(Stores, ContextsOutliveTheirStoreHandle)
{
    Cert ca = makeCa("Root");
    addToStore(ca, "CA");
    HCERTSTORE s = openUser("CA");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(nullptr, c);
    // With the check flag the call reports that a context is still in use. The handle is given up
    // all the same, so it is not closed a second time.
    EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE), GetLastError());
    // the context and its store stay usable until the context is freed
    EXPECT_EQ(s, c->hCertStore);
    // Deleting works through the context alone, after the handle was closed. It also frees the
    // context, which was the last thing keeping the store open.
    EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    // A new handle reads the store afresh, so an empty result shows that the deletion reached the
    // registry and not just the old copy in memory.
    HCERTSTORE again = openUser("CA");
    EXPECT_EQ(nullptr, CertEnumCertificatesInStore(again, nullptr));
    CertCloseStore(again, 0);
}

// Runs either as the test program or, with --helper, as the second process of the sharing tests.
// Helper mode is handled before the test framework starts, so a child carries out one action and
// never runs tests.
int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--helper") {
        std::string verb = argv[2];
        if (verb == "add" && argc == 5)
            return helperAdd(argv[3], argv[4]);
        if (verb == "find" && argc == 4) {
            int serial = findByContainer(argv[3]);
            // The exit code carries the serial, with 99 for no match and 98 for a wrong call.
            // Serials used with the helper must therefore stay below 98 to be told apart from
            // these.
            return serial < 0 ? 99 : serial;
        }
        return 98;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
