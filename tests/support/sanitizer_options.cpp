// A test program or test host of a thread-sanitizer build, started by hand,
// watches as scripts/test has it watch. Without these, Qt's own threads hand us
// strings and messages through locks inside Qt, which is not built with the
// sanitizer: it sees the hand-over only at our end and reports races that are
// none. Options in TSAN_OPTIONS still win over these.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORLIN_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUORLIN_THREAD_SANITIZER 1
#endif

#if defined(QUORLIN_THREAD_SANITIZER)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 "
         "suppressions=" TSAN_SUPPRESSIONS;
}
#endif
