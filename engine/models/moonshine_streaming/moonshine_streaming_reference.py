#!/usr/bin/python3
"""Independent numpy forward pass of a moonshine_streaming model: per-frame normalisation,
learned compression, linear projection and two causal stride-2 convolutions, a transformer
encoder whose layers attend inside sliding windows, the adapter's positions and projection, and
greedy decoding with a decoder recomputed over the whole prefix at every step (no cache),
stopped by end-of-sequence or the generation budget.

Usage: moonshine_streaming_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first, as the GGUF file),
names.txt ("id name" lines, "%d" standing for a layer index), audio.f32 (16 kHz samples, a
multiple of frame_len) and params.txt ("key value" lines). Writes enc_out.f32 (T x d), mem.f32
(T x D, the adapter's rows) and tokens.txt: the emitted ids on the first line, then "ended 0|1"
and "margin M" (the smallest gap between the best and second-best logit over all steps).
"""
import math
import os
import sys

import numpy as np

# The decoder, the attention helpers and the tensor table are moonshine's.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "moonshine"))
from moonshine_reference import attention, decoder_logits, gelu, has, ln, load, rotary_dims, silu, w  # noqa: E402


def causal_conv(x, weight, bias):
    """x (C_in, n), weight (C_out, C_in, 5): four zero frames in front, stride 2."""
    c_out, c_in, k = weight.shape
    x = np.concatenate([np.zeros((c_in, k - 1)), x], axis=1)
    t_out = (x.shape[1] - k) // 2 + 1
    cols = np.stack([x[:, t * 2:t * 2 + k] for t in range(t_out)])  # (T, C_in, K)
    return np.einsum("tik,oik->ot", cols, weight) + bias[:, None]


def main():
    d = sys.argv[1]
    load(d)
    p = {}
    with open(f"{d}/params.txt", encoding="utf-8") as f:
        for line in f:
            k, v = line.split()
            p[k] = v
    f_len = int(p["frame_len"])
    eh, ehd = int(p["enc_heads"]), int(p["enc_head_dim"])
    dh, dhd = int(p["dec_heads"]), int(p["dec_head_dim"])
    windows = [int(x) for x in p["windows"].split(",")]
    theta = float(p["rope_theta"])
    factor = float(p["partial_rotary"])
    P = int(p["max_positions"])
    eos, start = int(p["eos"]), int(p["start"])
    eps = float(p["cmvn_eps"])

    audio = np.fromfile(f"{d}/audio.f32", dtype=np.float32).astype(np.float64)
    x = audio.reshape(-1, f_len)  # (c, f)
    x = (x - x.mean(1, keepdims=True)) / np.sqrt(x.var(1, keepdims=True) + eps)
    x = np.arcsinh(math.exp(w("kCompLogK")[0]) * x)
    x = silu(x @ w("kEmbedLinear").T)  # (c, d)
    x = silu(causal_conv(x.T, w("kEmbedConv1"), w("kEmbedConv1Bias")))
    x = causal_conv(x, w("kEmbedConv2"), w("kEmbedConv2Bias")).T  # (T, d)
    T = x.shape[0]
    idx = np.arange(T)
    i = 0
    while has("kEncNormAttn", i):
        left, right = windows[2 * i], windows[2 * i + 1]
        back = idx[:, None] - idx[None, :]
        allowed = ((back >= 0) & (back < left)) | ((-back > 0) & (-back < right))
        h = ln(x, w("kEncNormAttn", i))
        q = (h @ w("kEncAttnQ", i).T).reshape(T, eh, ehd)
        k = (h @ w("kEncAttnK", i).T).reshape(T, eh, ehd)
        v = (h @ w("kEncAttnV", i).T).reshape(T, eh, ehd)
        x = x + attention(q, k, v, allowed) @ w("kEncAttnOut", i).T
        h = ln(x, w("kEncNormFfn", i))
        x = x + gelu(h @ w("kEncFc1Weight", i).T + w("kEncFc1Bias", i)) @ w("kEncFc2Weight", i).T + w("kEncFc2Bias", i)
        i += 1
    enc = ln(x, w("kEncFinalNorm"))
    enc.astype(np.float32).tofile(f"{d}/enc_out.f32")
    mem = enc + w("kAdapterPosEmb")[:T]
    if has("kAdapterProj"):
        mem = mem @ w("kAdapterProj").T
    mem.astype(np.float32).tofile(f"{d}/mem.f32")

    head = w("kLmHead")
    n_rot = rotary_dims(dhd, factor)

    budget = T * f_len * 13 // 8000 + 24
    if budget < 1 or budget >= P:
        budget = P
    ids = [start]
    out = []
    margin = math.inf
    ended = False
    while True:
        logits = decoder_logits(ids, mem, dh, dhd, n_rot, theta, head)
        top = np.sort(logits)[::-1]
        margin = min(margin, top[0] - top[1])
        tok = int(np.argmax(logits))
        if tok == eos:
            ended = True
            break
        out.append(tok)
        if len(out) >= budget:
            break
        ids.append(tok)
    with open(f"{d}/tokens.txt", "w", encoding="utf-8") as f:
        f.write(" ".join(str(t) for t in out) + "\n")
        f.write(f"ended {int(ended)}\nmargin {margin:.6g}\n")


if __name__ == "__main__":
    main()
