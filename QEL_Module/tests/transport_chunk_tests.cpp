// The transport on its own against the document server: how an archive is cut into chunks and
// which requests an exchange makes.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "local_pki.h"
#include "testbed/pki/pki.h"
#include "testbed/services/document_server.h"
#include "transport.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
namespace pki = testbed::pki;

// Sends generated archives over TLS to a document server started inside the test, then compares
// what the server recorded with what was sent. Each test first writes the CA certificate and a
// request document under the machine root, and builds a new server and transport for each case, so
// the recorded exchanges and request counts belong to one case alone. The first test varies the
// archive size around the chunk bounds and also checks the reply; the second watches the archive's
// directory while the chunks go out.
class TransportChunkTest : public win::testing::MachineTest {};

TEST_F(TransportChunkTest, ArchivesAreCutIntoChunksOf61440Bytes)
{
    qeltest::LocalPki tls = qeltest::localPki("Zorvak Chunk Test CA");
    const pki::Certificate& ca = tls.ca;
    const fs::path root = machineRootPath();
    std::ofstream(root / "ca.pem") << ca.pem();
    std::ofstream(root / "request.xml") << "<eBankingRequest/>";

    // The sizes lie on and just past the chunk bounds: 61440 bytes make one part, one byte more
    // makes two, and 122880 make exactly two with no empty third. An empty archive has no parts,
    // and the attachment count is then sent as 0 although the call below passes 2.
    struct Case {
        size_t archiveSize;
        int numberOfAttachments; // as sent
        std::vector<int> partIndexes;
        size_t replyParts;
    } const cases[] = {
        {0, 0, {}, 0},
        {61440, 2, {1}, 0},
        {61441, 2, {1, 2}, 3},
        {122880, 2, {1, 2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archiveSize);
        testbed::services::DocumentServerOptions options;
        // With 100 bytes a part, the reply is served in exactly replyParts parts.
        options.replyArchive = std::string(c.replyParts * 100, 'r');
        options.partSize = 100;
        testbed::services::DocumentServer server(tls.serverKey.get(), tls.server.get(), options);
        std::string archive = (root / "sent.tar.gz").string();
        std::string bytes(c.archiveSize, '\0');
        // i * 7 repeats every 256 bytes, and 61440 is a multiple of 256, so on its own it would
        // make all chunks alike. Adding the chunk number makes them differ, and a chunk that is
        // swapped or sent twice shows up in the comparison.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 61440);
        std::ofstream(archive, std::ios::binary) << bytes;
        auto transport = QelTransport::make((root.string() + "/"), (root / "ca.pem").string(), "", "test", nullptr);
        ASSERT_NE(transport, nullptr);
        std::string response = (root / "response.xml").string();
        std::string received = (root / "received.tar.gz").string();
        ASSERT_EQ(transport->sendAndReceive(server.url(), (root / "request.xml").string(), archive, 2, response, received,
                                            12345),
                  0);
        auto exchanges = server.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].archive, bytes);
        EXPECT_EQ(exchanges[0].partIndexes, c.partIndexes);
        EXPECT_EQ(exchanges[0].numberOfAttachments, c.numberOfAttachments);
        // The total size is passed on as the caller gave it, not computed from the archive.
        EXPECT_EQ(exchanges[0].totalSizeOfAttachments, 12345);
        EXPECT_TRUE(exchanges[0].downloadConfirmed);
        // chunks, one download request per reply part, the confirmation
        EXPECT_EQ(size_t(server.requests()), std::max<size_t>(c.partIndexes.size(), 1) + c.replyParts + 1);
        std::ifstream in(received, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, options.replyArchive);
        EXPECT_FALSE(fs::exists(archive + "1")) << "the chunk file is deleted";
    }
}

// The chunks go out from the archive itself: nothing is written beside it while it is sent, and
// each part still carries the name a chunk file beside the archive would have (the first free
// "<archive><n>"), as the server has always seen it.
TEST_F(TransportChunkTest, ChunksAreSentWithoutFilesBesideTheArchive)
{
    qeltest::LocalPki tls = qeltest::localPki("Zorvak Chunk Test CA");
    const fs::path root = machineRootPath();
    std::ofstream(root / "ca.pem") << tls.ca.pem();
    std::ofstream(root / "request.xml") << "<eBankingRequest/>";
    const fs::path outbox = root / "outbox";
    fs::create_directories(outbox);
    const std::string archive = (outbox / "sent.tar.gz").string();
    // 184330 bytes: three full chunks and one of 10 bytes, hence the four part heads expected
    // below.
    const std::string bytes(3 * 61440 + 10, 'a');
    std::ofstream(archive, std::ios::binary) << bytes;

    // The order matters: the second case leaves its file beside the archive, so the case with the
    // free name has to run first.
    struct Case {
        bool nameTaken; // a file named as the first chunk file already lies beside the archive
        const char* partName;
    } const cases[] = {{false, "sent.tar.gz1"}, {true, "sent.tar.gz2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partName);
        // Written before the watch is set up, so that the test's own write is not counted.
        if (c.nameTaken)
            std::ofstream(archive + "1") << "kept";
        testbed::services::DocumentServer server(tls.serverKey.get(), tls.server.get(), {});
        // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
        // another event.
        const int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        // Opening and reading are not in the mask, so the transport may read the archive
        // unnoticed. The request, response and received files lie in the directory above and raise
        // no events here.
        ASSERT_GE(inotify_add_watch(watch, outbox.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE), 0);
        auto transport = QelTransport::make((root.string() + "/"), (root / "ca.pem").string(), "", "test", nullptr);
        ASSERT_NE(transport, nullptr);
        ASSERT_EQ(transport->sendAndReceive(server.url(), (root / "request.xml").string(), archive, 1,
                                            (root / "response.xml").string(), (root / "received.tar.gz").string(), 1),
                  0);
        std::set<std::string> touched;
        // Aligned for inotify_event, because the bytes are read through a pointer to that type.
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
            for (char* at = events; at < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                touched.insert(e->len ? e->name : "");
                // Records vary in length: the name follows the fixed part and takes len bytes,
                // padding included, so both are added to reach the next record.
                at += sizeof(inotify_event) + e->len;
            }
        close(watch);
        EXPECT_TRUE(touched.empty()) << "written beside the archive: " << *touched.begin();
        const auto exchanges = server.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].archive, bytes);
        ASSERT_EQ(exchanges[0].partHeads.size(), 4u);
        // All four parts carry the same file name; the number in it does not count the chunks.
        for (const std::string& head : exchanges[0].partHeads)
            EXPECT_EQ(head, std::string("\r\nContent-Disposition: form-data; name=\"part\"; filename=\"") + c.partName +
                                "\"\r\nContent-Type: application/octet-stream");
        if (c.nameTaken) {
            std::ifstream in(archive + "1");
            // The file that held the first name is neither overwritten nor deleted.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
        }
    }
}

} // namespace
} // namespace qel
