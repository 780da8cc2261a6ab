/*
 * Turns the chat template into two token lists, one before the audio and one after it, and joins
 * them around a run of placeholders. The piece ids must be looked up first, because the list
 * builder takes its turn markers from them. Both lookup and building log and return a load error
 * if the tokenizer cannot serve.
 */
#include "engine/models/canary_qwen/prompt.h"

#include "engine/core/log.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {

transcribe_status lookup_chat_pieces(const Tokenizer& tok, ChatPieceIds* out) {
  // Must keep the order and length of names::kChatPieces: the loop runs over these slots but
  // indexes that array too.
  int32_t* slots[] = {&out->im_start, &out->im_end, &out->user, &out->assistant};
  for (size_t i = 0; i < std::size(slots); ++i) {
    *slots[i] = tok.piece_to_id(names::kChatPieces[i]);
    if (*slots[i] < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen: chat-template piece \"%s\" not in tokenizer",
                     names::kChatPieces[i]);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_prompt_tokens(const Tokenizer& tok, const ChatPieceIds& chat, std::vector<int32_t>* prefix,
                                      std::vector<int32_t>* suffix) {
  if (!tok.can_encode()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<int32_t> ids;
  // The markers go in by id and only the plain text between them is encoded. ids is reused for
  // three encodes, which relies on encode replacing its contents instead of appending.
  prefix->assign(1, chat.im_start);
  if (transcribe_status st = tok.encode(names::kPromptUserText, ids); st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
    return st;
  }
  prefix->insert(prefix->end(), ids.begin(), ids.end());
  suffix->assign(1, chat.im_end);
  if (transcribe_status st = tok.encode(names::kPromptTurnBreak, ids); st != TRANSCRIBE_OK) return st;
  suffix->insert(suffix->end(), ids.begin(), ids.end());
  suffix->push_back(chat.im_start);
  if (transcribe_status st = tok.encode(names::kPromptAssistantText, ids); st != TRANSCRIBE_OK) return st;
  suffix->insert(suffix->end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

std::vector<int32_t> assemble_prompt(const std::vector<int32_t>& prefix, int32_t placeholder, int32_t n_audio,
                                     const std::vector<int32_t>& suffix) {
  std::vector<int32_t> prompt = prefix;
  speech_lm::append_audio_span(prompt, -1, placeholder, -1, n_audio, nullptr);
  prompt.insert(prompt.end(), suffix.begin(), suffix.end());
  return prompt;
}

}  // namespace transcribe::canary_qwen
