// Branding of the provider's dialogs: the branding library of the card's contract type, its
// signature check, its colours and pictures, and the provider's own fallbacks.
#pragma once

#include <array>
#include <string>

#include "win/types.h"

struct ProviderRecord;

namespace zorvak::dialogs {

/// Colours as COLORREF values (0x00BBGGRR); -1 (0xFFFFFFFF) before the first load.
struct BrandingColors {
    win::COLORREF colour1 = 0xFFFFFFFF;  // dialog background
    win::COLORREF colour2 = 0xFFFFFFFF;  // band behind the PIN row
    win::COLORREF colour3 = 0xFFFFFFFF;  // page counter text of the payment dialog
    win::COLORREF colour11 = 0xFFFFFFFF; // narrow stripes of the payment dialog's picture area
    win::COLORREF colour12 = 0xFFFFFFFF; // wide bands of that area
    std::array<win::COLORREF, 9> rows{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}; // colours 20 to 28
};

inline constexpr win::COLORREF kDefaultColour1 = 0x00D5D7DA;
inline constexpr win::COLORREF kDefaultColour2 = 0x00481693;
inline constexpr win::COLORREF kDefaultColour3 = 0x00481693;
inline constexpr win::COLORREF kDefaultColour11 = 0x009696B0;
inline constexpr win::COLORREF kDefaultColour12 = 0x00B3B3C5;
inline constexpr win::COLORREF kDefaultRowColour = 0x00481693;

/// The picture slots of the dialogs.
enum class Slot : int {
    InsertFrame1, InsertFrame2, InsertFrame3, InsertFrame4, InsertStill,
    RemoveFrame1, RemoveFrame2, RemoveFrame3, RemoveFrame4,
    PadStill, PadInsertFrame1, PadInsertFrame2, PadInsertFrame3, PadInsertFrame4, PadCardInside, PadFinger,
    PadRemoveFrame1, PadRemoveFrame2, PadRemoveFrame3, PadRemoveFrame4,
    CardPicture, ReaderPicture, CornerPicture, BarPicture, BandEdgePicture,
    EditionLogo, EditionLogo2, PinLabelPicture,
    SignButton, SignButtonHighlighted, SignButtonDisabled, PadHintPicture,
    CancelButton, CancelButtonHighlighted, CancelButtonDisabled,
    HelpButton, HelpButtonHighlighted,
    CertificateButton, CertificateButtonHighlighted, CertificateButtonDisabled,
    DetailsButton, DetailsButtonHighlighted, DetailsButtonDisabled,
    PreviousButton, PreviousButtonHighlighted, PreviousButtonDisabled,
    NextButton, NextButtonHighlighted, NextButtonDisabled,
    PinFrameLeftNormal, PinFrameLeftGrey, PinFrameLeftGreen, PinFrameLeftOrange, PinFrameLeftRed,
    PinFrameRightNormal, PinFrameRightGrey, PinFrameRightGreen, PinFrameRightOrange, PinFrameRightRed,
    Count
};

/// One bitmap handle per slot (nullptr: empty).
struct BrandingPictures {
    std::array<win::HBITMAP, static_cast<int>(Slot::Count)> slot{};
    win::HBITMAP operator[](Slot s) const { return slot[static_cast<int>(s)]; }
};

/// Where a slot's picture comes from: the bitmap number asked from the branding library and the
/// provider's own bitmap, for dialog kind 0 (card request and PIN dialogs) and kind 1 (payment
/// confirmation dialog); 0 where there is none. kind1Only slots are left alone for kind 0.
struct SlotSource {
    Slot slot;
    win::WORD library[2];
    win::WORD own[2];
    bool kind1Only;
};
const SlotSource* slotSources(std::size_t& count);

/// The process's branding state (dialog thread only).
struct BrandingState {
    bool loaded = false;
    std::string contractType;           // file-name-safe form; empty: none
    bool hasContractType = false;
    std::string remembered;             // last contract type other than "UNDEFINED"
    bool hasRemembered = false;
    win::DWORD noContractType = 1;
    win::HMODULE library = nullptr;
    win::COLORREF (*getBrandedColor)(int) = nullptr;
    BrandingColors colours;
    BrandingPictures pictures;
    int kind = 0;
};
BrandingState& Branding();

/// Loads the branding of a contract type (may be nullptr) for dialog kind 0 or 1: 1 after
/// loading, 0 when that branding is already loaded.
int LoadBranding(win::HMODULE provider, const char* contractType, int kind, ProviderRecord* record);
void UnloadBrandingLibrary();
void ResetBrandingLoaded();
void FreeBrandingPictures();
/// Replaces in place every character that is not an ASCII letter or digit by '_'.
void SanitizeContractType(std::string& text);
void SanitizeContractType(char* text);
/// 0 when the file is trusted and (without user interface) signed by an accepted signer.
long CheckBrandingSignature(const char* path, int userInterface);
/// 1 when the file's signer, or one of its countersigners (at most ten levels), has an accepted
/// thumbprint; 0 or a negative error otherwise. A countersigner counts only when its
/// countersignature verifies over the signature it countersigns and its certificate chains to a
/// trusted root; the signer's own signature is the trust check's (CheckBrandingSignature).
int IsSignedByAcceptedSigner(const char* path);

/// The accepted signers' SHA-1 thumbprints (upper-case hexadecimal), at most seven.
const std::array<const char*, 7>& AcceptedSignerThumbprints();

} // namespace zorvak::dialogs
