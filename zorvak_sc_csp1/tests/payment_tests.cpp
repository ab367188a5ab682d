// Payment messages signed with the emulated card: the parser's and the server checks' refusals,
// the payment dialog (paging, cancel, screenshots) and the signed response as the server reads
// it, with an OCSP responder of the test PKI for the server certificate.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "testbed/payment/payment.h"
#include "testbed/services/tls_server.h"
#include "win/capi.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/shellexec.h"
#include "zorvak/getcert.h"

using namespace win;
using namespace csp_test;
namespace pki = testbed::pki;
namespace pay = testbed::payment;

namespace {

constexpr const char* kOcspSigning = "1.3.6.1.5.5.7.3.9";

/// What the user does in the payment dialog.
struct PaymentUser {
    int cancelOnPage = 0;        // 0: page through all and sign
    std::string screenshotPrefix; // non-empty: first, middle and last page, and the PIN entry
    bool seeAll = false;          // the set's picture comes first; sign is tried on every page
    bool onPad = false;           // the PIN on the reader's keys, else typed in the dialog
    std::vector<std::string> pins = {"123456"}; // tried one after the other
    /// Done on the second page, before going on (the card taken out and put back, say).
    std::function<void(QDialog*)> onPageTwo;
};

class PaymentSigning : public CardTest {
protected:
    void TearDown() override
    {
        ui::setShownHook(nullptr);
        setShellExecuteHook({});
        m_responder.reset();
        CardTest::TearDown();
    }

    /// The card (PIN pad), the payment server's certificate under the card's CA and the OCSP
    /// responder that answers for it.
    void makeWorld(bool revoked = false, std::size_t reader = kPinPadReader)
    {
        makeCard(2048, reader);
        setShellExecuteHook([this](const ShellRequest& request) -> DWORD {
            m_opened.push_back(request.file);
            return 0;
        });
        m_tlsKey = pki::Key::generateRsa(2048);
        pki::CertSpec tls;
        tls.commonName = "localhost";
        tls.dnsNames = {"localhost"};
        tls.ipAddresses = {"127.0.0.1"};
        tls.extendedKeyUsages = {"1.3.6.1.5.5.7.3.1"};
        tls.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), std::string("SLOCAL")};
        m_tlsCert = pki::issue(tls, m_tlsKey, &m_caCert, &m_caKey);
        m_responderKey = pki::Key::generateRsa(2048);
        pki::CertSpec responder;
        responder.commonName = "Payment OCSP";
        responder.keyUsage = "digitalSignature";
        responder.extendedKeyUsages = {kOcspSigning};
        responder.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), std::string("SOCSP")};
        m_responderCert = pki::issue(responder, m_responderKey, &m_caCert, &m_caKey);
        m_revoked = revoked;
        m_responder = std::make_unique<testbed::services::TlsServer>(
            m_tlsKey.get(), m_tlsCert.get(), [this](const std::string& request) { return ocspAnswer(request); });
        m_serverKey = pki::Key::generateRsa(2048);
        m_serverCert = serverCertificate('D', pki::kProductionServerPolicies);
    }

    pki::Certificate serverCertificate(char userType, const std::vector<std::string>& policies)
    {
        pki::CertSpec spec;
        spec.commonName = "Payment Server";
        spec.keyUsage = "digitalSignature";
        spec.policies = policies;
        spec.ocspUrl = "https://127.0.0.1:" + std::to_string(m_responder->port()) + "/ocsp";
        spec.zorInfo = pki::ZorInfo{std::string("V:K:") + userType + ":1:rest", std::string("CA000001"),
                                    std::string("SPAYMENT")};
        return pki::issue(spec, m_serverKey, &m_caCert, &m_caKey);
    }

    testbed::services::TlsAnswer ocspAnswer(const std::string& request)
    {
        const std::size_t body = request.find("\r\n\r\n");
        const std::string der = request.substr(body + 4);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size()));
        OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
        for (int i = 0; req && i < OCSP_request_onereq_count(req); ++i) {
            OCSP_CERTID* id = OCSP_CERTID_dup(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, i)));
            ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
            ASN1_TIME* next = X509_gmtime_adj(nullptr, 3600);
            ASN1_TIME* when = X509_gmtime_adj(nullptr, -3600);
            OCSP_basic_add1_status(basic, id, m_revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                                   OCSP_REVOKED_STATUS_KEYCOMPROMISE, m_revoked ? when : nullptr, now, next);
            ASN1_TIME_free(now);
            ASN1_TIME_free(next);
            ASN1_TIME_free(when);
            OCSP_CERTID_free(id);
        }
        if (req)
            OCSP_copy_nonce(basic, req);
        OCSP_basic_sign(basic, m_responderCert.get(), m_responderKey.get(), EVP_sha256(), nullptr, 0);
        OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
        unsigned char* out = nullptr;
        const int length = i2d_OCSP_RESPONSE(response, &out);
        std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
        OPENSSL_free(out);
        OCSP_RESPONSE_free(response);
        OCSP_BASICRESP_free(basic);
        OCSP_REQUEST_free(req);
        return testbed::services::plainAnswer(bytes, "Content-Type: application/ocsp-response\r\n");
    }

    pay::MessageSpec spec(int version, int payments)
    {
        pay::MessageSpec s;
        s.version = version;
        s.serverCertificate = m_serverCert;
        s.serverKey = m_serverKey;
        s.userId = m_userId;
        s.caId = m_caKey.caKeyHash();
        for (int i = 0; i < payments; ++i)
            s.payments.push_back({i % 2 ? "SHA-512" : "SHA-256", {}, pay::jpegPage(480, i == 1 ? 1000 : 300, i),
                                  i == 0 ? "https://bank.example/payment/1" : ""});
        return s;
    }

    /// Hashes the message and asks for the response: with `withBuffer` false only the size.
    DWORD sign(HCRYPTPROV prov, const Bytes& message, bool withBuffer, Bytes& response)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0));
        DWORD length = withBuffer ? 30000 : 0;
        response.assign(length, 0);
        DWORD rc = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, withBuffer ? response.data() : nullptr, &length)
                       ? 0
                       : GetLastError();
        response.resize(rc == 0 ? length : 0);
        m_lastLength = length;
        const BYTE more = 0;
        m_moreDataAfterwards = CryptHashData(hash, &more, 1, 0) ? 0 : GetLastError();
        CryptDestroyHash(hash);
        return rc;
    }

    /// Builds the message, confirms all its pages in the dialog as `script` tells and reads the
    /// response as the server would: what is wrong, empty when it holds.
    std::string confirmAndSign(HCRYPTPROV prov, const pay::MessageSpec& s, PaymentUser script,
                               pay::Response* parsed = nullptr)
    {
        const pay::Message message = pay::build(s);
        m_pages = static_cast<int>(s.payments.size());
        user(std::move(script));
        Bytes response;
        if (DWORD rc = sign(prov, message.bytes, true, response); rc != 0)
            return "signing failed with " + std::to_string(rc);
        return pay::checkResponse(response, s, message, m_userCert, parsed);
    }
    /// The same with the PIN on the pad when `onPad`, else typed.
    std::string confirmAndSign(HCRYPTPROV prov, const pay::MessageSpec& s, bool onPad, const std::string& shots = "",
                               pay::Response* parsed = nullptr)
    {
        PaymentUser script;
        script.screenshotPrefix = shots;
        script.onPad = onPad;
        return confirmAndSign(prov, s, script, parsed);
    }

    /// Prints what was signed and how the server reads it, and where the dialog's pictures are,
    /// for whoever runs the test by hand.
    void tellSigned(const pay::MessageSpec& s, const pay::Response& parsed, bool onPad, const std::string& shots)
    {
        std::printf("signed: version %d message, %zu payments, signature %s, user %s\n", s.version,
                    s.payments.size(), s.signatureAlgorithm.c_str(), s.userId.c_str());
        for (std::size_t i = 0; i < s.payments.size(); ++i)
            std::printf("signed: payment %zu: %s of a %zu-byte page%s%s\n", i + 1, s.payments[i].hashAlgorithm.c_str(),
                        s.payments[i].data.size(), s.payments[i].url.empty() ? "" : ", details at ",
                        s.payments[i].url.c_str());
        std::printf("signed: dialog Auth_DlgBox_EP showed %d of %d pages; PIN %s\n", m_pagesSeen, m_pages,
                    onPad ? "entered on the reader's keypad" : "typed in the dialog");
        std::printf("signed: response checked with the card's certificate \"%s\": %zu payment signatures and "
                    "the message's signature hold; card %s, client time %s, server certificate revocation "
                    "checked=%d\n",
                    pki::Certificate::fromDer(parsed.userCertificate).subjectCommonName().c_str(),
                    parsed.paymentSignatures.size(), parsed.serialText.c_str(), parsed.clientTime.c_str(),
                    parsed.revocationChecked);
        for (const char* which : {"first", "middle", "last", "pin"}) {
            const std::string path = std::string(SCREENSHOT_DIR) + "/" + shots + which + ".png";
            if (std::filesystem::exists(path))
                std::printf("signed: screenshot %s\n", path.c_str());
        }
        std::fflush(stdout);
    }

    static bool shown(QDialog* dialog, int id)
    {
        auto* c = dialog->findChild<QWidget*>(QString("control%1").arg(id));
        return c != nullptr && !c->isHidden();
    }
    /// The dialog takes the PIN now: its edit, or the PIN pad's hint.
    static bool entryOpen(QDialog* dialog)
    {
        auto* edit = dialog->findChild<QWidget*>("control1004");
        return (edit != nullptr && edit->isEnabled()) || shown(dialog, 1093);
    }

    /// Drives the payment dialog as the user would.
    void user(PaymentUser script)
    {
        ui::setShownHook([this, script](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                box->button(QMessageBox::Ok)->click();
                return;
            }
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog && dialog->objectName() == "Auth_DlgBox") {
                ++m_pinDialogs; // the payment dialog takes the PIN itself
                return;
            }
            if (!dialog || dialog->objectName() != "Auth_DlgBox_EP")
                return;
            ++m_paymentDialogs;
            const QPoint next(560, 398), sign(420, 445), cancel(490, 445);
            QTest::qWait(100);
            int page = script.seeAll ? 0 : 1;
            const int pages = m_pages;
            m_pagesSeen = page;
            auto shot = [&](const char* which) {
                if (script.screenshotPrefix.empty())
                    return;
                QApplication::processEvents();
                const QImage image = dialog->grab().toImage();
                std::filesystem::create_directories(SCREENSHOT_DIR);
                image.save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/" + script.screenshotPrefix +
                                                  which + ".png"));
            };
            shot("first");
            while (true) {
                if (script.cancelOnPage != 0 && script.cancelOnPage == page) {
                    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, cancel);
                    return;
                }
                if (page == 2 && script.onPageTwo)
                    script.onPageTwo(dialog);
                if (page == pages)
                    break;
                if (script.seeAll) {
                    // Before the last payment was on screen, the PIN is not asked for.
                    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, sign);
                    QTest::qWait(300);
                    if (dialog->isVisible() && !entryOpen(dialog))
                        ++m_signRefused;
                }
                QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, next);
                QTest::qWait(30);
                ++page;
                m_pagesSeen = std::max(m_pagesSeen, page);
                if (page == (pages + 1) / 2 && page != pages)
                    shot("middle");
            }
            shot("last");
            ASSERT_TRUE(QTest::qWaitFor([&] { return entryOpen(dialog); }, 20000));
            if (script.onPad) {
                shot("pin");
                for (const std::string& pin : script.pins)
                    keypad("pin " + pin);
                return;
            }
            auto* edit = dialog->findChild<QWidget*>("control1004");
            for (const std::string& pin : script.pins) {
                // The sign button shows again once the card was read anew after a wrong PIN.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return edit->isEnabled() && (shown(dialog, 2103) || shown(dialog, 2104)); }, 20000));
                QTest::keyClicks(edit, QString::fromStdString(pin));
                if (&pin == &script.pins.front())
                    shot("pin");
                QTest::keyClick(edit, Qt::Key_Return);
            }
        });
    }

    /// A wrong PIN first (tries left), then the right one: the payments are signed.
    void wrongPinThenRight(bool onPad)
    {
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        PaymentUser script;
        script.onPad = onPad;
        script.pins = {"999999", "123456"};
        const std::size_t before = readTrace().size();
        EXPECT_EQ(confirmAndSign(prov, spec(2, 3), script), "");
        EXPECT_EQ(m_paymentDialogs, 1);
        EXPECT_EQ(m_pinDialogs, 0);
        // The card counted the wrong PIN before it took the right one (a typed one is told on
        // the help page; the PIN pad tells it on its own display).
        bool told = false;
        for (const std::string& page : m_opened)
            told = told || page.find("RedPin") != std::string::npos;
        if (onPad)
            EXPECT_NE(readTrace().find("PINPad V2: dwOutRet=00000005", before), std::string::npos);
        else
            EXPECT_TRUE(told);
        CryptReleaseContext(prov, 0);
    }

    /// The card taken out on the second page and put back: the dialog asks for it again and the
    /// payments are signed with it.
    void removedAndBackOnPageTwo(bool onPad)
    {
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u);
        PaymentUser script;
        script.onPad = onPad;
        bool closed = false;
        script.onPageTwo = [&](QDialog* dialog) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return entryOpen(dialog); }, 20000));
            processWorld().removeCard(m_reader);
            closed = QTest::qWaitFor([&] { return !entryOpen(dialog); }, 20000);
            processWorld().insertCard(m_reader, processWorld().cardPath("card"));
        };
        const std::size_t before = readTrace().size();
        EXPECT_EQ(confirmAndSign(prov, spec(2, 3), script), "");
        EXPECT_TRUE(closed);
        EXPECT_NE(readTrace().find("message IDCANCEL  unexpectedly removed received", before), std::string::npos);
        CryptReleaseContext(prov, 0);
    }

    int m_pinDialogs = 0;
    int m_signRefused = 0;
    pki::Key m_tlsKey, m_responderKey, m_serverKey;
    pki::Certificate m_tlsCert, m_responderCert, m_serverCert;
    std::unique_ptr<testbed::services::TlsServer> m_responder;
    bool m_revoked = false;
    std::vector<std::string> m_opened;
    int m_paymentDialogs = 0;
    int m_pages = 0;
    int m_pagesSeen = 0; // the last payment page the user had on screen
    DWORD m_lastLength = 0;
    DWORD m_moreDataAfterwards = 0; // what CryptHashData answered after the signature
};

TEST_F(PaymentSigning, ThreePaymentsConfirmedOnThePinPadAreSignedOneByOne)
{
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    pay::Response parsed;
    const pay::MessageSpec s = spec(2, 3);
    ASSERT_EQ(confirmAndSign(prov, s, true, "payment_card_", &parsed), "");
    tellSigned(s, parsed, true, "payment_card_");
    EXPECT_EQ(m_paymentDialogs, 1);
    EXPECT_EQ(m_pinDialogs, 0); // the PIN was taken in the payment dialog
    // The signed message takes no more data.
    EXPECT_EQ(m_moreDataAfterwards, static_cast<DWORD>(NTE_BAD_HASH_STATE));
    EXPECT_EQ(parsed.paymentSignatures.size(), 3u);
    // The card signed after the dialog had closed: the revocation check's success is reported.
    EXPECT_EQ(parsed.revocationChecked, 1);
    EXPECT_EQ(parsed.serialText.size(), 12u);
}

TEST_F(PaymentSigning, CancellingOnPaymentTwoSignsNothing)
{
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const pay::Message message = pay::build(spec(2, 3));
    m_pages = 3;
    user({2, ""});
    Bytes response;
    EXPECT_EQ(sign(prov, message.bytes, true, response), ERROR_CANCELLED);
    EXPECT_EQ(m_lastLength, 0u);
    EXPECT_EQ(m_moreDataAfterwards, 0u);
    // No PIN was asked for, so the card signed nothing.
    EXPECT_EQ(readTrace().find("PIN successfully verified"), std::string::npos);
    EXPECT_EQ(readTrace().find("[ZOR_PostProcessEpayment]"), std::string::npos);
    EXPECT_EQ(m_pinDialogs, 0);
    // The PIN pad that waited for the PIN was let go: the next message is signed.
    m_paymentDialogs = 0;
    EXPECT_EQ(confirmAndSign(prov, spec(2, 3), true), "");
    EXPECT_EQ(m_paymentDialogs, 1);
}

TEST_F(PaymentSigning, AWrongPinOnThePinPadLeavesAnotherTry)
{
    makeWorld();
    wrongPinThenRight(true);
}

TEST_F(PaymentSigning, ACardTakenOutOfThePinPadDuringTheDialogIsAskedForAgain)
{
    makeWorld();
    removedAndBackOnPageTwo(true);
}

TEST_F(PaymentSigning, AVersionOneMessageOfThirtyPaymentsIsSigned)
{
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    EXPECT_EQ(confirmAndSign(prov, spec(1, 30), true), "");
}

class TypedPinPayment : public PaymentSigning {
protected:
    void SetUp() override
    {
        testbed::world::ReaderSpec plain;
        plain.name = "Zorvak Test Reader";
        chooseWorldReaders({plain});
        PaymentSigning::SetUp();
    }
};

TEST_F(TypedPinPayment, ThreePaymentsConfirmedWithATypedPinAreSigned)
{
    makeWorld(false, kPlainReader);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    pay::MessageSpec s = spec(2, 3);
    s.signatureAlgorithm = "SHA-384";
    pay::Response parsed;
    ASSERT_EQ(confirmAndSign(prov, s, false, "payment_typed_", &parsed), "");
    tellSigned(s, parsed, false, "payment_typed_");
    EXPECT_EQ(m_paymentDialogs, 1);
    EXPECT_EQ(m_pinDialogs, 0); // the PIN was typed in the payment dialog
    EXPECT_EQ(parsed.paymentSignatures.size(), 3u);
}

TEST_F(TypedPinPayment, AWrongPinLeavesAnotherTry)
{
    makeWorld(false, kPlainReader);
    wrongPinThenRight(false);
}

TEST_F(TypedPinPayment, ACardTakenOutDuringTheDialogIsAskedForAgain)
{
    makeWorld(false, kPlainReader);
    removedAndBackOnPageTwo(false);
}

struct Refusal {
    const char* name;
    std::function<void(pay::MessageSpec&)> change;
    bool withBuffer; // the server checks run only when the response can be written
    DWORD expected;
    const char* traceLine;
};

TEST_F(PaymentSigning, MessagesThatMustBeRefused)
{
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const pki::Certificate otherType = serverCertificate('E', pki::kProductionServerPolicies);
    const pki::Certificate noPolicy = serverCertificate('D', {"2.999.1.9.99"});
    const Refusal cases[] = {
        {"certificate length near 2^32", [](pay::MessageSpec& s) { s.certificateLength = 0xFFFFFFF0u; }, false,
         NTE_BAD_DATA, "Corrupted e-payment message"},
        {"data length near 2^32", [](pay::MessageSpec& s) { s.dataLength = 0xFFFFFFFFu; }, false, NTE_BAD_DATA,
         "Corrupted e-payment message"},
        {"user id length near 2^32", [](pay::MessageSpec& s) { s.userIdLength = 0xFFFFFFFCu; }, false, NTE_BAD_DATA,
         "Corrupted e-payment message"},
        {"hash length near 2^32", [](pay::MessageSpec& s) { s.hashLength = 0xFFFFFFE0u; }, false, NTE_BAD_DATA,
         "Corrupted e-payment message"},
        {"server signature length near 2^32", [](pay::MessageSpec& s) { s.signatureLength = 0xFFFFFF00u; }, false,
         NTE_BAD_DATA, "Corrupted e-payment message"},
        {"31 payments announced", [](pay::MessageSpec& s) { s.announcedCount = 31; }, false, NTE_BAD_DATA,
         "More than 30 payments in the input message"},
        {"31 payments in version 1",
         [this](pay::MessageSpec& s) {
             s = spec(1, 31);
         },
         false, NTE_BAD_DATA, "More than 30 payments in the input message"},
        {"version 1 without its end marker",
         [this](pay::MessageSpec& s) {
             s = spec(1, 2);
             s.omitEndMarker = true;
         },
         false, NTE_BAD_DATA, "Corrupted e-payment message"},
        {"a trailing byte", [](pay::MessageSpec& s) { s.trailingByte = true; }, false, NTE_BAD_DATA,
         "Corrupted e-payment message (final check)"},
        {"server time 16 minutes ahead", [](pay::MessageSpec& s) { s.timeOffsetSeconds = 16 * 60; }, false,
         NTE_BAD_DATA, "Server time too different from client time"},
        {"server time 16 minutes behind", [](pay::MessageSpec& s) { s.timeOffsetSeconds = -16 * 60; }, false,
         NTE_BAD_DATA, "Server time too different from client time"},
        {"server time that is no date", [](pay::MessageSpec& s) { s.serverTime = "2026139912000000"; }, false,
         NTE_BAD_DATA, "Server timestamp is corrupted"},
        {"a SHA-256 hash of 20 bytes", [](pay::MessageSpec& s) { s.payments[0].hash = Bytes(20, 7); }, false,
         NTE_BAD_DATA, "Corrupted e-payment message (payment hash length)"},
        {"a server certificate of user type E", [&](pay::MessageSpec& s) { s.serverCertificate = otherType; }, true,
         NTE_BAD_HASH, "Unauthorized server signature for epayment with ref a0a1a2a3"},
        {"a server certificate without the policy", [&](pay::MessageSpec& s) { s.serverCertificate = noPolicy; },
         true, NTE_BAD_HASH, "Server CertificatePolicies extension does not contain the expected OID"},
        {"a forged server signature", [](pay::MessageSpec& s) { s.corruptSignature = true; }, true, NTE_BAD_HASH,
         "CryptVerifySignature"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        pay::MessageSpec s = spec(2, 2);
        c.change(s);
        clearTrace();
        m_opened.clear();
        Bytes response;
        EXPECT_EQ(sign(prov, pay::build(s).bytes, c.withBuffer, response), c.expected);
        EXPECT_NE(readTrace().find(c.traceLine), std::string::npos) << readTrace();
        EXPECT_EQ(m_paymentDialogs, 0);
    }
    // The time window's help page names the computer's time.
    pay::MessageSpec late = spec(2, 1);
    late.timeOffsetSeconds = 16 * 60;
    m_opened.clear();
    Bytes response;
    sign(prov, pay::build(late).bytes, false, response);
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_NE(m_opened[0].find("WrongTime"), std::string::npos) << m_opened[0];
}

TEST_F(PaymentSigning, TheTimeWindowsHelpPageNamesTheContractTypeOfTheCardInTheReader)
{
    // The message is refused before any card is connected: the page's contract type comes from
    // the card found in a reader.
    m_contractType = "ZORVAK-TEST";
    makeWorld();
    // The installation's page of that contract type.
    setMachineText("Software\\Zorvak\\KRN", "ErrUrl", "C:\\Help\\%s.html");
    const std::filesystem::path page = win::hostPath("C:\\Help\\ZORVAK_TEST\\WrongTime.html");
    std::filesystem::create_directories(page.parent_path());
    std::ofstream(page) << "<html>ZORVAK-TEST: the computer's clock says DD/MM/YYYY HH:MM</html>";
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    pay::MessageSpec late = spec(2, 1);
    late.timeOffsetSeconds = 16 * 60;
    Bytes response;
    EXPECT_EQ(sign(prov, pay::build(late).bytes, false, response), static_cast<DWORD>(NTE_BAD_DATA));
    ASSERT_EQ(m_opened.size(), 1u);
    // The page opened is the contract type's, filled with the computer's time.
    ASSERT_EQ(m_opened[0].rfind("file://", 0), 0u) << m_opened[0];
    std::ifstream copy(win::hostPath(m_opened[0].substr(7)));
    std::string text((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("<html>ZORVAK-TEST: the computer's clock says ", 0), 0u) << text;
    EXPECT_EQ(text.find("DD/MM/YYYY"), std::string::npos) << text;
}

TEST_F(PaymentSigning, ACardCarryingItsEnvironmentsWrongCaHashHasItsContractTypeThroughTheInstalledCorrection)
{
    // The card's FPB names its CA by a hash known to be wrong; only the installation's pair for
    // the machine's environment leads to the CA, and the card's certificate counts only under it.
    m_contractType = "ZORVAK-TEST";
    const Bytes wrong(20, 0xA5);
    m_fpbCaHash = wrong;
    makeWorld();
    // The installation's page of the card's contract type, and the general one.
    setMachineText("Software\\Zorvak\\KRN", "ErrUrl", "C:\\Help\\%s.html");
    for (const char* folder : {"C:\\Help\\ZORVAK_TEST\\", "C:\\Help\\"}) {
        const std::filesystem::path path = win::hostPath(std::string(folder) + "WrongTime.html");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "<html>" << folder << ": the computer's clock says DD/MM/YYYY HH:MM</html>";
    }
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    struct Case {
        const char* what;
        const char* environment; // the value the pair is stored under; nullptr: none
        bool contractsPage;
    } cases[] = {
        {"no correction installed", nullptr, false},
        {"the pair of another environment", "ACC", false},
        {"the pair of the machine's environment", "PROD", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installCaKeyHashCorrection(wrong, c.environment);
        if (HasFatalFailure())
            return;
        clearTrace();
        m_opened.clear();
        // Refused before any card is connected: the help page takes the contract type of the card
        // in the reader.
        pay::MessageSpec late = spec(2, 1);
        late.timeOffsetSeconds = 16 * 60;
        Bytes response;
        EXPECT_EQ(sign(prov, pay::build(late).bytes, false, response), static_cast<DWORD>(NTE_BAD_DATA));
        ASSERT_EQ(m_opened.size(), 1u);
        ASSERT_EQ(m_opened[0].rfind("file://", 0), 0u) << m_opened[0];
        std::ifstream copy(win::hostPath(m_opened[0].substr(7)));
        const std::string page((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
        EXPECT_EQ(page.rfind(c.contractsPage ? "<html>C:\\Help\\ZORVAK_TEST\\: " : "<html>C:\\Help\\: ", 0), 0u)
            << page;
        const std::string trace = readTrace();
        EXPECT_EQ(trace.find("Wrong CA Pk hash detected, using the corrected value") != std::string::npos,
                  c.contractsPage)
            << trace;
    }
}

TEST_F(PaymentSigning, SizeAskedFollowsTheFormulaAndTimeWithinFifteenMinutesPasses)
{
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    for (long long offset : {14 * 60, -14 * 60, 0}) {
        SCOPED_TRACE(offset);
        pay::MessageSpec s = spec(2, 3);
        s.timeOffsetSeconds = offset;
        Bytes response;
        ASSERT_EQ(sign(prov, pay::build(s).bytes, false, response), 0u);
        // SHA-256, SHA-512, SHA-256 payments and a SHA-256 server signature.
        EXPECT_EQ(m_lastLength, 8257u + (7 + 32 + 5) + (7 + 64 + 5) + (7 + 32 + 5) + 260u * 3 + 7 + 261);
    }
    pay::MessageSpec v1 = spec(1, 30);
    Bytes response;
    ASSERT_EQ(sign(prov, pay::build(v1).bytes, false, response), 0u);
    EXPECT_EQ(m_lastLength, 280u * 30 + 8533);
}

TEST_F(PaymentSigning, ARevokedServerCertificateIsRefusedBeforeTheDialog)
{
    makeWorld(true);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    Bytes response;
    EXPECT_EQ(sign(prov, pay::build(spec(2, 1)).bytes, true, response), CRYPT_E_REVOKED);
    EXPECT_EQ(m_paymentDialogs, 0);
    EXPECT_GE(m_responder->requests(), 1);
}

// The card's parameter set, found by the message's user id, governs the payment dialog. Each
// case runs in a world of its own.
struct RemovalCase {
    const char* name;
    const char* flagLine;
    bool ejects;
};

void PrintTo(const RemovalCase& c, std::ostream* out)
{
    *out << c.name;
}

class PaymentRemoval : public PaymentSigning, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(PaymentRemoval, TheParameterSetDecidesWhetherTheCardIsTakenOutAfterThePayment)
{
    const RemovalCase& c = GetParam();
    m_parameters = c.flagLine;
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const std::size_t before = readTrace().size();
    if (c.ejects)
        removeCardOnceTraced("[ZOR_PostProcessEpayment] NO Error");
    pay::Response parsed;
    EXPECT_EQ(confirmAndSign(prov, spec(2, 2), true, "", &parsed), "");
    const auto returned = std::chrono::steady_clock::now();
    CryptReleaseContext(prov, 0);
    const std::string trace = readTrace().substr(before);
    // Signed by the dialog while the card is in: no revocation check is reported then.
    EXPECT_EQ(trace.find("[ZOR_PostProcessEpayment]") != std::string::npos, c.ejects);
    EXPECT_EQ(parsed.revocationChecked, c.ejects ? 0 : 1);
    EXPECT_EQ(parsed.paymentSignatures.size(), 2u);
    if (c.ejects)
        expectWaitedForRemoval(returned, trace); // not at the card's reset

}

INSTANTIATE_TEST_SUITE_P(
    Flags, PaymentRemoval,
    ::testing::Values(RemovalCase{"AfterAPaymentOnAPinPad", "KRNFlag=256", true},
                      RemovalCase{"AfterAPaymentOnAPlainReaderOnly", "KRNFlag=4", false},
                      RemovalCase{"AfterOtherSignaturesNotPayments", "KRNFlag=128", false}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

TEST_F(PaymentSigning, ASeeAllSetShowsItsPictureFirstAndSigningOpensAtTheLastPayment)
{
    const Bytes picture = pay::jpegPage(480, 300, 42);
    const std::string jpg(picture.begin(), picture.end());
    m_parameters = "KRNFlag=1\nSeeAllJpgHash=" + testbed::services::base64(sha256Of(picture));
    m_parameterExtraLines = "SeeAllJpg=" + testbed::services::base64(jpg);
    makeWorld();
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const pay::MessageSpec s = spec(2, 3);
    const pay::Message message = pay::build(s);
    m_pages = 3;
    user({0, "payment_seeall_", true, true});
    Bytes response;
    ASSERT_EQ(sign(prov, message.bytes, true, response), 0u);
    EXPECT_EQ(pay::checkResponse(response, s, message, m_userCert, nullptr), "");
    // Sign was tried on the set's picture and on payments 1 and 2: the PIN pad was not asked.
    EXPECT_EQ(m_signRefused, 3);
    EXPECT_EQ(m_paymentDialogs, 1);
    CryptReleaseContext(prov, 0);
}

} // namespace
