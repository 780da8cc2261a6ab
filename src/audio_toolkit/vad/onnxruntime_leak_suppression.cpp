// Linked into test programs that load the Silero model: the prebuilt ONNX Runtime library keeps
// a few bytes from its environment set-up until exit, which LeakSanitizer would report as a
// leak of the test. Only allocations made inside that library are exempted.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
