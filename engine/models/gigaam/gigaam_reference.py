#!/usr/bin/python3
"""Independent numpy forward pass of a gigaam model: log-mel front end, two stride-2
convolutions, rotary conformer blocks, and greedy CTC or RNN-T decoding.

Usage: gigaam_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first, as the GGUF file),
names.txt (the family's name table: "id name" lines, "%d" standing for a layer index),
audio.f32 (16 kHz samples, or audio.N.f32 for several utterances) and params.txt ("key value"
lines). Writes mel.f32 (num_mels rows of frames), enc.f32 (T' x d_model) and tokens.txt
("id frame" per emitted token); with several utterances each file gets the ".N" suffix.
"""
import glob
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
import blocks_reference as br  # noqa: E402

NAMES = {}


def load_names(d):
    with open(f"{d}/names.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                NAMES[parts[0]] = parts[1]


def name(key, index=None):
    return NAMES[key] % index if index is not None else NAMES[key]


def log_mel(t, p, audio):
    """numpy's own real FFT over plain frames: no centring, padding or normalisation."""
    n_fft, win, hop = int(p["n_fft"]), int(p["win_length"]), int(p["hop_length"])
    window = t[name("kWindow")]
    fb = t[name("kMelFilterbank")]  # (num_mels, n_fft/2+1)
    n = len(audio)
    frames = (n - win) // hop + 1 if hop > 0 else 1
    power = np.zeros((frames, n_fft // 2 + 1))
    for f in range(frames):
        buf = np.zeros(n_fft)
        buf[:win] = audio[f * hop:f * hop + win] * window
        power[f] = np.abs(np.fft.rfft(buf)) ** 2
    return np.log(np.clip(fb @ power.T, 1e-9, 1e9))  # (num_mels, frames)


def conv_time(x, w, b, stride, pad):
    """x (C_in, T), w (C_out, C_in, K) -> (C_out, T')."""
    C_out, C_in, K = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad)))
    T_out = (xp.shape[1] - K) // stride + 1
    y = np.zeros((C_out, T_out))
    for k in range(K):
        y += w[:, :, k] @ xp[:, k:k + stride * T_out:stride]
    return y + b[:, None]


def block(t, p, il, x):
    """x (T, d)."""
    d, H = int(p["d_model"]), int(p["n_heads"])
    D = d // H
    T = x.shape[0]

    def w(key):
        return t[name(key, il)]

    def ffn(x, pre):
        h = br.ln(x, w(f"kNorm{pre}Weight"), w(f"kNorm{pre}Bias"))
        h = br.silu(br.lin(h, w(f"k{pre}Linear1Weight"), w(f"k{pre}Linear1Bias")))
        return x + 0.5 * br.lin(h, w(f"k{pre}Linear2Weight"), w(f"k{pre}Linear2Bias"))

    x = ffn(x, "Ff1")
    h = br.ln(x, w("kNormAttnWeight"), w("kNormAttnBias"))
    r = br.rope_neox(h.reshape(T, H, D), np.arange(T, dtype=np.float64), 5000.0).reshape(T, d)
    q = br.lin(r, w("kAttnQWeight"), w("kAttnQBias")).reshape(T, H, D).transpose(1, 0, 2)
    k = br.lin(r, w("kAttnKWeight"), w("kAttnKBias")).reshape(T, H, D).transpose(1, 0, 2)
    v = br.lin(h, w("kAttnVWeight"), w("kAttnVBias")).reshape(T, H, D).transpose(1, 0, 2)
    a = br.softmax(q @ k.transpose(0, 2, 1) / np.sqrt(D)) @ v  # (H, T, D)
    x = x + br.lin(a.transpose(1, 0, 2).reshape(T, d), w("kAttnOutWeight"), w("kAttnOutBias"))
    conv = {
        "pw1_w": w("kConvPointwise1Weight"), "pw1_b": w("kConvPointwise1Bias"),
        "dw_w": w("kConvDepthwiseWeight"), "dw_b": w("kConvDepthwiseBias"),
        "conv_ln_w": w("kConvLnWeight"), "conv_ln_b": w("kConvLnBias"),
        "pw2_w": w("kConvPointwise2Weight"), "pw2_b": w("kConvPointwise2Bias"),
    }
    hc = br.ln(x, w("kNormConvWeight"), w("kNormConvBias"))
    x = x + br.conv_module(conv, {"kernel": p["conv_kernel"], "conv_ln": "1"}, hc[None])[0]
    x = ffn(x, "Ff2")
    return br.ln(x, w("kNormOutWeight"), w("kNormOutBias"))


def encoder(t, p, mel):
    pad = (int(p["subs_kernel"]) - 1) // 2
    x = np.maximum(conv_time(mel, t[name("kPreConv0Weight")], t[name("kPreConv0Bias")], 2, pad), 0.0)
    x = np.maximum(conv_time(x, t[name("kPreConv2Weight")], t[name("kPreConv2Bias")], 2, pad), 0.0)
    x = x.T
    for il in range(int(p["n_layers"])):
        x = block(t, p, il, x)
    return x


def ctc(t, enc):
    logits = br.lin(enc, t[name("kCtcWeight")].reshape(-1, enc.shape[1]), t[name("kCtcBias")])
    V = logits.shape[1]
    out, prev = [], -1
    for f, row in enumerate(logits):
        k = int(np.argmax(row))
        if k != prev and k != V - 1:
            out.append((k, f))
        prev = k
    return out


def rnnt(t, p, enc, max_symbols=10):
    H = int(p["pred_hidden"])
    emb = t[name("kPredEmbedWeight")]
    wx, wh, bias = t[name("kPredLstmWx", 0)], t[name("kPredLstmWh", 0)], t[name("kPredLstmBias", 0)]
    E = br.lin(enc, t[name("kJointEncWeight")], t[name("kJointEncBias")])
    wp, bp = t[name("kJointPredWeight")], t[name("kJointPredBias")]
    wo, bo = t[name("kJointOutWeight")], t[name("kJointOutBias")]
    V = wo.shape[0]

    def lstm(x, h, c):
        g = wx @ x + wh @ h + bias
        i, f, cc, o = (br.sigmoid(g[:H]), br.sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]),
                       br.sigmoid(g[3 * H:]))
        c2 = f * c + i * cc
        return o * np.tanh(c2), c2

    h, c = np.zeros(H), np.zeros(H)
    nh, nc = lstm(np.zeros(H), h, c)
    out, t_, here = [], 0, 0
    while t_ < len(enc):
        z = np.maximum(E[t_] + wp @ nh + bp, 0.0)
        k = int(np.argmax(wo @ z + bo))
        if k == V - 1 or here >= max_symbols:
            t_, here = t_ + 1, 0
            continue
        out.append((k, t_))
        here += 1
        h, c = nh, nc
        nh, nc = lstm(emb[k], h, c)
    return out


def main():
    d = sys.argv[1]
    t, p = br.load(d)
    load_names(d)
    inputs = sorted(glob.glob(f"{d}/audio*.f32"))
    for path in inputs:
        suffix = path[len(f"{d}/audio"):-len(".f32")]
        audio = np.fromfile(path, dtype="<f4").astype(np.float64)
        mel = log_mel(t, p, audio)
        enc = encoder(t, p, mel)
        mel.astype("<f4").tofile(f"{d}/mel{suffix}.f32")
        enc.astype("<f4").tofile(f"{d}/enc{suffix}.f32")
        tokens = ctc(t, enc) if p["head"] == "ctc" else rnnt(t, p, enc)
        with open(f"{d}/tokens{suffix}.txt", "w") as f:
            for k, frame in tokens:
                f.write(f"{k} {frame}\n")


if __name__ == "__main__":
    main()
