// Request documents: their type, and their validation against the schemas of that type.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qel {

struct QelSession;

/// One line for the session log.
using XmlLogCallback = void (*)(void* context, const char* line);

/// A schema file held in memory: its name inside the schema cabinet and its bytes (owned by the
/// schema cache, which outlives every parse).
struct SchemaSource {
    std::string name;
    std::shared_ptr<const std::vector<unsigned char>> bytes;
};

/// Hands over the schemas of a document type: 0 with `sources` filled, anything else a failure.
using SchemaProvider = int (*)(QelSession* session, const char* documentType, std::vector<SchemaSource>& sources);

/// Parses the request document; with a provider, validates it against the provider's schemas.
/// 0 valid (or no provider), >0 the number of problems found, -1 the parser did not start, -2 the
/// document is not XML (or an exception ended the parse), -3 no document type, -4 no schema.
int parseRequestDocument(const std::string& path, std::string* documentType, std::string* translateExceptionsLocale,
                         XmlLogCallback log, void* context, SchemaProvider provider, QelSession* session);

/// The status fields of a payment document, in one pass without schemas. 0, -1 or -2.
struct PaymentFields {
    std::string documentType, serviceVersion, uniqueRequestId, statusCode, statusMessage, additionalInfo,
        epaymentToken, applicationId, clientRequestId, eBankingUserId, eBankingContractId;
};
int parsePaymentDocument(const std::string& path, PaymentFields& fields, XmlLogCallback log, void* context);

} // namespace qel
