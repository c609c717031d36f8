// ThreadSanitizer's defaults for every program of the tsan build. The
// committed suppressions cover third-party code only; any report makes the
// program exit with a failure at its end, so a test that races fails.
// TSAN_OPTIONS in the environment still adds to or overrides these.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" LARKSPINE_TSAN_SUPPRESSIONS " second_deadlock_stack=1";
}
