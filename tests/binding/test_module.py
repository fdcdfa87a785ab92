import inspect

import pytest

import kelvarin

LIST_FUNCTIONS = [
    "quicksort", "quicksort_f64", "mergesort", "parallel_sort", "binary_search", "kth_smallest",
    "top_k", "dedup", "levenshtein", "gcd", "lcm", "mod_pow", "is_prime", "sieve", "fibonacci",
    "mean", "median", "variance", "std_dev", "dot_product", "matmul",
]
ML_FUNCTIONS = ["kmeans", "pairwise_manhattan", "pairwise_cosine", "determinant", "matrix_inverse"]
DL_FUNCTIONS = [
    "relu", "relu_derivative", "leaky_relu", "leaky_relu_derivative", "elu", "elu_derivative",
    "gelu", "silu", "silu_derivative", "sigmoid", "sigmoid_derivative", "tanh", "tanh_derivative",
    "softmax", "softmax_cross_entropy", "one_hot", "mse_loss", "categorical_cross_entropy",
    "mae_loss", "bce_loss", "sgd_momentum_step", "adam_step", "clip_grad_norm", "dropout",
]
ALL_NAMES = LIST_FUNCTIONS + ML_FUNCTIONS + DL_FUNCTIONS + ["Tensor", "KelvHashMap"]


def test_all_lists_the_registered_names_in_order():
    assert kelvarin.__all__ == ALL_NAMES


def test_module_adds_nothing_else():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__all__"}
    extra = set(vars(kelvarin)) - standard - set(ALL_NAMES)
    assert extra == set()
    assert not hasattr(kelvarin, "PanicException")


def test_module_doc_is_empty_string():
    assert kelvarin.__doc__ == ""


def test_function_surface():
    f = kelvarin.quicksort
    assert f.__doc__ is None
    assert f.__module__ == "kelvarin"
    assert f.__self__ is kelvarin
    assert f.__name__ == "quicksort"
    params = list(inspect.signature(kelvarin.adam_step).parameters)
    assert params == ["params", "grads", "m", "v", "lr", "beta1", "beta2", "eps", "t"]


def test_documented_functions():
    assert kelvarin.dropout.__doc__.startswith("Inverted dropout: zeroes each element")
    assert kelvarin.dropout.__doc__.endswith("drawn from a thread-local RNG each call.")
    assert "\u2014" in kelvarin.gelu.__doc__
    assert kelvarin.one_hot.__doc__ == "One-hot encode class indices into a (n, num_classes) float matrix."
    documented = {n for n in ALL_NAMES[:-2] if getattr(kelvarin, n).__doc__ is not None}
    assert documented == {"leaky_relu", "elu", "gelu", "silu", "softmax", "softmax_cross_entropy",
                          "one_hot", "mae_loss", "bce_loss", "adam_step", "clip_grad_norm", "dropout"}


def test_imports_without_numpy(run_python_ok):
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'numpy' or name.startswith('numpy.'):\n"
        "            raise ImportError('numpy blocked')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import kelvarin\n"
        "assert kelvarin.gcd(12, 18) == 6\n"
        "assert 'numpy' not in sys.modules\n"
        "print('ok')\n"
    )
    r = run_python_ok(code)
    assert r.stdout.strip() == "ok"


def test_repeated_initialisation_returns_same_module(run_python_ok):
    code = (
        "import importlib.util, sys, kelvarin\n"
        "spec = importlib.util.spec_from_file_location('kelvarin', kelvarin.__file__)\n"
        "again = importlib.util.module_from_spec(spec)\n"
        "print(again is kelvarin)\n"
    )
    r = run_python_ok(code)
    assert r.stdout.strip() == "True"


def test_sub_interpreter_is_refused(run_python_ok):
    code = (
        "import kelvarin\n"
        "try:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "except ImportError:\n"
        "    print('skip'); raise SystemExit\n"
        "interp = interpreters.create(isolated=False)\n"
        "try:\n"
        "    interpreters.run_string(interp, 'import kelvarin')\n"
        "    print('imported')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "print(kelvarin.gcd(4, 6))\n"
    )
    r = run_python_ok(code)
    if r.stdout.startswith("skip"):
        pytest.skip("no way to make a sub-interpreter here")
    lines = r.stdout.strip().splitlines()
    assert "ImportError" in lines[0] and "sub-interpreters" in lines[0]
    assert lines[1] == "2"
