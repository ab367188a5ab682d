/*
 * Checks mutexes, events, waits, critical sections and interlocked operations, and the handle
 * table and object names beneath them, within one process and between processes. Named objects
 * live as files below the machine root, split into a folder per session and a global one, and
 * vanish with their last handle. Tests across processes start a helper and wait for a ready event
 * before they rely on what it did. Since a mutex belongs to a thread, ownership tests run small
 * routines on a second thread and read the result from its exit code.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper.h"
#include "win/errors.h"
#include "win/kernel.h"
#include "win/testing/private_machine.h"

using namespace win;
using kerneltest::Child;
using kerneltest::startHelper;
using kerneltest::uniqueName;

namespace {

class SyncTest : public win::testing::MachineTest {
protected:
    void TearDown() override
    {
        // Removes the override, so that the environment variable decides again.
        setGlobalNamesRefused(std::nullopt);
        unsetenv("ZORVAK_SESSION_ID");
        unsetenv("ZORVAK_REFUSE_GLOBAL_NAMES");
    }
    std::filesystem::path objectsFolder() const { return machineRootPath() / "objects"; }
};

// Owns one handle and closes it at the end of the scope. It converts from and to HANDLE, so it can
// take a result directly and be passed to the Win32 calls. Each handle must have just one such
// owner, because the destructor closes it without asking.
struct Handle {
    HANDLE h = nullptr;
    Handle(HANDLE handle = nullptr) : h(handle) {}
    ~Handle()
    {
        if (h)
            CloseHandle(h);
    }
    operator HANDLE() const { return h; }
};

DWORD threadRelease(LPVOID mutex)
{
    // The last error is kept per thread, so it has to travel back as the exit code; the caller
    // could not read it afterwards.
    return ReleaseMutex(static_cast<HANDLE>(mutex)) ? 0 : GetLastError();
}

DWORD threadTakeAndEnd(LPVOID mutex)
{
    // Ends without releasing, which leaves the mutex abandoned if the wait got it.
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 60000);
}

DWORD threadTryTake(LPVOID mutex)
{
    // A wait of zero reports whether the mutex is free without blocking the test.
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
}

DWORD threadWaitEvent(LPVOID event)
{
    // Waits without limit, so whoever starts this thread must set the event.
    return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

// Runs the routine to its end and returns its exit code. When it returns the thread is gone, and a
// mutex the thread still held counts as abandoned.
DWORD runOnThread(LPTHREAD_START_ROUTINE routine, HANDLE argument)
{
    Handle t = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    return code;
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndRefusesOthers)
{
    // Created as owned, which is the first level; the wait below adds a second. Two releases are
    // therefore needed, and the third finds no owner and fails.
    Handle m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // second level
    EXPECT_EQ(runOnThread(threadRelease, m), ERROR_NOT_OWNER);
    EXPECT_EQ(runOnThread(threadTryTake, m), WAIT_TIMEOUT) << "another thread must not get it while we own it";
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandonedOnce)
{
    Handle m = CreateMutexA(nullptr, FALSE, "abandon_me");
    EXPECT_EQ(runOnThread(threadTakeAndEnd, m), WAIT_OBJECT_0);
    // WAIT_ABANDONED still hands over ownership, so the mutex must be released like after a normal
    // wait.
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    // Abandonment is told to one waiter only; the next one gets an ordinary result.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    // Through a multi-object wait as well.
    EXPECT_EQ(runOnThread(threadTakeAndEnd, m), WAIT_OBJECT_0);
    Handle never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {never, m};
    // The abandoned result carries the position in the list as well, here 1 for the mutex behind
    // the event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
}

// The parameter chooses the wait: false for a single object, true for a list.
class KilledOwnerTest : public SyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledOwnerTest, MutexOfAKilledProcessGoesToTheNextWaiterAsAbandoned)
{
    const bool multiWait = GetParam();
    std::string name = "Global\\" + uniqueName("held");
    std::string ready = uniqueName("held_ready");
    // Created before the helper starts, so its signal cannot come before the event exists.
    Handle readyEvent = CreateEventA(nullptr, FALSE, FALSE, ready.c_str());
    Child holder;
    startHelper(holder, {"hold-mutex", name, ready});
    ASSERT_EQ(WaitForSingleObject(readyEvent, 60000), WAIT_OBJECT_0);
    // SYNCHRONIZE allows the wait and MUTEX_MODIFY_STATE the release. This handle also keeps the
    // mutex in being once its holder is dead; without it the object would go with the holder's
    // last handle.
    Handle m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    // The holder gets no chance to release anything, so the system has to notice its death and
    // free the mutex.
    ASSERT_TRUE(TerminateProcess(holder.process, 9));
    if (multiWait) {
        Handle never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE both[] = {never, m};
        // The kill may not have taken effect yet when this starts, so the wait must also wake up
        // if the owner dies while it is blocked.
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_ABANDONED_0 + 1);
    } else {
        EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
    }
    EXPECT_TRUE(ReleaseMutex(m));
    // The code given to TerminateProcess is the one the holder ends with.
    EXPECT_EQ(holder.finish(), 9u);
}

// Bool() yields false and true, so the test runs once with each kind of wait.
INSTANTIATE_TEST_SUITE_P(SingleAndMultiple, KilledOwnerTest, ::testing::Bool());

TEST_F(SyncTest, EventSetInOneProcessWakesAWaiterInAnother)
{
    // Another process sets, we wait.
    std::string name = uniqueName("wake_us");
    // Exists before the setter is started, so the helper finds it by name. If the set comes first,
    // the event stays signalled until our wait takes it.
    Handle ours = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    Child setter;
    startHelper(setter, {"set-event", name});
    EXPECT_EQ(WaitForSingleObject(ours, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(setter.finish(), 0u);

    // We set, another process waits (the set may come before or after its wait).
    std::string theirs = "Global\\" + uniqueName("wake_them");
    std::string ready = uniqueName("waiter_ready");
    Handle readyEvent = CreateEventA(nullptr, FALSE, FALSE, ready.c_str());
    Child waiter;
    startHelper(waiter, {"wait-event", theirs, ready});
    // The event is opened by name just below, so the ready signal has to mean that the helper has
    // already created it.
    ASSERT_EQ(WaitForSingleObject(readyEvent, 60000), WAIT_OBJECT_0);
    Handle event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, theirs.c_str());
    ASSERT_NE(event.h, nullptr);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(waiter.finish(), 0u);
}

TEST_F(SyncTest, ManualAndAutomaticReset)
{
    // Starts signalled and resets itself: the first wait takes the signal and the second finds
    // nothing.
    Handle automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    // A time above zero goes through a real wait, not just a look at the state.
    EXPECT_EQ(WaitForSingleObject(automatic, 20), WAIT_TIMEOUT);

    Handle manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // A manual-reset event releases every waiter.
    Handle t1 = CreateThread(nullptr, 0, threadWaitEvent, manual.h, 0, nullptr);
    Handle t2 = CreateThread(nullptr, 0, threadWaitEvent, manual.h, 0, nullptr);
    // The threads may reach their waits before or after this. Either way they get through, because
    // a manual-reset event stays set.
    EXPECT_TRUE(SetEvent(manual));
    HANDLE threads[] = {t1, t2};
    // With TRUE the wait succeeds only when both threads have ended, so neither still uses the
    // event when the handles are closed.
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 60000), WAIT_OBJECT_0);
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyAndAll)
{
    Handle a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Handle b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[] = {a, b};

    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "the first in list order wins";
    // The wait before took only a, so the signal of b is still there to be found.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);

    // Wait-all takes nothing until everything is there.
    SetEvent(a);
    // Only a is set, so the wait runs out. It must leave a untouched, or a waiter that fails would
    // swallow signals meant for others.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a stayed signalled";
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT) << "both were taken";

    // A waiter blocked on the pair is woken by the second set from another thread.
    SetEvent(a);
    std::thread setter([&] { SetEvent(b.h); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    // Joined before the end of the scope, since the thread uses b by reference.
    setter.join();

    // The same handle twice is refused in a wait for all, before any state is looked at.
    HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One unknown handle makes the whole wait fail, even next to a good one.
    HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x7770)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, ThreadHandlesMixWithEvents)
{
    Handle go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Handle never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Handle t = CreateThread(nullptr, 0, threadWaitEvent, go.h, 0, nullptr);
    // The thread stands second, so WAIT_OBJECT_0 + 1 shows that its end was noticed and not the
    // event.
    HANDLE list[] = {never, t};
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 60000), WAIT_OBJECT_0 + 1);
}

TEST_F(SyncTest, NamesOpenTheSameObjectOfTheRightKind)
{
    Handle e = CreateEventA(nullptr, TRUE, FALSE, "shared");
    // A create call that makes a new object sets the last error to success; this is how callers
    // tell it from opening an existing one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    Handle again = CreateEventW(nullptr, FALSE, TRUE, u"Local\\shared");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT) << "the existing event's state counts";
    SetEvent(again);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);

    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Shared"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The global names are a space of their own, so the local event is not found there.
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Events and mutexes share one space of names. A name in use by the other kind gives
    // ERROR_INVALID_HANDLE, for creating as well as for opening.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    Handle opened = OpenEventA(SYNCHRONIZE, FALSE, "shared");
    ASSERT_NE(opened.h, nullptr);
    // The access asked for at opening belongs to the handle: this one may wait but not set,
    // although other handles to the same event may.
    EXPECT_FALSE(SetEvent(opened)) << "opened without EVENT_MODIFY_STATE";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SyncTest, NamesStayInsideTheObjectsFolder)
{
    // Names with parent steps, a leading slash or characters special to file systems. Each must
    // either be refused with ERROR_PATH_NOT_FOUND or give an object that can be opened again by
    // the same name.
    for (const char* name : {"..\\..\\escape", "../../escape", "/etc/passwd", "a:b*c?", "..", "Global\\../x"}) {
        Handle h = CreateEventA(nullptr, TRUE, FALSE, name);
        if (!h.h) {
            EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << name;
            continue;
        }
        Handle again = OpenEventA(SYNCHRONIZE, FALSE, name);
        EXPECT_NE(again.h, nullptr) << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machineRootPath())) {
        // A relative path that begins with .. lies outside the objects folder, so any such entry
        // means that something was created elsewhere.
        auto relative = std::filesystem::relative(entry.path(), objectsFolder());
        EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << entry.path();
    }
    // From objects/session-1 the name ../../escape would land in the machine root, which the walk
    // above covers; this looks one level higher.
    EXPECT_FALSE(std::filesystem::exists(machineRootPath().parent_path() / "escape"));
}

TEST_F(SyncTest, LongNamesStayDistinct)
{
    // 300 characters are more than file systems commonly allow for one file name. The two names
    // differ only in their last character, so simply cutting them off would merge the events.
    std::string stem(300, 'n');
    Handle a = CreateEventA(nullptr, TRUE, FALSE, (stem + "a").c_str());
    Handle b = CreateEventA(nullptr, TRUE, FALSE, (stem + "b").c_str());
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "not mistaken for the first";
    // Setting one event and finding the other unset shows that there are two objects, not just two
    // handles.
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    Handle again = OpenEventA(SYNCHRONIZE, FALSE, (stem + "a").c_str());
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, HandleTableDuplicatesProtectsAndTakesOtherKinds)
{
    // Plain handles are used because this test closes them itself and checks the result; an owning
    // wrapper would close them a second time.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    // Inheritance is a property of the handle and not of the object, so TRUE affects the copy
    // alone.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(handleInheritable(copy));
    EXPECT_FALSE(handleInheritable(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(SetEvent(copy)) << "the object lives on through the copy";
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    // The second argument names the flags to change and the third gives their new values. Both
    // flags are named but only protection is set, so inheritance is switched off in the same call.
    ASSERT_TRUE(SetHandleInformation(copy, HANDLE_FLAG_PROTECT_FROM_CLOSE | HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_PROTECT_FROM_CLOSE));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(copy, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_PROTECT_FROM_CLOSE);
    EXPECT_FALSE(CloseHandle(copy));
    // Protection has to be taken off first; until then CloseHandle refuses and the handle stays
    // valid.
    SetHandleInformation(copy, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    EXPECT_TRUE(CloseHandle(copy));
    // A null handle, one closed just before and one that never existed are all reported in the
    // same way.
    for (HANDLE bad : {HANDLE(nullptr), copy, reinterpret_cast<HANDLE>(0x1234)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }

    // Another library's kind of handle: an object around a host descriptor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // From here on the read end is used only through the handle, which is opened for reading and
    // not inheritable.
    HANDLE mine = insertHandle(std::make_shared<FdObject>(fds[0], true), GENERIC_READ, false);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // The three bytes stay in the pipe after its write end is closed, so the read below still gets
    // them.
    close(fds[1]);
    char buffer[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(mine, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "abc");
    EXPECT_NE(referenceHandleAs<FdObject>(mine), nullptr);
    // The handle is valid but its object cannot be waited for, and that gives the same error as an
    // invalid handle.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_FAILED) << "not a waitable kind";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(mine));
}

TEST_F(SyncTest, ObjectsAreGoneWithTheirLastHandle)
{
    HANDLE first = CreateMutexA(nullptr, FALSE, "Global\\short_lived");
    HANDLE second = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\short_lived");
    ASSERT_NE(second, nullptr);
    CloseHandle(first);
    // Opened after the creator's handle is closed: the name lives as long as any handle does, no
    // matter which one came first.
    HANDLE third = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\short_lived");
    EXPECT_NE(third, nullptr) << "one handle is left";
    CloseHandle(second);
    CloseHandle(third);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global\\short_lived"), nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "gone_event");
    CloseHandle(event);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "gone_event"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The handle's value is not valid again just because its object once existed; a second close
    // must fail.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, ObjectFilesAreForTheUserOnly)
{
    // Kept open during the walk, since the mutex and what stands for it in the folder go away with
    // the last handle.
    Handle h = CreateMutexA(nullptr, FALSE, "Global\\private_one");
    namespace fs = std::filesystem;
    bool seen = false;
    for (const auto& entry : fs::recursive_directory_iterator(objectsFolder())) {
        auto perms = fs::status(entry.path()).permissions();
        // The mask keeps the bits for the group and for others, and none of them may be set on any
        // folder or file.
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
        seen = true;
    }
    // Guards against an empty walk, in which the check above would never have run.
    EXPECT_TRUE(seen);
}

// A link or another user's folder planted where the objects' folders go: nothing is made or
// changed through it, and the object is refused.
TEST_F(SyncTest, PlantedObjectFoldersAreRefusedAndLeftAlone)
{
    namespace fs = std::filesystem;
    // Giving a folder to another user takes root, so the test is skipped for anyone else.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the planted folder is another user's";
    constexpr uid_t kOtherUser = 1000;
    struct Case {
        const char* what;
        const char* planted; // below the machine root
        bool link;           // else another user's folder
        const char* name;
    } cases[] = {
        {"link as the objects folder", "objects", true, "planted_a"},
        {"link as the session's folder", "objects/session-1", true, "planted_b"},
        {"link as the global folder", "objects/global", true, "Global\\planted_c"},
        {"another user's objects folder", "objects", false, "planted_d"},
        {"another user's session folder", "objects/session-1", false, "planted_e"},
    };
    // Lies beside the machine root and not in it, so a change here could only come about through a
    // link.
    const fs::path victim = machineRootPath().parent_path() / (machineRootPath().filename().string() + "-victim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts afresh. Removing the folder takes away a planted link itself and not
        // what it points to.
        fs::remove_all(objectsFolder());
        fs::remove_all(victim);
        fs::create_directories(victim);
        ASSERT_EQ(chown(victim.c_str(), kOtherUser, kOtherUser), 0);
        // A mode that others can read, unlike the private mode of the objects folders, so a change
        // of mode made through the link would show below.
        ASSERT_EQ(chmod(victim.c_str(), 0755), 0);
        const fs::path planted = machineRootPath() / c.planted;
        // Creates only the folders above the planted one, as ours. For objects/session-1 the
        // objects folder is therefore in order and just the last step is planted.
        fs::create_directories(planted.parent_path());
        if (c.link) {
            fs::create_directory_symlink(victim, planted);
        } else {
            fs::create_directories(planted);
            ASSERT_EQ(chown(planted.c_str(), kOtherUser, kOtherUser), 0);
        }
        SetLastError(0);
        Handle h = CreateMutexA(nullptr, FALSE, c.name);
        EXPECT_EQ(h.h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0755)) << "the link's target keeps its mode";
        EXPECT_TRUE(fs::is_empty(victim)) << "nothing is made through the link";
    }
    fs::remove_all(victim);
}

TEST_F(SyncTest, SessionsSeparateLocalNamesButShareGlobalOnes)
{
    Handle local = CreateEventA(nullptr, TRUE, FALSE, "per_session");
    Handle global = CreateEventA(nullptr, TRUE, FALSE, "Global\\for_all");
    // Changes the session while objects are open. The next calls must already use it, so the
    // session may not be fixed at the first use.
    setenv("ZORVAK_SESSION_ID", "2", 1);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "per_session"), nullptr);
    Handle other = CreateEventA(nullptr, TRUE, FALSE, "per_session");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object in session 2";
    // Global names do not depend on the session, so the event made in the first session is found
    // from the second.
    Handle sameGlobal = OpenEventA(SYNCHRONIZE, FALSE, "Global\\for_all");
    EXPECT_NE(sameGlobal.h, nullptr);
}

TEST_F(SyncTest, RefusedGlobalNamesGiveAccessDenied)
{
    setGlobalNamesRefused(true);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\ZOR_ReaderInfosMutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global\\ZOR_ReaderInfosMutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"global\\x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle local = CreateMutexA(nullptr, FALSE, "ZOR_ReaderInfosMutex");
    EXPECT_NE(local.h, nullptr);
    setGlobalNamesRefused(false);
    setenv("ZORVAK_REFUSE_GLOBAL_NAMES", "1", 1);
    // An explicit false beats the variable. The temporary wrapper closes the mutex at the end of
    // the statement, so the attempt below has to create it anew.
    EXPECT_NE(Handle(CreateMutexA(nullptr, FALSE, "Global\\y")).h, nullptr) << "the setter wins";
    setGlobalNamesRefused(std::nullopt);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\y"), nullptr);
}

TEST_F(SyncTest, SessionLocalFallbackIsSharedBetweenProcessesWhenGlobalIsRefused)
{
    // Set through the environment because the helpers inherit it; setGlobalNamesRefused() would
    // act in this process only.
    setenv("ZORVAK_REFUSE_GLOBAL_NAMES", "1", 1);
    std::string name = uniqueName("ReaderInfos");
    Child first;
    startHelper(first, {"fallback-mutex", name});
    // The helper's exit code tells which name it ended up with: 10 for a new local mutex, 12 for a
    // local one that was already there, 11 for the global one.
    EXPECT_EQ(first.finish(), 10u) << "local name, new";
    // The first process is gone and its mutex with it; now keep one open ourselves.
    Handle ours = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(ours.h, nullptr);
    Child second;
    startHelper(second, {"fallback-mutex", name});
    EXPECT_EQ(second.finish(), 12u) << "local name, already there";

    unsetenv("ZORVAK_REFUSE_GLOBAL_NAMES");
    Child third;
    startHelper(third, {"fallback-mutex", name});
    // Our local mutex is still open here, so 11 shows that the helper tries the global name first
    // and does not settle for the local one.
    EXPECT_EQ(third.finish(), 11u) << "global name allowed again";
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExclusive)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // One Enter and one successful TryEnter by the same thread make two levels, so two Leave calls
    // are needed to free the section.
    EXPECT_EQ(cs.RecursionCount, 2);
    bool otherGotIt = true;
    // The attempt has to come from another thread, because the owner would be let in again.
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&cs);
        if (otherGotIt)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_FALSE(otherGotIt);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // The same attempt once both levels are left. The thread leaves the section again, so it is
    // free when it is deleted.
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&cs);
        if (otherGotIt)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGotIt);
    DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, InterlockedOperations)
{
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each round adds one in total, so 8 threads with 10000 rounds give 80000. An update
            // lost between threads would change the sum.
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(InterlockedExchange(&counter, 5), 80000);
    // The new value comes before the value compared with: the counter holds 5 and not 4, so 7 is
    // not stored. The return value is the old content either way.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 7, 4), 5) << "no match: unchanged";
    EXPECT_EQ(counter, 5);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 7, 5), 5);
    EXPECT_EQ(counter, 7);
    // Returns the value before the addition, so 7 comes back while the counter moves to 10.
    EXPECT_EQ(InterlockedExchangeAdd(&counter, 3), 7);
    EXPECT_EQ(counter, 10);
}

} // namespace
