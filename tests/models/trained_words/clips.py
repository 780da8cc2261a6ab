"""The sentences of the trained-words model and how they are spoken: shared by train.py, which
trains on them, and measure.py, which measures the model on the held-out ones.

A clip is a sentence of one to six vocabulary words with an espeak-ng voice and variant, a speed,
a pitch, a level, a noise and silence around it; speak() makes it a 16 kHz mono 16-bit WAV with
espeak-ng and sox. Needs only numpy beside the two tools.
"""
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

SEED = 20240611
TRAIN_SENTENCES = 9000
HELD_OUT_SENTENCES = 200
# Silence before and after the words, seconds.
PAD_RANGE = (0.05, 0.8)
# Share of training clips that pass through an 8 kHz rate.
NARROW_SHARE = 0.2
# Training also hears variants of its own, random formant, pitch, roughness and synthesiser
# settings in espeak-ng's variant format, so that it meets voices further from the named variants
# than they are from each other (none of them is a held-out one): this many, for this share of
# the training clips.
MADE_VARIANTS = 200
MADE_VARIANT_SHARE = 0.5
MADE_PREFIX = "trained-words-"



def read_vocabulary():
    with open(os.path.join(HERE, "vocabulary.txt"), encoding="utf-8") as f:
        return [w.strip() for w in f if w.strip()]


def read_split():
    with open(os.path.join(HERE, "split.json"), encoding="utf-8") as f:
        return json.load(f)


def read_held_out():
    """The committed held-out clips (held_out.tsv), as draw_clips gives them."""
    with open(os.path.join(HERE, "held_out.tsv"), encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    out = []
    for row in rows[1:]:
        c = dict(zip(rows[0], row))
        for k in ("speed", "pitch", "level_db", "snr_db"):
            c[k] = int(c[k])
        for k in ("pad_before", "pad_after"):
            c[k] = float(c[k])
        out.append(c)
    return out


def draw_clip(rng, words, part, training):
    """One sentence with its voice, speed, pitch, level, noise and padding from a split part."""
    n = rng.randint(1, 6)
    text = " ".join(rng.choice(words) for _ in range(n))
    variant = rng.choice(part["variants"])
    if training and rng.random() < MADE_VARIANT_SHARE:
        variant = f"{MADE_PREFIX}{rng.randrange(MADE_VARIANTS):03d}"
    voice = rng.choice(part["voices"]) + ("+" + variant if variant else "")
    noise = rng.choice(part["noises"])
    return {
        "text": text,
        "voice": voice,
        "speed": rng.choice(part["speeds_wpm"]),
        "pitch": rng.choice(part["pitches"]),
        "level_db": rng.choice(part["levels_db"]),
        "noise": noise,
        "snr_db": rng.choice(part["snr_db"]) if noise != "none" else 0,
        "pad_before": round(rng.uniform(*PAD_RANGE), 3),
        "pad_after": round(rng.uniform(*PAD_RANGE), 3),
        "narrow": training and rng.random() < NARROW_SHARE,
    }


def draw_clips(words, split, n_train=TRAIN_SENTENCES):
    """The training clips and the held-out ones. The held-out ones are drawn first from a seed of
    their own, so that nothing about training changes them; a held-out sentence of several words is
    never a training sentence (single words cannot all be new)."""
    rng = random.Random(SEED + 100)
    held = [draw_clip(rng, words, split["held_out"], False) for _ in range(HELD_OUT_SENTENCES)]
    kept_out = {c["text"] for c in held if " " in c["text"]}
    rng = random.Random(SEED)
    train = []
    while len(train) < n_train:
        c = draw_clip(rng, words, split["train"], True)
        if c["text"] not in kept_out:
            train.append(c)
    return train, held


HELD_OUT_COLUMNS = ["text", "voice", "speed", "pitch", "level_db", "noise", "snr_db", "pad_before", "pad_after"]


def held_out_table(held):
    lines = ["\t".join(HELD_OUT_COLUMNS)]
    for c in held:
        lines.append("\t".join(str(c[k]) for k in HELD_OUT_COLUMNS))
    return "\n".join(lines) + "\n"


NOISE_SECONDS = 60


def make_noises(work):
    """One minute of each noise colour at espeak-ng's rate, the same on every run (sox -R), with
    its RMS level."""
    noises = {}
    for colour in ("white", "pink", "brown"):
        path = os.path.join(work, f"noise-{colour}.wav")
        if not os.path.exists(path):
            subprocess.run(["sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", path, "synth",
                            str(NOISE_SECONDS), colour + "noise", "gain", "-3"], check=True)
        noises[colour] = (path, rms(wav_samples(path)[0]))
    return noises


def made_variant(rng, name):
    """A variant file: each formant's frequency, strength and width in percent of the voice's
    (the lowest three moved furthest), the pitch's span in Hz, roughness, flutter and at
    times the Klatt synthesiser."""
    lines = ["language variant", f"name {name}"]
    spans = [(0.75, 1.3), (0.45, 1.6), (0.6, 1.5), (0.7, 1.4)] + [(0.75, 1.3)] * 5
    for k, (lo, hi) in enumerate(spans):
        freq = math.exp(rng.uniform(math.log(lo), math.log(hi)))
        lines.append(f"formant {k} {round(100 * freq)} {rng.randint(60, 150)} {rng.randint(60, 150)}")
    low = rng.randint(40, 160)
    lines.append(f"pitch {low} {low + rng.randint(30, 120)}")  # lowest and highest, Hz
    lines.append(f"roughness {rng.randint(0, 5)}")
    lines.append(f"flutter {rng.randint(0, 30)}")
    lines.append(f"consonants {rng.randint(60, 140)} {rng.randint(60, 140)}")
    if rng.random() < 0.3:
        lines.append(f"klatt {rng.randint(1, 6)}")
    return "\n".join(lines) + "\n"


def english_only(folder, names):
    """What a copy of espeak-ng's data leaves out: every voice but the English ones and the
    variants (espeak-ng lists at most 349 voices, the made variants among them)."""
    if os.path.basename(folder) == "lang":
        return [n for n in names if n != "gmw"]
    if os.path.basename(folder) == "gmw":
        return [n for n in names if not n.startswith("en")]
    if os.path.basename(folder) == "voices":
        return [n for n in names if n != "!v"]
    return []


def espeak_data(work):
    """A copy of espeak-ng's English data with the made variants beside the named ones; its
    folder, for espeak-ng's --path."""
    top = os.path.join(work, "espeak")
    data = os.path.join(top, "espeak-ng-data")
    if not os.path.exists(data):
        version = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True, check=True).stdout
        shutil.copytree(version.split("Data at:")[1].strip(), data, ignore=english_only)
        rng = random.Random(SEED + 200)
        for i in range(MADE_VARIANTS):
            name = f"{MADE_PREFIX}{i:03d}"
            with open(os.path.join(data, "voices", "!v", name), "w", encoding="utf-8") as f:
                f.write(made_variant(rng, name))
    return top


def wav_samples(path):
    with wave.open(path, "rb") as w:
        raw = w.readframes(w.getnframes())
        return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0, w.getframerate()


def rms(x):
    return float(np.sqrt(np.mean(np.square(x.astype(np.float64))) + 1e-12))


def speak(clip, out_path, noises, scratch, espeak_path=None):
    """The clip as a 16 kHz mono 16-bit WAV: espeak-ng's voice (from espeak_path's data when
    given, see espeak_data), then sox for padding, level, noise and rate. Returns where the voice
    sounds in it, (start, end) in seconds, or None when a tool fails."""
    raw = out_path + ".voice.wav"
    where = ["--path", espeak_path] if espeak_path else []
    if MADE_PREFIX in clip["voice"] and not espeak_path:
        return None  # espeak-ng would speak its own voice without a word
    r = subprocess.run(["espeak-ng"] + where + ["-v", clip["voice"], "-s", str(clip["speed"]), "-p", str(clip["pitch"]),
                        "-w", raw, clip["text"]], capture_output=True)
    if r.returncode != 0:
        return None
    voice, rate = wav_samples(raw)
    if voice.size == 0:
        return None
    loud = np.nonzero(np.abs(voice) > 0.02 * np.max(np.abs(voice)))[0]
    region = (clip["pad_before"] + loud[0] / rate, clip["pad_before"] + (loud[-1] + 1) / rate)
    # Level: the loudest sample at level_db below full scale.
    gain = 10.0 ** (clip["level_db"] / 20.0) / max(float(np.max(np.abs(voice))), 1e-6)
    total = voice.size / rate + clip["pad_before"] + clip["pad_after"]
    padded = f"|sox -R {raw} -p pad {clip['pad_before']} {clip['pad_after']}"
    if clip["noise"] == "none":
        cmd = ["sox", "-R", "-v", f"{gain:.6f}", padded]
    else:
        path, noise_rms = noises[clip["noise"]]
        noise_gain = gain * rms(voice) / 10.0 ** (clip["snr_db"] / 20.0) / noise_rms
        start = hash_unit(clip["text"] + clip["voice"]) * (NOISE_SECONDS - total - 1.0)
        cmd = ["sox", "-R", "-m", "-v", f"{gain:.6f}", padded,
               "-v", f"{noise_gain:.6f}", f"|sox -R {path} -p trim {start:.3f} {total:.3f}"]
    cmd += ["-b", "16", out_path]
    if clip.get("narrow"):
        cmd += ["rate", "8000"]
    cmd += ["rate", "16000"]
    r = subprocess.run(cmd, capture_output=True, cwd=scratch)
    os.remove(raw)
    return region if r.returncode == 0 else None


def hash_unit(s):
    """A number in [0, 1) from a string, the same in every process (Python's hash is salted)."""
    return int.from_bytes(hashlib.sha256(s.encode()).digest()[:8], "little") / 2.0 ** 64


def word_errors(ref, hyp):
    """Levenshtein distance between two word lists."""
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hyp)]
