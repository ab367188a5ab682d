/*
 * Carries out the Windows library calls on top of dlopen, dlsym and the dynamic linker's link
 * maps. The public functions turn ANSI or wide text into UTF-8 and pass it to shared helpers,
 * which ask the built-in libraries first, then the records already loaded, and search folders on
 * disk last. Records, built-ins and the DLL directory live in one shared ModuleState; a recursive
 * loader lock guards the first two and a separate mutex the third. A handle from a caller is
 * checked against the set of live records before the record is read. The resource and version
 * functions reach module files through the two functions in namespace detail.
 */
#include "win/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "module_internal.h"
#include "module_state.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/test_switch.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// A module handle is the address of a Module record; the program has one record of its own.
struct Module {
    fs::path path;               // host path of the file
    std::string askedName;       // the Windows file name it was first asked by (UTF-8)
    void* dl = nullptr;          // dlopen handle; nullptr for a resources-only load
    // The dynamic linker's own identity for the library; ownSymbol and moduleAtAddress compare it
    // to tell this library's code from that of its dependencies. Stays null for data-only and
    // built-in records.
    struct link_map* linkMap = nullptr;
    bool program = false;
    bool dataOnly = false;
    // Decides whether unloadRecord sends DLL_PROCESS_DETACH: a load with
    // DONT_RESOLVE_DLL_REFERENCES gets neither the attach nor the detach call.
    bool attached = false;       // DllMain(DLL_PROCESS_ATTACH) ran
    // FreeLibrary answers TRUE for a pinned record without touching refs, so the record stays for
    // the life of the process.
    bool pinned = false;
    bool builtin = false;        // a platform library standing in for a system library
    std::map<std::string, FARPROC> exports; // of a built-in library
    // References taken by loads and GetModuleHandleEx and not yet given back through FreeLibrary.
    // A record made from an address starts at 0.
    long refs = 0;
    // Lets the first resource lookup read the file once even when several threads ask together; a
    // null table is remembered too.
    std::once_flag resourcesOnce;
    std::unique_ptr<detail::ResourceTable> resources;
};

HMODULE toHandle(Module* m)
{
    return reinterpret_cast<HMODULE>(m);
}

Module* fromHandle(HMODULE h)
{
    return reinterpret_cast<Module*>(h);
}

// Fetches the pointer once, on the first call, and keeps it.
detail::ModuleState& state()
{
    static detail::ModuleState* s = zorvak_module_state();
    return *s;
}

// Guards the library set, the reference counts and the exports of built-ins. It has to be
// recursive: loadLibrary holds it while DllMain runs, and a DllMain that calls LoadLibrary or
// GetProcAddress on the same thread would deadlock on a plain mutex.
std::recursive_mutex& loaderLock()
{
    return state().loaderLock;
}

/// The live library records (the program's record is not among them).
class LibrarySet {
public:
    // Refers to the untyped set in ModuleState and copies nothing, so inserts and erases reach the
    // shared set at once.
    explicit LibrarySet(std::set<void*>& set) : m_set(set) {}
    bool count(Module* m) const { return m_set.count(m) != 0; }
    void insert(Module* m) { m_set.insert(m); }
    void erase(Module* m) { m_set.erase(m); }
    // Returns a copy of the pointers, ordered by address and not by time of loading. The records
    // stay valid only while the caller keeps the loader lock.
    std::vector<Module*> all() const
    {
        std::vector<Module*> out;
        for (void* p : m_set)
            out.push_back(static_cast<Module*>(p));
        return out;
    }

private:
    std::set<void*>& m_set;
};

// The wrapper is made anew for each use; callers take loaderLock() first.
LibrarySet libraries()
{
    return LibrarySet(state().libraries);
}

// Builds the program's record on the first call under its own once flag, so it can be called with
// or without the loader lock held.
Module& programModule()
{
    detail::ModuleState& s = state();
    std::call_once(s.programOnce, [&s] {
        auto* m = new Module();
        std::error_code ec;
        m->path = fs::read_symlink("/proc/self/exe", ec);
        m->askedName = m->path.filename().string();
        m->program = true;
        // dlopen(nullptr) opens the main program, but dlsym through that handle also sees the
        // libraries loaded with it; the link map fetched next lets ownSymbol filter those out.
        m->dl = dlopen(nullptr, RTLD_NOW);
        if (m->dl)
            dlinfo(m->dl, RTLD_DI_LINKMAP, &m->linkMap);
        m->pinned = true;
        s.program = m;
    });
    return *static_cast<Module*>(s.program);
}

/// The live module a handle stands for, or nullptr.
Module* lookup(HMODULE handle)
{
    if (!handle)
        return &programModule();
    if (handle == toHandle(&programModule()))
        return &programModule();
    // The handle may be stale or arbitrary, so it is compared as an address and not dereferenced
    // until the set confirms it. The lock ends on return; after that the caller's own reference
    // keeps the record alive.
    auto* m = fromHandle(handle);
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    return libraries().count(m) ? m : nullptr;
}

// A separator or a drive prefix makes a name a path, so "C:core.dll" counts although it has no
// separator. Paths skip the lookup by loaded name.
bool holdsPath(const std::string& name)
{
    return name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
           (name.size() >= 2 && name[1] == ':');
}

// Both "C:\Apps\a.dll" and "C:a.dll" give "a.dll". A name that ends in a separator gives an empty
// text, which resolve answers with "not found".
std::string lastComponent(const std::string& name)
{
    std::size_t at = name.find_last_of("\\/");
    std::string last = at == std::string::npos ? name : name.substr(at + 1);
    if (at == std::string::npos && last.size() >= 2 && last[1] == ':')
        last = last.substr(2);
    return last;
}

/// The Windows file name with the ".dll" Windows assumes for a name without an extension; a
/// trailing "." means "no extension" and is dropped.
std::string withDefaultExtension(std::string name)
{
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
        return name;
    }
    // Any dot counts as an extension: "core" becomes "core.dll", while "core.v2" stays as it is.
    if (name.find('.') == std::string::npos)
        name += ".dll";
    return name;
}

// Lists the host spellings of a Windows name in order of preference: "brand" gives "brand.dll",
// "libbrand.so" and "brand.so". A name with another extension, such as "brand.ocx", gives only
// itself.
std::vector<std::string> candidateNames(const std::string& windowsName)
{
    std::string name = withDefaultExtension(windowsName);
    std::vector<std::string> out{name};
    if (name.size() > 4 && equalsNoCase(std::string_view(name).substr(name.size() - 4), ".dll")) {
        std::string stem = name.substr(0, name.size() - 4);
        out.push_back("lib" + stem + ".so");
        out.push_back(stem + ".so");
    }
    return out;
}

fs::path programFolder()
{
    return programModule().path.parent_path();
}

// An unset and an empty directory both give nothing, so callers simply leave the folder out.
std::optional<fs::path> dllDirectoryHost()
{
    std::lock_guard<std::mutex> lock(state().dllDirectoryLock);
    if (!state().dllDirectory || state().dllDirectory->empty())
        return std::nullopt;
    return hostPath(*state().dllDirectory);
}

/// The system libraries an installation ships (winhttp.dll, jsproxy.dll): root's folder
/// <libdir>/zorvak/system32 beside the platform's own libraries. A build tree has none, so its
/// tests see a machine without them unless they put them into C:\Windows\System32.
std::optional<fs::path> installedSystemFolder()
{
    // Worked out once and kept, so a folder created later in the process goes unnoticed.
    static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
        // dladdr names the file that holds this very function, which ties the folder to the place
        // of that file and not to the current directory.
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&installedSystemFolder), &info) || !info.dli_fname)
            return std::nullopt;
        std::error_code ec;
        fs::path candidate = fs::path(info.dli_fname).parent_path() / "zorvak" / "system32";
        if (!fs::is_directory(candidate, ec))
            return std::nullopt;
        return candidate;
    }();
    return folder;
}


// Without a LOAD_LIBRARY_SEARCH flag the full default list applies. With one, only the folders the
// flags name are searched, in the fixed order program, DLL directory, system, whatever the
// combination; LOAD_LIBRARY_SEARCH_DEFAULT_DIRS stands for all three.
std::vector<fs::path> foldersForFlags(DWORD flags)
{
    constexpr DWORD searchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                  LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (!(flags & searchFlags))
        return librarySearchFolders();
    std::vector<fs::path> out;
    if (flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        out.push_back(programFolder());
    if (flags & (LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        if (auto d = dllDirectoryHost())
            out.push_back(*d);
    if (flags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        if (auto system = installedSystemFolder())
            out.push_back(*system);
        // The same restriction as in librarySearchFolders, where the reason is given.
        if (privateMachine())
            out.push_back(hostPath("C:\\Windows\\System32"));
    }
    return out;
}

/// The host file for a name under the given search folders.
fs::path resolve(const std::string& fileName, const std::vector<fs::path>& folders)
{
    std::string file = lastComponent(fileName);
    if (file.empty())
        return {};
    if (holdsPath(fileName)) {
        // An absolute path ignores the search folders, which is why getModuleHandle can pass an
        // empty list and still have such a path resolved.
        bool absolute = fileName[0] == '/' || fileName[0] == '\\' || (fileName.size() >= 2 && fileName[1] == ':');
        fs::path host = hostPath(fileName);
        if (absolute)
            return findLibraryInFolder(host.parent_path(), file);
        // A relative path is looked for below each search folder.
        for (const auto& folder : folders) {
            // With the host path plugins/a.dll, the folder /opt/app is searched at
            // /opt/app/plugins. Only the last part goes through findLibraryInFolder, so only its
            // spelling may differ in case or in the library prefix and suffix.
            fs::path found = findLibraryInFolder((folder / host).parent_path(), file);
            if (!found.empty())
                return found;
        }
        return {};
    }
    // The first folder with a match wins, so the order of the list decides between libraries of
    // the same name.
    for (const auto& folder : folders) {
        fs::path found = findLibraryInFolder(folder, file);
        if (!found.empty())
            return found;
    }
    return {};
}

/// A loaded library that a bare name stands for.
Module* loadedByName(const std::string& name, bool dataOnly)
{
    // A record matches by the name it was first asked by or by its host file name. The second way
    // lets "brand" find a record made from an address, whose asked name is "libbrand.so".
    std::string wanted = withDefaultExtension(name);
    std::vector<std::string> candidates = candidateNames(name);
    for (Module* m : libraries().all()) {
        // A data-only record has no code to call, so it serves only another data-only load.
        if (m->dataOnly && !dataOnly)
            continue;
        if (equalsNoCase(withDefaultExtension(m->askedName), wanted))
            return m;
        for (const auto& c : candidates)
            if (equalsNoCase(m->path.filename().string(), c))
                return m;
    }
    return nullptr;
}

Module* loadedByPath(const fs::path& path, bool dataOnly)
{
    Module* dataRecord = nullptr;
    for (Module* m : libraries().all()) {
        std::error_code ec;
        // fs::equivalent recognises one file behind two spellings or links. For a built-in record,
        // whose path is empty, it reports through ec and gives false.
        if (m->path != path && !fs::equivalent(m->path, path, ec))
            continue;
        if (!m->dataOnly)
            return m; // an image also serves resource-only loads
        // The walk goes on after a data-only match, because an image of the same file is preferred
        // if there is one.
        dataRecord = m;
    }
    // A load that wants code gets nothing for a data-only record, so loadLibrary opens the file
    // again in a second record.
    return dataOnly ? dataRecord : nullptr;
}

/// A symbol of the module itself (not of a library it depends on).
void* ownSymbol(Module* m, const char* name)
{
    if (!m->dl)
        return nullptr;
    dlerror();
    void* sym = dlsym(m->dl, name);
    if (!sym)
        return nullptr;
    // dlsym also searches the library's dependencies, so a DllMain or export of one of those could
    // be found here. dladdr1 tells which link map holds the address, and a symbol from elsewhere
    // is dropped.
    Dl_info info{};
    struct link_map* owner = nullptr;
    if (!dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || !owner)
        return nullptr;
    if (m->linkMap && owner != m->linkMap)
        return nullptr;
    return sym;
}

/// Forgets the built-in exports whose code lies in a library about to be unloaded.
void forgetExportsOf(Module* unloading)
{
    // Exports left pointing into the unloaded library would make GetProcAddress hand out addresses
    // of unmapped memory. This must run before dlclose, while dladdr1 can still tell who owns an
    // address.
    if (!unloading->linkMap)
        return;
    for (auto& [name, slot] : state().builtins) {
        auto* builtin = static_cast<Module*>(slot);
        for (auto it = builtin->exports.begin(); it != builtin->exports.end();) {
            Dl_info info{};
            struct link_map* owner = nullptr;
            if (dladdr1(reinterpret_cast<void*>(it->second), &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) &&
                owner == unloading->linkMap)
                it = builtin->exports.erase(it);
            else
                ++it;
        }
    }
}

// The caller holds the loader lock, and the handle is dead afterwards. The record leaves the set
// first, so a lookup made by DllMain during the detach call no longer accepts it; DllMain in turn
// must run before dlclose unmaps its code.
void unloadRecord(Module* m)
{
    libraries().erase(m);
    forgetExportsOf(m);
    if (m->dl) {
        if (m->attached)
            if (auto dllMain = reinterpret_cast<DllMainFn>(ownSymbol(m, "DllMain")))
                dllMain(toHandle(m), DLL_PROCESS_DETACH, nullptr);
        dlclose(m->dl);
    }
    delete m;
}

// Both the folder builtinFor accepts and the one windowsFileName reports, so a path obtained from
// GetModuleFileName leads back to the same built-in.
const char* const kSystemFolder = "C:\\Windows\\System32";

/// The built-in library a name stands for: its bare name, or its path in the system folder.
Module* builtinFor(const std::string& fileName)
{
    std::string file = withDefaultExtension(lastComponent(fileName));
    if (holdsPath(fileName)) {
        // The whole folder part must be the system folder, in any case:
        // "c:\windows\system32\x.dll" passes, while "C:x.dll" has no separator and is refused.
        std::size_t cut = fileName.find_last_of("\\/");
        if (cut == std::string::npos || !equalsNoCase(std::string_view(fileName).substr(0, cut), kSystemFolder))
            return nullptr;
    }
    auto& builtins = state().builtins;
    // The keys are in lower case, as registerBuiltinLibrary stores them.
    auto it = builtins.find(toLowerAscii(file));
    return it == builtins.end() ? nullptr : static_cast<Module*>(it->second);
}

// Tries a built-in, a loaded name, a file found by searching, a loaded record of that file, and
// last a new record. Reusing a loaded record takes a reference; a built-in is pinned and needs
// none.
HMODULE loadLibrary(const std::string& fileName, HANDLE file, DWORD flags)
{
    if (fileName.empty() || file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool dataOnly =
        (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
    // Held to the end, DllMain included, so two threads that load the same file cannot both create
    // a record for it.
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    if (Module* m = builtinFor(fileName))
        return toHandle(m);
    if (!holdsPath(fileName)) {
        if (Module* m = loadedByName(fileName, dataOnly)) {
            ++m->refs;
            return toHandle(m);
        }
    }
    fs::path path = resolve(fileName, foldersForFlags(flags));
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A second check is needed: a path skipped the check by name, and a bare name can lead to a
    // file that was loaded under another name.
    if (Module* m = loadedByPath(path, dataOnly)) {
        ++m->refs;
        return toHandle(m);
    }
    // A library of the user's machine (its System32, a program's folder there) is taken only from
    // folders no other user can change: one another user could write might hold his library.
    if (int error = 0; !isTrustedMachineFile(path, error)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Owned by the unique_ptr until the record enters the set, so the failing returns below free
    // it.
    auto m = std::make_unique<Module>();
    m->path = path;
    m->askedName = withDefaultExtension(lastComponent(fileName));
    m->dataOnly = dataOnly;
    m->refs = 1;
    if (dataOnly) {
        // A data-only load runs no code of the file. Finding the section-name table .shstrtab
        // serves as the test that the file is an ELF file with sections.
        if (!detail::readElfSection(path, ".shstrtab")) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        Module* raw = m.release();
        libraries().insert(raw);
        return toHandle(raw);
    }
    // RTLD_NOW makes missing functions fail here and not at their first call; RTLD_LOCAL keeps the
    // library's symbols from resolving references in libraries loaded later.
    m->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->dl) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    dlinfo(m->dl, RTLD_DI_LINKMAP, &m->linkMap);
    Module* raw = m.release();
    // Inserted before DllMain runs, so calls that DllMain makes with its own handle are accepted.
    libraries().insert(raw);
    if (!(flags & DONT_RESOLVE_DLL_REFERENCES)) {
        if (auto dllMain = reinterpret_cast<DllMainFn>(ownSymbol(raw, "DllMain"))) {
            if (!dllMain(toHandle(raw), DLL_PROCESS_ATTACH, nullptr)) {
                // A library that refuses to start gets its detach call at once and is unloaded.
                dllMain(toHandle(raw), DLL_PROCESS_DETACH, nullptr);
                // The same order as in unloadRecord: out of the set, exports forgotten, then
                // closed.
                libraries().erase(raw);
                forgetExportsOf(raw);
                dlclose(raw->dl);
                delete raw;
                // Set last, because the DllMain calls above may have changed the last error.
                SetLastError(ERROR_DLL_INIT_FAILED);
                return nullptr;
            }
            raw->attached = true;
        }
    }
    return toHandle(raw);
}

// Finds a module without loading it and without taking a reference, so the handle is good only as
// long as others keep the module loaded. The caller holds the loader lock.
HMODULE getModuleHandle(const std::string& name)
{
    if (Module* m = builtinFor(name))
        return toHandle(m);
    Module& program = programModule();
    if (!holdsPath(name)) {
        // For a program file named app, "app." matches through the first comparison and "app"
        // through the second, since the default extension would turn it into "app.dll".
        if (equalsNoCase(withDefaultExtension(name), program.askedName) || equalsNoCase(name, program.askedName))
            return toHandle(&program);
        if (Module* m = loadedByName(name, false))
            return toHandle(m);
    } else {
        // With no folders to search, only an absolute path can be found; a relative one ends in
        // ERROR_MOD_NOT_FOUND.
        fs::path path = resolve(name, {});
        std::error_code ec;
        if (!path.empty() && fs::equivalent(path, program.path, ec))
            return toHandle(&program);
        if (!path.empty())
            if (Module* m = loadedByPath(path, false))
                return toHandle(m);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

/// The record of the module holding an address; a library the dynamic linker loaded gets a
/// record of its own (with no references) the first time.
Module* moduleAtAddress(const void* address)
{
    Dl_info info{};
    struct link_map* owner = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || !owner)
        return nullptr;
    Module& program = programModule();
    if (owner == program.linkMap)
        return &program;
    for (Module* m : libraries().all())
        if (m->linkMap == owner && !m->dataOnly)
            return m;
    // An empty name gives dlopen nothing to open, so such an owner gets no record.
    if (!owner->l_name || !*owner->l_name)
        return nullptr;
    // RTLD_NOLOAD loads nothing new: it succeeds only for a library already present. It still
    // raises the linker's count, so the library stays mapped while the record holds this handle.
    void* dl = dlopen(owner->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (!dl)
        return nullptr;
    auto* m = new Module();
    m->path = owner->l_name;
    m->askedName = m->path.filename().string();
    m->dl = dl;
    m->linkMap = owner;
    libraries().insert(m);
    return m;
}

std::string windowsFileName(Module* m)
{
    // A built-in has no file of its own, so its path is composed from the system folder and its
    // name.
    if (m->builtin)
        return std::string(kSystemFolder) + "\\" + m->askedName;
    return windowsPath(m->path);
}

std::string fromWide(LPCWSTR text)
{
    return wideToUtf8(WStringView(text, wideLength(text)));
}

template <typename Char>
DWORD copyOut(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    // Windows rule: cut to size-1 characters and terminate, answer `size` and
    // ERROR_INSUFFICIENT_BUFFER when the text does not fit.
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A text of 8 characters needs size 9. With size 5 the buffer gets 4 characters and the
    // terminator, and the answer is 5; a full copy answers at most size-1, so an answer equal to
    // size means the text was cut.
    if (text.size() + 1 > size) {
        std::copy(text.begin(), text.begin() + (size - 1), buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

} // namespace

// ---- search ---------------------------------------------------------------------------------------

std::vector<fs::path> librarySearchFolders()
{
    // The order is the precedence: resolve takes the first folder that holds a match.
    std::vector<fs::path> out;
    out.push_back(programFolder());
    if (auto d = dllDirectoryHost())
        out.push_back(*d);
    if (auto system = installedSystemFolder())
        out.push_back(*system);
    // The Windows folders of C: are the user's own state, which the user can write: on an
    // installed machine no library is looked for there (the installation's are in root's
    // folders); a private machine is its user's own, folders and libraries alike.
    if (privateMachine()) {
        out.push_back(hostPath("C:\\Windows\\System32"));
        out.push_back(hostPath("C:\\Windows"));
        out.push_back(hostPath("C:\\Program Files\\Zorvak"));
        out.push_back(hostPath("C:\\Program Files (x86)\\Zorvak"));
    }
    if (auto extra = testSwitch("ZORVAK_DLL_PATH")) {
        std::string list = *extra;
        std::size_t start = 0;
        // Splits at colons: "/a:b:/c" adds /a and /c and passes over b. At the last entry end
        // becomes the list's size, so start moves past it and the loop stops.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            std::string item = list.substr(start, end - start);
            if (!item.empty() && item[0] == '/') // relative entries would mean the current directory
                out.push_back(item);
            start = end + 1;
        }
    }
    return out;
}

// Tries the exact spellings of every candidate first, which needs no listing of the folder. Empty
// arguments and a folder that does not exist give an empty path.
fs::path findLibraryInFolder(const fs::path& folder, const std::string& windowsName)
{
    std::error_code ec;
    if (folder.empty() || windowsName.empty() || !fs::is_directory(folder, ec))
        return {};
    for (const auto& candidate : candidateNames(windowsName)) {
        fs::path exact = folder / candidate;
        if (fs::is_regular_file(exact, ec))
            return exact;
    }
    // No exact spelling: compare without regard to case, the candidates in their order.
    std::vector<std::string> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            entries.push_back(it->path().filename().string());
    // Listing order is arbitrary; sorting makes the choice repeatable when names differ only in
    // case, with "Brand.dll" ahead of "brand.dll" because capitals sort first.
    std::sort(entries.begin(), entries.end());
    for (const auto& candidate : candidateNames(windowsName))
        for (const auto& entry : entries)
            if (equalsNoCase(entry, candidate))
                return folder / entry;
    return {};
}

fs::path resolveLibraryPath(const std::string& fileName)
{
    return resolve(fileName, librarySearchFolders());
}

// For a built-in this is the host place of its Windows path, with no check that a file is there.
// An unknown handle gives an empty path.
fs::path moduleHostPath(HMODULE module)
{
    Module* m = lookup(module);
    if (m && m->builtin)
        return hostPath(windowsFileName(m));
    return m ? m->path : fs::path();
}

void registerBuiltinLibrary(const std::string& fileName, const std::vector<std::pair<std::string, FARPROC>>& exports)
{
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    std::string name = withDefaultExtension(fileName);
    // The first registration of a name creates a null slot, filled just below through the
    // reference; later ones add exports to the same record, so handles already given out stay
    // good.
    void*& slot = state().builtins[toLowerAscii(name)];
    if (!slot) {
        auto* m = new Module();
        m->askedName = name;
        m->builtin = true;
        m->pinned = true;
        slot = m;
        libraries().insert(m);
    }
    auto* m = static_cast<Module*>(slot);
    // The first registration of a name stays (usually the program's own copy of the code).
    for (const auto& [exportName, address] : exports)
        if (address)
            m->exports.emplace(exportName, address);
}

// ---- loading ----------------------------------------------------------------------------------------

HMODULE LoadLibraryA(LPCSTR fileName)
{
    return LoadLibraryExA(fileName, nullptr, 0);
}

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    return LoadLibraryExW(fileName, nullptr, 0);
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadLibrary(ansiToUtf8(fileName), file, flags);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadLibrary(fromWide(fileName), file, flags);
}

BOOL FreeLibrary(HMODULE module)
{
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    auto* m = fromHandle(module);
    // The set is asked before the record is read, since a freed handle points at deleted memory.
    if (!module || !libraries().count(m)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->pinned)
        return TRUE;
    // A record made from an address may still have 0 references; the count then drops to -1, which
    // "<= 0" also covers.
    if (--m->refs <= 0)
        unloadRecord(m);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    Module* m = lookup(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A value below 0x10000 is an ordinal and not a text: ordinal 5 arrives as address 5. It has
    // to be refused before anything reads it as a string.
    if (!procName || (reinterpret_cast<ULONG_PTR>(procName) >> 16) == 0 || m->dataOnly) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = nullptr;
    {
        // registerBuiltinLibrary and forgetExportsOf change the export map under this lock, so the
        // search needs it too. Export names are compared with regard to case.
        std::lock_guard<std::recursive_mutex> lock(loaderLock());
        if (m->builtin) {
            auto it = m->exports.find(procName);
            if (it != m->exports.end())
                return it->second;
        } else {
            sym = ownSymbol(m, procName);
        }
    }
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    if (!moduleName)
        return toHandle(&programModule());
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    return getModuleHandle(ansiToUtf8(moduleName));
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (!moduleName)
        return toHandle(&programModule());
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    return getModuleHandle(fromWide(moduleName));
}

namespace {

// Serves both text forms; wide says which one nameOrAddress points at, unless the FROM_ADDRESS
// flag makes it a plain address. *module is null after any failure past the first check.
BOOL moduleHandleEx(DWORD flags, const void* nameOrAddress, bool wide, HMODULE* module)
{
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // Pinning changes how long the module lives, so it cannot be combined with the wish to leave
    // that untouched.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    Module* m = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        m = moduleAtAddress(nameOrAddress);
    } else if (!nameOrAddress) {
        m = &programModule();
    } else {
        std::string name = wide ? fromWide(static_cast<LPCWSTR>(nameOrAddress))
                                : ansiToUtf8(static_cast<LPCSTR>(nameOrAddress));
        HMODULE h = getModuleHandle(name);
        m = h ? fromHandle(h) : nullptr;
    }
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The program needs no count. For others a pin wins, and otherwise a reference is taken that
    // the caller must give back with FreeLibrary, unless the flags ask for none.
    if (!m->program) {
        if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN)
            m->pinned = true;
        else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
            ++m->refs;
        else if (m->refs == 0)
            m->pinned = true; // a library the dynamic linker loaded stays for the process
    }
    *module = toHandle(m);
    return TRUE;
}

} // namespace

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module)
{
    return moduleHandleEx(flags, moduleName, false, module);
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module)
{
    return moduleHandleEx(flags, moduleName, true, module);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    Module* m = lookup(module);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Converted before copying, so the size and any cut are counted in ANSI characters.
    return copyOut(utf8ToAnsi(windowsFileName(m)), fileName, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    Module* m = lookup(module);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copyOut(utf8ToWide(windowsFileName(m)), fileName, size);
}

// Null and an empty text both clear the setting. The folder is not checked here;
// findLibraryInFolder passes over one that does not exist.
BOOL SetDllDirectoryA(LPCSTR pathName)
{
    std::lock_guard<std::mutex> lock(state().dllDirectoryLock);
    if (pathName && *pathName)
        state().dllDirectory = ansiToUtf8(pathName);
    else
        state().dllDirectory.reset();
    return TRUE;
}

BOOL SetDllDirectoryW(LPCWSTR pathName)
{
    std::lock_guard<std::mutex> lock(state().dllDirectoryLock);
    if (pathName && *pathName)
        state().dllDirectory = fromWide(pathName);
    else
        state().dllDirectory.reset();
    return TRUE;
}

namespace {

// Unlike copyOut, this writes nothing when the text does not fit and answers the size needed with
// the terminator. For "C:\x", size 4 answers 5 and size 5 copies the text and answers 4.
template <typename Char>
DWORD sizedOut(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    if (!buffer || text.size() + 1 > size)
        return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Copies the text under the lock, so the conversion and the writing to the caller's buffer happen
// outside it. An unset directory reads as an empty text.
std::string dllDirectoryText()
{
    std::lock_guard<std::mutex> lock(state().dllDirectoryLock);
    return state().dllDirectory.value_or(std::string());
}

} // namespace

DWORD GetDllDirectoryA(DWORD size, LPSTR buffer)
{
    return sizedOut(utf8ToAnsi(dllDirectoryText()), buffer, size);
}

DWORD GetDllDirectoryW(DWORD size, LPWSTR buffer)
{
    return sizedOut(utf8ToWide(dllDirectoryText()), buffer, size);
}

// ---- for the resource functions --------------------------------------------------------------------

namespace detail {

const ResourceTable* moduleResources(HMODULE module)
{
    Module* m = lookup(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Read from the file on first use and not from mapped memory, so a data-only record works like
    // a loaded image. The table belongs to the record and goes away when the module is unloaded.
    std::call_once(m->resourcesOnce, [m] { m->resources = ResourceTable::fromFile(m->path); });
    return m->resources.get();
}

fs::path resolveFileForVersion(const std::string& utf8Name)
{
    // A path that names an existing file is taken as it stands, whatever its extension. Otherwise
    // the library search follows, with its default extension, host spellings and disregard of
    // case.
    if (holdsPath(utf8Name)) {
        fs::path host = hostPath(utf8Name);
        std::error_code ec;
        if (fs::is_regular_file(host, ec))
            return host;
    }
    return resolveLibraryPath(utf8Name);
}

} // namespace detail

} // namespace win
