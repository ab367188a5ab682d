/* A C caller of the registry helpers: the header must stand as C. */
#include <stdlib.h>
#include <string.h>

#include "qel/registry_helpers.h"

int cCallerRoundTrip(const char* subKey)
{
    char* text = NULL;
    uint32_t number = 0;
    int ok = ZOR_Utl_RegWriteString(QEL_HKEY_CURRENT_USER, subKey, "Text", "from C") &&
             ZOR_Utl_RegWriteDword(QEL_HKEY_CURRENT_USER, subKey, "Number", 7) &&
             ZOR_Utl_RegReadString(QEL_HKEY_CURRENT_USER, subKey, "Text", &text, NULL) &&
             ZOR_Utl_RegReadDword(QEL_HKEY_CURRENT_USER, subKey, "Number", &number, 0);
    ok = ok && text && strcmp(text, "from C") == 0 && number == 7;
    free(text);
    return ok;
}
