"""Pure-Python oracles for the thirteen element-wise activations and derivatives.

Each kernel repeats the module's operation order exactly in Python floats (IEEE 754
doubles; `math.exp` and `math.tanh` are the C runtime's), so results compare bit for bit.
`math.exp` raises OverflowError where the C function returns +inf; `_exp` restores that.
"""

import math


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def relu(x, a=None):
    return x if x > 0.0 else 0.0


def relu_derivative(x, a=None):
    return 1.0 if x > 0.0 else 0.0


def leaky_relu(x, a=0.01):
    return x if x > 0.0 else a * x


def leaky_relu_derivative(x, a=0.01):
    return 1.0 if x > 0.0 else a


def elu(x, a=1.0):
    return x if x > 0.0 else (_exp(x) - 1.0) * a


def elu_derivative(x, a=1.0):
    return 1.0 if x > 0.0 else _exp(x) * a


def gelu(x, a=None):
    u = (((x * x) * x) * 0.044715) + x
    t = math.tanh(u * 0.7978845608028654)
    return (t + 1.0) * (x * 0.5)


def silu(x, a=None):
    return x / (_exp(-x) + 1.0)


def silu_derivative(x, a=None):
    s = 1.0 / (_exp(-x) + 1.0)
    return ((1.0 - s) * (x * s)) + s


def sigmoid(x, a=None):
    return 1.0 / (_exp(-x) + 1.0)


def sigmoid_derivative(x, a=None):
    s = 1.0 / (_exp(-x) + 1.0)
    return (1.0 - s) * s


def tanh(x, a=None):
    return math.tanh(x)


def tanh_derivative(x, a=None):
    t = math.tanh(x)
    return 1.0 - (t * t)


# Registration order: (kernel, default alpha or None when the function has no alpha).
KERNELS = {
    "relu": (relu, None),
    "relu_derivative": (relu_derivative, None),
    "leaky_relu": (leaky_relu, 0.01),
    "leaky_relu_derivative": (leaky_relu_derivative, 0.01),
    "elu": (elu, 1.0),
    "elu_derivative": (elu_derivative, 1.0),
    "gelu": (gelu, None),
    "silu": (silu, None),
    "silu_derivative": (silu_derivative, None),
    "sigmoid": (sigmoid, None),
    "sigmoid_derivative": (sigmoid_derivative, None),
    "tanh": (tanh, None),
    "tanh_derivative": (tanh_derivative, None),
}


def apply(name, values, alpha=None):
    kernel, default = KERNELS[name]
    a = default if alpha is None else alpha
    return [kernel(float(v), a) for v in values]
