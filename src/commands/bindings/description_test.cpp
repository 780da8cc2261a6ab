#include "commands/bindings/description.h"

#include <gtest/gtest.h>

#include <set>

#include "commands/dispatcher.h"
#include "commands/table/command_table.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

std::shared_ptr<CommandList> app_list() {
  auto list = build_command_list();
  EXPECT_TRUE(list.ok()) << list.error();
  return *list;
}

// One description as the contract's tables write it: "name | args | result | error | async".
std::string row(const CommandDescription& c) {
  std::string args;
  for (const auto& a : c.arguments) args += (args.empty() ? "" : ", ") + a.name + ": " + a.type.notation();
  const std::string result = c.result.kind == ResultShape::Kind::Nothing ? "nothing" : c.result.ok.notation();
  const std::string error = c.result.kind == ResultShape::Kind::ResultOrError ? c.result.error.notation() : "none";
  return c.name + " | " + (args.empty() ? "none" : args) + " | " + result + " | " + error + " | " +
         (c.async ? "yes" : "no");
}

// The contract's rows for the commands registered so far.
const std::vector<std::string> kExpectedRows = {
    "change_shortcut_activation_setting | activation: ShortcutActivation | unit | string | no",
    "change_hold_threshold_ms_setting | ms: u64 | unit | string | no",
    "change_audio_feedback_setting | enabled: bool | unit | string | no",
    "change_audio_feedback_volume_setting | volume: f32 | unit | string | no",
    "change_sound_theme_setting | theme: string | unit | string | no",
    "change_theme_setting | theme: string | unit | string | no",
    "change_start_hidden_setting | enabled: bool | unit | string | no",
    "change_autostart_setting | enabled: bool | unit | string | no",
    "change_translate_to_english_setting | enabled: bool | unit | string | no",
    "change_selected_language_setting | language: string | unit | string | no",
    "change_overlay_position_setting | position: string | unit | string | no",
    "change_overlay_style_setting | style: string | unit | string | no",
    "change_debug_mode_setting | enabled: bool | unit | string | no",
    "change_word_correction_threshold_setting | threshold: f64 | unit | string | no",
    "change_extra_recording_buffer_setting | ms: u64 | unit | string | no",
    "change_paste_delay_ms_setting | ms: u64 | unit | string | no",
    "change_paste_delay_after_ms_setting | ms: u64 | unit | string | no",
    "change_reliable_paste_setting | enabled: bool | unit | string | no",
    "change_paste_method_setting | method: string | unit | string | no",
    "get_available_typing_tools | none | list<string> | none | no",
    "change_typing_tool_setting | tool: string | unit | string | no",
    "change_external_script_path_setting | path: nullable<string> | unit | string | no",
    "change_clipboard_handling_setting | handling: string | unit | string | no",
    "change_auto_submit_setting | enabled: bool | unit | string | no",
    "change_auto_submit_key_setting | key: string | unit | string | no",
    "change_experimental_enabled_setting | enabled: bool | unit | string | no",
    "change_mute_while_recording_setting | enabled: bool | unit | string | no",
    "change_append_trailing_space_setting | enabled: bool | unit | string | no",
    "change_lazy_stream_close_setting | enabled: bool | unit | string | no",
    "change_vad_enabled_setting | enabled: bool | unit | string | no",
    "change_filler_word_removal_enabled_setting | enabled: bool | unit | string | no",
    "change_chinese_script_setting | script: ChineseScript | unit | string | no",
    "change_app_language_setting | language: string | unit | string | no",
    "change_update_checks_setting | enabled: bool | unit | string | no",
    "change_show_whats_new_on_update_setting | enabled: bool | unit | string | no",
    "change_whats_new_last_seen_version_setting | version: string | unit | string | no",
    "change_show_tray_icon_setting | enabled: bool | unit | string | no",
    "trigger_update_check | none | unit | string | no",
    "show_main_window_command | none | unit | string | no",
    "cancel_operation | none | nothing | none | no",
    "finish_recording | none | nothing | none | no",
    "is_portable | none | bool | none | no",
    "is_update_checks_locked | none | bool | none | no",
    "get_app_dir_path | none | string | string | no",
    "get_app_settings | none | AppSettings | string | no",
    "get_default_settings | none | AppSettings | string | no",
    "get_log_dir_path | none | string | string | no",
    "set_log_level | level: LogLevel | unit | string | no",
    "open_recordings_folder | none | unit | string | no",
    "open_log_dir | none | unit | string | no",
    "open_app_data_dir | none | unit | string | no",
    "check_apple_intelligence_available | none | bool | none | no",
    "initialize_shortcuts | none | unit | string | no",
    "get_history_entries | cursor: nullable<i64>, limit: nullable<usize> | PaginatedHistory | string | yes",
    "get_dictation_stats | none | DictationStats | string | yes",
    "toggle_history_entry_saved | id: i64 | unit | string | yes",
    "get_audio_file_path | file_name: string | string | string | yes",
    "get_secure_input_status | none | SecureInputStatus | none | no",
    "run_keyboard_diagnostic | duration_secs: nullable<u32> | KeyboardDiagnosticReport | string | yes",
    "delete_history_entry | id: i64 | unit | string | yes",
    "retry_history_entry_transcription | id: i64 | unit | string | yes",
    "update_history_limit | limit: usize | unit | string | yes",
    "update_recording_retention_period | period: string | unit | string | yes",
    "is_laptop | none | bool | string | no",
    "initialize_input_simulator | none | unit | string | no",
};

TEST(BindingsDescription, CommandsMatchTheContractRows) {
  auto list = app_list();
  auto d = build_bindings(*list);
  std::map<std::string, std::string> got;
  for (const auto& c : d.commands) got[c.name] = row(c);
  EXPECT_EQ(got.size(), kExpectedRows.size());
  for (const auto& expected : kExpectedRows) {
    const std::string name = expected.substr(0, expected.find(' '));
    EXPECT_EQ(got[name], expected);
  }
}

TEST(BindingsDescription, DispatcherAndDescriptionListTheSameCommandsInContractOrder) {
  auto list = app_list();
  Dispatcher dispatcher(list);
  auto d = build_bindings(*list);
  std::vector<std::string> described;
  for (const auto& c : d.commands) described.push_back(c.name);
  EXPECT_EQ(dispatcher.command_names(), described);
  size_t last = 0;
  for (const auto& name : described) {
    auto pos = command_position(name);
    ASSERT_TRUE(pos.has_value()) << name;
    EXPECT_GE(*pos, last) << name;
    last = *pos;
    EXPECT_EQ(list->find(name)->async, d.commands[&name - &described[0]].async) << name;
  }
}

TEST(BindingsDescription, DocumentationIsStoredLineByLineWithALeadingBlank) {
  auto d = build_bindings(*app_list());
  std::map<std::string, std::string> docs;
  for (const auto& c : d.commands) docs[c.name] = c.documentation;
  EXPECT_EQ(docs["is_laptop"],
            " Checks if the Mac is a laptop by detecting battery presence\n\n"
            " This uses pmset to check for battery information.\n"
            " Returns true if a battery is detected (laptop), false otherwise (desktop)");
  EXPECT_EQ(docs["get_app_settings"], "");
  EXPECT_EQ(docs["initialize_shortcuts"],
            " Initialize keyboard shortcuts.\n"
            " On macOS, this should be called after accessibility permissions are granted.\n"
            " This is idempotent - calling it multiple times is safe.");
}

TEST(BindingsDescription, SharedTypesAreRegisteredOnce) {
  auto d = build_bindings(*app_list());
  // HistoryEntry: PaginatedHistory, DictationStats and the history event all mention it.
  const auto& order = d.types.order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "HistoryEntry"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "AppSettings"), 1);
  // Dependencies are finished before the types that mention them.
  auto index = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(index("ShortcutBinding"), index("AppSettings"));
  EXPECT_LT(index("SecretMap"), index("AppSettings"));
  EXPECT_LT(index("HistoryEntry"), index("PaginatedHistory"));
  EXPECT_LT(index("HistoryUpdatePayload"), index("StreamPhaseEvent"));
  for (const auto& name : order) EXPECT_NE(d.types.find(name)->body, TypeDefinition::Body::Placeholder) << name;
}

// The generated client compiles under the pinned TypeScript compiler in strict mode, and its
// types refuse wrong calls.
TEST(TypeScriptBindings, CompileStrictAndRefuseWrongTypes) {
  const std::filesystem::path tsc = std::filesystem::path(VELTO_SOURCE_DIR) / "third_party/npm-tools/node_modules/.bin/tsc";
  if (!std::filesystem::exists(tsc)) GTEST_SKIP() << "TypeScript compiler not installed at " << tsc;
  auto d = build_bindings(*app_list());
  const std::filesystem::path dir = std::filesystem::path(VELTO_BINARY_DIR) / "generated" / "bindings";
  std::filesystem::create_directories(dir);
  testing_support::write_file(dir / "bindings.ts", generate_typescript(d));
  testing_support::write_file(dir / "use.ts", R"(import { createCommands, createEvents, AppSettings, HistoryUpdatePayload } from "./bindings";

const commands = createCommands(async (_command, _args) => null);
const events = createEvents(async (_event, _handler) => () => {});

async function use(): Promise<void> {
  const settings = await commands.getAppSettings();
  if (settings.status === "ok") {
    const s: AppSettings = settings.data;
    const volume: number | undefined = s.audio_feedback_volume;
    const mic: string | null | undefined = s.selected_microphone;
    void volume;
    void mic;
  }
  const laptop = await commands.isLaptop();
  if (laptop.status === "error") {
    const message: string = laptop.error;
    void message;
  }
  const locked: boolean = await commands.isUpdateChecksLocked();
  void locked;
  const tools: string[] = await commands.getAvailableTypingTools();
  void tools;
  await commands.setLogLevel("warn");
  await commands.changeShortcutActivationSetting("hold_or_toggle");
  await commands.changeExternalScriptPathSetting(null);
  await commands.getHistoryEntries(null, 10);
  // @ts-expect-error a level outside the enumeration
  await commands.setLogLevel("verbose");
  // @ts-expect-error a switch takes a boolean
  await commands.changeAudioFeedbackSetting("yes");
  // @ts-expect-error the argument is required
  await commands.changeThemeSetting();
  events.historyUpdatePayload.listen((p: HistoryUpdatePayload) => {
    if (p.action === "deleted") {
      const id: number = p.id;
      void id;
    } else if (p.action === "added") {
      const text: string = p.entry.transcription_text;
      void text;
    }
  });
  events.streamPhaseEvent.listen((p) => {
    const kind: "transcribing" | "polishing" | null | undefined = p.kind;
    void kind;
  });
}
void use;
)");
  testing_support::ProcessOptions options;
  options.timeout = std::chrono::seconds(90);
  auto r = testing_support::run_process({tsc.string(), "--strict", "--noEmit", "--target", "es2020", "--module",
                                         "es2020", "--moduleResolution", "node", (dir / "use.ts").string()},
                                        options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace velto::commands
