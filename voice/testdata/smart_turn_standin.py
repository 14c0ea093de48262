#!/usr/bin/python3
"""Writes a stand-in for the smart-turn model for tests: FOLDER/smart-turn/smart-turn-v3.2-ir9.onnx
with the published model's input ("input_features", float [1, 80, 800]) and one float output
[1, 1]: the logistic function of the mean of all inputs. An all-silent utterance (every feature
-1.5) therefore gives 1 / (1 + e^1.5).

With --pad-bytes N the file also carries an unused block of N zero bytes, to reach the size of
a real model.

usage: smart_turn_standin.py FOLDER [--pad-bytes N]
"""
import os
import sys

import onnx
from onnx import TensorProto, helper


def main():
    folder = os.path.join(sys.argv[1], "smart-turn")
    os.makedirs(folder, exist_ok=True)
    nodes = [
        helper.make_node("ReduceMean", ["input_features"], ["mean"], keepdims=1),  # (1, 1, 1)
        helper.make_node("Sigmoid", ["mean"], ["p"]),
        helper.make_node("Constant", [], ["shape"], value=helper.make_tensor("shape_v", TensorProto.INT64, [2], [1, 1])),
        helper.make_node("Reshape", ["p", "shape"], ["logits"]),
    ]
    padding = []
    if len(sys.argv) == 4 and sys.argv[2] == "--pad-bytes":
        padding = [helper.make_tensor("padding", TensorProto.UINT8, [int(sys.argv[3])], bytes(int(sys.argv[3])), raw=True)]
    graph = helper.make_graph(
        nodes, "smart_turn_standin",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, 80, 800])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1])],
        initializer=padding)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "smart-turn-v3.2-ir9.onnx"))


main()
