"""An ArgumentSpec is checked when it is compiled: it never has more parameters than
BoundArguments has slots (a tenth would be written past them), a required parameter never
follows an optional one, and a default is text the body can apply (None, True, False or a
short decimal). Each row compiles one small ArgumentSpec against the module's header."""
import pathlib
import subprocess
import sysconfig

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"


def compile_argument_list(tmp_path, parameters):
    listed = ", ".join("{" + ", ".join(f'"{part}"' for part in p) + "}" for p in parameters)
    source = tmp_path / "argument_list.cpp"
    source.write_text(
        '#include "binding/arguments.hpp"\n'
        "namespace kelvarin {\n"
        f"constexpr Parameter kList[] = {{{listed}}};\n"
        'constexpr ArgumentSpec kSpec{"f", kList};\n'
        "}\n")
    return subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", "-DPy_LIMITED_API=0x030C0000", "-I", str(SRC),
         "-I", sysconfig.get_paths()["include"], str(source)],
        capture_output=True, text=True, timeout=120)


NINE = [(f"p{i}",) for i in range(9)]


@pytest.mark.parametrize("parameters, refusal", [
    (NINE, None),
    (NINE[:4] + [("lr", "0.001"), ("b1", "0.9"), ("b2", "0.999"), ("eps", "1e-8"), ("t", "1")], None),
    ([("x",), ("flag", "False"), ("seed", "None")], None),
    (NINE + [("p9",)], "an ArgumentSpec has more parameters than BoundArguments has slots"),
    (NINE[:5] + [("lr", "0.001")] * 5, "an ArgumentSpec has more parameters than BoundArguments has slots"),
    ([("x", "0.5"), ("y",)], "a_required_parameter_cannot_follow_an_optional_one"),
    ([("x", "0.5f")], "default_must_be_none_true_false_or_a_short_decimal"),
    ([("x", "1e-400")], "default_must_be_none_true_false_or_a_short_decimal"),
    ([("x", "[]")], "default_must_be_none_true_false_or_a_short_decimal"),
])
def test_argument_list_is_checked_at_compile_time(tmp_path, parameters, refusal):
    result = compile_argument_list(tmp_path, parameters)
    if refusal is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert refusal in result.stderr
