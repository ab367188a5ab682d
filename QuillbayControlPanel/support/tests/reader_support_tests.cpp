// The reader support's clean-up of the production environment's certificates and parameters,
// and the driver page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include "reader_support.h"
#include "test_pki.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"

namespace fs = std::filesystem;
using namespace quillbay;
using namespace crypttest;

namespace {

// Registry keys, files and certificates are planted in a machine of the test's own, one clean-up
// function is run, and what is left is compared with what should be left. The fixture points
// APPDATA into that machine, and small helpers plant keys and certificates and read them back. The
// registry, folder and certificate steps are tested alone first, then RunCertificateCleanup is
// tested as the chain of them, including a stop half-way. The driver page's address is plain text
// work, so its test does without the fixture.
constexpr const char* kProd = "Software\\Zorvak\\KRN\\GetCertificate\\Prod";

// Missing parent keys are created along the way and an existing key is simply opened, so a test
// may call this again for the same path. The ASSERT leaves only this helper: the test itself runs
// on after a failure.
void createKey(const std::string& path, const char* value = nullptr)
{
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr),
              win::ERROR_SUCCESS);
    // The argument is the name of the value, not its data; the data is always "x", and the size 2
    // counts the closing zero.
    if (value)
        win::RegSetValueExA(key, value, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("x"), 2);
    win::RegCloseKey(key);
}

// A key that cannot be opened for reading, for whatever reason, counts as absent.
bool keyExists(const std::string& path)
{
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return false;
    win::RegCloseKey(key);
    return true;
}

// The result is a set, so two certificates of the same issuer show up as one entry, and its size
// counts issuers rather than certificates. A store that does not open gives an empty set.
std::set<std::string> myIssuers(const char* storeName = "MY")
{
    std::set<std::string> found;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, storeName);
    // The enumeration frees the context handed back to it and ends with null, so a loop that runs
    // to its end has nothing left to free. Leaving it early would mean freeing c by hand.
    for (win::PCCERT_CONTEXT c = nullptr; store && (c = win::CertEnumCertificatesInStore(store, c)) != nullptr;) {
        // The simple name form joins the bare values with commas, without their C, O, OU or CN,
        // which gives "BE, Zorvak, CA, Zorvak Certification Authority". A name beyond 127
        // characters would be cut.
        char issuer[128] = {};
        win::CertNameToStrA(win::X509_ASN_ENCODING, &c->pCertInfo->Issuer, win::CERT_SIMPLE_NAME_STR, issuer,
                            sizeof issuer);
        found.insert(issuer);
    }
    if (store)
        win::CertCloseStore(store, 0);
    return found;
}

// A fresh root is made with the wanted issuer name as its subject, and the user certificate is
// issued from it, which is how the name ends up in the issuer field. The serial also goes into the
// holder's name, so different serials give different subjects.
Cert issuedBy(const std::vector<std::pair<std::string, std::string>>& issuer, long serial)
{
    CertSpec ca;
    ca.subject = issuer;
    ca.ca = true;
    const Cert root = makeRoot(ca);
    CertSpec user;
    user.subject = {{"C", "BE"}, {"CN", "Holder " + std::to_string(serial)}};
    user.serial = serial;
    return issue(root, user);
}

class ReaderSupport : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The path is only computed here; neither the folder nor prod is created, so a test can
        // start with them missing.
        appData = machineRootPath() / "appdata";
        setenv("APPDATA", appData.c_str(), 1);
        prod = appData / "Zorvak Services" / "Parameters" / "Prod";
    }
    void TearDown() override { unsetenv("APPDATA"); }
    fs::path appData, prod;
};

TEST_F(ReaderSupport, RegistryTreeKeepsOrDeletesTheKeyItself)
{
    // An empty path would name the root key itself, so it has to be refused rather than emptied.
    EXPECT_EQ(DeleteRegistryTree(win::HKEY_CURRENT_USER, "", true), win::ERROR_BADKEY);
    // This has to run before the loop, while the key does not exist yet.
    EXPECT_EQ(DeleteRegistryTree(win::HKEY_CURRENT_USER, kProd, false), win::ERROR_FILE_NOT_FOUND);

    // The first pass leaves the key and its own value behind, and the second pass builds the tree
    // again on top of them before deleting it all.
    for (bool deleteKey : {false, true}) {
        SCOPED_TRACE(deleteKey ? "delete the key" : "keep the key");
        createKey(kProd, "own value");
        // Windows does not delete a key that still has subkeys, so a branch several levels deep
        // shows that the deletion works from the bottom up.
        createKey(std::string(kProd) + "\\token1\\deeper\\deepest", "v");
        createKey(std::string(kProd) + "\\token2", "v");
        // A neighbour of Prod under the same parent, there to show that the deletion stays below
        // the key it was given.
        createKey("Software\\Zorvak\\KRN\\GetCertificate\\Beta\\token3");

        EXPECT_EQ(DeleteRegistryTree(win::HKEY_CURRENT_USER, kProd, deleteKey), 0u);

        EXPECT_EQ(keyExists(kProd), !deleteKey);
        EXPECT_FALSE(keyExists(std::string(kProd) + "\\token1"));
        EXPECT_FALSE(keyExists(std::string(kProd) + "\\token2"));
        EXPECT_TRUE(keyExists("Software\\Zorvak\\KRN\\GetCertificate\\Beta\\token3"));
        // Keeping the key means keeping its values as well: only the subkeys go.
        if (!deleteKey) {
            char value[8] = {};
            win::DWORD size = sizeof value;
            EXPECT_EQ(win::RegGetValueA(win::HKEY_CURRENT_USER, kProd, "own value", win::RRF_RT_REG_SZ, nullptr, value,
                                        &size),
                      win::ERROR_SUCCESS);
        }
    }
}

TEST_F(ReaderSupport, FolderContentsGoReadOnlyFilesToo)
{
    // A folder that is not there counts as already emptied, even when the folder itself is to be
    // deleted.
    EXPECT_EQ(DeleteFolderContents((machineRootPath() / "missing").string(), true), 0u);

    fs::create_directories(prod / "sub" / "subsub");
    std::ofstream(prod / "IPBlockList.dat") << "x";
    std::ofstream(prod / "sub" / "subsub" / "p.ini") << "x";
    std::ofstream(prod / "locked.txt") << "x";
    // Clearing all three write bits makes the file read-only for everyone; the call must still
    // report 0 and leave the folder empty.
    fs::permissions(prod / "locked.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    EXPECT_EQ(DeleteFolderContents(prod.string(), false), 0u);
    EXPECT_TRUE(fs::is_directory(prod));
    EXPECT_TRUE(fs::is_empty(prod));
}

// Links planted in the folder (to a folder, to a read-only file, dangling, one level down) are
// removed; what they name stays as it was. A folder that is itself a link is not emptied.
TEST_F(ReaderSupport, FolderContentsLinksAreRemovedNeverFollowed)
{
    // The folder the links lead to lies outside prod, so a change in it can only come from
    // following a link.
    const fs::path elsewhere = machineRootPath() / "elsewhere";
    fs::create_directories(elsewhere / "inner");
    std::ofstream(elsewhere / "keep.txt") << "k";
    std::ofstream(elsewhere / "inner" / "deep.txt") << "d";
    std::ofstream(elsewhere / "locked.txt") << "l";
    fs::permissions(elsewhere / "locked.txt", fs::perms::owner_write, fs::perm_options::remove);
    // Run after each clean-up below. The owner's write bit is checked because changing a mode goes
    // through a link to its target, so making a link writable before deletion would show up here.
    auto untouched = [&] {
        EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
        EXPECT_TRUE(fs::exists(elsewhere / "inner" / "deep.txt"));
        EXPECT_TRUE(fs::exists(elsewhere / "locked.txt"));
        EXPECT_EQ(fs::status(elsewhere / "locked.txt").permissions() & fs::perms::owner_write, fs::perms::none)
            << "the mode of what a link names is left alone";
    };

    fs::create_directories(prod / "sub");
    std::ofstream(prod / "IPBlockList.dat") << "x";
    // A relative target is resolved from the folder holding the link: four steps up from Prod pass
    // Parameters, Zorvak Services and appdata and reach the machine's root.
    fs::create_directory_symlink("../../../../elsewhere/", prod / "link");
    fs::create_directory_symlink(elsewhere, prod / "sub" / "deeper");
    fs::create_symlink(elsewhere / "locked.txt", prod / "locked-link");
    // An existence check that follows links calls this one missing, so code relying on it would
    // leave the link behind.
    fs::create_symlink(elsewhere / "missing", prod / "dangling");
    ASSERT_TRUE(fs::exists(prod / "link" / "keep.txt")) << "the relative link names the folder";

    EXPECT_EQ(DeleteFolderContents(prod.string(), false), 0u);
    EXPECT_TRUE(fs::is_directory(prod));
    EXPECT_TRUE(fs::is_empty(prod));
    untouched();

    // The folder to empty is a link itself: nothing is followed; when the folder is to go too,
    // the link goes.
    fs::remove(prod);
    fs::create_directory_symlink(elsewhere, prod);
    EXPECT_EQ(DeleteFolderContents(prod.string(), false), 0u);
    EXPECT_TRUE(fs::is_symlink(prod));
    untouched();
    EXPECT_EQ(DeleteFolderContents(prod.string(), true), 0u);
    // symlink_status looks at the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(prod)));
    untouched();
}

TEST_F(ReaderSupport, OnlyTheMakersCertificatesLeaveTheUsersStore)
{
    const Cert listed = issuedBy({{"C", "BE"}, {"O", "ROVIDEZORO"}, {"OU", "CA"}, {"CN", "Zorvak Certification Authority"}}, 1);
    const Cert listedRoot = issuedBy({{"C", "BE"}, {"O", "Zorvak"}, {"OU", "CA"}, {"CN", "Zorvak Certification Authority Root"}}, 2);
    // This name takes its organisation from the second certificate and its common name from the
    // first: matching single parts is not enough, the whole combination counts.
    const Cert unlisted = issuedBy({{"C", "BE"}, {"O", "Zorvak"}, {"OU", "CA"}, {"CN", "Zorvak Certification Authority"}}, 3);
    // The same name as the third one in other letter case; it stays too.
    const Cert caseDiffers = issuedBy({{"C", "Be"}, {"O", "zorvak"}, {"OU", "Ca"}, {"CN", "Zorvak Certification Authority"}}, 4);
    addToStore(listed, "MY");
    addToStore(listedRoot, "MY");
    addToStore(unlisted, "MY");
    addToStore(caseDiffers, "MY");
    // The listed certificate also goes into the CA store, where it must survive: only the personal
    // store is cleaned.
    addToStore(listed, "CA");

    EXPECT_EQ(DeleteZorvakCertificates(), 0);

    EXPECT_EQ(myIssuers(), (std::set<std::string>{"BE, Zorvak, CA, Zorvak Certification Authority",
                                                  "Be, zorvak, Ca, Zorvak Certification Authority"}));
    EXPECT_EQ(myIssuers("CA"), (std::set<std::string>{"BE, ROVIDEZORO, CA, Zorvak Certification Authority"}));
}

TEST_F(ReaderSupport, CleanupRunsItsStepsInOrder)
{
    // Nothing to clean: still a success.
    CleanupResult result = RunCertificateCleanup();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, "Cleanup OK");
    EXPECT_EQ(result.caption, "Info");

    // LastConnection is here the name of a value in token1, which has to disappear together with
    // its key.
    createKey(std::string(kProd) + "\\token1", "LastConnection");
    fs::create_directories(prod);
    std::ofstream(prod / "IPBlockList.dat") << "x";
    addToStore(issuedBy({{"C", "BE"}, {"O", "ROVIDEZORO"}, {"OU", "CA"}, {"CN", "Zorvak Certification Authority"}}, 9),
               "MY");
    result = RunCertificateCleanup();
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_FALSE(keyExists(std::string(kProd) + "\\token1"));
    EXPECT_TRUE(keyExists(kProd));
    EXPECT_TRUE(fs::is_empty(prod));
    EXPECT_TRUE(myIssuers().empty());

    // A parameter file that cannot go stops the clean-up before the certificates.
    std::ofstream(prod / "IPBlockList.dat") << "x";
    addToStore(issuedBy({{"C", "BE"}, {"O", "ROVIDEZORO"}, {"OU", "CA"}, {"CN", "Zorvak Certification Authority"}}, 10),
               "MY");
    // Deleting a file needs write permission on its folder, so taking that away makes the
    // parameter step fail.
    fs::permissions(prod, fs::perms::owner_write, fs::perm_options::remove);
    result = RunCertificateCleanup();
    // Given back before the checks, so that the folder can be removed again whatever they find.
    fs::permissions(prod, fs::perms::owner_write, fs::perm_options::add);
    // Root is not held back by permission bits, so the deletion would succeed and there would be
    // no failure to look at.
    if (geteuid() != 0) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, "Error when deleting IPBlocklist");
        EXPECT_EQ(result.caption, "Error");
        // The certificate planted above is still there, which shows that the certificate step had
        // not been reached.
        EXPECT_EQ(myIssuers().size(), 1u);
    }
}

// Only the exact codes FR and NL have a page of their own; another language, lower case or an
// empty code falls back to en-US. The last check gives the site with a closing slash and expects
// no double slash in the address.
TEST(DriverPage, LanguageCodeChoosesThePage)
{
    const std::pair<const char*, const char*> cases[] = {
        {"FR", "https://www.example.test/shunter.php?loc=fr-BE&sid=DriverInstallation"},
        {"NL", "https://www.example.test/shunter.php?loc=nl-BE&sid=DriverInstallation"},
        {"DE", "https://www.example.test/shunter.php?loc=en-US&sid=DriverInstallation"},
        {"fr", "https://www.example.test/shunter.php?loc=en-US&sid=DriverInstallation"},
        {"", "https://www.example.test/shunter.php?loc=en-US&sid=DriverInstallation"},
    };
    for (auto [code, address] : cases)
        EXPECT_EQ(DriverPageAddress(code, "https://www.example.test"), address) << code;
    EXPECT_EQ(DriverPageAddress("NL", "https://www.example.test/"),
              "https://www.example.test/shunter.php?loc=nl-BE&sid=DriverInstallation");
}

} // namespace
