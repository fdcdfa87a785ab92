"""A short tour of kelvarin: what `make demo` runs."""
import numpy as np

import kelvarin


def show(label, value):
    print(f"{label:<38} {value}", flush=True)


def main():
    print(f"kelvarin: {len(kelvarin.__all__)} names\n")
    show("gcd(12, -18)", kelvarin.gcd(12, -18))
    show("mod_pow(2, 10, 1000)", kelvarin.mod_pow(2, 10, 1000))
    show("is_prime(2**64 - 59)", kelvarin.is_prime(2**64 - 59))
    show("sieve(30)", kelvarin.sieve(30))
    show("fibonacci(93)", kelvarin.fibonacci(93))
    show("quicksort([5, 3, 9, 1])", kelvarin.quicksort([5, 3, 9, 1]))
    show("top_k([5, 3, 9, 1], 2)", kelvarin.top_k([5, 3, 9, 1], 2))
    show("binary_search([1, 3, 5], 5)", kelvarin.binary_search([1, 3, 5], 5))
    show("levenshtein('kitten', 'sitting')", kelvarin.levenshtein("kitten", "sitting"))
    show("dedup([3, 1, 3, 2, 1])", kelvarin.dedup([3, 1, 3, 2, 1]))
    show("mean, median of [1, 2, 3, 10]", (kelvarin.mean([1.0, 2.0, 3.0, 10.0]), kelvarin.median([1.0, 2.0, 3.0, 10.0])))
    m = kelvarin.KelvHashMap()
    m.insert(1, 10)
    m.insert(2, 20)
    show("KelvHashMap items", m.items())
    show("determinant([[1, 2], [3, 4]])", kelvarin.determinant([[1.0, 2.0], [3.0, 4.0]]))
    _, labels = kelvarin.kmeans([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0]], 2, 10, 1e-9)
    show("kmeans labels", labels)

    x = np.linspace(-2.0, 2.0, 5)
    show("sigmoid(linspace(-2, 2, 5))", kelvarin.sigmoid(x))
    show("softmax([[1, 2, 3]])", kelvarin.softmax(np.array([[1.0, 2.0, 3.0]])))
    show("dropout(ones(6), 0.5, seed=1)", kelvarin.dropout(np.ones(6), 0.5, seed=1))
    t = kelvarin.Tensor(np.arange(6.0).reshape(2, 3))
    show("Tensor shape / strides", (t.shape, t.strides))
    show("t.matmul(t, transpose_b=True)", t.matmul(t, transpose_b=True).to_list())
    show("Tensor.randn([3], seed=7)", kelvarin.Tensor.randn([3], seed=7).to_list())
    try:
        kelvarin.mod_pow(2, 3, 0)
    except BaseException as e:  # PanicException derives from BaseException
        show("mod_pow(2, 3, 0) raises", f"{type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
