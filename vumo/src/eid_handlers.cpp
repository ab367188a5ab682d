/*
 * Answers the eID card operations, from card presence and middleware version to card data,
 * certificates and challenge signing. dispatchEidOperation matches the method name, gives the
 * handler an empty JSON object and returns it filled. Card presence is asked of the Windows smart
 * card API directly, and the version comes from the module file and the registry. The data and
 * certificate reads share withService, which opens an EidService for one read and publishes
 * "response" after that read succeeds. A VumoException in these paths becomes an "error_code",
 * while other exceptions pass on to the caller.
 */
#include "eid_handlers.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "eid_files.h"
#include "caller_monitor.h"
#include "eid_service.h"
#include "eid_signing_handler.h"
#include "log.h"
#include "registry_readers.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "win/errors.h"
#include "win/module.h"
#include "win/version.h"
#include "win/winscard.h"

using nlohmann::json;

namespace {

/// "Entering"/"Leaving" lines around an operation, on the failure path too.
struct OperationTrace {
    // Holds the pointer alone, so the text must outlive the trace object; the callers here pass
    // string literals.
    const char* name;
    explicit OperationTrace(const char* qualified) : name(qualified) { VUMO_LOG(trace) << "Entering " << name; }
    ~OperationTrace() { VUMO_LOG(trace) << "Leaving " << name; }
};

/// The text of a field; a field missing from the file reads as an empty text.
std::string textOf(const char* value)
{
    // Constructing a std::string from a null pointer is undefined, so an absent field has to be
    // tested for first.
    return value ? std::string(value) : std::string();
}

std::string base64(const unsigned char* bytes, std::uint32_t length)
{
    return utilities::base64Encode(bytes, length);
}

} // namespace

// ---- EidCheckCardHandler ----------------------------------------------------------------------

json& EidCheckCardHandler::isBeidCardAvailable(json& reply)
{
    OperationTrace trace("EidCheckCardHandler::isBeidCardAvailable");
    // The answer is set before the smart card calls, so a failure in any of them, or a machine
    // without readers, is reported as "no card" with error_code 0 and not as an error.
    reply["error_code"] = 0;
    reply["response"] = false;
    win::SCARDCONTEXT context = 0;
    if (win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context) != win::SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "SCardEstablishContext failed";
        return reply;
    }
    std::vector<char> names(64 * 1024);
    win::DWORD size = static_cast<win::DWORD>(names.size());
    if (win::SCardListReadersA(context, nullptr, names.data(), &size) == win::SCARD_S_SUCCESS) {
        std::vector<win::SCARD_READERSTATEA> states;
        // The reader names arrive as consecutive zero-terminated texts closed by an empty one. For
        // "A\0B\0\0" the walk visits "A", moves on 2 bytes to "B", then stops at the final zero.
        for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
            win::SCARD_READERSTATEA state = {};
            // The state borrows the name from the names buffer, so that buffer must stay unchanged
            // until the status call has returned.
            state.szReader = name;
            // Declaring the state unknown makes the status call report the present state of each
            // reader at once, without waiting for a change.
            state.dwCurrentState = win::SCARD_STATE_UNAWARE;
            states.push_back(state);
        }
        // The timeout of 0 makes this a poll. An empty list is skipped because there is nothing to
        // ask about.
        if (!states.empty() &&
            win::SCardGetStatusChangeA(context, 0, states.data(), static_cast<win::DWORD>(states.size())) ==
                win::SCARD_S_SUCCESS) {
            for (const auto& state : states) {
                // The ATR length is checked against the array size before it is passed on, so the
                // ATR test is not told to read past rgbAtr. One matching card in any reader is
                // enough.
                if ((state.dwEventState & win::SCARD_STATE_PRESENT) && state.cbAtr <= sizeof state.rgbAtr &&
                    utilities::isEidAtr(state.rgbAtr, state.cbAtr)) {
                    reply["response"] = true;
                    break;
                }
            }
        }
    }
    // No branch after the context was established returns early, so failed listings and status
    // calls also reach this release.
    win::SCardReleaseContext(context);
    return reply;
}

// ---- EidDataHandler ---------------------------------------------------------------------------

std::string EidDataHandler::getDLLVersionData(const std::string& path, bool productVersion)
{
    // Logs the last Windows error and builds the exception, which the caller then throws. It has
    // to be called directly after the failing API call, before another call can overwrite the last
    // error.
    auto failure = [](const char* line, const char* message) -> VumoException {
        VUMO_LOG(fatal) << line << std::hex << win::GetLastError();
        return VumoException(message, -1);
    };
    win::DWORD handle = 0;
    const win::DWORD size = win::GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0)
        throw failure("GetFileVersionInfoSize error 0x", "GetFileVersionInfoSize failed");
    std::vector<unsigned char> block(size + 1, 0);
    if (!win::GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
        throw failure("GetFileVersionInfo error 0x", "GetFileVersionInfo failed");
    void* value = nullptr;
    win::UINT length = 0;
    // The backslash asks for the root block, the fixed file information. The returned pointer lies
    // inside block, so block must live as long as info is used.
    if (!win::VerQueryValueA(block.data(), "\\", &value, &length) || !value || length == 0)
        throw failure("VerQueryValue error 0x", "VerQueryValue failed");
    const auto* info = static_cast<const win::VS_FIXEDFILEINFO*>(value);
    // This is the documented signature of VS_FIXEDFILEINFO; without it the fields below cannot be
    // taken as version numbers.
    if (info->dwSignature != 0xFEEF04BD) {
        VUMO_LOG(fatal) << "verInfo->dwSignature != 0xfeef04bd";
        throw VumoException("VerQueryValue failed", -1);
    }
    char text[64];
    if (productVersion)
        std::snprintf(text, sizeof text, "%u.%u.%u", info->dwProductVersionMS >> 16,
                      info->dwProductVersionMS & 0xFFFF, info->dwProductVersionLS >> 16);
    else
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                      info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    VUMO_LOG(trace) << (productVersion ? "EidDataHandler::getDLLVersionData returned DLL product version: '"
                                       : "EidDataHandler::getDLLVersionData returned DLL file version: '")
                    << text << "'";
    return text;
}

// Searches the installed programs in the registry for the eID middleware and returns its display
// name for selector 0, or its display version for other values. The first usable match wins; if
// none is found it throws VumoException -1.
std::string EidDataHandler::getMiddleWareVersionData(int selector)
{
    const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    std::string subkey;
    while (enumRegistrySubkey(win::HKEY_LOCAL_MACHINE, uninstall, subkey, 64)) {
        const std::string key = uninstall + "\\" + subkey;
        // Declared inside the outer loop, so the enumeration of values starts with an empty name
        // for each program key.
        std::string valueName;
        while (enumRegistryValueName(win::HKEY_LOCAL_MACHINE, key, valueName, 64)) {
            if (valueName != "DisplayName")
                continue;
            std::string name;
            // The product is recognised by a part of its display name, so text before or after
            // that part does not prevent a match.
            if (!readRegistryStringView(win::HKEY_LOCAL_MACHINE, key, "DisplayName", name, nullptr, 64) ||
                name.find("Belgium e-ID middleware") == std::string::npos)
                continue;
            if (selector == 0) {
                VUMO_LOG(trace) << "EidDataHandler::getMiddleWareVersionData returned Beid Middleware display name: '"
                                << name << "'";
                return name;
            }
            std::string version;
            // A match whose version cannot be read does not end the search; the loops go on to the
            // remaining values and keys.
            if (readRegistryStringView(win::HKEY_LOCAL_MACHINE, key, "DisplayVersion", version, nullptr, 64)) {
                VUMO_LOG(trace) << "EidataHandler::getMiddleWareVersionData returned Beid Middleware display version: '"
                                << version << "'";
                return version;
            }
        }
    }
    VUMO_LOG(fatal) << "getMiddleWareVersionData failed because Beid Middleware is not installed";
    throw VumoException("getMiddleWareVersionData failed", -1);
}

json& EidDataHandler::getBeidVersion(json& reply)
{
    OperationTrace trace("EidDataHandler::getBeidVersion");
    // Stays null until the load succeeds, which lets the cleanup at the end tell whether there is
    // a module to free.
    win::HMODULE module = nullptr;
    try {
        const std::string path = EidService::modulePath();
        VUMO_LOG(trace) << "opening eid dll " << path;
        if (path != EidService::kModuleName && path.front() != '/') {
            VUMO_LOG(fatal) << "opening eid dll failed [the setting is not an absolute path]";
            throw VumoException("opening eid dll failed", -60);
        }
        module = win::LoadLibraryA(path.c_str());
        if (!module) {
            VUMO_LOG(fatal) << "opening eid dll failed [" << utilities::getLastErrorText() << "]";
            throw VumoException("opening eid dll failed", -60);
        }
        char file[2048] = {};
        const win::DWORD length = win::GetModuleFileNameA(module, file, sizeof file);
        // On a buffer that is too small GetModuleFileNameA returns the buffer size with a cut-off
        // path, so a length equal to the size counts as failure like 0 does.
        if (length == 0 || length >= sizeof file) {
            VUMO_LOG(fatal) << "GetModuleFileName error 0x" << std::hex << win::GetLastError();
            throw VumoException("GetModuleFileName failed", -1);
        }
        // The placeholders are replaced one by one below. If a later step throws, the reply keeps
        // the values read so far and the remaining placeholders beside its error code, unlike
        // withService, which drops the response.
        reply["response"] = {{"dll_file_version", "Unknown"},
                             {"dll_product_version", "Unknown"},
                             {"middleware_display_name", "Unknown. Is Beid Middlewware installed?"},
                             {"middleware_display_version", "Unknown. Is Beid Middlewware installed?"}};
        reply["response"]["dll_file_version"] = getDLLVersionData(file, false);
        reply["response"]["dll_product_version"] = getDLLVersionData(file, true);
        reply["response"]["middleware_display_name"] = getMiddleWareVersionData(0);
        reply["response"]["middleware_display_version"] = getMiddleWareVersionData(1);
        // Set last, so success is reported after all four values were read.
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    // Placed after the catch block so that the module is freed both on success and after a
    // VumoException.
    if (module)
        win::FreeLibrary(module);
    return reply;
}

json EidDataHandler::identityToJson(EidService& service)
{
    // The record holds its own copies of the texts, and building the JSON copies them again, so
    // the result remains valid after both the record and the service are gone.
    const EidIdentity identity(service.getIdentityFile(), service.getIdentityFileLength());
    json object = {
        {"card_number", textOf(identity.getCardNumber())},
        {"validity_begin_date", textOf(identity.getValidityBeginDate())},
        {"validity_end_date", textOf(identity.getValidityEndDate())},
        {"issuing_municipality", textOf(identity.getIssuingMunicipality())},
        {"national_number", textOf(identity.getNationalNumber())},
        {"surname", textOf(identity.getSurname())},
        {"firstnames", textOf(identity.getFirstNames())},
        {"first_letter_of_third_given_name", textOf(identity.getFirstLetterOfThirdGivenName())},
        {"nationality", textOf(identity.getNationality())},
        {"location_birth", textOf(identity.getBirthLocation())},
        {"date_of_birth", textOf(identity.getBirthDate())},
        {"gender", textOf(identity.getGender())},
        {"noble_condition", textOf(identity.getNobleCondition())},
        {"document_type", textOf(identity.getDocumentType())},
    };
    // Unlike the fields above, which read as empty texts when absent, these keys are left out of
    // the object when the card file has no such element. An element that is present but empty
    // still yields its key, with an empty text.
    const std::pair<const char*, const char*> optional[] = {
        {"special_status", identity.getSpecialStatus()},
        {"duplicate", identity.getDuplicate()},
        {"special_organization", identity.getSpecialOrganisation()},
        {"date_and_country_of_protection", identity.getDateAndCountryOfProtection()},
    };
    for (const auto& [key, value] : optional)
        if (value)
            object[key] = value;
    return object;
}

json EidDataHandler::addressToJson(EidService& service)
{
    const EidAddress address(service.getAddressFile(), service.getAddressFileLength());
    return {{"street_and_number", textOf(address.getStreetAndNumber())},
            {"zip_code", textOf(address.getZipCode())},
            {"municipality", textOf(address.getMunicipality())}};
}

json EidDataHandler::filesToJson(EidService& service)
{
    json object;
    // The files go out as raw bytes in base64, without being parsed, so a client can check them
    // against the signature files. The certificate alone is converted to PEM.
    object["id"] = base64(service.getIdentityFile(), service.getIdentityFileLength());
    object["address"] = base64(service.getAddressFile(), service.getAddressFileLength());
    object["photo"] = base64(service.getPhotoFile(), service.getPhotoFileLength());
    object["signature_id"] = base64(service.getIdentitySignatureFile(), service.getIdentitySignatureFileLength());
    object["signature_address"] = base64(service.getAddressSignatureFile(), service.getAddressSignatureFileLength());
    object["rrn_certificate"] =
        utilities::convertDerToPem(service.getRrnCertificateFile(), service.getRrnCertificateFileLength());
    return object;
}

namespace {

/// The common frame of the data and certificate operations: a fresh service, "response" only
/// once everything was read, a VumoException turned into its reply code.
json& withService(json& reply, const char* name, const std::function<json(EidService&)>& read,
                  bool messageOn666 = false)
{
    // Declared before the try block, so its "Leaving" line comes after the service has been
    // destroyed and any error has been put into the reply.
    OperationTrace trace(name);
    try {
        reply["error_code"] = 0;
        json response;
        {
            EidService service;
            response = read(service);
        }
        reply["response"] = std::move(response);
    } catch (const VumoException& e) {
        // Removes a "response" the caller's object may already hold, so an error reply carries no
        // data. Erasing a key that is absent does nothing.
        reply.erase("response");
        reply["error_code"] = toResponseErrorCode(e.code());
        // The full error text is added for code -666 alone, and just for callers that ask for it;
        // here that is the address operation.
        if (messageOn666 && e.code() == -666)
            reply["message"] = e.fullText();
    }
    return reply;
}

} // namespace

json& EidDataHandler::getBeidCardOwnerId(json& reply)
{
    return withService(reply, "EidDataHandler::getBeidCardOwnerId", identityToJson);
}

json& EidDataHandler::getBeidCardOwnerAddress(json& reply)
{
    return withService(reply, "EidDataHandler::getBeidCardOwnerAddress", addressToJson, true);
}

json& EidDataHandler::getBeidCardFiles(json& reply)
{
    return withService(reply, "EidDataHandler::getBeidCardFiles", filesToJson);
}

// ---- EidCertificatesHandler -------------------------------------------------------------------

json& EidCertificatesHandler::getBeidCardCertificates(json& reply)
{
    return withService(reply, "EidCertificatesHandler::getBeidCardCertificates", [](EidService& service) {
        json object;
        // Pairs the key in the reply with the identifier the service expects. One failing
        // certificate throws out of the loop, so the reply never holds a partial set.
        for (const auto& [key, identifier] : {std::pair{"authentication", "Authentication"},
                                              std::pair{"signature", "Signature"}, std::pair{"ca", "CA"}}) {
            const std::uint32_t length = service.getCertificateLength(identifier);
            object[key] = base64(service.getCertificate(identifier), length);
        }
        return object;
    });
}

// Shared by the operations that return one certificate; "response" becomes a plain base64 string,
// not an object. The lambda may capture identifier by reference because withService runs it before
// returning.
json& EidCertificatesHandler::retrieveCertificateJSON(json& reply, const std::string& identifier)
{
    return withService(reply, "EidCertificatesHandler::retrieveCertificateJSON", [&](EidService& service) {
        const std::uint32_t length = service.getCertificateLength(identifier);
        return json(base64(service.getCertificate(identifier), length));
    });
}

json& EidCertificatesHandler::retrieveCertificateChainJSON(json& reply, const std::string& identifier)
{
    return withService(reply, "EidCertificatesHandler::retrieveCertificateChainJSON", [&](EidService& service) {
        const std::uint32_t length = service.getCertificateChainLength(identifier);
        // The chain is passed on as the service's text, without another base64 step. Building the
        // string from pointer and length copies exactly that many characters and relies on no
        // terminating zero.
        const auto* text = reinterpret_cast<const char*>(service.getCertificateChain(identifier));
        return json(std::string(text, length));
    });
}

json& EidCertificatesHandler::getBeidCardRootCACertificate(json& reply)
{
    return retrieveCertificateJSON(reply, "Root");
}
json& EidCertificatesHandler::getBeidCardCitizenCACertificate(json& reply)
{
    // The same identifier that fills the "ca" entry of getBeidCardCertificates.
    return retrieveCertificateJSON(reply, "CA");
}
json& EidCertificatesHandler::getBeidCardAuthenticationCertificate(json& reply)
{
    return retrieveCertificateJSON(reply, "Authentication");
}
json& EidCertificatesHandler::getBeidCardSignatureCertificate(json& reply)
{
    return retrieveCertificateJSON(reply, "Signature");
}
json& EidCertificatesHandler::getBeidCardAuthenticationCertificateChain(json& reply)
{
    return retrieveCertificateChainJSON(reply, "Authentication");
}
json& EidCertificatesHandler::getBeidCardSignatureCertificateChain(json& reply)
{
    return retrieveCertificateChainJSON(reply, "Signature");
}

// ---- the operations' table --------------------------------------------------------------------

std::optional<json> dispatchEidOperation(const std::string& method, json& request, CallerMonitor& monitor)
{
    // Signing is handled apart from the table because it alone needs the challenge and the caller
    // monitor.
    if (method == "signChallengeWithBeidCard") {
        // Monitoring starts before the challenge is read, so it is already running if a missing or
        // non-string challenge makes the next line throw.
        monitor.start();
        const std::string challenge = request["parameters"]["challenge"].get<std::string>();
        json reply = json::object();
        EidSigningHandler handler;
        handler.signChallengeWithBeidCard(reply, challenge);
        return reply;
    }
    using Call = std::function<json&(json&)>;
    // The table's lambdas capture these handlers by reference, so they must be declared before it
    // and live until the call has finished.
    EidCheckCardHandler check;
    EidDataHandler data;
    EidCertificatesHandler certificates;
    // Each lambda states json& as its return type; without it the result would be deduced as a
    // copy, and Call would return a reference to a temporary.
    const std::pair<const char*, Call> table[] = {
        {"isBeidCardAvailable", [&](json& r) -> json& { return check.isBeidCardAvailable(r); }},
        {"getBeidVersion", [&](json& r) -> json& { return data.getBeidVersion(r); }},
        {"getBeidCardOwnerId", [&](json& r) -> json& { return data.getBeidCardOwnerId(r); }},
        {"getBeidCardOwnerAddress", [&](json& r) -> json& { return data.getBeidCardOwnerAddress(r); }},
        {"getBeidCardFiles", [&](json& r) -> json& { return data.getBeidCardFiles(r); }},
        {"getBeidCardCertificates", [&](json& r) -> json& { return certificates.getBeidCardCertificates(r); }},
        {"getBeidCardRootCACertificate",
         [&](json& r) -> json& { return certificates.getBeidCardRootCACertificate(r); }},
        {"getBeidCardCitizenCACertificate",
         [&](json& r) -> json& { return certificates.getBeidCardCitizenCACertificate(r); }},
        {"getBeidCardAuthenticationCertificate",
         [&](json& r) -> json& { return certificates.getBeidCardAuthenticationCertificate(r); }},
        {"getBeidCardSignatureCertificate",
         [&](json& r) -> json& { return certificates.getBeidCardSignatureCertificate(r); }},
        {"getBeidCardAuthenticationCertificateChain",
         [&](json& r) -> json& { return certificates.getBeidCardAuthenticationCertificateChain(r); }},
        {"getBeidCardSignatureCertificateChain",
         [&](json& r) -> json& { return certificates.getBeidCardSignatureCertificateChain(r); }},
    };
    for (const auto& [name, call] : table) {
        if (method == name) {
            json reply = json::object();
            call(reply);
            return reply;
        }
    }
    // An empty result tells the caller that the name is not an eID operation, which differs from
    // an operation that ran and reported an error.
    return std::nullopt;
}
