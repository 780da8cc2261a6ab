#pragma once
// The audio device commands: microphones and output devices listed and chosen, the lid-closed
// microphone, input channels, the microphone mode, the recording flag, test chimes and custom
// chimes, the Windows-only permission commands, and the voice-activity back end. The commands
// reach the managed AudioRecordingManager (and its audio service) inside their bodies.

#include "commands/command_list.h"

namespace velto::commands {

Status register_audio_commands(CommandList& list);

}  // namespace velto::commands
