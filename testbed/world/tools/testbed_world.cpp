// testbed_world: starts and stops a private card world for programs and demos.
//
//   testbed_world up [--state DIR] [--reader NAME[:pinpad|:maker]]... [--card READER=PROFILE]...
//                    [--demo-card READER]...
//       starts pcscd with the given readers (default 0: plain, 1: ZUZ8201 PIN pad with the
//       maker's escapes, 2: another maker's PIN pad),
//       inserts the given cards (--demo-card: a new card with a fresh key, PIN 123456) and
//       prints the environment as `export NAME=value` lines
//   testbed_world down [--state DIR] [--keep]      stops it (default DIR: $ZORVAK_TESTBED_DIR)
//   testbed_world insert READER PROFILE | remove READER | keypad READER ENTRY
//       acts on the world named by $ZORVAK_TESTBED_DIR
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testbed/card/builder.h"
#include "testbed/reader/control.h"
#include "testbed/world/world.h"

namespace fs = std::filesystem;
using namespace testbed;

namespace {

// Wraps the text in single quotes, inside which a shell expands nothing. A single quote can't
// appear there, so each one closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty text gives ''.
std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Treats an unset and an empty variable alike. The exception ends in main's catch block, so the
// caller sees the message and status 1.
fs::path worldFromEnv()
{
    const char* dir = std::getenv("ZORVAK_TESTBED_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("ZORVAK_TESTBED_DIR is not set (run testbed/up first)");
    return dir;
}

// Returns the status so that main can write `return usage()`: 2 means a wrong command line, 1 a
// failure while acting on it.
int usage()
{
    std::cerr << "usage: testbed_world up [--state DIR] [--reader NAME[:pinpad|:maker]]... [--card READER=PROFILE]...\n"
                 "                        [--demo-card READER]...\n"
                 "       testbed_world down [--state DIR] [--keep]\n"
                 "       testbed_world insert READER PROFILE | remove READER | keypad READER ENTRY\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "up") {
            world::Options options;
            // The destructor of a detached World leaves pcscd running and the state folder in
            // place, so both outlive this short program.
            options.detach = true;
            std::vector<std::pair<std::size_t, fs::path>> cards;
            std::vector<std::size_t> demoCards;
            bool customReaders = false;
            for (int i = 2; i < argc; ++i) {
                const std::string a = argv[i];
                if (a == "--state" && i + 1 < argc) {
                    options.stateDir = argv[++i];
                } else if (a == "--reader" && i + 1 < argc) {
                    // The first --reader drops the default readers and later ones append, so
                    // reader indexes follow the order on the command line, from 0.
                    if (!customReaders)
                        options.readers.clear();
                    customReaders = true;
                    std::string v = argv[++i];
                    world::ReaderSpec r;
                    // The size test keeps at least one character of the name: "Desk:pinpad" (11)
                    // is cut to "Desk" (4), while a bare ":pinpad" (7) stays as the name.
                    if (v.size() > 7 && v.ends_with(":pinpad")) {
                        r.pinPad = true;
                        v.resize(v.size() - 7);
                    } else if (v.size() > 6 && v.ends_with(":maker")) {
                        r.pinPad = r.makerEscapes = true;
                        v.resize(v.size() - 6);
                    }
                    r.name = v;
                    options.readers.push_back(r);
                } else if (a == "--card" && i + 1 < argc) {
                    const std::string v = argv[++i];
                    // Only the first '=' separates, so a profile path may hold more of them:
                    // "1=/tmp/a=b.json" is reader 1 with /tmp/a=b.json.
                    const auto eq = v.find('=');
                    if (eq == std::string::npos)
                        return usage();
                    cards.emplace_back(std::stoul(v.substr(0, eq)), fs::absolute(v.substr(eq + 1)));
                } else if (a == "--demo-card" && i + 1 < argc) {
                    demoCards.push_back(std::stoul(argv[++i]));
                } else {
                    return usage();
                }
            }
            // Returns once pcscd listens and its readers are open; the cards go in after that.
            auto w = world::World::start(options);
            // Demo cards go in before the --card profiles. Inserting replaces the reader's card
            // file, so --card wins when both name the same reader.
            for (std::size_t reader : demoCards) {
                const fs::path path = w->cardPath("demo-" + std::to_string(reader));
                card::saveProfile(card::buildProfile({}), path);
                w->insertCard(reader, path);
            }
            for (const auto& [reader, path] : cards)
                w->insertCard(reader, path);
            for (const auto& [name, value] : w->environment())
                std::cout << "export " << name << "=" << shellQuote(value) << "\n";
            // These lines start with '#', so a shell that evaluates the whole output skips them.
            for (std::size_t i = 0; i < w->readerCount(); ++i)
                std::cout << "# reader " << i << ": " << w->readerName(i) << "\n";
            return 0;
        }
        if (cmd == "down") {
            fs::path dir;
            bool keep = false;
            for (int i = 2; i < argc; ++i) {
                const std::string a = argv[i];
                if (a == "--state" && i + 1 < argc)
                    dir = argv[++i];
                else if (a == "--keep")
                    keep = true;
                else
                    return usage();
            }
            if (dir.empty())
                dir = worldFromEnv();
            // stopDetached deletes the folder with all its contents by default. Requiring the
            // configuration that World::start writes keeps a mistyped path from being wiped.
            if (!fs::exists(dir / "conf" / "reader.conf"))
                throw std::runtime_error(dir.string() + " is not a card world");
            world::World::stopDetached(dir, !keep);
            std::cout << "unset PCSCLITE_CSOCK_NAME ZORVAK_TESTBED_DIR\n";
            return 0;
        }
        if (cmd == "insert" && argc == 4) {
            const fs::path rdir = world::readerDirOf(worldFromEnv(), std::stoul(argv[2]));
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the rename below.
            std::ofstream(rdir / "card.new") << fs::absolute(argv[3]).string() << "\n";
            // A rename within one folder replaces the old card file in one step, so a reader of it
            // never finds half a path.
            fs::rename(rdir / "card.new", rdir / reader::CardFile);
            return 0;
        }
        if (cmd == "remove" && argc == 3) {
            // Removing a file that does not exist is no error here, so an empty reader also gives
            // status 0.
            fs::remove(world::readerDirOf(worldFromEnv(), std::stoul(argv[2])) / reader::CardFile);
            return 0;
        }
        if (cmd == "keypad" && argc == 4) {
            // Appending keeps entries that are already queued. An entry with a blank, such as "pin
            // 123456", must be quoted in the shell to arrive as one argument.
            std::ofstream(world::readerDirOf(worldFromEnv(), std::stoul(argv[2])) / reader::KeypadFile, std::ios::app)
                << argv[3] << "\n";
            return 0;
        }
        return usage();
    } catch (const std::exception& e) {
        // Errors go to stderr, which keeps them out of the output a shell evaluates.
        std::cerr << "testbed_world: " << e.what() << "\n";
        return 1;
    }
}
