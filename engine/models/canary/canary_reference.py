#!/usr/bin/python3
"""Independent numpy forward pass of a canary model: log-mel features, the FastConformer encoder
(the parakeet reference's), the optional projection, and greedy decoding with the transformer
decoder, recomputed from scratch for every token (no key/value cache).

Usage: canary_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor, names.txt (the family's name table; tensors are
found through it), audio.f32, mel_config.json and params.txt ("key value" lines: n_layers,
d_model, n_heads, kernel for the encoder; dec_heads, relu, n_ctx, prompt (comma-separated ids),
eos, kv16 (1: keys and values rounded to float16 as the cache stores them)).
Writes mel.f32, enc_out.f32 (T x d_dec), first_logp.f32 (log-probabilities after the prompt),
step_logits.f32 ([steps, V]: row k the logits that chose generated token k, the end token's row
included) and tokens.txt: "ended E", "margin M", then one generated id per line.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "parakeet"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontends"))
import blocks_reference as br  # noqa: E402
import features_reference  # noqa: E402
import parakeet_reference as pr  # noqa: E402


def name(key, index=None):
    return pr.name(key, index)


def rounded(x, kv16):
    return x.astype(np.float16).astype(np.float64) if kv16 else x


def attend(q, k, v, n_heads, mask=None):
    """q (n, d), k and v (m, d) -> (n, d), scaled dot-product per head."""
    n, d = q.shape
    hd = d // n_heads
    out = np.zeros((n, d))
    for h in range(n_heads):
        s = slice(h * hd, (h + 1) * hd)
        scores = q[:, s] @ k[:, s].T / np.sqrt(hd)
        if mask is not None:
            scores = scores + mask
        out[:, s] = br.softmax(scores) @ v[:, s]
    return out


def decoder_logits(t, p, enc, ids):
    """Logits (len(ids), V) of the decoder over the whole token list, causal."""
    heads = int(p["dec_heads"])
    kv16 = p.get("kv16", "0") == "1"
    w = lambda key, index=None: t[name(key, index)]
    n = len(ids)
    x = w("kDecTokenEmbd")[ids] + w("kDecPosEnc")[np.arange(n)]
    x = br.ln(x, w("kDecEmbedNormWeight"), w("kDecEmbedNormBias"))
    causal = np.triu(np.full((n, n), -np.inf), 1)
    layer = 0
    while name("kDecNorm1Weight", layer) in t:
        g = lambda key: w(key, layer)
        u = br.ln(x, g("kDecNorm1Weight"), g("kDecNorm1Bias"))
        q = br.lin(u, g("kDecSelfQWeight"), g("kDecSelfQBias"))
        k = rounded(br.lin(u, g("kDecSelfKWeight"), g("kDecSelfKBias")), kv16)
        v = rounded(br.lin(u, g("kDecSelfVWeight"), g("kDecSelfVBias")), kv16)
        x = x + br.lin(attend(q, k, v, heads, causal), g("kDecSelfOWeight"), g("kDecSelfOBias"))
        u = br.ln(x, g("kDecNorm2Weight"), g("kDecNorm2Bias"))
        q = br.lin(u, g("kDecCrossQWeight"), g("kDecCrossQBias"))
        k = rounded(br.lin(enc, g("kDecCrossKWeight"), g("kDecCrossKBias")), kv16)
        v = rounded(br.lin(enc, g("kDecCrossVWeight"), g("kDecCrossVBias")), kv16)
        x = x + br.lin(attend(q, k, v, heads), g("kDecCrossOWeight"), g("kDecCrossOBias"))
        u = br.ln(x, g("kDecNorm3Weight"), g("kDecNorm3Bias"))
        f = br.lin(u, g("kDecFfnUpWeight"), g("kDecFfnUpBias"))
        f = np.maximum(f, 0.0) if p["relu"] == "1" else br.silu(f)
        x = x + br.lin(f, g("kDecFfnDownWeight"), g("kDecFfnDownBias"))
        layer += 1
    y = br.ln(x, w("kDecNormWeight"), w("kDecNormBias"))
    return br.lin(y, w("kDecHeadWeight"), w("kDecHeadBias"))


def main():
    d = sys.argv[1]
    pr.load_names(d)
    t, p = br.load(d)
    with open(f"{d}/mel_config.json", encoding="utf-8") as f:
        mel_config = json.load(f)
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    mel = features_reference.log_mel(audio, mel_config)
    np.asarray(mel, dtype="<f4").tofile(f"{d}/mel.f32")
    enc = pr.encoder(t, p, mel)
    if name("kEncProjWeight") in t:
        enc = br.lin(enc, t[name("kEncProjWeight")], t[name("kEncProjBias")])
    np.asarray(enc, dtype="<f4").tofile(f"{d}/enc_out.f32")

    prompt = [int(x) for x in p["prompt"].split(",")]
    eos = int(p["eos"])
    n_ctx = int(p["n_ctx"])
    W = len(prompt)
    # Twelve tokens per second of audio at 80 ms per encoder frame, at least 512, within the room.
    budget = min(max(int(enc.shape[0] * 80 / 1000 * 12), 512), n_ctx - W)
    ids = list(prompt)
    out, ended, margin, rows = [], False, np.inf, []
    while len(out) < budget:
        logits = decoder_logits(t, p, enc, ids)[-1]
        rows.append(logits)
        if not out:
            z = logits - logits.max()
            np.asarray(z - np.log(np.exp(z).sum()), dtype="<f4").tofile(f"{d}/first_logp.f32")
        top = np.sort(logits)[::-1]
        margin = min(margin, top[0] - top[1])
        tok = int(np.argmax(logits))
        if tok == eos:
            ended = True
            break
        out.append(tok)
        ids.append(tok)
    np.asarray(rows, dtype="<f4").tofile(f"{d}/step_logits.f32")
    with open(f"{d}/tokens.txt", "w") as f:
        f.write(f"ended {int(ended)}\nmargin {margin:.9g}\n")
        for tok in out:
            f.write(f"{tok}\n")


if __name__ == "__main__":
    main()
