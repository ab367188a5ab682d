/*
 * Answers four requests about card readers, the inserted card, its certificate and the installed
 * version by filling the caller's JSON reply. Each handler creates its CardReaderList or
 * SigningInterface for that one call, so the readers are probed anew each time. Results go under
 * "response" with error code 0, while a VumoException is turned into an error code and does not
 * reach the caller.
 */
#include "card_handlers.h"

#include "card_reader_list.h"
#include "log.h"
#include "signing_interface.h"
#include "vumo_exception.h"

using nlohmann::json;

namespace {
bool isMakerCard(int type)
{
    return type == kCardOs || type == kCardOs68k || type == kCardOsV53;
}
} // namespace

namespace CheckCardHandler {

json& isZorvakCardAvailable(json& reply)
{
    VUMO_LOG(trace) << "Entering CheckCardHandler::isZorvakCardAvailable";
    // Success with "available" false is set up front, so having no reader or no matching card is a
    // normal answer and not an error.
    reply["error_code"] = 0;
    reply["response"]["available"] = false;
    try {
        CardReaderList list;
        for (const CardReaderInfo* info : list.getReaders()) {
            // The list can hold null entries, because probeReader allocates without throwing; the
            // null test must come first.
            if (!info || !isMakerCard(info->getCardType()))
                continue;
            json& response = reply["response"];
            response["available"] = true;
            response["zorvak_card_id"] = info->getCardId();
            response["card_pin_changed"] = info->isCardPinChanged();
            response["sc_version"] = info->getScVersion();
            response["reader_name"] = info->getReaderName();
            response["zorvak_reader"] = info->isZorvakReader();
            // The first matching card is the one reported; later readers are not looked at.
            break;
        }
    } catch (const VumoException& e) {
        // Drops the preset "available" value, so that a failed scan cannot be read as "no card".
        reply.erase("response");
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    VUMO_LOG(trace) << "Leaving CheckCardHandler::isZorvakCardAvailable";
    return reply;
}

json& isZorvakCardCertificateValid(json& reply)
{
    VUMO_LOG(trace) << "Entering CheckCardHandler::isZorvakCardCertificateValid";
    try {
        SigningInterface signing;
        // Kept in a local first: if the check throws, the reply has gained no "response".
        const bool valid = signing.isCertificateValid();
        reply["response"]["valid"] = valid;
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    VUMO_LOG(trace) << "Leaving CheckCardHandler::isZorvakCardCertificateValid";
    return reply;
}

} // namespace CheckCardHandler

namespace ConfigCheckerHandler {

// The card type is the index, so the order of the names must follow the numeric values of the
// types: 2 gives "zorvak_ssc_cardos_68k", while -1 and 7 give "undefined".
const char* cardTypeName(int cardType)
{
    static const char* const names[] = {"no_card",      "zorvak_ssc_cardos", "zorvak_ssc_cardos_68k", "zorvak_cardos_v53",
                                        "eid_card",     "unknown_card",      "card_error"};
    if (cardType < 0 || cardType > 6)
        return "undefined";
    return names[cardType];
}

json& getCardReaders(json& reply)
{
    VUMO_LOG(trace) << "Entering ConfigCheckerHandler::getCardReaders";
    try {
        CardReaderList list;
        // Built aside and moved into the reply at the end, so a failure leaves no partial list.
        // With no readers the result is an empty array, not null.
        json readers = json::array();
        for (const CardReaderInfo* info : list.getReaders()) {
            if (!info)
                continue;
            json reader = {{"reader_name", info->getReaderName()},
                           {"zorvak_reader", info->isZorvakReader()},
                           {"card_type", cardTypeName(info->getCardType())}};
            // The id is empty when no card data was read; the three card fields are then left out
            // of the record.
            if (!info->getCardId().empty()) {
                reader["zorvak_card_id"] = info->getCardId();
                reader["card_pin_changed"] = info->isCardPinChanged();
                reader["sc_version"] = info->getScVersion();
            }
            readers.push_back(std::move(reader));
        }
        reply["response"]["card_readers"] = std::move(readers);
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    VUMO_LOG(trace) << "Leaving ConfigCheckerHandler::getCardReaders";
    return reply;
}

json& getSecurityComponentsVersion(json& reply)
{
    VUMO_LOG(trace) << "Entering ConfigCheckerHandler::getSecurityComponentsVersion";
    try {
        SigningInterface signing;
        reply["response"]["version"] = signing.getSetupVersion();
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    VUMO_LOG(trace) << "Leaving ConfigCheckerHandler::getSecurityComponentsVersion";
    return reply;
}

} // namespace ConfigCheckerHandler
