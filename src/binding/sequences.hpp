// Sequence arguments read into native vectors, and list/tuple results built from them.
// A str is refused although it is a sequence; any other object the interpreter calls a
// sequence is read by iteration (its length is only a capped reservation hint), except a
// one-dimensional NumPy array (exactly that type) of the list's own element type, float64
// or int64, and a two-dimensional float64 one as a row matrix, whose memory is copied.
// Size lists read every array by iteration.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/call_error.hpp"

namespace kelvarin {

using IntList = std::vector<std::int64_t>;
using FloatList = std::vector<double>;
using SizeList = std::vector<std::uint64_t>;
using RowMatrix = std::vector<std::vector<double>>;

// The UTF-8 bytes of a str argument, valid while the argument lives (the whole call).
struct Utf8Text {
    std::string_view bytes;
};

Expected<IntList> extract_int_list(PyObject* obj);
Expected<FloatList> extract_float_list(PyObject* obj);
Expected<SizeList> extract_size_list(PyObject* obj);
Expected<RowMatrix> extract_row_matrix(PyObject* obj);
Expected<Utf8Text> extract_str(PyObject* obj);

// Result builders: each returns a new list or tuple; failure is "Python API call failed".
PyRef int64s_to_list(const std::vector<std::int64_t>& values);
PyRef uint64s_to_list(const std::vector<std::uint64_t>& values);
PyRef float64s_to_list(const std::vector<double>& values);
PyRef row_matrix_to_list(const RowMatrix& rows);
PyRef int_pairs_to_list(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
PyRef matrix_and_labels_to_tuple(const RowMatrix& matrix, const std::vector<std::uint64_t>& labels);
PyRef float_and_object_to_tuple(double value, PyRef object);

}  // namespace kelvarin
