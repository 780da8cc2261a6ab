#!/usr/bin/python3
"""Builds the tiny ONNX graphs the pipeline tests run: a metadata carrier, scripted parakeet
model folders whose outputs spell a known token sequence, and a listening one whose encoder
spells what its input holds."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
F = TensorProto.FLOAT
I64 = TensorProto.INT64
I32 = TensorProto.INT32

# Parakeet vocabulary: id -> text; "<blk>" is the blank.
VOCAB = ["<unk>", "\u2581hello", "\u2581world", ",", "\u2581Hi", ".", "\u2581there", "<blk>"]
BLANK = 7
V = len(VOCAB)
T = 40  # encoder frames in the script
# frame -> token the joint emits on it (every other frame is blank). Frames 33 and 34 both
# ask for "▁world": it is emitted once because the targets after a blank stay the last token.
SCRIPT = {5: 4, 6: 5, 25: 6, 30: 1, 31: 3, 33: 2, 34: 2}
SAMPLES_PER_FRAME = 1280  # 0.08 s at 16 kHz
# The listening encoder hears token k (1 to 6) in a frame whose mean sample is k / LEVEL_SCALE.
LEVEL_SCALE = 10.0


def save(model, path, metadata=None):
    if metadata:
        for k, v in metadata.items():
            p = model.metadata_props.add()
            p.key, p.value = k, v
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def graph(nodes, inputs, outputs, inits=()):
    return helper.make_model(helper.make_graph(nodes, "g", inputs, outputs, list(inits)), opset_imports=OPSET)


def metadata_model(path):
    nodes = [helper.make_node("Identity", ["x"], ["y"])]
    m = graph(nodes, [helper.make_tensor_value_info("x", F, [1])], [helper.make_tensor_value_info("y", F, [1])])
    save(m, path, {
        "vocab_size": "42", "negative": "-17", "plus": "+8", "empty": "", "spaced_int": " 5",
        "too_big": "2147483648", "too_small": "-2147483649", "not_int": "12a",
        "floats": " 1.5 , -2 ,3e1", "bad_floats": "1,x", "empty_piece": "1,,2",
        "comment": "FunASR Nano model",
    })


def step_model(path):
    """y = x + 1, the shape of a decoder step that writes a cache one step on."""
    inits = [numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    nodes = [helper.make_node("Add", ["x", "one"], ["y"])]
    save(graph(nodes, [helper.make_tensor_value_info("x", F, [1, "n"])],
               [helper.make_tensor_value_info("y", F, [1, "n"])], inits), path)


def preprocessor(path, features_name="features"):
    inits = [numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")]
    nodes = [
        helper.make_node("Unsqueeze", ["waveforms", "axis1"], [features_name]),
        helper.make_node("Identity", ["waveforms_lens"], ["features_lens"]),
    ]
    m = graph(nodes,
              [helper.make_tensor_value_info("waveforms", F, ["B", "N"]),
               helper.make_tensor_value_info("waveforms_lens", I64, ["B"])],
              [helper.make_tensor_value_info(features_name, F, ["B", 1, "N"]),
               helper.make_tensor_value_info("features_lens", I64, ["B"])], inits)
    save(m, path)


def script_frames():
    frames = np.zeros((1, V, T), dtype=np.float32)
    for t in range(T):
        tok = SCRIPT.get(t)
        if tok is None:
            frames[0, BLANK, t] = 10.0
        else:
            frames[0, tok, t] = 10.0
            frames[0, BLANK, t] = 5.0
    return frames


def encoder(path, outputs_name="outputs", rank2=False):
    """outputs = the script for every batch row; encoded_lengths = min(length / 1280, T)."""
    frames = script_frames()
    inits = [
        numpy_helper.from_array(frames, "script"),
        numpy_helper.from_array(np.array([V, T], dtype=np.int64), "dt"),
        numpy_helper.from_array(np.array([SAMPLES_PER_FRAME], dtype=np.int64), "spf"),
        numpy_helper.from_array(np.array([T], dtype=np.int64), "tmax"),
    ]
    if rank2:
        inits.append(numpy_helper.from_array(np.array([-1, T], dtype=np.int64), "flat"))
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"], start=0, end=1),
        helper.make_node("Concat", ["shape", "dt"], ["full"], axis=0),
        helper.make_node("Expand", ["script", "full"], ["expanded"]),
        helper.make_node("Div", ["length", "spf"], ["frames"]),
        helper.make_node("Min", ["frames", "tmax"], ["encoded_lengths"]),
    ]
    if rank2:
        nodes.append(helper.make_node("Reshape", ["expanded", "flat"], [outputs_name]))
        out_shape = ["BV", T]
    else:
        nodes.append(helper.make_node("Identity", ["expanded"], [outputs_name]))
        out_shape = ["B", V, T]
    m = graph(nodes,
              [helper.make_tensor_value_info("audio_signal", F, ["B", 1, "N"]),
               helper.make_tensor_value_info("length", I64, ["B"])],
              [helper.make_tensor_value_info(outputs_name, F, out_shape),
               helper.make_tensor_value_info("encoded_lengths", I64, ["B"])], inits)
    save(m, path)


def listening_encoder(path):
    """Hears its input, row by row: encoder frame t of a row is the row's samples
    [1280 t, 1280 (t + 1)); the token whose level (id / 10, ids 1 to 6) is nearest the frame's
    mean scores 10 minus 100 times the distance, the blank scores max(5, 10 - 100 |mean|), so
    a silent frame is blank and a frame at a level spells its token. outputs [B, V, N / 1280],
    encoded_lengths = length / 1280."""
    levels = np.array([[[10.0] + [k / LEVEL_SCALE for k in range(1, V - 1)] + [0.0]]], dtype=np.float32)
    is_blank = np.zeros((1, 1, V), dtype=np.float32)
    is_blank[0, 0, BLANK] = 1.0
    inits = [
        numpy_helper.from_array(np.array([SAMPLES_PER_FRAME], dtype=np.int64), "spf"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_i"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "two_i"),
        numpy_helper.from_array(np.array([3], dtype=np.int64), "three_i"),
        numpy_helper.from_array(levels, "levels"),
        numpy_helper.from_array(is_blank, "is_blank"),
        numpy_helper.from_array(1.0 - is_blank, "is_token"),
        numpy_helper.from_array(np.array(10.0, dtype=np.float32), "ten"),
        numpy_helper.from_array(np.array(100.0, dtype=np.float32), "hundred"),
        numpy_helper.from_array(np.array(5.0, dtype=np.float32), "five"),
    ]
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"]),
        helper.make_node("Slice", ["shape", "zero", "one_i"], ["batch"]),
        helper.make_node("Slice", ["shape", "two_i", "three_i"], ["n"]),
        helper.make_node("Div", ["n", "spf"], ["frames"]),
        helper.make_node("Mul", ["frames", "spf"], ["used"]),
        helper.make_node("Slice", ["audio_signal", "zero", "used", "two_i"], ["whole"]),
        helper.make_node("Concat", ["batch", "frames", "spf"], ["framed_shape"], axis=0),
        helper.make_node("Reshape", ["whole", "framed_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["mean"], axes=[2], keepdims=1),  # [B, T, 1]
        helper.make_node("Sub", ["mean", "levels"], ["offset"]),
        helper.make_node("Abs", ["offset"], ["distance"]),
        helper.make_node("Mul", ["distance", "hundred"], ["penalty"]),
        helper.make_node("Sub", ["ten", "penalty"], ["token_scores"]),
        helper.make_node("Max", ["token_scores", "five"], ["blank_scores"]),
        helper.make_node("Mul", ["token_scores", "is_token"], ["token_part"]),
        helper.make_node("Mul", ["blank_scores", "is_blank"], ["blank_part"]),
        helper.make_node("Add", ["token_part", "blank_part"], ["scores"]),  # [B, T, V]
        helper.make_node("Transpose", ["scores"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Div", ["length", "spf"], ["encoded_lengths"]),
    ]
    m = graph(nodes,
              [helper.make_tensor_value_info("audio_signal", F, ["B", 1, "N"]),
               helper.make_tensor_value_info("length", I64, ["B"])],
              [helper.make_tensor_value_info("outputs", F, ["B", V, "T"]),
               helper.make_tensor_value_info("encoded_lengths", I64, ["B"])], inits)
    save(m, path)


def decoder_joint(path, penalise_last=True, state_names=("input_states_1", "input_states_2"),
                  drop_state2_output=False, enc_dim=V):
    """logits = frame - 100 * onehot(last token) (never for the blank), so a scripted token is
    emitted once; each emission adds 1 and 2 to the two states."""
    mask = np.ones(V, dtype=np.float32)
    mask[BLANK] = 0.0
    inits = [
        numpy_helper.from_array(np.array([1, V], dtype=np.int64), "row"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "flat1"),
        numpy_helper.from_array(np.array(V, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 100.0], dtype=np.float32), "onoff"),
        numpy_helper.from_array(mask, "mask"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"),
    ]
    nodes = [helper.make_node("Reshape", ["encoder_outputs", "row"], ["frame"])]
    if penalise_last:
        nodes += [
            helper.make_node("Cast", ["targets"], ["t64"], to=I64),
            helper.make_node("Reshape", ["t64", "flat1"], ["tflat"]),
            helper.make_node("OneHot", ["tflat", "depth", "onoff"], ["hot"]),
            helper.make_node("Mul", ["hot", "mask"], ["penalty"]),
            helper.make_node("Sub", ["frame", "penalty"], ["outputs"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["frame"], ["outputs"]))
    nodes += [
        helper.make_node("Add", [state_names[0], "one"], ["output_states_1"]),
        helper.make_node("Add", [state_names[1], "two"], ["output_states_2"]),
    ]
    outputs = [helper.make_tensor_value_info("outputs", F, [1, V]),
               helper.make_tensor_value_info("output_states_1", F, [2, 1, 4])]
    if not drop_state2_output:
        outputs.append(helper.make_tensor_value_info("output_states_2", F, [2, 1, 4]))
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", F, [1, enc_dim, 1]),
        helper.make_tensor_value_info("targets", I32, [1, 1]),
        helper.make_tensor_value_info("target_length", I32, [1]),
        helper.make_tensor_value_info(state_names[0], F, [2, 1, 4]),
        helper.make_tensor_value_info(state_names[1], F, [2, 1, 4]),
    ]
    if enc_dim != V:
        # Accept the wrong width on paper; the Reshape to [1, V] then fails at run time.
        pass
    m = graph(nodes, inputs, outputs, inits)
    save(m, path)


def counting_decoder_joint(path):
    """The token on a scripted frame comes from the recurrent state: (state_1[0] mod 6) + 1,
    and every emission adds 1 to state_1, so a scripted frame emits until the per-frame cap.
    Emitted tokens run 1, 2, 3, ... only when states advance exactly on emissions (never on
    blanks)."""
    blank_only = np.zeros(V, dtype=np.float32)
    blank_only[BLANK] = 1.0
    mask = np.ones(V, dtype=np.float32)
    mask[BLANK] = 0.0
    inits = [
        numpy_helper.from_array(np.array([1, V], dtype=np.int64), "row"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "flat1"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "first"),
        numpy_helper.from_array(np.array([6], dtype=np.int64), "six"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_i"),
        numpy_helper.from_array(np.array(V, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 9.0], dtype=np.float32), "emit"),
        numpy_helper.from_array(np.array([0.0, 100.0], dtype=np.float32), "onoff"),
        numpy_helper.from_array(blank_only, "blank_only"),
        numpy_helper.from_array(mask, "mask"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"),
    ]
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "row"], ["frame"]),
        # frame[blank] is 10 on blank frames and 5 on scripted ones; 9 for the state's token
        # wins only on scripted frames.
        helper.make_node("Mul", ["frame", "blank_only"], ["blank_part"]),
        helper.make_node("Reshape", ["input_states_1", "flat"], ["s_flat"]),
        helper.make_node("Gather", ["s_flat", "first"], ["s0"], axis=0),
        helper.make_node("Cast", ["s0"], ["s0i"], to=I64),
        helper.make_node("Mod", ["s0i", "six"], ["m"]),
        helper.make_node("Add", ["m", "one_i"], ["tok"]),
        helper.make_node("OneHot", ["tok", "depth", "emit"], ["want"]),
        helper.make_node("Add", ["blank_part", "want"], ["raw"]),
        helper.make_node("Cast", ["targets"], ["t64"], to=I64),
        helper.make_node("Reshape", ["t64", "flat1"], ["tflat"]),
        helper.make_node("OneHot", ["tflat", "depth", "onoff"], ["hot"]),
        helper.make_node("Mul", ["hot", "mask"], ["penalty"]),
        helper.make_node("Sub", ["raw", "penalty"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "two"], ["output_states_2"]),
    ]
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", F, [1, V, 1]),
        helper.make_tensor_value_info("targets", I32, [1, 1]),
        helper.make_tensor_value_info("target_length", I32, [1]),
        helper.make_tensor_value_info("input_states_1", F, [2, 1, 4]),
        helper.make_tensor_value_info("input_states_2", F, [2, 1, 4]),
    ]
    outputs = [helper.make_tensor_value_info("outputs", F, [1, V]),
               helper.make_tensor_value_info("output_states_1", F, [2, 1, 4]),
               helper.make_tensor_value_info("output_states_2", F, [2, 1, 4])]
    save(graph(nodes, inputs, outputs, inits), path)


def vocab(path, with_blank=True, entries=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(entries or VOCAB):
            if text == "<blk>" and not with_blank:
                continue
            f.write(f"{text} {i}\n")


def parakeet_folder(root, name, *, int8=True, plain_broken=True, vocab_blank=True, encoder_kwargs=None,
                    decoder_kwargs=None, features_name="features", skip=()):
    d = os.path.join(root, name)
    suffix = ".int8.onnx" if int8 else ".onnx"
    if "encoder" not in skip:
        encoder(os.path.join(d, "encoder-model" + suffix), **(encoder_kwargs or {}))
    decoder_joint(os.path.join(d, "decoder_joint-model" + suffix), **(decoder_kwargs or {}))
    preprocessor(os.path.join(d, "nemo128.onnx"), features_name)
    vocab(os.path.join(d, "vocab.txt"), vocab_blank)
    if int8 and plain_broken:
        # The plain files are not graphs: loading them would fail, so success proves int8 was used.
        for base in ("encoder-model.onnx", "decoder_joint-model.onnx"):
            with open(os.path.join(d, base), "wb") as f:
                f.write(b"not a graph")


# GigaAM vocabulary: id -> text; "<blk>" is the blank.
GIGAAM_VOCAB = ["<unk>", "\u2581don", "\u2581'", "t", "\u2581\u043f\u0440\u0438", "\u0432\u0435\u0442",
                "\u2581\u0434\u0430", "<blk>"]
GIGAAM_BLANK = 7
GIGAAM_V = len(GIGAAM_VOCAB)
GIGAAM_BANDS = 64
# frame -> token of the scripted graph (every later frame is blank): a repeat that collapses,
# "<unk>" that is dropped, and a marked apostrophe that joins its word: "привет don't".
GIGAAM_SCRIPT = [4, 4, 7, 5, 7, 0, 1, 2, 3]
GIGAAM_T = 40


def gigaam_inputs():
    return [helper.make_tensor_value_info("features", F, [1, GIGAAM_BANDS, "F"]),
            helper.make_tensor_value_info("feature_lengths", I64, [1])]


def gigaam_scripted(path, rank2=False):
    """Scores [1, feature_lengths, V] sliced from a constant table (frames past 40 are cut)."""
    table = np.zeros((1, GIGAAM_T, GIGAAM_V), dtype=np.float32)
    for t in range(GIGAAM_T):
        tok = GIGAAM_SCRIPT[t] if t < len(GIGAAM_SCRIPT) else GIGAAM_BLANK
        table[0, t, tok] = 10.0
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
             numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat")]
    nodes = [helper.make_node("Slice", ["table", "zero", "feature_lengths", "axis1"],
                              ["sliced" if rank2 else "log_probs"])]
    if rank2:
        nodes.append(helper.make_node("Reshape", ["sliced", "flat"], ["log_probs"]))
        out = helper.make_tensor_value_info("log_probs", F, [1, "TV"])
    else:
        out = helper.make_tensor_value_info("log_probs", F, [1, "T", GIGAAM_V])
    save(graph(nodes, gigaam_inputs(), [out], inits), path)


def gigaam_listening(path):
    """Hears its features: a frame whose loudest band tops 0 (a log-mel value; silence sits
    near -23) spells "▁да", every other frame is blank. Output [1, F, V]."""
    weight = np.zeros(GIGAAM_V, dtype=np.float32)
    weight[6] = 1.0
    bias = np.full(GIGAAM_V, -100.0, dtype=np.float32)
    bias[6] = 0.0
    bias[GIGAAM_BLANK] = 0.0
    inits = [numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(bias, "bias")]
    nodes = [
        helper.make_node("ReduceMax", ["features"], ["loudest"], axes=[1], keepdims=1),  # [1, 1, F]
        helper.make_node("Transpose", ["loudest"], ["per_frame"], perm=[0, 2, 1]),  # [1, F, 1]
        helper.make_node("Mul", ["per_frame", "weight"], ["weighted"]),
        helper.make_node("Add", ["weighted", "bias"], ["log_probs"]),
    ]
    out = helper.make_tensor_value_info("log_probs", F, [1, "F", GIGAAM_V])
    save(graph(nodes, gigaam_inputs(), [out], inits), path)


def gigaam_failing(path):
    """Accepts the inputs on paper but fails whenever it runs."""
    inits = [numpy_helper.from_array(np.array([3, 5, 7], dtype=np.int64), "odd")]
    nodes = [helper.make_node("Reshape", ["features", "odd"], ["log_probs"])]
    out = helper.make_tensor_value_info("log_probs", F, [3, 5, 7])
    save(graph(nodes, gigaam_inputs(), [out], inits), path)


def gigaam_folder(root, name, build=gigaam_scripted, *, int8=True, with_vocab=True, vocab_blank=True, **kwargs):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    build(os.path.join(d, "model.int8.onnx" if int8 else "model.onnx"), **kwargs)
    if int8:
        # Not a graph: loading it would fail, so success proves the int8 file was chosen.
        with open(os.path.join(d, "model.onnx"), "wb") as f:
            f.write(b"not a graph")
    if with_vocab:
        vocab(os.path.join(d, "vocab.txt"), vocab_blank, GIGAAM_VOCAB)


def gigaam_models(out):
    g = os.path.join(out, "gigaam")
    gigaam_folder(g, "scripted")
    gigaam_folder(g, "plain_only", int8=False)
    gigaam_folder(g, "no_blank", vocab_blank=False)
    gigaam_folder(g, "no_vocab", with_vocab=False)
    gigaam_folder(g, "listening", gigaam_listening)
    gigaam_folder(g, "failing", gigaam_failing)
    gigaam_folder(g, "rank2", rank2=True)
    os.makedirs(os.path.join(g, "empty"), exist_ok=True)


# SenseVoice token texts by id; 0 is the blank, 24 to 27 the four tags a normal graph puts first.
SV_TOKENS = ["<blank>", "\u2581hello", "\u2581world", "\u2581zh", "\u2581en", "\u2581'", "s", "\u2581yue",
             "\u2581loud", "\u4f60", "\u597d", "\u2581ja", "\u2581ko", "\u2581it", "\u2581itn", "\u2581noitn"]
SV_TOKENS += [f"x{i}" for i in range(16, 24)] + ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"]
SV_V = len(SV_TOKENS)
SV_TAGS = [24, 25, 26, 27]
SV_DIM = 7 * 80
# Script frames after the language and normalisation frames: "▁it" lands on output frame 10.
SV_SCRIPT = [0, 1, 0, 2, 13, 5, 6, 9, 10]
SV_SCRIPT_T = 64
SV_LOUD = 17.0  # a stacked feature above this is "loud" (unscaled tones stay below, scaled ones above)


def one_hot_rows(ids, length):
    table = np.zeros((1, length, SV_V), dtype=np.float32)
    for t in range(length):
        table[0, t, ids[t] if t < len(ids) else 0] = 10.0
    return table


def sense_voice_inputs(nano=False):
    x = helper.make_tensor_value_info("speech", F, [1, "T", SV_DIM])
    if nano:
        return [x]
    return [x, helper.make_tensor_value_info("speech_lengths", I32, [1]),
            helper.make_tensor_value_info("language", I32, [1]),
            helper.make_tensor_value_info("textnorm", I32, [1])]


def sv_common_inits():
    return [numpy_helper.from_array(one_hot_rows(SV_TAGS, 4), "tags"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
            numpy_helper.from_array(np.array([2], dtype=np.int64), "two"),
            numpy_helper.from_array(np.array(SV_V, dtype=np.int64), "depth"),
            numpy_helper.from_array(np.array([0.0, 10.0], dtype=np.float32), "onoff"),
            numpy_helper.from_array(np.array([1, 1, SV_V], dtype=np.int64), "row_shape")]


def sense_voice_scripted(path, metadata, nano=False, rank2=False, drop_tags=False):
    """Normal: [4 tags][one-hot language][one-hot text norm][script frames, T' - 2 of them].
    Nano: the script's first T frames. The scores are [1, frames, V] ("logits")."""
    inits = sv_common_inits() + [numpy_helper.from_array(one_hot_rows(SV_SCRIPT, SV_SCRIPT_T), "script"),
                                 numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat")]
    nodes = []
    if nano:
        nodes += [helper.make_node("Shape", ["speech"], ["shape"], start=1, end=2),
                  helper.make_node("Slice", ["script", "zero", "shape", "axis1"], ["scores"])]
    else:
        nodes += [
            helper.make_node("Cast", ["speech_lengths"], ["len64"], to=I64),
            helper.make_node("Sub", ["len64", "two"], ["less2"]),
            helper.make_node("Max", ["less2", "zero"], ["script_len"]),
            helper.make_node("Slice", ["script", "zero", "script_len", "axis1"], ["body"]),
            helper.make_node("Cast", ["language"], ["lang64"], to=I64),
            helper.make_node("OneHot", ["lang64", "depth", "onoff"], ["lang_hot"]),
            helper.make_node("Reshape", ["lang_hot", "row_shape"], ["lang_row"]),
            helper.make_node("Cast", ["textnorm"], ["norm64"], to=I64),
            helper.make_node("OneHot", ["norm64", "depth", "onoff"], ["norm_hot"]),
            helper.make_node("Reshape", ["norm_hot", "row_shape"], ["norm_row"]),
        ]
        parts = ["lang_row", "norm_row", "body"] if drop_tags else ["tags", "lang_row", "norm_row", "body"]
        nodes.append(helper.make_node("Concat", parts, ["scores"], axis=1))
    if rank2:
        nodes.append(helper.make_node("Reshape", ["scores", "flat"], ["logits"]))
        out = helper.make_tensor_value_info("logits", F, [1, "TV"])
    else:
        nodes.append(helper.make_node("Identity", ["scores"], ["logits"]))
        out = helper.make_tensor_value_info("logits", F, [1, "T4", SV_V])
    save(graph(nodes, sense_voice_inputs(nano), [out], inits), path, metadata)


def sense_voice_listening(path, metadata, nano=False):
    """[4 tags (normal only)][per stacked frame: "▁loud" when its largest feature tops SV_LOUD,
    else blank]."""
    weight = np.zeros(SV_V, dtype=np.float32)
    weight[8] = 1.0
    bias = np.full(SV_V, -1000.0, dtype=np.float32)
    bias[8] = -SV_LOUD
    bias[0] = 0.0
    inits = sv_common_inits() + [numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(bias, "bias")]
    nodes = [
        helper.make_node("ReduceMax", ["speech"], ["loudest"], axes=[2], keepdims=1),  # [1, T', 1]
        helper.make_node("Mul", ["loudest", "weight"], ["weighted"]),
        helper.make_node("Add", ["weighted", "bias"], ["body"]),
    ]
    if nano:
        nodes.append(helper.make_node("Identity", ["body"], ["logits"]))
    else:
        nodes.append(helper.make_node("Concat", ["tags", "body"], ["logits"], axis=1))
    out = helper.make_tensor_value_info("logits", F, [1, "T4", SV_V])
    save(graph(nodes, sense_voice_inputs(nano), [out], inits), path, metadata)


def sense_voice_tokens(path, nano=False):
    import base64
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(SV_TOKENS):
            if nano and not text.startswith("<"):
                text = base64.b64encode(text.encode("utf-8")).decode("ascii")
            f.write(f"{text} {i}\n")


def sense_voice_folder(root, name, build=sense_voice_scripted, *, metadata=None, nano=False, tokens=True,
                       int8=True, **kwargs):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    meta = {"comment": "FunASR-Nano-2512" if nano else "SenseVoiceSmall", "vocab_size": str(SV_V)}
    meta.update(metadata or {})
    meta = {k: v for k, v in meta.items() if v is not None}
    build(os.path.join(d, "model.int8.onnx" if int8 else "model.onnx"), meta, nano=nano, **kwargs)
    if tokens:
        sense_voice_tokens(os.path.join(d, "tokens.txt"), nano)


def sense_voice_models(out):
    r = os.path.join(out, "sense_voice")
    lists = lambda value, n=SV_DIM: ",".join([value] * n)
    sense_voice_folder(r, "scripted")
    sense_voice_folder(r, "plain_only", int8=False)
    sense_voice_folder(r, "lang_en_only", metadata={"lang_en": "4"})
    sense_voice_folder(r, "nano", nano=True)
    sense_voice_folder(r, "no_vocab_size", metadata={"vocab_size": None})
    sense_voice_folder(r, "bad_blank_id", metadata={"blank_id": "zero"})
    sense_voice_folder(r, "zero_shift", metadata={"lfr_window_shift": "0"})
    sense_voice_folder(r, "no_tokens", tokens=False)
    sense_voice_folder(r, "rank2", rank2=True)
    sense_voice_folder(r, "no_tags", drop_tags=True)
    sense_voice_folder(r, "listening_scaled", sense_voice_listening)
    sense_voice_folder(r, "listening_raw", sense_voice_listening, metadata={"normalize_samples": "1"})
    sense_voice_folder(r, "listening_cmvn", sense_voice_listening,
                       metadata={"normalize_samples": "1", "neg_mean": lists("15"), "inv_stddev": lists("1")})
    sense_voice_folder(r, "listening_nano_cmvn", sense_voice_listening, nano=True,
                       metadata={"normalize_samples": "1", "neg_mean": lists("15"), "inv_stddev": lists("1")})
    sense_voice_folder(r, "short_cmvn", sense_voice_listening,
                       metadata={"neg_mean": lists("15", SV_DIM - 1), "inv_stddev": lists("1", SV_DIM - 1)})
    os.makedirs(os.path.join(r, "empty"), exist_ok=True)


# Moonshine: token texts by id in "tokenizer.json"; 0, 1 and 2 are marked special.
MS_VOCAB = {"<unk>": 0, "<s>": 1, "</s>": 2, "\u2581lost": 4, "\u2581Hello": 5, "\u2581world": 6, ",": 7,
            "<0x0A>": 8, "\u2581again": 9, "\u2581hi": 10}
MS_LOST = 4  # what a decoder step says when the encoder memory it reads is not the first step's
MS_LEVEL_SCALE = 100.0  # the tests' audio (0.01 throughout) gives memory level 1
MS_V = 12  # id 11 has no text
MS_LAYERS = 8
MS_HEAD = 52
MS_SCRIPT_LEN = 16


def moonshine_encoder(path, with_mask):
    """last_hidden_state [1, 1, 4]: the mean sample, repeated."""
    inits = [numpy_helper.from_array(np.array([1, 1, 4], dtype=np.int64), "hidden_shape"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")]
    nodes = [helper.make_node("ReduceMean", ["input_values"], ["mean"], axes=[1], keepdims=1),
             helper.make_node("Unsqueeze", ["mean", "axis1"], ["mean3"])]
    inputs = [helper.make_tensor_value_info("input_values", F, [1, "n"])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", I64, [1, "n"]))
        nodes += [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=F),
                  helper.make_node("ReduceSum", ["mask_f", "axis1"], ["mask_sum"], keepdims=1),
                  helper.make_node("Unsqueeze", ["mask_sum", "axis1"], ["mask3"]),
                  helper.make_node("Mul", ["mask3", "zero_f"], ["mask_zero"]),
                  helper.make_node("Add", ["mean3", "mask_zero"], ["mean3m"]),
                  helper.make_node("Expand", ["mean3m", "hidden_shape"], ["last_hidden_state"])]
        inits.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_f"))
    else:
        nodes.append(helper.make_node("Expand", ["mean3", "hidden_shape"], ["last_hidden_state"]))
    out = helper.make_tensor_value_info("last_hidden_state", F, [1, "T", 4])
    save(graph(nodes, inputs, [out], inits), path)


def moonshine_decoder(path, script, with_mask=False, logits_name="logits", positions=1):
    """The next id is script[k], k being how many steps the decoder cache has seen (each step
    appends one block along the first axis), as long as the step reads the right encoder memory:
    otherwise it is "▁lost". The first step (use_cache_branch false) makes the cross keys and
    values from the encoder states it is handed (their mean, 0.01 for the tests' audio) and reads
    those; a cached step reads only the past encoder entries and hands back zeros for them, as a
    cached branch has nothing new to say about the encoder. So the text is right only when the
    first step's encoder outputs are kept for every later step and never replaced."""
    table = np.full(MS_SCRIPT_LEN, 2, dtype=np.int64)
    table[:len(script)] = script
    inits = [numpy_helper.from_array(table, "script"),
             numpy_helper.from_array(np.zeros((1, 8, 1, MS_HEAD), dtype=np.float32), "block"),
             numpy_helper.from_array(np.array([1, 8, 1, MS_HEAD], dtype=np.int64), "block_shape"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one_f"),
             numpy_helper.from_array(np.array(MS_LEVEL_SCALE, dtype=np.float32), "level_scale"),
             numpy_helper.from_array(np.array([MS_LOST], dtype=np.int64), "lost"),
             numpy_helper.from_array(np.array(MS_V, dtype=np.int64), "depth"),
             numpy_helper.from_array(np.array([0.0, 10.0], dtype=np.float32), "onoff"),
             numpy_helper.from_array(np.array([1, positions, MS_V], dtype=np.int64), "logits_shape")]
    inputs = [helper.make_tensor_value_info("input_ids", I64, [1, 1]),
              helper.make_tensor_value_info("encoder_hidden_states", F, [1, "T", 4]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("encoder_attention_mask", I64, [1, "n"]))
    outputs = []
    nodes = []
    encoder_presents = []
    for layer in range(MS_LAYERS):
        for part in ("decoder", "encoder"):
            for kind in ("key", "value"):
                past = f"past_key_values.{layer}.{part}.{kind}"
                present = f"present.{layer}.{part}.{kind}"
                inputs.append(helper.make_tensor_value_info(past, F, [f"b{part}", 8, "p", MS_HEAD]))
                outputs.append(helper.make_tensor_value_info(present, F, [f"c{part}", 8, "p", MS_HEAD]))
                if part == "decoder":
                    nodes.append(helper.make_node("Concat", [past, "block"], [present], axis=0))
                else:
                    encoder_presents.append(present)
    # The encoder memory: fresh from the encoder states, or the past entries on a cached step.
    nodes += [
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["fresh_level"], keepdims=0),
        helper.make_node("Expand", ["fresh_level", "block_shape"], ["fresh_block"]),
    ]
    cached = helper.make_graph(
        [helper.make_node("Identity", ["block"], [f"{name}.cached"]) for name in encoder_presents]
        + [helper.make_node("Identity", ["past_key_values.7.encoder.value"], ["memory_cached"])],
        "cached", [], [helper.make_tensor_value_info(f"{name}.cached", F, None) for name in encoder_presents]
        + [helper.make_tensor_value_info("memory_cached", F, None)])
    first = helper.make_graph(
        [helper.make_node("Identity", ["fresh_block"], [f"{name}.first"]) for name in encoder_presents]
        + [helper.make_node("Identity", ["fresh_block"], ["memory_first"])],
        "first", [], [helper.make_tensor_value_info(f"{name}.first", F, None) for name in encoder_presents]
        + [helper.make_tensor_value_info("memory_first", F, None)])
    nodes.append(helper.make_node("If", ["use_cache_branch"], encoder_presents + ["memory"], then_branch=cached,
                                  else_branch=first))
    nodes += [
        # The memory's mean (an empty one counts as zero), in steps of 1 / MS_LEVEL_SCALE.
        helper.make_node("ReduceSum", ["memory"], ["memory_sum"], keepdims=0),
        helper.make_node("Size", ["memory"], ["memory_size"]),
        helper.make_node("Cast", ["memory_size"], ["memory_count"], to=F),
        helper.make_node("Max", ["memory_count", "one_f"], ["memory_divisor"]),
        helper.make_node("Div", ["memory_sum", "memory_divisor"], ["memory_mean"]),
        helper.make_node("Mul", ["memory_mean", "level_scale"], ["memory_scaled"]),
        helper.make_node("Round", ["memory_scaled"], ["memory_level"]),
        helper.make_node("Equal", ["memory_level", "one_f"], ["memory_right"]),
        helper.make_node("Shape", ["past_key_values.0.decoder.key"], ["k"], start=0, end=1),
        helper.make_node("Gather", ["script", "k"], ["scripted"], axis=0),
        helper.make_node("Where", ["memory_right", "scripted", "lost"], ["next"]),
        helper.make_node("OneHot", ["next", "depth", "onoff"], ["hot"]),
    ]
    if positions == 0:
        nodes.append(helper.make_node("Slice", ["hot", "one", "one", "one"], ["hot_cut"]))
        nodes.append(helper.make_node("Reshape", ["hot_cut", "logits_shape"], [logits_name]))
    else:
        nodes.append(helper.make_node("Reshape", ["hot", "logits_shape"], [logits_name]))
    outputs.insert(0, helper.make_tensor_value_info(logits_name, F, [1, "P", MS_V]))
    save(graph(nodes, inputs, outputs, inits), path)


def moonshine_tokenizer(path, with_vocab=True):
    import json
    doc = {"added_tokens": [{"id": i, "content": t, "special": True} for t, i in MS_VOCAB.items() if i < 3]
           + [{"id": 5, "content": "\u2581Hello", "special": False}, {"content": "no id", "special": True}]}
    doc["model"] = {"type": "BPE", "vocab": MS_VOCAB if with_vocab else None}
    if not with_vocab:
        del doc["model"]["vocab"]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def moonshine_folder(root, name, script, *, with_mask=False, decoder=True, tokenizer=True, with_vocab=True,
                     **decoder_kwargs):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    moonshine_encoder(os.path.join(d, "encoder_model.onnx"), with_mask)
    if decoder:
        moonshine_decoder(os.path.join(d, "decoder_model_merged.onnx"), script, with_mask, **decoder_kwargs)
    if tokenizer:
        moonshine_tokenizer(os.path.join(d, "tokenizer.json"), with_vocab)


def moonshine_models(out):
    r = os.path.join(out, "moonshine")
    text = [5, 0, 7, 6, 8, 11, 9, 2]  # "Hello, world\n again": special 0 and textless 11 skipped
    moonshine_folder(r, "scripted", text)
    moonshine_folder(r, "masked", text, with_mask=True)
    moonshine_folder(r, "end_first", [2])
    moonshine_folder(r, "repeating", [10] * 12)
    moonshine_folder(r, "long", [10, 6] * 7 + [10])
    moonshine_folder(r, "no_decoder", text, decoder=False)
    moonshine_folder(r, "no_tokenizer", text, tokenizer=False)
    moonshine_folder(r, "no_vocab", text, with_vocab=False)
    moonshine_folder(r, "no_logits", text, logits_name="scores")
    moonshine_folder(r, "no_positions", text, positions=0)


# Moonshine streaming: one feature frame per frontend call, six wide, holding what the call was
# given: the chunk length and the carried states (frame count, sample length, the first values
# of the sample and convolution buffers), which the frontend counts up. The decoder reads the
# memory frames through the cross keys from the last one back (step s reads frame L - 1 - s)
# and says which chunk length it saw ("chunk" and "again" in turn for full chunks, unless it
# repeats), or "wrong" when a carried state is not what that many earlier calls leave behind;
# past the first frame it ends. So the first word tells how the last chunk was cut and whether
# every state went from one call to the next.
MSS_WIDTH = 6
MSS_CHUNK = 1280
MSS_TOKENS = ["<pad>", "<s>", "</s>", "\u2581chunk", "\u2581thousand", "\u2581one", "\u2581wrong", "<>",
              "\u2581caf\u00e9", "\u2581again"]
MSS_BOS, MSS_EOS, MSS_CHUNK_ID, MSS_THOUSAND, MSS_ONE, MSS_WRONG, MSS_AGAIN = 1, 2, 3, 4, 5, 6, 9
MSS_V = 11  # one logit past the table: an id the token table does not have
MSS_CONFIG = {"encoder_dim": MSS_WIDTH, "decoder_dim": MSS_WIDTH, "depth": 1, "nheads": 1, "head_dim": MSS_WIDTH,
              "vocab_size": MSS_V, "bos_id": MSS_BOS, "eos_id": MSS_EOS, "frame_len": 80, "total_lookahead": 3,
              "d_model_frontend": 3, "c1": 2, "c2": 5}


def mss_frontend(path, silent=False):
    one = lambda n: numpy_helper.from_array(np.array([n], dtype=np.int64), f"i{n}")
    inits = [one(0), one(1), one(2), one(3),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "onef"),
             numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "first3"),
             numpy_helper.from_array(np.array([1, 0, MSS_WIDTH], dtype=np.int64), "no_frames")]
    nodes = [
        helper.make_node("Shape", ["audio_chunk"], ["n"], start=1, end=2),
        helper.make_node("Cast", ["n"], ["n_f"], to=F),
        helper.make_node("Cast", ["frame_count"], ["fc_f"], to=F),
        helper.make_node("Cast", ["sample_len"], ["sl_f"], to=F),
        helper.make_node("Slice", ["sample_buffer", "i0", "i1", "i1"], ["sb0"]),
        helper.make_node("Reshape", ["sb0", "i1"], ["sb_f"]),
        helper.make_node("Slice", ["conv1_buffer", "i0", "i1", "i1"], ["c1a"]),
        helper.make_node("Slice", ["c1a", "i0", "i1", "i2"], ["c1b"]),
        helper.make_node("Reshape", ["c1b", "i1"], ["c1_f"]),
        helper.make_node("Slice", ["conv2_buffer", "i0", "i1", "i1"], ["c2a"]),
        helper.make_node("Slice", ["c2a", "i0", "i1", "i2"], ["c2b"]),
        helper.make_node("Reshape", ["c2b", "i1"], ["c2_f"]),
        helper.make_node("Concat", ["n_f", "fc_f", "sl_f", "sb_f", "c1_f", "c2_f"], ["row"], axis=0),
        helper.make_node("Reshape", ["row", "frame_shape"], ["frame"]),
        helper.make_node("Add", ["sample_buffer", "onef"], ["sample_buffer_out"]),
        helper.make_node("Add", ["sample_len", "n"], ["sample_len_out"]),
        helper.make_node("Add", ["conv1_buffer", "onef"], ["conv1_buffer_out"]),
        helper.make_node("Add", ["conv2_buffer", "onef"], ["conv2_buffer_out"]),
        helper.make_node("Add", ["frame_count", "i1"], ["frame_count_out"]),
    ]
    inits.append(numpy_helper.from_array(np.array([1, 1, MSS_WIDTH], dtype=np.int64), "frame_shape"))
    if silent:
        nodes.append(helper.make_node("Slice", ["frame", "i0", "i0", "i1"], ["features"]))
    else:
        nodes.append(helper.make_node("Identity", ["frame"], ["features"]))
    inputs = [helper.make_tensor_value_info("audio_chunk", F, [1, "n"]),
              helper.make_tensor_value_info("sample_buffer", F, [1, 79]),
              helper.make_tensor_value_info("sample_len", I64, [1]),
              helper.make_tensor_value_info("conv1_buffer", F, [1, "d", 4]),
              helper.make_tensor_value_info("conv2_buffer", F, [1, "c", 4]),
              helper.make_tensor_value_info("frame_count", I64, [1])]
    outputs = [helper.make_tensor_value_info("features", F, [1, "F", MSS_WIDTH]),
               helper.make_tensor_value_info("sample_buffer_out", F, [1, 79]),
               helper.make_tensor_value_info("sample_len_out", I64, [1]),
               helper.make_tensor_value_info("conv1_buffer_out", F, [1, "d", 4]),
               helper.make_tensor_value_info("conv2_buffer_out", F, [1, "c", 4]),
               helper.make_tensor_value_info("frame_count_out", I64, [1])]
    save(graph(nodes, inputs, outputs, inits), path)


def mss_encoder(path, output="encoded"):
    nodes = [helper.make_node("Identity", ["features"], [output])]
    save(graph(nodes, [helper.make_tensor_value_info("features", F, [1, "T", MSS_WIDTH])],
               [helper.make_tensor_value_info(output, F, [1, "T", MSS_WIDTH])]), path)


def mss_adapter(path):
    """memory = encoded + pos_offset (0 for a recording that is encoded once)."""
    nodes = [helper.make_node("Cast", ["pos_offset"], ["off"], to=F),
             helper.make_node("Add", ["encoded", "off"], ["memory"])]
    save(graph(nodes, [helper.make_tensor_value_info("encoded", F, [1, "T", MSS_WIDTH]),
                       helper.make_tensor_value_info("pos_offset", I64, [1])],
               [helper.make_tensor_value_info("memory", F, [1, "T", MSS_WIDTH])]), path)


def mss_cross_kv(path):
    axes = numpy_helper.from_array(np.array([0, 1], dtype=np.int64), "axes")
    nodes = [helper.make_node("Unsqueeze", ["memory", "axes"], ["k_cross"]),
             helper.make_node("Unsqueeze", ["memory", "axes"], ["v_cross"])]
    out = [helper.make_tensor_value_info(n, F, [1, 1, 1, "L", MSS_WIDTH]) for n in ("k_cross", "v_cross")]
    save(graph(nodes, [helper.make_tensor_value_info("memory", F, [1, "L", MSS_WIDTH])], out, [axes]), path)


def mss_decoder(path, wide_self=False, repeat=False):
    table = np.full(MSS_CHUNK + 1, MSS_WRONG, dtype=np.int64)
    table[0], table[1], table[1000], table[MSS_CHUNK] = MSS_EOS, MSS_ONE, MSS_THOUSAND, MSS_CHUNK_ID
    odd = table.copy()
    if not repeat:
        odd[MSS_CHUNK] = MSS_AGAIN
    inits = [numpy_helper.from_array(table, "table"), numpy_helper.from_array(odd, "odd_table"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "i2"),
             numpy_helper.from_array(np.array(0, dtype=np.int64), "zero_chunk"),
             numpy_helper.from_array(np.zeros((1, 1, 1, 1, MSS_WIDTH), dtype=np.float32), "block"),
             numpy_helper.from_array(np.array([MSS_WIDTH], dtype=np.int64), "flat"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "i0"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "i1"),
             numpy_helper.from_array(np.array([MSS_WIDTH], dtype=np.int64), "iw"),
             numpy_helper.from_array(np.array([1.0, MSS_CHUNK, 1.0, 1.0, 1.0], dtype=np.float32), "per_step"),
             numpy_helper.from_array(np.array(MSS_WRONG, dtype=np.int64), "wrong"),
             numpy_helper.from_array(np.array(MSS_V, dtype=np.int64), "depth"),
             numpy_helper.from_array(np.array([0.0, 10.0], dtype=np.float32), "onoff"),
             numpy_helper.from_array(np.array([1, 1, MSS_V], dtype=np.int64), "logits_shape")]
    nodes = [
        helper.make_node("Concat", ["k_self", "block"], ["k_grown" if wide_self else "out_k_self"], axis=3),
        helper.make_node("Concat", ["v_self", "block"], ["out_v_self"], axis=3),
        helper.make_node("Shape", ["k_self"], ["s"], start=3, end=4),
        helper.make_node("Shape", ["out_k_cross"], ["count"], start=3, end=4),
        helper.make_node("Sub", ["count", "s"], ["index"]),
        helper.make_node("Sub", ["index", "i1"], ["frame_no"]),
        helper.make_node("Concat", ["block", "out_k_cross"], ["frames"], axis=3),
        helper.make_node("Gather", ["frames", "index"], ["frame5"], axis=3),
        helper.make_node("Reshape", ["frame5", "flat"], ["frame"]),
        helper.make_node("Slice", ["frame", "i0", "i1"], ["chunk_f"]),
        helper.make_node("Cast", ["chunk_f"], ["chunk1"], to=I64),
        helper.make_node("Squeeze", ["chunk1", "i0"], ["chunk"]),
        helper.make_node("Gather", ["table", "chunk"], ["heard_even"], axis=0),
        helper.make_node("Gather", ["odd_table", "chunk"], ["heard_odd"], axis=0),
        helper.make_node("Mod", ["s", "i2"], ["parity1"]),
        helper.make_node("Squeeze", ["parity1", "i0"], ["parity"]),
        helper.make_node("Cast", ["parity"], ["is_odd"], to=TensorProto.BOOL),
        helper.make_node("Where", ["is_odd", "heard_odd", "heard_even"], ["heard"]),
        helper.make_node("Slice", ["frame", "i1", "iw"], ["states"]),
        helper.make_node("Cast", ["frame_no"], ["s_f"], to=F),
        helper.make_node("Mul", ["per_step", "s_f"], ["expected"]),
        helper.make_node("Equal", ["states", "expected"], ["same"]),
        helper.make_node("Cast", ["same"], ["same_i"], to=I64),
        helper.make_node("ReduceMin", ["same_i"], ["all_same"], keepdims=0),
        helper.make_node("Cast", ["all_same"], ["same_all"], to=TensorProto.BOOL),
        helper.make_node("Equal", ["chunk", "zero_chunk"], ["past_end"]),
        helper.make_node("Or", ["same_all", "past_end"], ["ok"]),
        helper.make_node("Where", ["ok", "heard", "wrong"], ["next0"]),
        helper.make_node("Unsqueeze", ["next0", "i0"], ["next"]),
        helper.make_node("OneHot", ["next", "depth", "onoff"], ["hot"]),
        helper.make_node("Reshape", ["hot", "logits_shape"], ["logits"]),
    ]
    if wide_self:  # twice the layers the configuration promises
        nodes.append(helper.make_node("Concat", ["k_grown", "k_grown"], ["out_k_self"], axis=0))
    cache = lambda n: helper.make_tensor_value_info(n, F, [1, 1, 1, "S", MSS_WIDTH])
    cross = lambda n: helper.make_tensor_value_info(n, F, [1, 1, 1, "L", MSS_WIDTH])
    inputs = [helper.make_tensor_value_info("token", I64, [1, 1]), cache("k_self"), cache("v_self"),
              cross("out_k_cross"), cross("out_v_cross")]
    outputs = [helper.make_tensor_value_info("logits", F, [1, 1, MSS_V]),
               helper.make_tensor_value_info("out_k_self", F, ["a", 1, 1, "S1", MSS_WIDTH]),
               helper.make_tensor_value_info("out_v_self", F, [1, 1, 1, "S1", MSS_WIDTH])]
    save(graph(nodes, inputs, outputs, inits), path)


def mss_token_table(path, tokens):
    with open(path, "wb") as f:
        for t in tokens:
            b = t.encode("utf-8")
            f.write(bytes([len(b)]) if len(b) < 128 else bytes([128 + len(b) % 128, len(b) // 128]))
            f.write(b)


def mss_folder(root, name, *, config=None, silent=False, encoder_output="encoded", repeat=False, skip=(),
               tokens=MSS_TOKENS, ort=(), config_text=None):
    import json
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    if config_text is None:
        config_text = json.dumps(MSS_CONFIG if config is None else config)
    if "config" not in skip:
        with open(os.path.join(d, "streaming_config.json"), "w") as f:
            f.write(config_text)
    builders = {"frontend": lambda p: mss_frontend(p, silent), "encoder": lambda p: mss_encoder(p, encoder_output),
                "adapter": mss_adapter, "cross_kv": mss_cross_kv, "decoder_kv": lambda p: mss_decoder(p, repeat=repeat)}
    for component, build in builders.items():
        if component not in skip:
            build(os.path.join(d, component + ".onnx"))
    for component in ort:  # not an ORT-format file: opening it fails, which shows it was chosen
        with open(os.path.join(d, component + ".ort"), "wb") as f:
            f.write(b"placeholder")
    if "tokens" not in skip:
        mss_token_table(os.path.join(d, "tokenizer.bin"), tokens)


def moonshine_streaming_models(out):
    r = os.path.join(out, "moonshine_streaming")
    mss_folder(r, "scripted")
    mss_folder(r, "silent", silent=True, encoder_output="unused")
    mss_folder(r, "ort_encoder", ort=("encoder",))
    mss_folder(r, "no_adapter", skip=("adapter",))
    mss_folder(r, "no_config", skip=("config",))
    mss_folder(r, "no_tokens", skip=("tokens",))
    mss_folder(r, "empty_tokens", tokens=[])
    mss_folder(r, "vocab_zero", config=dict(MSS_CONFIG, vocab_size=0))
    mss_folder(r, "no_depth", config={k: v for k, v in MSS_CONFIG.items() if k != "depth"})
    mss_folder(r, "bad_json", config_text="{\"depth\": 1,")
    mss_folder(r, "capped", config=dict(MSS_CONFIG, max_seq_len=2))
    mss_folder(r, "wide_features", config=dict(MSS_CONFIG, encoder_dim=MSS_WIDTH + 1))
    mss_folder(r, "wide_self")
    mss_decoder(os.path.join(r, "wide_self", "decoder_kv.onnx"), wide_self=True)
    mss_folder(r, "two_heads", config=dict(MSS_CONFIG, nheads=2))
    mss_folder(r, "no_encoded", encoder_output="unused")
    mss_folder(r, "repeating", repeat=True)


# Canary: the decoder's first step answers the prompt's target language with a greeting in it;
# every later step reads its next id from a script by position (memory length + ids fed).
CANARY_VOCAB = ["<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                "<|en|>", "<|de|>", "<|fr|>", "<|pnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>",
                "<|nodiarize|>", "\u2581hello", "\u2581hallo", "\u2581world", "\u2581it", "'s", "\u2581bonjour",
                "<|nopnc|>"]
CANARY_V = len(CANARY_VOCAB)
CANARY_END = 1
CANARY_LAYERS, CANARY_HIDDEN = 2, 4
CANARY_GREETING = {5: 13, 6: 14, 7: 18}  # target language token -> greeting
CANARY_SCRIPT_LEN = 1100


def canary_encoder(path):
    """encoder_embeddings [1, 1, 1]: the mean feature; encoder_mask [1, 1] of ones."""
    inits = [numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "emb_shape"),
             numpy_helper.from_array(np.ones((1, 1), dtype=np.int64), "ones")]
    nodes = [helper.make_node("ReduceMean", ["audio_signal"], ["mean"], keepdims=0),
             helper.make_node("Reshape", ["mean", "emb_shape"], ["encoder_embeddings"]),
             helper.make_node("Mul", ["ones", "length"], ["scaled"]),
             helper.make_node("Min", ["scaled", "ones"], ["encoder_mask"])]
    save(graph(nodes, [helper.make_tensor_value_info("audio_signal", F, ["B", 1, "N"]),
                       helper.make_tensor_value_info("length", I64, ["B"])],
               [helper.make_tensor_value_info("encoder_embeddings", F, [1, "T", 1]),
                helper.make_tensor_value_info("encoder_mask", I64, [1, "T"])], inits), path)


def canary_decoder(path, script, *, greeting=None, mems_shape=(CANARY_LAYERS, 1, "P", CANARY_HIDDEN),
                   positions=True):
    greeting = CANARY_GREETING if greeting is None else greeting
    table = np.full(CANARY_SCRIPT_LEN, CANARY_END, dtype=np.int64)
    table[10:10 + len(script)] = script  # position 9 is the first step's answer
    words = np.full(CANARY_V, 0, dtype=np.int64)
    for lang, word in greeting.items():
        words[lang] = word
    inits = [numpy_helper.from_array(table, "script"), numpy_helper.from_array(words, "words"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "i0"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "i1"),
             numpy_helper.from_array(np.array([4], dtype=np.int64), "i4"),
             numpy_helper.from_array(np.array([CANARY_V], dtype=np.int64), "iv"),
             numpy_helper.from_array(np.array(CANARY_V, dtype=np.int64), "depth"),
             numpy_helper.from_array(np.array([0.0, 10.0], dtype=np.float32), "onoff"),
             numpy_helper.from_array(np.array([1, 1, CANARY_V], dtype=np.int64), "row_shape"),
             numpy_helper.from_array(np.zeros((CANARY_LAYERS, 1, 1, CANARY_HIDDEN), dtype=np.float32), "block"),
             numpy_helper.from_array(np.array([CANARY_LAYERS, 1], dtype=np.int64), "lead"),
             numpy_helper.from_array(np.array([CANARY_HIDDEN], dtype=np.int64), "tail")]
    has_mems = mems_shape is not None
    nodes = [helper.make_node("Shape", ["input_ids"], ["k"], start=1, end=2)]
    if has_mems:
        nodes.append(helper.make_node("Shape", ["decoder_mems"], ["p"], start=2, end=3))
    else:
        nodes.append(helper.make_node("Identity", ["i0"], ["p"]))
    nodes += [
        helper.make_node("Add", ["p", "k"], ["pos"]),
        helper.make_node("Gather", ["script", "pos"], ["scripted"], axis=0),
        helper.make_node("Sub", ["k", "i1"], ["last"]),
        helper.make_node("Min", ["last", "i4"], ["target_at"]),
        helper.make_node("Gather", ["input_ids", "target_at"], ["target2"], axis=1),
        helper.make_node("Reshape", ["target2", "i1"], ["target"]),
        helper.make_node("Gather", ["words", "target"], ["greeting"], axis=0),
        helper.make_node("Equal", ["p", "i0"], ["first"]),
        helper.make_node("Where", ["first", "greeting", "scripted"], ["next"]),
        helper.make_node("OneHot", ["next", "depth", "onoff"], ["hot"]),
        helper.make_node("Reshape", ["hot", "row_shape"], ["row"]),
        helper.make_node("Concat", ["i1", "k", "iv"], ["logits_shape"], axis=0),
        helper.make_node("Expand", ["row", "logits_shape"], ["logits_full"]),
        helper.make_node("Concat", ["lead", "k", "tail"], ["grow_shape"], axis=0),
        helper.make_node("Expand", ["block", "grow_shape"], ["grown"]),
    ]
    if positions:
        nodes.append(helper.make_node("Identity", ["logits_full"], ["logits"]))
    else:
        nodes.append(helper.make_node("Slice", ["logits_full", "i0", "i0", "i1"], ["logits"]))
    inputs = [helper.make_tensor_value_info("input_ids", I64, [1, "k"]),
              helper.make_tensor_value_info("encoder_embeddings", F, [1, "T", 1]),
              helper.make_tensor_value_info("encoder_mask", I64, [1, "T"])]
    if has_mems:
        inputs.append(helper.make_tensor_value_info("decoder_mems", F, list(mems_shape)))
    if has_mems and len(mems_shape) == 4:
        nodes.append(helper.make_node("Concat", ["decoder_mems", "grown"], ["decoder_hidden_states"], axis=2))
    else:
        nodes.append(helper.make_node("Identity", ["grown"], ["decoder_hidden_states"]))
    outputs = [helper.make_tensor_value_info("logits", F, [1, "k", CANARY_V]),
               helper.make_tensor_value_info("decoder_hidden_states", F, [CANARY_LAYERS, 1, "P2", CANARY_HIDDEN])]
    save(graph(nodes, inputs, outputs, inits), path)


def canary_vocab_file(path, size=None, lines=None):
    with open(path, "w", encoding="utf-8") as f:
        if lines is not None:
            f.write(lines)
            return
        for i, t in enumerate(CANARY_VOCAB):
            f.write(f"{t} {i}\n")
        for i in range(len(CANARY_VOCAB), size or 0):
            f.write(f"\u2581w{i} {i}\n")


def canary_folder(root, name, script=(15, 16, 17), *, vocab_size=None, vocab_lines=None, int8=True,
                  preprocessor_file=True, **decoder_kwargs):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    q = ".int8" if int8 else ""
    if preprocessor_file:
        preprocessor(os.path.join(d, "nemo128.onnx"))
    canary_encoder(os.path.join(d, f"encoder-model{q}.onnx"))
    canary_decoder(os.path.join(d, f"decoder-model{q}.onnx"), list(script), **decoder_kwargs)
    canary_vocab_file(os.path.join(d, "vocab.txt"), vocab_size, vocab_lines)


def canary_models(out):
    r = os.path.join(out, "canary")
    canary_folder(r, "scripted")
    canary_folder(r, "plain", int8=False)
    canary_folder(r, "flash", vocab_size=9999)
    canary_folder(r, "v2", vocab_size=10000)
    canary_folder(r, "end_first", greeting={5: CANARY_END, 6: CANARY_END})
    canary_folder(r, "long", [15, 13] * 540)
    canary_folder(r, "repeating", [15] * 12)
    canary_folder(r, "no_mems", mems_shape=None)
    canary_folder(r, "dynamic_mems", mems_shape=("L", 1, "P", CANARY_HIDDEN))
    canary_folder(r, "mems_3d", mems_shape=(CANARY_LAYERS, "P", CANARY_HIDDEN))
    canary_folder(r, "no_positions", positions=False)
    canary_folder(r, "no_preprocessor", preprocessor_file=False)
    canary_folder(r, "bad_line", vocab_lines="<|endoftext|> 1\n\nhello\n")
    canary_folder(r, "no_end", vocab_lines="hello 0\r\nworld 1\r\n")
    # Vocabularies cut short, as a download broken off leaves them: the decoder scores more ids.
    for percent in (30, 70):
        kept = CANARY_V * percent // 100
        canary_folder(r, f"cut_{percent}", vocab_lines="".join(f"{t} {i}\n" for i, t in enumerate(CANARY_VOCAB[:kept])))


# Cohere: the decoder greets in the prompt's language at its first step, then reads a script by
# position (offset + ids fed). Both self caches come back one higher on every step; a step
# whose caches do not hold as many steps as the offset implies answers "wrong". Its caches have
# the model's fixed [8, 1, 8, 1024, 128] shape, so these graphs run only a few steps.
COHERE_VOCAB = ["<unk>", "<pad>", "<|nospeech|>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                "<|emo:undefined|>", "<|en|>", "<|zh|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
                "<|nodiarize|>", "\u2581hello", "\u2581I", "\u2581'm", "\u2581hallo", "\u2581\u4f60\u597d",
                "\u2581wrong", "<0x21>"]
COHERE_V = len(COHERE_VOCAB)
COHERE_CACHE = [8, 1, 8, 1024, 128]
COHERE_GREETING = {7: 14, 8: 18, 9: 17}
COHERE_WRONG = 19
COHERE_SCRIPT_LEN = 64


def cohere_encoder(path, audio_name="audio"):
    """n_layer_cross_k and n_layer_cross_v [1, 1]: the mean sample."""
    nodes = [helper.make_node("ReduceMean", [audio_name], ["n_layer_cross_k"], axes=[1], keepdims=1),
             helper.make_node("Identity", ["n_layer_cross_k"], ["n_layer_cross_v"])]
    save(graph(nodes, [helper.make_tensor_value_info(audio_name, F, [1, "n"])],
               [helper.make_tensor_value_info("n_layer_cross_k", F, [1, 1]),
                helper.make_tensor_value_info("n_layer_cross_v", F, [1, 1])]), path)


def cohere_decoder(path, script, names=None, short_cache=False):
    n = {"tokens": "tokens", "k": "in_n_layer_self_k_cache", "v": "in_n_layer_self_v_cache",
         "ck": "n_layer_cross_k", "cv": "n_layer_cross_v", "offset": "offset"}
    n.update(names or {})
    table = np.full(2 * COHERE_SCRIPT_LEN, COHERE_WRONG, dtype=np.int64)
    table[:COHERE_SCRIPT_LEN] = 3
    table[10:10 + len(script)] = script  # position 9 is the first step's answer (a nine-id prompt)
    words = np.zeros(COHERE_V, dtype=np.int64)
    for lang, word in COHERE_GREETING.items():
        words[lang] = word
    inits = [numpy_helper.from_array(table, "script"), numpy_helper.from_array(words, "words"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "i0"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "i1"),
             numpy_helper.from_array(np.array([3], dtype=np.int64), "i3"),
             numpy_helper.from_array(np.array([COHERE_SCRIPT_LEN], dtype=np.int64), "span"),
             numpy_helper.from_array(np.zeros((1, 4), dtype=np.int64), "pad"),
             numpy_helper.from_array(np.array([COHERE_V], dtype=np.int64), "iv"),
             numpy_helper.from_array(np.array(COHERE_V, dtype=np.int64), "depth"),
             numpy_helper.from_array(np.array([0.0, 10.0], dtype=np.float32), "onoff"),
             numpy_helper.from_array(np.array([1, 1, COHERE_V], dtype=np.int64), "row_shape"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "onef"),
             numpy_helper.from_array(np.array([1.0], dtype=np.float32), "onef1"),
             numpy_helper.from_array(np.array([8.0], dtype=np.float32), "eightf"),
             numpy_helper.from_array(np.array([0, 0, 0, 0, 0], dtype=np.int64), "corner0"),
             numpy_helper.from_array(np.array([1, 1, 1, 1, 1], dtype=np.int64), "corner1")]
    nodes = [
        helper.make_node("Shape", [n["tokens"]], ["k"], start=1, end=2),
        helper.make_node("Add", [n["offset"], "k"], ["pos"]),
        # Steps the caches have seen: 0 at offset 0, else offset - 8 (after a nine-id prompt).
        helper.make_node("Cast", [n["offset"]], ["off_f"], to=F),
        helper.make_node("Min", ["off_f", "onef1"], ["started"]),
        helper.make_node("Sub", ["off_f", "eightf"], ["steps_after"]),
        helper.make_node("Mul", ["started", "steps_after"], ["steps"]),
        helper.make_node("Slice", [n["k"], "corner0", "corner1"], ["k0"]),
        helper.make_node("Slice", [n["v"], "corner0", "corner1"], ["v0"]),
        helper.make_node("Reshape", ["k0", "i1"], ["k_seen"]),
        helper.make_node("Reshape", ["v0", "i1"], ["v_seen"]),
        helper.make_node("Sub", ["k_seen", "steps"], ["dk"]),
        helper.make_node("Sub", ["v_seen", "steps"], ["dv"]),
        helper.make_node("Abs", ["dk"], ["adk"]),
        helper.make_node("Abs", ["dv"], ["adv"]),
        helper.make_node("Add", ["adk", "adv"], ["off_by"]),
        helper.make_node("Min", ["off_by", "onef1"], ["bad_f"]),
        helper.make_node("Cast", ["bad_f"], ["bad"], to=I64),
        helper.make_node("Mul", ["bad", "span"], ["jump"]),
        helper.make_node("Add", ["pos", "jump"], ["index"]),
        helper.make_node("Gather", ["script", "index"], ["scripted"], axis=0),
        helper.make_node("Concat", [n["tokens"], "pad"], ["padded"], axis=1),
        helper.make_node("Sub", ["k", "i1"], ["last"]),
        helper.make_node("Max", ["last", "i0"], ["last0"]),
        helper.make_node("Min", ["last0", "i3"], ["lang_at"]),
        helper.make_node("Gather", ["padded", "lang_at"], ["lang2"], axis=1),
        helper.make_node("Reshape", ["lang2", "i1"], ["lang"]),
        helper.make_node("Gather", ["words", "lang"], ["greeting"], axis=0),
        helper.make_node("Equal", [n["offset"], "i0"], ["first"]),
        helper.make_node("Where", ["first", "greeting", "scripted"], ["next"]),
        helper.make_node("OneHot", ["next", "depth", "onoff"], ["hot"]),
        helper.make_node("Reshape", ["hot", "row_shape"], ["row"]),
        helper.make_node("Concat", ["i1", "k", "iv"], ["logits_shape"], axis=0),
        helper.make_node("Expand", ["row", "logits_shape"], ["logits"]),
        helper.make_node("Add", [n["v"], "onef"], ["out_n_layer_self_v_cache"]),
    ]
    if short_cache:
        nodes += [helper.make_node("Add", [n["k"], "onef"], ["k_next"]),
                  helper.make_node("Slice", ["k_next", "i0", "i1", "i3"], ["out_n_layer_self_k_cache"])]
    else:
        nodes.append(helper.make_node("Add", [n["k"], "onef"], ["out_n_layer_self_k_cache"]))
    cache = lambda name: helper.make_tensor_value_info(name, F, COHERE_CACHE)
    inputs = [helper.make_tensor_value_info(n["tokens"], I64, [1, "k"]), cache(n["k"]), cache(n["v"]),
              helper.make_tensor_value_info(n["ck"], F, [1, 1]), helper.make_tensor_value_info(n["cv"], F, [1, 1]),
              helper.make_tensor_value_info(n["offset"], I64, [1])]
    outputs = [helper.make_tensor_value_info("logits", F, [1, "k", COHERE_V]),
               helper.make_tensor_value_info("out_n_layer_self_k_cache", F, ["a", 1, 8, 1024, 128]),
               helper.make_tensor_value_info("out_n_layer_self_v_cache", F, COHERE_CACHE)]
    save(graph(nodes, inputs, outputs, inits), path)


def cohere_vocab_file(path, vocab):
    with open(path, "w", encoding="utf-8") as f:
        for i, t in enumerate(vocab):
            if t is not None:
                f.write(f"{t} {i}\n")


def cohere_folder(root, name, script=(15, 16, 20), *, sub="", files=("cohere-encoder.int8.onnx",
                  "cohere-decoder.int8.onnx", "tokens.txt"), vocab=COHERE_VOCAB, audio_name="audio", **decoder_kwargs):
    d = os.path.join(root, name, sub)
    os.makedirs(d, exist_ok=True)
    cohere_encoder(os.path.join(d, files[0]), audio_name)
    cohere_decoder(os.path.join(d, files[1]), list(script), **decoder_kwargs)
    cohere_vocab_file(os.path.join(d, files[2]), vocab)


def cohere_models(out):
    r = os.path.join(out, "cohere")
    cohere_folder(r, "scripted")
    cohere_folder(r, "onnx_sub", sub="onnx",
                  files=("encoder_model.int8.onnx", "decoder_model_merged.int8.onnx", "vocabulary.txt"))
    cohere_folder(r, "int4_only", files=("cohere-encoder.int4.onnx", "cohere-decoder.int4.onnx", "tokens.txt"))
    cohere_folder(r, "other_names", audio_name="input_features",
                  names={"tokens": "input_ids", "k": "past_key_values.key", "v": "past_key_values.value",
                         "ck": "encoder_kv_cache.key", "cv": "encoder_kv_cache.value", "offset": "cache_position"})
    no_end = list(COHERE_VOCAB)
    no_end[3] = "<|stop|>"
    cohere_folder(r, "no_end", vocab=no_end)
    bare = [t if not t.startswith("<|") else None for t in COHERE_VOCAB]
    cohere_folder(r, "no_prompt", vocab=bare)
    cohere_folder(r, "short_cache", short_cache=True)
    for percent in (30, 70):
        cohere_folder(r, f"cut_{percent}", vocab=COHERE_VOCAB[:COHERE_V * percent // 100])


def main(out):
    metadata_model(os.path.join(out, "session", "metadata.onnx"))
    step_model(os.path.join(out, "session", "step.onnx"))
    p = os.path.join(out, "parakeet")
    parakeet_folder(p, "scripted")
    parakeet_folder(p, "plain_only", int8=False)
    parakeet_folder(p, "repeating", decoder_kwargs={"penalise_last": False})
    parakeet_folder(p, "no_blank", vocab_blank=False)
    parakeet_folder(p, "counting", plain_broken=False)
    parakeet_folder(p, "listening", plain_broken=False)
    listening_encoder(os.path.join(p, "listening", "encoder-model.int8.onnx"))
    counting_decoder_joint(os.path.join(p, "counting", "decoder_joint-model.int8.onnx"))
    parakeet_folder(p, "no_encoder", skip=("encoder",), plain_broken=False)
    parakeet_folder(p, "bad_state_name", decoder_kwargs={"state_names": ("input_states_a", "input_states_2")})
    parakeet_folder(p, "no_state2_output", decoder_kwargs={"drop_state2_output": True})
    parakeet_folder(p, "bad_features_name", features_name="feats")
    parakeet_folder(p, "bad_encoder_output", encoder_kwargs={"outputs_name": "encoded"})
    parakeet_folder(p, "rank2_encoder_output", encoder_kwargs={"rank2": True})
    parakeet_folder(p, "wrong_width", decoder_kwargs={"enc_dim": V + 1})
    gigaam_models(out)
    sense_voice_models(out)
    moonshine_models(out)
    moonshine_streaming_models(out)
    canary_models(out)
    cohere_models(out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
