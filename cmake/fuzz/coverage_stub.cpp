// The coverage callback for programs of the fuzzing build that are not fuzz
// targets (tests, tools, the application): instrumented code calls it at every
// edge, and only the fuzz driver records anything. Weak, so the driver's wins.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
