/*
 * Handles the older whisper binary format in two passes. The first walks the file from front to
 * back, checks counts and sizes before they drive an allocation or a skip, and notes where each
 * tensor's bytes lie without reading them. The second reopens the file and copies such byte ranges
 * into tensors the caller has already created. Offset and byte count are the only link between the
 * passes, so the file must not change in between. The format has no table of sections, so the
 * order of the reads is itself the description of the layout. A defect in the content ends the
 * work at once with an error line and a status.
 */
#include "engine/core/legacy_whisper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <ggml-backend.h>

#include "engine/core/file_ptr.h"
#include "engine/core/log.h"

namespace transcribe {
namespace {

constexpr const char* kLabel = "whisper-bin";

// Copies raw bytes in the host's byte order, so T must be a plain value type. On a short read it
// returns false and *v must not be used.
template <class T>
bool read_value(FILE* f, T* v) {
  return std::fread(v, sizeof(T), 1, f) == 1;
}

// The checks for at least one head stand before the modulo and short-circuit, which prevents a
// division by zero. The narrow n_vocab range also keeps the later language count between 99 and
// 100. Of ftype only the remainder by 1000 is judged: 2007 passes as 7, 1031 fails as 31.
bool known_geometry(const LegacyWhisperHeader& h) {
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  return in(h.n_audio_layer, 1, 64) && in(h.n_text_layer, 1, 64) &&
         (h.n_mels == 80 || h.n_mels == 128) && in(h.n_vocab, 51864, 51866) &&
         h.n_audio_state >= 1 && h.n_audio_head >= 1 && h.n_audio_state % h.n_audio_head == 0 &&
         h.n_text_state >= 1 && h.n_text_head >= 1 && h.n_text_state % h.n_text_head == 0 &&
         in(h.n_audio_ctx, 1, 4096) && in(h.n_text_ctx, 1, 4096) && in(h.ftype % 1000, 0, 30);
}

// Gate in front of the cast to ggml_type: a number from the file that is not listed, such as 4,
// never reaches ggml's size functions.
bool legacy_type_known(int32_t t) {
  switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14: case 15: case 30:
      return true;
    default:
      return false;
  }
}

// The attribute makes the compiler check the arguments at each call against the format string.
transcribe_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs one error line, cut to 1023 characters if longer, and returns the load error, so a check
// can log and leave in a single return statement.
transcribe_status fail(const char* fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  log_route(TRANSCRIBE_LOG_ERROR, line);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// The output is reset before anything else, so nothing from an earlier read survives. After a
// failure it may hold the part read so far and is not to be used. out itself must not be null.
transcribe_status read_legacy_whisper_header(const char* path, LegacyWhisperHeader* out) {
  *out = LegacyWhisperHeader{};
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  // The error_code form does not throw; if the query itself fails, the answer is false and the
  // file counts as missing.
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  out->path = path;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return fail("%s: failed to open %s", kLabel, path);
  // The file's size bounds every skip: seeking past the end succeeds silently.
  if (fseeko(f.get(), 0, SEEK_END) != 0) return fail("%s: failed to open %s", kLabel, path);
  const uint64_t file_size = static_cast<uint64_t>(ftello(f.get()));
  std::rewind(f.get());

  uint32_t magic = 0;
  if (!read_value(f.get(), &magic)) return fail("%s: short read on magic", kLabel);
  if (magic != kLegacyWhisperMagic) {
    return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kLabel, magic,
                kLegacyWhisperMagic);
  }
  // The order of these pointers is the order of the fields in the file. Moving one would load
  // values into the wrong fields.
  int32_t* hp[] = {&out->n_vocab,      &out->n_audio_ctx,  &out->n_audio_state, &out->n_audio_head,
                   &out->n_audio_layer, &out->n_text_ctx, &out->n_text_state,  &out->n_text_head,
                   &out->n_text_layer, &out->n_mels,      &out->ftype};
  for (int32_t* p : hp) {
    if (!read_value(f.get(), p)) return fail("%s: short read on hparams", kLabel);
  }
  if (!known_geometry(*out)) {
    // Logged directly instead of through fail, because this refusal returns a different status.
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d "
                   "n_text_layer=%d n_mels=%d n_vocab=%d) — refusing to load as Whisper",
                   kLabel, out->n_audio_layer, out->n_text_layer, out->n_mels, out->n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  out->multilingual = out->n_vocab > 51864;
  // A multilingual vocabulary has one more token that is not a language: 51865 - 51765 - 1 = 99
  // and 51866 gives 100, while 51864 - 51765 = 99 needs no such correction.
  out->n_languages = out->multilingual ? out->n_vocab - 51765 - 1 : out->n_vocab - 51765;

  if (!read_value(f.get(), &out->n_mel) || !read_value(f.get(), &out->n_fft)) {
    return fail("%s: short read on mel filter dims", kLabel);
  }
  // As n_mels is already known to be 80 or 128, equality also bounds the filter allocation below.
  if (out->n_mel != out->n_mels) {
    return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kLabel, out->n_mel, out->n_mels);
  }
  if (out->n_mel < 1 || out->n_fft < 1) {
    return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kLabel, out->n_mel, out->n_fft);
  }
  if (out->n_fft != 201) {
    return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); "
                "refusing to load",
                kLabel, out->n_fft);
  }
  // The constant is n_fft, fixed by the check above: 80 * 201 = 16080 floats.
  size_t n_filter = static_cast<size_t>(out->n_mel) * 201;
  out->mel_filters.resize(n_filter);
  if (std::fread(out->mel_filters.data(), sizeof(float), n_filter, f.get()) != n_filter) {
    return fail("%s: short read on mel filterbank (%zu floats)", kLabel, n_filter);
  }

  int32_t n_vocab_file = 0;
  if (!read_value(f.get(), &n_vocab_file)) return fail("%s: short read on vocab count", kLabel);
  // Checked before the reserve, so a damaged count cannot ask for a huge allocation. The file may
  // list fewer tokens than n_vocab or up to 64 more, so vocab.size() need not equal n_vocab.
  if (n_vocab_file < 1 || n_vocab_file > out->n_vocab + 64) {
    return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kLabel, n_vocab_file, out->n_vocab);
  }
  out->vocab.reserve(static_cast<size_t>(n_vocab_file));
  std::string piece;
  for (int32_t i = 0; i < n_vocab_file; ++i) {
    uint32_t len = 0;
    if (!read_value(f.get(), &len)) return fail("%s: short read on vocab token %d length", kLabel, i);
    if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", kLabel, i, len);
    piece.resize(len);
    // An empty token skips the read but is still stored, which keeps each token's index equal to
    // its position in the file.
    if (len > 0 && std::fread(piece.data(), 1, len, f.get()) != len) {
      return fail("%s: short read on vocab token %d body", kLabel, i);
    }
    out->vocab.push_back(piece);
  }

  for (;;) {
    int32_t n_dims = 0;
    // Reads single bytes so that a clean end (0 bytes) can be told from a header cut after 1 to 3
    // bytes. A read error without end of file also falls through to the truncation message.
    size_t got = std::fread(&n_dims, 1, sizeof n_dims, f.get());
    if (got == 0 && std::feof(f.get())) {
      if (out->tensors.empty()) return fail("%s: file declares no tensors", kLabel);
      break;
    }
    int32_t name_len = 0;
    int32_t type = 0;
    if (got != sizeof n_dims || !read_value(f.get(), &name_len) || !read_value(f.get(), &type)) {
      return fail("%s: truncated tensor header (after %zu tensors)", kLabel, out->tensors.size());
    }
    // Four is the size of ne, so this check also protects the writes in the loop below.
    if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", kLabel, n_dims);
    if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", kLabel, name_len);
    if (!legacy_type_known(type)) return fail("%s: unknown ttype %d", kLabel, type);
    LegacyTensorInfo info;
    info.type = type;
    info.n_dims = n_dims;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t extent = 0;
      if (!read_value(f.get(), &extent)) return fail("%s: truncated tensor dims", kLabel);
      if (extent < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", kLabel, d, extent);
      info.ne[d] = extent;
    }
    info.name.resize(static_cast<size_t>(name_len));
    if (std::fread(info.name.data(), 1, info.name.size(), f.get()) != info.name.size()) {
      return fail("%s: truncated tensor name", kLabel);
    }
    const auto gtype = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(gtype);
    const uint64_t type_size = ggml_type_size(gtype);
    // Extents come from the file: the element count and byte size must not wrap around.
    uint64_t elements = 1;
    bool overflow = false;
    // Extents not in the file stay 1 and do not change the product. The flag is sticky: once a
    // step wraps, later ones cannot clear it.
    for (int64_t e : info.ne) overflow |= __builtin_mul_overflow(elements, static_cast<uint64_t>(e), &elements);
    uint64_t nbytes = 0;
    // When the elements do not fill whole blocks, nbytes stays 0 and is refused below: 5 elements
    // in blocks of 32 give 0, while 64 give two blocks.
    if (!overflow && block > 0 && elements % static_cast<uint64_t>(block) == 0) {
      overflow = __builtin_mul_overflow(elements / static_cast<uint64_t>(block), type_size, &nbytes);
    }
    if (overflow || nbytes > static_cast<uint64_t>(INT64_MAX)) {
      return fail("%s: tensor \"%s\" size overflows (ne=[%lld,%lld,%lld,%lld])", kLabel, info.name.c_str(),
                  static_cast<long long>(info.ne[0]), static_cast<long long>(info.ne[1]),
                  static_cast<long long>(info.ne[2]), static_cast<long long>(info.ne[3]));
    }
    if (nbytes == 0) {
      return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of "
                  "block size)",
                  kLabel, info.name.c_str(), ggml_type_name(gtype), static_cast<long long>(info.ne[0]),
                  static_cast<long long>(info.ne[1]), static_cast<long long>(info.ne[2]),
                  static_cast<long long>(info.ne[3]));
    }
    info.offset = static_cast<uint64_t>(ftello(f.get()));
    info.nbytes = nbytes;
    // The offset is compared first, so the subtraction cannot wrap, and the sum passed to the seek
    // is then known to lie within the file.
    if (info.offset > file_size || nbytes > file_size - info.offset ||
        fseeko(f.get(), static_cast<off_t>(info.offset + nbytes), SEEK_SET) != 0) {
      return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is "
                  "truncated",
                  kLabel, info.name.c_str(), static_cast<unsigned long long>(info.offset),
                  static_cast<unsigned long long>(nbytes));
    }
    out->tensors.push_back(std::move(info));
  }
  return TRANSCRIBE_OK;
}

// Slots may come in any order, since each one seeks to an absolute position. A failure stops at
// that slot and leaves the earlier tensors already filled.
transcribe_status read_legacy_tensor_data(const char* path, const std::vector<LegacyTensorSlot>& slots,
                                          const char* label) {
  FilePtr f(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!f) return fail("%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
  std::vector<unsigned char> staging;
  for (const LegacyTensorSlot& slot : slots) {
    if (slot.dst == nullptr) return fail("%s: stream slot has null dst tensor", label);
    const size_t expected = ggml_nbytes(slot.dst);
    // Compared before any read, so a tensor of another shape or type is never partly written.
    if (slot.nbytes != expected) {
      return fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", label,
                  ggml_get_name(slot.dst), static_cast<unsigned long long>(slot.nbytes), expected);
    }
    if (slot.offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(f.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
      return fail("%s: seek failed for tensor \"%s\"", label, ggml_get_name(slot.dst));
    }
    // The buffer only grows and is shared by all slots; it may be larger than this tensor, so the
    // read and the copy use expected, not its size.
    if (staging.size() < expected) staging.resize(expected);
    if (std::fread(staging.data(), 1, expected, f.get()) != expected) {
      return fail("%s: short read for tensor \"%s\"", label, ggml_get_name(slot.dst));
    }
    // A tensor with a back-end buffer may live in device memory and must be written through ggml.
    // One with only a data pointer is in host memory and can be copied directly. With neither, it
    // has no storage yet.
    if (slot.dst->buffer != nullptr) {
      ggml_backend_tensor_set(slot.dst, staging.data(), 0, expected);
    } else if (slot.dst->data != nullptr) {
      std::memcpy(slot.dst->data, staging.data(), expected);
    } else {
      return fail("%s: stream slot has null dst tensor", label);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status legacy_whisper_load(const char* path, const transcribe_model_load_params*,
                                      transcribe_model** out) {
  *out = nullptr;
  LegacyWhisperHeader header;
  transcribe_status st = read_legacy_whisper_header(path, &header);
  // The reader's status goes back unchanged, so a missing file stays distinct from a damaged one.
  if (st != TRANSCRIBE_OK) return st;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: legacy whisper models cannot be loaded by this build", kLabel);
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe
