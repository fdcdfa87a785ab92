"""docs/api.md names every public name with its signature, in the order of __all__, and its
examples run as written."""
import doctest
import inspect
import pathlib

import kelvarin

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "api.md"
CLASSES = ("Tensor", "KelvHashMap")


def page():
    return PAGE.read_text(encoding="utf-8")


def documented(obj, shown_name):
    return f"`{shown_name}{inspect.signature(obj)}`"


def test_every_name_of_all_is_on_the_page_with_its_signature_in_order():
    text = page()
    places = []
    for name in kelvarin.__all__:
        entry = documented(getattr(kelvarin, name), name)
        assert entry in text, entry
        places.append(text.index(entry))
    assert places == sorted(places), "the page does not follow the order of __all__"


def test_every_public_member_of_the_classes_is_on_the_page():
    text = page()
    for class_name in CLASSES:
        cls = getattr(kelvarin, class_name)
        for member in dir(cls):
            if member.startswith("_"):
                continue
            value = getattr(cls, member)
            shown = f"{class_name}.{member}"
            entry = documented(value, shown) if callable(value) else f"`{shown}`"
            assert entry in text, entry


def test_the_examples_pass():
    test = doctest.DocTestParser().get_doctest(page(), {}, PAGE.name, str(PAGE), 0)
    assert len(test.examples) > 50
    report = []
    runner = doctest.DocTestRunner(verbose=False)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
