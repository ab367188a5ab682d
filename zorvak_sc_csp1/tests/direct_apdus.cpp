/*
 * Makes one signature as a single chain of card commands inside one PC/SC transaction. The PIN is
 * verified through the reader first, then the folder and the security environment are set, and the
 * last command signs the block. The card holds the state between these steps, so their order
 * matters. A failed step skips the ones after it, but the card is still reset and the context
 * released.
 */
#include "direct_apdus.h"

#include <PCSC/winscard.h>

#include <cstring>

namespace csp_test {
namespace {

/// One short APDU; true when the card answered 90 00 (the data without the status word).
bool transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const std::vector<unsigned char>& apdu,
              std::vector<unsigned char>* data = nullptr)
{
    unsigned char answer[300];
    DWORD length = sizeof answer;
    // At least two bytes must have come back, because the status word is read from the end of the
    // answer.
    if (SCardTransmit(card, pci, apdu.data(), apdu.size(), nullptr, answer, &length) != SCARD_S_SUCCESS || length < 2)
        return false;
    // The second status byte is the number of bytes waiting and becomes the length asked for: 61
    // 80 sends 00 C0 00 00 80 and fetches 128 bytes.
    if (answer[length - 2] == 0x61) { // T=0: fetch the answer
        std::vector<unsigned char> get = {0x00, 0xC0, 0x00, 0x00, answer[length - 1]};
        return transmit(card, pci, get, data);
    }
    if (answer[length - 2] != 0x90 || answer[length - 1] != 0x00)
        return false;
    // Written only on success, so a failed command leaves the caller's vector as it was.
    if (data)
        data->assign(answer, answer + length - 2);
    return true;
}

// The length byte 04 covers 0F FF 11 00, so the last 00 is part of the path and not an expected
// length.
const std::vector<unsigned char> kSelectFolder = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x0F, 0xFF, 0x11, 0x00};
const std::vector<unsigned char> kRestoreEnvironment = {0x00, 0x22, 0xF3, 0x01};
// The length 09 covers three entries of three bytes each, so it must change with them.
const std::vector<unsigned char> kSetEnvironment = {0x00, 0x22, 0x41, 0xB8, 0x09, 0x84, 0x01,
                                                    0x05, 0x95, 0x01, 0x40, 0x80, 0x01, 0x08};

// PSO: compute the digital signature of the block (extended lengths: the block and its padding
// indicator do not fit in one byte).
std::vector<unsigned char> psoOf(const std::vector<unsigned char>& block)
{
    // The extra byte is the padding indicator, the last 00 of the initial list. A 128-byte block
    // gives lc 129, sent as 00 00 81, and ends with the expected length 00 80, as a raw RSA result
    // is as long as its block.
    const std::size_t lc = block.size() + 1;
    std::vector<unsigned char> pso = {0x00, 0x2A, 0x80, 0x86, 0x00, static_cast<unsigned char>(lc >> 8),
                                      static_cast<unsigned char>(lc), 0x00};
    pso.insert(pso.end(), block.begin(), block.end());
    pso.push_back(static_cast<unsigned char>(block.size() >> 8));
    pso.push_back(static_cast<unsigned char>(block.size()));
    return pso;
}

// The control code of a PC/SC feature from the reader's feature list (TLV: tag, 4, code).
bool featureCode(SCARDHANDLE card, unsigned char feature, DWORD& code)
{
    unsigned char list[256];
    DWORD length = 0;
    if (SCardControl(card, 0x42000000u + 3400, nullptr, 0, list, sizeof list, &length) != SCARD_S_SUCCESS)
        return false;
    // The bound leaves out an incomplete entry at the end of the list.
    for (DWORD i = 0; i + 6 <= length; i += 6) {
        if (list[i] == feature && list[i + 1] == 4) {
            // The code is stored with its highest byte first, whatever the byte order of the
            // machine.
            code = (DWORD(list[i + 2]) << 24) | (DWORD(list[i + 3]) << 16) | (DWORD(list[i + 4]) << 8) | list[i + 5];
            return true;
        }
    }
    return false;
}

} // namespace

bool signDirectlyOnPinPad(const std::string& reader, const std::vector<unsigned char>& block,
                          std::vector<unsigned char>& result)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol) == SCARD_S_SUCCESS;
    if (ok) {
        // The protocol header must match the protocol the connection settled on.
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        // The transaction keeps other programs from using the card between the PIN and the
        // signature.
        SCardBeginTransaction(card);
        DWORD verifyCode = 0;
        ok = featureCode(card, 0x06, verifyCode) && transmit(card, pci, kSelectFolder);
        if (ok) {
            // PIN_VERIFY_STRUCTURE: 8-byte ASCII block padded with FF, 6 to 8 digits, the VERIFY
            // APDU of the user PIN as its template.
            unsigned char structure[32] = {0x06, 0x00, 0x82, 0x08, 0x00, 0x08, 0x06, 0x06, 0x01, 0x09, 0x04,
                                           0x00, 0x00, 0x00, 0x00, 13,   0x00, 0x00, 0x00, 0x00, 0x20, 0x00,
                                           0x82, 0x08};
            // The template starts at offset 19: five header bytes, then these eight at 24 to 31.
            // That makes the 13 bytes declared at offset 15, and 19 + 13 fills the 32-byte
            // structure exactly.
            std::memset(structure + 24, 0xFF, 8);
            unsigned char answer[258];
            DWORD length = 0;
            // A successful control call only means that the reader answered. Whether the PIN was
            // accepted is in the two status bytes, so both are checked.
            ok = SCardControl(card, verifyCode, structure, sizeof structure, answer, sizeof answer, &length) ==
                     SCARD_S_SUCCESS &&
                 length == 2 && answer[0] == 0x90 && answer[1] == 0x00;
        }
        ok = ok && transmit(card, pci, kSelectFolder) && transmit(card, pci, kRestoreEnvironment) &&
             transmit(card, pci, kSetEnvironment) && transmit(card, pci, psoOf(block), &result);
        // Runs after a failure too. The reset clears the PIN verification, so the next signature
        // has to ask for the PIN again.
        SCardEndTransaction(card, SCARD_RESET_CARD);
        SCardDisconnect(card, SCARD_RESET_CARD);
    }
    SCardReleaseContext(context);
    return ok;
}

} // namespace csp_test
