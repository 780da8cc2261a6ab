// Log channel of the engine's text helpers (tokenizer, prompting text).
//
// Levels follow the engine's log callback: 1 information, 2 warning, 3 error, 4 debug.
// Until a sink is installed, messages go to standard error with a newline; the engine
// installs a sink that forwards to its own log callback. Callable from any thread.
#pragma once

namespace transcribe {

inline constexpr int kLogInfo = 1;
inline constexpr int kLogWarn = 2;
inline constexpr int kLogError = 3;
inline constexpr int kLogDebug = 4;

using TextLogSink = void (*)(int level, const char* text, void* user_data);

// Installs the sink (null restores standard error). Not meant to race with logging calls.
void set_text_log_sink(TextLogSink sink, void* user_data);

// printf-style; the text is cut to 1023 bytes.
void text_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace transcribe
