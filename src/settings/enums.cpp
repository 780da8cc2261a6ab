/*
 * Holds the tables behind to_text, debug_name and from_text, and turns the two time-based settings
 * into seconds. Writing a value indexes texts or debug_names with its integer, while reading
 * searches accepted for an equal text, so the first two must follow the enumerator order in
 * enums.h and the third need not. A new enumerator has to be added to all three tables and to the
 * array sizes in the header. The views point at string literals, so a returned text stays valid
 * for the whole run of the program.
 */
#include "settings/enums.h"

namespace velto::settings {

using SA = ShortcutActivation;
// Position is the only link to the enum: to_text(SA::HoldOrToggle) casts the value to 2 and reads
// texts[2]. Swapping two entries still compiles but changes what gets stored, and a missing last
// entry would leave an empty text.
const std::array<std::string_view, 3> EnumTraits<SA>::texts = {"toggle", "push_to_talk", "hold_or_toggle"};
const std::array<std::string_view, 3> EnumTraits<SA>::debug_names = {"Toggle", "PushToTalk", "HoldOrToggle"};
// from_text takes the first equal text, so with distinct texts the order affects only the list in
// error messages. If a row were dropped without lowering the size in the header, the gap would be
// filled with an empty text and value 0, and "" would then read as Toggle.
const std::array<EnumAccepted<SA>, 3> EnumTraits<SA>::accepted = {
    {{"toggle", SA::Toggle}, {"push_to_talk", SA::PushToTalk}, {"hold_or_toggle", SA::HoldOrToggle}}};

using ST = SoundTheme;
const std::array<std::string_view, 4> EnumTraits<ST>::texts = {"marimba", "pop", "soft", "custom"};
const std::array<std::string_view, 4> EnumTraits<ST>::debug_names = {"Marimba", "Pop", "Soft", "Custom"};
const std::array<EnumAccepted<ST>, 4> EnumTraits<ST>::accepted = {
    {{"marimba", ST::Marimba}, {"pop", ST::Pop}, {"soft", ST::Soft}, {"custom", ST::Custom}}};

using OP = OverlayPosition;
// Four texts stand against five accepted ones, which is why the traits take two sizes. Reading
// "none" and writing it back gives texts[1], "bottom". The extra row also shifts Left and Right in
// accepted, so that table must not be indexed by value.
const std::array<std::string_view, 4> EnumTraits<OP>::texts = {"top", "bottom", "left", "right"};
const std::array<std::string_view, 4> EnumTraits<OP>::debug_names = {"Top", "Bottom", "Left", "Right"};
// "none" is how earlier versions switched the overlay off; it reads as Bottom.
const std::array<EnumAccepted<OP>, 5> EnumTraits<OP>::accepted = {
    {{"top", OP::Top}, {"bottom", OP::Bottom}, {"none", OP::Bottom}, {"left", OP::Left}, {"right", OP::Right}}};

using LL = LogLevel;
// LogLevelCodec casts a number n to the value n - 1, so the stored number 4 means index 3, "warn".
// Reordering the levels would change the meaning of such numbers as well as these texts.
const std::array<std::string_view, 5> EnumTraits<LL>::texts = {"trace", "debug", "info", "warn", "error"};
const std::array<std::string_view, 5> EnumTraits<LL>::debug_names = {"Trace", "Debug", "Info", "Warn", "Error"};
const std::array<EnumAccepted<LL>, 5> EnumTraits<LL>::accepted = {
    {{"trace", LL::Trace}, {"debug", LL::Debug}, {"info", LL::Info}, {"warn", LL::Warn}, {"error", LL::Error}}};

using MU = ModelUnloadTimeout;
// Sec15 comes last although it is the shortest timed limit, because it has index 7 in the enum.
// Sorting this table by duration would give every value after Immediately the wrong text.
const std::array<std::string_view, 8> EnumTraits<MU>::texts = {"never", "immediately", "min2",  "min5",
                                                                "min10", "min15",       "hour1", "sec15"};
const std::array<std::string_view, 8> EnumTraits<MU>::debug_names = {"Never", "Immediately", "Min2",  "Min5",
                                                                      "Min10", "Min15",       "Hour1", "Sec15"};
const std::array<EnumAccepted<MU>, 8> EnumTraits<MU>::accepted = {{{"never", MU::Never},
                                                                   {"immediately", MU::Immediately},
                                                                   {"min2", MU::Min2},
                                                                   {"min5", MU::Min5},
                                                                   {"min10", MU::Min10},
                                                                   {"min15", MU::Min15},
                                                                   {"hour1", MU::Hour1},
                                                                   {"sec15", MU::Sec15}}};

using RR = RecordingRetentionPeriod;
// "never" also occurs in the model unload table. The tables are separate per type, so the same
// text can serve several enums without a clash.
const std::array<std::string_view, 5> EnumTraits<RR>::texts = {"never", "preserve_limit", "days3", "weeks2",
                                                                "months3"};
const std::array<std::string_view, 5> EnumTraits<RR>::debug_names = {"Never", "PreserveLimit", "Days3", "Weeks2",
                                                                      "Months3"};
const std::array<EnumAccepted<RR>, 5> EnumTraits<RR>::accepted = {{{"never", RR::Never},
                                                                   {"preserve_limit", RR::PreserveLimit},
                                                                   {"days3", RR::Days3},
                                                                   {"weeks2", RR::Weeks2},
                                                                   {"months3", RR::Months3}}};

using PM = PasteMethod;
// Here "none" is a value of its own at index 2 and is written back as "none", unlike the "none"
// accepted for the overlay position.
const std::array<std::string_view, 6> EnumTraits<PM>::texts = {"ctrl_v",       "direct",       "none",
                                                                "shift_insert", "ctrl_shift_v", "external_script"};
const std::array<std::string_view, 6> EnumTraits<PM>::debug_names = {"CtrlV",       "Direct",     "None",
                                                                      "ShiftInsert", "CtrlShiftV", "ExternalScript"};
const std::array<EnumAccepted<PM>, 6> EnumTraits<PM>::accepted = {{{"ctrl_v", PM::CtrlV},
                                                                   {"direct", PM::Direct},
                                                                   {"none", PM::None},
                                                                   {"shift_insert", PM::ShiftInsert},
                                                                   {"ctrl_shift_v", PM::CtrlShiftV},
                                                                   {"external_script", PM::ExternalScript}}};

using CH = ClipboardHandling;
const std::array<std::string_view, 2> EnumTraits<CH>::texts = {"dont_modify", "copy_to_clipboard"};
const std::array<std::string_view, 2> EnumTraits<CH>::debug_names = {"DontModify", "CopyToClipboard"};
const std::array<EnumAccepted<CH>, 2> EnumTraits<CH>::accepted = {
    {{"dont_modify", CH::DontModify}, {"copy_to_clipboard", CH::CopyToClipboard}}};

using AK = AutoSubmitKey;
const std::array<std::string_view, 3> EnumTraits<AK>::texts = {"enter", "ctrl_enter", "cmd_enter"};
const std::array<std::string_view, 3> EnumTraits<AK>::debug_names = {"Enter", "CtrlEnter", "CmdEnter"};
const std::array<EnumAccepted<AK>, 3> EnumTraits<AK>::accepted = {
    {{"enter", AK::Enter}, {"ctrl_enter", AK::CtrlEnter}, {"cmd_enter", AK::CmdEnter}}};

using TH = Theme;
const std::array<std::string_view, 3> EnumTraits<TH>::texts = {"system", "light", "dark"};
const std::array<std::string_view, 3> EnumTraits<TH>::debug_names = {"System", "Light", "Dark"};
const std::array<EnumAccepted<TH>, 3> EnumTraits<TH>::accepted = {
    {{"system", TH::System}, {"light", TH::Light}, {"dark", TH::Dark}}};

using KI = KeyboardImplementation;
const std::array<std::string_view, 2> EnumTraits<KI>::texts = {"shell", "nodra_keys"};
const std::array<std::string_view, 2> EnumTraits<KI>::debug_names = {"Shell", "NodraKeys"};
// With exactly two accepted texts the error message joins them with "or"; the longer tables are
// introduced by "one of".
const std::array<EnumAccepted<KI>, 2> EnumTraits<KI>::accepted = {{{"shell", KI::Shell}, {"nodra_keys", KI::NodraKeys}}};

using TT = TypingTool;
const std::array<std::string_view, 6> EnumTraits<TT>::texts = {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"};
const std::array<std::string_view, 6> EnumTraits<TT>::debug_names = {"Auto",   "Wtype",   "Kwtype",
                                                                      "Dotool", "Ydotool", "Xdotool"};
const std::array<EnumAccepted<TT>, 6> EnumTraits<TT>::accepted = {{{"auto", TT::Auto},
                                                                   {"wtype", TT::Wtype},
                                                                   {"kwtype", TT::Kwtype},
                                                                   {"dotool", TT::Dotool},
                                                                   {"ydotool", TT::Ydotool},
                                                                   {"xdotool", TT::Xdotool}}};

using CS = ChineseScript;
const std::array<std::string_view, 3> EnumTraits<CS>::texts = {"as_transcribed", "simplified", "traditional"};
const std::array<std::string_view, 3> EnumTraits<CS>::debug_names = {"AsTranscribed", "Simplified", "Traditional"};
const std::array<EnumAccepted<CS>, 3> EnumTraits<CS>::accepted = {
    {{"as_transcribed", CS::AsTranscribed}, {"simplified", CS::Simplified}, {"traditional", CS::Traditional}}};

using TA = TranscribeAcceleratorSetting;
const std::array<std::string_view, 3> EnumTraits<TA>::texts = {"auto", "cpu", "gpu"};
const std::array<std::string_view, 3> EnumTraits<TA>::debug_names = {"Auto", "Cpu", "Gpu"};
const std::array<EnumAccepted<TA>, 3> EnumTraits<TA>::accepted = {
    {{"auto", TA::Auto}, {"cpu", TA::Cpu}, {"gpu", TA::Gpu}}};

using OA = OrtAcceleratorSetting;
const std::array<std::string_view, 5> EnumTraits<OA>::texts = {"auto", "cpu", "cuda", "directml", "rocm"};
// Spelled out by hand because the log name cannot be derived from the stored text: "directml" has
// no underscore to show where the capital M of "DirectMl" belongs.
const std::array<std::string_view, 5> EnumTraits<OA>::debug_names = {"Auto", "Cpu", "Cuda", "DirectMl", "Rocm"};
const std::array<EnumAccepted<OA>, 5> EnumTraits<OA>::accepted = {
    {{"auto", OA::Auto}, {"cpu", OA::Cpu}, {"cuda", OA::Cuda}, {"directml", OA::DirectMl}, {"rocm", OA::Rocm}}};

using VB = VadBackend;
const std::array<std::string_view, 2> EnumTraits<VB>::texts = {"silero", "earshot"};
const std::array<std::string_view, 2> EnumTraits<VB>::debug_names = {"Silero", "Earshot"};
const std::array<EnumAccepted<VB>, 2> EnumTraits<VB>::accepted = {{{"silero", VB::Silero}, {"earshot", VB::Earshot}}};

using OS = OverlayStyle;
// Style "none" has its own value here, so it survives a read and a write.
const std::array<std::string_view, 3> EnumTraits<OS>::texts = {"none", "minimal", "live"};
const std::array<std::string_view, 3> EnumTraits<OS>::debug_names = {"None", "Minimal", "Live"};
const std::array<EnumAccepted<OS>, 3> EnumTraits<OS>::accepted = {
    {{"none", OS::None}, {"minimal", OS::Minimal}, {"live", OS::Live}}};

// Nothing and 0 mean different things: Never has no limit, while Immediately has a limit of zero
// seconds. Callers must test whether the optional holds a value, not whether the number is zero.
std::optional<uint64_t> idle_limit_seconds(ModelUnloadTimeout timeout) {
  switch (timeout) {
    case MU::Never: return std::nullopt;
    case MU::Immediately: return 0;
    case MU::Min2: return 120;
    case MU::Min5: return 300;
    case MU::Min10: return 600;
    case MU::Min15: return 900;
    case MU::Hour1: return 3600;
    case MU::Sec15: return 15;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so compilers that check enum switches can point out an enumerator that was not
  // handled.
  return std::nullopt;
}

// Both Never and PreserveLimit give nothing, so a caller that has to tell them apart must look at
// the setting itself.
std::optional<uint64_t> retention_age_seconds(RecordingRetentionPeriod period) {
  switch (period) {
    case RR::Never:
    case RR::PreserveLimit: return std::nullopt;
    // Three days of 86400 seconds.
    case RR::Days3: return 259200;
    case RR::Weeks2: return 1209600;
    // A month counts as 30 days: 90 * 86400 = 7776000. The limit therefore does not follow the
    // calendar.
    case RR::Months3: return 7776000;
  }
  return std::nullopt;
}

}  // namespace velto::settings
