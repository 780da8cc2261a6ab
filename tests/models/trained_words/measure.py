#!/usr/bin/python3
"""Measures tests/models/trained-words.gguf as the application hears it.

Usage (from the project's root, after a build):
    tests/models/trained_words/measure.py [--velto build/bin/velto] [--model FILE] [--jobs N]
    tests/models/trained_words/measure.py --phrase "open the file and save it" [...]
    tests/models/trained_words/measure.py --sparse 60 [--sentences 12] [...]

Every clip of held_out.tsv (voices, speeds, pitches, levels and noises training never heard) is
spoken with espeak-ng and sox as train.py speaks its clips, and transcribed by
`velto --transcribe-file` from a private data folder that holds the model as "trained-words". Prints
the word error rate over all clips and by voice, variant, speed, pitch, level and noise, then the
clips that came out wrong. Needs numpy, espeak-ng and sox, not torch.

With --phrase, the phrase is spoken as the end-to-end tests speak it (espeak-ng's en-us at 150
words a minute, 48 kHz) and transcribed once for every millisecond of the model's 80 ms output
frame by which its start can fall, each with a short and a long silence before and after it: a live
capture starts at any of those offsets and holds a silence of any such length around the words, so
a phrase a test speaks into a microphone should come out right in all of them.

With --sparse MINUTES, the first held-out clips without noise (--sentences of them) are laid
evenly into one recording of that many minutes of silence, and it is transcribed once: prints
what was spoken and what landed, the word error rate against the same clips heard one by one, and
the run's time and peak memory (the application and its worker).
"""
import argparse
import collections
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
from clips import make_noises, read_held_out, speak, wav_samples, word_errors  # noqa: E402


def transcribe(velto, data_home, wav):
    r = subprocess.run([velto, "--transcribe-file", wav, "--model", "trained-words", "--json"],
                       env=dict(os.environ, XDG_DATA_HOME=data_home), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"velto failed on {wav}: {r.stderr[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])["text"]


# The silence a live capture holds before and after the words, in seconds: from the moment the
# recording starts to the first word (a loaded machine starts the player late or early against
# it), and from the last word to the key's release.
PHRASE_LEADS = (0.05, 0.15, 0.3, 1.0)
PHRASE_TRAILS = (0.05, 0.25, 1.0)


def phrase_offsets(velto, data_home, work, phrase, jobs):
    """(lead, trail, offset in ms, text heard) for every silence around the phrase and offset."""
    raw = os.path.join(work, "phrase-voice.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-p", "50", "-w", raw, phrase], check=True)

    def one(case):
        lead, trail, offset_ms = case
        wide = os.path.join(work, f"phrase-{lead}-{trail}-{offset_ms:02d}-48k.wav")
        wav = os.path.join(work, f"phrase-{lead}-{trail}-{offset_ms:02d}.wav")
        subprocess.run(["sox", "-D", raw, "-r", "48000", "-c", "1", "-b", "16", wide, "pad", str(lead), str(trail)],
                       check=True)
        subprocess.run(["sox", "-D", wide, "-r", "16000", "-c", "1", wav, "pad", f"{offset_ms / 1000:.3f}", "0"],
                       check=True)
        text = transcribe(velto, data_home, wav)
        os.remove(wide)
        os.remove(wav)
        return lead, trail, offset_ms, text

    cases = [(lead, trail, ms) for lead in PHRASE_LEADS for trail in PHRASE_TRAILS for ms in range(80)]
    with ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(one, cases))


def sparse(args, work, data_home, noises):
    clips = [c for c in read_held_out() if c["noise"] == "none"][:args.sentences]
    seconds = args.sparse * 60
    step = seconds / len(clips)
    spoken, alone = [], []
    recording = np.zeros(int(seconds * 16000), dtype=np.int16)
    for i, clip in enumerate(clips):
        wav = os.path.join(work, f"clip-{i:03d}.wav")
        if speak(clip, wav, noises, work) is None:
            raise RuntimeError(f"could not speak {clip}")
        alone.append(transcribe(args.velto, data_home, wav))
        samples, _ = wav_samples(wav)
        at = int((i + 0.5) * step * 16000)
        recording[at:at + len(samples)] = np.clip(samples * 32768.0, -32768, 32767).astype(np.int16)
        spoken.append(clip["text"])
    path = os.path.join(work, "sparse.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(recording.tobytes())
    del recording
    began = time.monotonic()
    heard = transcribe(args.velto, data_home, path)
    took = time.monotonic() - began
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    ref = " ".join(spoken).split()
    errors, alone_errors = word_errors(ref, heard.split()), word_errors(ref, " ".join(alone).split())
    print(f"{args.sparse} minutes, {len(clips)} sentences one every {step:.0f} s, {len(ref)} words")
    print(f"spoken: {' '.join(spoken)}")
    print(f"landed: {heard}")
    print(f"WER {100 * errors / len(ref):.1f} % ({errors} errors); the sentences heard one by one: "
          f"{100 * alone_errors / len(ref):.1f} % ({alone_errors})")
    print(f"{took:.1f} s, peak memory of one process {peak_mb:.0f} MB")
    return 0


def table(title, rows):
    print(f"\n| {title} | clips | words | errors | WER |\n| --- | ---: | ---: | ---: | ---: |")
    for key in sorted(rows, key=lambda k: (isinstance(k, str), k)):
        clips, words, errors = rows[key]
        print(f"| {key} | {clips} | {words} | {errors} | {100 * errors / max(words, 1):.1f} % |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--velto", default=os.path.join(ROOT, "build", "bin", "velto"))
    ap.add_argument("--model", default=os.path.join(ROOT, "tests", "models", "trained-words.gguf"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--phrase", help="check one phrase at every start offset and silence around it instead")
    ap.add_argument("--sparse", type=float, help="minutes of a sparse recording to transcribe instead")
    ap.add_argument("--sentences", type=int, default=12, help="sentences in the sparse recording")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="trained-words-measure.")
    try:
        models = os.path.join(work, "data", "co.mervale.velto", "models")
        os.makedirs(models)
        shutil.copy(args.model, os.path.join(models, "trained-words.gguf"))
        if args.phrase:
            heard = phrase_offsets(args.velto, os.path.join(work, "data"), work, args.phrase, args.jobs)
            wrong = [h for h in heard if h[3].strip() != args.phrase]
            print(f"{args.phrase!r}: heard right in {len(heard) - len(wrong)} of {len(heard)} captures "
                  f"(silence before {PHRASE_LEADS} s, after {PHRASE_TRAILS} s, 80 start offsets each)")
            for lead, trail, ms, text in wrong:
                print(f"  {lead} s before, {trail} s after, {ms:2d} ms: {text!r}")
            return 1 if wrong else 0
        noises = make_noises(work)
        if args.sparse:
            return sparse(args, work, os.path.join(work, "data"), noises)
        clips = read_held_out()

        def one(item):
            i, clip = item
            wav = os.path.join(work, f"held-out-{i:03d}.wav")
            if speak(clip, wav, noises, work) is None:
                raise RuntimeError(f"could not speak {clip}")
            text = transcribe(args.velto, os.path.join(work, "data"), wav)
            os.remove(wav)
            return text

        with ThreadPoolExecutor(args.jobs) as pool:
            heard = list(pool.map(one, enumerate(clips)))
    finally:
        shutil.rmtree(work)

    groups = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0, 0]))
    wrong = []
    for clip, text in zip(clips, heard):
        ref, hyp = clip["text"].split(), text.split()
        errors = word_errors(ref, hyp)
        if errors:
            wrong.append((clip, text))
        voice, _, variant = clip["voice"].partition("+")
        noise = "none" if clip["noise"] == "none" else f"{clip['noise']} {clip['snr_db']} dB SNR"
        for title, key in (("all", "held-out clips"), ("voice", voice), ("variant", variant),
                           ("speed (words/min)", clip["speed"]), ("pitch", clip["pitch"]),
                           ("level (dB below full scale at the peak)", clip["level_db"]), ("noise", noise)):
            g = groups[title][key]
            g[0] += 1
            g[1] += len(ref)
            g[2] += errors
    for title, rows in groups.items():
        table(title, rows)
    print(f"\n{len(wrong)} of {len(clips)} clips with errors:")
    for clip, text in wrong:
        print(f"  {clip['text']!r} ({clip['voice']}, {clip['speed']} wpm, pitch {clip['pitch']}, "
              f"{clip['level_db']} dB, {clip['noise']}) -> {text!r}")


if __name__ == "__main__":
    sys.exit(main())
