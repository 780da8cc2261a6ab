"""A small reader of GGUF files (versions 2 and 3) for the numpy references.

A reference that takes a setting from this reader reads it off the model file itself, so a
loader that takes the wrong key or the wrong value is caught instead of handed its own reading.

    kv, tensors, data_offset = read_gguf(path)
    kv["stt.whisper.begin_suppress_tokens"]      # [220, 50256]
    tensors["enc.conv.0.weight"]                  # (ggml type, [ne0, ne1, ...], offset)
"""
import struct

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_STRING, _ARRAY = 8, 9


class _Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        (v,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take("<Q")
        raw = self.data[self.pos:self.pos + n]
        if len(raw) != n:
            raise ValueError("string runs past the end of the file")
        self.pos += n
        return raw.decode("utf-8")

    def value(self, kind):
        if kind == _STRING:
            return self.string()
        if kind == _ARRAY:
            elem, n = self.take("<I"), self.take("<Q")
            return [self.value(elem) for _ in range(n)]
        if kind not in _SCALARS:
            raise ValueError(f"unknown value type {kind}")
        return self.take(_SCALARS[kind])


def read_gguf(path):
    """The file's keys (name -> value, arrays as lists), its tensors (name -> (ggml type, extents
    innermost first, offset in the data section)) and where the data section starts."""
    with open(path, "rb") as f:
        data = f.read()
    c = _Cursor(data)
    if data[:4] != b"GGUF":
        raise ValueError(f"{path} is not a GGUF file")
    c.pos = 4
    version = c.take("<I")
    if version not in (2, 3):
        raise ValueError(f"GGUF version {version}")
    n_tensors, n_kv = c.take("<Q"), c.take("<Q")
    kv = {}
    for _ in range(n_kv):
        key = c.string()
        kv[key] = c.value(c.take("<I"))
    tensors = {}
    for _ in range(n_tensors):
        name = c.string()
        ne = [c.take("<q") for _ in range(c.take("<I"))]
        kind, offset = c.take("<I"), c.take("<Q")
        tensors[name] = (kind, ne, offset)
    align = kv.get("general.alignment", 32)
    data_offset = (c.pos + align - 1) // align * align
    return kv, tensors, data_offset
