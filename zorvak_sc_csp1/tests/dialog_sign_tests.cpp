// Signing on a plain reader: the PIN typed into the provider's PIN dialog, driven by the test as
// a user would, in a card world without PIN pads.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QAbstractButton>
#include <QTest>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <vector>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/shellexec.h"

using namespace win;
using namespace csp_test;

namespace {

// The two provider parameters below are used in opposite directions: this one is read with
// CryptGetProvParam into a LONG, the next is set with CryptSetProvParam from a single byte.
constexpr DWORD kExtendedError = 1010;
constexpr DWORD kSuppressHtmlErrors = 1011;

/// What the user does in one PIN dialog: type these PINs one after the other (each after the
/// field accepts typing again), then cancel when `cancelAtEnd`.
struct UserScript {
    // An empty list types nothing. When the list runs out and `cancelAtEnd` is false, the script
    // leaves an open dialog as it is.
    std::vector<std::string> pins;
    bool cancelAtEnd = false;
    bool helpFirst = false; // press the help button once the card is in
};

// Drives the PIN dialog from inside the signing call. A test installs its script with `user`,
// which returns at once; the shown hook then plays it when the provider shows a dialog during
// `signSha256`.
class TypedPinSigning : public CardTest {
protected:
    void SetUp() override
    {
        testbed::world::ReaderSpec plain;
        plain.name = "Zorvak Test Reader";
        // The world gets this one reader in place before the base SetUp runs.
        chooseWorldReaders({plain});
        CardTest::SetUp();
    }
    void TearDown() override
    {
        // The installed hook captures this fixture, so it is removed while the fixture still
        // exists.
        ui::setShownHook(nullptr);
        CardTest::TearDown();
    }

    /// Answers every PIN dialog with the script; message boxes are acknowledged.
    void user(UserScript script)
    {
        // The script is captured by value because the hook runs after `user` has returned. Every
        // matching dialog plays it again from the first PIN, and a later call of `user` replaces
        // it.
        ui::setShownHook([this, script](QWidget* w) {
            // A QMessageBox is a QDialog too. Without this earlier branch it would fail the name
            // check below and stay unanswered.
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                box->button(QMessageBox::Ok)->click();
                return;
            }
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || dialog->objectName() != "Auth_DlgBox")
                return;
            ++m_dialogs;
            auto* edit = dialog->findChild<QWidget*>("control1000");
            // A failed ASSERT here returns from the hook only; the test is marked failed but its
            // body goes on.
            ASSERT_NE(edit, nullptr);
            // The sign button shows (normal or highlighted) once the dialog takes a PIN again.
            auto signable = [dialog, edit] {
                // A control that does not exist counts as not shown, so only one of the two sign
                // buttons has to be found.
                auto shown = [dialog](int id) {
                    auto* c = dialog->findChild<QWidget*>(QString("control%1").arg(id));
                    return c != nullptr && !c->isHidden();
                };
                return edit->isEnabled() && (shown(1047) || shown(1076));
            };
            if (script.helpFirst) {
                // qWaitFor runs the event loop while it waits, so the dialog can go on reading the
                // card under the hook. The mouse positions here and in the cancel step are in the
                // dialog's own coordinates.
                ASSERT_TRUE(QTest::qWaitFor(signable, 20000));
                QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(470, 85));
            }
            for (const std::string& pin : script.pins) {
                // Waiting before each PIN, not only the first, keeps the next PIN from being typed
                // while the dialog still handles the last one.
                ASSERT_TRUE(QTest::qWaitFor(signable, 20000));
                QTest::keyClicks(edit, QString::fromStdString(pin));
                QTest::keyClick(edit, Qt::Key_Return);
                QTest::qWait(50);
                // A PIN that closes the dialog ends the script: the remaining PINs and the cancel
                // click are skipped, since their target is gone.
                if (!dialog->isVisible())
                    return;
            }
            if (script.cancelAtEnd) {
                // Cancelling needs only the enabled field, not a visible sign button.
                ASSERT_TRUE(QTest::qWaitFor([edit] { return edit->isEnabled(); }, 20000));
                QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(430, 85));
            }
        });
    }

    /// Signs; `extendedError` (when given) receives PP_GET_EXTENDED_ERROR right after the call.
    DWORD signSha256(HCRYPTPROV prov, const Bytes& data, Bytes& signature, LONG* extendedError = nullptr)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        signature.assign(256, 0);
        // 256 bytes hold the signature of the largest key used here, 2048 bits. A 1024-bit key
        // gives 128 bytes, and the resize below cuts the buffer to that, or to nothing on failure.
        DWORD length = 256;
        // The error code is taken before any other provider call can replace it.
        DWORD rc = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length) ? 0 : GetLastError();
        signature.resize(rc == 0 ? length : 0);
        // The parameter is read before the hash is destroyed, so that no other provider call comes
        // between it and the signature.
        if (extendedError) {
            DWORD size = sizeof *extendedError;
            EXPECT_TRUE(CryptGetProvParam(prov, kExtendedError, reinterpret_cast<BYTE*>(extendedError), &size, 0));
        }
        CryptDestroyHash(hash);
        return rc;
    }

    // Counts PIN dialogs only, over the whole test: a second call of `user` does not set it back
    // to zero.
    int m_dialogs = 0;
};


TEST_F(TypedPinSigning, ATypedPinSignsAndTheSignatureVerifies)
{
    makeCard(2048, kPlainReader);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    user({{"123456"}, false});
    const Bytes data = pattern(300);
    Bytes signature;
    ASSERT_EQ(signSha256(prov, data, signature), 0u);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
    // One dialog means that the PIN was asked for once and accepted at the first try.
    EXPECT_EQ(m_dialogs, 1);
}

TEST_F(TypedPinSigning, WrongPinsCountDownAndCancelGivesErrorCancelled)
{
    makeCard(1024, kPlainReader);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const BYTE on = 1;
    ASSERT_TRUE(CryptSetProvParam(prov, kSuppressHtmlErrors, &on, 0));
    // Both wrong PINs go into the same dialog, which is then cancelled. The retry counter in the
    // trace goes to 4 after 999999 and to 3 after 888888, so tries are left for the correct PIN
    // below.
    user({{"999999", "888888"}, true});
    Bytes signature;
    LONG extended = 0;
    // The two results differ on purpose: the return code tells how the dialog ended, while the
    // extended error keeps the last card failure even though the user cancelled afterwards.
    EXPECT_EQ(signSha256(prov, pattern(10), signature, &extended), static_cast<DWORD>(ERROR_CANCELLED));
    // The call's extended error tells of the last wrong PIN ("RedPinX").
    EXPECT_EQ(extended, -206);
    const std::string trace = readTrace();
    EXPECT_NE(trace.find("The PIN retry counter is 4"), std::string::npos);
    EXPECT_NE(trace.find("The PIN retry counter is 3"), std::string::npos);

    // The right PIN still works: the card was not blocked.
    user({{"123456"}, false});
    EXPECT_EQ(signSha256(prov, pattern(10), signature), 0u);
}

TEST_F(TypedPinSigning, TheHelpButtonOpensTheEditionsHelpAddressAndTheSignatureGoesOn)
{
    // One edition installed, with its help address for this environment.
    setMachineText("Software\\Zorvak\\KRN", "Setup version Harnik", "1.0");
    // The address holds a %s placeholder. The checks below cover only the text before it and the
    // ending, so they do not depend on what is put in its place.
    setMachineText("Software\\Zorvak\\Harnik\\HELP\\prod", "OpenModeOnLineHelp",
                   "https://help.harnik.example/%sopen.html");
    std::vector<std::string> opened;
    setShellExecuteHook([&opened](const ShellRequest& request) -> DWORD {
        opened.push_back(request.file);
        return 0;
    });
    makeCard(1024, kPlainReader);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    UserScript script{{"123456"}, false};
    script.helpFirst = true;
    user(script);
    const Bytes data = pattern(64);
    Bytes signature;
    // Starts at a value other than 0, so the final check for 0 also proves that the call wrote it.
    LONG extended = -1;
    EXPECT_EQ(signSha256(prov, data, signature, &extended), 0u);
    // The hook holds a reference to the local `opened`, so it is taken out before that vector goes
    // away.
    setShellExecuteHook({});
    EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("https://help.harnik.example/", 0), 0u) << opened[0];
    EXPECT_NE(opened[0].find("open.html"), std::string::npos) << opened[0];
    // Asking for help is no error of the call.
    EXPECT_EQ(extended, 0);
}

TEST_F(TypedPinSigning, PinChangeThroughTheDialogsThenSigningWithTheNewPin)
{
    makeCard(1024, kPlainReader);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    std::vector<std::string> boxes;
    // This test needs its own hook because two kinds of dialog appear in turn: the old PIN is
    // typed into the first, the new one into the second. It refers to the local `boxes` until
    // `user` replaces it below.
    ui::setShownHook([&boxes](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog)
            return;
        if (dialog->objectName() == "Auth_DlgBox") {
            auto* edit = dialog->findChild<QWidget*>("control1000");
            ASSERT_TRUE(QTest::qWaitFor([edit] { return edit->isEnabled(); }, 20000));
            QTest::qWait(100);
            QTest::keyClicks(edit, "123456");
            QTest::keyClick(edit, Qt::Key_Return);
        } else if (dialog->objectName() == "ChPin_DlgBox") {
            // The new PIN goes into two fields and must be the same in both.
            QTest::keyClicks(dialog->findChild<QWidget*>("control1000"), "975310");
            QTest::keyClicks(dialog->findChild<QWidget*>("control1040"), "975310");
            dialog->findChild<QPushButton*>("button1")->click();
        }
    });
    // Five zero-terminated texts. The literal's own closing zero adds an empty one, which marks
    // the end of the list, as no length is passed with it.
    const char texts[] = "Change\0New PIN\0Again\0OK\0Cancel\0";
    // The dialogs run inside this call, so the boxes and the trace can be checked as soon as it
    // returns.
    ASSERT_TRUE(CryptSetProvParam(prov, 1005, reinterpret_cast<const BYTE*>(texts), 0)) << std::hex << GetLastError();
    EXPECT_EQ(boxes.size(), 1u); // the success message
    EXPECT_NE(readTrace().find("PIN successfully replaced"), std::string::npos);

    user({{"975310"}, false});
    const Bytes data = pattern(30);
    Bytes signature;
    // Signing with the new PIN shows that the card itself took the change, not just that the
    // dialog reported it.
    ASSERT_EQ(signSha256(prov, data, signature), 0u);
    EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
}

} // namespace
