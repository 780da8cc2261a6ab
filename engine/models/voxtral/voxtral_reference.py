#!/usr/bin/env python3
"""Independent numpy forward pass of a voxtral test model.

Usage: voxtral_reference.py DIR LANE [LANE ...]
DIR holds the test writer's tensors (NAME.f32, manifest.txt), hparams.txt and frontend.json (the
model file's front-end settings). Each LANE holds the utterance's samples, samples.f32, and
prompt.txt: "audio_start n_audio eos max_steps" then the prompt ids. The samples, padded with
zeros to whole windows of S samples, make one log-mel with the file's front-end settings; each
window of F frames goes through the convolution stem, the learned positions, the pre-norm layers
and the final norm; the projector stacks `downsample` frames into each audio token; the decoder
reads the prompt with the audio tokens in place of the placeholders and decodes greedily. Writes,
per lane: mel.f32 (the windows' log-mel, [bins, W x F]), audio.f32 ([n_audio, hidden]),
step_logits.f32 ([steps, V], row 0 the prompt pass's, row k after feeding generated token k)
and tokens.txt (the greedy ids, then "margin" and the smallest top-2 gap).
"""
import json
import math
import os
import sys
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import features_reference  # noqa: E402
from window_encoder_reference import gelu, softmax, window_encoder  # noqa: E402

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
        hp[k.replace("stt.voxtral.", "").replace("stt.frontend.", "fe.")] = float(v)
I = lambda k: int(hp[k])


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def encode_window(mel):
    """mel (bins, F) → audio tokens (A, hidden)."""
    x, _ = window_encoder(W, mel, I("encoder.n_layers"), I("encoder.n_heads"), "enc.ln_post")
    T, D = x.shape
    ds = I("projector.downsample_factor")
    stacked = x.reshape(T // ds, ds * D)
    return gelu(stacked @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T


def rope(x, pos, base):
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def decoder_logits(x, cache):
    """Rows x (n, hidden) after the len(cache) rows already seen; cache holds each layer's
    rotated keys and values, and grows by these rows. The last row's logits."""
    eps, base = hp["rms_eps"], hp["rope_theta"]
    nh, nkv, hd = I("decoder.n_heads"), I("decoder.n_kv_heads"), I("decoder.head_dim")
    n = x.shape[0]
    start = cache["n"]
    pos = np.arange(start, start + n, dtype=np.float64)
    causal = np.triu(np.full((n, start + n), -np.inf), start + 1)
    for il in range(I("decoder.n_layers")):
        p = f"dec.blocks.{il}."
        h = rms_norm(x, W[p + "norm_attn.weight"], eps)
        q = rope((h @ W[p + "attn.q.weight"].T).reshape(n, nh, hd), pos, base)
        k = rope((h @ W[p + "attn.k.weight"].T).reshape(n, nkv, hd), pos, base)
        v = (h @ W[p + "attn.v.weight"].T).reshape(n, nkv, hd)
        K = np.concatenate([cache["k"][il], k]) if start else k
        V = np.concatenate([cache["v"][il], v]) if start else v
        cache["k"][il], cache["v"][il] = K, V
        group = nh // nkv
        out = np.zeros((n, nh, hd))
        for hh in range(nh):
            s = q[:, hh, :] @ K[:, hh // group, :].T / math.sqrt(hd) + causal
            out[:, hh, :] = softmax(s) @ V[:, hh // group, :]
        x = x + out.reshape(n, nh * hd) @ W[p + "attn.o.weight"].T
        f = rms_norm(x, W[p + "norm_ffn.weight"], eps)
        g = f @ W[p + "ffn.gate.weight"].T
        u = f @ W[p + "ffn.up.weight"].T
        x = x + (g / (1.0 + np.exp(-g)) * u) @ W[p + "ffn.down.weight"].T
    cache["n"] = start + n
    h = rms_norm(x[-1], W["dec.output_norm.weight"], eps)
    return W["dec.output.weight"] @ h


mel_config = features_reference.file_config(d / "frontend.json")
keys = json.loads((d / "frontend.json").read_text())["keys"]
# A window of S samples (chunk_length seconds, 30 when absent) makes F mel frames.
S = keys.get("n_samples", 0) or (keys.get("chunk_length", 0) or 30) * mel_config["sample_rate"]
F = keys.get("nb_max_frames", 0) or S // mel_config["hop_length"]
E = W["dec.token_embd.weight"]
for lane in (Path(p) for p in sys.argv[2:]):
    samples = np.fromfile(lane / "samples.f32", dtype=np.float32)
    windows = max(-(-len(samples) // S), 1)
    padded = np.zeros(windows * S, dtype=np.float32)
    padded[: len(samples)] = samples
    mel = features_reference.log_mel(padded, mel_config)[:, : windows * F]
    mel.astype(np.float32).tofile(lane / "mel.f32")
    lines = (lane / "prompt.txt").read_text().split("\n")
    audio_start, n_audio, eos, max_steps = (int(v) for v in lines[0].split())
    ids = [int(v) for v in lines[1].split()]
    audio = np.concatenate([encode_window(mel[:, w * F : (w + 1) * F]) for w in range(windows)])[:n_audio]
    assert audio.shape[0] == n_audio, (audio.shape, n_audio)
    audio.astype(np.float32).tofile(lane / "audio.f32")
    x = E[ids].copy()
    x[audio_start : audio_start + n_audio] = audio
    layers = I("decoder.n_layers")
    cache = {"n": 0, "k": [None] * layers, "v": [None] * layers}
    logits = decoder_logits(x, cache)
    rows, tokens, margin = [logits], [], math.inf
    while len(tokens) < max_steps:
        top = np.sort(logits)[-2:]
        margin = min(margin, top[1] - top[0])
        t = int(np.argmax(logits))
        tokens.append(t)
        if t == eos or len(tokens) == max_steps:
            break
        logits = decoder_logits(E[t][None, :], cache)
        rows.append(logits)
    np.asarray(rows, dtype=np.float32).tofile(lane / "step_logits.f32")
    (lane / "tokens.txt").write_text(" ".join(str(t) for t in tokens) + f"\nmargin {margin}\n")
