// Rootdrop as the control panel and administrators run it: the program started on a private
// machine, with its console, log file, exit code and the certificate stores afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "rootdrop.h"
#include "test_pki.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"

using namespace crypttest;
namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    // Stays -1 when the pipes cannot be made or the program does not exit normally, so it cannot
    // be confused with an exit code.
    int code = -1;
    std::string out;
};

/// Starts `program` with the arguments, feeds `input` to its standard input and collects its
/// standard output. `environment` entries are set in the child only.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
               const std::map<std::string, std::string>& environment = {})
{
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends become standard input and output of the child. The four originals are then
        // closed, because a write end of the input pipe left open in the child would keep it from
        // ever seeing the end of its input.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        // The array only points into program and args, which outlive the call to execv. The casts
        // are needed because execv takes pointers to non-const characters.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the buffers that the child inherited from the test process.
        _exit(127);
    }
    // The parent must give up its copies of the child's ends: with out[1] still open here, the
    // read loop below would never reach the end of the output.
    close(in[0]);
    close(out[1]);
    // All input is written before any output is read, so it has to be small enough to fit in the
    // pipe.
    if (!input.empty())
        (void)!write(in[1], input.data(), input.size());
    // Closing the input lets the child see its end, so a question beyond the supplied answers gets
    // an empty line and does not wait.
    close(in[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Comes after the output has been read to its end. Waiting first could block for good on a
    // child that is itself waiting to write into a full pipe.
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ProgramRun rootdrop(const std::vector<std::string>& args, const std::string& input = "",
             const std::map<std::string, std::string>& environment = {})
{
    return runProgram(ROOTDROP, args, input, environment);
}

// Read in binary so that line ends are compared as written. A file that cannot be opened gives an
// empty text.
std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two specs with the same cn and different serials give certificates with the same name, which is
// what the program treats as old and new versions of one root. The organisation puts the maker's
// name into the issuer.
CertSpec caSpec(const std::string& cn, long serial)
{
    CertSpec spec;
    spec.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    spec.serial = serial;
    spec.ca = true;
    return spec;
}

/// Serial numbers of the certificates in a system store, in the order the store lists them.
std::vector<long> serials(const char* storeName, bool machine)
{
    std::vector<long> found;
    win::HCERTSTORE store = win::CertOpenStore(
        win::CERT_STORE_PROV_SYSTEM_REGISTRY_A, win::X509_ASN_ENCODING, 0,
        (machine ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE : win::CERT_SYSTEM_STORE_CURRENT_USER), storeName);
    // A store that cannot be opened looks the same as an empty one to the caller.
    if (!store)
        return found;
    // The enumeration frees each context when asked for the next, and the loop runs until it
    // returns null, so nothing is left to free.
    for (win::PCCERT_CONTEXT c = nullptr; (c = win::CertEnumCertificatesInStore(store, c)) != nullptr;) {
        long value = 0;
        const auto& blob = c->pCertInfo->SerialNumber;
        // The bytes are stored least significant first, so the loop starts from the last: 0x02,
        // 0x01 gives 1 * 256 + 2 = 258.
        for (win::DWORD i = blob.cbData; i > 0; --i)
            value = value * 256 + blob.pbData[i - 1];
        found.push_back(value);
    }
    win::CertCloseStore(store, 0);
    return found;
}

using StoreKey = std::pair<std::string, bool>; // store name, machine
const StoreKey kUserRoot{"ROOT", false}, kUserCa{"CA", false}, kUserMy{"MY", false};
const StoreKey kMachineRoot{"ROOT", true}, kMachineCa{"CA", true}, kMachineMy{"MY", true};
// Copies the six keys above, so it must stay below them: objects in one source file are
// initialised in the order of their definitions.
const StoreKey kAllStores[] = {kUserRoot, kUserCa, kUserMy, kMachineRoot, kMachineCa, kMachineMy};

// Gives each test a configured installation folder and four certificates: an old and a new root
// with the same name, a root with another name, and an intermediate issued by the new root.
class Rootdrop : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The folder has to exist before install() writes into it, and CommonRoot has to name it
        // before the program will accept a certificate.
        common = machineRootPath() / "common";
        fs::create_directories(common);
        setMachineText("Software\\Zorvak", "CommonRoot", common.string());
        oldRoot = makeRoot(caSpec("Zorvak Root CA", 0x11));
        newRoot = makeRoot(caSpec("Zorvak Root CA", 0x22));
        otherRoot = makeRoot(caSpec("Zorvak Other CA", 0x33));
        CertSpec intermediate = caSpec("Zorvak Issuing CA", 0x44);
        // Its issuer name is that of both the old and the new root, while its subject is its own,
        // so the program must treat it as an intermediate.
        issuing = issue(newRoot, intermediate);
        // The upper-case extension also exercises the search for ".cer" in any letter case. The
        // old root is deliberately not placed in the folder, only seeded into stores.
        install("CA.CER", newRoot);
        install("CA_INT.CER", issuing);
    }

    // Creates the key when it is missing. A failed assertion leaves only this helper, not the test
    // that called it.
    static void setMachineText(const char* key, const char* name, const std::string& value)
    {
        win::HKEY handle = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_SET_VALUE, nullptr,
                                       &handle, nullptr),
                  win::ERROR_SUCCESS);
        win::RegSetValueExA(handle, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                            static_cast<win::DWORD>(value.size() + 1));
        win::RegCloseKey(handle);
    }

    /// A file of the installation's folder (the configured CA certificates).
    std::string install(const std::string& name, const Cert& cert)
    {
        return writeDer(common / name, cert);
    }

    /// A file anywhere else.
    std::string writeDer(const fs::path& file, const Cert& cert)
    {
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before its path is handed to the program.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(cert.der.data()),
                                                    static_cast<std::streamsize>(cert.der.size()));
        return file.string();
    }

    static void clearStores()
    {
        for (const StoreKey& key : kAllStores) {
            win::HCERTSTORE store = win::CertOpenStore(
                win::CERT_STORE_PROV_SYSTEM_REGISTRY_A, win::X509_ASN_ENCODING, 0,
                key.second ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE : win::CERT_SYSTEM_STORE_CURRENT_USER,
                key.first.c_str());
            ASSERT_NE(store, nullptr);
            // Starts from the beginning each time: the deletion frees the context, so it cannot be
            // passed on as the previous one. The first remaining certificate is taken until none
            // is left.
            for (win::PCCERT_CONTEXT c; (c = win::CertEnumCertificatesInStore(store, nullptr)) != nullptr;)
                win::CertDeleteCertificateFromStore(c);
            win::CertCloseStore(store, 0);
        }
    }

    static void seed(const Cert& cert, const StoreKey& store) { addToStore(cert, store.first.c_str(), store.second); }
    static std::vector<long> in(const StoreKey& store) { return serials(store.first.c_str(), store.second); }

    std::string caFile() const { return (common / "CA.CER").string(); }
    std::string intFile() const { return (common / "CA_INT.CER").string(); }

    fs::path common;
    Cert oldRoot, newRoot, otherRoot, issuing;
};

using Stores = std::map<StoreKey, std::vector<long>>;

// Records the serial numbers of all six stores, so comparing two snapshots shows an addition or a
// deletion anywhere.
Stores snapshot()
{
    Stores stores;
    for (const StoreKey& key : kAllStores)
        stores[key] = serials(key.first.c_str(), key.second);
    return stores;
}

// The command line and the exit code: the contract the control panel relies on.
TEST_F(Rootdrop, CommandLinesGiveTheExitCodesAndTexts)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> shown;   // texts standard output holds
        std::vector<std::string> absent;  // texts it must not hold
    };
    const std::string usage = "Adds one or more certificates to the Windows Certificate store.\nUsage:\n";
    // An empty list, or one of separators only, succeeds without reading a file. With two unknown
    // arguments the last is reported. An empty argument is ignored, and "/batch" or "/BATCHX"
    // silences standard output, so the missing /FILE: shows only in the exit code.
    const Case cases[] = {
        {{}, 1, {usage, "/LOGFILE          Sets the log file"}, {"started"}},
        {{"/FILE:"}, 0, {"Program /ROOTDROP version 1.0.0.0 started.\n", "Current date (MM/DD/YY) and time: "},
         {"Reading"}},
        {{"/FILE:||"}, 0, {"started"}, {"Reading", "not succeeded"}},
        {{"/FILEX"}, 1, {"Invalid argument (/FILEX).\n", usage}, {"Missing"}},
        {{"/other", "/FILE:", "/last"}, 1, {"Invalid argument (/last).\n"}, {"(/other)"}},
        {{"", "/batch"}, 1, {}, {"started", "Missing"}},
        {{"/BATCHX", "/FILE:"}, 0, {}, {"started"}},
        {{"/LOGFILE:"}, 1, {"Empty /LOGFILE argument.\n", "Missing /FILE argument.\n", usage}, {}},
        {{"/file:/no/such/file.cer"}, 1,
         {"Reading certificate from file /no/such/file.cer.\n", "Opening of certificate file /no/such/file.cer failed.\n",
          "The installation has not succeeded.\n"},
         {}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += "[" + a + "] ";
        SCOPED_TRACE(line);
        const ProgramRun run = rootdrop(c.args);
        EXPECT_EQ(run.code, c.code);
        for (const std::string& text : c.shown)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n--- output:\n" << run.out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n--- output:\n" << run.out;
    }
}

// An empty file and a folder are refused when the file is opened. Text that is no certificate is
// read successfully and fails only when it is decoded, which the different messages tell apart.
TEST_F(Rootdrop, UnreadableFilesFailTheRun)
{
    const fs::path empty = machineRootPath() / "empty.cer";
    std::ofstream(empty).close();
    const fs::path garbage = machineRootPath() / "garbage.cer";
    std::ofstream(garbage) << "not a certificate";
    struct Case {
        std::string file;
        std::string shown;
    };
    const Case cases[] = {
        {empty.string(), "Opening of certificate file " + empty.string() + " failed.\n"},
        {machineRootPath().string(), "Opening of certificate file " + machineRootPath().string() + " failed.\n"},
        {garbage.string(), "from CertCreateCertificateContext.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ProgramRun run = rootdrop({"/FILE:" + c.file});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("The installation has not succeeded.\n"), std::string::npos);
    }
}

// Batch mode: the new root replaces its namesakes in all six stores, without a question.
TEST_F(Rootdrop, BatchReplacesSameNameRootsInEveryStore)
{
    for (const StoreKey& key : kAllStores)
        seed(oldRoot, key);
    // A root with another name, which has to survive the cleanup of its store.
    seed(otherRoot, kUserRoot);
    seed(newRoot, kUserCa); // an identical copy elsewhere counts as a namesake too
    const fs::path log = machineRootPath() / "Rootdrop.log";

    // The root comes first: its cleanup removes the old root from the machine's CA store, and the
    // intermediate is added there afterwards, leaving 0x44 alone.
    const ProgramRun run = rootdrop({"/FILE:" + caFile() + "|" + intFile(), "/LOGFILE:" + log.string(), "/BATCH"});

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "") << "batch mode writes nothing to the console";
    EXPECT_EQ(in(kMachineRoot), std::vector<long>{0x22});
    EXPECT_EQ(in(kMachineCa), std::vector<long>{0x44});
    EXPECT_EQ(in(kUserRoot), std::vector<long>{0x33});
    for (const StoreKey& key : {kUserCa, kUserMy, kMachineMy})
        EXPECT_EQ(in(key), std::vector<long>{}) << key.first << (key.second ? " machine" : " user");

    const std::string text = readText(log);
    for (const char* expected : {
             "The serial number is 22.\n",
             "The issuer is C=BE, O=Zorvak, CN=Zorvak Root CA.\n",
             "The ROOT HKLM store has been opened.\n",
             "Certificate successfully installed in the Local Machine Trusted Root Certificate Authorities store.\n",
             "A CA certificate with the same DN exists in the Current User MY store.\n",
             "A CA certificate with the same DN exists in the Local Machine ROOT store.\n",
             "Certificate deleted.\n",
             "The CA HKLM store has been opened.\n",
             "Certificate successfully installed in the Local Machine Intermediate Certification Authorities store.\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- log:\n" << text;
    EXPECT_EQ(text.find("OK to"), std::string::npos) << "batch mode asks nothing";
    ASSERT_GE(text.size(), 2u);
    // One newline ends the last message and the second is written when the log is closed.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "the log ends with an empty line";
}

// Interactive runs: each answer decides one step, and is echoed into the log.
TEST_F(Rootdrop, InteractiveAnswersDecideEachStep)
{
    struct Case {
        const char* name;
        std::string answers;
        int code;
        std::vector<long> userRoot, machineRoot, machineCa;
    };
    // The first answer allows the installation. The rest go to the old root in the user's ROOT,
    // the machine's ROOT and the machine's CA store, in that order, as the other stores are empty.
    // In the long answer 259 of 300 letters are kept; were the other 41 not dropped, they would
    // answer the next question with "n" and the machine's old root would stay.
    const Case cases[] = {
        // go on; keep the user's old root; delete the machine's old root; delete the one in CA
        {"keep one", "y\nn\nY\nyes\n", 0, {0x11}, {0x22}, {}},
        {"all yes", "Y\ny\ny\ny\n", 0, {}, {0x22}, {}},
        {"declined", "n\n", 1, {0x11}, {0x11}, {0x11}},
        {"no answer at all", "", 1, {0x11}, {0x11}, {0x11}},
        // a long answer is cut and its rest does not answer the next question
        {"long answer", "y\n" + std::string(300, 'n') + "y\ny\ny\n", 0, {0x11}, {0x22}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one machine, so the result of the previous case has to be removed before
        // the old roots are seeded again.
        clearStores();
        seed(oldRoot, kUserRoot);
        seed(oldRoot, kMachineRoot);
        seed(oldRoot, kMachineCa);
        // A log of its own for each case, because the program appends and an earlier answer could
        // otherwise satisfy the check.
        const fs::path log = machineRootPath() / (std::string(c.name) + ".log");

        const ProgramRun run = rootdrop({"/FILE:" + caFile(), "/LOGFILE:" + log.string()}, c.answers);

        EXPECT_EQ(run.code, c.code) << run.out;
        EXPECT_EQ(in(kUserRoot), c.userRoot);
        EXPECT_EQ(in(kMachineRoot), c.machineRoot);
        EXPECT_EQ(in(kMachineCa), c.machineCa);
        EXPECT_NE(run.out.find("The specified certificate is going to be stored/replaced.\n"
                               "OK to go on?  y | n (default) > "),
                  std::string::npos)
            << run.out;
        const std::string text = readText(log);
        // The first answer up to its newline must follow the question directly. With no input at
        // all the search finds no newline, substr gives an empty text, and the question is
        // followed by the echoed empty line.
        EXPECT_NE(text.find("OK to go on?  y | n (default) > " + c.answers.substr(0, c.answers.find('\n')) + "\n"),
                  std::string::npos)
            << text;
        const bool kept = run.out.find("Continuing without certificate deletion.\n") != std::string::npos;
        // The message about a kept certificate is expected only when the installation went ahead
        // and the user's old root is still there. A refusal at the first question never reaches
        // the deletions.
        EXPECT_EQ(kept, c.code == 0 && !c.userRoot.empty()) << run.out;
    }
}

// A run without the right to write the machine's stores: nothing of the maker's roots is lost.
TEST_F(Rootdrop, RefusedElevationLeavesEveryRootInPlace)
{
    for (const StoreKey& key : kAllStores)
        seed(oldRoot, key);
    const Stores before = snapshot();

    const ProgramRun run = rootdrop({"/FILE:" + caFile(), "/BATCH"}, "", {{"ZORVAK_ELEVATED", "0"}});
    // Seven answers cover the first question and one deletion in each of the six stores, so the
    // failure cannot come from a lack of consent.
    const ProgramRun shown = rootdrop({"/FILE:" + caFile()}, "y\ny\ny\ny\ny\ny\ny\n", {{"ZORVAK_ELEVATED", "0"}});

    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(shown.code, 1);
    EXPECT_NE(shown.out.find("The installation has not succeeded.\n"), std::string::npos) << shown.out;
    // The refusal may come when the store is opened or when the certificate is added; either is
    // accepted.
    EXPECT_TRUE(shown.out.find("from CertOpenStore(ROOT).\n") != std::string::npos
                || shown.out.find("from CertAddCertificateContextToStore.\n") != std::string::npos)
        << shown.out;
    // Covers both runs. It would fail if namesakes were deleted before the new root is in place.
    EXPECT_EQ(snapshot(), before);
}

// Only the CA certificates of the installation, issued in the maker's name, are installed.
TEST_F(Rootdrop, AcceptsOnlyTheConfiguredMakerCertificates)
{
    CertSpec foreign;
    foreign.subject = {{"C", "BE"}, {"O", "Elsewhere"}, {"CN", "Some Root"}};
    foreign.ca = true;
    const Cert stranger = makeRoot(foreign);
    // Has the same name as the installed root but another serial, so it passes the issuer check
    // and can only be stopped by the comparison with the folder.
    const Cert lookalike = makeRoot(caSpec("Zorvak Root CA", 0x55));
    // Placed in the configured folder on purpose, so that only the issuer check can refuse it.
    install("CA2.CER", stranger);
    struct Case {
        const char* name;
        std::string file;
        std::string shown;
    };
    const Case cases[] = {
        {"issuer without the maker", (common / "CA2.CER").string(),
         "The issuer of the certificate does not contain zorvak.\n"},
        {"maker's name, outside the installation", writeDer(machineRootPath() / "lookalike.cer", lookalike),
         "The certificate is not one of the CA certificates of the installation (" + common.string() + ").\n"},
    };
    seed(oldRoot, kUserRoot);
    const Stores before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases append to one log, so in the second the text also holds the messages of the
        // first. Each looks for a message of its own.
        const ProgramRun run = rootdrop({"/FILE:" + c.file, "/BATCH", "/LOGFILE:" + (machineRootPath() / "r.log").string()});
        EXPECT_EQ(run.code, 1);
        const std::string text = readText(machineRootPath() / "r.log");
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        // Also rules out the announcement "going to be stored/replaced", which shows that the run
        // ended before the question.
        EXPECT_EQ(text.find("store"), std::string::npos) << "no store is touched:\n" << text;
        EXPECT_EQ(snapshot(), before);
    }
}

// The seeded old roots carry the same name as the issuer of this intermediate, so they would be
// offered for deletion if the cleanup ran for anything but a root. One answer is enough because no
// further question follows.
TEST_F(Rootdrop, IntermediateGoesToTheMachineCaStoreAndRemovesNothing)
{
    seed(oldRoot, kUserRoot);
    seed(oldRoot, kMachineRoot);
    const ProgramRun run = rootdrop({"/FILE:" + intFile()}, "y\n");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(in(kMachineCa), std::vector<long>{0x44});
    EXPECT_EQ(in(kUserRoot), std::vector<long>{0x11});
    EXPECT_EQ(in(kMachineRoot), std::vector<long>{0x11});
    EXPECT_EQ(run.out.find("same DN"), std::string::npos) << run.out;
}

// The list holds the intermediate, an empty name, a missing file and the root. The empty name is
// skipped, the missing file stops the run, and the root is never reached. It also shows that an
// intermediate installs without its root being present.
TEST_F(Rootdrop, FilesBeforeAFailingOneStayInstalled)
{
    const ProgramRun run = rootdrop({"/FILE:" + intFile() + "||/no/such.cer|" + caFile(), "/BATCH"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(in(kMachineCa), std::vector<long>{0x44});
    EXPECT_EQ(in(kMachineRoot), std::vector<long>{}) << "the run ends at the failing file";
}

TEST_F(Rootdrop, SchannelIsAddedOnceToTheSecurityProviders)
{
    struct Case {
        const char* value; // nullptr: no value
        std::string after;
        std::string shown;
    };
    // An entry is recognised in any letter case after a comma or a space. A list that consists of
    // the name alone has neither before it, so the name is appended. Without a value nothing is
    // created.
    const Case cases[] = {
        {"credssp.dll", "credssp.dll, schannel.dll", "String schannel.dll appended to the SecurityProviders reg entry.\n"},
        {"credssp.dll, schannel.dll", "credssp.dll, schannel.dll", "already includes schannel.dll.\n"},
        {"credssp.dll,SCHANNEL.DLL", "credssp.dll,SCHANNEL.DLL", "already includes schannel.dll.\n"},
        {"schannel.dll", "schannel.dll, schannel.dll", "String schannel.dll appended"},
        {nullptr, "", "Registry value System\\CurrentControlSet\\Control\\SecurityProviders\\SecurityProviders not found.\n"},
    };
    const char* key = "System\\CurrentControlSet\\Control\\SecurityProviders";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        win::HKEY handle = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                       &handle, nullptr),
                  win::ERROR_SUCCESS);
        // Removes what the previous case left behind, so that the nullptr case really starts
        // without a value.
        win::RegDeleteValueA(handle, "SecurityProviders");
        if (c.value)
            setMachineText(key, "SecurityProviders", c.value);
        win::RegCloseKey(handle);

        // The empty file list lets the run finish with code 0 without installing anything, leaving
        // the registry step as its only effect.
        const ProgramRun run = rootdrop({"/REGSCHANNEL", "/FILE:"});

        EXPECT_EQ(run.code, 0) << "the step never changes the exit code";
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        char value[600] = {};
        win::DWORD size = sizeof value;
        // A missing value is turned into an empty text, which is what the nullptr case expects.
        if (win::RegGetValueA(win::HKEY_LOCAL_MACHINE, key, "SecurityProviders", win::RRF_RT_REG_SZ, nullptr, value,
                              &size)
            != win::ERROR_SUCCESS)
            value[0] = '\0';
        EXPECT_EQ(std::string(value), c.after);
    }
}

TEST(RootdropSerial, MostSignificantSixBytesInUpperCaseHex)
{
    struct Case {
        std::vector<unsigned char> mostFirst;
        std::string text;
    };
    // Seven bytes lose the least significant one, 0x60. Leading zeros are kept, both as a whole
    // byte in "00FF" and as a digit in "05", and no bytes give an empty text.
    const Case cases[] = {
        {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}, "0A1B2C3D4E5F"},
        {{0x00, 0xFF}, "00FF"},
        {{0x05}, "05"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // The table is written in reading order and reversed here, because the function takes the
        // least significant byte first.
        std::vector<unsigned char> leastFirst(c.mostFirst.rbegin(), c.mostFirst.rend());
        // Before "::" only namespaces, types and templates are considered, so this names the
        // namespace although the helper function rootdrop() is also in scope.
        EXPECT_EQ(rootdrop::SerialNumberText(leastFirst.data(), leastFirst.size()), c.text);
    }
}

// What an administrator sees afterwards with the store tool.
TEST_F(Rootdrop, TheStoreToolListsTheNewRoot)
{
    seed(oldRoot, kMachineRoot);
    ASSERT_EQ(rootdrop({"/FILE:" + caFile(), "/BATCH"}).code, 0);
    const ProgramRun listed = runProgram(ZCERTUTIL, {"-store", "ROOT"});
    // Old and new root share this name, so the name alone would not prove the replacement; the
    // serial checks below tell them apart.
    EXPECT_NE(listed.out.find("Zorvak Root CA"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("22"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Serial Number: 11"), std::string::npos) << listed.out;
}

} // namespace
