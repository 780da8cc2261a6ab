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
    e = t["pw1_w"].size // (2 * d)  # gated channels: d, or more for an expanding module
    h = lin(x, t["pw1_w"].reshape(2 * e, d), g(t, "pw1_b"))
    h = h[..., :e] * sigmoid(h[..., e:])
    if "conv_time_mask" in t:
        h = h * t["conv_time_mask"].reshape(-1, 1, T).transpose(0, 2, 1)
    left, right = int(p.get("conv_left", -1)), int(p.get("conv_right", -1))
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    if left > 0 and "conv_cache" in t:
        pre = t["conv_cache"].reshape(B, e, -1).transpose(0, 2, 1)
        p["_cache_tail"] = np.concatenate([pre, h], axis=1)[:, -left:, :]
    else:
        pre = np.zeros((B, left, e))
    hp = np.concatenate([pre, h, np.zeros((B, right, e))], axis=1)
    w = t["dw_w"].reshape(e, K)
    n_out = hp.shape[1] - K + 1
    y = np.zeros((B, n_out, e))
    for k in range(K):
        y += hp[:, k:k + n_out, :] * w[:, k]
    if "dw_b" in t:
        y = y + t["dw_b"]
    if p.get("conv_ln", "0") == "1":
        y = ln(y, g(t, "conv_ln_w"), g(t, "conv_ln_b"))
    else:
        y = y * t["bn_scale"] + t["bn_shift"]
    y = silu(y)
    return lin(y, t["pw2_w"].reshape(d, e), g(t, "pw2_b"))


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


def rope_neox(x, pos, base):
    """x (T, H, hd), pos (T,)."""
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-2.0 * np.arange(half) / hd)
    ang = pos[:, None] * inv[None, :]  # (T, half)
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x0, x1 = x[..., :half], x[..., half:]
    return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=-1)


def causal_layer(t, p, x, pos, past_k=None, past_v=None):
    """x (T, hidden) at positions pos; past_k/v (P, Hkv, hd) already rotated. Returns y, k, v."""
    H, Hkv, hd = int(p["n_head"]), int(p["n_head_kv"]), int(p["head_dim"])
    eps, base = float(p["rms_eps"]), float(p["rope_base"])
    T = x.shape[0]
    h = rms(x, t["attn_norm"], eps)
    q = lin(h, t["wq"]).reshape(T, H, hd)
    k = lin(h, t["wk"]).reshape(T, Hkv, hd)
    v = lin(h, t["wv"]).reshape(T, Hkv, hd)
    if "q_norm" in t:
        q = rms(q, t["q_norm"], eps)
    if "k_norm" in t:
        k = rms(k, t["k_norm"], eps)
    q, k = rope_neox(q, pos, base), rope_neox(k, pos, base)
    K = k if past_k is None else np.concatenate([past_k, k], axis=0)
    V = v if past_v is None else np.concatenate([past_v, v], axis=0)
    P = K.shape[0] - T
    out = np.zeros((T, H, hd))
    group = H // Hkv
    for hh in range(H):
        kh = hh // group
        s = q[:, hh, :] @ K[:, kh, :].T / math.sqrt(hd)  # (T, P + T)
        for i in range(T):
            s[i, P + i + 1:] = -np.inf
        out[:, hh, :] = softmax(s) @ V[:, kh, :]
    y = x + lin(out.reshape(T, H * hd), t["wo"])
    f = rms(y, t["ffn_norm"], eps)
    if "ffn_norm_extra" in t:
        f = f * t["ffn_norm_extra"]
    gu = lin(f, t["ffn_gate_up"])
    I = gu.shape[-1] // 2
    y = y + lin(silu(gu[:, :I]) * gu[:, I:], t["ffn_down"])
    return y, k, v


def case_causal_layer(t, p):
    """Lanes of x (L, T, hidden); every lane starts at position 0."""
    x = t["x"]
    if x.ndim == 2:
        x = x[None]
    outs = []
    for lane in range(x.shape[0]):
        y, k, v = causal_layer(t, p, x[lane], np.arange(x.shape[1], dtype=np.float64))
        outs.append({"out": y, "k": k, "v": v}[p.get("want", "out")])
    return np.stack(outs)


def conv2d(x, w, stride, pad, groups=1):
    """x (B, Cin, H, W); w (Cout, Cin/groups, KH, KW); symmetric zero padding."""
    B, Cin, Hh, Ww = x.shape
    Cout, cpg, KH, KW = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    Ho = (Hh + 2 * pad - KH) // stride + 1
    Wo = (Ww + 2 * pad - KW) // stride + 1
    out = np.zeros((B, Cout, Ho, Wo))
    opg = Cout // groups
    for oc in range(Cout):
        gi = oc // opg
        for ic in range(cpg):
            src = xp[:, gi * cpg + ic]
            for ky in range(KH):
                for kx in range(KW):
                    patch = src[:, ky:ky + stride * (Ho - 1) + 1:stride, kx:kx + stride * (Wo - 1) + 1:stride]
                    out[:, oc] += w[oc, ic, ky, kx] * patch
    return out


def case_pre_encode(t, p):
    causal = p.get("causal", "0") == "1"
    pad = 0 if causal else 1
    mel = t["mel"]  # (B, 1, n_mels, T)
    x = mel.transpose(0, 1, 3, 2)  # (B, 1, T, F): height = time, width = frequency
    C = t["conv0_w"].shape[0]

    def cpad(v):
        return np.pad(v, ((0, 0), (0, 0), (2, 1), (2, 1))) if causal else v

    def bias(v, name):
        return v + t[name].reshape(1, -1, 1, 1) if name in t else v

    def mask(v, name):
        return v * t[name].reshape(v.shape[0], 1, -1, 1) if name in t else v

    x = np.maximum(bias(conv2d(cpad(x), t["conv0_w"], 2, pad), "conv0_b"), 0)
    x = mask(x, "mask_s1")
    for dw, pw, m in (("conv2", "conv3", "mask_s2"), ("conv5", "conv6", "mask_s3")):
        x = bias(conv2d(cpad(x), t[dw + "_w"], 2, pad, groups=C), dw + "_b")
        x = np.maximum(bias(conv2d(x, t[pw + "_w"], 1, 0), pw + "_b"), 0)
        x = mask(x, m)
    B, C, Tp, Fp = x.shape
    flat = x.transpose(0, 2, 1, 3).reshape(B, Tp, C * Fp)
    return lin(flat, t["out_w"], g(t, "out_b"))


def sanm_attention(t, p, x):
    H, K = int(p["n_heads"]), int(p["kernel"])
    B, T, _ = x.shape
    qkv = lin(x, t["qkv_w"], g(t, "qkv_b"))
    d = qkv.shape[-1] // 3
    q, k, v = qkv[..., :d], qkv[..., d:2 * d], qkv[..., 2 * d:]
    m = v * t["fsmn_mask"].reshape(B, T, 1) if "fsmn_mask" in t else v
    w = t["fsmn_w"].reshape(d, K)
    P = (K - 1) // 2
    mp = np.pad(m, ((0, 0), (P, P), (0, 0)))
    mem = np.zeros_like(v)
    for kk in range(K):
        mem += mp[:, kk:kk + T, :] * w[:, kk]
    mem = mem + v
    dh = d // H
    qh, kh, vh = (a.reshape(B, T, H, dh).transpose(0, 2, 1, 3) for a in (q, k, v))
    sc = qh @ kh.transpose(0, 1, 3, 2)
    if "att_mask" in t:
        sc = sc + t["att_mask"]
    pr = softmax(sc / math.sqrt(dh))
    out = (pr @ vh).transpose(0, 2, 1, 3).reshape(B, T, d)
    return lin(out, t["out_w"], g(t, "out_b")) + mem


def case_sanm(t, p):
    x = t["x"]
    eps = 1e-12
    ffn = lambda v: lin(np.maximum(lin(v, t["ffn_w1"], g(t, "ffn_b1")), 0), t["ffn_w2"], g(t, "ffn_b2"))
    a = sanm_attention(t, p, ln(x, g(t, "norm1_w"), g(t, "norm1_b"), eps))
    y = a if p.get("first", "0") == "1" else x + a
    return y + ffn(ln(y, g(t, "norm2_w"), g(t, "norm2_b"), eps))


def sinusoidal_positions(dim, frames):
    """The SAN-M families' position table (frames, dim): sines then cosines, positions from 1."""
    half = dim // 2
    inv = np.exp(-math.log(10000.0) / (half - 1) * np.arange(half))
    pos = np.arange(1, frames + 1)[:, None] * inv[None, :]
    return np.concatenate([np.sin(pos), np.cos(pos)], axis=1)


def sanm_layer(t, names, prefix, x, n_heads, kernel, first):
    """One SAN-M layer of a family file on x (T, d_in); names maps the name-table ids to names."""
    def w(suffix):
        return t[prefix + names[suffix]]

    lt = {
        "norm1_w": w("kNormAttnWeight"), "norm1_b": w("kNormAttnBias"),
        "qkv_w": w("kAttnQkvWeight"), "qkv_b": w("kAttnQkvBias"),
        "out_w": w("kAttnOutWeight"), "out_b": w("kAttnOutBias"),
        "fsmn_w": w("kAttnFsmnWeight"),
        "norm2_w": w("kNormFfnWeight"), "norm2_b": w("kNormFfnBias"),
        "ffn_w1": w("kFfnFc1Weight"), "ffn_b1": w("kFfnFc1Bias"),
        "ffn_w2": w("kFfnFc2Weight"), "ffn_b2": w("kFfnFc2Bias"),
        "x": x[None],
    }
    return case_sanm(lt, {"n_heads": n_heads, "kernel": kernel, "first": "1" if first else "0"})[0]


def sanm_encoder(t, names, x, n_heads, kernel, n_blocks, tp_blocks, taps=None):
    """The Kaldi-feature families' SAN-M encoder on x (T, d_input), already scaled and with the
    positions added: the first layer, n_blocks - 1 main layers, the after-norm, tp_blocks
    second-stack layers and the tp-norm. taps, when given, collects each stage's output by name."""
    def tap(name, v):
        if taps is not None:
            taps[name] = v
        return v

    x = tap("encoders0.0", sanm_layer(t, names, names["kFirstLayer"], x, n_heads, kernel, True))
    for i in range(n_blocks - 1):
        x = tap(f"encoders.{i}", sanm_layer(t, names, names["kMainLayer"] % i, x, n_heads, kernel, False))
    x = tap("after_norm", ln(x, t[names["kAfterNormWeight"]], t[names["kAfterNormBias"]], 1e-12))
    for i in range(tp_blocks):
        x = tap(f"tp_encoders.{i}", sanm_layer(t, names, names["kTpLayer"] % i, x, n_heads, kernel, False))
    return tap("tp_norm", ln(x, t[names["kTpNormWeight"]], t[names["kTpNormBias"]], 1e-12))


def load_names(d):
    """The family's name table DIR/names.txt ("id name" lines) as a dict."""
    names = {}
    with open(f"{d}/names.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                names[parts[0]] = parts[1]
    return names


def rel_to_abs(X):
    """X (..., m, n) in numpy order (the engine's [n, m])."""
    lead = X.shape[:-2]
    m, n = X.shape[-2:]
    padded = np.concatenate([np.zeros(lead + (m, 1)), X], axis=-1)  # (.., m, n + 1)
    r = padded.reshape(lead + (n + 1, m))[..., 1:, :]                 # drop the first row
    return r.reshape(lead + (m, n))


def case_shaw(t, p):
    H, dh, c, n = int(p["n_heads"]), int(p["d_head"]), int(p["c"]), int(p["n"])
    x = t["x"]
    B, T, D = x.shape
    s = ln(x, g(t, "norm_w"), g(t, "norm_b"), float(p["eps"]))
    if T < n * c:
        s = np.concatenate([s, t["zero_pad"]], axis=1)
    Q = lin(s, t["q_w"])
    KV = lin(s, t["kv_w"])
    K, V = KV[..., :H * dh], KV[..., H * dh:]
    blk = lambda a: a.reshape(B, n, c, H, dh).transpose(0, 1, 3, 2, 4)  # (B, n, H, c, dh)
    q, k, v = blk(Q), blk(K), blk(V)
    table = t["rel_table"]  # (n_dist, dh)
    E = q @ k.swapaxes(-1, -2)  # (B, n, H, i, j)
    if "dist_rows" in t:
        R = table[t["dist_rows"].astype(int).reshape(-1)]
        F = rel_to_abs(q @ R.T)[..., :c]
    else:
        idx = t["rel_idx"].astype(int).reshape(c, c)
        F = np.einsum("bnhid,ijd->bnhij", q, table[idx])
    sc = (E + F) / math.sqrt(dh)
    if "block_mask" in t:
        sc = sc + t["block_mask"].reshape(B, n, 1, c, c)
    out = softmax(sc) @ v  # (B, n, H, c, dh)
    out = out.transpose(0, 1, 3, 2, 4).reshape(B, n * c, H * dh)[:, :T]
    return lin(out, t["out_w"], g(t, "out_b"))


def case_mha(t, p):
    H = int(p["n_heads"])
    x = t["x"]
    src = t["src"] if "src" in t else x
    n, d = x.shape
    m = src.shape[0]
    hd = d // H
    heads = lambda a, rows: a.reshape(rows, H, hd).transpose(1, 0, 2)  # (H, rows, hd)
    q = heads(lin(x, t["q_w"], g(t, "q_b")), n)
    k = heads(lin(src, t["k_w"], g(t, "k_b")), m)
    v = heads(lin(src, t["v_w"], g(t, "v_b")), m)
    sc = q @ k.transpose(0, 2, 1) / math.sqrt(hd)
    if "mask" in t:
        sc = sc + t["mask"].reshape(1, n, m)
    out = (softmax(sc) @ v).transpose(1, 0, 2).reshape(n, d)
    return lin(out, t["out_w"], g(t, "out_b"))


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def conv1d(x, w, b, stride, pad):
    """x (T, C_in); w (C_out, C_in, K), zero padding on both sides → (T', C_out)."""
    K = w.shape[2]
    xp = np.pad(x, ((pad, pad), (0, 0)))
    t_out = (x.shape[0] + 2 * pad - K) // stride + 1
    y = np.zeros((t_out, w.shape[0]))
    for k in range(K):
        y += xp[k : k + stride * (t_out - 1) + 1 : stride] @ w[:, :, k].T
    return y + b


def mha_self(x, pre, t, H):
    T, d = x.shape
    hd = d // H
    heads = lambda a: a.reshape(T, H, hd).transpose(1, 0, 2)
    q = heads(lin(x, t[pre + "q_w"], t[pre + "q_b"]))
    k = heads(lin(x, t[pre + "k_w"]))
    v = heads(lin(x, t[pre + "v_w"], t[pre + "v_b"]))
    out = (softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v).transpose(1, 0, 2).reshape(T, d)
    return lin(out, t[pre + "out_w"], t[pre + "out_b"])


def case_window_encoder(t, p):
    """Windows of mel [n_mels, F, W] (or [F, n_mels, W] with time_major 1) → [d, T · W]."""
    H, n_layers = int(p["n_heads"]), int(p["n_layers"])
    mel = t["mel"]
    if mel.ndim == 2:
        mel = mel[None]
    if p.get("time_major") == "1":
        mel = mel.transpose(0, 2, 1)  # (W, F, n_mels)
    outs = []
    for win in mel:
        x = gelu_erf(conv1d(win, t["conv0_w"], t["conv0_b"], 1, 1))
        x = gelu_erf(conv1d(x, t["conv1_w"], t["conv1_b"], 2, 1))
        x = x + t["pos_emb"][: x.shape[0]]
        for il in range(n_layers):
            pre = f"l{il}."
            x = x + mha_self(ln(x, t[pre + "norm_attn_w"], t[pre + "norm_attn_b"]), pre, t, H)
            h = ln(x, t[pre + "norm_ffn_w"], t[pre + "norm_ffn_b"])
            x = x + lin(gelu_erf(lin(h, t[pre + "fc1_w"], t[pre + "fc1_b"])), t[pre + "fc2_w"], t[pre + "fc2_b"])
        outs.append(ln(x, t["final_norm_w"], t["final_norm_b"]))
    return np.concatenate(outs)


def case_stacking_projector(t, p):
    """x [D, T, B] → [E, T // ds, B]: ds frames laid end to end, then W2 · GELU(W1 · x)."""
    ds = int(p["ds"])
    x = t["x"]
    if x.ndim == 2:
        x = x[None]
    n = x.shape[1] // ds
    outs = []
    for seq in x:
        stacked = seq[: n * ds].reshape(n, ds * seq.shape[1])
        outs.append(lin(gelu_erf(lin(stacked, t["linear_1"])), t["linear_2"]))
    return np.stack(outs)


def case_speech_prefill(t, p):
    """The causal-LM decoder over one prompt with audio in it; the last row's logits [V]."""
    n_layers = int(p["n_layers"])
    ids = t["ids"].astype(np.int64)
    x = t["token_embd"][ids]
    if "keep" in t:
        x = x * t["keep"].reshape(-1, 1) + t["dense"]
    else:
        a = int(p["audio_start"])
        x[a : a + t["audio"].shape[0]] = t["audio"]
    pos = np.arange(x.shape[0], dtype=np.float64)
    for il in range(n_layers):
        layer = {k[len(f"l{il}.") :]: v for k, v in t.items() if k.startswith(f"l{il}.")}
        x, _, _ = causal_layer(layer, p, x, pos)
    h = rms(x[-1:], t["output_norm"], float(p["rms_eps"]))
    return lin(h, t.get("head", t["token_embd"]))[0]


CASES = {
    "mha": case_mha,
    "pre_encode": case_pre_encode,
    "sanm": case_sanm,
    "shaw": case_shaw,
    "causal_layer": case_causal_layer,
    "ffn": case_ffn,
    "conv_module": case_conv_module,
    "rel_pos_mhsa": case_rel_pos_mhsa,
    "conformer_block": case_conformer_block,
    "window_encoder": case_window_encoder,
    "stacking_projector": case_stacking_projector,
    "speech_prefill": case_speech_prefill,
}


def main():
    case, d = sys.argv[1], sys.argv[2]
    t, p = load(d)
    out = CASES[case](t, p)
    np.asarray(out, dtype="<f4").tofile(f"{d}/out.f32")


if __name__ == "__main__":
    main()
