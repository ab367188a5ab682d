// Request documents with the SAX2 parser of Xerces-C: a first pass for the document type, a
// second against the schemas of that type, held in memory.
#include "xml_validation.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <strings.h>

#include "files.h"
#include "win/text.h"

// Parses a request document in two stages with one reader and one handler. The first finds the
// root element's name and, if wanted, the locale; the provider turns that name into schemas, which
// are loaded into the reader, and the second stage then counts and logs the problems. Payment
// documents take a single pass, with a handler that copies element texts into PaymentFields.
// Initialize must come before a handler or reader exists, and both must be gone before Terminate.
XERCES_CPP_NAMESPACE_USE

namespace qel {
namespace {

// UTF-16 of the parser to UTF-8; empty optional-like result on failure.
bool toUtf8(const XMLCh* text, std::string& out)
{
    // Emptied first, so that a null text or a failed conversion never leaves the caller's old
    // value in place.
    out.clear();
    if (!text)
        return false;
    try {
        TranscodeToStr utf8(text, "UTF-8");
        out.assign(reinterpret_cast<const char*>(utf8.str()), utf8.length());
        return true;
    } catch (...) {
        return false;
    }
}

// One UTF-8 transcoder for all the text of a parse: making one per call costs more than the
// conversion itself. Same results as toUtf8: false when the text cannot be converted.
class Utf8Writer {
public:
    // The transcoding service exists only between Initialize and Terminate, so a writer, and a
    // handler that holds one, must be built and destroyed within that span. If no transcoder can
    // be made, the pointer stays null and convert falls back to toUtf8.
    Utf8Writer()
    {
        XMLTransService::Codes code = XMLTransService::Ok;
        m_transcoder.reset(XMLPlatformUtils::fgTransService->makeNewTranscoderFor(XMLRecognizer::UTF_8, code, 16 * 1024));
    }
    // Works through a fixed buffer: 5000 ASCII characters take two rounds, of 4096 bytes and then
    // 904. On false, out may still hold the pieces converted so far, so the caller must discard
    // it.
    bool convert(const XMLCh* text, XMLSize_t length, std::string& out)
    {
        out.clear();
        if (!m_transcoder)
            return toUtf8(std::basic_string<XMLCh>(text, length).c_str(), out);
        try {
            XMLByte buffer[4096];
            while (length > 0) {
                XMLSize_t eaten = 0;
                const XMLSize_t n = m_transcoder->transcodeTo(text, length, buffer, sizeof buffer, eaten,
                                                              XMLTranscoder::UnRep_Throw);
                // No progress means the rest cannot be converted, for example a high surrogate at
                // the end without its partner. Without this test the loop would not end.
                if (eaten == 0)
                    return false;
                out.append(reinterpret_cast<const char*>(buffer), n);
                text += eaten;
                length -= eaten;
            }
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    std::unique_ptr<XMLTranscoder> m_transcoder;
};

// A local name against an ASCII name, ASCII letters compared without regard to case.
bool sameNameNoCase(const XMLCh* name, const char* ascii)
{
    if (!name)
        return false;
    for (; *ascii; ++name, ++ascii) {
        const XMLCh c = *name;
        // Characters from 0x80 up are refused before the cast, which would cut U+0173 down to
        // 0x73, the letter s. The terminator of a shorter name also differs here, so the loop does
        // not run past it.
        if (c >= 0x80 || std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(*ascii)))
            return false;
    }
    // Both must end together: statusCodes does not match statusCode.
    return *name == 0;
}

// Goes from UTF-16 by way of UTF-8 and wide text to ANSI. A failed conversion gives a placeholder
// instead of an exception, because this is called inside catch blocks, where a throw would skip
// the deletion of the reader and stopParser.
std::string logText(const XMLCh* text)
{
    std::string utf8;
    if (!toUtf8(text, utf8))
        return "<nil>";
    try {
        return win::wideToAnsi(win::utf8ToWide(utf8));
    } catch (...) {
        return "<nil>";
    }
}

class Log {
public:
    Log(XmlLogCallback cb, void* context) : m_cb(cb), m_context(context) {}
    void operator()(const std::string& line) const
    {
        if (m_cb)
            m_cb(m_context, line.c_str());
    }

private:
    XmlLogCallback m_cb;
    void* m_context;
};

/// A memory source that also answers to the schema file's own name.
InputSource* memorySource(const SchemaSource& s)
{
    // The last argument, false, leaves the bytes with the SchemaSource, which must therefore
    // outlive the source. The source object itself belongs to whoever receives it.
    return new MemBufInputSource(reinterpret_cast<const XMLByte*>(s.bytes->data()), s.bytes->size(), s.name.c_str(),
                                 false);
}

std::string baseName(const std::string& id)
{
    // Both separators count: a\b/c.xsd gives c.xsd, and an id without a separator comes back
    // whole.
    const std::size_t cut = id.find_last_of("\\/");
    return cut == std::string::npos ? id : id.substr(cut + 1);
}

} // namespace

// One object is content handler, error handler and, for request documents, entity resolver of the
// same reader. Nothing resets it between parses, so what the first pass found still holds in the
// second; setSchemas and setSecondPass tell it which stage is running.
class QEL_SAX2Handler : public DefaultHandler {
public:
    QEL_SAX2Handler(XmlLogCallback log, void* context) : m_log(log), m_context(context) {}

    // While schemas are set, ids are looked up among them. Otherwise an absolute id only records
    // its folder, for use by later relative ids. Null means no answer, and since makeReader turns
    // default resolution off, the parser then opens nothing on its own.
    InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override
    {
        std::string id;
        if (!toUtf8(systemId, id))
            return nullptr;
        // Schemas that name each other are answered from the schema cabinet, by file name only:
        // a schema never reaches a file on disk.
        if (m_schemas) {
            // Case matters in this comparison: ../common/types.xsd finds a schema stored as
            // types.xsd, but not one stored as Types.xsd.
            const std::string wanted = baseName(id);
            for (const SchemaSource& s : *m_schemas)
                if (baseName(s.name) == wanted)
                    return memorySource(s);
            return nullptr;
        }
        // C:/docs/a.dtd counts as absolute through its colon and leaves C:/docs/ in m_entityBase,
        // with the separator kept so that a file name can be appended directly. An id such as
        // C:a.dtd has no separator and leaves the base as it was.
        const bool absolute = id.size() > 1 && (id[1] == ':' || id[0] == '/' || id[0] == '\\');
        if (absolute) {
            std::size_t cut = id.rfind('/');
            if (cut == std::string::npos)
                cut = id.rfind('\\');
            if (cut != std::string::npos)
                m_entityBase = id.substr(0, cut + 1);
            return nullptr;
        }
        if (!m_entityBase.empty() && id.find_first_of("\\/") != std::string::npos) {
            std::size_t cut = id.rfind('\\');
            if (cut == std::string::npos)
                cut = id.rfind('/');
            const std::string file = hostPathOf(m_entityBase + id.substr(cut + 1));
            XMLCh* wide = XMLString::transcode(file.c_str());
            InputSource* source = new LocalFileInputSource(wide);
            XMLString::release(&wide);
            return source;
        }
        return nullptr;
    }

    // The parser may deliver the text of one element in several pieces, hence the append. Once the
    // root is seen, text between an end tag and the next start tag is dropped, because
    // m_collecting is off there.
    void characters(const XMLCh* const chars, const XMLSize_t length) override
    {
        // The text is kept as the parser gives it and converted only when an element wants it.
        if (!m_rootSeen) {
            m_collected.assign(chars, length);
        } else if (m_collecting) {
            m_collected.append(chars, length);
        }
    }

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const Attributes& attrs) override
    {
        // Only the first element names the document type. In a later parse m_rootSeen is already
        // true, so the root is treated like other elements and the type stays as found.
        if (!m_rootSeen) {
            std::string name;
            if (toUtf8(localname, name) && !name.empty()) {
                m_documentType = name;
                m_rootSeen = true;
            }
            return;
        }
        m_collecting = true;
    }

    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override
    {
        // If the element is repeated, the last text wins. The flag is set for an empty text too,
        // so that an empty element can be told from a missing one.
        if (sameNameNoCase(localname, "translateExceptionsLocale")) {
            collectedText(m_translateExceptionsLocale);
            m_hasLocale = true;
        }
        m_collecting = false;
        m_collected.clear();
    }

    void warning(const SAXParseException& e) override { problem("warning:    ", e); }
    void error(const SAXParseException& e) override { problem("error  :    ", e); }
    void fatalError(const SAXParseException& e) override
    {
        // Has to be noted here, since problem ignores what comes before the second pass. Returning
        // without a throw lets the parse end normally, so that the caller can tell a missing root
        // from an exception.
        if (!m_rootSeen)
            m_brokenBeforeRoot = true;
        problem("fatalerror: ", e);
    }

    bool rootSeen() const { return m_rootSeen; }
    bool brokenBeforeRoot() const { return m_brokenBeforeRoot; }
    const std::string& documentType() const { return m_documentType; }
    bool hasLocale() const { return m_hasLocale; }
    const std::string& translateExceptionsLocale() const { return m_translateExceptionsLocale; }
    int problems() const { return m_problems; }
    void setSecondPass() { m_secondPass = true; }
    void setSchemas(const std::vector<SchemaSource>* schemas) { m_schemas = schemas; }

protected:
    /// The text collected for the element that ends, in UTF-8 (empty when it cannot be converted).
    void collectedText(std::string& out)
    {
        // A failed conversion can leave a part of the text in out, and half a value must not pass
        // for the whole.
        if (!m_utf8.convert(m_collected.data(), m_collected.size(), out))
            out.clear();
    }

    std::basic_string<XMLCh> m_collected;
    bool m_collecting = false;
    Utf8Writer m_utf8;

private:
    void problem(const char* prefix, const SAXParseException& e)
    {
        // The first pass runs with validation on but no schema loaded, so its complaints say
        // nothing about the document and are neither counted nor logged.
        if (!m_secondPass)
            return;
        if (m_log) {
            char where[64];
            // Needs at most 58 bytes: 17 fixed characters, two numbers of up to 20 digits and the
            // terminator.
            std::snprintf(where, sizeof where, " (line %llu, column %llu)",
                          static_cast<unsigned long long>(e.getLineNumber()),
                          static_cast<unsigned long long>(e.getColumnNumber()));
            const std::string line = prefix + logText(e.getMessage()) + where;
            m_log(m_context, line.c_str());
        }
        // Warnings count just as errors do, and the count does not depend on a log callback being
        // set.
        ++m_problems;
    }

    bool m_rootSeen = false;
    bool m_brokenBeforeRoot = false;
    std::string m_documentType;
    std::string m_translateExceptionsLocale;
    bool m_hasLocale = false;
    std::string m_entityBase;
    bool m_secondPass = false;
    XmlLogCallback m_log;
    void* m_context;
    std::int32_t m_problems = 0;
    const std::vector<SchemaSource>* m_schemas = nullptr;
};

// Replaces the base's endElement without calling it, so the locale is not collected and the reset
// of the collected text has to be repeated here. The caller's fields must outlive the handler.
class QEL_SAX2_Payment_Handler : public QEL_SAX2Handler {
public:
    QEL_SAX2_Payment_Handler(XmlLogCallback log, void* context, PaymentFields& fields)
        : QEL_SAX2Handler(log, context), m_fields(fields)
    {
    }

    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override
    {
        {
            // Pairs an element name with the member that receives its text. The depth of the
            // element does not matter, a repeated element overwrites the earlier text, and a field
            // whose element is absent keeps what the caller had in it.
            const struct {
                const char* name;
                std::string PaymentFields::*field;
            } fields[] = {
                {"serviceVersion", &PaymentFields::serviceVersion},
                {"uniqueRequestId", &PaymentFields::uniqueRequestId},
                {"statusCode", &PaymentFields::statusCode},
                {"statusMessage", &PaymentFields::statusMessage},
                {"additionalInfo", &PaymentFields::additionalInfo},
                {"epaymentToken", &PaymentFields::epaymentToken},
                {"applicationId", &PaymentFields::applicationId},
                {"clientRequestId", &PaymentFields::clientRequestId},
                {"eBankingUserId", &PaymentFields::eBankingUserId},
                {"eBankingContractId", &PaymentFields::eBankingContractId},
            };
            for (const auto& f : fields)
                if (sameNameNoCase(localname, f.name))
                    collectedText(m_fields.*(f.field));
        }
        m_collecting = false;
        m_collected.clear();
    }

private:
    PaymentFields& m_fields;
};

namespace {

// After false the caller returns without stopParser, because Terminate is the counterpart of an
// Initialize that succeeded.
bool startParser(const Log& log)
{
    log("Initializing XML PlatformUtils ...");
    try {
        XMLPlatformUtils::Initialize();
    } catch (const XMLException& e) {
        log("Error during Xerces-c Initialization.\n Exception message:" + logText(e.getMessage()));
        return false;
    } catch (...) {
        log("Unknown error during Xerces-c Initialization.");
        return false;
    }
    return true;
}

void stopParser(const Log& log)
{
    log("Terminating PlatformUtils...");
    XMLPlatformUtils::Terminate();
    log("PlatformUtils terminated...");
}

SAX2XMLReader* makeReader(const Log& log, DefaultHandler& handler, bool resolver)
{
    log("PlatformsUtils initialized, initializing XML parser...");
    SAX2XMLReader* reader = XMLReaderFactory::createXMLReader();
    log("setting XML parser parameters ...");
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    // With dynamic validation off, validation does not depend on the document naming a grammar.
    // Schema support also starts off; parseRequestDocument turns it on once the grammars are
    // loaded.
    reader->setFeature(XMLUni::fgXercesDynamic, false);
    reader->setFeature(XMLUni::fgXercesSchema, false);
    reader->setFeature(XMLUni::fgXercesSchemaFullChecking, false);
    reader->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, true);
    reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    log("initializing XML handler...");
    log("associating XML handler with XML parser...");
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    if (resolver)
        reader->setEntityResolver(&handler);
    return reader;
}

} // namespace

int parseRequestDocument(const std::string& path, std::string* documentType, std::string* translateExceptionsLocale,
                         XmlLogCallback logCb, void* context, SchemaProvider provider, QelSession* session)
{
    const Log log(logCb, context);
    if (!startParser(log))
        return -1;
    int result = 0;
    {
        QEL_SAX2Handler handler(logCb, context);
        SAX2XMLReader* reader = nullptr;
        // Declared outside the try block so that the schema bytes live until the reader is
        // deleted.
        std::vector<SchemaSource> sources;
        try {
            reader = makeReader(log, handler, true);
            const std::string file = hostPathOf(path);
            log("Try to parse document...");
            bool rootOnly = false;
            if (!translateExceptionsLocale) {
                // Only the root element's name is wanted: the parse stops once it is seen. A
                // document that fails before its root is parsed whole, as always, so that its
                // failure reads the same.
                XMLPScanToken token;
                try {
                    if (reader->parseFirst(file.c_str(), token))
                        while (!handler.rootSeen() && reader->parseNext(token)) {
                        }
                    rootOnly = handler.rootSeen();
                } catch (const OutOfMemoryException&) {
                    // Passed on to the outer catch, as parsing the whole document would only need
                    // more memory.
                    throw;
                } catch (...) {
                    rootOnly = false;
                }
                try {
                    // Ends the progressive parse so that the same reader can parse again. After a
                    // failed parseFirst the token may be unusable, and that must not end the
                    // function.
                    reader->parseReset(token);
                } catch (...) {
                }
            }
            if (!rootOnly)
                reader->parse(file.c_str());
            log("Document parsed...");
            char line[64];
            std::snprintf(line, sizeof line, "premier parsing: %d", handler.problems());
            log(line);
            if (translateExceptionsLocale && handler.hasLocale())
                *translateExceptionsLocale = handler.translateExceptionsLocale();
            // Tested before the next branch, because a file that cannot be opened shows no root
            // either and would be reported as -3.
            if (!handler.rootSeen() && !std::ifstream(file)) {
                result = -2; // the file could not be read
            } else if (handler.brokenBeforeRoot() || !handler.rootSeen()) {
                result = -3; // no root element, so no document type
            } else {
                if (documentType)
                    *documentType = handler.documentType();
                if (!provider) {
                    // Counting starts with setSecondPass, so without a provider the result is 0. A
                    // provider that returns 0 but hands over no schemas is a failure too, as there
                    // would be nothing to validate against.
                    result = handler.problems();
                } else if (provider(session, handler.documentType().c_str(), sources) != 0 || sources.empty()) {
                    result = -4;
                } else {
                    // Lets schemas that include or import each other find one another while they
                    // load. It is taken back before the document is parsed again, so that the
                    // document's own entities are not looked up among the schemas.
                    handler.setSchemas(&sources);
                    for (const SchemaSource& s : sources) {
                        std::unique_ptr<InputSource> in(memorySource(s));
                        // The last argument, true, puts the grammar into the reader's cache, which
                        // the second parse is told to use.
                        reader->loadGrammar(*in, Grammar::SchemaGrammarType, true);
                    }
                    handler.setSchemas(nullptr);
                    reader->setFeature(XMLUni::fgXercesSchema, true);
                    reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
                    reader->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
                    // the document's own schema locations are not followed: the schemas of its
                    // type are the installation's
                    reader->setFeature(XMLUni::fgXercesLoadSchema, false);
                    // Set only after the loading, so that the result counts the problems of the
                    // document and not those of the schemas.
                    handler.setSecondPass();
                    log("Try again to parse document against schemas ...");
                    reader->parse(file.c_str());
                    result = handler.problems();
                }
            }
        } catch (const XMLException& e) {
            log("Error during Xerces-c parsing.\n Exception message:" + logText(e.getMessage()));
            result = -2;
        } catch (const SAXException& e) {
            log("Error during Xerces-c parsing.\n Exception message:" + logText(e.getMessage()));
            result = -2;
        } catch (...) {
            log("Document parsing throw an exception...");
            result = -2;
        }
        // Reached after an exception too, when reader may still be null, which delete accepts. It
        // has to happen before the block ends and destroys the handler the reader points to.
        delete reader;
    }
    stopParser(log);
    return result;
}

int parsePaymentDocument(const std::string& path, PaymentFields& fields, XmlLogCallback logCb, void* context)
{
    const Log log(logCb, context);
    if (!startParser(log))
        return -1;
    int result = 0;
    {
        QEL_SAX2_Payment_Handler handler(logCb, context, fields);
        SAX2XMLReader* reader = nullptr;
        try {
            // No resolver is set and default resolution is off, so external entities are left
            // unread.
            reader = makeReader(log, handler, false);
            log("Try to parse document...");
            reader->parse(hostPathOf(path).c_str());
            log("Document parsed...");
            if (handler.rootSeen())
                fields.documentType = handler.documentType();
            // Short of an exception, only a failure before the root gives -2. The type is stored
            // apart from the other fields because it is the root's name, not an element's text.
            if (handler.brokenBeforeRoot() || !handler.rootSeen())
                result = -2;
        } catch (const XMLException& e) {
            log("Error during Xerces-c parsing.\n Exception message:" + logText(e.getMessage()));
            result = -2;
        } catch (...) {
            log("Document parsing throwd an exception...");
            result = -2;
        }
        delete reader;
    }
    stopParser(log);
    return result;
}

} // namespace qel
