// Gives a loadable module one unmangled symbol, which callModule looks up by name.
extern "C" int zorvakTestValue() { return 42; }
