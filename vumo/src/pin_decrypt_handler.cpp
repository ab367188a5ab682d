/*
 * Unwraps a PIN from nested XML: the outer EncData is decrypted through the signing interface, the
 * SignData inside carries a signature and a document, and that document holds the PIN. The
 * signer's certificate comes from the caller, so it is checked against the CA certificate read
 * from the card, and for its purpose, before its key is used to verify the signature. A failed
 * step throws, and the two handlers at the end turn that into an error code without a response.
 */
#include "pin_decrypt_handler.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "log.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "xml_depth.h"

using nlohmann::json;
namespace pt = boost::property_tree;

namespace {

// The documents of this operation are three levels deep; the reader descends recursively, so a
// text nested deeper than this, or holding markup the check cannot read to its end, is refused
// before it is read.
constexpr std::size_t kMaxXmlDepth = 64;

// Both the depth refusal and the parser's own errors are standard exceptions, so in decryptPin
// they end in the general handler. Attributes of an element appear in the tree under its
// "<xmlattr>" child.
pt::ptree parseXml(const std::string& text)
{
    if (!xmlDepthWithin(text, kMaxXmlDepth))
        throw std::runtime_error("XML nested deeper than " + std::to_string(kMaxXmlDepth) +
                                 " levels or not readable to its end");
    std::istringstream stream(text);
    pt::ptree tree;
    pt::read_xml(stream, tree);
    return tree;
}

// The pointer borrows the string's buffer and is valid only while that string lives unchanged.
const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

PinDecryptHandler::PinDecryptHandler()
{
    // The keys are signature algorithm identifiers (RSA with SHA-1 and RSA with SHA-256), matched
    // against the Alg attribute of SignData; the values are the digest names handed to
    // verifySignature. An identifier that is not listed is refused.
    m_digests["1.2.840.113549.1.1.5"] = "SHA1";
    m_digests["1.2.840.113549.1.1.11"] = "SHA256";
}

// Returns the same object it was given as reply, filled with error_code 0 and the PIN, or with an
// error code and no "response".
json& PinDecryptHandler::decryptPin(json& reply, const std::string& data, const std::string& certificate)
{
    VUMO_LOG(trace) << "Entering PinDecryptHandler::decryptPin";
    try {
        const std::string outer = utilities::base64Decode(data);
        const std::string signer = utilities::base64Decode(certificate);

        const pt::ptree encData = parseXml(outer);
        const std::string sessionKey = utilities::base64Decode(encData.get<std::string>("EncData.EncSessionKey"));
        // B64Data and AlgEncKey may be absent and then count as empty, while a missing
        // EncSessionKey or Alg makes get throw.
        const std::string b64Data = encData.get<std::string>("EncData.B64Data", "");
        const std::string enciphered = b64Data.empty() ? std::string() : utilities::base64Decode(b64Data);
        const std::string alg = encData.get<std::string>("EncData.<xmlattr>.Alg");
        const std::string algEncKey = encData.get<std::string>("EncData.<xmlattr>.AlgEncKey", "");

        std::vector<unsigned char> deciphered;
        int result = m_signing.decrypt(alg, algEncKey, bytesOf(sessionKey), static_cast<int>(sessionKey.size()),
                                       bytesOf(enciphered), static_cast<int>(enciphered.size()), deciphered);
        if (result != 0) {
            VUMO_LOG(error) << "Data decryption failed";
            throw VumoException("Data decryption failed", result);
        }
        std::vector<unsigned char> ca;
        // The trust anchor is taken from the inserted card and not from the request, so a caller
        // cannot supply a CA of its own choosing.
        result = m_signing.getCaCertificate(ca);
        if (result != 0) {
            VUMO_LOG(error) << "Failed to get CA certificate from inserted card";
            throw VumoException("Failed to get CA certificate from inserted card", result);
        }
        if (utilities::verifyCertificateWithCa(bytesOf(signer), signer.size(), ca.data(), ca.size()) != 0) {
            VUMO_LOG(error) << "QDRN certificate validation failed";
            throw VumoException("QDRN certificate validation failed", -26);
        }
        // The whole text of the extended key usage extension is compared, so a certificate that
        // names a further usage beside this one is refused too.
        if (utilities::getCertificateExtensionText(bytesOf(signer), signer.size(), "2.5.29.37") != kPinSignerPurpose) {
            VUMO_LOG(error) << "The <PinData> signer certificate is not a legal QDRN certificate";
            throw VumoException("The <PinData> signer certificate is not a legal QDRN certificate", -26);
        }

        // The deciphered bytes are parsed only after the certificate has passed both checks.
        const pt::ptree signData = parseXml(std::string(deciphered.begin(), deciphered.end()));
        const std::string signature = utilities::base64Decode(signData.get<std::string>("SignData.Sig"));
        const std::string pinDocument = utilities::base64Decode(signData.get<std::string>("SignData.B64Data"));
        const auto known = m_digests.find(signData.get<std::string>("SignData.<xmlattr>.Alg"));
        if (known == m_digests.end())
            throw std::out_of_range("invalid map<K, T> key");
        const std::string& digest = known->second;
        // The signature is checked over the decoded document bytes, not over their base64 text,
        // and before anything in the document is parsed.
        if (utilities::verifySignature(bytesOf(signature), signature.size(), bytesOf(pinDocument), pinDocument.size(),
                                       bytesOf(signer), signer.size(), digest) != 0) {
            VUMO_LOG(error) << "Error verifying the QDRN signature";
            throw VumoException("Error verifying the QDRN signature", -666);
        }
        // Going through c_str() ends the text at the first zero byte, so zero bytes after the XML
        // do not reach the parser.
        const pt::ptree pinData = parseXml(std::string(pinDocument.c_str()));
        // The success code is set before the PIN is looked up; if PinData.Pin is missing, the
        // handler below replaces the code.
        reply["error_code"] = 0;
        reply["response"] = {{"pin", pinData.get<std::string>("PinData.Pin")}};
    } catch (const VumoException& e) {
        VUMO_LOG(error) << "Couldn't decrypt the PIN: " << e.fullText();
        // An early failure can arrive with reply still null, and erase on a value that is not an
        // object would throw out of this handler. The assignment below turns a null reply into an
        // object.
        if (reply.is_object())
            reply.erase("response");
        reply["error_code"] = toResponseErrorCode(e.code());
    } catch (const std::exception& e) {
        VUMO_LOG(error) << "Couldn't parse the PIN decrypt message: " << e.what();
        if (reply.is_object())
            reply.erase("response");
        reply["error_code"] = toResponseErrorCode(-666);
    }
    VUMO_LOG(trace) << "Leaving PinDecryptHandler::decryptPin";
    return reply;
}
