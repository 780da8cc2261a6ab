#!/usr/bin/python3
"""Independent numpy forward pass of a granite5_ctc model: log-mel features with per-utterance
normalisation, deltas and two-frame stacking, the conformer blocks with block-local Shaw
attention, halving blocks and self-conditioned CTC, then greedy CTC.

Usage: granite5_ctc_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first), names.txt (the family's
name table), audio.f32 (16 kHz samples) and params.txt ("key value" lines: the sizes and
subsample, a comma-separated list of halving blocks). Writes features.f32 (stacked frames x
input_dim), logits.f32 (frames x classes) and tokens.txt (one emitted id per line).
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import blocks_reference as br  # noqa: E402
import features_reference  # noqa: E402

NAMES = {}


def load_names(d):
    with open(f"{d}/names.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                NAMES[parts[0]] = parts[1]


def features(t, p, audio):
    hop, n_mels = 160, int(p["num_mels"])
    n = len(audio)
    frames = n // hop
    T = (frames + 1) // 2 * 2
    if hop * (T - 1) >= n:
        audio = np.concatenate([audio, np.zeros(hop * (T - 1) + 1 - n, dtype=audio.dtype)])
    mel = features_reference.log_mel(audio, {
        "sample_rate": 16000, "num_mels": n_mels, "n_fft": 512, "win_length": 400, "hop_length": hop,
        "pad_mode": "reflect", "normalize": "per_utterance", "pre_emphasis": 0.0, "window": "hann_periodic",
        "window_values": list(t[NAMES["kWindow"]].reshape(-1)),
        "mel_filterbank": list(t[NAMES["kMelFilterbank"]].reshape(-1)), "n_keep": T})
    x = mel.T  # (T, n_mels)
    prev = np.concatenate([x[:1], x[:-1]])
    nxt = np.concatenate([x[1:], x[-1:]])
    frame = np.concatenate([x, 0.5 * (nxt - prev)], axis=1)  # (T, 2 n_mels)
    return frame.reshape(T // 2, -1)


def shaw(t, pre, x, p):
    H, dh, c, P = int(p["n_heads"]), int(p["head_dim"]), int(p["context_size"]), int(p["max_pos_emb"])
    T = x.shape[0]
    n = -(-T // c)
    s = br.ln(x, t[pre + NAMES["kNormAttnWeight"]], t[pre + NAMES["kNormAttnBias"]])
    s = np.concatenate([s, np.zeros((n * c - T, s.shape[1]))])
    q = br.lin(s, t[pre + NAMES["kAttnQWeight"]])
    kv = br.lin(s, t[pre + NAMES["kAttnKvWeight"]])
    k, v = kv[:, :H * dh], kv[:, H * dh:]
    blk = lambda a: a.reshape(n, c, H, dh).transpose(0, 2, 1, 3)  # (n, H, c, dh)
    q, k, v = blk(q), blk(k), blk(v)
    table = t[pre + NAMES["kAttnRelPosEmb"]]  # (2P + 1, dh)
    i, j = np.meshgrid(np.arange(c), np.arange(c), indexing="ij")
    rel = table[P + i - j]  # (c, c, dh): query i, key j
    scores = q @ k.swapaxes(-1, -2) + np.einsum("nhid,ijd->nhij", q, rel)
    scores = scores / math.sqrt(dh)
    valid = np.arange(n * c).reshape(n, 1, 1, c) < T  # key columns inside the clip
    scores = np.where(valid, scores, -1e30)
    out = (br.softmax(scores) @ v).transpose(0, 2, 1, 3).reshape(n * c, H * dh)[:T]
    return br.lin(out, t[pre + NAMES["kAttnOutWeight"]], t[pre + NAMES["kAttnOutBias"]])


def conv(t, pre, m, p, stride):
    w = lambda key: t[pre + NAMES[key]]
    y = br.ln(m, w("kNormConvWeight"), w("kNormConvBias"))
    y = br.lin(y, w("kConvPointwise1Weight"), w("kConvPointwise1Bias"))
    C = y.shape[1] // 2
    y = y[:, :C] * br.sigmoid(y[:, C:])
    K = int(p["conv_kernel"])
    kern = w("kConvDepthwiseWeight").reshape(C, K)
    pad = (K - 1) // 2
    yp = np.concatenate([np.zeros((pad, C)), y, np.zeros((pad, C))])
    T_out = (y.shape[0] + 2 * pad - K) // stride + 1
    y = np.stack([(yp[o * stride:o * stride + K] * kern.T).sum(axis=0) for o in range(T_out)])
    y = (y - w("kConvBnMean")) / np.sqrt(w("kConvBnVar") + 1e-5) * w("kConvBnWeight") + w("kConvBnBias")
    return br.lin(br.silu(y), w("kConvPointwise2Weight"), w("kConvPointwise2Bias"))


def ffn(t, pre, x, keys):
    lt = {"f_norm_w": t[pre + NAMES[keys[0]]], "f_norm_b": t[pre + NAMES[keys[1]]],
          "f_w1": t[pre + NAMES[keys[2]]], "f_b1": t[pre + NAMES[keys[3]]],
          "f_w2": t[pre + NAMES[keys[4]]], "f_b2": t[pre + NAMES[keys[5]]]}
    return br.ffn(lt, x, "f")


def encode(t, p, x):
    sub = {int(v) for v in p.get("subsample", "").split(",") if v}
    ctc_w, ctc_b = t[NAMES["kCtcProjWeight"]], t[NAMES["kCtcProjBias"]]
    x = br.lin(x, t[NAMES["kInputLinearWeight"]], t[NAMES["kInputLinearBias"]])
    for i in range(int(p["n_layers"])):
        pre = NAMES["kBlock"] % i
        x = ffn(t, pre, x, ["kNormFf1Weight", "kNormFf1Bias", "kFf1Linear1Weight", "kFf1Linear1Bias",
                            "kFf1Linear2Weight", "kFf1Linear2Bias"])
        m = x + shaw(t, pre, x, p)
        if i in sub:
            y = conv(t, pre, m, p, 2)
            half = m.shape[0] // 2
            x = 0.5 * (m[0:2 * half:2] + m[1:2 * half:2]) + y[:half]
        else:
            x = m + conv(t, pre, m, p, 1)
        x = ffn(t, pre, x, ["kNormFf2Weight", "kNormFf2Bias", "kFf2Linear1Weight", "kFf2Linear1Bias",
                            "kFf2Linear2Weight", "kFf2Linear2Bias"])
        x = br.ln(x, t[pre + NAMES["kNormOutWeight"]], t[pre + NAMES["kNormOutBias"]])
        if i + 1 == int(p["self_cond_layer"]):
            z = br.lin(x, ctc_w, ctc_b)
            x = x + br.lin(br.softmax(z), t[NAMES["kCtcBypassWeight"]], t[NAMES["kCtcBypassBias"]])
    return br.lin(x, ctc_w, ctc_b)


def main():
    d = sys.argv[1]
    t, p = br.load(d)
    load_names(d)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    feats = features(t, p, audio)
    feats.astype("<f4").tofile(f"{d}/features.f32")
    logits = encode(t, p, feats)
    logits.astype("<f4").tofile(f"{d}/logits.f32")
    kept, prev = [], -1
    for row in logits:
        k = int(np.argmax(row))
        if k != prev and k != 0:
            kept.append(k)
        prev = k
    with open(f"{d}/tokens.txt", "w") as f:
        for k in kept:
            f.write(f"{k}\n")


if __name__ == "__main__":
    main()
