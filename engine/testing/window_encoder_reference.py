"""Numpy forward pass of the window encoder of the whisper-style families (whisper, voxtral,
moss): two kernel-3 convolutions (strides 1 and 2, one zero frame of padding on each side, each
plus its bias and the exact GELU), the learned positions, pre-norm layers (x + Attn(LN(x)), then
x + FFN(LN(x)); the key projection has no bias) and a final layer norm, every norm with epsilon
1e-5 and the attention unmasked over the window.

`W` maps tensor names to float64 arrays in numpy order; the layer tensors are
"enc.blocks.{i}.<suffix>" with the suffixes of the families' files.
"""
import math

import numpy as np

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(s):
    s = np.exp(s - s.max(-1, keepdims=True))
    return s / s.sum(-1, keepdims=True)


def conv1d(x, w, b, stride):
    """x (T, C_in); w (C_out, C_in, 3); one zero frame on each side."""
    xp = np.pad(x, ((1, 1), (0, 0)))
    t_out = (x.shape[0] + 2 - 3) // stride + 1
    y = np.zeros((t_out, w.shape[0]))
    for k in range(3):
        y += xp[k : k + stride * (t_out - 1) + 1 : stride] @ w[:, :, k].T
    return y + b


def window_encoder(W, mel, n_layers, n_heads, final_norm):
    """mel (bins, F) of one window → encoder frames (F / 2, d) after the final norm
    (`final_norm` is its tensor stem, "enc.ln_post" or "enc.final_norm"). Also returns the
    stem plus positions and each layer's output, for the taps."""
    x = gelu(conv1d(mel.T, W["enc.conv.0.weight"], W["enc.conv.0.bias"], 1))
    x = gelu(conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], 2))
    x = x + W["enc.pos_emb.weight"][: x.shape[0]]
    taps = {"embed": x, "blocks": []}
    T, D = x.shape
    hd = D // n_heads
    for il in range(n_layers):
        p = f"enc.blocks.{il}."
        h = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q = h @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]
        k = h @ W[p + "attn.k.weight"].T
        v = h @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]
        q, k, v = (t.reshape(T, n_heads, hd).transpose(1, 0, 2) for t in (q, k, v))
        a = (softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v).transpose(1, 0, 2).reshape(T, D)
        x = x + a @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        x = x + gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T
        x = x + W[p + "ffn.fc2.bias"]
        taps["blocks"].append(x)
    return layer_norm(x, W[final_norm + ".weight"], W[final_norm + ".bias"]), taps
