#!/usr/bin/python3
"""Independent numpy forward passes of the engine's encoder and decoder blocks.

Usage: blocks_reference.py CASE DIR
DIR holds manifest.txt ("name ne0 ne1 ..." per tensor, innermost extent first), NAME.f32 per
tensor and params.txt ("key value" lines). A tensor [ne0, ne1, ne2] is read as a numpy array of
shape (ne2, ne1, ne0), so a linear weight [in, out] is the usual (out, in) matrix and encoder
activations [d, T, B] are (B, T, d). The result is written to DIR/out.f32 in the engine's
element order.
"""
import math
import sys

import numpy as np


def load(d):
    t = {}
    with open(f"{d}/manifest.txt") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, ne = parts[0], [int(x) for x in parts[1:]]
            a = np.fromfile(f"{d}/{name}.f32", dtype="<f4").astype(np.float64)
            t[name] = a.reshape(list(reversed(ne)))
    p = {}
    with open(f"{d}/params.txt") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                p[parts[0]] = parts[1]
    return t, p


def ln(x, w=None, b=None, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def rms(x, w=None, eps=1e-6):
    y = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return y * w if w is not None else y


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    m = np.max(x, axis=-1, keepdims=True)
    m = np.where(np.isfinite(m), m, 0.0)
    e = np.exp(x - m)
    return e / e.sum(axis=-1, keepdims=True)


def g(t, name):
    return t.get(name)


def ffn(t, x, pre):
    h = ln(x, g(t, pre + "_norm_w"), g(t, pre + "_norm_b"))
    y = lin(silu(lin(h, t[pre + "_w1"], g(t, pre + "_b1"))), t[pre + "_w2"], g(t, pre + "_b2"))
    return x + 0.5 * y


def conv_module(t, p, x):
    """x (B, T, d) -> (B, T_out, d)."""
    B, T, d = x.shape
    K = int(p["kernel"])
    h = lin(x, t["pw1_w"].reshape(2 * d, d), g(t, "pw1_b"))
    h = h[..., :d] * sigmoid(h[..., d:])
    if "conv_time_mask" in t:
        h = h * t["conv_time_mask"].reshape(-1, 1, T).transpose(0, 2, 1)
    left, right = int(p.get("conv_left", -1)), int(p.get("conv_right", -1))
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    if left > 0 and "conv_cache" in t:
        pre = t["conv_cache"].reshape(B, d, -1).transpose(0, 2, 1)
        p["_cache_tail"] = np.concatenate([pre, h], axis=1)[:, -left:, :]
    else:
        pre = np.zeros((B, left, d))
    hp = np.concatenate([pre, h, np.zeros((B, right, d))], axis=1)
    w = t["dw_w"].reshape(d, K)
    n_out = hp.shape[1] - K + 1
    y = np.zeros((B, n_out, d))
    for k in range(K):
        y += hp[:, k:k + n_out, :] * w[:, k]
    if "dw_b" in t:
        y = y + t["dw_b"]
    if p.get("conv_ln", "0") == "1":
        y = ln(y, g(t, "conv_ln_w"), g(t, "conv_ln_b"))
    else:
        y = y * t["bn_scale"] + t["bn_shift"]
    y = silu(y)
    return lin(y, t["pw2_w"].reshape(d, d), g(t, "pw2_b"))


def rel_pos_mhsa(t, p, kv_in, q_in=None, k_pre=None, v_pre=None):
    H = int(p["n_heads"])
    q_src = kv_in if q_in is None else q_in
    B, Tq, d = q_src.shape
    dh = d // H
    Q = lin(q_src, t["q_w"], g(t, "q_b")).reshape(B, Tq, H, dh)
    K = (k_pre if k_pre is not None else lin(kv_in, t["k_w"], g(t, "k_b")))
    V = (v_pre if v_pre is not None else lin(kv_in, t["v_w"], g(t, "v_b")))
    Tkv = K.shape[1]
    K = K.reshape(B, Tkv, H, dh)
    V = V.reshape(B, Tkv, H, dh)
    pos = t["pos_emb"].reshape(-1, d)
    P = lin(pos, t["pos_w"]).reshape(-1, H, dh)
    L = P.shape[0]
    qu = Q + (t["pos_bias_u"] if "pos_bias_u" in t else 0.0)
    qv = Q + (t["pos_bias_v"] if "pos_bias_v" in t else 0.0)
    ac = np.einsum("bihd,bjhd->bhij", qu, K)
    bd_full = np.einsum("bihd,lhd->bhil", qv, P)
    left, right = int(p.get("att_left", -1)), int(p.get("att_right", -1))
    mode = int(p.get("att_mask_mode", 0))
    windowed = mode != 1 and left >= 0 and right >= 0
    S = np.full((B, H, Tq, Tkv), -np.inf)
    for i in range(Tq):
        for j in range(Tkv):
            row = (left + j - i) if windowed else (Tq - 1 + j - i)
            if 0 <= row < L and (not windowed or -left <= j - i <= right):
                S[:, :, i, j] = bd_full[:, :, i, row]
    scores = ac + S
    if mode == 1 and "att_mask" in t:
        scores = scores + t["att_mask"]
    if "att_bias" in t:
        scores = scores + t["att_bias"]
    prob = softmax(scores / math.sqrt(dh))
    out = np.einsum("bhij,bjhd->bihd", prob, V).reshape(B, Tq, d)
    return lin(out, t["out_w"], g(t, "out_b"))


def conformer_block(t, p, x):
    x = ffn(t, x, "ff1")
    h = ln(x, g(t, "att_norm_w"), g(t, "att_norm_b"))
    mode = p.get("cache", "none")
    if mode == "att":
        cache = t["att_cache"]
        kv = np.concatenate([cache, h], axis=1)
        p["_cache_tail"] = kv[:, -cache.shape[1]:, :]
        a = rel_pos_mhsa(t, p, kv, q_in=h)
    elif mode == "kv":
        k_all = np.concatenate([t["k_cache"], lin(h, t["k_w"], g(t, "k_b"))], axis=1)
        v_all = np.concatenate([t["v_cache"], lin(h, t["v_w"], g(t, "v_b"))], axis=1)
        C = t["k_cache"].shape[1]
        p["_cache_tail"] = np.concatenate([k_all[:, -C:, :], v_all[:, -C:, :]], axis=1)
        a = rel_pos_mhsa(t, p, h, k_pre=k_all, v_pre=v_all)
    else:
        a = rel_pos_mhsa(t, p, h)
    x = x + a
    x = x + conv_module(t, p, ln(x, g(t, "conv_norm_w"), g(t, "conv_norm_b")))
    x = ffn(t, x, "ff2")
    return ln(x, g(t, "final_norm_w"), g(t, "final_norm_b"))


def case_ffn(t, p):
    return ffn(t, t["x"], "ff1")


def case_conv_module(t, p):
    y = conv_module(t, p, t["x"])
    if p.get("want") == "cache":
        return p["_cache_tail"].transpose(0, 2, 1)  # (B, d, C): [C, d, B]
    return y


def case_rel_pos_mhsa(t, p):
    m = p.get("mode", "square")
    if m == "rect":
        return rel_pos_mhsa(t, p, t["x"], q_in=t["q"])
    if m == "pre":
        return rel_pos_mhsa(t, p, t["x"], k_pre=t["k_pre"], v_pre=t["v_pre"])
    return rel_pos_mhsa(t, p, t["x"])


def case_conformer_block(t, p):
    y = conformer_block(t, p, t["x"])
    if p.get("want") == "cache":
        return p["_cache_tail"]
    return y


CASES = {
    "ffn": case_ffn,
    "conv_module": case_conv_module,
    "rel_pos_mhsa": case_rel_pos_mhsa,
    "conformer_block": case_conformer_block,
}


def main():
    case, d = sys.argv[1], sys.argv[2]
    t, p = load(d)
    out = CASES[case](t, p)
    np.asarray(out, dtype="<f4").tofile(f"{d}/out.f32")


if __name__ == "__main__":
    main()
