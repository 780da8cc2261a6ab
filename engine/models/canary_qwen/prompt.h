#pragma once
// The canary_qwen chat prompt, fixed at load: "<|im_start|>user\nTranscribe the following: ",
// one placeholder per audio frame, then "<|im_end|>\n<|im_start|>assistant\n". The run parameters
// never change it.

#include <cstdint>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::canary_qwen {

struct ChatPieceIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// The ids of "<|im_start|>", "<|im_end|>", "user" and "assistant", in that order; 4 after
// "canary_qwen: chat-template piece "<piece>" not in tokenizer" for the first that is missing.
transcribe_status lookup_chat_pieces(const Tokenizer& tok, ChatPieceIds* out);

// The prompt around the audio: 4 when the tokenizer cannot encode text, else the encoder's
// status (0 on success).
transcribe_status build_prompt_tokens(const Tokenizer& tok, const ChatPieceIds& chat, std::vector<int32_t>* prefix,
                                      std::vector<int32_t>* suffix);

// prefix, n_audio copies of the placeholder, suffix.
std::vector<int32_t> assemble_prompt(const std::vector<int32_t>& prefix, int32_t placeholder, int32_t n_audio,
                                     const std::vector<int32_t>& suffix);

}  // namespace transcribe::canary_qwen
