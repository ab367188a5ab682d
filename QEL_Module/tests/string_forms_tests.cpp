// The base64 string forms of the getters and setters on a session after an exchange.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "session.h"
#include "transport.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// Calls the string getters and setters through a session handle and reads the outcome from the
// session object behind it. The fixture makes one session whose directories lie under the machine
// root. exchanged() puts that session into the state after an answered exchange, with files on
// disk and no transport involved; the getter test calls it early, the setter test only at its end.
// A failing call returns null or 0 and leaves its code in lastError.
class StringFormsTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        dir = machineRootPath() / "strings";
        fs::create_directories(dir);
        s = std::make_unique<QelSession>();
        s->tempDirectory = s->workingDirectory = dir.string() + "/";
        // The handle is the address of the session itself, so a test can call the qel_ functions
        // and still look at the fields; it is valid only while s owns the object.
        handle = reinterpret_cast<QEL_SESSION>(s.get());
    }
    static std::string readAll(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void exchanged()
    {
        std::ofstream(dir / "response.xml", std::ios::binary) << "<r/>";
        // The length is given because the first byte is NUL and would end the text: the bytes 00
        // FF 10, in base64 AP8Q.
        std::ofstream(dir / "file_1", std::ios::binary) << std::string("\0\xff\x10", 3);
        std::ofstream(dir / "empty", std::ios::binary);
        s->responseDocument = (dir / "response.xml").string();
        // Bare names, unlike the full path of the response; "gone" has no file, so its index is
        // valid but reading it fails.
        s->receivedAttachments = {"file_1", "empty", "gone"};
        s->callDone = 1;
    }
    fs::path dir;
    std::unique_ptr<QelSession> s;
    QEL_SESSION handle = nullptr;
};

TEST_F(StringFormsTest, GettersHandTheFilesOutAsBase64)
{
    EXPECT_EQ(qel_getResponseDocumentString(handle), nullptr);
    EXPECT_EQ(s->lastError, -1006) << "nothing before an exchange";
    exchanged();
    struct Case {
        int index; // -2: the response document
        const char* text;
        std::int32_t error;
    } const cases[] = {
        {-2, "PHIvPg==", 0}, {0, "AP8Q", 0}, {1, "", 0}, {2, nullptr, -1022}, {3, nullptr, -1008}, {-1, nullptr, -1008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const char* got = c.index == -2 ? qel_getResponseDocumentString(handle) : qel_getAttachmentString(handle, c.index);
        // Null is mapped to a marker, since std::string cannot be built from null and an empty
        // file must stay distinct from a failure.
        EXPECT_EQ(got ? std::string(got) : "<null>", c.text ? std::string(c.text) : "<null>");
        EXPECT_EQ(s->lastError, c.error);
    }
    // Without a session there is no lastError to set, so the code goes to the module.
    EXPECT_EQ(qel_getResponseDocumentString(nullptr), nullptr);
    EXPECT_EQ(module().moduleError, -1);
}

TEST_F(StringFormsTest, SettersDecodeIntoTemporaryFilesThatTheNextRequestClears)
{
    struct Bad {
        const char* text;
    } const bad[] = {{nullptr}, {""}, {"!!!!"}, {"QUJD="}, {"===="}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(qel_addAttachmentString(handle, c.text), 0);
        EXPECT_EQ(s->lastError, -1023);
    }
    EXPECT_TRUE(s->decodedFiles.empty());

    ASSERT_EQ(qel_addAttachmentString(handle, "AP8Q\r\nQUJD"), 1) << s->lastError;
    ASSERT_EQ(s->attachments.size(), 1u);
    EXPECT_EQ(s->decodedFiles, s->attachments);
    // Copied, because the next request empties the list this path stands in.
    const std::string decoded = s->attachments[0];
    // The literal is split before ABC: these letters are hex digits and would be read as part of
    // \x10.
    EXPECT_EQ(readAll(decoded), std::string("\0\xff\x10" "ABC", 6));

    // A text that is no XML document is refused as a request, after the previous request was
    // cleared; its decoded file stays listed until the next clearing.
    EXPECT_EQ(qel_setRequestDocumentString(handle, "bm8geG1s"), 0);
    EXPECT_NE(s->lastError, 0);
    EXPECT_FALSE(fs::exists(decoded)) << "the previous request's decoded file is deleted";
    EXPECT_TRUE(s->attachments.empty());
    ASSERT_EQ(s->decodedFiles.size(), 1u);
    EXPECT_EQ(readAll(s->decodedFiles[0]), "no xml");
    const std::string request = s->decodedFiles[0];
    clearRequest(s.get());
    EXPECT_FALSE(fs::exists(request));

    exchanged();
    EXPECT_EQ(qel_addAttachmentString(handle, "QUJD"), 0);
    EXPECT_EQ(s->lastError, -1005) << "no attachment after the exchange";
}

} // namespace
} // namespace qel
