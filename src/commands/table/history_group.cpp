// The history commands on the dispatcher: asynchronous, each taking the history manager as a
// managed object.
#include "commands/bindings/history_types.h"
#include "commands/history/history_commands.h"
#include "commands/history/retry_transcription.h"
#include "commands/table/command_table.h"

namespace velto::commands {
namespace {

using history::HistoryManager;
using Manager = std::shared_ptr<HistoryManager>;

// Without a language-model step the new transcript is kept as it is.
class NoPostProcessing final : public HistoryPostProcessor {
 public:
  // Hands the transcript back as the first member with the other two empty; the flag is ignored.
  PostProcessOutcome run_llm_post_processing(const std::string& transcript, bool) override {
    return {transcript, std::nullopt, std::nullopt};
  }
};

}  // namespace

// The descriptors after each handler match its parameters by position, counted after
// `AppContext&`. For the retry command that is transcriber, manager, id; changing the order on one
// side means changing it on the other.
Status register_history_commands(CommandList& list) {
  // One descriptor serves all the commands here. Its text is the field name in the error a caller
  // gets when no manager is managed.
  const auto manager = managed<HistoryManager>("historyManager");
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "get_history_entries", Mode::Async, "",
      [](AppContext&, Manager m, std::optional<int64_t> cursor, std::optional<Usize> limit) {
        // A limit that was left out is passed on as empty, not as 0, so the choice of a default
        // stays with the called function.
        return get_history_entries(*m, cursor, limit ? std::optional<uint64_t>(limit->value) : std::nullopt);
      },
      manager, arg<std::optional<int64_t>>("cursor"), arg<std::optional<Usize>>("limit")));
  c.push_back(make_command(
      "get_dictation_stats", Mode::Async,
      doc_text({"Numbers for the Home page: words dictated (all time), average words per",
                "minute, the current day streak and today's dictations."}),
      [](AppContext&, Manager m) { return get_dictation_stats(*m); }, manager));
  c.push_back(make_command(
      "toggle_history_entry_saved", Mode::Async, "",
      [](AppContext&, Manager m, int64_t id) { return toggle_history_entry_saved(*m, id); }, manager,
      arg<int64_t>("id")));
  // The front end sends this argument as `fileName`; a call with the key `file_name` is answered
  // with a missing-key error.
  c.push_back(make_command(
      "get_audio_file_path", Mode::Async, "",
      [](AppContext&, Manager m, std::string file_name) { return get_audio_file_path(*m, file_name); }, manager,
      arg<std::string>("file_name")));
  c.push_back(make_command(
      "delete_history_entry", Mode::Async, "",
      [](AppContext&, Manager m, int64_t id) { return delete_history_entry(*m, id); }, manager, arg<int64_t>("id")));
  c.push_back(make_command(
      "retry_history_entry_transcription", Mode::Async, "",
      [](AppContext& app, std::shared_ptr<HistoryTranscriber> t, Manager m, int64_t id) {
        // The post-processor is optional and therefore looked up inside the handler. The
        // transcriber is a managed argument, so its absence fails the call before the handler
        // runs.
        auto post = app.state.try_get<HistoryPostProcessor>();
        NoPostProcessing none;
        // `none` lives on this handler's stack, so the called function must not keep the reference
        // beyond its return.
        return retry_history_entry_transcription(*m, *t, post ? *post : static_cast<HistoryPostProcessor&>(none), id);
      },
      managed<HistoryTranscriber>("transcriptionManager"), manager, arg<int64_t>("id")));
  c.push_back(make_command(
      "update_history_limit", Mode::Async, "",
      [](AppContext&, Manager m, Usize limit) { return update_history_limit(*m, limit.value); }, manager,
      arg<Usize>("limit")));
  // The period travels as plain text and is judged by the called function: "never" is accepted,
  // while "weekly" comes back as "Invalid retention period: weekly".
  c.push_back(make_command(
      "update_recording_retention_period", Mode::Async, "",
      [](AppContext&, Manager m, std::string period) { return update_recording_retention_period(*m, period); },
      manager, arg<std::string>("period")));
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
