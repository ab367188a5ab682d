// Benchmark: validation of a large request document through the client module (schemas from a
// signed cabinet, in memory) against `xmllint --schema` on the same schema and document. The
// ratio is printed; nothing is asserted. qel_validation_bench [megabytes]   (default 10). For
// figures that mean something, build without sanitizers (ZORVAK_SANITIZE=OFF).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel/qel_module.h"
#include "schema_setup.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:pay" xmlns="urn:pay" elementFormDefault="qualified">
  <xs:simpleType name="amountType"><xs:restriction base="xs:decimal">
    <xs:minExclusive value="0"/><xs:fractionDigits value="2"/></xs:restriction></xs:simpleType>
  <xs:complexType name="itemType"><xs:sequence>
    <xs:element name="creditor" type="xs:string"/>
    <xs:element name="iban"><xs:simpleType><xs:restriction base="xs:string">
      <xs:pattern value="[A-Z]{2}[0-9]{2}[A-Z0-9]{8,30}"/></xs:restriction></xs:simpleType></xs:element>
    <xs:element name="amount" type="amountType"/>
  </xs:sequence><xs:attribute name="id" type="xs:ID" use="required"/></xs:complexType>
  <xs:element name="paymentRequest"><xs:complexType><xs:sequence>
    <xs:element name="item" type="itemType" maxOccurs="unbounded"/>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>
)";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
    win::testing::PrivateMachine machine;
    const fs::path root = machine.root();
    namespace schema = qeltest::schema;
    const schema::CodePki pki = schema::CodePki::make("Bench Code Root", true);
    const schema::Signer signer = pki.signer(root / "signers", "Bench Schema Signing");
    schema::pin({signer});
    if (!schema::install(root / "install", "schemas/payment.cab", {{"payment.xsd", kSchema}}, {"paymentRequest"},
                         &signer)) {
        std::fprintf(stderr, "could not install the schema cabinet\n");
        return 1;
    }
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "paymentRequestUrl",
                           "https://qel.localhost/pay");
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module", "AllowedHostSuffix", "localhost");
    std::ofstream(root / "payment.xsd") << kSchema;

    const fs::path doc = root / "payment.xml";
    {
        std::ofstream out(doc);
        out << "<?xml version=\"1.0\"?>\n<paymentRequest xmlns=\"urn:pay\">\n";
        for (std::size_t i = 0; static_cast<std::size_t>(out.tellp()) < megabytes * 1048576; ++i)
            out << "  <item id=\"i" << i << "\"><creditor>Creditor " << i << "</creditor><iban>BE68539007547034"
                << "</iban><amount>" << (i % 5000) + 1 << ".25</amount></item>\n";
        out << "</paymentRequest>\n";
    }
    std::printf("document: %.1f MB\n", static_cast<double>(fs::file_size(doc)) / 1048576.0);

    QEL_SESSION s = qel_beginSession();
    auto start = Clock::now();
    const int ok = qel_setRequestDocument(s, doc.c_str());
    const double module = seconds(start);
    if (ok != 1) {
        std::fprintf(stderr, "the module refused the document: %s\n", qel_getLastErrorMessage(s));
        return 1;
    }
    qel_endSession(s);

    start = Clock::now();
    const std::string command = "xmllint --noout --schema '" + (root / "payment.xsd").string() + "' '" + doc.string() +
                                "' 2>/dev/null";
    const int rc = std::system(command.c_str());
    const double xmllint = seconds(start);
    if (rc != 0) {
        std::fprintf(stderr, "xmllint refused the document (%d)\n", rc);
        return 1;
    }
    std::printf("module (two passes, schemas from the cabinet): %.3f s\n", module);
    std::printf("xmllint --schema:                              %.3f s\n", xmllint);
    std::printf("ratio module / xmllint: %.2f\n", module / xmllint);
    return 0;
}
