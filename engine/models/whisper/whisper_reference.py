#!/usr/bin/python3
"""Independent numpy forward pass of the whisper family.

Usage: whisper_reference.py CASE DIR
DIR holds manifest.txt ("name ne0 ne1 ..." per tensor, innermost extent first), NAME.f32 per
tensor (the model's weights as the engine loaded them), audio.f32 (16 kHz samples) and
params.txt ("key value" lines). A tensor [ne0, ne1] is read as a numpy array of shape (ne1, ne0),
so a linear weight [in, out] is the usual (out, in) matrix and activations [d, T] are (T, d).

Cases:
  encoder  the log-mel of the audio (the first `frames` frames) through the encoder; writes
           mel.f32 (frames x n_mels) and out.f32 ([d, T] in the engine's order).
  decoder  the comma-separated `tokens` over the tensor "encoder_out" without a cache; writes
           the raw logits to out.f32 and the log-probabilities to logprobs.f32 ([V, n]).
  greedy   a whole run at temperature 0 without fallback: windows of `window_samples` samples
           (`window_frames` mel frames), language detection when `language` is -1, greedy
           decoding under the suppress lists (read from the model file `model`) and the
           timestamp rules, the seek advance of each window; writes the sampled tokens of all windows to out.f32 (as floats), and the
           language id, each window's start frame and the count of windows whose first token
           the begin list changed to run.txt.
"""
import math
import os
import sys

import numpy as np

_ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(_ENGINE, "frontends"))
sys.path.insert(0, os.path.join(_ENGINE, "blocks"))
sys.path.insert(0, os.path.join(_ENGINE, "testing"))
# The front end's and the shared blocks' own independent references.
from features_reference import log_mel  # noqa: E402
from blocks_reference import lin, ln, load, softmax  # noqa: E402
from gguf_file import read_gguf  # noqa: E402


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def conv1d(x, w, b, stride):
    """x (T, C_in); w (C_out, C_in, K); padding 1."""
    K = w.shape[2]
    xp = np.pad(x, ((1, 1), (0, 0)))
    T_out = (x.shape[0] + 2 - K) // stride + 1
    y = np.zeros((T_out, w.shape[0]))
    for k in range(K):
        y += xp[k:k + stride * (T_out - 1) + 1:stride] @ w[:, :, k].T
    return y + b


def attention(x, src, t, pre, H, mask=None):
    n, d = x.shape
    m = src.shape[0]
    hd = d // H
    heads = lambda a, rows: a.reshape(rows, H, hd).transpose(1, 0, 2)
    q = heads(lin(x, t[pre + "q.weight"], t[pre + "q.bias"]), n)
    k = heads(lin(src, t[pre + "k.weight"]), m)
    v = heads(lin(src, t[pre + "v.weight"], t[pre + "v.bias"]), m)
    sc = q @ k.transpose(0, 2, 1) / math.sqrt(hd)
    if mask is not None:
        sc = sc + mask
    out = (softmax(sc) @ v).transpose(1, 0, 2).reshape(n, d)
    return lin(out, t[pre + "out.weight"], t[pre + "out.bias"])


def ffn(x, t, pre):
    h = gelu(lin(x, t[pre + "fc1.weight"], t[pre + "fc1.bias"]))
    return lin(h, t[pre + "fc2.weight"], t[pre + "fc2.bias"])


def encoder(t, p, mel):
    """mel (frames, n_mels) → (T, d)."""
    H = int(p["enc_heads"])
    x = gelu(conv1d(mel, t["enc.conv.0.weight"], t["enc.conv.0.bias"], 1))
    x = gelu(conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], 2))
    x = x + t["enc.pos_emb.weight"][: x.shape[0]]
    i = 0
    while f"enc.blocks.{i}.attn.q.weight" in t:
        pre = f"enc.blocks.{i}."
        h = ln(x, t[pre + "norm_attn.weight"], t[pre + "norm_attn.bias"])
        x = x + attention(h, h, t, pre + "attn.", H)
        x = x + ffn(ln(x, t[pre + "norm_ffn.weight"], t[pre + "norm_ffn.bias"]), t, pre + "ffn.")
        i += 1
    return ln(x, t["enc.final_norm.weight"], t["enc.final_norm.bias"])


def whisper_log_mel(audio, p):
    c = {"sample_rate": 16000, "num_mels": int(p["n_mels"]), "n_fft": 400, "win_length": 400,
         "hop_length": 160, "pad_mode": "reflect", "normalize": "per_utterance",
         "window": p.get("window", "hann_periodic"), "pre_emphasis": 0.0, "f_min": 0.0, "f_max": 8000.0}
    return log_mel(audio, c).T  # (frames, n_mels)


def case_encoder(t, p, d):
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4")
    mel = whisper_log_mel(audio, p)[: int(p["frames"])]
    np.asarray(mel, dtype="<f4").tofile(f"{d}/mel.f32")
    return encoder(t, p, mel)


def decoder(t, p, tokens, enc, last_only=False):
    """tokens (n,), enc (T, d) → raw logits (n, V), or those of the last position (V,)."""
    H = int(p["dec_heads"])
    n = len(tokens)
    emb = t["dec.token_embd.weight"]
    x = emb[tokens] + t["dec.pos_emb.weight"][:n]
    mask = np.triu(np.full((n, n), -1e9), k=1)
    i = 0
    while f"dec.blocks.{i}.self_attn.q.weight" in t:
        pre = f"dec.blocks.{i}."
        h = ln(x, t[pre + "norm_self.weight"], t[pre + "norm_self.bias"])
        x = x + attention(h, h, t, pre + "self_attn.", H, mask)
        h = ln(x, t[pre + "norm_cross.weight"], t[pre + "norm_cross.bias"])
        x = x + attention(h, enc, t, pre + "cross_attn.", H)
        x = x + ffn(ln(x, t[pre + "norm_ffn.weight"], t[pre + "norm_ffn.bias"]), t, pre + "ffn.")
        i += 1
    x = ln(x, t["dec.final_norm.weight"], t["dec.final_norm.bias"])
    return x[-1] @ emb.T if last_only else x @ emb.T


def case_decoder(t, p, d):
    """Raw logits to out.f32, log-probabilities to logprobs.f32 (both [V, n])."""
    tokens = np.array([int(v) for v in p["tokens"].split(",")])
    logits = decoder(t, p, tokens, t["encoder_out"])
    top = logits.max(axis=-1, keepdims=True)
    logp = logits - top - np.log(np.exp(logits - top).sum(axis=-1, keepdims=True))
    np.asarray(logp, dtype="<f4").tofile(f"{d}/logprobs.f32")
    return logits


def timestamp_rules(logits, sampled, p):
    """The logit rules that keep timestamps paired and moving forward, in place."""
    b, V, E = int(p["first_timestamp"]), len(logits), int(p["eot"])
    logits[int(p["no_timestamps"])] = -np.inf
    is_ts = lambda i: b <= i < V
    last = len(sampled) > 0 and is_ts(sampled[-1])
    penult = len(sampled) < 2 or is_ts(sampled[-2])
    if last:
        if penult:
            logits[b:] = -np.inf
        else:
            logits[:min(E, V)] = -np.inf
    stamps = [i for i in sampled if is_ts(i)]
    if stamps:
        end = stamps[-1] if last and not penult else stamps[-1] + 1
        logits[b:min(end, V)] = -np.inf
    if not sampled:
        logits[:b] = -np.inf
        k = int(p["max_initial_index"])
        if k >= 0 and b + k + 1 < V:
            logits[b + k + 1:] = -np.inf
    tail = logits[b:]
    top = tail.max()
    if np.isfinite(top):
        lse = top + np.log(np.exp(tail - top).sum())
        if lse > logits[:b].max():
            logits[:b] = -np.inf


def seek_advance(tokens, frames, p):
    """Mel frames a window moves the run forward, from its timestamp pairs."""
    b, V = int(p["first_timestamp"]), int(p["vocab_size"])
    is_ts = lambda i: b <= i < V
    n = len(tokens)
    pairs = [i for i in range(1, n) if is_ts(tokens[i - 1]) and is_ts(tokens[i])]
    if n < 2 or not pairs:
        return frames
    if not is_ts(tokens[-2]) and is_ts(tokens[-1]):
        return frames
    closing = tokens[pairs[-1] - 1]
    advance = 2 * (closing - b) if is_ts(closing) else 0
    return advance if advance >= 1 else frames


def ids_of(text):
    return [int(v) for v in text.split(",") if v]


def case_greedy(t, p, d):
    audio = np.fromfile(f"{d}/audio.f32", dtype="<f4").astype(np.float64)
    win_samples, win_frames = int(p["window_samples"]), int(p["window_frames"])
    if len(audio) <= win_samples:
        audio = np.concatenate([audio, np.zeros(win_samples - len(audio))])
    mel = whisper_log_mel(audio, p)[: len(audio) // 160]
    total = mel.shape[0]
    eot, n_ctx = int(p["eot"]), int(p["n_text_ctx"])
    language = int(p["language"])
    # The lists as the file holds them: an engine that reads one under the other's key is caught.
    kv = read_gguf(p["model"])[0]
    suppress = kv.get("stt.whisper.suppress_tokens", [])
    begin_suppress = kv.get("stt.whisper.begin_suppress_tokens", [])
    out, seeks, seek = [], [], 0
    begun_on_suppressed = 0  # windows whose first token the begin list changed
    while seek < total:
        frames = min(win_frames, total - seek)
        window = np.zeros((win_frames, mel.shape[1]))
        window[:frames] = mel[seek:seek + frames]
        enc = encoder(t, p, window)
        if language < 0:
            raw = decoder(t, p, np.array([int(p["sot"])]), enc, last_only=True)
            ids = ids_of(p["language_ids"])
            language = ids[int(np.argmax(raw[ids]))]
        prompt = [int(p["sot"]), language, int(p["task"])]
        if p["segments"] == "0":
            prompt.append(int(p["no_timestamps"]))
        sampled = []
        while True:
            logits = decoder(t, p, np.array(prompt + sampled), enc, last_only=True)
            logits[suppress] = -np.inf
            if not sampled:
                free = logits.copy()
                if p["segments"] == "1":
                    timestamp_rules(free, sampled, p)
                begun_on_suppressed += int(np.argmax(free)) in begin_suppress
                logits[begin_suppress] = -np.inf
            if p["segments"] == "1":
                timestamp_rules(logits, sampled, p)
            token = int(np.argmax(logits))
            if token == eot:
                break
            sampled.append(token)
            if len(prompt) + len(sampled) > n_ctx or len(sampled) >= 256:
                break
        out += sampled
        seeks.append(seek)
        seek += seek_advance(sampled, frames, p)
    with open(f"{d}/run.txt", "w") as f:
        f.write(f"language {language}\nseeks {','.join(str(v) for v in seeks)}\n"
                f"begun_on_suppressed {begun_on_suppressed}\n")
    return np.array(out, dtype=np.float64)


CASES = {"encoder": case_encoder, "decoder": case_decoder, "greedy": case_greedy}


def main():
    case, d = sys.argv[1], sys.argv[2]
    t, p = load(d)
    out = CASES[case](t, p, d)
    np.asarray(out, dtype="<f4").tofile(f"{d}/out.f32")


if __name__ == "__main__":
    main()
