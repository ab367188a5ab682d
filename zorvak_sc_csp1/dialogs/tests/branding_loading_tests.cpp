// Loading the branding library of a contract type: the bank edition's colours and pictures, the
// generic edition's fallbacks, refused signatures, file names and the loaded-once rule.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "fake_services.h"
#include "test_pki.h"
#include "test_support.h"
#include "win/codesign.h"
#include "win/errors.h"
#include "win/resources.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/branding.h"

namespace fs = std::filesystem;
using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;

namespace {

/// The first pixel of a slot's picture (0x00RRGGBB), or 0xFFFFFFFF for an empty slot.
DWORD pixelOf(Slot s)
{
    // The bitmap stays owned by the branding state; it is read here and not deleted.
    HBITMAP b = Branding().pictures[s];
    if (b == nullptr) {
        // A pixel has its top byte clear, so this value cannot be mistaken for a colour.
        return 0xFFFFFFFF;
    }
    std::vector<DWORD> pixels;
    LONG w = 0;
    LONG h = 0;
    EXPECT_TRUE(bitmapPixels(b, pixels, w, h));
    return pixels.empty() ? 0xFFFFFFFF : pixels[0];
}

/// The size of a slot's picture.
std::pair<long, long> sizeOf(Slot s)
{
    std::vector<DWORD> pixels;
    LONG w = 0;
    LONG h = 0;
    // An empty slot and an unreadable bitmap both give 0 x 0, which matches none of the sizes the
    // tests expect.
    if (Branding().pictures[s] == nullptr || !bitmapPixels(Branding().pictures[s], pixels, w, h)) {
        return {0, 0};
    }
    return {w, h};
}

// Branding() is state shared across the tests of one process, so the fixture resets it before and
// after a test. A library left loaded or a remembered contract type would otherwise decide what
// the next LoadBranding call does.
class BrandingLoad : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        writeCspPath();
        trustBuildRoot();
        // LoadBranding answers 0 for a contract type it has already loaded. Clearing that mark
        // lets a test's first call do the work and answer 1.
        ResetBrandingLoaded();
        // Unload before replacing the state: the state holds the library handle, and a fresh one
        // would lose it.
        UnloadBrandingLibrary();
        Branding() = BrandingState{};
    }
    void TearDown() override
    {
        UnloadBrandingLibrary();
        Branding() = BrandingState{};
    }

    // A COLORREF is 0x00BBGGRR, while pixelOf gives 0x00RRGGBB. The default colour1, 0x00D5D7DA,
    // is thus red DA, green D7, blue D5: the same colour as the pixel 0x00DAD7D5 expected in the
    // generic edition's test.
    void expectDefaultColours()
    {
        const BrandingColors& c = Branding().colours;
        EXPECT_EQ(c.colour1, 0x00D5D7DAu);
        EXPECT_EQ(c.colour2, 0x00481693u);
        EXPECT_EQ(c.colour3, 0x00481693u);
        EXPECT_EQ(c.colour11, 0x009696B0u);
        EXPECT_EQ(c.colour12, 0x00B3B3C5u);
        // By default the rows take the same colour as colour2.
        for (COLORREF row : c.rows) {
            EXPECT_EQ(row, 0x00481693u);
        }
    }

    /// The provider's own pictures are in every kind-0 slot but the logos.
    void expectOwnPictures()
    {
        EXPECT_EQ(sizeOf(Slot::InsertFrame1), std::make_pair(93L, 45L));
        EXPECT_EQ(sizeOf(Slot::SignButtonDisabled), std::make_pair(73L, 33L));
        EXPECT_EQ(sizeOf(Slot::PadFinger), std::make_pair(192L, 175L));
        EXPECT_EQ(sizeOf(Slot::BarPicture), std::make_pair(105L, 13L)); // own bar, not the library's 27 x 13
        EXPECT_EQ(Branding().pictures[Slot::EditionLogo], nullptr);
        EXPECT_EQ(Branding().pictures[Slot::CertificateButton], nullptr); // payment dialog only
    }

    // Its constructor registers it as the dialog services, so error keys are recorded in it. It
    // exists before SetUp and is destroyed after TearDown.
    FakeServices services;
};

TEST_F(BrandingLoad, TheBankEditionsColoursAndPicturesAreUsed)
{
    installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    // 1 says that a load was carried out, not that a library is in use; Branding().library tells
    // that.
    EXPECT_EQ(LoadBranding(nullptr, "Harnik_Tesq_Harnik", 0, nullptr), 1);
    ASSERT_NE(Branding().library, nullptr);
    const BrandingColors& c = Branding().colours;
    // Read as a COLORREF this is blue F6, green E3, red CC, the RGB(204, 227, 246) that the pixel
    // check below sees as 0x00CCE3F6.
    EXPECT_EQ(c.colour1, 0xF6E3CCu);
    EXPECT_EQ(c.colour2, 0x653B00u);
    EXPECT_EQ(c.colour11, 0xCC9966u);
    EXPECT_EQ(c.rows[0], 0x341800u);
    EXPECT_EQ(c.rows[8], 0x603800u);
    // the library's bar (27 x 13) and its logo, twice (it has no 121)
    EXPECT_EQ(sizeOf(Slot::BarPicture), std::make_pair(27L, 13L));
    EXPECT_EQ(sizeOf(Slot::EditionLogo), std::make_pair(115L, 56L));
    EXPECT_EQ(sizeOf(Slot::EditionLogo2), std::make_pair(115L, 56L));
    // the bank's pictures are drawn on its own background, RGB(204, 227, 246)
    EXPECT_EQ(pixelOf(Slot::InsertFrame1), 0x00CCE3F6u);
    // An accepted library must not report an error key.
    EXPECT_EQ(services.keys().size(), 0u);
}

TEST_F(BrandingLoad, TheGenericEditionFallsBackToTheProvidersOwnLook)
{
    installLibrary(STOCK_LIVERY, "undefined.dll");
    EXPECT_EQ(LoadBranding(nullptr, "SOME BANK", 0, nullptr), 1);
    ASSERT_NE(Branding().library, nullptr); // undefined.dll stands in for the missing SOME_BANK.dll
    expectDefaultColours();
    EXPECT_EQ(sizeOf(Slot::InsertFrame1), std::make_pair(93L, 45L));
    EXPECT_EQ(pixelOf(Slot::InsertFrame1), 0x00DAD7D5u); // the provider's own background
    // The logos come from undefined.dll: with no library loaded, expectOwnPictures finds the
    // EditionLogo slot empty.
    EXPECT_NE(Branding().pictures[Slot::EditionLogo], nullptr);
    EXPECT_NE(Branding().pictures[Slot::EditionLogo2], nullptr);
}

// Both files are installed, but OTHERBANK has none of its own and gets undefined.dll, which sets
// no colours. The second load therefore has to put the defaults back itself; there is no reset
// between the two calls.
TEST_F(BrandingLoad, AnEditionWithoutColoursDoesNotKeepThePreviousBanksColours)
{
    installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    installLibrary(STOCK_LIVERY, "undefined.dll");
    EXPECT_EQ(LoadBranding(nullptr, "Harnik_Tesq_Harnik", 0, nullptr), 1);
    EXPECT_EQ(Branding().colours.colour1, 0xF6E3CCu);
    EXPECT_EQ(LoadBranding(nullptr, "OTHERBANK", 0, nullptr), 1);
    expectDefaultColours();
}

TEST_F(BrandingLoad, RefusedLibrariesLeaveTheBuiltInLook)
{
    // The spoil functions are plain pointers, so the lambdas below cannot capture; the library
    // file and a work folder are passed to them instead.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& file, const fs::path& work);
    };
    const Case cases[] = {
        {"unsigned", [](const fs::path& f, const fs::path&) { stripSignature(f); }},
        {"tampered", [](const fs::path& f, const fs::path&) { tamper(f); }},
        {"signed by a stranger", [](const fs::path& f, const fs::path& w) { signWithStranger(f, w); }},
        {"signed by a stranger, countersignature forged in the maker's name",
         [](const fs::path& f, const fs::path& w) {
             // The stranger signs first, because a countersignature is made over an existing
             // signature.
             signWithStranger(f, w);
             forgeBuildSignerCountersignature(f, w);
         }},
        {"signed by a stranger, the maker's countersignature of another library",
         [](const fs::path& f, const fs::path& w) {
             // The countersignature is genuine here, but it was made over the signature of
             // other.dll. Moved to another library it covers the wrong signature and must not
             // count.
             const fs::path other = w / "other.dll";
             fs::copy_file(STOCK_LIVERY, other, fs::copy_options::overwrite_existing);
             signWithStranger(other, w);
             countersignWithBuildSigner(other);
             signWithStranger(f, w);
             transplantCountersignature(other, f);
         }},
        {"signed by a stranger, countersigned by the maker whose root is not trusted",
         [](const fs::path& f, const fs::path& w) {
             // The signatures are made as in the accepted case further down; what differs is that
             // the root is taken out of the trusted ones afterwards.
             signWithStranger(f, w);
             countersignWithBuildSigner(f);
             untrustBuildRoot();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case withdraws this trust. Setting it in every round makes each case fail for
        // its own reason, whatever the order of the table.
        trustBuildRoot();
        UnloadBrandingLibrary();
        Branding() = BrandingState{};
        // Keys pile up in the fake, and the check below wants exactly one from this round.
        services.errorKeys.clear();
        const fs::path file = installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
        c.spoil(file, machineRootPath());
        // Here 0 means accepted and other values are refusals, the reverse of
        // IsSignedByAcceptedSigner, where 1 means accepted.
        EXPECT_NE(CheckBrandingSignature((std::string(kCspFolder) + "\\Harnik_Tesq_Harnik.dll").c_str(), 0), 0);
        // A refused library still counts as a load carried out, hence 1: the built-in look is then
        // in place, library is null and one error key was reported.
        EXPECT_EQ(LoadBranding(nullptr, "Harnik_Tesq_Harnik", 0, nullptr), 1);
        EXPECT_EQ(Branding().library, nullptr);
        EXPECT_EQ(services.keys(), std::vector<std::string>{"BadBrandingSignature"});
        expectDefaultColours();
        expectOwnPictures();
    }
}

TEST_F(BrandingLoad, AcceptedSignerAndItsSignatureCheck)
{
    const fs::path file = installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    const std::string path = std::string(kCspFolder) + "\\Harnik_Tesq_Harnik.dll";
    EXPECT_EQ(IsSignedByAcceptedSigner(path.c_str()), 1);
    EXPECT_EQ(CheckBrandingSignature(path.c_str(), 0), 0);
    // A countersignature added by anybody does not change who signed the content.
    countersignWithBuildSigner(file);
    EXPECT_EQ(IsSignedByAcceptedSigner(path.c_str()), 1);
    // The negative results tell the failures apart: -1 for a null path, -3 for a file that does
    // not exist.
    EXPECT_EQ(IsSignedByAcceptedSigner(nullptr), -1);
    EXPECT_EQ(IsSignedByAcceptedSigner("C:\\Program Files\\Zorvak\\missing.dll"), -3);
}

// The stranger plays the bank here. Its signature alone is refused in the test above; the maker's
// countersignature is what makes the library acceptable, whether placed directly on the bank's
// signature or on a time stamp.
TEST_F(BrandingLoad, ABankSignedLibraryCountersignedByTheMakerIsAccepted)
{
    struct Case {
        const char* name;
        // 0 lets the maker countersign the bank directly; 1 puts one time stamp in between.
        int countersignersBeforeTheMaker;
    };
    const Case cases[] = {{"the maker countersigns the bank", 0}, {"the maker countersigns a time stamp", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnloadBrandingLibrary();
        // Both rounds ask for the same contract type and expect 1, so unloading and a fresh state
        // have to be enough for LoadBranding to load again.
        Branding() = BrandingState{};
        services.errorKeys.clear();
        const fs::path work = machineRootPath();
        const fs::path file = installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
        signWithStranger(file, work);
        for (int i = 0; i < c.countersignersBeforeTheMaker; ++i) {
            crypttest::CertSpec rootSpec;
            rootSpec.subject = {{"C", "BE"}, {"O", "Stamps"}, {"CN", "Stamp Root"}};
            rootSpec.ca = true;
            const crypttest::Cert root = crypttest::makeRoot(rootSpec);
            // The time stamp's root is put among the trusted roots, so the stamp's own chain can
            // be verified.
            crypttest::addToStore(root, "ROOT");
            crypttest::CertSpec stampSpec;
            stampSpec.subject = {{"C", "BE"}, {"O", "Stamps"}, {"CN", "Time Stamps"}};
            // Serial numbers must differ under one issuer name; counting up from 900 keeps them
            // apart if a case asks for more stamps.
            stampSpec.serial = 900 + i;
            stampSpec.eku = {"timeStamping"};
            // countersignFile takes its key and certificate as files, so both are written out
            // first.
            crypttest::issue(root, stampSpec).writePem(work / "stamp.pem", work / "stamp.key");
            std::string error;
            ASSERT_EQ(codesign::countersignFile(file, work / "stamp.key", work / "stamp.pem", &error), ERROR_SUCCESS)
                << error;
        }
        // This comes after the loop so that the maker finds the time stamp already in place and
        // countersigns on top of it.
        countersignWithBuildSigner(file);
        const std::string path = std::string(kCspFolder) + "\\Harnik_Tesq_Harnik.dll";
        EXPECT_EQ(IsSignedByAcceptedSigner(path.c_str()), 1);
        EXPECT_EQ(CheckBrandingSignature(path.c_str(), 0), 0);
        EXPECT_EQ(LoadBranding(nullptr, "Harnik_Tesq_Harnik", 0, nullptr), 1);
        EXPECT_NE(Branding().library, nullptr);
        EXPECT_EQ(Branding().colours.colour1, 0xF6E3CCu);
        EXPECT_EQ(services.keys().size(), 0u);
    }
}

TEST_F(BrandingLoad, ContractTypesBecomeFileNames)
{
    // Letters, digits and underscores stay; each other byte becomes one underscore, so the length
    // is kept. The six characters of "..\..\" give six underscores, which leaves no way out of the
    // library folder, and the byte E9 and the slash in the last row give two.
    const std::pair<const char*, const char*> table[] = {
        {"ABC-DE 1.0", "ABC_DE_1_0"},
        {"Harnik_Tesq_Harnik", "Harnik_Tesq_Harnik"},
        {"..\\..\\evil", "______evil"},
        {"caf\xE9/x", "caf__x"},
    };
    for (const auto& [in, out] : table) {
        std::string s = in;
        SanitizeContractType(s);
        EXPECT_EQ(s, out);
        // The overload for a plain buffer works in place, which it can because the length does not
        // change.
        std::string c = in;
        SanitizeContractType(c.data());
        EXPECT_EQ(c, out);
    }
    installLibrary(HARNIK_LIVERY, "ABC_DE_1_0.dll");
    EXPECT_EQ(LoadBranding(nullptr, "ABC-DE 1.0", 0, nullptr), 1);
    EXPECT_NE(Branding().library, nullptr);
    // The state keeps the name in its file name form, not as the caller wrote it.
    EXPECT_EQ(Branding().contractType, "ABC_DE_1_0");
}

TEST_F(BrandingLoad, TheSameContractTypeLoadsOnceAndUndefinedKeepsTheRememberedOne)
{
    installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    EXPECT_EQ(LoadBranding(nullptr, "Harnik_Tesq_Harnik", 0, nullptr), 1);
    // Contract types are compared without regard to case, so this is the one already loaded. The
    // spelling is remembered all the same, as the last check shows.
    EXPECT_EQ(LoadBranding(nullptr, "HARNIK_TESQ_HARNIK", 0, nullptr), 0);
    EXPECT_EQ(LoadBranding(nullptr, "UNDEFINED", 0, nullptr), 0); // takes the remembered one
    EXPECT_EQ(LoadBranding(nullptr, nullptr, 0, nullptr), 0);
    // The reset clears the loaded mark but not the remembered name, so a null contract type loads
    // that name again.
    ResetBrandingLoaded();
    EXPECT_EQ(LoadBranding(nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(Branding().contractType, "HARNIK_TESQ_HARNIK"); // the last one asked for
}

TEST_F(BrandingLoad, TheProviderCarriesEveryOwnPictureOfTheSlotTable)
{
    std::size_t count = 0;
    const SlotSource* sources = slotSources(count);
    // The table is indexed by Slot, so it needs exactly one entry per slot.
    ASSERT_EQ(count, static_cast<std::size_t>(Slot::Count));
    // These numbers are listed by hand as they do not depend on the slot table; the set drops
    // duplicates when the table names one of them too.
    std::set<WORD> numbers = {154, 177, 187, 188, 189, 157, 174, 178, 179, 180, // PIN frame tops and bottoms
                              135, 136, 226};                                   // logos of the unbranded dialogs
    for (std::size_t i = 0; i < count; ++i) {
        for (int kind : {0, 1}) {
            // 0 marks a slot that has no own picture for that kind of dialog.
            if (sources[i].own[kind] != 0) {
                numbers.insert(sources[i].own[kind]);
            }
        }
    }
    for (WORD n : numbers) {
        HBITMAP b = LoadBitmapA(nullptr, MAKEINTRESOURCEA(n));
        EXPECT_NE(b, nullptr) << "own bitmap " << n;
        // LoadBitmapA hands out a bitmap that the caller owns, so it is deleted after the check.
        DeleteObject(b);
    }
}

TEST_F(BrandingLoad, NoLibraryGivesTheOwnPicturesAndDefaultColours)
{
    EXPECT_EQ(LoadBranding(nullptr, "NOBODY", 0, nullptr), 1);
    EXPECT_EQ(Branding().library, nullptr);
    expectDefaultColours();
    expectOwnPictures();
    EXPECT_TRUE(services.keys().empty());
    // the payment dialog's family fills its own slots
    ResetBrandingLoaded();
    UnloadBrandingLibrary();
    // The third argument selects the picture family: 0 in the calls above, 1 for the payment
    // dialog. CertificateButton is empty for 0, as expectOwnPictures checks, and filled for 1.
    EXPECT_EQ(LoadBranding(nullptr, "OTHER", 1, nullptr), 1);
    EXPECT_EQ(sizeOf(Slot::PadStill), std::make_pair(132L, 92L));
    EXPECT_NE(Branding().pictures[Slot::CertificateButton], nullptr);
}

} // namespace
