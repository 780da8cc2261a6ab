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
import sys

import numpy as np

NAMES = {}
T_ = {}


def load(d):
    with open(f"{d}/names.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                NAMES[parts[0]] = parts[1]
    with open(f"{d}/manifest.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            ne = [int(x) for x in parts[1:]]
            a = np.fromfile(f"{d}/{parts[0]}.f32", dtype=np.float32).astype(np.float64)
            T_[parts[0]] = a.reshape(list(reversed(ne)))


def w(key, index=None):
    n = NAMES[key] % index if index is not None else NAMES[key]
    return T_[n]


def has(key, index=None):
    n = NAMES[key] % index if index is not None else NAMES[key]
    return n in T_


def causal_conv(x, weight, bias):
    """x (C_in, n), weight (C_out, C_in, 5): four zero frames in front, stride 2."""
    c_out, c_in, k = weight.shape
    x = np.concatenate([np.zeros((c_in, k - 1)), x], axis=1)
    t_out = (x.shape[1] - k) // 2 + 1
    cols = np.stack([x[:, t * 2:t * 2 + k] for t in range(t_out)])  # (T, C_in, K)
    return np.einsum("tik,oik->ot", cols, weight) + bias[:, None]


def ln(x, g, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def rope(x, pos, n_rot, theta):
    """x (T, H, hd): adjacent pairs of the first n_rot values rotate by pos * theta^(-2i/n_rot)."""
    out = x.copy()
    for i in range(n_rot // 2):
        ang = pos * theta ** (-2.0 * i / n_rot)
        c, s = np.cos(ang)[:, None], np.sin(ang)[:, None]
        a, b = x[:, :, 2 * i], x[:, :, 2 * i + 1]
        out[:, :, 2 * i] = a * c - b * s
        out[:, :, 2 * i + 1] = a * s + b * c
    return out


def attention(q, k, v, allowed=None):
    """q (Tq, H, hd), k v (Tk, H, hd) -> (Tq, H*hd); allowed (Tq, Tk) booleans or None."""
    hd = q.shape[2]
    s = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
    if allowed is not None:
        s = np.where(allowed[None], s, -np.inf)
    p = softmax(s)
    return np.einsum("hqk,khd->qhd", p, v).reshape(q.shape[0], -1)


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

    emb = w("kTokenEmbd")  # (V, D)
    head = w("kLmHead")
    F = w("kDecFc2Weight", 0).shape[1]
    n_rot = int(math.floor(dhd * factor))
    n_rot -= n_rot % 2

    def decoder_logits(ids):
        n = len(ids)
        y = emb[ids]
        ppos = np.arange(n, dtype=np.float64)
        causal = np.arange(n)[None, :] <= np.arange(n)[:, None]
        layer = 0
        while has("kDecNormSelf", layer):
            h = ln(y, w("kDecNormSelf", layer))
            q = rope((h @ w("kDecSelfQ", layer).T).reshape(n, dh, dhd), ppos, n_rot, theta)
            k = rope((h @ w("kDecSelfK", layer).T).reshape(n, dh, dhd), ppos, n_rot, theta)
            v = (h @ w("kDecSelfV", layer).T).reshape(n, dh, dhd)
            y = y + attention(q, k, v, causal) @ w("kDecSelfOut", layer).T
            h = ln(y, w("kDecNormCross", layer))
            q = (h @ w("kDecCrossQ", layer).T).reshape(n, dh, dhd)
            ck = (mem @ w("kDecCrossK", layer).T).reshape(T, dh, dhd)
            cv = (mem @ w("kDecCrossV", layer).T).reshape(T, dh, dhd)
            y = y + attention(q, ck, cv) @ w("kDecCrossOut", layer).T
            h = ln(y, w("kDecNormFfn", layer))
            u = h @ w("kDecFc1Weight", layer).T + w("kDecFc1Bias", layer)
            y = y + (u[:, :F] * silu(u[:, F:])) @ w("kDecFc2Weight", layer).T + w("kDecFc2Bias", layer)
            layer += 1
        return ln(y, w("kDecFinalNorm"))[-1] @ head.T

    budget = T * f_len * 13 // 8000 + 24
    if budget < 1 or budget >= P:
        budget = P
    ids = [start]
    out = []
    margin = math.inf
    ended = False
    while True:
        logits = decoder_logits(ids)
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
