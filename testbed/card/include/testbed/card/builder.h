// Makes card profiles: a card of a given kind with its user key, CA key and public data laid
// out as the maker's cards carry them.
#pragma once

#include <cstdint>
#include <string>

#include "testbed/card/profile.h"

namespace testbed::card {

struct ProfileSpec {
    CardKind kind = CardKind::CardOsV53;
    /// T=0 cards get the ATR 3B 08 "ZORVAKT0" (the maker's ATRs offer T=1 only).
    Protocol protocol = Protocol::T1;

    /// User private key (PEM, PKCS#8 or PKCS#1). Empty: a fresh key of keyBits is made.
    std::string userKeyPem;
    int keyBits = 1024;   // 1024 or 2048
    int keyIndex = 0;     // 0: PKeys1, 1: PKeys2
    bool userKeyOnCard = true;

    /// The user's certificate (DER), optional. Its public key must be the user key; its
    /// 2.5.4.5 extension gives the card id when cardId is empty.
    Bytes userCertificateDer;

    /// The card CA's public key (PEM of a public or a private key). Empty: a fresh 2048-bit
    /// key is made (the caller then does not know it, which is enough for most tests).
    std::string caKeyPem;
    std::string caName = "Zorvak Test Card CA";

    std::string cardId;             // 12 characters; empty and no certificate: "400000000039"
    bool cardIdInFpb = true;        // false: the FPB carries no card id yet
    std::string uid = "5123456789053"; // 13 characters, a user id with its check digits
    std::string userName = "Test User";
    std::string status = "999";     // RPB card status; "000" for a card not yet activated
    std::string pin = "123456";     // as the host sends it (upper case)
    int maxTries = 5;
    bool wrongPinCounter = true;    // 63 Cx on a wrong PIN; false: 63 00
    bool pinChanged = false;        // FPB byte 65

    std::uint8_t serialBatch = 0x21;
    std::uint16_t serialNumber = 0x1234;
    std::uint8_t chipA = 0xC8, chipB = 0x0D, chipC = 0x51;
    std::uint8_t layoutVersion = 1; // System EF byte 16: 0, 1, 2, or 0xFF
    std::uint8_t platformByte = 3;  // third byte of data object 0196: 2 or 3
    /// The card code (reference 81) already set to cardCodeOf(cardId), as a layout update that
    /// stopped after its RESET RETRY COUNTER leaves it.
    bool cardCodeSet = false;
    std::uint16_t generatorVersion = 0x0102;
    std::uint32_t keyCreationDate = 0x5F5E1000;
};

/// The 16-byte filler of the card code of the testbed's deployment, in hexadecimal: the value a
/// machine of the testbed holds in HKLM Software\Zorvak\KRN "CardCodeFiller".
inline constexpr const char* kCardCodeFiller = "5A4F52564B2D544553542D4643C0DE42";

/// The card code of a card: SHA-256 of its 12-character id followed by the filler's last 4 bytes;
/// of each of the first 8 digest bytes the last decimal digit, as 8 ASCII digits.
std::string cardCodeOf(const std::string& cardId, const std::string& fillerHex = kCardCodeFiller);

/// A new RSA private key as PKCS#8 PEM.
std::string generateRsaKeyPem(int bits);

/// The PIN block the host sends: first 8 characters, FF-padded.
Bytes pinBlock(const std::string& pin);

/// SHA-1 of 30 82 L 02 82 M 00 modulus 02 03 exponent, the CA key hash the FPB carries.
Bytes caKeyHash(const Bytes& modulus, const Bytes& exponent3);

/// Modulus and 3-byte exponent of a PEM key (public or private).
void rsaPublicParts(const std::string& pem, Bytes& modulus, Bytes& exponent3);

/// Builds a profile. Throws std::runtime_error on inconsistent input.
CardProfile buildProfile(const ProfileSpec& spec);

} // namespace testbed::card
