// The host's shared helpers: base64, byte reversal, certificate conversion and checks, card
// recognition by ATR, tick time, the last system error's text and trimming.
#pragma once

#include <cstdint>
#include <string>

namespace utilities {

struct TickTime {
    std::uint64_t quotient;  // tick count in ms / 1,000,000
    std::uint64_t remainder; // tick count in ms % 1,000,000
};

bool hashNameToNid(const std::string& name, int& nid);
std::string toDigestName(const std::string& name);
/// Throws VumoException -1 "Unable to base64 decode string" for an empty or malformed text.
std::string base64Decode(const std::string& text);
std::string base64Encode(const unsigned char* bytes, std::size_t count);
std::string base64EncodeSilent(const unsigned char* bytes, std::size_t count);
void reverseBytes(unsigned char* buffer, std::size_t count);
/// Throws VumoException -114 with the failing step's text.
std::string convertDerToPem(const unsigned char* der, std::size_t count);
std::string getCertificateExtensionText(const unsigned char* der, std::size_t count, const std::string& oid);
int verifyCertificateWithCa(const unsigned char* der, std::size_t count, const unsigned char* caDer,
                            std::size_t caCount);
int verifySignature(const unsigned char* signature, std::size_t signatureCount, const unsigned char* data,
                    std::size_t dataCount, const unsigned char* der, std::size_t derCount, const std::string& digest);
bool isEidAtr(const unsigned char* atr, std::size_t length);
int getZorvakCardType(const unsigned char* atr, std::size_t length);
void getTickTime(TickTime& time);
/// The text of the thread's last system error (line breaks as blanks) in one buffer shared by
/// the whole process: valid until the next call.
const char* getLastErrorText();
std::string trimRight(const std::string& text, char c);
/// A number in lower-case hexadecimal without leading zeros, as the host's log lines write codes.
std::string hex(std::uint64_t value);

} // namespace utilities
