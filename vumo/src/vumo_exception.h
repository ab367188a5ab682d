// The host's one exception type and the table that turns an internal failure code into the
// "error_code" of a reply.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class VumoException : public std::exception {
public:
    VumoException(std::string message, std::int32_t code);
    VumoException(const VumoException&) = default;
    VumoException& operator=(const VumoException&) = default;
    ~VumoException() override;

    /// The full text: message + " [0x" + code in lower-case hexadecimal + "]".
    const char* what() const noexcept override;

    const std::string& message() const { return m_message; }
    std::int32_t code() const { return m_code; }
    const std::string& fullText() const { return m_fullText; }

private:
    std::string m_message;
    std::int32_t m_code;
    std::string m_fullText;
};

/// The reply code of an internal failure code (every code the table does not name gives -1).
std::int32_t toResponseErrorCode(std::int32_t internalCode);
