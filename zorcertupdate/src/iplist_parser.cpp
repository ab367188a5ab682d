/*
 * Decrypts a PKCS#7 enveloped block list and turns its text into a map from address to line
 * number. A parser works through one input in a fixed order: decodeFile fills the text stream,
 * fileVersion reads up to and including the version line, and parse takes the rest. The stream
 * position and m_lineCounter carry over between these calls, so the order matters and neither
 * reading step can be repeated on the same text.
 */
#include "zorcertupdate/iplist_parser.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "zorvak/trace.h"

namespace zorvak {

namespace {

const char* kPrefix = "CIPListFileParser::decodeFile ";

void decodeError(const std::string& message)
{
    TraceError((kPrefix + message).c_str());
}

// Reports the oldest queued OpenSSL error and drops the others, so they cannot turn up in the
// message of a later failure. The text is empty if nothing was queued.
std::string cryptoErrors()
{
    char text[256] = {};
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

void trimRight(std::string& line)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
}

// A leading space also marks a comment, so an indented address is ignored.
bool isComment(const std::string& line)
{
    return !line.empty() && (line[0] == ' ' || line[0] == '#' || line[0] == ';');
}

} // namespace

// Looks only at the first eight characters: "20240315-02" is read as 2024, 3 and 15 and accepted,
// while "20241301" fails on month 13.
bool isValidIPListVersion(const std::string& text)
{
    if (text.size() < 8)
        return false;
    int year = 0, month = 0, day = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2d", &year, &month, &day) != 3)
        return false;
    return month <= 12 && day <= 31;
}

// Only the pointer is stored, so the input must stay alive until decodeFile has run.
CIPListFileParser::CIPListFileParser(const std::uint8_t* input, std::int32_t length)
    : m_input(input), m_length(length)
{
}

CIPListFileParser::~CIPListFileParser() = default;

void CIPListFileParser::setText(const std::string& text)
{
    m_text << text;
    m_hasText = m_hasText || !text.empty();
}

bool CIPListFileParser::decodeFile(EVP_PKEY* privateKey)
{
    if (privateKey == nullptr) {
        decodeError("needs a privatekey object.");
        return false;
    }
    if (m_input == nullptr || m_length <= 0) {
        decodeError("needs inputdata.");
        return false;
    }
    // d2i_PKCS7 advances the pointer it is given, so it gets a copy and m_input stays unchanged.
    const unsigned char* p = m_input;
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> envelope(d2i_PKCS7(nullptr, &p, m_length), PKCS7_free);
    if (!envelope || !PKCS7_type_is_enveloped(envelope.get())) {
        decodeError("d2i_PKCS7 failed :openssl details:" + cryptoErrors());
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out) {
        decodeError("Can not create mem BIO");
        return false;
    }
    if (PKCS7_decrypt(envelope.get(), privateKey, nullptr, out.get(), 0) != 1) {
        decodeError(" PKCS7_decrypt failed :openssl details:" + cryptoErrors());
        return false;
    }
    try {
        char* data = nullptr;
        // The data pointer refers to memory owned by the BIO, so the text is copied before out is
        // freed. Empty output still returns true; the reading steps then fail on m_hasText.
        const long size = BIO_get_mem_data(out.get(), &data);
        setText(std::string(data, data + (size > 0 ? size : 0)));
    } catch (...) {
        decodeError(" unhandled exception writing to stream.");
        return false;
    }
    return true;
}

bool CIPListFileParser::fileVersion(std::string& version)
{
    if (!m_hasText) {
        TraceError("CIPListFileParser::fileVersion no data to parse.");
        return false;
    }
    std::string line;
    while (std::getline(m_text, line)) {
        ++m_lineCounter;
        if (line.empty() || isComment(line))
            continue;
        trimRight(line);
        version = line;
        return isValidIPListVersion(version);
    }
    return false;
}

// Stores each address under its 1-based line number, with version, comment and blank lines
// counted: an address below a version line and one comment gets 3. A repeated address keeps its
// last line number.
bool CIPListFileParser::parse(IPBlockList& list)
{
    if (!m_hasText) {
        TraceError("CIPListFileParser::parse no data to parse.");
        return false;
    }
    std::string line;
    while (std::getline(m_text, line)) {
        ++m_lineCounter;
        if (m_lineCounter == 1) // fileVersion was not called: this is the version line
            continue;
        if (line.empty() || isComment(line))
            continue;
        trimRight(line);
        if (line.size() < 7)
            continue;
        list[line] = static_cast<std::uint32_t>(m_lineCounter);
    }
    return true;
}

} // namespace zorvak
