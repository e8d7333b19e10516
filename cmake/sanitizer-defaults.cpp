// The sanitizers' settings of a sanitized build, compiled into each of its executables. The
// runtime asks for them at start; ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS still override.

extern "C" {

// A test that screens with a child process must see the child's report: it goes to stderr
// and the exit status says so.
const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1:check_initialization_order=1"
           ":abort_on_error=0:exitcode=23";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// print_suppressions=0: a run whose only leaks are suppressed leaves its stderr as the program wrote it.
const char* __lsan_default_options() { return "print_suppressions=0:suppressions=" VELLORY_LSAN_SUPPRESSIONS; }

}
