// Leaks of the system's font configuration and message bus libraries and of Qt's platform
// plugins, which keep caches for the life of the process; linked into the test programs that
// show windows.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libdbus-1.so\n";
}
