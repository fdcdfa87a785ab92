#include "binding/sequences.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/numpy_api.hpp"
#include "binding/owned_array.hpp"

namespace kelvarin {
namespace {

// A sequence's __len__ only sizes the first reservation, capped so that a lying length
// cannot exhaust memory; iteration decides the real length.
constexpr Py_ssize_t kReserveHintCap = Py_ssize_t{1} << 20;

// How many items ahead of the one being read the exact-list loop fetches (a power of 2).
constexpr Py_ssize_t kAhead = 16;

// Direct readers for the scalar item rules. read() takes only an exact int or float, which
// its rule reads without running Python code, and gives the value the rule gives; with
// `ready` false the rule itself reads the item (a value out of the fast range, or an error
// whose class and text are the rule's).
struct Int64Reader {
    static constexpr bool kReads = true;
    static constexpr int kArrayRank = 1;
    static constexpr int kArrayType = kNpyInt64;
    static bool read(PyObject* item, std::int64_t& out, bool& ready) {
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        ready = overflow == 0;
        out = static_cast<std::int64_t>(v);
        return true;
    }
};
// An array of sizes is read item by item (kArrayRank 0).
struct SizeReader {
    static constexpr bool kReads = true;
    static constexpr int kArrayRank = 0;
    static bool read(PyObject* item, std::uint64_t& out, bool& ready) {
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        // 2^63 and above, and negatives, go to the rule: one to read, the other to refuse.
        ready = overflow == 0 && v >= 0;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
};
struct Float64Reader {
    static constexpr bool kReads = true;
    static constexpr int kArrayRank = 1;
    static constexpr int kArrayType = kNpyFloat64;
    static bool read(PyObject* item, double& out, bool& ready) {
        if (PyFloat_CheckExact(item)) {
            out = PyFloat_AsDouble(item);
            ready = true;
            return true;
        }
        if (!PyLong_CheckExact(item)) return false;
        // What the rule's int.__float__ computes, without the float object in between.
        out = PyLong_AsDouble(item);
        ready = !(out == -1.0 && PyErr_Occurred());
        if (!ready) PyErr_Clear();
        return true;
    }
};
// Rows are lists themselves: always the rule's. A matrix array's rows are float64 rows.
struct RowReader {
    static constexpr bool kReads = false;
    static constexpr int kArrayRank = 2;
    static constexpr int kArrayType = kNpyFloat64;
};

// The elements of an array whose items would be read as scalars of exactly the list's
// element type, into the empty `out`: each such scalar converts to the bits it holds, and
// reading them runs no Python code, so one copy of the memory gives what the items give.
template <class T>
void copy_array_elements(const ArrayElements1& elements, std::vector<T>& out) {
    if (elements.size > out.max_size()) throw std::bad_alloc();
    out.reserve(elements.size);
    if (elements.size >= kHugePageHintBytes / sizeof(T)) advise_huge_pages(out.data(), elements.size * sizeof(T));
    if (elements.byte_stride == static_cast<std::ptrdiff_t>(sizeof(T)) && is_aligned8(elements.data)) {
        // Aligned whole elements: copied in, without the zero fill of resize.
        const T* first = reinterpret_cast<const T*>(elements.data);
        out.assign(first, first + elements.size);
        return;
    }
    out.resize(elements.size);
    copy_strided(elements.data, elements.size, elements.byte_stride, out.data());
}

// An exact array the list kind reads as a block, copied; nullopt for anything else. Out of
// line and apart from the list's own vector, so the list and tuple loops compile as they
// would without it.
template <class T, class Reader>
[[gnu::noinline]] std::optional<std::vector<T>> read_array_block(PyObject* obj) {
    std::vector<T> out;
    if constexpr (Reader::kArrayRank == 1) {
        const auto elements = exact_array_elements1(obj, Reader::kArrayType);
        if (!elements) return std::nullopt;
        copy_array_elements(*elements, out);
    } else {
        static_assert(Reader::kArrayRank == 2);
        // A matrix array's items are rows of this kind.
        const auto elements = exact_array_elements2(obj, Reader::kArrayType);
        if (!elements) return std::nullopt;
        if (elements->rows > out.max_size()) throw std::bad_alloc();
        out.resize(elements->rows);
        for (std::size_t r = 0; r < elements->rows; ++r) copy_array_elements(elements->row(r), out[r]);
    }
    return out;
}

template <class T, class Reader, class ItemRule>
Expected<std::vector<T>> extract_list(PyObject* obj, ItemRule&& item_rule) {
    if (PyUnicode_Check(obj)) return CallError::type_error("a str cannot be read as a list of numbers");
    if (!PySequence_Check(obj)) return CallError::cannot_convert(obj, "Sequence");
    std::vector<T> out;
    // Exact lists and tuples are read by index: the same items in the same order as their
    // iterators give (the length is re-read each step, as a list iterator does), without
    // the iterator's per-item call.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const bool is_list = PyList_CheckExact(obj);
        const Py_ssize_t length = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
        out.reserve(static_cast<std::size_t>(length));
        Py_ssize_t i = 0;
        // While the items are exact ints or floats no Python code runs, so nothing can
        // change the sequence or drop an item from it: the items are read borrowed, with
        // no reference taken and no lock mark checked, and the length stays as read.
        if constexpr (Reader::kReads) {
            // Items live anywhere in memory: each is fetched kAhead steps before it is read
            // and its object prefetched, so the cache misses overlap instead of queueing.
            PyObject* ahead[kAhead];
            const auto get = [&](Py_ssize_t j) { return is_list ? PyList_GetItem(obj, j) : PyTuple_GetItem(obj, j); };
            for (Py_ssize_t j = 0; j < kAhead && j < length; ++j) {
                ahead[j] = get(j);
                __builtin_prefetch(ahead[j]);
            }
            for (; i < length; ++i) {
                PyObject*& slot = ahead[i & (kAhead - 1)];
                PyObject* item = slot;
                if (i + kAhead < length) {
                    slot = get(i + kAhead);
                    __builtin_prefetch(slot);
                }
                T value{};
                bool ready = false;
                if (!Reader::read(item, value, ready)) break;
                if (!ready) {
                    auto ruled = item_rule(item);
                    if (!ruled) return std::move(ruled).error();
                    value = *ruled;
                }
                out.push_back(value);
            }
        }
        // From the first other item on, a conversion hook may run and change the list.
        for (;; ++i) {
            // Items dropped here may be their last reference: dropped as the next is read,
            // not all at the end.
            reach_safe_point();
            if (i >= (is_list ? PyList_Size(obj) : PyTuple_Size(obj))) break;
            // Borrowed, so hold it: a conversion hook may drop it from a list.
            PyRef item = PyRef::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i));
            auto value = item_rule(item.get());
            if (!value) return std::move(value).error();
            out.push_back(std::move(*value));
        }
        return out;
    }
    if constexpr (Reader::kArrayRank != 0) {
        if (auto block = read_array_block<T, Reader>(obj)) return std::move(*block);
    }
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(std::min(hint, kReserveHintCap)));
    KV_TRY(iterator, steal_or_fetch(PyObject_GetIter(obj)));
    while (true) {
        reach_safe_point();
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return fetch_python_error();
            break;
        }
        auto value = item_rule(item.get());
        if (!value) return std::move(value).error();
        out.push_back(std::move(*value));
    }
    return out;
}

template <class Range, class MakeItem>
PyRef build_list(const Range& values, MakeItem&& make_item) {
    PyRef list = steal_or_panic(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (const auto& v : values) {
        PyRef item = make_item(v);
        PyList_SetItem(list.get(), i++, item.release());
    }
    return list;
}

// A list of scalars, made by `make` (a new reference, NULL on failure) and handed straight
// to the list: one creation and one store per item.
template <class T>
PyRef build_scalar_list(const std::vector<T>& values, PyObject* (*make)(T)) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    PyRef list = steal_or_panic(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = make(values[static_cast<std::size_t>(i)]);
        if (item == nullptr) panic_after_python_error();
        PyList_SetItem(list.get(), i, item);
    }
    return list;
}

PyObject* new_int64(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* new_uint64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* new_float64(double v) { return PyFloat_FromDouble(v); }

PyRef pair_tuple(PyRef first, PyRef second) {
    PyRef tuple = steal_or_panic(PyTuple_New(2));
    PyTuple_SetItem(tuple.get(), 0, first.release());
    PyTuple_SetItem(tuple.get(), 1, second.release());
    return tuple;
}

}  // namespace

Expected<IntList> extract_int_list(PyObject* obj) {
    return extract_list<std::int64_t, Int64Reader>(obj, extract_int64);
}
Expected<FloatList> extract_float_list(PyObject* obj) {
    return extract_list<double, Float64Reader>(obj, extract_float64);
}
Expected<SizeList> extract_size_list(PyObject* obj) {
    return extract_list<std::uint64_t, SizeReader>(obj, extract_size);
}
Expected<RowMatrix> extract_row_matrix(PyObject* obj) {
    return extract_list<std::vector<double>, RowReader>(obj, extract_float_list);
}

Expected<Utf8Text> extract_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return CallError::cannot_convert(obj, "PyString");
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (data == nullptr) return fetch_python_error();
    return Utf8Text{std::string_view(data, static_cast<std::size_t>(len))};
}

PyRef int64s_to_list(const std::vector<std::int64_t>& values) { return build_scalar_list(values, new_int64); }
PyRef uint64s_to_list(const std::vector<std::uint64_t>& values) { return build_scalar_list(values, new_uint64); }
PyRef float64s_to_list(const std::vector<double>& values) { return build_scalar_list(values, new_float64); }
PyRef row_matrix_to_list(const RowMatrix& rows) { return build_list(rows, float64s_to_list); }
PyRef int_pairs_to_list(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    return build_list(pairs, [](const std::pair<std::int64_t, std::int64_t>& p) {
        return pair_tuple(int64_result(p.first), int64_result(p.second));
    });
}
PyRef matrix_and_labels_to_tuple(const RowMatrix& matrix, const std::vector<std::uint64_t>& labels) {
    PyRef m = row_matrix_to_list(matrix);
    PyRef l = uint64s_to_list(labels);
    return pair_tuple(std::move(m), std::move(l));
}
PyRef float_and_object_to_tuple(double value, PyRef object) {
    return pair_tuple(float64_result(value), std::move(object));
}

}  // namespace kelvarin
