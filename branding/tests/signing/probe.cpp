// Exports a single function without C++ name mangling that returns a constant.
extern "C" int probe() { return 42; }
