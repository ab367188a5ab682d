// gss-ntlmssp keeps an allocation of its default-credential lookup for good (SPNEGO asks every
// mechanism for default credentials); it is not ours to free. Its frames are only seen with the
// slow unwinder.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
