/* The smallest native-messaging host that answers "version": the yardstick of the host's
 * round-trip benchmark. It reads one frame and writes the same 45-byte reply as the host. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    unsigned char length[4];
    if (fread(length, 1, 4, stdin) != 4)
        return 1;
    uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | ((uint32_t)length[3] << 24);
    if (n > 1024 * 1024)
        return 1;
    char* message = malloc(n + 1);
    if (!message || fread(message, 1, n, stdin) != n)
        return 1;
    message[n] = '\0';
    const char* reply = strstr(message, "\"version\"") ? "{\"error_code\":0,\"response\":{\"version\":\"2.0\"}}"
                                                         : "{\"error_code\":-1,\"message\":\"Unsupported operation\"}";
    uint32_t r = (uint32_t)strlen(reply);
    unsigned char out[4] = {r & 0xFF, (r >> 8) & 0xFF, (r >> 16) & 0xFF, r >> 24};
    fwrite(out, 1, 4, stdout);
    fwrite(reply, 1, r, stdout);
    fflush(stdout);
    free(message);
    return 0;
}
