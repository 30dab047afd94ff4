// Linked into the tests of sanitizer builds. The plug-in never frees its
// record (it lives until the library is unloaded), and once unloaded its block
// registry is unreachable, so leaks reported from inside an ENTRYPOINT call
// are expected; the tests' own accounting checks host handles and buffers.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:plughost::Plugin::call\n";
}
