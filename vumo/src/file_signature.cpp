// The caller check's verification of a browser program's signature.
#include "caller_monitor.h"
#include "log.h"
#include "registry_readers.h"
#include "win/errors.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/wintrust.h"

using namespace win;

// Asks WinVerifyTrust about the file at path, without any user interface. Status 0 means verified;
// every other status is logged with its reason and then goes on to the environment check at the
// end, which decides the result.
bool verifyFileSignature(const WString& path)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the whole certificate chain, not just for the signer's
    // certificate.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    // Taken before the closing call, which may overwrite the thread's last error; the unsigned
    // case below needs the value left by the verification.
    const DWORD lastError = GetLastError();
    // The verify action leaves state data behind in the structure; a second call with the same
    // structure and the close action releases it, whatever the status was.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);

    const std::string shown = wideToUtf8(path);
    // The error constants have their top bit set and are negative as a LONG, so the status is
    // compared as an unsigned DWORD.
    switch (static_cast<DWORD>(status)) {
    case 0:
        VUMO_LOG(trace) << "The file " << shown << " is signed and the signature was verified.";
        return true;
    // The last error only selects the log text here; both branches count as not verified.
    case TRUST_E_NOSIGNATURE:
        if (lastError == TRUST_E_NOSIGNATURE || lastError == TRUST_E_SUBJECT_FORM_UNKNOWN ||
            lastError == TRUST_E_PROVIDER_UNKNOWN)
            VUMO_LOG(trace) << "The file " << shown << " is not signed.";
        else
            VUMO_LOG(trace) << "An unknown error occurred trying to verify the signature of the " << shown << " file.";
        break;
    case TRUST_E_EXPLICIT_DISTRUST:
        VUMO_LOG(trace) << "The signature is present, but specifically disallowed.";
        break;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
        VUMO_LOG(trace) << "The signature is present, but not trusted.";
        break;
    case CRYPT_E_SECURITY_SETTINGS:
        VUMO_LOG(trace) << "CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't "
                           "explicitly trusted by the admin and admin policy has disabled user trust. No signature, "
                           "publisher or timestamp errors.";
        break;
    case CERT_E_UNTRUSTEDROOT:
        VUMO_LOG(trace) << "A certificate chain processed, but terminated in a root certificate which is not trusted "
                           "by the trust provider";
        break;
    default:
        VUMO_LOG(trace) << "Error is: " << status;
        break;
    }

    std::string system;
    readRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, "system", system, "Prod");
    // On a machine whose suite key names one of these environments, in any letter case, a file
    // that failed the check is still accepted, with an error in the log.
    if (equalsNoCase(system, "DEV") || equalsNoCase(system, "ACC") || equalsNoCase(system, "BETA")) {
        VUMO_LOG(error) << "Env:" << system << " Signature NOT OK:" << shown;
        return true;
    }
    return false;
}

