"""Every parameter that inspect.signature names can be passed by keyword and lands where
the positional call puts it, and an omitted parameter takes the default the signature shows.

The text signature is rendered from the argument list the parser matches against, so these
checks fail when the two drift apart (a renamed or reordered parameter, a default written
one way and applied another). Each row builds fresh arguments for one callable; values of
optional parameters differ from their defaults, so a dropped keyword would show.
"""
import inspect
import struct

import numpy as np
import pytest

import kelvarin

T = kelvarin.Tensor
CLASSES = ["Tensor", "KelvHashMap"]


def vec(*values):
    return np.array(values, dtype=np.float64)


def square():
    return T(np.array([[1.0, -2.0], [3.5, 4.0]]))


def filled_map():
    m = kelvarin.KelvHashMap()
    m.insert(1, 10)
    m.insert(2, 20)
    return m


POINTS = [[0.0, 0.0], [0.0, 1.0], [10.0, 10.0], [10.0, 11.0]]
MATRIX_A = [[1.0, 2.0], [3.0, -4.0]]
MATRIX_B = [[0.5, 1.5], [2.0, 1.0], [-1.0, 0.0]]

# name -> () -> (callable, positional arguments for every parameter of the signature)
CALLS = {
    "quicksort": lambda: (kelvarin.quicksort, ([3, 1, 2],)),
    "quicksort_f64": lambda: (kelvarin.quicksort_f64, ([3.0, -1.0, 2.5],)),
    "mergesort": lambda: (kelvarin.mergesort, ([3, 1, 2],)),
    "parallel_sort": lambda: (kelvarin.parallel_sort, ([3, 1, 2],)),
    "binary_search": lambda: (kelvarin.binary_search, ([1, 3, 5, 7], 5)),
    "kth_smallest": lambda: (kelvarin.kth_smallest, ([5, 1, 4, 2], 2)),
    "top_k": lambda: (kelvarin.top_k, ([5, 1, 4, 2], 3)),
    "dedup": lambda: (kelvarin.dedup, ([1, 2, 1, 3],)),
    "levenshtein": lambda: (kelvarin.levenshtein, ("kitten", "sitting!")),
    "gcd": lambda: (kelvarin.gcd, (12, 18)),
    "lcm": lambda: (kelvarin.lcm, (4, 6)),
    "mod_pow": lambda: (kelvarin.mod_pow, (3, 200, 1000003)),
    "is_prime": lambda: (kelvarin.is_prime, (97,)),
    "sieve": lambda: (kelvarin.sieve, (30,)),
    "fibonacci": lambda: (kelvarin.fibonacci, (20,)),
    "mean": lambda: (kelvarin.mean, ([1.0, 2.0, 4.5],)),
    "median": lambda: (kelvarin.median, ([1.0, 2.0, 4.5],)),
    "variance": lambda: (kelvarin.variance, ([1.0, 2.0, 4.5],)),
    "std_dev": lambda: (kelvarin.std_dev, ([1.0, 2.0, 4.5],)),
    "dot_product": lambda: (kelvarin.dot_product, ([1.0, 2.0], [3.0, -4.0])),
    "matmul": lambda: (kelvarin.matmul, (MATRIX_A, [[5.0, 6.0], [7.0, 8.0]])),
    "kmeans": lambda: (kelvarin.kmeans, (POINTS, 2, 3, 1e-6)),
    "pairwise_manhattan": lambda: (kelvarin.pairwise_manhattan, (MATRIX_A, MATRIX_B)),
    "pairwise_cosine": lambda: (kelvarin.pairwise_cosine, (MATRIX_A, MATRIX_B)),
    "determinant": lambda: (kelvarin.determinant, (MATRIX_A,)),
    "matrix_inverse": lambda: (kelvarin.matrix_inverse, (MATRIX_A,)),
    **{name: (lambda name=name: (getattr(kelvarin, name), (vec(-1.5, 0.0, 0.25, 2.0),)))
       for name in ["relu", "relu_derivative", "gelu", "silu", "silu_derivative", "sigmoid",
                    "sigmoid_derivative", "tanh", "tanh_derivative"]},
    **{name: (lambda name=name: (getattr(kelvarin, name), (vec(-1.5, 0.0, 0.25, 2.0), 0.3)))
       for name in ["leaky_relu", "leaky_relu_derivative", "elu", "elu_derivative"]},
    "softmax": lambda: (kelvarin.softmax, (np.array([[1.0, 2.0, 0.5], [-1.0, 0.0, 3.0]]),)),
    "softmax_cross_entropy": lambda: (kelvarin.softmax_cross_entropy,
                                      (np.array([[1.0, 2.0, 0.5], [-1.0, 0.0, 3.0]]), np.array([2, 0]))),
    "one_hot": lambda: (kelvarin.one_hot, (np.array([2, 0, 1]), 4)),
    "mse_loss": lambda: (kelvarin.mse_loss, (vec(0.5, 0.25), vec(1.0, 0.0))),
    "categorical_cross_entropy": lambda: (kelvarin.categorical_cross_entropy, (vec(0.5, 0.25), vec(1.0, 0.0))),
    "mae_loss": lambda: (kelvarin.mae_loss, (vec(0.5, 0.25), vec(1.0, 0.0))),
    "bce_loss": lambda: (kelvarin.bce_loss, (vec(0.5, 0.25), vec(1.0, 0.0))),
    "sgd_momentum_step": lambda: (kelvarin.sgd_momentum_step,
                                  (vec(1.0, 2.0), vec(0.5, -0.5), vec(0.1, 0.2), 0.05, 0.8)),
    "adam_step": lambda: (kelvarin.adam_step,
                          (vec(1.0, 2.0), vec(0.5, -0.5), vec(0.1, 0.2), vec(0.3, 0.4), 0.01, 0.8, 0.99, 1e-6, 3)),
    "clip_grad_norm": lambda: (kelvarin.clip_grad_norm, (vec(3.0, 4.0), 2.5)),
    "dropout": lambda: (kelvarin.dropout, (vec(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 0.5, 7)),
    "Tensor": lambda: (T, (np.array([[1.0, 2.0], [3.0, 4.0]]),)),
    "Tensor.sub": lambda: (square().sub, (T(np.array([[0.5, 1.0], [1.5, 2.0]])),)),
    "Tensor.mul_elementwise": lambda: (square().mul_elementwise, (T(np.array([[0.5, 1.0], [1.5, 2.0]])),)),
    "Tensor.mul_scalar": lambda: (square().mul_scalar, (2.5,)),
    "Tensor.reshape": lambda: (square().reshape, ([4, 1],)),
    "Tensor.add": lambda: (square().add, (T(np.array([[0.5, 1.0], [1.5, 2.0]])),)),
    "Tensor.matmul": lambda: (square().matmul, (T(np.array([[0.5, 1.0], [1.5, 2.0]])), True, True)),
    "Tensor.to_list": lambda: (square().to_list, ()),
    "Tensor.rand": lambda: (T.rand, ([2, 3], 5)),
    "Tensor.randn": lambda: (T.randn, ([2, 3], 5)),
    "Tensor.add_bias_inplace": lambda: (square().add_bias_inplace, (vec(1.0, -1.0),)),
    "Tensor.relu_inplace": lambda: (square().relu_inplace, ()),
    "Tensor.relu_derivative": lambda: (square().relu_derivative, ()),
    "KelvHashMap": lambda: (kelvarin.KelvHashMap, ()),
    "KelvHashMap.insert": lambda: (filled_map().insert, (2, 30)),
    "KelvHashMap.get": lambda: (filled_map().get, (2,)),
    "KelvHashMap.remove": lambda: (filled_map().remove, (2,)),
    "KelvHashMap.contains": lambda: (filled_map().contains, (2,)),
    "KelvHashMap.keys": lambda: (filled_map().keys, ()),
    "KelvHashMap.values": lambda: (filled_map().values, ()),
    "KelvHashMap.items": lambda: (filled_map().items, ()),
}


def every_callable():
    names = [name for name in kelvarin.__all__]
    for cls in CLASSES:
        names += [f"{cls}.{member}" for member, value in vars(getattr(kelvarin, cls)).items()
                  if not member.startswith("__") and callable(value)]
    return names


def freeze(value):
    """A bit-exact, comparable picture of a result or of an argument after the call."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(freeze(v) for v in value))
    if isinstance(value, T):
        return ("Tensor", tuple(value.shape), tuple(value.strides), freeze(value.to_list()))
    if isinstance(value, kelvarin.KelvHashMap):
        return ("KelvHashMap", freeze(value.items()))
    return value


def run(name, bind):
    """Calls the row's callable with bind(positional arguments, parameter names) -> (args,
    kwargs); the picture covers the result, then the arguments and the instance afterwards
    (the in-place calls change them)."""
    function, args = CALLS[name]()
    names = list(inspect.signature(function).parameters)
    call_args, call_kwargs = bind(list(args), names)
    result = function(*call_args, **call_kwargs)
    return freeze((result, args, getattr(function, "__self__", None)))


def positional(args, names):
    return args, {}


def test_every_callable_has_a_row():
    assert sorted(every_callable()) == sorted(CALLS)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_parameter_binds_by_keyword(name):
    function, args = CALLS[name]()
    names = list(inspect.signature(function).parameters)
    assert len(names) == len(args)
    expected = run(name, positional)
    for split in range(len(names)):
        # Parameters from `split` on go by keyword (in reverse order, so order cannot matter).
        def by_keyword(args, names, split=split):
            return args[:split], dict(reversed(list(zip(names[split:], args[split:]))))

        assert run(name, by_keyword) == expected, names[split]


OPTIONAL = [(name, parameter.name) for name in sorted(CALLS)
            for parameter in inspect.signature(CALLS[name]()[0]).parameters.values()
            if parameter.default is not inspect.Parameter.empty]


@pytest.mark.parametrize("name, parameter", OPTIONAL)
def test_omitted_parameter_takes_the_signature_default(name, parameter):
    default = inspect.signature(CALLS[name]()[0]).parameters[parameter].default

    def omitted(args, names):
        return [], {n: a for n, a in zip(names, args) if n != parameter}

    def explicit(args, names):
        return [], {n: (default if n == parameter else a) for n, a in zip(names, args)}

    def given(args, names):
        return [], dict(zip(names, args))

    if default is None:
        # None is "no seed": both calls draw fresh values, so only the binding is checked.
        run(name, omitted)
        run(name, explicit)
        return
    assert run(name, omitted)[:2] == run(name, explicit)[:2]
    # The row's own value is not the default, so the comparison above is not vacuous.
    assert run(name, given)[:2] != run(name, explicit)[:2]
