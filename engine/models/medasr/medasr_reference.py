#!/usr/bin/python3
"""Independent numpy forward pass of a medasr model: natural-log mel features without padding or
normalisation, a dense layer and two unpadded stride-2 convolutions, rotary conformer blocks with
weighted residuals, the output norm, the CTC projection and greedy CTC that never emits ids 1-3.

Usage: medasr_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first), names.txt (the family's
name table), audio.f32 (16 kHz samples) and params.txt ("key value" lines). Writes
features.f32 (frames x num_mels), logits.f32 (encoder frames x classes) and tokens.txt ("id
frame" per emitted token).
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
    n_mels = int(p["num_mels"])
    fb = t[NAMES["kMelFilterbank"]]  # (bins, n_mels): the band innermost
    mel = features_reference.log_mel(audio, {
        "sample_rate": 16000, "num_mels": n_mels, "n_fft": 512, "win_length": 400, "hop_length": 160,
        "pad_mode": "none", "normalize": "none", "pre_emphasis": 0.0, "window": "hann_symmetric",
        "window_values": list(t[NAMES["kWindow"]].reshape(-1)),
        "mel_filterbank": list(fb.T.reshape(-1)), "log_clamp_min": float(p["log_clamp_min"])})
    return mel.T  # (frames, n_mels)


def sub_conv(x, w, b, stride):
    """x (T, C_in); w (C_out, C_in, K); no padding."""
    K = w.shape[2]
    n_out = (x.shape[0] - K) // stride + 1
    return np.stack([np.einsum("ik,oik->o", x[o * stride:o * stride + K].T, w) for o in range(n_out)]) + b


def ln(x, w, eps):
    return br.ln(x, w, None, eps)


def encode(t, p, x):
    eps = float(p["eps"])
    H = int(p["n_heads"])
    ffw0, ffw1 = float(p["ff_w0"]), float(p["ff_w1"])
    cw0, cw1 = float(p["conv_w0"]), float(p["conv_w1"])
    x = np.maximum(br.lin(x, t[NAMES["kDense0Weight"]], t[NAMES["kDense0Bias"]]), 0.0)
    x = np.maximum(sub_conv(x, t[NAMES["kConv0Weight"]], t[NAMES["kConv0Bias"]], 2), 0.0)
    x = np.maximum(sub_conv(x, t[NAMES["kConv1Weight"]], t[NAMES["kConv1Bias"]], 2), 0.0)
    x = br.lin(x, t[NAMES["kDense1Weight"]], t[NAMES["kDense1Bias"]])
    T, d = x.shape
    hd = d // H
    pos = np.arange(T, dtype=np.float64)
    for i in range(int(p["n_layers"])):
        w = lambda key: t[NAMES["kBlock"] % i + NAMES[key]]
        f = br.lin(br.silu(br.lin(ln(x, w("kNormFf1"), eps), w("kFf1Up"))), w("kFf1Down"))
        x = ffw0 * x + ffw1 * f
        a = ln(x, w("kNormAttn"), eps)
        q = br.rope_neox(br.lin(a, w("kAttnQ")).reshape(T, H, hd), pos, float(p["theta"]))
        k = br.rope_neox(br.lin(a, w("kAttnK")).reshape(T, H, hd), pos, float(p["theta"]))
        v = br.lin(a, w("kAttnV")).reshape(T, H, hd)
        s = np.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
        o = np.einsum("hij,jhd->ihd", br.softmax(s), v).reshape(T, d)
        x = x + br.lin(o, w("kAttnO"))
        c = ln(x, w("kNormConv"), eps)
        c = br.lin(c, w("kConvPointwise1").reshape(2 * d, d))
        c = c[:, :d] * br.sigmoid(c[:, d:])
        K = int(p["conv_kernel"])
        left = (K - 1) // 2
        cp = np.concatenate([np.zeros((left, d)), c, np.zeros((K - 1 - left, d))])
        kern = w("kConvDepthwise").reshape(d, K)
        c = np.stack([(cp[j:j + K] * kern.T).sum(axis=0) for j in range(T)])
        c = (c - w("kConvBnMean")) / np.sqrt(w("kConvBnVar") + 1e-5) * w("kConvBnWeight") + w("kConvBnBias")
        c = br.lin(br.silu(c), w("kConvPointwise2").reshape(d, d))
        x = cw0 * x + cw1 * c
        f = br.lin(br.silu(br.lin(ln(x, w("kNormFf2"), eps), w("kFf2Up"))), w("kFf2Down"))
        x = ffw0 * x + ffw1 * f
        x = ln(x, w("kNormPost"), eps)
    x = ln(x, t[NAMES["kOutNorm"]], eps)
    proj = t[NAMES["kCtcProjWeight"]]
    return br.lin(x, proj.reshape(proj.shape[0], -1), t[NAMES["kCtcProjBias"]])


def main():
    d = sys.argv[1]
    t, p = br.load(d)
    load_names(d)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    feats = features(t, p, audio)
    feats.astype("<f4").tofile(f"{d}/features.f32")
    logits = encode(t, p, feats)
    logits.astype("<f4").tofile(f"{d}/logits.f32")
    emitted, prev = [], -1
    for frame, row in enumerate(logits):
        c = int(np.argmax(row))
        if c == 0:
            prev = -1
            continue
        if c != prev and c not in (1, 2, 3):
            emitted.append((c, frame))
        prev = c
    with open(f"{d}/tokens.txt", "w") as f:
        for c, frame in emitted:
            f.write(f"{c} {frame}\n")


if __name__ == "__main__":
    main()
