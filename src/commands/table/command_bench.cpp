// Cost of one call through the dispatcher (routing, decoding, encoding) and of building the
// bindings description at start-up.
#include <benchmark/benchmark.h>

#include "commands/bindings/description.h"
#include "commands/dispatcher.h"
#include "commands/table/command_table.h"

namespace velto::commands {
namespace {

// The list, dispatcher and app are made once, outside the timed loop. Each round still pays for
// filling the call, copying the payload and allocating the reply channel.
void BM_DispatchSynchronousCommand(benchmark::State& state) {
  auto list = build_command_list().value();
  AsyncRuntime runtime(1);
  Dispatcher dispatcher(list, &runtime);
  auto app = std::make_shared<AppContext>();
  const auto payload = nlohmann::json::object();
  for (auto _ : state) {
    CommandCall call;
    call.name = "get_available_typing_tools";
    call.payload = payload;
    call.app = app;
    call.reply = std::make_shared<ReplyChannel>([](bool, nlohmann::ordered_json v) { benchmark::DoNotOptimize(v); });
    // The call is moved away here, which is why each round builds a new one.
    benchmark::DoNotOptimize(dispatcher.invoke_handler(std::move(call)));
  }
}
BENCHMARK(BM_DispatchSynchronousCommand);

// With the list built beforehand, a round covers making the bindings and freeing them again.
void BM_BuildBindings(benchmark::State& state) {
  auto list = build_command_list().value();
  for (auto _ : state) benchmark::DoNotOptimize(build_bindings(*list));
}
BENCHMARK(BM_BuildBindings);

}  // namespace
}  // namespace velto::commands
