#!/usr/bin/python3
"""Independent numpy forward pass of a granite test model: the conformer encoder with block-wise
Shaw attention, the mid-depth CTC bypass and the captured blocks, the windowed Q-Former, and the
Granite decoder with its four multipliers, decoded greedily.

Usage: granite_reference.py MODEL_DIR LANE_DIR...
MODEL_DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first), names.txt (the
family's name table), params.txt ("key value" lines) and frontend.json (the model file's
front-end settings). Each LANE_DIR holds samples.f32 (the utterance) and prompt.txt ("prefix_len n_audio eos_id
max_steps", then the prompt ids with the audio slots). Writes per lane stacked.f32 (the log-mel
of the file's front end, two frames to a row: frames x 2 num_mels), enc_out.f32 (frames x
encoder_hidden_size), proj_out.f32 (audio tokens x hidden), steps.f32 ([steps, V]: row 0 the
prompt pass's last row, row k after feeding the k-th generated token) and tokens.txt (the greedy
ids, then "margin" and the smallest top-2 gap).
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


def W(t, key, i=None):
    name = NAMES[key]
    return t[name % i if i is not None else name]


def ints(p, key):
    v = p.get(key, "-")
    return [] if v == "-" else [int(x) for x in v.split(",")]


# ---- Encoder -----------------------------------------------------------------------------------

def block(t, i, key):
    return t[NAMES["block." + key] % i]


def shaw(t, i, x, p):
    H, dh = int(p["enc_heads"]), int(p["enc_head_dim"])
    c, M = int(p["context_size"]), int(p["max_pos_emb"])
    T = x.shape[0]
    n = -(-T // c)
    s = br.ln(x, block(t, i, "norm_attn_w"), block(t, i, "norm_attn_b"))
    s = np.concatenate([s, np.zeros((n * c - T, s.shape[1]))])
    q = br.lin(s, block(t, i, "attn_q_w"))
    kv = br.lin(s, block(t, i, "attn_kv_w"))
    k, v = kv[:, :H * dh], kv[:, H * dh:]
    blk = lambda a: a.reshape(n, c, H, dh).transpose(0, 2, 1, 3)  # (n, H, c, dh)
    q, k, v = blk(q), blk(k), blk(v)
    table = block(t, i, "attn_rel_pos")  # (2M + 1, dh)
    qi, kj = np.meshgrid(np.arange(c), np.arange(c), indexing="ij")
    rel = table[M + qi - kj]  # (c, c, dh): query i, key j at distance i - j
    scores = (q @ k.swapaxes(-1, -2) + np.einsum("nhid,ijd->nhij", q, rel)) / math.sqrt(dh)
    valid = np.arange(n * c).reshape(n, 1, 1, c) < T  # keys inside the clip
    scores = np.where(valid, scores, -np.inf)
    out = (br.softmax(scores) @ v).transpose(0, 2, 1, 3).reshape(n * c, H * dh)[:T]
    return br.lin(out, block(t, i, "attn_out_w"), block(t, i, "attn_out_b"))


def conv(t, i, x, p):
    y = br.ln(x, block(t, i, "norm_conv_w"), block(t, i, "norm_conv_b"))
    pw1 = block(t, i, "conv_pw1_w")
    E = pw1.shape[0] // 2
    y = br.lin(y, pw1.reshape(2 * E, -1), block(t, i, "conv_pw1_b"))
    y = y[:, :E] * br.sigmoid(y[:, E:])
    K = int(p["conv_kernel"])
    kern = block(t, i, "conv_dw_w").reshape(E, K)
    pad = (K - 1) // 2
    yp = np.concatenate([np.zeros((pad, E)), y, np.zeros((pad, E))])
    y = np.stack([(yp[o:o + K] * kern.T).sum(axis=0) for o in range(y.shape[0])])
    y = (y - block(t, i, "conv_bn_mean")) / np.sqrt(block(t, i, "conv_bn_var") + 1e-5) * block(t, i, "conv_bn_w") \
        + block(t, i, "conv_bn_b")
    pw2 = block(t, i, "conv_pw2_w")
    return br.lin(br.silu(y), pw2.reshape(pw2.shape[0], -1), block(t, i, "conv_pw2_b"))


def ffn(t, i, x, which):
    h = br.ln(x, block(t, i, f"norm_{which}_w"), block(t, i, f"norm_{which}_b"))
    y = br.lin(br.silu(br.lin(h, block(t, i, f"{which}_up_w"), block(t, i, f"{which}_up_b"))),
               block(t, i, f"{which}_down_w"), block(t, i, f"{which}_down_b"))
    return x + 0.5 * y


def encoder_block(t, i, x, p):
    x = ffn(t, i, x, "ff1")
    x = x + shaw(t, i, x, p)
    x = x + conv(t, i, x, p)
    x = ffn(t, i, x, "ff2")
    return br.ln(x, block(t, i, "norm_post_w"), block(t, i, "norm_post_b"))


def ctc_bypass(t, x):
    z = br.lin(x, W(t, "kEncCtcProjW"), W(t, "kEncCtcProjB"))
    prob = br.softmax(z)
    return x + br.lin(prob, W(t, "kEncCtcBypassW"), W(t, "kEncCtcBypassB")), z, prob


def encoder(t, p, feats):
    """feats (T, Din) -> (T, Pe): the captured blocks (cat_hidden_layers, counted from 1) and the
    final state."""
    n = int(p["enc_layers"])
    cat = ints(p, "cat_hidden_layers")
    x = br.lin(feats, W(t, "kEncInputLinearW"), W(t, "kEncInputLinearB"))
    caps = []
    for i in range(n):
        x = encoder_block(t, i, x, p)
        if i + 1 in cat:
            caps.append(x)
        if i + 1 == n // 2:
            x = ctc_bypass(t, x)[0]
    return np.concatenate(caps + [x], axis=1)


# ---- Q-Former projector ---------------------------------------------------------------------------

def attention(x, src, wq, bq, wk, bk, wv, bv, wo, bo, heads):
    """x (N, nq, P), src (N, nk, S) -> (N, nq, P)."""
    N, nq, P = x.shape
    hd = P // heads
    split = lambda a: a.reshape(N, a.shape[1], heads, hd).transpose(0, 2, 1, 3)
    q, k, v = split(br.lin(x, wq, bq)), split(br.lin(src, wk, bk)), split(br.lin(src, wv, bv))
    a = br.softmax(q @ k.swapaxes(-1, -2) / math.sqrt(hd)) @ v  # (N, heads, nq, hd)
    return br.lin(a.transpose(0, 2, 1, 3).reshape(N, nq, P), wo, bo)


def projector(t, p, enc):
    T, Pe = enc.shape
    Wn, R = int(p["window_size"]), int(p["downsample_rate"])
    heads, eps = int(p["prj_heads"]), float(p["prj_eps"])
    N, Q = -(-T // Wn), Wn // R
    frames = np.concatenate([enc, np.zeros((N * Wn - T, Pe))]).reshape(N, Wn, Pe)
    query = W(t, "kPrjQuery").reshape(3, -1)
    query = br.ln(query, W(t, "kPrjFinalNormW"), W(t, "kPrjFinalNormB"), eps)
    q = np.broadcast_to(np.tile(query, (Q // 3, 1)), (N, Q, query.shape[1])).copy()
    for i in range(int(p["prj_layers"])):
        w = lambda key: W(t, key, i)
        a = attention(q, q, w("kPrjSelfQW"), w("kPrjSelfQB"), w("kPrjSelfKW"), w("kPrjSelfKB"), w("kPrjSelfVW"),
                      w("kPrjSelfVB"), w("kPrjSelfOutW"), w("kPrjSelfOutB"), heads)
        q = br.ln(q + a, w("kPrjNormSelfW"), w("kPrjNormSelfB"), eps)
        a = attention(q, frames, w("kPrjCrossQW"), w("kPrjCrossQB"), w("kPrjCrossKW"), w("kPrjCrossKB"),
                      w("kPrjCrossVW"), w("kPrjCrossVB"), w("kPrjCrossOutW"), w("kPrjCrossOutB"), heads)
        q = br.ln(q + a, w("kPrjNormCrossW"), w("kPrjNormCrossB"), eps)
        f = br.lin(br.gelu_erf(br.lin(q, w("kPrjFfnUpW"), w("kPrjFfnUpB"))), w("kPrjFfnDownW"), w("kPrjFfnDownB"))
        q = br.ln(q + f, w("kPrjNormFfnW"), w("kPrjNormFfnB"), eps)
    return br.lin(q.reshape(N * Q, -1), W(t, "kPrjLinearW"), W(t, "kPrjLinearB"))


# ---- Decoder ---------------------------------------------------------------------------------------

def decoder_layers(t, p, x, mask):
    """x (T, D) already scaled by the embedding multiplier; mask additive (T, T) or None."""
    nh, nkv, hd = int(p["dec_heads"]), int(p["dec_kv_heads"]), int(p["head_dim"])
    eps, base = float(p["rms_eps"]), float(p["rope_theta"])
    attn_mult, r = float(p["attn_mult"]), float(p["residual_mult"])
    T = x.shape[0]
    pos = np.arange(T, dtype=np.float64)
    for i in range(int(p["dec_layers"])):
        w = lambda key: W(t, key, i)
        h = br.rms(x, w("kDecNormAttn"), eps)
        q = br.rope_neox(br.lin(h, w("kDecQ")).reshape(T, nh, hd), pos, base)
        k = br.rope_neox(br.lin(h, w("kDecK")).reshape(T, nkv, hd), pos, base)
        v = br.lin(h, w("kDecV")).reshape(T, nkv, hd)
        group = nh // nkv
        out = np.zeros((T, nh, hd))
        for head in range(nh):
            s = q[:, head] @ k[:, head // group].T * attn_mult
            if mask is not None:
                s = s + mask
            out[:, head] = br.softmax(s) @ v[:, head // group]
        x = x + br.lin(out.reshape(T, nh * hd), w("kDecO")) * r
        h = br.rms(x, w("kDecNormFfn"), eps)
        f = br.lin(br.silu(br.lin(h, w("kDecGate"))) * br.lin(h, w("kDecUp")), w("kDecDown"))
        x = x + f * r
    return x


def head_logits(t, p, x):
    x = br.rms(x, W(t, "kDecOutputNorm"), float(p["rms_eps"]))
    head = W(t, "kDecTokenEmbd") if p.get("tied", "1") == "1" else W(t, "kDecOutput")
    return br.lin(x, head) / float(p["logits_scaling"])


def embed(t, p, ids, audio, prefix):
    x = W(t, "kDecTokenEmbd")[np.asarray(ids)].copy()
    if audio is not None:
        x[prefix:prefix + audio.shape[0]] = audio
    return x * float(p["emb_mult"])


def stacked_features(mel_config, lane):
    """The utterance's log-mel as rows of two consecutive frames (an odd last frame dropped);
    also written to the lane's stacked.f32."""
    samples = np.fromfile(f"{lane}/samples.f32", dtype="<f4")
    mel = features_reference.log_mel(samples, mel_config)
    frames = mel.shape[1] // 2 * 2
    stacked = mel[:, :frames].T.reshape(frames // 2, 2 * mel.shape[0])
    stacked.astype("<f4").tofile(f"{lane}/stacked.f32")
    return stacked


def causal(T):
    return np.triu(np.full((T, T), -np.inf), 1)


def decode(t, p, prompt, audio, prefix, eos, max_steps):
    ids = list(prompt)
    rows, out = [], []
    while True:
        x = decoder_layers(t, p, embed(t, p, ids, audio, prefix), causal(len(ids)))
        logits = head_logits(t, p, x[-1:])[0]
        rows.append(logits)
        nxt = int(np.argmax(logits))
        out.append(nxt)
        if nxt == eos or len(out) >= max_steps:
            return out, np.stack(rows)
        ids.append(nxt)


def main():
    model = sys.argv[1]
    t, p = br.load(model)
    load_names(model)
    for lane in sys.argv[2:]:
        with open(f"{lane}/prompt.txt") as f:
            prefix, n_audio, eos, max_steps = (int(v) for v in f.readline().split())
            prompt = [int(v) for v in f.readline().split()]
        enc = encoder(t, p, stacked_features(features_reference.file_config(f"{model}/frontend.json"), lane))
        enc.astype("<f4").tofile(f"{lane}/enc_out.f32")
        audio = projector(t, p, enc)[:n_audio]
        audio.astype("<f4").tofile(f"{lane}/proj_out.f32")
        ids, rows = decode(t, p, prompt, audio, prefix, eos, max_steps)
        rows.astype("<f4").tofile(f"{lane}/steps.f32")
        top2 = np.sort(rows, axis=1)[:, -2:]
        with open(f"{lane}/tokens.txt", "w") as f:
            f.write(" ".join(str(i) for i in ids) + "\n")
            f.write(f"margin {float(np.min(top2[:, 1] - top2[:, 0]))}\n")


if __name__ == "__main__":
    main()
