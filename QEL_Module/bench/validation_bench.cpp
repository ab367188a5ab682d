// Benchmark: validation of a large request document through the client module (schemas from a
// signed cabinet, in memory) against xmllint on the same schema and document, in its streaming
// mode and in its tree mode, each run as a whole process. Medians of alternating runs and their
// ratios are printed; nothing is timed in an assertion, but a validator that accepts a wrong
// document or refuses the right one fails the run. qel_validation_bench [megabytes] [runs]
// (defaults 10 and 3). For figures that mean something, build without sanitizers
// (ZORVAK_SANITIZE=OFF).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel/qel_module.h"
#include "schema_setup.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Two rules matter to the rest of the run. An amount must be above 0 with at most two decimals,
// which the wrong document breaks, and id is an xs:ID, so no two items may share one.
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

// Takes its list by value because it sorts it. An odd count gives the middle value, an even count
// the mean of the middle two (1, 2, 3, 4 gives 2.5), an empty list 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
    // Raised to at least 1, so that the medians have a sample; text that is not a number counts as
    // 0 and becomes 1 too.
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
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
    // xmllint needs the schema as a plain file. It is the same text as in the cabinet, so both
    // sides check the same rules.
    std::ofstream(root / "payment.xsd") << kSchema;

    const fs::path doc = root / "payment.xml";
    {
        // The block closes the stream at its end, so the size and the later reads see the whole
        // file.
        std::ofstream out(doc);
        out << "<?xml version=\"1.0\"?>\n<paymentRequest xmlns=\"urn:pay\">\n";
        // The size is checked before each item, so the document ends just past the target (10
        // gives 10485760 bytes). Numbering the ids keeps them unique, and the amounts run from
        // 1.25 to 5000.25, all valid. A failed stream reports -1, which turns into a huge size and
        // ends the loop.
        for (std::size_t i = 0; static_cast<std::size_t>(out.tellp()) < megabytes * 1048576; ++i)
            out << "  <item id=\"i" << i << "\"><creditor>Creditor " << i << "</creditor><iban>BE68539007547034"
                << "</iban><amount>" << (i % 5000) + 1 << ".25</amount></item>\n";
        out << "</paymentRequest>\n";
    }
    std::printf("document: %.1f MB\n", static_cast<double>(fs::file_size(doc)) / 1048576.0);

    // A document one wrong amount away from the good one: every validator must refuse it.
    const fs::path bad = root / "payment-bad.xml";
    {
        std::ifstream in(doc);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The last amount is the one changed, so a validator has to get through the whole document
        // before it meets the error.
        const std::size_t last = text.rfind("<amount>");
        // Replaces the start tag and its number up to the closing tag, which stays: "<amount>7.25"
        // becomes "<amount>-1.255", both negative and one decimal too long.
        text.replace(last, text.find('<', last + 1) - last, "<amount>-1.255");
        std::ofstream(bad) << text;
    }
    // Gives an empty text for an accepted document, otherwise the module's reason. The message is
    // copied before the session ends because the session owns it.
    auto module = [&](const fs::path& file) {
        QEL_SESSION s = qel_beginSession();
        const int ok = qel_setRequestDocument(s, file.c_str());
        const std::string why = ok == 1 ? "" : qel_getLastErrorMessage(s);
        qel_endSession(s);
        return why;
    };
    // Gives the status of the shell command, 0 when the document is valid. A mode must end in a
    // space, as it is joined directly to the next option; an empty one means tree mode.
    auto xmllint = [&](const char* mode, const fs::path& file) {
        const std::string command = std::string("xmllint ") + mode + "--noout --schema '" +
                                    (root / "payment.xsd").string() + "' '" + file.string() + "' 2>/dev/null";
        return std::system(command.c_str());
    };
    // A missing xmllint also gives a non-zero status and so looks like a refusal here; the timed
    // runs below catch it, since they need 0.
    if (module(bad).empty() || xmllint("", bad) == 0 || xmllint("--stream ", bad) == 0) {
        std::fprintf(stderr, "a validator accepted the wrong document\n");
        return 1;
    }

    std::vector<double> ours, stream, tree;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        const std::string why = module(doc);
        ours.push_back(seconds(start));
        if (!why.empty()) {
            std::fprintf(stderr, "the module refused the document: %s\n", why.c_str());
            return 1;
        }
        start = Clock::now();
        int rc = xmllint("--stream ", doc);
        stream.push_back(seconds(start));
        // Tree mode runs only after streaming mode has accepted the document, so the one check
        // below reports a refusal by either.
        if (rc == 0) {
            start = Clock::now();
            rc = xmllint("", doc);
            tree.push_back(seconds(start));
        }
        if (rc != 0) {
            std::fprintf(stderr, "xmllint refused the document (%d)\n", rc);
            return 1;
        }
    }
    std::printf("medians of %d runs:\n", runs);
    std::printf("module (two passes, schemas from the cabinet): %.3f s\n", median(ours));
    std::printf("xmllint --stream --schema (whole process):     %.3f s\n", median(stream));
    std::printf("xmllint --schema, tree mode (whole process):   %.3f s\n", median(tree));
    // Above 1 the module is the slower one: 0.6 s against 0.4 s prints 1.50.
    std::printf("ratio module / xmllint --stream: %.2f\n", median(ours) / median(stream));
    std::printf("ratio module / xmllint tree mode: %.2f\n", median(ours) / median(tree));
    return 0;
}
