/*
 * Decodes a single line of Base64 into a new zero-ended buffer that the caller releases with
 * free(). It returns 1 on success; on any failure it returns 0 and, where the out pointers were
 * given, leaves them null and zero.
 */
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "zorvak/ini_r.h"

int Base64Decode(const char* text, unsigned char** out, std::size_t* outLength)
{
    if (out == nullptr || outLength == nullptr)
        return 0;
    *out = nullptr;
    *outLength = 0;
    if (text == nullptr)
        return 0;
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 0x7FFFFFFF)
        return 0;
    BIO* source = BIO_new_mem_buf(text, static_cast<int>(length));
    BIO* filter = BIO_new(BIO_f_base64());
    // Decoded data is shorter than its text, so the text's length is enough: "QUJD" is 4
    // characters and gives 3 bytes.
    auto* buffer = static_cast<unsigned char*>(std::calloc(length, 1));
    if (source == nullptr || filter == nullptr || buffer == nullptr) {
        BIO_free(source);
        BIO_free(filter);
        std::free(buffer);
        return 0;
    }
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(filter, source);
    int read = BIO_read(chain, buffer, static_cast<int>(length));
    BIO_free_all(chain);
    if (read <= 0) {
        std::free(buffer);
        return 0;
    }
    // The extra byte holds the final zero, which outLength leaves out.
    auto* shrunk = static_cast<unsigned char*>(std::realloc(buffer, static_cast<std::size_t>(read) + 1));
    if (shrunk == nullptr) {
        std::free(buffer);
        return 0;
    }
    shrunk[read] = 0;
    *out = shrunk;
    *outLength = static_cast<std::size_t>(read);
    return 1;
}
