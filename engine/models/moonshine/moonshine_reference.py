#!/usr/bin/python3
"""Independent numpy forward pass of a moonshine model: convolution stem over raw samples,
group norm, transformer encoder with partial rotary positions, and greedy decoding with a
decoder recomputed over the whole prefix at every step (no key/value cache).

Usage: moonshine_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first, as the GGUF file),
names.txt (the family's name table: "id name" lines, "%d" standing for a layer index),
audio.f32 (16 kHz samples) and params.txt ("key value" lines). Writes enc_out.f32 (T x d,
frame-major), logits0.f32 (the first step's raw logits) and tokens.txt: the emitted ids on the
first line, "ended 0|1" and "margin M" (the smallest gap between the best and the second-best
logit over all steps) after it.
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


def conv1d(x, weight, stride):
    """x (C_in, n), weight (C_out, C_in, K) -> (C_out, T_out), no padding."""
    c_out, c_in, k = weight.shape
    t_out = (x.shape[1] - k) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + k] for t in range(t_out)])  # (T, C_in, K)
    return np.einsum("tik,oik->ot", cols, weight)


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


def rotary_dims(head_dim, factor):
    n_rot = int(math.floor(head_dim * factor))
    return n_rot - n_rot % 2


def decoder_logits(ids, mem, heads, head_dim, n_rot, theta, head):
    """Raw logits of the token after `ids`: the decoder recomputed over the whole prefix, its
    cross-attention over the memory rows mem (T, D), head (V, D) the output head. Moonshine and
    its streaming sibling share it."""
    n, T = len(ids), mem.shape[0]
    y = w("kTokenEmbd")[ids]
    ppos = np.arange(n, dtype=np.float64)
    causal = np.arange(n)[None, :] <= np.arange(n)[:, None]
    F = w("kDecFc2Weight", 0).shape[1]
    layer = 0
    while has("kDecNormSelf", layer):
        h = ln(y, w("kDecNormSelf", layer))
        q = rope((h @ w("kDecSelfQ", layer).T).reshape(n, heads, head_dim), ppos, n_rot, theta)
        k = rope((h @ w("kDecSelfK", layer).T).reshape(n, heads, head_dim), ppos, n_rot, theta)
        v = (h @ w("kDecSelfV", layer).T).reshape(n, heads, head_dim)
        y = y + attention(q, k, v, causal) @ w("kDecSelfOut", layer).T
        h = ln(y, w("kDecNormCross", layer))
        q = (h @ w("kDecCrossQ", layer).T).reshape(n, heads, head_dim)
        ck = (mem @ w("kDecCrossK", layer).T).reshape(T, heads, head_dim)
        cv = (mem @ w("kDecCrossV", layer).T).reshape(T, heads, head_dim)
        y = y + attention(q, ck, cv) @ w("kDecCrossOut", layer).T
        h = ln(y, w("kDecNormFfn", layer))
        u = h @ w("kDecFc1Weight", layer).T + w("kDecFc1Bias", layer)
        y = y + (u[:, :F] * silu(u[:, F:])) @ w("kDecFc2Weight", layer).T + w("kDecFc2Bias", layer)
        layer += 1
    return ln(y, w("kDecFinalNorm"))[-1] @ head.T


def main():
    d = sys.argv[1]
    load(d)
    p = {}
    with open(f"{d}/params.txt", encoding="utf-8") as f:
        for line in f:
            k, v = line.split()
            p[k] = v
    H = int(p["n_heads"])
    strides = [int(x) for x in p["strides"].split(",")]
    theta = float(p["rope_theta"])
    factor = float(p["partial_rotary"])
    P = int(p["max_positions"])
    eos = int(p["eos"])
    start = int(p["start"])

    audio = np.fromfile(f"{d}/audio.f32", dtype=np.float32).astype(np.float64)
    x = np.tanh(conv1d(audio[None, :], w("kConv0Weight"), strides[0]))
    x = (x - x.mean()) / np.sqrt(x.var() + 1e-5)  # one group over every value
    x = x * w("kStemNormWeight")[:, None] + w("kStemNormBias")[:, None]
    x = gelu(conv1d(x, w("kConv1Weight"), strides[1]) + w("kConv1Bias")[:, None])
    x = gelu(conv1d(x, w("kConv2Weight"), strides[2]) + w("kConv2Bias")[:, None])
    x = x.T  # (T, d)
    T, dm = x.shape
    hd = dm // H
    n_rot = rotary_dims(hd, factor)
    pos = np.arange(T, dtype=np.float64)
    i = 0
    while has("kEncNormAttn", i):
        h = ln(x, w("kEncNormAttn", i))
        q = rope((h @ w("kEncAttnQ", i).T).reshape(T, H, hd), pos, n_rot, theta)
        k = rope((h @ w("kEncAttnK", i).T).reshape(T, H, hd), pos, n_rot, theta)
        v = (h @ w("kEncAttnV", i).T).reshape(T, H, hd)
        x = x + attention(q, k, v) @ w("kEncAttnOut", i).T
        h = ln(x, w("kEncNormFfn", i))
        x = x + gelu(h @ w("kEncFc1Weight", i).T + w("kEncFc1Bias", i)) @ w("kEncFc2Weight", i).T + w("kEncFc2Bias", i)
        i += 1
    enc = ln(x, w("kEncFinalNorm"))
    enc.astype(np.float32).tofile(f"{d}/enc_out.f32")

    emb = w("kTokenEmbd")  # (V, D), also the output head
    ids = [start]
    out = []
    margin = math.inf
    ended = False
    while len(ids) <= P:
        logits = decoder_logits(ids, enc, H, hd, n_rot, theta, emb)
        if len(ids) == 1:
            logits.astype(np.float32).tofile(f"{d}/logits0.f32")
        top = np.sort(logits)[::-1]
        margin = min(margin, top[0] - top[1])
        tok = int(np.argmax(logits))
        if tok == eos:
            ended = True
            break
        out.append(tok)
        if len(ids) == P:
            break
        ids.append(tok)
    with open(f"{d}/tokens.txt", "w", encoding="utf-8") as f:
        f.write(" ".join(str(t) for t in out) + "\n")
        f.write(f"ended {int(ended)}\nmargin {margin:.6g}\n")


if __name__ == "__main__":
    main()
