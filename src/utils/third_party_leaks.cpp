// Linked into every test program and into the sanitized executable. Some prebuilt libraries keep
// memory until exit that LeakSanitizer would blame on us: ONNX Runtime's environment set-up,
// fontconfig's font cache, JavaScriptCore's heap behind the web views, and GLib's table of quarks,
// whose first block GLib gives up on purpose once more than 2048 quarks exist (a file chooser
// makes that many) so that other threads may go on reading it without a lock. GLib is built
// without frame pointers, so a stack through its allocator ends there and its own blocks cannot
// be told from others by their callers: what GLib allocates for our own code is exempted with
// it. Only allocations made inside those libraries are exempted; the rest of ours stay checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n";
}
