#!/usr/bin/env python3
"""Independent numpy forward pass of a qwen3_asr test model.

Usage: qwen3_asr_reference.py WEIGHTS CASE...
WEIGHTS holds the test writer's tensors (NAME.f32, manifest.txt), hparams.txt and
mel_config.json. Each CASE holds one utterance: audio.f32 (16 kHz samples) and prompt.txt
("prefix_len t_enc eos [steps]", then the prompt ids; `steps` caps the greedy decode, 16 when
left out). Writes into CASE: mel.f32 (the log-mel, [bins, frames]), enc_out.f32 ([t_enc, O]),
logits.f32 (the prompt pass's last row), step_logits.f32 ([steps, V]: row 0 the prompt pass's,
row k the logits after the k-th generated token) and tokens.txt (the greedy ids up to the end
token, then the smallest top-2 margin).
"""
import json
import math
import os
import sys
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
import features_reference  # noqa: E402
from qwen_decoder_reference import QwenDecoder  # noqa: E402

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
        hp[k.replace("stt.qwen3_asr.", "").replace("stt.frontend.", "fe.")] = float(v)
I = lambda k: int(hp[k])

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def conv2d_s2(x, k, b):
    # x (N, Cin, Hf, Wt); k (Cout, Cin, 3, 3); stride 2, padding 1, cross-correlation.
    n, cin, hf, wt = x.shape
    xp = np.zeros((n, cin, hf + 2, wt + 2))
    xp[:, :, 1:-1, 1:-1] = x
    ho, wo = (hf + 1) // 2, (wt + 1) // 2
    out = np.zeros((n, k.shape[0], ho, wo))
    for i in range(3):
        for j in range(3):
            patch = xp[:, :, i:i + 2 * ho:2, j:j + 2 * wo:2]
            out += np.einsum("nchw,oc->nohw", patch, k[:, :, i, j])
    return out + b[None, :, None, None]


def sinusoids(width, count, base=10000.0):
    half = width // 2
    f = np.exp(-np.arange(half) * math.log(base) / (half - 1))
    a = np.arange(count)[:, None] * f[None, :]
    return np.concatenate([np.sin(a), np.cos(a)], axis=1)


def encoder(mel):
    M, frames = mel.shape
    cf = 2 * I("encoder.n_window")
    n_chunks = -(-frames // cf)
    x = np.zeros((n_chunks, 1, M, cf))
    for c in range(n_chunks):
        part = mel[:, c * cf:(c + 1) * cf]
        x[c, 0, :, :part.shape[1]] = part
    for i in range(3):
        x = gelu(conv2d_s2(x, W[f"enc.conv.{i}.weight"], W[f"enc.conv.{i}.bias"]))
    n, C, M3, T = x.shape
    feats = x.transpose(0, 3, 1, 2).reshape(n, T, C * M3)
    y = feats @ W["enc.conv_out.weight"].T
    y = y + sinusoids(y.shape[-1], T)[None, :, :]
    last = frames - (n_chunks - 1) * cf
    last_t = (((last + 1) // 2 + 1) // 2 + 1) // 2
    y = y.reshape(n * T, -1)[: (n_chunks - 1) * T + last_t]
    heads = I("encoder.n_heads")
    D = y.shape[1]
    hd = D // heads
    for il in range(I("encoder.n_layers")):
        p = f"enc.blocks.{il}."
        h = layer_norm(y, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q, k, v = (h @ W[p + f"attn.{n}.weight"].T + W[p + f"attn.{n}.bias"] for n in "qkv")
        q, k, v = (t.reshape(-1, heads, hd).transpose(1, 0, 2) for t in (q, k, v))
        s = q @ k.transpose(0, 2, 1) / math.sqrt(hd)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        a = (s @ v).transpose(1, 0, 2).reshape(-1, D)
        y = y + a @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        h = layer_norm(y, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        h = gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"])
        y = y + h @ W[p + "ffn.fc2.weight"].T + W[p + "ffn.fc2.bias"]
    y = layer_norm(y, W["enc.ln_post.weight"], W["enc.ln_post.bias"])
    y = gelu(y @ W["enc.proj1.weight"].T + W["enc.proj1.bias"])
    return y @ W["enc.proj2.weight"].T + W["enc.proj2.bias"]


mel_config = json.loads((d / "mel_config.json").read_text())
E = W["dec.token_embd.weight"]
decoder = QwenDecoder(W, "dec.blocks.{}.", I("decoder.n_layers"), I("decoder.n_heads"), I("decoder.n_kv_heads"),
                      I("decoder.head_dim"), hp["rms_eps"], hp["rope_theta"])
for case in (Path(p) for p in sys.argv[2:]):
    audio = np.fromfile(case / "audio.f32", dtype=np.float32)
    mel = features_reference.log_mel(audio, mel_config)
    mel.astype(np.float32).tofile(case / "mel.f32")
    enc = encoder(mel)
    enc.astype(np.float32).tofile(case / "enc_out.f32")
    lines = (case / "prompt.txt").read_text().split("\n")
    head = [int(v) for v in lines[0].split()]
    prefix_len, t_enc, eos = head[:3]
    max_steps = head[3] if len(head) > 3 else 16
    ids = [int(v) for v in lines[1].split()]
    assert t_enc == enc.shape[0], (t_enc, enc.shape)
    x = E[ids].copy()
    x[prefix_len:prefix_len + t_enc] = enc
    rows, tokens, margin = decoder.greedy(x, eos, max_steps)
    rows[0].astype(np.float32).tofile(case / "logits.f32")
    np.asarray(rows, dtype=np.float32).tofile(case / "step_logits.f32")
    (case / "tokens.txt").write_text(" ".join(str(t) for t in tokens) + f"\nmargin {margin}\n")
