"""Every docstring the module shows (__doc__ and __text_signature__ of each function, class,
method, class method and attribute) stays byte for byte what docstrings.json holds.

The table was taken from a build whose records still spelled each text signature out by hand;
records now render it from the argument list, so any drift in the rendering shows here.
Regenerate it only for a deliberate change: python tests/binding/test_docstrings.py
"""
import json
import pathlib

import numpy as np

import kelvarin

TABLE = pathlib.Path(__file__).with_name("docstrings.json")
CLASSES = ["Tensor", "KelvHashMap"]


def surface(obj):
    return {"doc": obj.__doc__, "text_signature": getattr(obj, "__text_signature__", None)}


def collect():
    """{dotted name: {doc, text_signature}} for everything the module defines."""
    table = {}
    for name in kelvarin.__all__:
        obj = getattr(kelvarin, name)
        table[name] = surface(obj)
        if name in CLASSES:
            for member, value in vars(obj).items():
                if not member.startswith("__"):
                    table[f"{name}.{member}"] = surface(value)
    # The container class behind every owned array result (not a module attribute).
    table["PySliceContainer"] = surface(type(kelvarin.relu(np.zeros(1)).base))
    return table


def test_docstrings_are_unchanged():
    expected = json.loads(TABLE.read_text(encoding="utf-8"))
    actual = collect()
    assert list(actual) == list(expected)
    for name, entry in expected.items():
        assert actual[name] == entry, name


if __name__ == "__main__":
    TABLE.write_text(json.dumps(collect(), indent=1) + "\n", encoding="utf-8")
