#!/usr/bin/env python3
"""Independent numpy computation of the log-mel and Kaldi filter-bank features.

Usage: features_reference.py cases.json

cases.json holds a list of {"kind": "mel"|"fbank", "config": {...}, "input": path,
"output": path}; each input is raw little-endian float32 samples and each output is written
as raw float32 (mel: num_mels rows by frames; fbank: output frames by feature_dim).
"""
import json
import sys

import numpy as np


def slaney_hz_to_mel(f):
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-300) / 1000.0) / logstep)


def slaney_mel_to_hz(m):
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < min_log_mel, f_sp * m, 1000.0 * np.exp((m - min_log_mel) * logstep))


def slaney_filterbank(sr, n_fft, n_mels, f_min, f_max):
    edges_mel = np.linspace(slaney_hz_to_mel(f_min), slaney_hz_to_mel(f_max), n_mels + 2)
    hz = slaney_mel_to_hz(edges_mel)
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        lower = (freqs - hz[m]) / (hz[m + 1] - hz[m])
        upper = (hz[m + 2] - freqs) / (hz[m + 2] - hz[m + 1])
        fb[m] = np.maximum(0.0, np.minimum(lower, upper)) * 2.0 / (hz[m + 2] - hz[m])
    return fb.astype(np.float32).astype(np.float64)


def log_mel(x, c):
    sr, n_mels, n_fft = c["sample_rate"], c["num_mels"], c["n_fft"]
    win, hop = c["win_length"], c["hop_length"]
    pad, norm = c["pad_mode"], c["normalize"]
    pre = np.float64(np.float32(c["pre_emphasis"]))
    n = len(x)
    x = x.astype(np.float64)
    if pre != 0.0:
        x = np.concatenate([x[:1], x[1:] - pre * x[:-1]])

    window = np.zeros(n_fft)
    if c.get("window_values"):
        vals = np.asarray(c["window_values"], dtype=np.float32).astype(np.float64)[:win]
        off = 0 if pad == "none" else (n_fft - win) // 2
        window[off:off + len(vals)] = vals
    else:
        d = win if c["window"] == "hann_periodic" else win - 1
        window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / d)

    p = n_fft // 2
    if pad == "none":
        frames = (n - win) // hop + 1
        padded = np.concatenate([x, np.zeros(n_fft)])
    else:
        frames = -(-n // hop) if c.get("ceil_frame_count") else n // hop + 1
        if pad == "constant":
            padded = np.concatenate([np.zeros(p), x, np.zeros(p + n_fft)])
        else:
            padded = np.concatenate([np.pad(x, (p, p), mode="reflect"), np.zeros(n_fft)])
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.abs(np.fft.rfft(padded[idx] * window[None, :], axis=1)) ** 2

    if c.get("mel_filterbank"):
        fb = np.asarray(c["mel_filterbank"], dtype=np.float32).astype(np.float64).reshape(n_mels, -1)
    else:
        fb = slaney_filterbank(sr, n_fft, n_mels, c["f_min"], c["f_max"])
    mel = fb @ spec.T  # [n_mels, frames]

    if norm in ("per_utterance", "global"):
        mel = np.log10(np.maximum(mel, 1e-10))
        keep = c.get("n_keep", 0)
        keep = keep if keep > 0 else frames - 1
        mel = mel[:, :keep]
        top = mel.max() if norm == "per_utterance" else c["global_log_mel_max"]
        return (np.maximum(mel, top - 8.0) + 4.0) / 4.0
    if c.get("log_clamp_min", 0.0) > 0.0:
        mel = np.log(np.maximum(mel, c["log_clamp_min"]))
    else:
        mel = np.log(mel + 2.0 ** -24)
    if norm == "none":
        if pad != "none":
            mel[:, n // hop:] = 0.0
        return mel
    valid = frames - 1 if pad == "constant" else frames
    v = mel[:, :valid]
    mean = v.mean(axis=1, keepdims=True)
    std = v.std(axis=1, ddof=1, keepdims=True) if valid > 1 else np.zeros_like(mean)
    out = mel.copy()
    out[:, :valid] = (v - mean) / (std + np.float64(np.float32(1e-5)))
    if pad == "constant":
        out[:, valid] = 0.0
    return out


# The log-mel settings a model file names in its front-end keys, and what the front end takes
# for a key the file leaves out.
FILE_KEYS = {
    "sample_rate": 16000, "num_mels": 128, "n_fft": 512, "win_length": 400, "hop_length": 160,
    "pre_emphasis": 0.97, "f_min": 0.0, "f_max": 8000.0, "pad_mode": "reflect", "window": "hann_symmetric",
    "normalize": "per_feature", "global_log_mel_max": 1.5, "log_clamp_min": 0.0,
}


def file_config(path, **fixed):
    """log_mel's settings as a family builds its front end from its model file.

    `path` is the JSON of the file's front-end keys and tensors (the test kit's
    write_frontend_settings); `fixed` holds what a family sets in code whatever its file says.
    """
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    keys, tensors = settings["keys"], settings["tensors"]
    c = {k: keys.get(k, default) for k, default in FILE_KEYS.items()}
    if "frontend.mel_filterbank" in tensors:
        c["mel_filterbank"] = tensors["frontend.mel_filterbank"]
    if "frontend.window" in tensors:
        c["window_values"] = tensors["frontend.window"]
    c.update(fixed)
    return c


def kaldi_fbank(x, c):
    n_mels, sr = c["num_mels"], c["sample_rate"]
    length, shift = c["frame_length"], c["frame_shift"]
    lfr_m, lfr_n, dim = c["lfr_m"], c["lfr_n"], c["feature_dim"]
    fft = 1
    while fft < length:
        fft *= 2
    x = x.astype(np.float64) * (32768.0 if c["upscale_samples"] else 1.0)
    frames = (len(x) - length) // shift + 1
    idx = np.arange(frames)[:, None] * shift + np.arange(length)[None, :]
    f = x[idx]
    f = f - f.mean(axis=1, keepdims=True)
    f = np.concatenate([f[:, :1] * (1.0 - 0.97), f[:, 1:] - 0.97 * f[:, :-1]], axis=1)
    f = f * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(length) / (length - 1)))[None, :]
    power = np.abs(np.fft.rfft(f, n=fft, axis=1)) ** 2

    mel = lambda hz: 1127.0 * np.log(1.0 + hz / 700.0)
    inv = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    pts = inv(np.linspace(mel(20.0), mel(sr / 2.0), n_mels + 2))
    freqs = np.arange(fft // 2 + 1) * sr / fft
    banks = np.zeros((n_mels, fft // 2 + 1))
    for j in range(n_mels):
        l, ce, r = pts[j], pts[j + 1], pts[j + 2]
        up = (freqs > l) & (freqs <= ce)
        down = (freqs > ce) & (freqs < r)
        banks[j, up] = (freqs[up] - l) / (ce - l)
        banks[j, down] = (r - freqs[down]) / (r - ce)
    feats = np.log(np.maximum(power @ banks.T, np.finfo(np.float32).eps))

    t_lfr = -(-frames // lfr_n)
    left = (lfr_m - 1) // 2
    out = np.zeros((t_lfr, dim))
    for r in range(t_lfr):
        for l in range(lfr_m):
            src = min(max(r * lfr_n + l - left, 0), frames - 1)
            out[r, l * n_mels:(l + 1) * n_mels] = feats[src]
    if c.get("apply_cmvn"):
        shift_v = np.asarray(c["cmvn_shift"], dtype=np.float32).astype(np.float64)
        scale_v = np.asarray(c["cmvn_scale"], dtype=np.float32).astype(np.float64)
        out = (out + shift_v[None, :dim]) * scale_v[None, :dim]
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        x = np.fromfile(case["input"], dtype="<f4")
        fn = log_mel if case["kind"] == "mel" else kaldi_fbank
        fn(x, case["config"]).astype("<f4").tofile(case["output"])


if __name__ == "__main__":
    main()
