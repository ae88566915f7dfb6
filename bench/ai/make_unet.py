#!/usr/bin/python3
"""Writes a 3-D U-Net of nnU-Net's widths with random weights, for timing one tile on the CPU.

Usage: /usr/bin/python3 bench/ai/make_unet.py OUT.onnx
Stages of 32, 64, 128, 256, 320 and 320 channels, each two 3x3x3 convolutions with instance
normalisation and leaky ReLU, strided convolutions down, transposed convolutions up with the skip
joined, and a 1x1x1 convolution to 6 classes: the shape of a dental CBCT nnU-Net (3d_fullres).
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTHS = [32, 64, 128, 256, 320, 320]
CLASSES = 6
rng = np.random.default_rng(7)
nodes, inits = [], []
counter = [0]


def name(prefix):
    counter[0] += 1
    return f"{prefix}{counter[0]}"


def weight(shape):
    fan_in = int(np.prod(shape[1:]))
    w = (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)
    n = name("w")
    inits.append(numpy_helper.from_array(w, n))
    return n


def const(values):
    n = name("c")
    inits.append(numpy_helper.from_array(np.asarray(values, np.float32), n))
    return n


def conv(x, cin, cout, k=3, stride=1):
    out = name("conv")
    nodes.append(helper.make_node("Conv", [x, weight((cout, cin, k, k, k)), const(np.zeros(cout))], [out],
                                  kernel_shape=[k] * 3, strides=[stride] * 3, pads=[k // 2] * 6))
    return out


def norm_act(x, c):
    n = name("norm")
    nodes.append(helper.make_node("InstanceNormalization", [x, const(np.ones(c)), const(np.zeros(c))], [n], epsilon=1e-5))
    a = name("act")
    nodes.append(helper.make_node("LeakyRelu", [n], [a], alpha=0.01))
    return a


def block(x, cin, cout, stride=1):
    x = norm_act(conv(x, cin, cout, 3, stride), cout)
    return norm_act(conv(x, cout, cout), cout)


def main():
    x, cin, skips = "ct", 1, []
    for i, w in enumerate(WIDTHS):
        x = block(x, cin, w, 1 if i == 0 else 2)
        skips.append((x, w))
        cin = w
    for x_skip, w in reversed(skips[:-1]):
        up = name("up")
        nodes.append(helper.make_node("ConvTranspose", [x, weight((cin, w, 2, 2, 2))], [up], kernel_shape=[2] * 3, strides=[2] * 3))
        cat = name("cat")
        nodes.append(helper.make_node("Concat", [up, x_skip], [cat], axis=1))
        x = block(cat, 2 * w, w)
        cin = w
    nodes.append(helper.make_node("Conv", [x, weight((CLASSES, cin, 1, 1, 1)), const(np.zeros(CLASSES))], ["scores"]))
    graph = helper.make_graph(nodes, "unet", [helper.make_tensor_value_info("ct", TensorProto.FLOAT, [1, 1, "d0", "d1", "d2"])],
                              [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, CLASSES, "d0", "d1", "d2"])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="quorvane-bench")
    model.ir_version = 7
    onnx.save(model, sys.argv[1])


if __name__ == "__main__":
    main()
