// Argument matching against a static ArgumentSpec, the naming rule for conversion errors,
// and the scalar conversions. Bodies match once, then convert in declaration order,
// stopping at the first failure:
//
//   KV_TRY(args, bind_fast_arguments(kSpec, call));
//   KV_TRY(a, args.convert(0, extract_int64));
//   KV_TRY(alpha, args.convert_or(1, extract_float64, 0.01));
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "binding/call_error.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

// Every parameter is positional-or-keyword; the first `required` have no default.
struct ArgumentSpec {
    std::string_view function_name;  // "__new__" for a constructor
    std::span<const std::string_view> parameters;
    std::size_t required;
    std::string_view class_name = {};  // empty for module functions
};

inline constexpr std::size_t kMaxParameters = 9;

// "argument '{name}': {message}" for an exact TypeError, with its __cause__ kept;
// every other error passes unchanged.
CallError raise_argument_error(std::string_view parameter, CallError error);

class BoundArguments {
public:
    explicit BoundArguments(const ArgumentSpec& spec) : m_spec(&spec) {}
    // Borrowed; NULL when the parameter was not passed.
    PyObject* slot(std::size_t i) const { return m_slots[i]; }
    void set_slot(std::size_t i, PyObject* o) { m_slots[i] = o; }
    std::string_view name(std::size_t i) const { return m_spec->parameters[i]; }

    // Converts a passed parameter (a required one is always passed after matching).
    template <class Extract>
    auto convert(std::size_t i, Extract&& extract) const -> decltype(extract(static_cast<PyObject*>(nullptr))) {
        auto r = extract(m_slots[i]);
        if (!r) return raise_argument_error(name(i), std::move(r).error());
        return r;
    }
    // Converts when passed, else the default (an explicit None is still converted).
    template <class Extract, class T>
    auto convert_or(std::size_t i, Extract&& extract, T fallback) const
        -> decltype(extract(static_cast<PyObject*>(nullptr))) {
        if (m_slots[i] == nullptr) return fallback;
        return convert(i, extract);
    }

private:
    const ArgumentSpec* m_spec;
    std::array<PyObject*, kMaxParameters> m_slots{};
};

Expected<BoundArguments> bind_fast_arguments(const ArgumentSpec& spec, const FastCallArgs& call);
Expected<BoundArguments> bind_tuple_dict_arguments(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs);

// Scalar conversions (lock held); errors are the interpreter's own unless stated.
Expected<std::int64_t> extract_int64(PyObject* obj);
Expected<std::uint64_t> extract_uint64(PyObject* obj);
Expected<std::uint64_t> extract_size(PyObject* obj);
Expected<std::int32_t> extract_int32(PyObject* obj);
Expected<double> extract_float64(PyObject* obj);
Expected<bool> extract_bool(PyObject* obj);
// None means no seed.
Expected<std::optional<std::uint64_t>> extract_seed(PyObject* obj);

// Scalar results; failure to create one is "Python API call failed".
PyRef int64_result(std::int64_t v);
PyRef uint64_result(std::uint64_t v);
PyRef float64_result(double v);
PyRef bool_result(bool v);
PyRef none_result();

}  // namespace kelvarin
