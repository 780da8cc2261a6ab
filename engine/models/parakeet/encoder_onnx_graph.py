#!/usr/bin/python3
"""Writes the parakeet encoder network as an ONNX graph, for the speed benchmark's comparison.

The graph has the encoder's shape (the 8x depthwise-striding subsampling, then FastConformer
blocks: two half-step feed-forwards, relative-position attention, the convolution module with the
batch norm folded into a scale and shift) in F32. Its weights are not stored: each is an
initializer whose data lies in an external file, "encoder_weights.bin", that is never written.
The benchmark computes each one's deterministic sine pattern, scale * sin(a * i + b), from the
list written beside the graph (OUT.onnx.weights: a line "offset count scale a b" per weight,
offsets in bytes) and hands the file's bytes to ONNX Runtime from memory, so the runtime sees
constant, pre-packable weights while the build folder holds a few kilobytes. (Weights computed by
the graph itself and folded by the runtime took it past 15 GB while it made the session.)

Inputs: "mel" [1, 1, T_mel, n_mels] and "pos_emb" [2T - 1, d_model] (T the subsampled length).
Output: "encoded" [T, d_model]. OUT.onnx.weights starts with a line "bytes count": the external
file's size and the number of weights.

usage: encoder_onnx_graph.py OUT.onnx [n_layers d_model n_heads d_ff n_mels channels conv_kernel]
"""

import sys

import onnx
from onnx import TensorProto, helper

WEIGHTS_FILE = "encoder_weights.bin"


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.weights = 0
        self.offset = 0
        self.patterns = []

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, values, dtype=TensorProto.INT64, dims=None):
        n = self.name("c")
        dims = [len(values)] if dims is None else dims
        self.inits.append(helper.make_tensor(n, dtype, dims, values))
        return n

    def scalar(self, v):
        return self.const([v], TensorProto.FLOAT, [])

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def weight(self, shape, scale):
        """A distinct, deterministic pattern: scale * sin(a * i + b) over i in [0, n)."""
        n = 1
        for s in shape:
            n *= s
        self.weights += 1
        k = self.weights
        name = self.name("w")
        t = TensorProto(name=name, data_type=TensorProto.FLOAT, dims=list(shape))
        t.data_location = TensorProto.EXTERNAL
        for key, value in (("location", WEIGHTS_FILE), ("offset", self.offset), ("length", 4 * n)):
            entry = t.external_data.add()
            entry.key, entry.value = key, str(value)
        self.inits.append(t)
        self.patterns.append((self.offset, n, scale, 0.7071 + 0.013 * k, 0.37 * k))
        self.offset += (4 * n + 63) // 64 * 64  # each weight 64-byte aligned in the file
        return name

    def linear(self, x, d_in, d_out):
        y = self.op("MatMul", [x, self.weight([d_in, d_out], (1.0 / d_in) ** 0.5)])
        return self.op("Add", [y, self.weight([d_out], 0.02)])

    def layer_norm(self, x, d):
        return self.op("LayerNormalization", [x, self.weight([d], 0.1), self.weight([d], 0.1)], axis=-1,
                       epsilon=1e-5)

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])


def feed_forward(g, x, d, d_ff):
    h = g.layer_norm(x, d)
    h = g.linear(g.silu(g.linear(h, d, d_ff)), d_ff, d)
    return g.op("Add", [x, g.op("Mul", [h, g.scalar(0.5)])])


def attention(g, x, pos, d, heads):
    dh = d // heads
    h = g.layer_norm(x, d)
    split = g.const([0, heads, dh])  # [T, H, dh]; 0 keeps T

    def heads_first(t):
        return g.op("Transpose", [g.op("Reshape", [t, split])], perm=[1, 0, 2])  # [H, T, dh]

    q = heads_first(g.linear(h, d, d))
    k = heads_first(g.linear(h, d, d))
    v = heads_first(g.linear(h, d, d))
    p = heads_first(g.op("MatMul", [pos, g.weight([d, d], (1.0 / d) ** 0.5)]))  # [H, L, dh]
    qu = g.op("Add", [q, g.weight([heads, 1, dh], 0.02)])
    qv = g.op("Add", [q, g.weight([heads, 1, dh], 0.02)])
    ac = g.op("MatMul", [qu, g.op("Transpose", [k], perm=[0, 2, 1])])  # [H, T, T]
    bd = g.op("MatMul", [qv, g.op("Transpose", [p], perm=[0, 2, 1])])  # [H, T, L], L = 2T - 1
    # The relative shift: one zero column in front, then read the rows one column apart.
    t_len = g.op("Gather", [g.op("Shape", [x]), g.const([0])], axis=0)
    bd = g.op("Pad", [bd, g.const([0, 0, 1, 0, 0, 0])])  # [H, T, 2T]
    bd = g.op("Reshape", [bd, g.op("Concat", [g.const([heads, -1]), t_len], axis=0)])  # [H, 2T, T]
    bd = g.op("Slice", [bd, g.const([1]), g.const([2**62]), g.const([1])])  # [H, 2T - 1, T]
    bd = g.op("Reshape", [bd, g.op("Concat", [g.const([heads]), t_len, g.const([-1])], axis=0)])  # [H, T, 2T - 1]
    bd = g.op("Slice", [bd, g.const([0]), t_len, g.const([2])])  # [H, T, T]
    scores = g.op("Mul", [g.op("Add", [ac, bd]), g.scalar(dh ** -0.5)])
    out = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])  # [H, T, dh]
    out = g.op("Reshape", [g.op("Transpose", [out], perm=[1, 0, 2]), g.const([0, d])])
    return g.op("Add", [x, g.linear(out, d, d)])


def conv_module(g, x, d, kernel):
    h = g.linear(g.layer_norm(x, d), d, 2 * d)
    a = g.op("Slice", [h, g.const([0]), g.const([d]), g.const([1])])
    gate = g.op("Slice", [h, g.const([d]), g.const([2 * d]), g.const([1])])
    h = g.op("Mul", [a, g.op("Sigmoid", [gate])])  # [T, d]
    h = g.op("Unsqueeze", [g.op("Transpose", [h], perm=[1, 0]), g.const([0])])  # [1, d, T]
    h = g.op("Conv", [h, g.weight([d, 1, kernel], 0.3), g.weight([d], 0.02)], group=d, pads=[(kernel - 1) // 2] * 2)
    h = g.op("Add", [g.op("Mul", [h, g.weight([1, d, 1], 0.5)]), g.weight([1, d, 1], 0.1)])
    h = g.op("Transpose", [g.op("Squeeze", [g.silu(h), g.const([0])])], perm=[1, 0])  # [T, d]
    return g.op("Add", [x, g.linear(h, d, d)])


def subsampling(g, mel, n_mels, channels, d):
    c = channels
    h = g.op("Relu", [g.op("Conv", [mel, g.weight([c, 1, 3, 3], 0.3), g.weight([c], 0.02)], strides=[2, 2],
                            pads=[1, 1, 1, 1])])
    freq = n_mels
    freq = (freq + 1) // 2
    for _ in range(2):
        h = g.op("Conv", [h, g.weight([c, 1, 3, 3], 0.3), g.weight([c], 0.02)], strides=[2, 2], pads=[1, 1, 1, 1],
                 group=c)
        h = g.op("Relu", [g.op("Conv", [h, g.weight([c, c, 1, 1], (1.0 / c) ** 0.5), g.weight([c], 0.02)])])
        freq = (freq + 1) // 2
    h = g.op("Transpose", [h], perm=[0, 2, 1, 3])  # [1, T, C, F]
    h = g.op("Reshape", [h, g.const([-1, c * freq])])  # [T, C·F]
    return g.linear(h, c * freq, d)


def main():
    out = sys.argv[1]
    n_layers, d, heads, d_ff, n_mels, channels, kernel = (
        [int(a) for a in sys.argv[2:9]] if len(sys.argv) >= 9 else [24, 1024, 8, 4096, 128, 256, 9])
    g = Graph()
    x = subsampling(g, "mel", n_mels, channels, d)
    for _ in range(n_layers):
        x = feed_forward(g, x, d, d_ff)
        x = attention(g, x, "pos_emb", d, heads)
        x = conv_module(g, x, d, kernel)
        x = feed_forward(g, x, d, d_ff)
        x = g.layer_norm(x, d)
    g.nodes.append(helper.make_node("Identity", [x], ["encoded"]))
    graph = helper.make_graph(
        g.nodes, "encoder", [
            helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 1, "T_mel", n_mels]),
            helper.make_tensor_value_info("pos_emb", TensorProto.FLOAT, ["L", d]),
        ], [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, ["T", d])], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="velto")
    model.ir_version = 8
    # The checker would look for the external file, which never exists.
    onnx.save(model, out)
    with open(out + ".weights", "w") as f:
        f.write(f"{g.offset} {len(g.patterns)}\n")
        for offset, n, scale, a, b in g.patterns:
            f.write(f"{offset} {n} {scale!r} {a!r} {b!r}\n")


if __name__ == "__main__":
    main()
