#!/usr/bin/python3
"""Writes a stand-in for the Parakeet TDT recogniser folder for tests: encoder, decoder and joiner
models with the NeMo transducer's inputs, outputs and metadata, and a three-line token table.

It "recognises" the word "hi" at the first frame whose loudest mel band is above 0 (log power),
and nothing in silence: the encoder passes on each frame's loudest band, the decoder turns the
last token into the one-hot vector of the next (blank -> h -> i -> blank), and the joiner emits
that token when the frame is loud, blank otherwise (blank wins every tie).

usage: parakeet_standin.py FOLDER
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

TOKENS = ["h", "i", "<blk>"]
BLANK = 2


def save(graph, path, metadata=None):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = m.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(m)
    onnx.save(m, path)


def encoder(path):
    nodes = [
        helper.make_node("ReduceMax", ["audio_signal"], ["outputs"], axes=[1], keepdims=1),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["b", 80, "t"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["b"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["b", 1, "t"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["b"])])
    save(graph, path, {"vocab_size": len(TOKENS) - 1, "subsampling_factor": 8, "normalize_type": "NA",
                       "pred_rnn_layers": 1, "pred_hidden": len(TOKENS), "model_type": "EncDecRNNTBPEModel"})


def decoder(path):
    n = len(TOKENS)
    nxt = {BLANK: 0, 0: 1, 1: BLANK}
    table = [1.0 if col == nxt[row] else 0.0 for row in range(n) for col in range(n)]
    nodes = [
        helper.make_node("Constant", [], ["next"], value=helper.make_tensor("next_v", TensorProto.FLOAT, [n, n], table)),
        helper.make_node("Gather", ["next", "targets"], ["picked"], axis=0),  # (1, 1, n)
        helper.make_node("Transpose", ["picked"], ["outputs"], perm=[0, 2, 1]),  # (1, n, 1)
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["states.2"], ["states_out"]),
    ]
    state = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, "b", n])
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["b", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["b"]), state("states.1"), state("states.2")],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["b", n, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["b"]), state("states"), state("states_out")])
    save(graph, path)


def joiner(path):
    n = len(TOKENS)
    blank_bias = [0.5 if i == BLANK else 0.0 for i in range(n)]
    nodes = [
        helper.make_node("Constant", [], ["scale"], value=helper.make_tensor("scale_v", TensorProto.FLOAT, [], [10.0])),
        helper.make_node("Constant", [], ["bias"], value=helper.make_tensor("bias_v", TensorProto.FLOAT, [n], blank_bias)),
        helper.make_node("Relu", ["encoder_outputs"], ["loudness"]),
        helper.make_node("Mul", ["decoder_outputs", "loudness"], ["gated"]),  # (1, n, 1)
        helper.make_node("Mul", ["gated", "scale"], ["scaled"]),
        helper.make_node("Constant", [], ["shape"], value=helper.make_tensor("shape_v", TensorProto.INT64, [4], [1, 1, 1, n])),
        helper.make_node("Reshape", ["scaled", "shape"], ["flat"]),
        helper.make_node("Add", ["flat", "bias"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, [1, n, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, n])])
    save(graph, path)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    encoder(os.path.join(folder, "encoder.int8.onnx"))
    decoder(os.path.join(folder, "decoder.int8.onnx"))
    joiner(os.path.join(folder, "joiner.int8.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write(f"{t} {i}\n")


if __name__ == "__main__":
    main()
