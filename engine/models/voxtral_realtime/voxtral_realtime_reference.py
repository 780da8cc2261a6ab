#!/usr/bin/env python3
"""Independent numpy forward pass of a voxtral_realtime test model.

Usage: voxtral_realtime_reference.py WEIGHTS CASE...
WEIGHTS holds the test writer's tensors (NAME.f32, manifest.txt), names.txt (role name),
hparams.txt and frontend.json (the model file's front-end settings). Each CASE holds audio.f32
(16 kHz samples) and case.txt ("delay D" and "steps S" lines: the delay and the most greedy
tokens to decode; an optional "window W" line decodes as a stream does, each position after the
prompt seeing only the W latest positions, itself included). Writes into CASE:
mel.f32 (the padded timeline's log-mel, [bins, frames]), stem.f32 ([T_enc, D]), enc_out.f32
([T_enc, D]), proj.f32 ([n_audio, E]), ada.f32 ([L, E], the delay's feed-forward norms),
step_logits.f32 ([steps, V]: row 0 the prompt's last position, row k the logits after feeding
the k-th generated token) and tokens.txt (the greedy ids, the end token excluded, then the
smallest top-2 margin). An optional verify.txt in CASE holds one token sequence a line (a verify
cycle's committed tokens, then its last token and drafts, K + 1 of them, K given first on the
line: "K id id ..."); verify_logits.f32 gets, per line, the causal pass's logits of the last
K + 1 positions ([rows, V], positions past the audio fed zero audio rows).
"""
import math
import os
import sys
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import features_reference  # noqa: E402

d = Path(sys.argv[1])
W = {}
for line in (d / "manifest.txt").read_text().split("\n"):
    if not line.strip():
        continue
    name, *ne = line.split()
    shape = tuple(int(x) for x in reversed(ne))
    W[name] = np.fromfile(d / (name + ".f32"), dtype=np.float32).astype(np.float64).reshape(shape)
N = dict(line.split() for line in (d / "names.txt").read_text().split("\n") if line.strip())
hp = {}
for line in (d / "hparams.txt").read_text().split("\n"):
    if line.strip():
        k, v = line.split()
        hp[k.replace("stt.voxtral_realtime.", "").replace("stt.frontend.", "fe.")] = float(v)
I = lambda k: int(hp[k])


def T(role, i=None):
    name = N[role]
    return W[name.replace("%d", str(i))] if i is not None else W[name]


erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def rope(x, pos, base):
    # x (T, heads, hd): the two halves of each head turn together (NeoX).
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def softmax_rows(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def conv1d(x, w, b, stride):
    # x (T, Cin), w (Cout, Cin, 3), no padding; cross-correlation.
    t_out = (x.shape[0] - 3) // stride + 1
    out = np.zeros((t_out, w.shape[0]))
    for k in range(3):
        out += x[k:k + stride * (t_out - 1) + 1:stride] @ w[:, :, k].T
    return out + b


def stem(mel):
    x = mel.T  # (T, M)
    x = np.concatenate([np.zeros((2, x.shape[1])), x])
    y0 = gelu(conv1d(x, T("conv0_w"), T("conv0_b"), 1))
    y0 = np.concatenate([np.zeros((1, y0.shape[1])), y0])
    return gelu(conv1d(y0, T("conv1_w"), T("conv1_b"), 2))


def encoder(x):
    n = x.shape[0]
    heads, hd = I("encoder.n_heads"), I("encoder.head_dim")
    eps, base, window = hp["encoder.rms_norm_eps"], hp["encoder.rope_theta"], I("encoder.sliding_window")
    pos = np.arange(n, dtype=np.float64)
    q_pos, k_pos = np.arange(n)[:, None], np.arange(n)[None, :]
    mask = np.where((k_pos <= q_pos) & (q_pos - k_pos < window), 0.0, -np.inf)
    for il in range(I("encoder.n_layers")):
        h = rms_norm(x, T("enc_norm_attn", il), eps)
        q = (h @ T("enc_q_w", il).T + T("enc_q_b", il)).reshape(n, heads, hd)
        k = (h @ T("enc_k_w", il).T).reshape(n, heads, hd)
        v = (h @ T("enc_v_w", il).T + T("enc_v_b", il)).reshape(n, heads, hd)
        q, k = rope(q, pos, base), rope(k, pos, base)
        out = np.zeros((n, heads, hd))
        for hh in range(heads):
            p = softmax_rows(q[:, hh] @ k[:, hh].T / math.sqrt(hd) + mask)
            out[:, hh] = p @ v[:, hh]
        x = x + out.reshape(n, heads * hd) @ T("enc_out_w", il).T + T("enc_out_b", il)
        f = rms_norm(x, T("enc_norm_ffn", il), eps)
        g = silu(f @ T("enc_gate", il).T) * (f @ T("enc_up", il).T)
        x = x + g @ T("enc_down_w", il).T + T("enc_down_b", il)
    return rms_norm(x, T("enc_final_norm"), eps)


def project(enc):
    ds = I("projector.downsample_factor")
    n = enc.shape[0] // ds
    stacked = enc[: n * ds].reshape(n, ds * enc.shape[1])
    return gelu(stacked @ T("proj1").T) @ T("proj2").T


def ada_scale(delay):
    E, L = I("decoder.hidden_size"), I("decoder.n_layers")
    f = T("time_inv_freq")
    t = np.concatenate([np.cos(delay * f), np.sin(delay * f)])
    rows = []
    for il in range(L):
        a = gelu(T("dec_ada1", il) @ t)
        a = T("dec_ada2", il) @ a
        rows.append(T("dec_norm_ffn", il) * (1.0 + a))
    return np.array(rows)


def decoder_logits(x, ada, prompt, window, rows=1):
    """The logits of the last `rows` positions, [rows, V]; one row alone comes back as [V]."""
    eps, base = hp["decoder.rms_norm_eps"], hp["decoder.rope_theta"]
    nh, nkv, hd = I("decoder.n_heads"), I("decoder.n_kv_heads"), I("decoder.head_dim")
    n = x.shape[0]
    pos = np.arange(n, dtype=np.float64)
    q_pos, k_pos = pos[:, None], pos[None, :]
    # The prompt's rows are one causal pass; a stream's later positions see only its window.
    seen = (k_pos <= q_pos) & ((q_pos < prompt) | (q_pos - k_pos < window))
    causal = np.where(seen, 0.0, -np.inf)
    for il in range(I("decoder.n_layers")):
        h = rms_norm(x, T("dec_norm_attn", il), eps)
        q = rope((h @ T("dec_q", il).T).reshape(n, nh, hd), pos, base)
        k = rope((h @ T("dec_k", il).T).reshape(n, nkv, hd), pos, base)
        v = (h @ T("dec_v", il).T).reshape(n, nkv, hd)
        group = nh // nkv
        out = np.zeros((n, nh, hd))
        for hh in range(nh):
            p = softmax_rows(q[:, hh] @ k[:, hh // group].T / math.sqrt(hd) + causal)
            out[:, hh] = p @ v[:, hh // group]
        x = x + out.reshape(n, nh * hd) @ T("dec_o", il).T
        f = rms_norm(x, ada[il], eps)
        g = silu(f @ T("dec_gate", il).T) * (f @ T("dec_up", il).T)
        x = x + g @ T("dec_down", il).T
    h = rms_norm(x[-rows:], T("output_norm"), eps)
    logits = h @ T("token_embd").T
    return logits[0] if rows == 1 else logits


mel_config = features_reference.file_config(d / "frontend.json")
emb = T("token_embd")
e = I("fe.hop_length") * I("projector.audio_length_per_tok")
bos, pad, eos = 1, 32, 2
for case in (Path(p) for p in sys.argv[2:]):
    opts = dict(line.split() for line in (case / "case.txt").read_text().split("\n") if line.strip())
    delay, max_steps = int(opts["delay"]), int(opts["steps"])
    window = int(opts.get("window", 1 << 30))
    audio = np.fromfile(case / "audio.f32", dtype=np.float32).astype(np.float64)
    n_tok = 32 + -(-len(audio) // e) + delay + 11
    timeline = np.zeros(n_tok * e)
    timeline[32 * e:32 * e + len(audio)] = audio
    mel = features_reference.log_mel(timeline.astype(np.float32), mel_config)
    mel.astype(np.float32).tofile(case / "mel.f32")
    s = stem(mel)
    s.astype(np.float32).tofile(case / "stem.f32")
    enc = encoder(s)
    enc.astype(np.float32).tofile(case / "enc_out.f32")
    audio_rows = project(enc)
    audio_rows.astype(np.float32).tofile(case / "proj.f32")
    ada = ada_scale(delay)
    ada.astype(np.float32).tofile(case / "ada.f32")
    n_audio = audio_rows.shape[0]
    P = 32 + delay + 1
    seq = [bos] + [pad] * (P - 1)
    rows, tokens, margin = [], [], math.inf
    while len(rows) < max_steps and len(seq) <= n_audio:
        x = emb[seq] + audio_rows[: len(seq)]
        logits = decoder_logits(x, ada, P, window)
        rows.append(logits)
        top = np.sort(logits)[-2:]
        margin = min(margin, top[1] - top[0])
        t = int(np.argmax(logits))
        if t == eos:
            break
        tokens.append(t)
        seq.append(t)
    np.asarray(rows, dtype=np.float32).tofile(case / "step_logits.f32")
    if (case / "verify.txt").exists():
        out = []
        for line in (case / "verify.txt").read_text().split("\n"):
            if not line.strip():
                continue
            k, *ids = (int(v) for v in line.split())
            fed = np.zeros((len(ids), audio_rows.shape[1]))
            fed[: min(len(ids), n_audio)] = audio_rows[: len(ids)]
            out.append(decoder_logits(emb[ids] + fed, ada, P, window, k + 1).reshape(k + 1, -1))
        np.concatenate(out).astype(np.float32).tofile(case / "verify_logits.f32")
    (case / "tokens.txt").write_text(" ".join(str(t) for t in tokens) + f"\nmargin {margin}\n")
