/*
 * Tests the bindings description built from the application's real command list, then the
 * TypeScript client generated from it. Every test starts at app_list and passes its list to
 * build_bindings. The description tests then compare commands, named types, events and
 * documentation with figures and rows written out here, so a change to a command's signature has
 * to be repeated in kExpectedRows and, where it applies, in the totals. The last test writes the
 * generated module to disk beside a small program that uses it and lets the TypeScript compiler
 * judge both.
 */
#include "commands/bindings/description.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commands/dispatcher.h"
#include "commands/table/command_table.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

// Builds a fresh command list for each caller, so the tests share no list object and can run in
// any order.
std::shared_ptr<CommandList> app_list() {
  auto list = build_command_list();
  // EXPECT is used because the ASSERT macros of GoogleTest need a function returning void, and
  // this one returns the list. The error text is streamed so that a failed build says why.
  EXPECT_TRUE(list.ok()) << list.error();
  return *list;
}

// One description as the contract's tables write it: "name | args | result | error | async".
std::string row(const CommandDescription& c) {
  // Arguments keep their declared order and are joined as "name: type". For change_binding this
  // gives "id: string, binding: string", the second column of its row.
  std::string args;
  for (const auto& a : c.arguments) args += (args.empty() ? "" : ", ") + a.name + ": " + a.type.notation();
  // "nothing" and "unit" are different outcomes. "nothing" stands for the Nothing shape, where the
  // ok type is not consulted; "unit" is the notation of an ok type, as in the row of
  // notetaker_save_settings.
  const std::string result = c.result.kind == ResultShape::Kind::Nothing ? "nothing" : c.result.ok.notation();
  // The error type is read just for ResultOrError, since the other two shapes are written as
  // "none". So is_portable ends in "bool | none | no", while is_laptop ends in "bool | string |
  // no".
  const std::string error = c.result.kind == ResultShape::Kind::ResultOrError ? c.result.error.notation() : "none";
  // An empty argument text becomes "none" here, after the join, so that the column is never blank.
  // The separators must match kExpectedRows character for character, because rows are compared as
  // whole strings.
  return c.name + " | " + (args.empty() ? "none" : args) + " | " + result + " | " + error + " | " +
         (c.async ? "yes" : "no");
}

// The contract's rows for the commands registered so far.
const std::vector<std::string> kExpectedRows = {
    "notetaker_get_settings | none | NotetakerSettings | none | no",
    "notetaker_save_settings | settings: NotetakerSettings | unit | string | no",
    "notetaker_status | none | NotetakerStatus | none | no",
    "notetaker_start | title: nullable<string> | string | string | no",
    "notetaker_join_and_start | event_id: string, join: bool | string | string | no",
    "notetaker_start_detected | none | string | string | no",
    "notetaker_stop | none | string | string | no",
    "notetaker_keep_recording | none | nothing | none | no",
    "notetaker_pause | none | bool | none | no",
    "notetaker_resume | none | bool | none | no",
    "notetaker_list | query: nullable<string> | list<MeetingSummary> | string | no",
    "notetaker_get | id: string | nullable<MeetingDetail> | string | no",
    "notetaker_delete | id: string | unit | string | no",
    "notetaker_rename | id: string, title: string | unit | string | no",
    "notetaker_summarize | id: string | string | string | yes",
    "notetaker_summary_available | none | bool | none | no",
    "notetaker_upcoming | none | list<CalendarEvent> | none | no",
    "notetaker_calendar_links | none | list<CalendarLinkState> | none | no",
    "notetaker_refresh_calendar | none | list<CalendarEvent> | none | yes",
    "notetaker_popup_data | none | nullable<PopupPayload> | none | no",
    "notetaker_dismiss_popup | none | nothing | none | no",
    "notetaker_open_main | meeting_id: nullable<string> | nothing | none | no",
    "notetaker_live_state | none | LiveState | none | no",
    "notetaker_show_panel | none | nothing | none | no",
    "notetaker_hide_panel | none | nothing | none | no",
    "notetaker_toggle_panel | none | nothing | none | no",
    "notetaker_widget_expand | expanded: bool | nothing | none | no",
    "notetaker_data_dir | none | string | none | no",
    "notetaker_open_data_dir | none | unit | string | yes",
    "notetaker_list_notes | query: NoteQuery | NotePage | string | yes",
    "notetaker_people | none | list<Person> | string | no",
    "notetaker_folders | none | FolderList | string | no",
    "notetaker_create_folder | name: string | Folder | string | no",
    "notetaker_rename_folder | id: string, name: string | unit | string | no",
    "notetaker_delete_folder | id: string | unit | string | no",
    "notetaker_move_note | id: string, folder_id: nullable<string> | unit | string | no",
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
    "open_recordings_folder | none | unit | string | yes",
    "open_log_dir | none | unit | string | yes",
    "open_app_data_dir | none | unit | string | yes",
    "check_apple_intelligence_available | none | bool | none | no",
    "initialize_shortcuts | none | unit | string | no",
    "get_history_entries | cursor: nullable<i64>, limit: nullable<usize> | PaginatedHistory | string | yes",
    "get_dictation_stats | none | DictationStats | string | yes",
    "toggle_history_entry_saved | id: i64 | unit | string | yes",
    "get_audio_file_path | file_name: string | string | string | yes",
    "delete_history_entry | id: i64 | unit | string | yes",
    "retry_history_entry_transcription | id: i64 | unit | string | yes",
    "update_history_limit | limit: usize | unit | string | yes",
    "update_recording_retention_period | period: string | unit | string | yes",
    "is_laptop | none | bool | string | no",
    "initialize_input_simulator | none | unit | string | no",
    "change_binding | id: string, binding: string | BindingResponse | string | no",
    "reset_binding | id: string | BindingResponse | string | no",
    "change_post_process_enabled_setting | enabled: bool | unit | string | no",
    "change_post_process_base_url_setting | provider_id: string, base_url: string | unit | string | no",
    "change_post_process_api_key_setting | provider_id: string, api_key: string | unit | string | no",
    "change_post_process_model_setting | provider_id: string, model: string | unit | string | no",
    "set_post_process_provider | provider_id: string | unit | string | no",
    "fetch_post_process_models | provider_id: string | list<string> | string | yes",
    "add_post_process_prompt | name: string, prompt: string | LLMPrompt | string | no",
    "update_post_process_prompt | id: string, name: string, prompt: string | unit | string | no",
    "delete_post_process_prompt | id: string | unit | string | no",
    "set_post_process_selected_prompt | id: string | unit | string | no",
    "update_custom_words | words: list<string> | unit | string | no",
    "update_word_replacements | replacements: list<WordReplacement> | unit | string | no",
    "update_snippets | snippets: list<Snippet> | unit | string | no",
    "perf_snapshot | none | PerfSnapshot | none | no",
    "dictation_card_close | none | nothing | none | no",
    "dictation_card_fit | height: f64 | nothing | none | no",
    "overlay_drag_start | none | nothing | none | no",
    "dictation_card_text | none | nullable<string> | none | no",
    "suspend_all_bindings | none | unit | string | no",
    "resume_all_bindings | none | unit | string | no",
    "change_vad_backend_setting | backend: VadBackend | unit | string | yes",
    "change_keyboard_implementation_setting | implementation: string | ImplementationChangeResult | string | no",
    "get_keyboard_implementation | none | string | none | no",
    "change_transcribe_accelerator_setting | accelerator: TranscribeAcceleratorSetting | unit | string | no",
    "change_ort_accelerator_setting | accelerator: OrtAcceleratorSetting | unit | string | no",
    "change_transcribe_gpu_device | device: nullable<string> | unit | string | no",
    "get_available_accelerators | none | AvailableAccelerators | none | yes",
    "start_nodra_keys_recording | binding_id: string | unit | string | no",
    "stop_nodra_keys_recording | none | unit | string | no",
    "get_secure_input_status | none | SecureInputStatus | none | no",
    "run_keyboard_diagnostic | duration_secs: nullable<u32> | KeyboardDiagnosticReport | string | yes",
    "get_available_models | none | list<ModelInfo> | string | yes",
    "get_model_info | model_id: string | nullable<ModelInfo> | string | yes",
    "download_model | model_id: string | unit | string | yes",
    "delete_model | model_id: string | unit | string | yes",
    "cancel_download | model_id: string | unit | string | yes",
    "set_active_model | model_id: string | unit | string | yes",
    "get_current_model | none | string | string | yes",
    "get_transcription_model_status | none | nullable<string> | string | yes",
    "is_model_loading | none | bool | string | yes",
    "rescan_local_models | none | unit | string | yes",
    "update_microphone_mode | always_on: bool | unit | string | yes",
    "get_microphone_mode | none | bool | string | no",
    "get_windows_microphone_permission_status | none | WindowsMicrophonePermissionStatus | none | no",
    "open_microphone_privacy_settings | none | unit | string | no",
    "get_available_microphones | none | list<AudioDevice> | string | yes",
    "set_selected_microphone | device_name: string | unit | string | yes",
    "get_selected_microphone | none | string | string | no",
    "get_available_output_devices | none | list<AudioDevice> | string | yes",
    "set_selected_output_device | device_name: string | unit | string | no",
    "get_selected_output_device | none | string | string | no",
    "play_test_sound | sound_type: string | unit | string | yes",
    "check_custom_sounds | none | CustomSounds | none | no",
    "set_clamshell_microphone | device_name: string | unit | string | no",
    "get_clamshell_microphone | none | string | string | no",
    "is_recording | none | bool | none | no",
    "get_microphone_channels | device_name: string | u16 | string | yes",
    "set_selected_channel | channel: nullable<u16> | unit | string | yes",
    "set_model_unload_timeout | timeout: ModelUnloadTimeout | nothing | none | no",
    "get_model_load_status | none | ModelLoadStatus | string | no",
    "unload_model_manually | none | unit | string | no",
    "notetaker_import | paths: list<string> | ImportReport | none | no",
    "notetaker_wispr_pending | none | nullable<u32> | none | yes",
    "notetaker_import_wispr | none | ImportReport | string | yes",
    "claude_connection_status | none | ClaudeConnection | string | no",
    "connect_claude_desktop | none | unit | string | no",
    "reopen_claude_desktop | none | unit | string | yes",
};

// Matches rows by command name, not by position, so this test says nothing about order. Order is
// covered by the comparison with the dispatcher and command_position further down.
TEST(BindingsDescription, CommandsMatchTheContractRows) {
  auto list = app_list();
  auto d = build_bindings(*list);
  std::map<std::string, std::string> got;
  // Keyed by name, so two commands with the same name collapse into one entry and the size check
  // below comes out short.
  for (const auto& c : d.commands) got[c.name] = row(c);
  // Must run before the loop: got[name] inserts an empty row for a name it doesn't find, which
  // would change the size. The check also catches a command that was added without a row, which
  // the loop alone would not notice.
  EXPECT_EQ(got.size(), kExpectedRows.size());
  for (const auto& expected : kExpectedRows) {
    // The name is the text before the first blank, so "is_laptop | none | bool | string | no"
    // yields "is_laptop". This relies on command names holding no blanks.
    const std::string name = expected.substr(0, expected.find(' '));
    // An expected command that is not described compares an empty string with its row, so it shows
    // up as an ordinary mismatch that prints the expected row.
    EXPECT_EQ(got[name], expected);
  }
}

// The whole contract.
TEST(BindingsDescription, TotalsOfTheCommands) {
  // The temporary list pointer is released at the end of this statement, so the rest of the test
  // works from d alone.
  auto d = build_bindings(*app_list());
  size_t async = 0, fallible = 0, plain = 0, nothing = 0;
  for (const auto& c : d.commands) {
    // Adding a bool counts 1 for true. The three shape counters below work the same way, and a
    // command raises just one of them because its result has a single kind.
    async += c.async;
    fallible += c.result.kind == ResultShape::Kind::ResultOrError;
    plain += c.result.kind == ResultShape::Kind::Value;
    nothing += c.result.kind == ResultShape::Kind::Nothing;
  }
  // The totals have to agree with each other: 130 fallible, 25 plain and 13 nothing make 168.
  // Adding a command therefore changes this number and one of the three shape counts, and the
  // async count too if it is asynchronous.
  EXPECT_EQ(d.commands.size(), 168u);
  EXPECT_EQ(async, 39u);
  EXPECT_EQ(fallible, 130u);
  EXPECT_EQ(plain, 25u);
  EXPECT_EQ(nothing, 13u);
  // Reads as an implication: if the command can fail, its error type is string. For the other
  // shapes the first half of the condition is already true, so the error type is not looked at.
  for (const auto& c : d.commands) EXPECT_TRUE(c.result.kind != ResultShape::Kind::ResultOrError || c.result.error.notation() == "string") << c.name;
}

// The commands name 74 types; the three typed events add five of their own, after them.
TEST(BindingsDescription, TotalsOfTheNamedTypesAndEvents) {
  auto d = build_bindings(*app_list());
  const auto& order = d.types.order();
  // ASSERT rather than EXPECT, because the code below indexes the first 74 entries and forms an
  // iterator 74 places in, which a shorter order would not allow.
  ASSERT_EQ(order.size(), 79u);
  // The split works because build_bindings describes the commands before the events into the same
  // registry. Types first met through a command fill positions 0 to 73, and those first met
  // through an event follow at 74 to 78.
  const size_t by_commands = 74;
  std::map<TypeDefinition::Body, size_t> kinds;
  // The map starts a body kind at zero on first use, so a kind that never occurs reads as 0 in the
  // checks below instead of failing the lookup.
  for (size_t i = 0; i < by_commands; ++i) ++kinds[d.types.find(order[i])->body];
  // 43 records, 30 enumerations and 1 alias add up to the 74 types of the commands. A type left as
  // a Placeholder would therefore push one of these three counts below its expected value.
  EXPECT_EQ(kinds[TypeDefinition::Body::Record], 43u);
  EXPECT_EQ(kinds[TypeDefinition::Body::Enum], 30u);
  EXPECT_EQ(kinds[TypeDefinition::Body::Alias], 1u);
  // Names the single alias counted above, so that another type turning into an alias in its place
  // is noticed.
  EXPECT_EQ(d.types.find("SecretMap")->body, TypeDefinition::Body::Alias);
  // A set, because this check is about which types the events add and not about their sequence. A
  // type that an event shares with a command, such as HistoryEntry, already sits in the first 74
  // and must not appear here.
  const std::set<std::string> by_events(order.begin() + by_commands, order.end());
  EXPECT_EQ(by_events, (std::set<std::string>{"HistoryUpdatePayload", "StreamPhase", "StreamPhaseEvent",
                                               "StreamTextEvent", "StreamWorkKind"}));
  std::vector<std::string> events;
  for (const auto& e : d.events) events.push_back(e.name);
  // The expected sequence is alphabetical, not that of the event table, which lists the text event
  // before the phase event. describe_events sorts by name.
  EXPECT_EQ(events, (std::vector<std::string>{"history-update-payload", "stream-phase-event", "stream-text-event"}));
}

// Ties three sources together: the dispatcher's names, the description's names and the position
// command_position gives for each name. A front end generated from the description can then call
// what the dispatcher knows under the same names.
TEST(BindingsDescription, DispatcherAndDescriptionListTheSameCommandsInContractOrder) {
  auto list = app_list();
  // The dispatcher and the description are made from one list object. Two separate calls of
  // app_list would compare two builds instead of two views of one build.
  Dispatcher dispatcher(list);
  auto d = build_bindings(*list);
  std::vector<std::string> described;
  for (const auto& c : d.commands) described.push_back(c.name);
  // Compares vectors, so the sequence has to agree as well as the set of names.
  EXPECT_EQ(dispatcher.command_names(), described);
  // Starts at 0 and the check below accepts equality, so the first command may sit at position 0.
  // After that, a position lower than the one before it fails.
  size_t last = 0;
  for (const auto& name : described) {
    auto pos = command_position(name);
    // ASSERT stops the test here, because the next lines dereference pos and an empty optional has
    // no value to read.
    ASSERT_TRUE(pos.has_value()) << name;
    EXPECT_GE(*pos, last) << name;
    last = *pos;
    // name is a reference into described, so subtracting the address of the first element gives
    // its index. That index also fits d.commands, from which described was filled one for one.
    // Iterating by value would break this, as name would then be a copy outside the vector.
    EXPECT_EQ(list->find(name)->async, d.commands[&name - &described[0]].async) << name;
  }
}

// Pins the stored form of documentation that ts_doc relies on: lines are separated by "\n", a line
// with text keeps one leading blank, and a blank line is empty. ts_doc strips that single blank
// and writes its own, so " Checks if" comes out as " * Checks if" and an empty line as " *".
TEST(BindingsDescription, DocumentationIsStoredLineByLineWithALeadingBlank) {
  auto d = build_bindings(*app_list());
  std::map<std::string, std::string> docs;
  for (const auto& c : d.commands) docs[c.name] = c.documentation;
  // The doubled "\n" after the first line is the empty paragraph line. It carries no leading
  // blank, unlike its neighbours, and the last line has no trailing newline.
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

// Checks the registry's order as generate_typescript uses it: one definition is written per name
// in the order, so a repeated name would declare the same TypeScript type twice.
TEST(BindingsDescription, SharedTypesAreRegisteredOnce) {
  auto d = build_bindings(*app_list());
  // HistoryEntry: PaginatedHistory, DictationStats and the history event all mention it.
  const auto& order = d.types.order();
  // Several types mention HistoryEntry, so it is asked for repeatedly; only the first request may
  // add it to the order.
  EXPECT_EQ(std::count(order.begin(), order.end(), "HistoryEntry"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "AppSettings"), 1);
  // Dependencies are finished before the types that mention them.
  auto index = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // index returns order.size() for a name that is not found, which is larger than any real index.
  // A type missing on the left side therefore fails the comparison.
  EXPECT_LT(index("ShortcutBinding"), index("AppSettings"));
  EXPECT_LT(index("SecretMap"), index("AppSettings"));
  EXPECT_LT(index("HistoryEntry"), index("PaginatedHistory"));
  // Follows from the events being described in name order: "history-update-payload" comes before
  // "stream-phase-event", so its payload type is registered first.
  EXPECT_LT(index("HistoryUpdatePayload"), index("StreamPhaseEvent"));
  // A Placeholder would be generated as "unknown", so the client would still have a type by that
  // name but one that says nothing about the fields.
  for (const auto& name : order) EXPECT_NE(d.types.find(name)->body, TypeDefinition::Body::Placeholder) << name;
}

// The generated client compiles under the pinned TypeScript compiler in strict mode, and its
// types refuse wrong calls.
TEST(TypeScriptBindings, CompileStrictAndRefuseWrongTypes) {
  // The compiler is looked up inside the source tree and not on the PATH, so the result doesn't
  // depend on what a machine has installed globally.
  const std::filesystem::path tsc = std::filesystem::path(VELTO_SOURCE_DIR) / "third_party/npm-tools/node_modules/.bin/tsc";
  // GTEST_SKIP leaves the test at once. On a machine without the compiler the test is reported as
  // skipped, so a run without failures doesn't by itself show that the client compiles.
  if (!std::filesystem::exists(tsc)) GTEST_SKIP() << "TypeScript compiler not installed at " << tsc;
  auto d = build_bindings(*app_list());
  // Output goes to the build tree, which keeps the sources untouched. The files stay there after
  // the test and can be opened when the compiler complains.
  const std::filesystem::path dir = std::filesystem::path(VELTO_BINARY_DIR) / "generated" / "bindings";
  std::filesystem::create_directories(dir);
  // The file name matters: the program below imports from "./bindings", so both files must lie in
  // the same directory.
  testing_support::write_file(dir / "bindings.ts", generate_typescript(d));
  // A program that is type-checked and never run, so the stubs may simply return null. Its
  // assignments fail to compile if a generated type differs; reading data or error needs the
  // status check first. Source covers both forms of an untagged enumeration: an object { Url:
  // {...} } for a variant with fields and the string "Local" for a bare one. The payload's action
  // field tests a tagged one. Each @ts-expect-error line works in reverse: the compiler reports an
  // error if the next line is accepted, so types that are too loose fail as well.
  testing_support::write_file(dir / "use.ts", R"(import {
  createCommands,
  createEvents,
  AppSettings,
  AudioDevice,
  HistoryUpdatePayload,
  ModelInfo,
  PerfSnapshot,
} from "./bindings";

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
  const changed = await commands.changeBinding("transcribe", "ctrl+space");
  if (changed.status === "ok" && changed.data.binding !== null) {
    const current: string = changed.data.binding.current_binding;
    const error: string | null = changed.data.error;
    void current;
    void error;
  }
  const mics = await commands.getAvailableMicrophones();
  if (mics.status === "ok") {
    const first: AudioDevice = mics.data[0];
    const index: string = first.index;
    void index;
  }
  const models = await commands.getAvailableModels();
  if (models.status === "ok") {
    const m: ModelInfo = models.data[0];
    if (typeof m.source === "object" && "Url" in m.source) {
      const sha: string | null = m.source.Url.sha256;
      void sha;
    } else if (m.source === "Local") {
      const engine: "TranscribeCpp" | "Parakeet" | "Moonshine" | "MoonshineStreaming" | "SenseVoice" | "GigaAM" |
        "Canary" | "Cohere" = m.engine_type;
      void engine;
    }
  }
  const info = await commands.getModelInfo("small");
  if (info.status === "ok" && info.data !== null) {
    const size: number = info.data.size_mb;
    void size;
  }
  const perf: PerfSnapshot = await commands.perfSnapshot();
  const percent: number | null | undefined = perf.battery?.percent;
  void percent;
  const accelerators = await commands.getAvailableAccelerators();
  const vram: number | undefined = accelerators.gpu_devices[0]?.total_vram_mb;
  void vram;
  const cardText: string | null = await commands.dictationCardText();
  void cardText;
  await commands.setSelectedChannel(null);
  await commands.runKeyboardDiagnostic(null);
  await commands.changeTranscribeGpuDevice(null);
  await commands.updateWordReplacements([{ from: "teh", to: "the" }]);
  await commands.setModelUnloadTimeout("sec15");
  const channels = await commands.getMicrophoneChannels("default");
  if (channels.status === "ok") {
    const count: number = channels.data;
    void count;
  }
  // @ts-expect-error a policy outside the enumeration
  await commands.setModelUnloadTimeout("min3");
  // @ts-expect-error the ONNX accelerators do not include Core ML
  await commands.changeOrtAcceleratorSetting("coreml");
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
  // The default options are kept except for the timeout.
  testing_support::ProcessOptions options;
  // Gives the compiler 90 seconds, as type-checking starts a separate process and can be slow on a
  // busy machine.
  options.timeout = std::chrono::seconds(90);
  // Just use.ts is named; its import pulls in bindings.ts. With a file on the command line tsc
  // ignores any tsconfig.json, so these flags are the whole configuration. --strict turns on null
  // checking, without which "string | null" could be assigned to string, and --noEmit stops it
  // from writing JavaScript.
  auto r = testing_support::run_process({tsc.string(), "--strict", "--noEmit", "--target", "es2020", "--module",
                                         "es2020", "--moduleResolution", "node", (dir / "use.ts").string()},
                                        options);
  // tsc exits with a non-zero code on any type error and prints its diagnostics to standard
  // output, so both streams are added to the failure message.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace velto::commands
