#!/usr/bin/python3
"""Writes a stand-in Kokoro model folder for tests: the real folder's file layout, a model with
Kokoro's inputs, outputs and metadata that answers every text with a 440 Hz tone (10 ms per input
token), a voices.bin of the size the metadata asks for, and a token table for espeak-ng phonemes.

usage: kokoro_standin.py FOLDER
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

SAMPLE_RATE = 24000
SPEAKERS = 11
MAX_TOKENS = 510
STYLE = 4


def model():
    const = lambda name, value, kind=TensorProto.FLOAT: helper.make_node(
        "Constant", [], [name], value=helper.make_tensor(name + "_v", kind, [], [value]))
    nodes = [
        helper.make_node("Shape", ["tokens"], ["shape"]),
        helper.make_node("Constant", [], ["one"], value=helper.make_tensor("one_v", TensorProto.INT64, [], [1])),
        helper.make_node("Gather", ["shape", "one"], ["count"], axis=0),
        helper.make_node("Cast", ["count"], ["count_f"], to=TensorProto.FLOAT),
        const("per_token", SAMPLE_RATE / 100.0),
        helper.make_node("Mul", ["count_f", "per_token"], ["length"]),
        const("zero", 0.0),
        const("step", 1.0),
        helper.make_node("Range", ["zero", "length", "step"], ["t"]),
        const("omega", 2 * 3.141592653589793 * 440 / SAMPLE_RATE),
        helper.make_node("Mul", ["t", "omega"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        const("gain", 0.5),
        helper.make_node("Mul", ["wave", "gain"], ["audio"]),
    ]
    graph = helper.make_graph(
        nodes, "kokoro_standin",
        [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, STYLE]),
         helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["m"])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    for key, value in {"sample_rate": SAMPLE_RATE, "n_speakers": SPEAKERS, "has_espeak": 1,
                       "style_dim": f"{MAX_TOKENS},1,{STYLE}", "voice": "en-us", "model_type": "kokoro"}.items():
        entry = m.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(m)
    return m


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "dict"), exist_ok=True)
    onnx.save(model(), os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "voices.bin"), "wb") as f:
        f.write(bytes(4 * SPEAKERS * MAX_TOKENS * STYLE))
    # espeak-ng's IPA output, one symbol a line; "$" pads.
    symbols = ["$", ";", ":", ",", ".", "!", "?", "\u2014", "\u2026", '"', "(", ")"]
    symbols += [chr(c) for c in range(ord("a"), ord("z") + 1)]
    symbols += list("ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘ᵻ")
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, s in enumerate(symbols):
            f.write(f"{s} {i}\n")
        f.write(f" {len(symbols)}\n")  # a line with only an id is the space token
    for name in ("lexicon-us-en.txt", "lexicon-zh.txt"):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("hello h ə l oʊ\n")


if __name__ == "__main__":
    main()
