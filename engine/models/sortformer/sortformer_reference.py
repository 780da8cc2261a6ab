#!/usr/bin/python3
"""Independent numpy pass of a sortformer network over a recording: the log-mel features, the
chunk loop over speaker cache + FIFO + chunk, the state update, the speaker-cache compression
and the speaker segments.

Usage: sortformer_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor, names.txt (the name table: "id name" lines,
"%d" standing for a layer index), audio.f32 (16 kHz samples), mel_config.json (the log-mel
front end) and params.txt ("key value" lines: the network's sizes and the streaming settings).
Writes mel.f32 (n_mels rows of frames), probs.f32 (frames x speakers), segments.txt
("start_ms end_ms speaker" lines), compressions.txt (the number of compressions), silence.txt
("count N": silent frames moved to the cache, "margin M": how close a moved frame's probability
sum came to the silence threshold, "partial P": moves that left frames in the FIFO) and
silence_mean.f32 (the mean embedding of those silent frames).
"""
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import blocks_reference as br  # noqa: E402
import features_reference  # noqa: E402
import parakeet_reference as pk  # noqa: E402

LN2 = 0.6931472


def name(key, index=None):
    return pk.name(key, index)


def conformer_layers(t, p, x):
    """x (E, D) already scaled; every frame attends to every other."""
    E, D = x.shape
    pos = pk.rel_pos_table(2 * E - 1, D, E - 1)
    for il in range(int(p["n_layers"])):
        w = lambda key: t[name(key, il)]
        lt = {v: w(k) for k, v in pk.LAYER_KEYS.items() if name(k, il) in t}
        lt["pos_emb"] = pos
        scale = w("kConvNormWeight") / np.sqrt(w("kConvNormRunningVar") + 1e-5)
        lt["bn_scale"] = scale
        lt["bn_shift"] = w("kConvNormBias") - w("kConvNormRunningMean") * scale
        bp = {"n_heads": p["n_heads"], "kernel": p["kernel"], "conv_ln": "0"}
        x = br.conformer_block(lt, bp, x[np.newaxis])[0]
    return x


def transformer(t, p, x):
    H = int(p["tf_heads"])
    n, C = x.shape
    h = C // H
    for il in range(int(p["tf_layers"])):
        w = lambda key: t[name(key, il)]
        heads = lambda a: a.reshape(n, H, h).transpose(1, 0, 2)
        q = heads(br.lin(x, w("kTfQWeight"), w("kTfQBias"))) * h ** -0.25
        k = heads(br.lin(x, w("kTfKWeight"), w("kTfKBias"))) * h ** -0.25
        v = heads(br.lin(x, w("kTfVWeight"), w("kTfVBias")))
        a = (br.softmax(q @ k.transpose(0, 2, 1)) @ v).transpose(1, 0, 2).reshape(n, C)
        x = br.ln(x + br.lin(a, w("kTfOutWeight"), w("kTfOutBias")), w("kTfNorm1Weight"), w("kTfNorm1Bias"))
        f = br.lin(np.maximum(br.lin(x, w("kTfFfInWeight"), w("kTfFfInBias")), 0.0), w("kTfFfOutWeight"),
                   w("kTfFfOutBias"))
        x = br.ln(x + f, w("kTfNorm2Weight"), w("kTfNorm2Bias"))
    return x


def head(t, p, enc):
    w = lambda key: t[name(key)]
    x = br.lin(enc, w("kEncoderProjWeight"), w("kEncoderProjBias"))
    x = transformer(t, p, x)
    x = np.maximum(br.lin(np.maximum(x, 0.0), w("kFc1Weight"), w("kFc1Bias")), 0.0)
    return br.sigmoid(br.lin(x, w("kSingleSpkHeadWeight"), w("kSingleSpkHeadBias")))


def windows(N, sub, s):
    out, l, first = [], 0, True
    step = s["chunk_len"] * sub
    while l < N:
        if s["first_chunk_frames"] < 1:
            e = min(N, l + step)
            L = min(l, max(0, s["lc"] * sub))
            R = min(N - e, max(0, s["rc"] * sub))
            out.append((l - L, e + R, 0, (L + sub // 2) // sub, (R + sub - 1) // sub))
            l = e
        elif first:
            end = min(N, s["first_chunk_frames"])
            out.append((0, end, 0, 0, 0))
            l = end
        else:
            b, end = max(0, l - s["chunk_overlap_frames"]), min(N, l + step)
            out.append((b, end, s["drop_frames"], 0, 0))
            l = end
        first = False
    return out


class State:
    def __init__(self, D, S):
        self.D, self.S = D, S
        self.cache = np.zeros((0, D))
        self.cache_p = None  # valid from the first overflow on
        self.fifo = np.zeros((0, D))
        self.fifo_p = np.zeros((0, S))
        self.sil_mean = np.zeros(D)
        self.sil_n = 0
        self.out = []
        self.compressions = 0
        self.margin = math.inf  # closest |sum - threshold| of a frame leaving the FIFO
        self.partial = 0  # moves that left frames behind in the FIFO


def compress(st, s):
    S, D = st.S, st.D
    P = st.cache_p
    f, Q, K = P.shape[0], s["spkcache_len"], s["silence_slots"]
    n = float(Q // S - K)
    fl = 0.25
    L = np.log(np.maximum(1 - P, fl)).sum(axis=1, keepdims=True)
    sc = L + np.log(np.maximum(P, fl)) - np.log(np.maximum(1 - P, fl)) + LN2
    sc[P <= 0.5] = -np.inf
    quota = math.floor(0.5 * n)
    for j in range(S):
        if (sc[:, j] > 0).sum() >= quota:
            sc[(P[:, j] > 0.5) & (sc[:, j] <= 0), j] = -np.inf
    if f > Q:
        sc[Q:, :] += 0.05
    for k, scale in ((math.floor(0.75 * n), 2.0), (math.floor(1.5 * n), 1.0)):
        if k <= 0:
            continue
        for j in range(S):
            order = sorted(range(f), key=lambda i: (-sc[i, j], i))[:min(k, f)]
            sc[order, j] += scale * LN2
    per = f + K
    flat = np.concatenate([np.concatenate([sc[:, j], np.full(K, np.inf)]) for j in range(S)])
    order = sorted(range(len(flat)), key=lambda z: (-flat[z], z))[:min(len(flat), Q)]
    slots = [z if flat[z] != -np.inf else 99999 for z in order] + [99999] * (Q - len(order))
    slots.sort()
    emb, prob = np.zeros((Q, D)), np.zeros((Q, S))
    for i, z in enumerate(slots):
        fr = z % per
        if z == 99999 or fr >= f:
            emb[i] = st.sil_mean
        else:
            emb[i], prob[i] = st.cache[fr], P[fr]
    st.cache, st.cache_p = emb, prob
    st.compressions += 1


def update(st, s, chunk, P, lc_e, rc_e):
    w = chunk.shape[0]
    k = w - lc_e - rc_e
    if k < 0:
        return
    c, q0 = st.cache.shape[0], st.fifo.shape[0]
    st.fifo_p = P[c:c + q0].copy()
    st.fifo = np.concatenate([st.fifo, chunk[lc_e:lc_e + k]])
    st.fifo_p = np.concatenate([st.fifo_p, P[c + q0 + lc_e:c + q0 + lc_e + k]])
    q = st.fifo.shape[0]
    if q > s["fifo_len"]:
        m = min(q, max(q - s["fifo_len"], s["update_period"]))
        pe, pp = st.fifo[:m], st.fifo_p[:m]
        silent = pp.sum(axis=1) < 0.2
        st.margin = min(st.margin, float(np.abs(pp.sum(axis=1) - 0.2).min()))
        st.partial += int(m < q)
        if silent.any():
            n1 = st.sil_n + int(silent.sum())
            st.sil_mean = (pe[silent].sum(axis=0) + st.sil_mean * st.sil_n) / max(n1, 1)
            st.sil_n = n1
        st.fifo, st.fifo_p = st.fifo[m:], st.fifo_p[m:]
        st.cache = np.concatenate([st.cache, pe])
        if st.cache_p is not None:
            st.cache_p = np.concatenate([st.cache_p, pp])
        if st.cache.shape[0] > s["spkcache_len"]:
            if st.cache_p is None:
                st.cache_p = np.concatenate([P[:c], pp])
            compress(st, s)
    st.out.extend(P[c + q0 + lc_e:c + q0 + lc_e + k])


def main():
    d = sys.argv[1]
    pk.load_names(d)
    t, p = br.load(d)
    with open(f"{d}/mel_config.json", encoding="utf-8") as f:
        mel_config = json.load(f)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    mel = np.asarray(features_reference.log_mel(audio, mel_config), dtype=np.float64)
    np.asarray(mel, dtype="<f4").tofile(f"{d}/mel.f32")
    keys = ("chunk_len", "lc", "rc", "fifo_len", "spkcache_len", "update_period", "silence_slots",
            "first_chunk_frames", "chunk_overlap_frames", "drop_frames")
    s = {k: int(p.get(k, "0")) for k in keys}
    D, S, sub = int(p["d_model"]), int(p["max_speakers"]), 8
    N = mel.shape[1]
    st = State(D, S)
    for b, e, drop, lc_e, rc_e in windows(N, sub, s):
        chunk = pk.pre_encode(t, mel[:, b:e])
        if drop > 0:
            if drop >= chunk.shape[0]:
                continue
            chunk = chunk[drop:]
        x = np.concatenate([st.cache, st.fifo, chunk]) * math.sqrt(D)
        P = head(t, p, conformer_layers(t, p, x))
        update(st, s, chunk, P, lc_e, rc_e)
    probs = np.array(st.out).reshape(-1, S)
    n_out = min(-(-N // sub), probs.shape[0])
    probs = probs[:n_out]
    np.asarray(probs, dtype="<f4").tofile(f"{d}/probs.f32")
    ms = float(p["frame_hop"]) * 1000.0 / 16000.0
    rnd = lambda v: int(math.floor(v + 0.5))
    with open(f"{d}/segments.txt", "w") as f:
        for j in range(S):
            start = -1
            for i in range(n_out + 1):
                active = i < n_out and probs[i, j] > 0.5
                if active and start < 0:
                    start = i
                elif not active and start >= 0:
                    f.write(f"{rnd(ms * start)} {rnd(ms * i)} {j + 1}\n")
                    start = -1
    with open(f"{d}/compressions.txt", "w") as f:
        f.write(f"{st.compressions}\n")
    with open(f"{d}/silence.txt", "w") as f:
        f.write(f"count {st.sil_n}\nmargin {st.margin:.9g}\npartial {st.partial}\n")
    np.asarray(st.sil_mean, dtype="<f4").tofile(f"{d}/silence_mean.f32")


if __name__ == "__main__":
    main()
