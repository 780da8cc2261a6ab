#pragma once
// How much text one dictation may deliver for the sound it recorded. A transcript is typed into
// the focused window key by key, so a model that spells a word as a megabyte (a damaged
// vocabulary) would type for hours; speech of a given length holds only so many characters.

#include <cstddef>
#include <string_view>

#include "utils/result.h"

namespace velto::actions {

// The most characters a transcript of `samples` samples of 16 kHz audio may hold: 100 for each
// second, and never fewer than 1000. The fastest speech (an auctioneer, a rapper) gives about 30
// characters a second with spaces and punctuation, and a language written without spaces fewer
// (each character a syllable), so no real dictation comes near; a short one may still say a long
// word or two with the floor to spare.
size_t most_transcript_characters(size_t samples);

// OK for a transcript within most_transcript_characters; otherwise an InvalidArgument error whose
// text tells the user what happened, for the "transcription-error" they are shown. Characters are
// counted as UTF-8 code points (what is typed), malformed bytes one each.
Status check_transcript_length(std::string_view text, size_t samples);

}  // namespace velto::actions
