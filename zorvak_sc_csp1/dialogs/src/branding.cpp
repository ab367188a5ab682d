// Loading of the branding library of the card's contract type, its signature check, and the
// provider's own pictures and colours where the library gives none.
#include "zorvak/dialogs/branding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "win/errors.h"
#include "win/files.h"
#include "win/gdi_object.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/resources.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/wintrust.h"
#include "zorvak/dialogs/dialog_services.h"
#include "zorvak/signer_check.h"
#include "zorvak/trace.h"

#include "accepted_signers.h"

using namespace win;
using namespace zorvak::signercheck;

namespace zorvak::dialogs {
namespace {

// Fills the one branding state that Branding() hands out: bitmaps by slot, colours, the loaded
// library and the contract type it belongs to. LoadBranding turns the contract type into a file
// name under the CSPpath folder, has CheckBrandingSignature judge that file before LoadLibraryA
// maps it, and then takes pictures and colours from it. CheckBrandingSignature asks WinVerifyTrust
// first and then IsSignedByAcceptedSigner, which walks from the primary signer through the
// countersigners. Slots and colours still empty afterwards come from the provider module and the
// defaults. A new load frees the earlier bitmaps and library first, so handles read from the state
// do not outlive the next load.
bool equalsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::toupper is undefined for negative values, which a plain char
        // above 127 can be.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// library numbers {kind 0, kind 1} and own numbers {kind 0, kind 1}
const SlotSource kSources[] = {
    {Slot::InsertFrame1, {101, 101}, {142, 142}, false},
    {Slot::InsertFrame2, {102, 102}, {143, 143}, false},
    {Slot::InsertFrame3, {103, 103}, {144, 144}, false},
    {Slot::InsertFrame4, {104, 104}, {141, 141}, false},
    {Slot::InsertStill, {104, 104}, {141, 141}, false},
    {Slot::RemoveFrame1, {281, 281}, {199, 199}, false},
    {Slot::RemoveFrame2, {282, 282}, {200, 200}, false},
    {Slot::RemoveFrame3, {283, 283}, {201, 201}, false},
    {Slot::RemoveFrame4, {284, 284}, {198, 198}, false},
    {Slot::PadStill, {310, 400}, {202, 214}, false},
    {Slot::PadInsertFrame1, {301, 321}, {203, 215}, false},
    {Slot::PadInsertFrame2, {302, 322}, {204, 216}, false},
    {Slot::PadInsertFrame3, {303, 323}, {205, 217}, false},
    {Slot::PadInsertFrame4, {304, 324}, {206, 218}, false},
    {Slot::PadCardInside, {300, 320}, {208, 219}, false},
    {Slot::PadFinger, {408, 409}, {225, 224}, false},
    {Slot::PadRemoveFrame1, {311, 401}, {209, 220}, false},
    {Slot::PadRemoveFrame2, {312, 402}, {210, 221}, false},
    {Slot::PadRemoveFrame3, {313, 403}, {211, 222}, false},
    {Slot::PadRemoveFrame4, {314, 404}, {212, 223}, false},
    {Slot::CardPicture, {111, 114}, {138, 169}, false},
    {Slot::ReaderPicture, {112, 115}, {139, 168}, false},
    {Slot::CornerPicture, {110, 110}, {153, 153}, false},
    {Slot::BarPicture, {113, 113}, {160, 160}, false},
    {Slot::BandEdgePicture, {116, 116}, {170, 170}, false},
    {Slot::EditionLogo, {120, 120}, {0, 0}, false},
    {Slot::EditionLogo2, {121, 121}, {0, 0}, false},
    {Slot::PinLabelPicture, {180, 180}, {114, 114}, false},
    {Slot::SignButton, {200, 200}, {109, 109}, false},
    {Slot::SignButtonHighlighted, {201, 201}, {190, 190}, false},
    {Slot::SignButtonDisabled, {202, 202}, {113, 113}, false},
    {Slot::PadHintPicture, {407, 407}, {213, 213}, false},
    {Slot::CancelButton, {210, 210}, {110, 110}, false},
    {Slot::CancelButtonHighlighted, {211, 211}, {191, 191}, false},
    {Slot::CancelButtonDisabled, {212, 212}, {117, 117}, false},
    {Slot::HelpButton, {220, 230}, {137, 162}, false},
    {Slot::HelpButtonHighlighted, {221, 231}, {192, 197}, false},
    {Slot::CertificateButton, {0, 240}, {0, 121}, true},
    {Slot::CertificateButtonHighlighted, {0, 241}, {0, 193}, true},
    {Slot::CertificateButtonDisabled, {0, 242}, {0, 122}, true},
    {Slot::DetailsButton, {0, 250}, {0, 123}, true},
    {Slot::DetailsButtonHighlighted, {0, 251}, {0, 194}, true},
    {Slot::DetailsButtonDisabled, {0, 252}, {0, 124}, true},
    {Slot::PreviousButton, {0, 260}, {0, 163}, true},
    {Slot::PreviousButtonHighlighted, {0, 261}, {0, 195}, true},
    {Slot::PreviousButtonDisabled, {0, 262}, {0, 164}, true},
    {Slot::NextButton, {0, 270}, {0, 165}, true},
    {Slot::NextButtonHighlighted, {0, 271}, {0, 196}, true},
    {Slot::NextButtonDisabled, {0, 272}, {0, 166}, true},
    {Slot::PinFrameLeftNormal, {150, 150}, {155, 155}, false},
    {Slot::PinFrameLeftGrey, {152, 152}, {175, 175}, false},
    {Slot::PinFrameLeftGreen, {151, 151}, {181, 181}, false},
    {Slot::PinFrameLeftOrange, {153, 153}, {182, 182}, false},
    {Slot::PinFrameLeftRed, {154, 154}, {183, 183}, false},
    {Slot::PinFrameRightNormal, {170, 170}, {156, 156}, false},
    {Slot::PinFrameRightGrey, {172, 172}, {176, 176}, false},
    {Slot::PinFrameRightGreen, {171, 171}, {184, 184}, false},
    {Slot::PinFrameRightOrange, {173, 173}, {185, 185}, false},
    {Slot::PinFrameRightRed, {174, 174}, {186, 186}, false},
};

// Gives a reference into the shared state, so assigning through it replaces the handle without
// deleting the old bitmap. LoadBranding therefore frees all slots before it writes any.
HBITMAP& slotRef(Slot s)
{
    return Branding().pictures.slot[static_cast<int>(s)];
}

/// Reads CSPpath of the suite's machine key; false when missing.
bool readCspPath(std::string& folder)
{
    // One byte more than the size passed to the registry call, so the zeroed last byte stays a
    // terminator. A value too long for the buffer makes the call fail, and the folder counts as
    // missing.
    char buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "CSPpath", RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    folder.assign(buffer);
    // Callers append a backslash and the file name themselves, so one trailing backslash is
    // dropped. A value of just one backslash becomes empty and gives false.
    if (!folder.empty() && folder.back() == '\\') {
        folder.pop_back();
    }
    return !folder.empty();
}

// A directory that happens to bear the library's name does not count as a file.
bool fileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Deleters for unique_ptr<void>, which has no usable default one. Flag 0 closes the store without
// forcing, so a certificate context still held would remain valid until it is freed.
struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct MsgCloser {
    void operator()(void* msg) const { CryptMsgClose(static_cast<HCRYPTMSG>(msg)); }
};

} // namespace

// Hands out the static table itself, with its number of entries in count; nothing is copied and
// the caller frees nothing.
const SlotSource* slotSources(std::size_t& count)
{
    count = std::size(kSources);
    return kSources;
}

// The state is built on the first call and lives until the process ends; later calls give the same
// object, so a change made through one reference is seen by all users.
BrandingState& Branding()
{
    static BrandingState state;
    return state;
}

const std::array<const char*, 7>& AcceptedSignerThumbprints()
{
    return kAcceptedSignerThumbprints;
}

// Rewrites in place and keeps the length: "AB-1.x" becomes "AB_1_x". Null is accepted and left
// alone.
void SanitizeContractType(char* text)
{
    if (text == nullptr) {
        return;
    }
    for (char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Ranges are compared directly instead of calling isalpha, so the locale cannot let
        // accented letters through. A character of several bytes becomes one underscore per byte.
        const bool asciiLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!asciiLetter && !digit) {
            *p = '_';
        }
    }
}

// Same rule as the overload above. LoadBranding relies on it: with backslashes, dots and colons
// replaced, the contract type can only name a file directly in the CSPpath folder.
void SanitizeContractType(std::string& text)
{
    for (char& ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            ch = '_';
        }
    }
}

void FreeBrandingPictures()
{
    for (HBITMAP& b : Branding().pictures.slot) {
        if (b != nullptr) {
            DeleteObject(b);
            // Cleared so that a second call finds nothing to delete, and so that LoadBranding sees
            // the slot as empty and refills it.
            b = nullptr;
        }
    }
}

// Also forgets the current contract type, so a caller that loads a new one must set it after this
// call. The remembered contract type and the loaded flag are left as they are.
void UnloadBrandingLibrary()
{
    BrandingState& st = Branding();
    FreeBrandingPictures();
    st.contractType.clear();
    st.hasContractType = false;
    if (st.library != nullptr) {
        FreeLibrary(st.library);
        st.library = nullptr;
    }
    // The pointer leads into the library's code, which may be unmapped once the library is freed.
    st.getBrandedColor = nullptr;
}

// Frees nothing by itself: it only makes the next LoadBranding pass its early return, and that
// call then releases the old pictures and library. The remembered contract type survives.
void ResetBrandingLoaded()
{
    Branding().loaded = false;
}

// Gives 1 when an accepted signer is found, 0 when the chain ends or is refused without one, and a
// negative number for the step that failed, such as -3 for a file with no readable embedded
// signature. The caller must treat everything but 1 as a refusal.
int IsSignedByAcceptedSigner(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    const WString wide = ansiToWide(path);
    if (wide.empty()) {
        return -2;
    }
    HCERTSTORE rawStore = nullptr;
    HCRYPTMSG rawMsg = nullptr;
    DWORD encoding = 0;
    DWORD contentType = 0;
    DWORD formatType = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &rawStore, &rawMsg,
                          nullptr)) {
        return -3;
    }
    // From here on these owners close both handles on every return; the raw handles stay in use
    // below only as borrowed values.
    std::unique_ptr<void, StoreCloser> store(rawStore);
    std::unique_ptr<void, MsgCloser> msg(rawMsg);

    // The primary signer, then its countersigners (at most ten levels). The primary signature is
    // the one the trust check verified; a countersignature counts only once it verifies over the
    // signature it countersigns and its signer chains to a trusted root. A thumbprint alone
    // proves nothing: any certificate can be copied into a file.
    std::vector<BYTE> signerInfo;
    if (!MessageParam(rawMsg, CMSG_ENCODED_SIGNER, signerInfo)) {
        return -4;
    }
    std::vector<BYTE> idBytes;
    if (!MessageParam(rawMsg, CMSG_SIGNER_CERT_INFO_PARAM, idBytes)) {
        return -5;
    }
    // A shallow copy: its issuer and serial number still point into idBytes, which must stay alive
    // and unchanged while signerId is used.
    CERT_INFO signerId = *reinterpret_cast<CERT_INFO*>(idBytes.data());
    std::vector<BYTE> counterInfo; // decoded countersignature of the current round
    std::vector<BYTE> countersigned; // the signer information the current one countersigns
    std::string previousSerial;
    for (int round = 0; round < 10; ++round) {
        // The signer's certificate by issuer and serial number; two certificates answering to
        // the same identity in one signature leave it open which one signed: refused.
        PCCERT_CONTEXT found = nullptr;
        PCCERT_CONTEXT cert = nullptr;
        int matches = 0;
        // Each call frees the context passed in as the previous one, so the first match is
        // duplicated to survive the loop. The search runs on to the end to count the matches, and
        // the null that ends it leaves nothing to free.
        while ((cert = CertFindCertificateInStore(rawStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                  CERT_FIND_SUBJECT_CERT, &signerId, cert)) != nullptr) {
            ++matches;
            if (found == nullptr) {
                found = CertDuplicateCertificateContext(cert);
            }
        }
        if (found == nullptr) {
            return -101;
        }
        std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> signer(
            found, &CertFreeCertificateContext);
        if (matches != 1) {
            TraceError("Branding library signature names its signer twice");
            return 0;
        }
        FailedCall failed;
        // Round 0 has no countersigned data yet and skips this. In later rounds it must come
        // before the thumbprint comparison, so that a countersigner whose signature does not hold
        // can never give 1.
        if (round > 0 && !CountersignatureHolds(countersigned, signerInfo, found, rawStore, &failed)) {
            TraceFailedCall(failed.call, failed.code);
            TraceError("Branding library countersignature does not verify or its signer is not trusted");
            return 0;
        }
        const std::string serial = SerialText(found);
        // A countersigner with the serial number of the signer just examined ends the walk without
        // an acceptance.
        if (round > 0 && serial == previousSerial) {
            return 0;
        }
        previousSerial = serial;
        BYTE hash[20] = {};
        DWORD hashSize = sizeof(hash);
        if (!CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, hash, &hashSize)) {
            return -201;
        }
        // A SHA-1 hash has exactly 20 bytes, which HexUpper turns into the 40 digits compared with
        // the list.
        if (hashSize != sizeof(hash)) {
            return -202;
        }
        const std::string thumbprint = HexUpper(hash, hashSize);
        for (const char* accepted : kAcceptedSignerThumbprints) {
            // The null test is needed because the entry is converted to a std::string for the
            // comparison.
            if (accepted != nullptr && *accepted != '\0' && equalsNoCase(thumbprint, accepted)) {
                return 1;
            }
        }
        // on to the countersignature of this signer, if it has one
        std::vector<BYTE> next;
        // Reads the current signer information before it is moved away below, and replaces
        // signerId with the identity that the next round looks up.
        if (!NextCountersigner(signerInfo, next, counterInfo, signerId)) {
            return 0;
        }
        // The order counts: what was just examined becomes the data the next countersignature must
        // cover, and only then does the next signer take its place.
        countersigned = std::move(signerInfo);
        signerInfo = std::move(next);
    }
    return 0;
}

// Gives 0 when the file passes, negative numbers for a missing or unconvertible path, and
// otherwise the result of WinVerifyTrust or 1.
long CheckBrandingSignature(const char* path, int userInterface)
{
    if (path == nullptr) {
        return -1;
    }
    WString wide;
    try {
        wide = ansiToWide(path);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    if (wide.empty()) {
        return -1;
    }
    WIN_TRUST_SUBJECT_FILE subject{};
    subject.hFile = nullptr;
    subject.lpPath = wide.c_str();
    WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT data{};
    data.hClientToken = nullptr;
    data.SubjectType = nullptr;
    data.Subject = &subject;
    GUID action = WIN_SPUB_ACTION_PUBLISHED_SOFTWARE;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust to ask the user nothing; a null
    // window lets it show its dialogs on the desktop.
    const HWND window = userInterface == 0 ? reinterpret_cast<HWND>(INVALID_HANDLE_VALUE) : nullptr;
    long result = WinVerifyTrust(window, &action, &data);
    // The signer list is consulted only in the silent mode and only after the trust check
    // succeeded. Both 0 and the negative answers become 1, so a signature that cannot be read is
    // refused like one from another signer.
    if (result == 0 && userInterface == 0 && IsSignedByAcceptedSigner(path) <= 0) {
        result = 1;
    }
    return result;
}

// Gives 1 after a load and 0 when the wanted branding was already in place. A missing or refused
// library is no failure: the provider's pictures and default colours then fill the gaps.
int LoadBranding(HMODULE provider, const char* contractType, int kind, ProviderRecord* record)
{
    BrandingState& st = Branding();
    // kind indexes the two-element number arrays of the slot table, so any value but 1 is brought
    // to 0.
    kind = kind == 1 ? 1 : 0;

    // 1. a file-name-safe copy
    bool hasNew = contractType != nullptr;
    std::string wanted = hasNew ? contractType : "";
    SanitizeContractType(wanted);

    // 2. the remembered contract type
    if (st.hasRemembered) {
        // A caller that does not know the contract type gets the last one given: after "ABC", a
        // null or "UNDEFINED" request loads "ABC" again, while "XYZ" replaces what is remembered.
        if (!hasNew || equalsNoCase(wanted, "UNDEFINED")) {
            wanted = st.remembered;
            hasNew = true;
        } else {
            st.remembered = wanted;
        }
    } else if (hasNew) {
        st.remembered = wanted;
        st.hasRemembered = true;
    }

    // 3. already loaded
    if (st.loaded && ((!hasNew && !st.hasContractType) ||
                      (hasNew && st.hasContractType && equalsNoCase(wanted, st.contractType)))) {
        return 0;
    }

    // 4. start again
    st.loaded = true;
    FreeBrandingPictures();
    // Must run before the next lines, because it clears the contract type and its flag that they
    // set.
    UnloadBrandingLibrary();
    st.hasContractType = hasNew;
    st.contractType = hasNew ? wanted : std::string();
    // An empty contract type counts as none here, although hasContractType is then true.
    st.noContractType = (!hasNew || wanted.empty()) ? 1 : 0;
    st.kind = kind;
    // Each edition starts from the built-in colours: a library that gives none (the generic
    // edition) must not keep the colours of the bank whose card was used before.
    st.colours = BrandingColors{};

    // 5. the library of the contract type, or undefined.dll
    std::string folder;
    if (hasNew && !wanted.empty() && readCspPath(folder)) {
        std::string path = folder + "\\" + wanted + ".dll";
        bool exists = fileExists(path);
        // undefined.dll stands in only for a file that is missing. A library that exists but is
        // refused gets no such substitute.
        if (!exists) {
            TraceInfo("Contract Type DLL not found, take undefined.dll");
            path = folder + "\\undefined.dll";
            exists = fileExists(path);
        }
        if (exists) {
            // Checked before loading, because LoadLibraryA already runs the library's entry code.
            if (CheckBrandingSignature(path.c_str(), 0) != 0) {
                TraceError("Branding library refused: its signature is not the maker's");
                Services().ShowErrorKey("BadBrandingSignature", contractType, record);
            } else {
                st.library = LoadLibraryA(path.c_str());
                if (st.library == nullptr) {
                    TraceFailedCall("LoadLibrary(branding)", GetLastError());
                }
            }
        }
    }

    // 6. the library's colours and pictures
    if (st.library != nullptr) {
        // A library without this export can still supply pictures; its colours then come from the
        // defaults.
        st.getBrandedColor = procAddress<COLORREF (*)(int)>(st.library, "getBrandedColor");
        if (st.getBrandedColor != nullptr) {
            auto ask = [&](int index, COLORREF& into) {
                const COLORREF c = st.getBrandedColor(index);
                // 0xFFFFFFFF is the library's answer for a colour it does not set, and the value
                // already there is kept.
                if (c != 0xFFFFFFFF) {
                    into = c;
                }
            };
            ask(1, st.colours.colour1);
            ask(2, st.colours.colour2);
            ask(3, st.colours.colour3);
            ask(12, st.colours.colour12);
            ask(11, st.colours.colour11);
            for (int i = 0; i < 9; ++i) {
                // Indexes 20 to 28 fill rows 0 to 8.
                ask(20 + i, st.colours.rows[i]);
            }
        }
        for (const SlotSource& s : kSources) {
            // These slots have number 0 for kind 0; they belong to kind 1 and stay null otherwise.
            if (s.kind1Only && kind == 0) {
                continue;
            }
            const WORD number = s.library[kind];
            if (number == 0) {
                continue;
            }
            HBITMAP b = LoadBitmapA(st.library, MAKEINTRESOURCEA(number));
            // A library without a second logo gets its first one, number 120, in this slot too. It
            // is loaded again rather than shared, so each slot owns a handle that
            // FreeBrandingPictures can delete once.
            if (b == nullptr && s.slot == Slot::EditionLogo2) {
                b = LoadBitmapA(st.library, MAKEINTRESOURCEA(120));
            }
            slotRef(s.slot) = b;
        }
    }

    // 7. the provider's own pictures and the default colours
    for (const SlotSource& s : kSources) {
        if (s.kind1Only && kind == 0) {
            continue;
        }
        // Fills only what the library left empty. The two edition logos have own number 0 and so
        // stay null without a library picture, which the dialogs take as a reason to hide the
        // control.
        if (slotRef(s.slot) == nullptr && s.own[kind] != 0) {
            slotRef(s.slot) = LoadBitmapA(provider, MAKEINTRESOURCEA(s.own[kind]));
        }
    }
    // Replaces only a colour still marked as not set, so whatever the library gave is kept.
    auto fallback = [](COLORREF& c, COLORREF d) {
        if (c == 0xFFFFFFFF) {
            c = d;
        }
    };
    fallback(st.colours.colour1, kDefaultColour1);
    fallback(st.colours.colour2, kDefaultColour2);
    fallback(st.colours.colour3, kDefaultColour3);
    fallback(st.colours.colour11, kDefaultColour11);
    fallback(st.colours.colour12, kDefaultColour12);
    for (COLORREF& c : st.colours.rows) {
        fallback(c, kDefaultRowColour);
    }
    return 1;
}

} // namespace zorvak::dialogs
