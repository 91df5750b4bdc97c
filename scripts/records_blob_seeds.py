"""Writes the records blob fuzz target's seeds with the package's own blob
writer (loaded by path, so the extension module need not be built):

    python3 scripts/records_blob_seeds.py tests/fuzz/corpus/records_blob_fuzz
"""

import importlib.util
import pathlib
import pickle
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("_blob", ROOT / "python/lorvik/vovo/_blob.py")
blob = importlib.util.module_from_spec(spec)
spec.loader.exec_module(blob)

FUNC = pickle.dumps(len)


def seeds():
    B = blob
    yield "empty", B.write_blob([])
    yield "one_task", B.write_blob([B.Chunk([FUNC], [("x", (), 0, [])])])
    yield "default_function", B.write_blob([B.Chunk([], [("x", (0,), None, [B.Scalar(1)])])])
    yield "all_slots", B.write_blob([
        B.Chunk([FUNC], [
            ("a", (0, 1), 0, [
                B.Dep("b", (2,)),
                B.Index([1, slice(None, 4, None), slice(-1, None, -2)]),
                B.IntTuple([5, -6]),
                B.Nested([B.Scalar(2.5), B.Nested([B.Dep("b", ())]), B.Scalar(-7)]),
            ]),
        ]),
    ])
    layers = []
    for layer in range(3):
        tasks = []
        for i in range(4):
            slots = [B.Scalar(i)] if layer == 0 else [B.Dep(f"l{layer - 1}", (i,)), B.Dep(f"l{layer - 1}", ((i + 1) % 4,))]
            tasks.append((f"l{layer}", (i,), 0 if layer else None, slots))
        layers.append(B.Chunk([FUNC] if layer else [], tasks))
    yield "three_layers", B.write_blob(layers)
    yield "whole_layers", B.write_blob([
        B.ColumnChunk("r", 5, [FUNC], [B.ScalarColumn(range(5)), B.ScalarColumn([7, -1, 2**40, 0, 3])]),
        B.ColumnChunk("m", 5, [FUNC], [B.DepColumn("r")]),
    ])
    yield "awkward_names", B.write_blob([
        B.Chunk([FUNC], [("it's \\ \"q\"\n\u200b\U0001F600", (1,), 0, [B.Dep("d'\\", ())])]),
    ])


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ROOT / "tests/fuzz/corpus/records_blob_fuzz")
