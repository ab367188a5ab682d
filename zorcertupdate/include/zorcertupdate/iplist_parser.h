// The IP block list: a PKCS#7 enveloped-data file for the environment's RSA key whose content is a
// text of lines: comments (" ", "#" or ";" first), a version line (a date "YYYYMMDD" and maybe
// more) and one address per later line. An entry's id is its line number.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include <openssl/evp.h>

namespace zorvak {

using IPBlockList = std::map<std::string, std::uint32_t>;

class CIPListFileParser {
public:
    /// The bytes must outlive the parser.
    CIPListFileParser(const std::uint8_t* input, std::int32_t length);
    virtual ~CIPListFileParser();
    CIPListFileParser(const CIPListFileParser&) = delete;
    CIPListFileParser& operator=(const CIPListFileParser&) = delete;

    /// Decrypts the envelope with the key into the text.
    bool decodeFile(EVP_PKEY* privateKey);
    /// Reads up to the first significant line; stores it trimmed and tells whether it is a valid version.
    bool fileVersion(std::string& version);
    /// Sets one entry per address line of the rest of the text; other entries of the map stay.
    bool parse(IPBlockList& list);

    /// The decrypted text (tests and callers that hold a text already).
    void setText(const std::string& text);

private:
    const std::uint8_t* m_input;
    std::int32_t m_length;
    std::stringstream m_text;
    std::int32_t m_lineCounter = 0;
    bool m_hasText = false;
};

/// Whether a trimmed line reads as a list version ("%4d%2d%2d", month <= 12, day <= 31, at least 8 characters).
bool isValidIPListVersion(const std::string& text);

} // namespace zorvak
