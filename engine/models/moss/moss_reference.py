#!/usr/bin/env python3
"""Independent numpy forward pass of a moss test model.

Usage: moss_reference.py DIR LANE [LANE ...]
DIR holds the test writer's tensors (NAME.f32, manifest.txt), hparams.txt and frontend.json (the
model file's front-end settings). Each LANE holds the utterance's samples, audio.f32, and
prompt.txt: "eos max_steps", then the audio tokens each chunk keeps, then the prompt ids, then
the audio positions in the prompt. The samples are cut into chunks of chunk_samples, the last
padded with zeros, and each chunk's log-mel, computed with the file's front-end settings, goes
through the window encoder; the frames of its kept audio tokens (keep x merge) are joined across chunks; the adaptor
lays each run of `merge` frames end to end, fc1, SiLU, fc2 and a layer norm; the decoder reads
the prompt with every row's token embedding times the keep mask plus the audio rows, and decodes
greedily. Writes, per lane: mel.f32 (the first chunk's log-mel, [bins, frames]), enc.f32 (the first chunk's encoder frames, [T, d]), audio.f32
([n_audio, hidden]), step_logits.f32 ([steps, V], row 0 the prompt pass's, row k after feeding
generated token k) and tokens.txt (the greedy ids, then "margin" and the smallest top-2 gap).
"""
import os
import sys
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import features_reference  # noqa: E402
from qwen_decoder_reference import QwenDecoder  # noqa: E402
from window_encoder_reference import layer_norm, window_encoder  # noqa: E402

d = Path(sys.argv[1])
W = {}
for line in (d / "manifest.txt").read_text().split("\n"):
    if not line.strip():
        continue
    name, *ne = line.split()
    shape = tuple(int(x) for x in reversed(ne))
    W[name] = np.fromfile(d / (name + ".f32"), dtype=np.float32).astype(np.float64).reshape(shape)
hp = {}
for line in (d / "hparams.txt").read_text().split("\n"):
    if line.strip():
        k, v = line.split()
        hp[k.replace("stt.moss.", "").replace("stt.frontend.", "fe.")] = float(v)
I = lambda k: int(hp[k])


def adaptor(frames):
    """frames (T_trim, d) → audio embeddings (T_trim / merge, hidden)."""
    merge = I("audio_merge_size")
    rows = frames.reshape(frames.shape[0] // merge, merge * frames.shape[1])
    h = rows @ W["adaptor.fc1.weight"].T + W["adaptor.fc1.bias"]
    h = h / (1.0 + np.exp(-h))
    y = h @ W["adaptor.fc2.weight"].T + W["adaptor.fc2.bias"]
    return layer_norm(y, W["adaptor.norm_out.weight"], W["adaptor.norm_out.bias"], hp["rms_eps"])


decoder = QwenDecoder(W, "dec.blocks.{}.", I("decoder.n_layers"), I("decoder.n_heads"), I("decoder.n_kv_heads"),
                      I("decoder.head_dim"), hp["rms_eps"], hp["rope_theta"])
merge, L = I("audio_merge_size"), I("chunk_samples")
mel_config = features_reference.file_config(d / "frontend.json")
for lane in (Path(p) for p in sys.argv[2:]):
    lines = (lane / "prompt.txt").read_text().split("\n")
    eos, max_steps = (int(v) for v in lines[0].split())
    keeps = [int(v) for v in lines[1].split()]
    ids = [int(v) for v in lines[2].split()]
    positions = [int(v) for v in lines[3].split()]
    samples = np.fromfile(lane / "audio.f32", dtype=np.float32)
    kept = []
    for c, keep in enumerate(keeps):
        chunk = np.zeros(L, dtype=np.float32)
        piece = samples[c * L:(c + 1) * L]
        chunk[: len(piece)] = piece
        mel = features_reference.log_mel(chunk, mel_config)
        enc, _ = window_encoder(W, mel, I("encoder.n_layers"), I("encoder.n_heads"), "enc.final_norm")
        if c == 0:
            mel.astype(np.float32).tofile(lane / "mel.f32")
            enc.astype(np.float32).tofile(lane / "enc.f32")
        kept.append(enc[: keep * merge])
    audio = adaptor(np.concatenate(kept))
    assert audio.shape[0] == len(positions), (audio.shape, len(positions))
    audio.astype(np.float32).tofile(lane / "audio.f32")
    x = decoder.E[ids].copy()
    x[positions] = audio
    rows, tokens, margin = decoder.greedy_cached(x, eos, max_steps)
    np.asarray(rows, dtype=np.float32).tofile(lane / "step_logits.f32")
    (lane / "tokens.txt").write_text(" ".join(str(t) for t in tokens) + f"\nmargin {margin}\n")
