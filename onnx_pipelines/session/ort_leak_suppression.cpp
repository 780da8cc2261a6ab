// Linked into the tests that start ONNX Runtime: creating its environment leaves one small
// allocation inside the (uninstrumented) runtime library that LeakSanitizer cannot trace. Our own
// allocations stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
