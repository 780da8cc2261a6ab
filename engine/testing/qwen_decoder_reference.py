"""Numpy forward pass of the test kit's Qwen-style causal decoder (qwen_decoder_writer.h): RMS
norms, query and key norms, rotary positions in NeoX layout, grouped key/value heads, gated SiLU
feed-forward and the head tied to the token embedding; and greedy decoding that keeps each step's
logits for the engine's step-by-step comparison.

`W` maps tensor names to float64 arrays in numpy order (blocks_reference.load); `layer` is the
layer prefix with "{}" for the index ("dec.layers.{}."); the layer tensors carry the writer's
suffixes (norm_attn.weight, attn.q.weight, ..., ffn.down.weight).
"""
import math

import numpy as np


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def rope(x, pos, base):
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


class QwenDecoder:
    def __init__(self, W, layer, n_layers, n_heads, n_kv_heads, head_dim, eps, rope_base,
                 token_embd="dec.token_embd.weight", output_norm="dec.output_norm.weight"):
        self.W, self.layer, self.n_layers = W, layer, n_layers
        self.nh, self.nkv, self.hd = n_heads, n_kv_heads, head_dim
        self.eps, self.base = eps, rope_base
        self.E = W[token_embd]
        self.out_norm = W[output_norm]

    def logits(self, x):
        """The last row's logits of the prompt rows x (T, H), positions 0 .. T - 1."""
        W, eps, nh, nkv, hd = self.W, self.eps, self.nh, self.nkv, self.hd
        T = x.shape[0]
        pos = np.arange(T, dtype=np.float64)
        causal = np.triu(np.full((T, T), -np.inf), 1)
        for il in range(self.n_layers):
            p = self.layer.format(il)
            h = rms_norm(x, W[p + "norm_attn.weight"], eps)
            q = (h @ W[p + "attn.q.weight"].T).reshape(T, nh, hd)
            k = (h @ W[p + "attn.k.weight"].T).reshape(T, nkv, hd)
            v = (h @ W[p + "attn.v.weight"].T).reshape(T, nkv, hd)
            q = rope(rms_norm(q, W[p + "attn.q_norm.weight"], eps), pos, self.base)
            k = rope(rms_norm(k, W[p + "attn.k_norm.weight"], eps), pos, self.base)
            group = nh // nkv
            out = np.zeros((T, nh, hd))
            for hh in range(nh):
                s = q[:, hh, :] @ k[:, hh // group, :].T / math.sqrt(hd) + causal
                s = np.exp(s - s.max(-1, keepdims=True))
                s /= s.sum(-1, keepdims=True)
                out[:, hh, :] = s @ v[:, hh // group, :]
            x = x + out.reshape(T, nh * hd) @ W[p + "attn.o.weight"].T
            f = rms_norm(x, W[p + "norm_ffn.weight"], eps)
            g = f @ W[p + "ffn.gate.weight"].T
            u = f @ W[p + "ffn.up.weight"].T
            x = x + (g / (1.0 + np.exp(-g)) * u) @ W[p + "ffn.down.weight"].T
        return self.E @ rms_norm(x[-1], self.out_norm, eps)

    def greedy(self, x, eos, max_steps):
        """Greedy decoding from the prompt rows x: (rows, tokens, margin) with rows[k] the logits
        that chose tokens[k] (row 0 the prompt pass's), stopping after eos or max_steps tokens;
        margin is the smallest gap between a step's two best logits."""
        logits = self.logits(x)
        tokens, rows, margin = [], [], math.inf
        while len(tokens) < max_steps:
            rows.append(logits)
            top = np.sort(logits)[-2:]
            margin = min(margin, top[1] - top[0])
            t = int(np.argmax(logits))
            tokens.append(t)
            if t == eos:
                break
            x = np.concatenate([x, self.E[t][None, :]], axis=0)
            logits = self.logits(x)
        return rows, tokens, margin

    def _rows(self, x, cache):
        """Rows x (n, H) after the cache's positions (cache: "n" and each layer's rotated keys
        and values, grown by these rows); the last row's logits."""
        W, eps, nh, nkv, hd = self.W, self.eps, self.nh, self.nkv, self.hd
        n, start = x.shape[0], cache["n"]
        pos = np.arange(start, start + n, dtype=np.float64)
        causal = np.triu(np.full((n, start + n), -np.inf), start + 1)
        for il in range(self.n_layers):
            p = self.layer.format(il)
            h = rms_norm(x, W[p + "norm_attn.weight"], eps)
            q = (h @ W[p + "attn.q.weight"].T).reshape(n, nh, hd)
            k = (h @ W[p + "attn.k.weight"].T).reshape(n, nkv, hd)
            v = (h @ W[p + "attn.v.weight"].T).reshape(n, nkv, hd)
            q = rope(rms_norm(q, W[p + "attn.q_norm.weight"], eps), pos, self.base)
            k = rope(rms_norm(k, W[p + "attn.k_norm.weight"], eps), pos, self.base)
            if start:
                k = np.concatenate([cache["k"][il], k])
                v = np.concatenate([cache["v"][il], v])
            cache["k"][il], cache["v"][il] = k, v
            group = nh // nkv
            out = np.zeros((n, nh, hd))
            for hh in range(nh):
                s = q[:, hh, :] @ k[:, hh // group, :].T / math.sqrt(hd) + causal
                s = np.exp(s - s.max(-1, keepdims=True))
                s /= s.sum(-1, keepdims=True)
                out[:, hh, :] = s @ v[:, hh // group, :]
            x = x + out.reshape(n, nh * hd) @ W[p + "attn.o.weight"].T
            f = rms_norm(x, W[p + "norm_ffn.weight"], eps)
            g = f @ W[p + "ffn.gate.weight"].T
            u = f @ W[p + "ffn.up.weight"].T
            x = x + (g / (1.0 + np.exp(-g)) * u) @ W[p + "ffn.down.weight"].T
        cache["n"] = start + n
        return self.E @ rms_norm(x[-1], self.out_norm, eps)

    def greedy_cached(self, x, eos, max_steps):
        """greedy() with the keys and values of earlier positions kept between steps, so that a
        long prompt is read once: the same rows, tokens and margin."""
        cache = {"n": 0, "k": [None] * self.n_layers, "v": [None] * self.n_layers}
        logits = self._rows(x, cache)
        tokens, rows, margin = [], [], math.inf
        while len(tokens) < max_steps:
            rows.append(logits)
            top = np.sort(logits)[-2:]
            margin = min(margin, top[1] - top[0])
            t = int(np.argmax(logits))
            tokens.append(t)
            if t == eos:
                break
            logits = self._rows(self.E[t][None, :], cache)
        return rows, tokens, margin
