// Built into every program of a sanitizer build (-DVELLORO_SANITIZE=ON): the tests start programs
// with an environment of their own, which ASAN_OPTIONS would not reach. Leaks are not reported:
// GTK, fontconfig and WebKit keep what they allocate until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
