#!/usr/bin/python3
"""Independent numpy forward pass of a sensevoice model: Kaldi filter banks with low-frame-rate
stacking and CMVN, four prefix rows, SAN-M layers, the CTC log-softmax and greedy CTC with blank 0.

Usage: sensevoice_reference.py DIR
DIR holds manifest.txt and NAME.f32 per tensor (innermost extent first), names.txt (the family's
name table), audio.f32 (16 kHz samples) and params.txt ("key value" lines: the sizes, the
language, textnorm and event/emotion prefix rows). Writes features.f32 (frames x d_input),
log_probs.f32 ((frames + 4) x vocab) and tokens.txt (one kept id per line).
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

def main():
    d = sys.argv[1]
    t, p = br.load(d)
    names = br.load_names(d)
    n_mels, lfr_m = int(p["num_mels"]), int(p["lfr_m"])
    di = n_mels * lfr_m
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    feats = features_reference.kaldi_fbank(audio, {
        "num_mels": n_mels, "sample_rate": 16000, "frame_length": 400, "frame_shift": 160,
        "lfr_m": lfr_m, "lfr_n": int(p["lfr_n"]), "feature_dim": di, "upscale_samples": True,
        "apply_cmvn": True, "cmvn_shift": t[names["kCmvnShift"]].astype(np.float32),
        "cmvn_scale": t[names["kCmvnScale"]].astype(np.float32)})
    feats.astype("<f4").tofile(f"{d}/features.f32")
    emb = t[names["kEmbedWeight"]]  # (16, d_input)
    rows = [int(p["lid"]), 1, 2, int(p["textnorm"])]
    x = np.concatenate([emb[rows], feats], axis=0)
    x = x * math.sqrt(int(p["d_model"])) + br.sinusoidal_positions(di, x.shape[0])
    x = br.sanm_encoder(t, names, x, p["n_heads"], p["kernel"], int(p["n_blocks"]), int(p["tp_blocks"]))
    logits = br.lin(x, t[names["kCtcWeight"]], t[names["kCtcBias"]])
    m = logits.max(axis=1, keepdims=True)
    log_probs = logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))
    log_probs.astype("<f4").tofile(f"{d}/log_probs.f32")
    kept, prev = [], -1
    for row in log_probs:
        k = int(np.argmax(row))
        if k != prev and k != 0:
            kept.append(k)
        prev = k
    with open(f"{d}/tokens.txt", "w") as f:
        for k in kept:
            f.write(f"{k}\n")


if __name__ == "__main__":
    main()
