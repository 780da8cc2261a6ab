#!/usr/bin/python3
"""Independent numpy forward pass of a funasr_nano test model: Kaldi filter banks with low-frame-
rate stacking, the SAN-M encoder, the ReLU adaptor with its Transformer blocks, the first
ceil(T / 8) adaptor rows in place of the prompt's audio placeholders, and greedy decoding with the
Qwen-style decoder.

Usage: funasr_nano_reference.py WEIGHTS LANE...
WEIGHTS holds the test writer's tensors (NAME.f32, manifest.txt), names.txt (the family's name
table) and params.txt (the sizes). Each LANE holds audio.f32 (16 kHz samples) and prompt.txt
("audio_start n_audio eos steps", then the prompt ids). Writes into LANE: features.f32
([T, d_input]), encoder_out.f32 ([T, d_model]), adaptor_out.f32 ([T, llm_dim]), logits.f32 (the
prompt pass's last row), step_logits.f32 ([steps, V]: row 0 the prompt pass's, row k the logits
after the k-th generated token) and tokens.txt (the greedy ids up to the end token, then the
smallest top-2 margin).
"""
import math
import os
import sys
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("blocks", "frontends", "testing"):
    sys.path.insert(0, os.path.join(HERE, "..", "..", sub))
import blocks_reference as br  # noqa: E402
import features_reference  # noqa: E402
from qwen_decoder_reference import QwenDecoder  # noqa: E402


def adaptor(t, names, p, x):
    """linear1, ReLU, linear2, then pre-norm blocks (ReLU feed-forward, unmasked attention)."""
    h = br.lin(np.maximum(br.lin(x, t[names["kAdaptorLinear1Weight"]], t[names["kAdaptorLinear1Bias"]]), 0),
               t[names["kAdaptorLinear2Weight"]], t[names["kAdaptorLinear2Bias"]])
    heads, eps = int(p["adaptor_heads"]), float(p["adaptor_eps"])
    T, L = h.shape
    dh = L // heads
    for i in range(int(p["adaptor_blocks"])):
        w = lambda key: t[names[key] % i]
        a = br.ln(h, w("kAdaptorNormAttnWeight"), w("kAdaptorNormAttnBias"), eps)
        q, k, v = (br.lin(a, w(f"kAdaptor{n}Weight"), w(f"kAdaptor{n}Bias")).reshape(T, heads, dh).transpose(1, 0, 2)
                   for n in ("Q", "K", "V"))
        o = (br.softmax(q @ k.transpose(0, 2, 1) / math.sqrt(dh)) @ v).transpose(1, 0, 2).reshape(T, L)
        h = h + br.lin(o, w("kAdaptorOutWeight"), w("kAdaptorOutBias"))
        f = br.ln(h, w("kAdaptorNormFfnWeight"), w("kAdaptorNormFfnBias"), eps)
        f = np.maximum(br.lin(f, w("kAdaptorFc1Weight"), w("kAdaptorFc1Bias")), 0)
        h = h + br.lin(f, w("kAdaptorFc2Weight"), w("kAdaptorFc2Bias"))
    return h


def main():
    d = Path(sys.argv[1])
    t, p = br.load(d)
    names = br.load_names(d)
    n_mels, lfr_m = int(p["num_mels"]), int(p["lfr_m"])
    di, dm = n_mels * lfr_m, int(p["d_model"])
    decoder = QwenDecoder(t, names["kDecNormAttn"].split("%d")[0] + "{}.", int(p["dec_layers"]), int(p["dec_heads"]),
                          int(p["dec_kv_heads"]), int(p["head_dim"]), float(p["rms_eps"]), float(p["rope_theta"]),
                          token_embd=names["kTokenEmbd"], output_norm=names["kOutputNorm"])
    for lane in (Path(a) for a in sys.argv[2:]):
        audio = np.fromfile(lane / "audio.f32", dtype="<f4")
        feats = features_reference.kaldi_fbank(audio, {
            "num_mels": n_mels, "sample_rate": 16000, "frame_length": 400, "frame_shift": 160, "lfr_m": lfr_m,
            "lfr_n": int(p["lfr_n"]), "feature_dim": di, "upscale_samples": True, "apply_cmvn": False})
        feats.astype("<f4").tofile(lane / "features.f32")
        x = feats * math.sqrt(dm) + br.sinusoidal_positions(di, feats.shape[0])
        enc = br.sanm_encoder(t, names, x, p["enc_heads"], p["kernel"], int(p["n_blocks"]), int(p["tp_blocks"]))
        enc.astype("<f4").tofile(lane / "encoder_out.f32")
        out = adaptor(t, names, p, enc)
        out.astype("<f4").tofile(lane / "adaptor_out.f32")
        lines = (lane / "prompt.txt").read_text().split("\n")
        audio_start, n_audio, eos, steps = (int(v) for v in lines[0].split())
        ids = [int(v) for v in lines[1].split()]
        assert n_audio == -(-out.shape[0] // 8) or n_audio == out.shape[0], (n_audio, out.shape)
        x = decoder.E[ids].copy()
        x[audio_start:audio_start + n_audio] = out[:n_audio]
        rows, tokens, margin = decoder.greedy(x, eos, steps)
        rows[0].astype(np.float32).tofile(lane / "logits.f32")
        np.asarray(rows, dtype=np.float32).tofile(lane / "step_logits.f32")
        (lane / "tokens.txt").write_text(" ".join(str(v) for v in tokens) + f"\nmargin {margin}\n")


if __name__ == "__main__":
    main()
