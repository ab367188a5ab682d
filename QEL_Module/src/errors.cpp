// The module's error codes and their texts.
#include <cstdio>
#include <map>

#include "session.h"
#include "transport.h"

namespace qel {

// Turns a numeric error code into text for the caller. One code gets its text from the engine,
// codes in the table have a fixed text, and the rest are formatted by the range they fall in. The
// order matters, because some table entries lie inside those ranges. Fixed texts stay valid for
// the whole run, whereas a formatted text lives in the module's shared errorText and is replaced
// when the next code is formatted.
const char* errorMessage(std::int32_t code)
{
    // Built once, on the first call, and not changed afterwards, so the literals can be handed out
    // directly.
    static const std::map<std::int32_t, const char*> table = {
        {0, "No Error !"},
        {-1, "Valid session requested"},
        {-2, "No certificate selected"},
        {-3, "User UID could not be retrieved from certificate"},
        {-4, "Unable to find a temporary folder where the user has the rights to write"},
        {-5, "Selected certificate is expired !"},
        {-100, "logging not activated"},
        {-1001, "Memory allocation error"},
        {-1002, "NULL argument"},
        {-1003, "empty argument"},
        {-1004, "Invalid argument (file or directory doesn't exist)"},
        {-1005, "Call method already executed successfully"},
        {-1006, "Call method not yet executed successfully"},
        {-1007, "No response available"},
        {-1008, "Argument out of range"},
        {-1009, "No argument available for this index"},
        {-1010, "Request document is not an XML document"},
        {-1011, "Unknown document type"},
        {-1012, "Invalid URL"},
        {-1013, "Error while parsing XML document"},
        {-1014, "No Schema available to parse XML document"},
        {-1015, "With this attachment, the total number of attachments exceeds 20: refused"},
        {-1016, "With this attachment, the total size of the attachments exceeds 500 Mb: refused"},
        {-1017, "Schema Cab file badly or not signed !"},
        {-1018, "Smart Card has been removed from reader: session terminated !"},
        {-1019, "Schema Cab file signed, but corresponding certificate isn't trusted !"},
        {-1020, "Unable to define a temporary file name"},
        {-1021, "Unable to write date to temporary file"},
        {-1022, "Unable to open received file to extract data"},
        {-1023, "Error while converting to or from base 64"},
        {-1024, "Illegal URL"},
        {-2000, "Call method already executed"},
        {-2001, "No request document"},
        {-2002, "Unable to prepare file to be sent"},
        {-2003, "Unable to open one of the files to be sent"},
        {-2004, "Unable to treat received file"},
        {-2005, "Invalid received file"},
        {-2006, "Unable to create received file on file system"},
        {-2007, "No Response file"},
        {-2008, "NO QEL_Module URL found in registry"},
        {-2009, "Error while processing payment to be signed !"},
        {-2010, "ePayment signature is not supported!"},
        {-2100, "Zorvak CA certificate not valid !"},
        {-2102, "unabel to open certificate store"},
        {-2103, "unable to convert string to wide char string while retrieving CA certificate"},
        {-2104, "requested CA certificate not found in ROOT certificate store"},
        {-2105, "file could not be written while retrieving CA certificate"},
        {-2106, "DER certificate could not be converted to PEM format"},
        {-2110, "Unable to access crypto API"},
        {-2111, "Unable to hash certificate"},
        {-2195, "Unable to decrypt pin code"},
        {-2197, "Proxy error"},
        {-2198, "Unable to start CURL with KRN csp engine"},
        {-2199, "Unable to start KRN csp engine"},
        {-2210, "Reauthentication failed after AccessToken timeout"},
        {-2252, "Nothing was returned from the server (most probably an authentication problem)"},
        {-2299, "Empty header in http response"},
        {-2603, "You are not allowed for this service"},
        {-3001, "Memory allocation error while getting signature from CSP"},
        {-8000, "Demo mode: configured response document not found"},
        {-8001, "Demo mode: configured response attachment not found"},
    };
    // This code is not in the table; without this branch it would end as "Unknown Error -2196".
    if (code == -2196)
        return engineErrorText().c_str();
    // The lookup must come before the ranges: -2603 would otherwise read "http error 403", -2252
    // "Curl error 52" and -3001 "Vellumix error -1".
    if (auto it = table.find(code); it != table.end())
        return it->second;
    char text[64];
    // The ranges undo the offsets added when the code was stored. Code -2604 gives -2200 + 2604 =
    // "http error 404", -2207 gives "Curl error 7" and -3005 gives "Vellumix error -5". Codes from
    // -2300 to -2999 thus stand for 100 to 799, and those from -2201 to -2299 for 1 to 99.
    if (code <= -3000)
        std::snprintf(text, sizeof text, "Vellumix error %d", code + 3000);
    else if (code <= -2300 && code >= -2999)
        std::snprintf(text, sizeof text, "http error %d", -2200 - code);
    else if (code <= -2201 && code >= -2299)
        std::snprintf(text, sizeof text, "Curl error %d", -2200 - code);
    else
        std::snprintf(text, sizeof text, "Unknown Error %d", code);
    // The local buffer ends with this function, so the text is copied to the module before its
    // pointer is returned. A caller that needs the text for longer must copy it.
    module().errorText = text;
    return module().errorText.c_str();
}

} // namespace qel
