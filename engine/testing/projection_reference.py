#!/usr/bin/python3
"""Independent reference for the test family's run: per frame, softmax(W x + b).

Usage: projection_reference.py DIR N_IN N_VOCAB
Reads DIR/weight.f32 (n_vocab rows of n_in), DIR/bias.f32 and DIR/input.f32; prints one line per
frame: the arg-max class and its probability.
"""
import sys

import numpy as np


def main():
    d, n_in, n_vocab = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    w = np.fromfile(f"{d}/weight.f32", dtype="<f4").astype(np.float64).reshape(n_vocab, n_in)
    b = np.fromfile(f"{d}/bias.f32", dtype="<f4").astype(np.float64)
    x = np.fromfile(f"{d}/input.f32", dtype="<f4").astype(np.float64)
    frames = x[: (x.size // n_in) * n_in].reshape(-1, n_in)
    logits = frames @ w.T + b
    logits -= logits.max(axis=1, keepdims=True)
    p = np.exp(logits)
    p /= p.sum(axis=1, keepdims=True)
    for row in p:
        k = int(np.argmax(row))
        print(k, repr(float(row[k])))


if __name__ == "__main__":
    main()
