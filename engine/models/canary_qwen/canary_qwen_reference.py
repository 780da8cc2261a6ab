#!/usr/bin/python3
"""Independent numpy forward pass of a canary_qwen test model: parakeet's FastConformer encoder
(parakeet_reference.py), the projection into the language model, the chat prompt with the audio
frames in place of its placeholders, and greedy decoding with the Qwen-style decoder.

Usage: canary_qwen_reference.py DIR LANE...
DIR holds the test writer's tensors (manifest.txt, NAME.f32), names.txt and params.txt. Each LANE
folder holds audio.f32, mel_config.json and prompt.txt ("locator eos max_tokens" on the first
line, the prompt's ids before the audio on the second and after it on the third), and gets
mel.f32 (128 rows of frames), pos.f32 (the relative-position table), enc_out.f32 (T' x P),
step_logits.f32 ([steps, V]: row 0 the prompt pass's last row, row k the logits after feeding
greedy token k; the rows end with the one that chose the end token, or at max_tokens) and
tokens.txt (the greedy ids, then "margin M", their smallest top-2 gap).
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


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def rotate(x, pos, theta):
    """NeoX rotary positions: x (T, heads, hd), the first half pairs with the second."""
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


class Decoder:
    """The decoder with a growing key/value cache: feed() appends rows at the next positions and
    returns the logits of the last one."""

    def __init__(self, t, p):
        self.t, self.p = t, p
        self.n_layers = int(p["dec_layers"])
        self.heads, self.kv_heads, self.hd = int(p["dec_heads"]), int(p["dec_kv_heads"]), int(p["head_dim"])
        self.eps, self.theta = float(p["rms_eps"]), float(p["rope_theta"])
        self.keys = [None] * self.n_layers
        self.values = [None] * self.n_layers
        self.n_past = 0
        self.embedding = t[pk.name("kTokenEmbd")]  # (V, E)

    def w(self, key, layer):
        return self.t[pk.name(key, layer)]

    def layer(self, il, x, pos):
        T = x.shape[0]
        h = rms_norm(x, self.w("kDecNormAttn", il), self.eps)
        q = (h @ self.w("kDecQ", il).T).reshape(T, self.heads, self.hd)
        k = (h @ self.w("kDecK", il).T).reshape(T, self.kv_heads, self.hd)
        v = (h @ self.w("kDecV", il).T).reshape(T, self.kv_heads, self.hd)
        q = rotate(rms_norm(q, self.w("kDecQNorm", il), self.eps), pos, self.theta)
        k = rotate(rms_norm(k, self.w("kDecKNorm", il), self.eps), pos, self.theta)
        K = k if self.keys[il] is None else np.concatenate([self.keys[il], k])
        V = v if self.values[il] is None else np.concatenate([self.values[il], v])
        self.keys[il], self.values[il] = K, V
        past = K.shape[0] - T
        group = self.heads // self.kv_heads
        out = np.zeros((T, self.heads, self.hd))
        for hh in range(self.heads):
            s = q[:, hh] @ K[:, hh // group].T / math.sqrt(self.hd)
            s = s + np.triu(np.full((T, K.shape[0]), -np.inf), past + 1)
            s = np.exp(s - s.max(-1, keepdims=True))
            out[:, hh] = (s / s.sum(-1, keepdims=True)) @ V[:, hh // group]
        x = x + out.reshape(T, -1) @ self.w("kDecO", il).T
        f = rms_norm(x, self.w("kDecNormFfn", il), self.eps)
        g, u = f @ self.w("kDecGate", il).T, f @ self.w("kDecUp", il).T
        return x + (g / (1.0 + np.exp(-g)) * u) @ self.w("kDecDown", il).T

    def feed(self, rows):
        pos = np.arange(self.n_past, self.n_past + rows.shape[0], dtype=np.float64)
        x = rows
        for il in range(self.n_layers):
            x = self.layer(il, x, pos)
        self.n_past += rows.shape[0]
        h = rms_norm(x[-1], self.t[pk.name("kOutputNorm")], self.eps)
        return self.embedding @ h


def lane(t, p, d):
    with open(f"{d}/prompt.txt", encoding="utf-8") as f:
        lines = f.read().split("\n")
    locator, eos, max_tokens = (int(v) for v in lines[0].split())
    prefix, suffix = [int(v) for v in lines[1].split()], [int(v) for v in lines[2].split()]
    with open(f"{d}/mel_config.json", encoding="utf-8") as f:
        mel_config = json.load(f)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    mel = np.asarray(features_reference.log_mel(audio, mel_config), dtype=np.float64)
    np.asarray(mel, dtype="<f4").tofile(f"{d}/mel.f32")
    enc = pk.encoder(t, p, mel)
    n_audio = enc.shape[0]
    np.asarray(pk.rel_pos_table(2 * n_audio - 1, int(p["d_model"]), n_audio - 1), dtype="<f4").tofile(f"{d}/pos.f32")
    proj = br.lin(enc, t[pk.name("kProjWeight")], t[pk.name("kProjBias")])
    np.asarray(proj, dtype="<f4").tofile(f"{d}/enc_out.f32")

    dec = Decoder(t, p)
    rows = dec.embedding[prefix + [locator] * n_audio + suffix].copy()
    rows[len(prefix):len(prefix) + n_audio] = proj
    logits = dec.feed(rows)
    tokens, margins, steps = [], [], []
    while True:
        steps.append(logits)
        top = np.sort(logits)[-2:]
        margins.append(top[1] - top[0])
        tokens.append(int(np.argmax(logits)))
        if tokens[-1] == eos or len(tokens) >= max_tokens:
            break
        logits = dec.feed(dec.embedding[[tokens[-1]]])
    np.asarray(np.array(steps), dtype="<f4").tofile(f"{d}/step_logits.f32")
    with open(f"{d}/tokens.txt", "w") as f:
        f.write(" ".join(str(x) for x in tokens) + f"\nmargin {min(margins)}\n")


def main():
    pk.load_names(sys.argv[1])
    t, p = br.load(sys.argv[1])
    for d in sys.argv[2:]:
        lane(t, p, d)


if __name__ == "__main__":
    main()
