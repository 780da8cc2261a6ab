#!/usr/bin/python3
"""Independent numpy forward pass of a parakeet model: pre-encode subsampling, conformer
layers, and greedy TDT / RNN-T / CTC decoding.

Usage: parakeet_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first, as the GGUF file),
names.txt (the family's name table: "id name" lines, "%d" standing for a layer index; the
tensors are found through it, never by names spelled here), audio.f32 (16 kHz samples),
mel_config.json (the log-mel front end the model should use, in the terms of the features
reference) and params.txt ("key value" lines). A speaker pass of a multi-talker run adds
"mt_mode masked|kernels" to params.txt and mt_target.f32, mt_background.f32 (one activity per
encoder frame) and, for kernels, mt_kept.i32 (the encoder frames kept). Writes mel.f32 (n_mels rows of T_mel frames),
enc_out.f32 (T x d_model) and tokens.txt ("id frame duration confidence" per emitted token).
"""
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import blocks_reference as br  # noqa: E402
import features_reference  # noqa: E402

# Tensor names by their id in the family's name table (names.txt).
NAMES = {}


def load_names(d):
    with open(f"{d}/names.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                NAMES[parts[0]] = parts[1]


def name(key, index=None):
    """The tensor name of a table id; `index` fills a layer index."""
    return NAMES[key] % index if index is not None else NAMES[key]


def conv2d(x, w, b, stride, pad, groups):
    """x (C_in, H, W), w (C_out, C_in/groups, kh, kw) -> (C_out, H', W')."""
    C_in, Hh, W = x.shape
    C_out, cpg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (Hh + 2 * pad - kh) // stride + 1
    Wo = (W + 2 * pad - kw) // stride + 1
    y = np.zeros((C_out, Ho, Wo))
    out_per_group = C_out // groups
    for co in range(C_out):
        gi = co // out_per_group
        for ci in range(cpg):
            src = xp[gi * cpg + ci]
            for i in range(kh):
                for j in range(kw):
                    y[co] += w[co, ci, i, j] * src[i:i + stride * Ho:stride, j:j + stride * Wo:stride]
    return y + b.reshape(-1, 1, 1)


def pre_encode(t, mel):
    w = lambda key: t[name(key)]
    x = mel.T[np.newaxis]  # (1, T, F): height = time, width = frequency
    C = w("kPreConv0Bias").shape[0]
    relu = lambda a: np.maximum(a, 0.0)
    x = relu(conv2d(x, w("kPreConv0Weight"), w("kPreConv0Bias"), 2, 1, 1))
    for dw, pw in (("2", "3"), ("5", "6")):
        x = conv2d(x, w(f"kPreConv{dw}Weight"), w(f"kPreConv{dw}Bias"), 2, 1, C)
        x = conv2d(x, w(f"kPreConv{pw}Weight"), w(f"kPreConv{pw}Bias"), 1, 0, 1)
        x = relu(x)
    C, Tp, Fp = x.shape
    flat = x.transpose(1, 0, 2).reshape(Tp, C * Fp)  # feature = f + F' * c
    return br.lin(flat, w("kPreOutWeight"), w("kPreOutBias"))


def rel_pos_table(n_pos, d, centre):
    tab = np.zeros((n_pos, d))
    inv = np.exp(-math.log(10000.0) * np.arange(0, d, 2) / d)
    for i in range(n_pos):
        pos = centre - i
        tab[i, 0::2] = np.sin(pos * inv)
        tab[i, 1::2] = np.cos(pos * inv)
    return tab


# A layer's tensors (by table id) under the names the conformer block reference takes.
LAYER_KEYS = {
    "kNormFf1Weight": "ff1_norm_w", "kNormFf1Bias": "ff1_norm_b",
    "kFf1Linear1Weight": "ff1_w1", "kFf1Linear1Bias": "ff1_b1",
    "kFf1Linear2Weight": "ff1_w2", "kFf1Linear2Bias": "ff1_b2",
    "kNormAttnWeight": "att_norm_w", "kNormAttnBias": "att_norm_b",
    "kAttnQWeight": "q_w", "kAttnQBias": "q_b",
    "kAttnKWeight": "k_w", "kAttnKBias": "k_b",
    "kAttnVWeight": "v_w", "kAttnVBias": "v_b",
    "kAttnOutWeight": "out_w", "kAttnOutBias": "out_b",
    "kAttnPosWeight": "pos_w", "kAttnPosBiasU": "pos_bias_u", "kAttnPosBiasV": "pos_bias_v",
    "kNormConvWeight": "conv_norm_w", "kNormConvBias": "conv_norm_b",
    "kConvPointwise1Weight": "pw1_w", "kConvPointwise1Bias": "pw1_b",
    "kConvDepthwiseWeight": "dw_w", "kConvDepthwiseBias": "dw_b",
    "kConvPointwise2Weight": "pw2_w", "kConvPointwise2Bias": "pw2_b",
    "kNormFf2Weight": "ff2_norm_w", "kNormFf2Bias": "ff2_norm_b",
    "kFf2Linear1Weight": "ff2_w1", "kFf2Linear1Bias": "ff2_b1",
    "kFf2Linear2Weight": "ff2_w2", "kFf2Linear2Bias": "ff2_b2",
    "kNormOutWeight": "final_norm_w", "kNormOutBias": "final_norm_b",
}


def speaker_kernels(t, p, x):
    """Plain runs of a file with speaker kernels: every layer-0 kernel adds k(x) to each frame,
    and its background kernel the constant it gives for a zero input."""
    relu = lambda a: np.maximum(a, 0.0)
    for layer in [int(v) for v in p.get("spk_layers", "").split(",") if v]:
        if layer != 0:
            continue
        w = lambda key: t[name(key, layer)]
        x = x + br.lin(relu(br.lin(x, w("kSpkKernel0Weight"), w("kSpkKernel0Bias"))), w("kSpkKernel3Weight"),
                       w("kSpkKernel3Bias"))
        if p.get("bg_kernel", "0") == "1":
            x = x + br.lin(relu(w("kBgSpkKernel0Bias")), w("kBgSpkKernel3Weight"), w("kBgSpkKernel3Bias"))
    return x


def mask_features(mel, act, fill, threshold=0.5, sub=8):
    """Masked-features pass: silence (exact zeros) reads as the fill value, and every value of a
    frame whose encoder frame is not active above the threshold becomes 0."""
    out = mel.copy()
    for j in range(mel.shape[1]):
        k = j // sub
        active = k < len(act) and act[k] > threshold
        col = out[:, j]
        zero = col == 0.0
        if not active:
            col[:] = 0.0
        col[zero] = fill
    return out


def activity_input(act, fill, L, kept):
    """One weight per kept encoder frame: the activity laid onto the L frames (a shorter one from
    their start, a longer one by its last L values), read at each kept index."""
    laid = np.full(L, fill)
    if len(act) > L:
        laid[:] = act[len(act) - L:]
    else:
        laid[:len(act)] = act
    return np.array([laid[u] if 0 <= u < L else fill for u in kept])


def speaker_pass_kernels(t, p, x, mt):
    """Kernel pass of one speaker: the kept frames only, the speaker kernel over the frames
    weighted by the target's activity, then the background kernel over the updated frames
    weighted by the other speakers' activity."""
    relu = lambda a: np.maximum(a, 0.0)
    L = x.shape[0]
    kept = [int(u) for u in mt["kept"] if 0 <= u <= L - 1]
    x = x[kept]
    spk = activity_input(mt["target"], 1.0, L, kept)[:, None]
    bg = activity_input(mt["background"], 0.0, L, kept)[:, None]
    for layer in [int(v) for v in p.get("spk_layers", "").split(",") if v]:
        if layer != 0:
            continue
        w = lambda key: t[name(key, layer)]
        x = x + br.lin(relu(br.lin(x * spk, w("kSpkKernel0Weight"), w("kSpkKernel0Bias"))), w("kSpkKernel3Weight"),
                       w("kSpkKernel3Bias"))
        if p.get("bg_kernel", "0") == "1":
            x = x + br.lin(relu(br.lin(x * bg, w("kBgSpkKernel0Weight"), w("kBgSpkKernel0Bias"))),
                           w("kBgSpkKernel3Weight"), w("kBgSpkKernel3Bias"))
    return x


def encoder(t, p, mel, mt=None):
    d = int(p["d_model"])
    x = pre_encode(t, mel)
    if p.get("xscaling", "0") == "1":
        x = x * math.sqrt(d)
    if mt is not None and mt["mode"] == "kernels":
        x = speaker_pass_kernels(t, p, x, mt)
    else:
        x = speaker_kernels(t, p, x)
    T = x.shape[0]
    pos = rel_pos_table(2 * T - 1, d, T - 1)
    for il in range(int(p["n_layers"])):
        w = lambda key: t[name(key, il)]
        lt = {v: w(k) for k, v in LAYER_KEYS.items() if name(k, il) in t}
        lt["pos_emb"] = pos
        if p.get("conv_ln", "0") == "1":
            lt["conv_ln_w"], lt["conv_ln_b"] = w("kConvNormWeight"), w("kConvNormBias")
        else:
            scale = w("kConvNormWeight") / np.sqrt(w("kConvNormRunningVar") + 1e-5)
            lt["bn_scale"] = scale
            lt["bn_shift"] = w("kConvNormBias") - w("kConvNormRunningMean") * scale
        bp = {"n_heads": p["n_heads"], "kernel": p["kernel"], "conv_ln": p.get("conv_ln", "0")}
        x = br.conformer_block(lt, bp, x[np.newaxis])[0]
    return x


def confidence(logits, V):
    if math.log(V) <= 0:
        return 1.0
    z = logits[:V] - logits[:V].max()
    pr = np.exp(z) / np.exp(z).sum()
    ent = -(pr * np.log(pr + 1e-10)).sum()
    return 1.0 - ent / math.log(V)


def transducer(t, p, enc, tdt):
    V = int(p["vocab"])
    durations = [int(x) for x in p.get("durations", "").split(",") if x]
    M = int(p["max_symbols"])
    n_layers = int(p["pred_layers"])
    w = lambda key, index=None: t[name(key, index)]
    H = w("kPredEmbedWeight").shape[1]
    blank = V - 1
    e_proj = br.lin(enc, w("kJointEncWeight"), w("kJointEncBias"))
    h = [np.zeros(H) for _ in range(n_layers)]
    c = [np.zeros(H) for _ in range(n_layers)]

    def predict(tok, h, c):
        x = w("kPredEmbedWeight")[tok] if tok >= 0 else np.zeros(H)
        nh, nc = [], []
        for l in range(n_layers):
            z = w("kPredLstmWx", l) @ x + w("kPredLstmWh", l) @ h[l] + w("kPredLstmBias", l)
            i, f, g, o = (br.sigmoid(z[:H]), br.sigmoid(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), br.sigmoid(z[3 * H:]))
            cc = f * c[l] + i * g
            hh = o * np.tanh(cc)
            nh.append(hh)
            nc.append(cc)
            x = hh
        return x, nh, nc

    out = []
    T = enc.shape[0]
    L = 16 * T + 1024
    tt, s, it, last = 0, 0, 0, -1
    g, ch, cc = predict(last, h, c)
    while tt < T and it < L:
        pj = br.lin(g, w("kJointPredWeight"), w("kJointPredBias"))
        a = np.maximum(e_proj[tt] + pj, 0.0)
        logits = br.lin(a, w("kJointOutWeight"), w("kJointOutBias"))
        k = int(np.argmax(logits[:V]))
        dur = durations[int(np.argmax(logits[V:]))] if tdt else 1
        it += 1
        if k != blank:
            out.append((k, tt, dur, confidence(logits, V)))
            h, c, last = ch, cc, k
            g, ch, cc = predict(last, h, c)
        if not tdt:
            if k == blank or (M >= 1 and s + 1 >= M):
                tt, s = tt + 1, 0
            else:
                s += 1
            continue
        if dur > 0:
            tt, s = tt + dur, 0
        elif M >= 1 and s + 1 >= M:
            tt, s = tt + 1, 0
        elif k == blank and M >= 1:
            it += M - (s + 1)
            tt, s = tt + 1, 0
        else:
            s += 1
    return out


def ctc(t, enc):
    logits = br.lin(enc, t[name("kCtcWeight")].reshape(-1, enc.shape[1]), t[name("kCtcBias")])
    C = logits.shape[1]
    m = logits.max(axis=1, keepdims=True)
    logp = logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))
    out, prev = [], -1
    for j in range(logits.shape[0]):
        g = int(np.argmax(logp[j]))
        if g != prev and g != C - 1:
            out.append((g, j, 1, math.exp(logp[j, g])))
        prev = g
    return out


def main():
    d = sys.argv[1]
    load_names(d)
    t, p = br.load(d)
    with open(f"{d}/mel_config.json", encoding="utf-8") as f:
        mel_config = json.load(f)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    mel = features_reference.log_mel(audio, mel_config)
    mt = None
    if "mt_mode" in p:
        mt = {"mode": p["mt_mode"],
              "target": np.fromfile(f"{d}/mt_target.f32", dtype="<f4"),
              "background": np.fromfile(f"{d}/mt_background.f32", dtype="<f4"),
              "kept": np.fromfile(f"{d}/mt_kept.i32", dtype="<i4") if p["mt_mode"] == "kernels" else []}
        if mt["mode"] == "masked":
            # On the engine's single-precision features, where silence is an exact zero.
            mel = mask_features(np.asarray(mel, dtype=np.float32), mt["target"], np.float32(-16.6355))
    np.asarray(mel, dtype="<f4").tofile(f"{d}/mel.f32")
    enc = encoder(t, p, np.asarray(mel, dtype=np.float64), mt)
    np.asarray(enc, dtype="<f4").tofile(f"{d}/enc_out.f32")
    head = p["head"]
    toks = ctc(t, enc) if head == "ctc" else transducer(t, p, enc, head == "tdt")
    with open(f"{d}/tokens.txt", "w") as f:
        for k, fr, du, cf in toks:
            f.write(f"{k} {fr} {du} {cf:.9g}\n")


if __name__ == "__main__":
    main()
