/*
 * Builds an exception's text once, at construction, so that reading it later cannot fail, and maps
 * internal failure codes to the coarser codes of a reply.
 */
#include "vumo_exception.h"

#include <cstdio>

VumoException::VumoException(std::string message, std::int32_t code)
    : m_message(std::move(message)), m_code(code)
{
    // Eight digits and the terminator fit: the cast makes a negative code its 32-bit pattern, so
    // -114 prints as ffffff8e.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<std::uint32_t>(code));
    m_fullText = m_message + " [0x" + hex + "]";
}

VumoException::~VumoException() = default;

const char* VumoException::what() const noexcept
{
    // The pointer refers to this object's own string and dies with it.
    return m_fullText.c_str();
}

std::int32_t toResponseErrorCode(std::int32_t internalCode)
{
    // Apply this once only: -207 gives -20, but -20 is itself unlisted and would become -1.
    switch (internalCode) {
    case 0:
        return 0;
    case -201:
        return -2;
    case -19:
    case -103:
        return -3;
    case -204:
        return -4;
    case -205:
        return -5;
    case -214:
    case -101:
    case -102:
        return -6;
    case -23:
        return -7;
    case -208:
        return -8;
    case -206:
        return -9;
    case -209:
        return -10;
    case -27:
        return -11;
    case -210:
        return -12;
    case -211:
        return -13;
    case -61:
        return -14;
    case -62:
        return -15;
    case -32:
        return -16;
    case -202:
    case -33:
        return -17;
    case -18:
        return -18;
    case -218:
    case -34:
        return -19;
    case -207:
    case -35:
        return -20;
    case -203:
    case -36:
        return -21;
    case -37:
        return -22;
    case -215:
        return -23;
    case -212:
        return -24;
    case -213:
        return -25;
    case -216:
        return -26;
    case -217:
        return -27;
    case -219:
        return -28;
    case -60:
        return -60;
    // Positive codes also end here.
    default:
        return -1;
    }
}
