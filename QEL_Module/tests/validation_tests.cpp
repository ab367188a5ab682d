// Request documents checked against the schemas of their type, from signed schema cabinets.
#include <gtest/gtest.h>

#include "qel_fixture.h"

using namespace qeltest;

namespace {

// Hands request documents to new sessions and checks the error code and the log that result. The
// fixture registers a service address for each document type, installPayment() packs the two
// payment schemas into a cabinet and registers it for paymentRequest, and set() runs one document
// through a session of its own. Tests therefore install a cabinet first and then call set(), often
// several times, because schemas that were read once are kept beyond the session. Expected codes
// tell the stages apart: -1011 for text without a root element, -1013 for a document that fails
// its check, -1014 and -1017 for trouble with the cabinet.
const std::string kPaymentSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:pay" xmlns="urn:pay" elementFormDefault="qualified">
  <xs:include schemaLocation="amount.xsd"/>
  <xs:element name="paymentRequest">
    <xs:complexType><xs:sequence>
      <xs:element name="debtor" type="xs:string"/>
      <xs:element name="amount" type="amountType"/>
      <xs:element name="translateExceptionsLocale" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>
)";
// Included by the payment schema under its bare file name, so both have to be in the same cabinet.
// Amounts must be above 0 with at most two decimals: 12.50 passes, while 0, -3 and 7.255 are
// refused.
const std::string kAmountSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:pay" xmlns="urn:pay" elementFormDefault="qualified">
  <xs:simpleType name="amountType"><xs:restriction base="xs:decimal">
    <xs:minExclusive value="0"/><xs:fractionDigits value="2"/>
  </xs:restriction></xs:simpleType>
</xs:schema>
)";
const std::string kStatementSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:statement" elementFormDefault="qualified">
  <xs:element name="statementRequest">
    <xs:complexType><xs:sequence><xs:element name="account" type="xs:string"/></xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>
)";

std::string payment(const std::string& amount, const std::string& extra = "")
{
    return "<?xml version=\"1.0\"?>\n<p:paymentRequest xmlns:p=\"urn:pay\">\n  <p:debtor>ACME</p:debtor>\n  <p:amount>" +
           amount + "</p:amount>" + extra + "\n</p:paymentRequest>\n";
}

class Validation : public QelTest {
protected:
    void SetUp() override
    {
        QelTest::SetUp();
        // The value name is the document type followed by "Url"; the schema value seen in the logs
        // is likewise the type followed by "Xsd".
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "paymentRequestUrl", "https://qel.localhost/pay");
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "statementRequestUrl", "https://qel.localhost/st");
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "ePaymentSignRequestUrl", "https://qel.localhost/ep");
        doc = root / "doc.xml";
    }

    // A null signer leaves the cabinet unsigned. Calling it again puts a new cabinet at the same
    // place, which the tests use to replace a refused or damaged one.
    bool installPayment(const schema::Signer* signer, const std::string& relative = "schemas/payment.cab")
    {
        return schema::install(root / "install", relative, {{"payment.xsd", kPaymentSchema}, {"amount.xsd", kAmountSchema}},
                               {"paymentRequest"}, signer);
    }

    /// Sets the document in a new session: the last error code, and the session log.
    int set(const std::string& content, std::string* log = nullptr)
    {
        writeAll(doc, content);
        // A new session for each document, so whatever carries over from one call to the next is
        // held outside the session.
        QEL_SESSION s = qel_beginSession();
        qel_setRequestDocument(s, doc.c_str());
        const int code = qel_getLastErrorCode(s);
        if (log)
            *log = readAll(qel_getLogFile(s));
        // Ended last, since both the error code and the path of the log are asked of the session.
        qel_endSession(s);
        return code;
    }

    fs::path doc;
};

TEST_F(Validation, DocumentsAreCheckedAgainstTheSchemasOfTheirType)
{
    ASSERT_TRUE(installPayment(&schemaSigner));
    // The document cut at 80 characters ends inside the debtor's closing tag: its root can still
    // be read, so its type is known and the failure is -1013, whereas "payment please" has no root
    // and gives -1011.
    struct Case {
        const char* label;
        std::string content;
        int code;
        const char* logged; // in the session log, when not null
    } const cases[] = {
        {"valid", payment("12.50"), 0, "Try again to parse document against schemas"},
        {"type from the included schema", payment("-3"), -1013, "error  :    "},
        {"element not in the schema", payment("1", "<p:memo>x</p:memo>"), -1013, "(line 5, column "},
        {"not well-formed after the root", payment("1").substr(0, 80), -1013, "fatalerror: "},
        {"not XML", "payment please", -1011, "premier parsing: "},
        {"type without a schema cabinet", "<o:otherRequest xmlns:o=\"urn:o\"/>", -1014,
         "Error reading registry otherRequestXsd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string log;
        EXPECT_EQ(set(c.content, &log), c.code);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(Validation, CabinetsFromSignersThatAreNotAcceptedAreRefused)
{
    const schema::CodePki strange = schema::CodePki::make("Strange Root", false);
    // Comes from the same PKI as the accepted signer, so its chain is trusted; it is refused only
    // because it is not pinned.
    const schema::Signer foreign = codePki.signer(root / "signers", "Foreign Signing");
    const schema::Signer untrusted = strange.signer(root / "signers", "Untrusted Signing");
    const fs::path cab = root / "install" / "schemas/payment.cab";
    // The two ways of refusing differ: a missing or untrusted signature gives -1017 and leaves the
    // cabinet in place, while a trusted signer that is not pinned gives -1014 and the cabinet is
    // deleted.
    struct Case {
        const char* label;
        const schema::Signer* signer;
        int code;
        bool kept;
        const char* logged;
    } const cases[] = {
        {"unsigned", nullptr, -1017, true, "Cab file found : "},
        {"signer under an untrusted root", &untrusted, -1017, true, "Cab file found : "},
        {"trusted signer that is not pinned", &foreign, -1014, false, "can not access to cab file.paymentRequestXsd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Installed anew for each case, with that case's signer; the differing results show that
        // an earlier refusal is not remembered.
        ASSERT_TRUE(installPayment(c.signer));
        std::string log;
        EXPECT_EQ(set(payment("1"), &log), c.code);
        EXPECT_EQ(fs::exists(cab), c.kept);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(Validation, AForeignSignerCountersignedByAPinnedOneIsAccepted)
{
    const schema::Signer foreign = codePki.signer(root / "signers", "Foreign Signing");
    const schema::Signer stamp = codePki.signer(root / "signers", "Pinned Stamp", {"1.3.6.1.5.5.7.3.8"});
    // Only the countersigner is in this list; the foreign signer alone would be refused with
    // -1014, as in the test above.
    schema::pin({stamp});
    ASSERT_TRUE(installPayment(&foreign));
    // Comes after the install, because a countersignature is made over a signature that already
    // exists.
    ASSERT_EQ(win::codesign::countersignFile(root / "install" / "schemas/payment.cab", stamp.key, stamp.cert), 0u);
    EXPECT_EQ(set(payment("7.25")), 0);
    // Three decimals break the amount rule, which shows that the schemas were loaded and applied,
    // not passed over.
    EXPECT_EQ(set(payment("7.255")), -1013);
}

TEST_F(Validation, TwoDocumentTypesInOneProcessUseTheirOwnSchemas)
{
    ASSERT_TRUE(installPayment(&schemaSigner));
    ASSERT_TRUE(schema::install(root / "install", "schemas/statement.cab", {{"statement.xsd", kStatementSchema}},
                                {"statementRequest"}, &schemaSigner));
    const std::string statement = "<s:statementRequest xmlns:s=\"urn:statement\"><s:account>BE01</s:account>"
                                  "</s:statementRequest>";
    const std::string badStatement = "<s:statementRequest xmlns:s=\"urn:statement\"><s:iban>BE01</s:iban>"
                                     "</s:statementRequest>";
    std::string log;
    EXPECT_EQ(set(payment("1")), 0);
    EXPECT_EQ(set(statement, &log), 0) << log;
    EXPECT_EQ(set(badStatement), -1013);
    // Checked after the statements on purpose: the payment rules must still hold once a second set
    // of schemas is loaded.
    EXPECT_EQ(set(payment("0")), -1013);
    // the cabinets are read once: later documents are checked from memory
    fs::remove(root / "install" / "schemas/payment.cab");
    // The cabinet file is gone by now, so a second attempt to read it would fail.
    EXPECT_EQ(set(payment("2"), &log), 0);
    EXPECT_NE(log.find("XMLSchemaProviderInMemory use the cached value."), std::string::npos) << log;
}

TEST_F(Validation, AFailedExpansionLeavesNothingCached)
{
    // a truncated cabinet, signed: its signature holds, its expansion fails
    const fs::path cab = root / "install" / "schemas/payment.cab";
    ASSERT_TRUE(win::testing::writeCabinet(cab, {{"payment.xsd", kPaymentSchema}, {"amount.xsd", kAmountSchema}},
                                           win::tcompTYPE_MSZIP, root / "scratch"));
    std::string bytes = readAll(cab);
    // Cut before signing, so that the signature covers the shortened file and the failure comes
    // only at expansion.
    writeAll(cab, bytes.substr(0, bytes.size() - 40));
    ASSERT_EQ(win::codesign::signFile(cab, schemaSigner.key, schemaSigner.cert), 0u);
    // Registered by hand, as schema::install would write a complete cabinet over the damaged one.
    schema::registerTypes(root / "install", "schemas/payment.cab", {"paymentRequest"});
    std::string log;
    EXPECT_EQ(set(payment("1"), &log), -1014);
    EXPECT_NE(log.find("ExpandCabFileInMemory iRes = -23"), std::string::npos) << log;
    ASSERT_TRUE(installPayment(&schemaSigner));
    // Had the failed attempt been kept, the intact cabinet at the same path would not be read. The
    // negative amount that follows shows that its rules are in force.
    EXPECT_EQ(set(payment("1")), 0);
    EXPECT_EQ(set(payment("-1")), -1013);
}

TEST_F(Validation, ADocumentCannotNameItsOwnSchema)
{
    ASSERT_TRUE(installPayment(&schemaSigner));
    writeAll(root / "lax.xsd", schema::openSchema("urn:pay", {"paymentRequest"}));
    // The hint ties the document's namespace to a file outside the cabinet. The payment schema
    // knows no p:anything, so -1013 means the cabinet's schemas decided and the hint was not
    // followed.
    const std::string pointing = "<p:paymentRequest xmlns:p=\"urn:pay\" "
                                 "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:pay " +
                                 (root / "lax.xsd").string() + "\"><p:anything/></p:paymentRequest>";
    std::string log;
    EXPECT_EQ(set(pointing, &log), -1013) << log;
}

TEST_F(Validation, TheDocumentTypeIsTheRootsLocalName)
{
    // The prefix is dropped from the type, and the XML declaration and comments before the root
    // are skipped.
    struct Case {
        const char* label;
        std::string content;
        const char* type;
    } const cases[] = {
        {"prefixed root", "<q:eBankingRequest xmlns:q=\"urn:x\"/>", "eBankingRequest"},
        {"plain root after comments", "<?xml version=\"1.0\"?><!-- c --><ePaymentSignRequest><x/></ePaymentSignRequest>",
         "ePaymentSignRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeAll(doc, c.content);
        QEL_SESSION s = qel_beginSession();
        EXPECT_EQ(qel_setRequestDocument(s, doc.c_str()), 1) << qel_getLastErrorMessage(s);
        std::string log = readAll(qel_getLogFile(s));
        EXPECT_NE(log.find(std::string("Request document type: <") + c.type + ">"), std::string::npos) << log;
        qel_endSession(s);
    }
}

} // namespace
