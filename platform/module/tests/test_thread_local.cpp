// A library with a thread-local variable, as providers and their helpers have: loaded at run
// time, its thread-local block is made on the heap at a thread's first use.
thread_local bool t_used = false;

extern "C" int useThreadLocal()
{
    t_used = true;
    return t_used ? 1 : 0;
}
