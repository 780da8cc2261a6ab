#!/usr/bin/python3
"""Trains the small parakeet model the end-to-end tests listen with: tests/models/trained-words.gguf.

Usage (from the project's root, after a build, as root so that missing packages can be installed):
    tests/models/trained_words/train.py [--work DIR] [--threads N] [--out FILE] [--record]

It speaks 9,000 sentences of one to six words of vocabulary.txt with espeak-ng's English voices
and variants (half of them variants clips.py makes with random settings) at several speeds and
pitches, changes their level and adds noise with sox (a fifth of them also pass through 8 kHz, as
a telephone-rate microphone gives them), and computes the log-mel features the file's front end
asks for with the engine's own numpy reference. It trains a FastConformer encoder (pre-encode
subsampling, conformer layers in the engine's order) with a CTC head over one piece per word
("▁hello", the word-boundary mark of the family's tokenizer); a rough alignment of the words over
the voiced part of each clip steers the first epochs. The weights go to the project's GGUF writer
(build/tests/trained_words_writer), which names every key and tensor from the engine's own table,
and velto then transcribes a few held-out clips of the written file, whose encoder output and words
are compared with the network's. split.json says which voices, speeds, pitches, levels and noises
training hears and which are kept for held_out.tsv, the 200 sentences the model is measured on
(measure.py); the script writes held_out.tsv and checks it against the committed one.

Everything random is seeded, torch runs deterministic kernels on a fixed thread count, and sox runs
in its repeatable mode, so on the same Debian packages the script writes the same file byte for
byte: it compares the file's SHA-256 with trained-words.gguf.sha256 and says whether it matched
(--record records it). Another PyTorch, numpy, espeak-ng or sox release, or another thread count,
changes the rounding of the training and gives a different (equally good) file.

Only Debian's python3-torch and python3-numpy are used; they stay out of scripts/debian-packages.txt,
as nothing but this script needs them. --sentences, --epochs, --lr and --no-write are for trials.
"""
import argparse
import hashlib
import importlib
import importlib.util
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
MODEL_FILE = os.path.join(ROOT, "tests", "models", "trained-words.gguf")

# The packages this script needs beyond the project's own list, and a command each provides.
PACKAGES = {"python3-torch": "torch", "python3-numpy": "numpy", "espeak-ng": "/usr/bin/espeak-ng",
            "sox": "/usr/bin/sox"}

# The log-mel front end written into the file (the engine computes the same features from it).
FRONTEND = {"sample_rate": 16000, "num_mels": 64, "n_fft": 512, "win_length": 400, "hop_length": 160,
            "pre_emphasis": 0.97, "f_min": 0.0, "f_max": 8000.0, "normalize": "per_feature"}
# The encoder: eight-fold subsampling, then the conformer layers.
ENCODER = {"n_layers": 4, "d_model": 96, "n_heads": 4, "d_ff": 384, "conv_kernel": 9,
           "subsampling_channels": 32}

EPOCHS = 15
BATCH = 32
PEAK_LR = 2e-3
WARMUP_STEPS = 400
# The rough word alignment's weight beside the CTC loss: full for the first epochs, then fading
# out, so that the CTC loss alone shapes the finished model.
ALIGN_FULL_EPOCHS = 3
ALIGN_END_EPOCH = 8


def ensure_packages():
    """Installs the Debian packages this script needs when one is missing (apt, as root)."""
    missing = []
    for package, probe in PACKAGES.items():
        if probe.startswith("/"):
            if not os.path.exists(probe):
                missing.append(package)
        elif importlib.util.find_spec(probe) is None:
            missing.append(package)
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing Debian packages: " + " ".join(missing) + " (run as root or install them)")
    print("installing " + " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env)
    importlib.invalidate_caches()


ensure_packages()
# One BLAS thread while the clips are spoken in many processes; training sets its own count.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "engine", "frontends"))
import features_reference  # noqa: E402

sys.path.insert(0, HERE)
from clips import (SEED, TRAIN_SENTENCES, draw_clips, espeak_data, held_out_table, make_noises,  # noqa: E402
                   read_split, read_vocabulary, speak, wav_samples, word_errors)

# The front end in the terms of the features reference (the engine's parakeet load sets the rest).
MEL_CONFIG = dict(FRONTEND, window="hann_symmetric", pad_mode="constant")


# ---- Features ----------------------------------------------------------------------------------

def features(path):
    samples, rate = wav_samples(path)
    assert rate == FRONTEND["sample_rate"], path
    mel = features_reference.log_mel(samples, MEL_CONFIG)  # [num_mels, frames]
    return np.ascontiguousarray(mel.T, dtype=np.float16)


def clip_job(args):
    index, clip, work, noises, espeak_path = args
    path = os.path.join(work, "clips", f"{index:05d}.wav")
    region = speak(clip, path, noises, work, espeak_path)
    if region is None:
        raise RuntimeError(f"could not speak clip {index}: {clip}")
    mel = features(path)
    os.remove(path)
    return mel, region


def make_features(clips, work, processes):
    import multiprocessing
    os.makedirs(os.path.join(work, "clips"), exist_ok=True)
    noises = make_noises(work)
    espeak_path = espeak_data(work)
    jobs = [(i, c, work, noises, espeak_path) for i, c in enumerate(clips)]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        done = list(pool.imap(clip_job, jobs, chunksize=16))
    return [d[0] for d in done], [d[1] for d in done]


# ---- The network, in the engine's layer order ---------------------------------------------------

def stage_length(n):
    """Frames after one stride-2 stage of the pre-encode (kernel 3, padding 1)."""
    return (n - 1) // 2 + 1


def time_mask(lengths, T):
    return torch.arange(T)[None, :] < lengths[:, None]


class PreEncode(nn.Module):
    """A full 3x3 stride-2 convolution, two depthwise + pointwise stride-2 pairs, and the projection
    of every frame's channels and frequency bins (channel-major) to d_model."""

    def __init__(self, n_mels, channels, d_model):
        super().__init__()
        c = channels
        self.conv0 = nn.Conv2d(1, c, 3, 2, 1)
        self.conv2 = nn.Conv2d(c, c, 3, 2, 1, groups=c)
        self.conv3 = nn.Conv2d(c, c, 1)
        self.conv5 = nn.Conv2d(c, c, 3, 2, 1, groups=c)
        self.conv6 = nn.Conv2d(c, c, 1)
        bins = n_mels
        for _ in range(3):
            bins = stage_length(bins)
        self.out = nn.Linear(c * bins, d_model)

    def forward(self, mel, lengths):
        # mel (B, T, n_mels): height is time, width frequency. Frames past an utterance's end are
        # zeroed after every stage, as the engine's zero padding sees them in a run of its own.
        x = F.relu(self.conv0(mel.unsqueeze(1)))
        lengths = stage_length(lengths)
        x = x * time_mask(lengths, x.shape[2])[:, None, :, None]
        for dw, pw in ((self.conv2, self.conv3), (self.conv5, self.conv6)):
            x = F.relu(pw(dw(x)))
            lengths = stage_length(lengths)
            x = x * time_mask(lengths, x.shape[2])[:, None, :, None]
        B, C, T, Fb = x.shape
        return self.out(x.transpose(1, 2).reshape(B, T, C * Fb)), lengths


def rel_pos_table(T, d):
    """2T - 1 sinusoidal rows for relative positions T - 1 down to -(T - 1)."""
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
    inv = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float32) / d)
    tab = torch.zeros(2 * T - 1, d)
    tab[:, 0::2] = torch.sin(pos * inv)
    tab[:, 1::2] = torch.cos(pos * inv)
    return tab


class FeedForward(nn.Module):
    def __init__(self, d, f, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.linear1 = nn.Linear(d, f)
        self.linear2 = nn.Linear(f, d)
        self.drop = nn.Dropout(dropout)

    def forward(self, x):
        return x + 0.5 * self.drop(self.linear2(self.drop(F.silu(self.linear1(self.norm(x))))))


class RelPosAttention(nn.Module):
    """Self-attention with relative positions: scores (q + u)·k + (q + v)·p(i - j)."""

    def __init__(self, d, h, dropout):
        super().__init__()
        self.h, self.dh = h, d // h
        self.norm = nn.LayerNorm(d)
        self.linear_q = nn.Linear(d, d)
        self.linear_k = nn.Linear(d, d)
        self.linear_v = nn.Linear(d, d)
        self.linear_out = nn.Linear(d, d)
        self.linear_pos = nn.Linear(d, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(h, self.dh))
        self.pos_bias_v = nn.Parameter(torch.zeros(h, self.dh))
        nn.init.xavier_uniform_(self.pos_bias_u)
        nn.init.xavier_uniform_(self.pos_bias_v)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, pos, mask):
        B, T, d = x.shape
        y = self.norm(x)
        q = self.linear_q(y).view(B, T, self.h, self.dh)
        k = self.linear_k(y).view(B, T, self.h, self.dh).transpose(1, 2)
        v = self.linear_v(y).view(B, T, self.h, self.dh).transpose(1, 2)
        p = self.linear_pos(pos).view(2 * T - 1, self.h, self.dh).permute(1, 2, 0)  # (H, dh, 2T-1)
        ac = (q + self.pos_bias_u).transpose(1, 2) @ k.transpose(-1, -2)  # (B, H, T, T)
        bd = (q + self.pos_bias_v).transpose(1, 2) @ p  # (B, H, T, 2T-1); column r is position T-1-r
        i = torch.arange(T)[:, None]
        j = torch.arange(T)[None, :]
        bd = bd.gather(-1, (T - 1 - i + j).expand(B, self.h, T, T))
        scores = (ac + bd) / math.sqrt(self.dh)
        scores = scores.masked_fill(~mask[:, None, None, :], float("-inf"))
        att = self.drop(torch.softmax(scores, dim=-1))
        out = (att @ v).transpose(1, 2).reshape(B, T, d)
        return x + self.drop(self.linear_out(out))


class ConvModule(nn.Module):
    """Pointwise to 2d, GLU, depthwise over time, layer norm, SiLU, pointwise back."""

    def __init__(self, d, kernel, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.pointwise1 = nn.Conv1d(d, 2 * d, 1)
        self.depthwise = nn.Conv1d(d, d, kernel, padding=(kernel - 1) // 2, groups=d)
        self.conv_norm = nn.LayerNorm(d)
        self.pointwise2 = nn.Conv1d(d, d, 1)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, mask):
        h = self.pointwise1(self.norm(x).transpose(1, 2))  # (B, 2d, T)
        h = F.glu(h, dim=1) * mask[:, None, :]
        h = self.depthwise(h)
        h = F.silu(self.conv_norm(h.transpose(1, 2))).transpose(1, 2)
        return x + self.drop(self.pointwise2(h).transpose(1, 2))


class ConformerLayer(nn.Module):
    def __init__(self, d, h, f, kernel, dropout):
        super().__init__()
        self.ff1 = FeedForward(d, f, dropout)
        self.attn = RelPosAttention(d, h, dropout)
        self.conv = ConvModule(d, kernel, dropout)
        self.ff2 = FeedForward(d, f, dropout)
        self.norm_out = nn.LayerNorm(d)

    def forward(self, x, pos, mask):
        x = self.ff1(x)
        x = self.attn(x, pos, mask)
        x = self.conv(x, mask)
        x = self.ff2(x)
        return self.norm_out(x)


class Model(nn.Module):
    def __init__(self, n_classes, dropout=0.1):
        super().__init__()
        e = ENCODER
        self.pre = PreEncode(FRONTEND["num_mels"], e["subsampling_channels"], e["d_model"])
        self.layers = nn.ModuleList(
            ConformerLayer(e["d_model"], e["n_heads"], e["d_ff"], e["conv_kernel"], dropout)
            for _ in range(e["n_layers"]))
        self.ctc = nn.Conv1d(e["d_model"], n_classes, 1)

    def forward(self, mel, lengths):
        x, lengths = self.pre(mel, lengths)
        # The file's xscaling: the subsampled frames scaled by sqrt(d_model), which lets the
        # first layers learn much sooner than from the projection's small values.
        x = x * math.sqrt(x.shape[2])
        T = x.shape[1]
        mask = time_mask(lengths, T)
        pos = rel_pos_table(T, x.shape[2])
        for layer in self.layers:
            x = layer(x, pos, mask)
        return self.ctc(x.transpose(1, 2)).transpose(1, 2), lengths  # (B, T, classes)


# ---- Training -----------------------------------------------------------------------------------

FRAME_SECONDS = 8 * FRONTEND["hop_length"] / FRONTEND["sample_rate"]


def word_weights(words):
    """Each word's share of a sentence's spoken time: its phoneme count in espeak-ng's en-us."""
    out = {}
    for w in words:
        ph = subprocess.run(["espeak-ng", "-q", "-x", "-v", "en-us", w], capture_output=True, text=True, check=True)
        out[w] = max(1, len(re.sub(r"[^A-Za-z@0-9]", "", ph.stdout)))
    return out


def frame_targets(text, ids, region, weights, n_frames, blank):
    """A rough alignment of the encoder frames: each word over its share of the voiced region
    (by phoneme count), blank elsewhere and between a word and its repetition. It only steers the
    first epochs, before the CTC loss has found where the words are."""
    out = [blank] * n_frames
    start, end = region
    spoken = text.split()
    total = sum(weights[w] for w in spoken)
    at = start
    last = -1
    for w, i in zip(spoken, ids):
        span = (end - start) * weights[w] / total
        first = int(round(at / FRAME_SECONDS))
        stop = max(first + 1, int(round((at + span) / FRAME_SECONDS)))
        if i == last:
            first += 1
        for j in range(max(first, 0), min(stop, n_frames)):
            out[j] = i
        last = i
        at += span
    return out


def batches(order, lengths, size, rng):
    """Batches of similar lengths (little padding), in a seeded order."""
    by_length = sorted(order, key=lambda i: (lengths[i], i))
    groups = [by_length[i:i + size] for i in range(0, len(by_length), size)]
    rng.shuffle(groups)
    return groups


def collate(mels, labels, idx):
    T = max(mels[i].shape[0] for i in idx)
    x = torch.zeros(len(idx), T, FRONTEND["num_mels"])
    for b, i in enumerate(idx):
        x[b, :mels[i].shape[0]] = torch.from_numpy(mels[i].astype(np.float32))
    lengths = torch.tensor([mels[i].shape[0] for i in idx])
    targets = torch.cat([torch.tensor(labels[i]) for i in idx])
    target_lengths = torch.tensor([len(labels[i]) for i in idx])
    return x, lengths, targets, target_lengths


def spec_augment(x, lengths, gen):
    """Two frequency bands and up to two stretches of time set to the features' mean (zero)."""
    B, T, Fm = x.shape
    x = x.clone()
    for b in range(B):
        for _ in range(2):
            w = int(torch.randint(0, 9, (1,), generator=gen))
            f0 = int(torch.randint(0, Fm - w + 1, (1,), generator=gen))
            x[b, :, f0:f0 + w] = 0.0
        n = int(lengths[b])
        for _ in range(2):
            w = int(torch.randint(0, max(1, n // 20) + 1, (1,), generator=gen))
            t0 = int(torch.randint(0, max(1, n - w) + 1, (1,), generator=gen))
            x[b, t0:t0 + w] = 0.0
    return x


def greedy(logits, lengths, blank):
    out = []
    ids = logits.argmax(-1)
    for b in range(ids.shape[0]):
        seq, prev = [], -1
        for g in ids[b, :int(lengths[b])].tolist():
            if g != prev and g != blank:
                seq.append(g)
            prev = g
        out.append(seq)
    return out


def evaluate(model, mels, labels, blank):
    model.eval()
    errors = words = 0
    with torch.no_grad():
        order = list(range(len(mels)))
        for k in range(0, len(order), 64):
            idx = order[k:k + 64]
            x, lengths, _, _ = collate(mels, labels, idx)
            logits, out_lengths = model(x, lengths)
            for i, hyp in zip(idx, greedy(logits, out_lengths, blank)):
                errors += word_errors(labels[i], hyp)
                words += len(labels[i])
    model.train()
    return errors / max(words, 1)


def align_weight(epoch):
    if epoch < ALIGN_FULL_EPOCHS:
        return 1.0
    return max(0.0, (ALIGN_END_EPOCH - epoch) / (ALIGN_END_EPOCH - ALIGN_FULL_EPOCHS))


def train(data, held, n_classes, log, epochs=EPOCHS, peak_lr=PEAK_LR):
    """data and held: (features, word ids, texts, voiced regions) of the training and held-out
    clips."""
    mels, labels, texts, regions = data
    torch.manual_seed(SEED)
    gen = torch.Generator().manual_seed(SEED + 1)
    rng = random.Random(SEED + 2)
    model = Model(n_classes)
    blank = n_classes - 1
    weights = word_weights(sorted({w for t in texts for w in t.split()}))
    opt = torch.optim.AdamW(model.parameters(), lr=peak_lr, betas=(0.9, 0.98), weight_decay=1e-3)
    lengths = [m.shape[0] for m in mels]
    steps_per_epoch = math.ceil(len(mels) / BATCH)
    total = epochs * steps_per_epoch

    def lr_at(step):
        if step < WARMUP_STEPS:
            return peak_lr * (step + 1) / WARMUP_STEPS
        return peak_lr * 0.5 * (1.0 + math.cos(math.pi * (step - WARMUP_STEPS) / max(1, total - WARMUP_STEPS)))

    ctc = nn.CTCLoss(blank=blank, reduction="mean", zero_infinity=True)
    step = 0
    t0 = time.time()
    for epoch in range(epochs):
        running = 0.0
        lam = align_weight(epoch)
        for idx in batches(list(range(len(mels))), lengths, BATCH, rng):
            x, x_lengths, targets, target_lengths = collate(mels, labels, idx)
            x = spec_augment(x, x_lengths, gen)
            for g in opt.param_groups:
                g["lr"] = lr_at(step)
            logits, out_lengths = model(x, x_lengths)
            logp = F.log_softmax(logits, dim=-1).transpose(0, 1)  # (T, B, C)
            loss = ctc(logp, targets, out_lengths, target_lengths)
            if lam > 0.0:
                frames = torch.full(logits.shape[:2], -100, dtype=torch.long)
                for b, i in enumerate(idx):
                    n = int(out_lengths[b])
                    frames[b, :n] = torch.tensor(frame_targets(texts[i], labels[i], regions[i], weights, n, blank))
                loss = loss + lam * F.cross_entropy(logits.reshape(-1, n_classes), frames.reshape(-1), ignore_index=-100)
            opt.zero_grad(set_to_none=True)
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            running += float(loss)
            step += 1
        wer = evaluate(model, held[0], held[1], blank)
        log(f"epoch {epoch + 1}/{epochs}: loss {running / steps_per_epoch:.4f}, held-out WER {100 * wer:.2f} %, "
            f"{time.time() - t0:.0f} s")
    model.eval()
    return model


# ---- Export -------------------------------------------------------------------------------------

def export(model, pieces, folder):
    """The weights as the GGUF writer reads them: model.json (sizes, front end, pieces) and, per
    tensor, one line of tensors.txt ("ID LAYER ne0 ne1 ...", LAYER -1 for none, innermost extent
    first as in the file) with ID.LAYER.f32, the raw little-endian values. IDs are those of the
    engine's name table, so no tensor name is spelled here."""
    os.makedirs(folder, exist_ok=True)
    lines = []

    def put(tid, layer, t):
        a = t.detach().to(torch.float32).contiguous().numpy()
        ne = list(reversed(a.shape))
        lines.append(" ".join([tid, str(layer)] + [str(n) for n in ne]))
        a.astype("<f4").tofile(os.path.join(folder, f"{tid}.{layer}.f32"))

    def weight_and_bias(prefix, layer, module):
        put(prefix + "Weight", layer, module.weight)
        put(prefix + "Bias", layer, module.bias)

    pre = model.pre
    for n in ("0", "2", "3", "5", "6"):
        weight_and_bias(f"kPreConv{n}", -1, getattr(pre, "conv" + n))
    weight_and_bias("kPreOut", -1, pre.out)
    for il, layer in enumerate(model.layers):
        a, c = layer.attn, layer.conv
        for prefix, module in (("kNormFf1", layer.ff1.norm), ("kFf1Linear1", layer.ff1.linear1),
                               ("kFf1Linear2", layer.ff1.linear2), ("kNormAttn", a.norm), ("kAttnQ", a.linear_q),
                               ("kAttnK", a.linear_k), ("kAttnV", a.linear_v), ("kAttnOut", a.linear_out),
                               ("kNormConv", c.norm), ("kConvPointwise1", c.pointwise1),
                               ("kConvDepthwise", c.depthwise), ("kConvPointwise2", c.pointwise2),
                               ("kConvNorm", c.conv_norm), ("kNormFf2", layer.ff2.norm),
                               ("kFf2Linear1", layer.ff2.linear1), ("kFf2Linear2", layer.ff2.linear2),
                               ("kNormOut", layer.norm_out)):
            weight_and_bias(prefix, il, module)
        put("kAttnPosWeight", il, a.linear_pos.weight)
        put("kAttnPosBiasU", il, a.pos_bias_u)
        put("kAttnPosBiasV", il, a.pos_bias_v)
    weight_and_bias("kCtc", -1, model.ctc)
    with open(os.path.join(folder, "tensors.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "model.json"), "w", encoding="utf-8") as f:
        json.dump({"name": "trained-words", "encoder": ENCODER, "xscaling": True, "frontend": FRONTEND, "pieces": pieces}, f,
                  indent=1)


# ---- Checking the file against the network ------------------------------------------------------

CHECKED_CLIPS = 3


def rounded_like_the_file(model):
    """A copy of the network with the weights the file stores as F16 rounded to it: every linear
    layer and every one-by-one convolution of the encoder and the head."""
    copy = Model(model.ctc.out_channels)
    copy.load_state_dict(model.state_dict())
    copy.eval()
    with torch.no_grad():
        for m in copy.modules():
            if isinstance(m, nn.Linear) or (isinstance(m, nn.Conv1d) and m.kernel_size == (1,)):
                m.weight.copy_(m.weight.half().float())
    return copy


def check_file(model, words, clips, gguf, velto, work, log):
    """The written file through `velto --transcribe-file` against the network: the engine's
    encoder output (dumped through TRANSCRIBE_DUMP_DIR) and its CTC logits beside torch's on the same
    features, and the words of both. Exits when the words differ."""
    net = rounded_like_the_file(model)
    data = os.path.join(work, "check")
    os.makedirs(os.path.join(data, "co.mervale.velto", "models"), exist_ok=True)
    shutil.copy(gguf, os.path.join(data, "co.mervale.velto", "models", "trained-words.gguf"))
    noises = make_noises(work)
    worst_enc = worst_logit = 0.0
    for i, clip in enumerate(clips):
        wav = os.path.join(work, f"check-{i}.wav")
        speak(clip, wav, noises, work)
        dump = os.path.join(work, f"check-dump-{i}")
        os.makedirs(dump, exist_ok=True)
        r = subprocess.run([velto, "--transcribe-file", wav, "--model", "trained-words", "--json"], capture_output=True,
                           text=True, env=dict(os.environ, XDG_DATA_HOME=data, TRANSCRIBE_DUMP_DIR=dump))
        if r.returncode != 0:
            sys.exit(f"velto could not transcribe {wav}: {r.stderr[-2000:]}")
        engine_text = json.loads(r.stdout.strip().splitlines()[-1])["text"]
        with open(os.path.join(dump, "dec.enc_out.json"), encoding="utf-8") as f:
            shape = json.load(f)["shape"]
        engine_enc = torch.from_numpy(np.fromfile(os.path.join(dump, "dec.enc_out.f32"), dtype="<f4").reshape(shape))
        mel = torch.from_numpy(features(wav).astype(np.float32))[None]
        with torch.no_grad():
            x, lengths = net.pre(mel, torch.tensor([mel.shape[1]]))
            x = x * math.sqrt(x.shape[2])
            mask, pos = time_mask(lengths, x.shape[1]), rel_pos_table(x.shape[1], x.shape[2])
            for layer in net.layers:
                x = layer(x, pos, mask)
            logits = net.ctc(x.transpose(1, 2)).transpose(1, 2)
            engine_logits = net.ctc(engine_enc.T[None]).transpose(1, 2)
        worst_enc = max(worst_enc, float((x[0] - engine_enc).abs().max()))
        worst_logit = max(worst_logit, float((logits - engine_logits).abs().max()))
        torch_text = " ".join(words[k] for k in greedy(logits, [logits.shape[1]], len(words))[0])
        log(f"check {i}: {clip['text']!r}: torch {torch_text!r}, engine {engine_text!r}")
        if torch_text != engine_text:
            sys.exit("the engine hears other words than the network it was written from")
    log(f"the engine's encoder output is within {worst_enc:.2g} of the network's, its logits within {worst_logit:.2g}")


def set_blas_threads(n):
    """Training's BLAS threads (numpy and torch share Debian's OpenBLAS)."""
    import ctypes
    try:
        ctypes.CDLL("libopenblas.so.0").openblas_set_num_threads(n)
    except (OSError, AttributeError):
        pass


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", help="scratch folder (default: a new temporary one, removed afterwards)")
    ap.add_argument("--threads", type=int, default=6, help="torch threads (the file depends on it; default 6)")
    ap.add_argument("--processes", type=int, default=8, help="processes speaking the clips")
    ap.add_argument("--out", default=MODEL_FILE)
    ap.add_argument("--sentences", type=int, default=TRAIN_SENTENCES, help="training sentences (trials only)")
    ap.add_argument("--epochs", type=int, default=EPOCHS, help="epochs (trials only)")
    ap.add_argument("--lr", type=float, default=PEAK_LR, help="peak learning rate (trials only)")
    ap.add_argument("--no-write", action="store_true", help="train and measure only (trials)")
    ap.add_argument("--resume", action="store_true", help="take the network a run left in --work instead of training")
    ap.add_argument("--record", action="store_true", help="record the written file's digest as the committed one")
    ap.add_argument("--velto", default=os.path.join(ROOT, "build", "bin", "velto"))
    ap.add_argument("--writer", default=os.path.join(ROOT, "build", "tests", "trained_words_writer"))
    args = ap.parse_args()
    for tool in (args.writer, args.velto):
        if not os.access(tool, os.X_OK) and not args.no_write:
            sys.exit(f"{tool} is missing: build the project first (cmake --build build)")
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    work = args.work or tempfile.mkdtemp(prefix="trained-words.")
    os.makedirs(work, exist_ok=True)
    started = time.time()

    def log(text):
        print(f"[{time.time() - started:6.0f} s] {text}", flush=True)

    words = read_vocabulary()
    pieces = ["\u2581" + w for w in words]
    word_id = {w: i for i, w in enumerate(words)}
    train_clips, held_clips = draw_clips(words, read_split(), args.sentences)
    table = held_out_table(held_clips)
    committed = os.path.join(HERE, "held_out.tsv")
    if not os.path.exists(committed) or open(committed, encoding="utf-8").read() != table:
        with open(committed, "w", encoding="utf-8") as f:
            f.write(table)
        log("wrote held_out.tsv (it differed from the drawn sentences)")

    checkpoint = os.path.join(work, "model.pt")
    if args.resume and os.path.exists(checkpoint):
        model = Model(len(pieces) + 1)
        model.load_state_dict(torch.load(checkpoint))
        model.eval()
        log(f"took the trained network from {checkpoint}")
    else:
        log(f"speaking {len(train_clips)} training and {len(held_clips)} held-out sentences")
        data, held = [], []
        for clips, out in ((train_clips, data), (held_clips, held)):
            mels, regions = make_features(clips, work, args.processes)
            out += [mels, [[word_id[w] for w in c["text"].split()] for c in clips], [c["text"] for c in clips], regions]
        seconds = sum(m.shape[0] for m in data[0]) * FRONTEND["hop_length"] / FRONTEND["sample_rate"]
        log(f"features ready: {seconds / 3600:.2f} h of training speech")
        set_blas_threads(args.threads)
        model = train(data, held, len(pieces) + 1, log, args.epochs, args.lr)
        torch.save(model.state_dict(), checkpoint)
    export(model, pieces, os.path.join(work, "weights"))
    if args.no_write:
        return
    subprocess.run([args.writer, os.path.join(work, "weights"), args.out], check=True)
    log(f"wrote {args.out} ({os.path.getsize(args.out) / 1e6:.2f} MB)")
    check_file(model, words, held_clips[:CHECKED_CLIPS], args.out, args.velto, work, log)
    digest = sha256(args.out)
    recorded = os.path.join(ROOT, "tests", "models", "trained-words.gguf.sha256")
    want = open(recorded, encoding="utf-8").read().split()[0] if os.path.exists(recorded) else None
    if args.record:
        with open(recorded, "w", encoding="utf-8") as f:
            f.write(f"{digest}  trained-words.gguf\n")
        log(f"recorded sha256 {digest} in {recorded}")
    elif want == digest:
        log("the file is byte for byte the committed one")
    else:
        log(f"the file differs from the committed one (sha256 {digest}, committed {want}): another PyTorch, "
            "numpy, espeak-ng or sox release, another --threads, or a changed setting rounds the training "
            "differently; --record records the new file's digest")
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
