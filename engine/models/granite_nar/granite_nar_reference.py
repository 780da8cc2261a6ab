#!/usr/bin/python3
"""Independent numpy forward pass of a granite_nar test model: granite's conformer encoder with
this family's captures, mid-depth CTC and BPE CTC head, the pooled greedy draft, the windowed
cross-attention projector, and one bidirectional pass of the decoder over the audio and the
draft spread over slots, read off by a CTC-style collapse.

Usage: granite_nar_reference.py MODEL_DIR LANE_DIR
MODEL_DIR holds manifest.txt and NAME.f32 per tensor, names.txt, params.txt and frontend.json
(the model file's front-end settings); LANE_DIR holds samples.f32 (the utterance) and eos.txt
(the end-of-sequence id). Writes stacked.f32 (granite's stacked log-mel rows), cat_out.f32,
mid_blank.f32, bpe_logits.f32, draft.txt, proj_out.f32, text_logits.f32 and tokens.txt (the
collapsed ids; nothing after an empty draft).
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "granite"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "blocks"))
import blocks_reference as br  # noqa: E402
import granite_reference as gr  # noqa: E402

W = gr.W


def encoder(t, p, feats):
    n = int(p["enc_layers"])
    indices = gr.ints(p, "layer_indices")
    blocks = [k - 1 if k > 0 else (n + k if k < 0 else 0) for k in indices]
    x = br.lin(feats, W(t, "kEncInputLinearW"), W(t, "kEncInputLinearB"))
    caps = [None] * len(indices)
    mid = None
    for i in range(n):
        x = gr.encoder_block(t, i, x, p)
        if i + 1 == n // 2:
            x, _, prob = gr.ctc_bypass(t, x)
            mid = prob[:, 0]
        for j, b in enumerate(blocks):
            if b == i:
                caps[j] = x  # after the bypass where both fall on one block
    bpe = br.lin(x, W(t, "kEncCtcBpeW"), W(t, "kEncCtcBpeB")) if int(p["bpe_classes"]) > 0 else None
    return np.concatenate(caps, axis=1), mid, bpe


def draft(importance, logits, window, blank=0):
    out, prev = [], blank
    T = logits.shape[0]
    for first in range(0, T, window):
        imp = importance[first:first + window]
        s = imp.sum()
        if s <= 1e-9:
            prev = blank
            continue
        vec = (imp[:, None] / s * logits[first:first + window]).sum(axis=0)
        winner, best = 0, vec[0]
        for c in range(1, len(vec)):
            if vec[c] > best:
                winner, best = c, vec[c]
        if winner != blank and winner != prev:
            out.append(winner - 1 if blank == 0 else winner)
        prev = winner
    return out


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def projector(t, p, enc):
    T = enc.shape[0]
    Bs, R = int(p["block_size"]), int(p["downsample_rate"])
    heads, eps = int(p["prj_heads"]), float(p["prj_eps"])
    Ln = len(gr.ints(p, "layer_indices"))
    Ed = enc.shape[1] // Ln
    normed = np.concatenate([br.ln(enc[:, i * Ed:(i + 1) * Ed], W(t, "kPrjLayerNormW", i), W(t, "kPrjLayerNormB", i),
                                   eps) for i in range(Ln)], axis=1)
    x = gelu_tanh(br.lin(normed, W(t, "kPrjLayerProjectorW"), W(t, "kPrjLayerProjectorB")))
    P = x.shape[1]
    Nb = -(-T // Bs)
    x = np.concatenate([x, np.zeros((Nb * Bs - T, P))]).reshape(Nb, Bs, P)
    kv = x + W(t, "kPrjWindowPositions").reshape(Bs, P)
    s = x.reshape(Nb, Bs // R, R, P).mean(axis=2) + W(t, "kPrjQuery").reshape(Bs // R, P)
    for i in range(int(p["prj_layers"])):
        w = lambda key: W(t, key, i)
        a = br.ln(s, w("kPrjNormAttnW"), w("kPrjNormAttnB"), eps)
        s = s + gr.attention(a, kv, w("kPrjCrossQW"), w("kPrjCrossQB"), w("kPrjCrossKW"), w("kPrjCrossKB"),
                             w("kPrjCrossVW"), w("kPrjCrossVB"), w("kPrjCrossOW"), w("kPrjCrossOB"), heads)
        f = br.ln(s, w("kPrjNormFfnW"), w("kPrjNormFfnB"), eps)
        s = s + br.lin(br.silu(br.lin(f, w("kPrjFfnFc1W"), w("kPrjFfnFc1B"))), w("kPrjFfnFc2W"), w("kPrjFfnFc2B"))
    h = br.ln(s, W(t, "kPrjOutNormW"), W(t, "kPrjOutNormB"), eps)
    return br.lin(h.reshape(Nb * (Bs // R), P), W(t, "kPrjOutLinearW"), W(t, "kPrjOutLinearB"))


def main():
    model, lane = sys.argv[1], sys.argv[2]
    t, p = br.load(model)
    gr.load_names(model)
    eos = int(open(f"{lane}/eos.txt").read().split()[0])
    # The family's front end takes no pre-emphasis and the whole band, whatever its file says.
    mel_config = gr.features_reference.file_config(f"{model}/frontend.json")
    mel_config.update(pre_emphasis=0.0, f_min=0.0, f_max=mel_config["sample_rate"] * 0.5)
    feats = gr.stacked_features(mel_config, lane)
    T = feats.shape[0]
    cat, mid, bpe = encoder(t, p, feats)
    cat.astype("<f4").tofile(f"{lane}/cat_out.f32")
    mid.astype("<f4").tofile(f"{lane}/mid_blank.f32")
    tokens = []
    ids = []
    if bpe is not None:
        bpe.astype("<f4").tofile(f"{lane}/bpe_logits.f32")
        ids = draft(1.0 - mid, bpe, int(p["pool_window"]))
    with open(f"{lane}/draft.txt", "w") as f:
        f.write(" ".join(str(i) for i in ids) + "\n")
    if ids:
        audio = projector(t, p, cat)
        n_audio = min(audio.shape[0], T // int(p["downsample_rate"]))
        audio = audio[:n_audio]
        audio.astype("<f4").tofile(f"{lane}/proj_out.f32")
        slots = [eos] * (2 * len(ids) + 1 if len(ids) >= 4 else 8)
        for i, d in enumerate(ids):
            slots[2 * i + 1] = d
        x = np.concatenate([audio, W(t, "kDecTokenEmbd")[np.asarray(slots)] * float(p["emb_mult"])])
        x = gr.decoder_layers(t, p, x, None)
        logits = gr.head_logits(t, p, x[n_audio:])
        logits.astype("<f4").tofile(f"{lane}/text_logits.f32")
        prev = None
        for row in logits:
            w = int(np.argmax(row))
            if w == eos:
                prev = w
                continue
            if w != prev:
                tokens.append(w)
            prev = w
    with open(f"{lane}/tokens.txt", "w") as f:
        f.write(" ".join(str(i) for i in tokens) + "\n")


if __name__ == "__main__":
    main()
