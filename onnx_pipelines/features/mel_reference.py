#!/usr/bin/python3
"""Independent numpy computation of the log-mel front end, in float64.
usage: mel_reference.py config.json samples.f32 out.f32"""
import json
import sys

import numpy as np


def window(kind, n):
    i = np.arange(n)
    if kind == "hamming":
        return 0.54 - 0.46 * np.cos(2 * np.pi * i / (n - 1))
    return 0.5 * (1 - np.cos(2 * np.pi * i / n))


def filterbank(n_mels, fft_len, sr, f_min, f_max):
    mel = lambda f: 1127.0 * np.log1p(f / 700.0)
    pts = np.linspace(mel(f_min), mel(f_max), n_mels + 2)
    b = 700.0 * (np.exp(pts / 1127.0) - 1.0) * fft_len / sr
    k = np.arange(fft_len // 2 + 1)[None, :]
    left, centre, right = b[:-2, None], b[1:-1, None], b[2:, None]
    rise = np.where((left < k) & (k < centre), (k - left) / (centre - left), 0.0)
    fall = np.where((centre <= k) & (k < right), (right - k) / (right - centre), 0.0)
    return np.where(rise > 0, rise, fall)


def compute(x, c):
    n_fft, hop, n_mels = c["n_fft"], c["hop_length"], c["n_mels"]
    f_max = c["f_max"] if c["f_max"] is not None else c["sample_rate"] / 2
    x = x.astype(np.float64)
    if c["kaldi"]:
        if not c["samples_normalized"]:
            x = x * 32768.0
        if c["snip_edges"]:
            frames = 1 + (len(x) - n_fft) // hop if len(x) >= n_fft else 0
        else:
            frames = -(-len(x) // hop)
        if frames == 0:
            return np.zeros((0, n_mels))
        p = 1 << (n_fft - 1).bit_length()
        padded = np.concatenate([x, np.zeros(frames * hop + n_fft)])
        idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
        fr = padded[idx]
        pre = fr.copy()
        pre[:, 1:] = fr[:, 1:] - c["preemphasis"] * fr[:, :-1]
        pre[:, 0] = (1 - c["preemphasis"]) * fr[:, 0]
        spec = np.abs(np.fft.rfft(pre * window(c["window"], n_fft), n=p)) ** 2
        fb = filterbank(n_mels, p, c["sample_rate"], c["f_min"], f_max)
        return np.log(np.maximum(spec @ fb.T, 1e-10))
    if len(x) < n_fft:
        return np.zeros((0, n_mels))
    frames = (len(x) - n_fft) // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.abs(np.fft.rfft(x[idx] * window(c["window"], n_fft), n=n_fft)) ** 2
    fb = filterbank(n_mels, n_fft, c["sample_rate"], c["f_min"], f_max)
    return np.log(np.clip(fb @ spec.T, 1e-9, 1e9)).T


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    samples = np.fromfile(sys.argv[2], dtype=np.float32)
    out = compute(samples, config).astype(np.float32)
    out.tofile(sys.argv[3])
    print(out.shape[0], out.shape[1] if out.ndim == 2 else 0)


if __name__ == "__main__":
    main()
