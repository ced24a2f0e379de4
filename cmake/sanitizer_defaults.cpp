// Sanitizer options compiled into every executable of a sanitizer build.
//
// The tests start `agent` (and it starts itself again) with an emptied or
// replaced environment, so options given only through ASAN_OPTIONS and the
// like would not reach those children: their reports would go to the stderr
// of a process nobody reads, or to a temporary folder deleted with the test,
// and a leak or a race in a child whose exit status the test expects would
// pass unseen. Options built in here hold in every process the build starts,
// whatever its environment; the variables, when set, still override them one
// option at a time. The build passes each string as a definition; a build
// without them compiles none of this.

#if defined(AGENT_ASAN_OPTIONS)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return AGENT_ASAN_OPTIONS;
}
#endif

#if defined(AGENT_UBSAN_OPTIONS)
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return AGENT_UBSAN_OPTIONS;
}
#endif

#if defined(AGENT_TSAN_OPTIONS)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return AGENT_TSAN_OPTIONS;
}
#endif
