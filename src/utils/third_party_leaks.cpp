// Linked into every test program and into the sanitized executable. Some prebuilt libraries keep
// memory until exit that LeakSanitizer would blame on us: ONNX Runtime's environment set-up,
// fontconfig's font cache and JavaScriptCore's heap behind the web views. Only allocations made
// inside those libraries are exempted; our own stay checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
