// Argument matching against a static ArgumentSpec, the naming rule for conversion errors,
// and the scalar conversions. Bodies match once, then convert in declaration order,
// stopping at the first failure:
//
//   KV_TRY(args, bind_fast_arguments(kSpec, call));
//   KV_TRY(a, args.convert(0, extract_int64));
//   KV_TRY(alpha, args.convert_or_default(1, extract_float64));   // {"alpha", "0.01"}
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "binding/assert.hpp"
#include "binding/call_error.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

enum class DefaultKind : unsigned char { required, none, boolean, number };

namespace detail {
// Not constexpr: reaching one while a Parameter or ArgumentSpec is made stops the build,
// and the compiler names the function.
void default_must_be_none_true_false_or_a_short_decimal();
void a_required_parameter_cannot_follow_an_optional_one();

// [-]digits[.digits][e[-]digits] as the nearest double: the digits as an integer m below
// 2^53 and a power of ten p with |p| <= 22 are both exact doubles, so m * 10^p (or
// m / 10^-p) is one correctly rounded operation.
consteval double parse_short_decimal(std::string_view text) {
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::uint64_t digits = 0;
    int power = 0;
    bool any = false;
    bool fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !fraction) {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        if (digits > (std::uint64_t{1} << 53)) default_must_be_none_true_false_or_a_short_decimal();
        if (fraction) --power;
        any = true;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative_exponent = i < text.size() && text[i] == '-';
        if (negative_exponent || (i < text.size() && text[i] == '+')) ++i;
        int exponent = 0;
        bool exponent_digits = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && exponent < 1000; ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            exponent_digits = true;
        }
        if (!exponent_digits) default_must_be_none_true_false_or_a_short_decimal();
        power += negative_exponent ? -exponent : exponent;
    }
    if (!any || i != text.size() || power < -22 || power > 22) default_must_be_none_true_false_or_a_short_decimal();
    double scale = 1.0;
    for (int k = 0; k < (power < 0 ? -power : power); ++k) scale *= 10.0;
    const double magnitude = power < 0 ? static_cast<double>(digits) / scale : static_cast<double>(digits) * scale;
    return negative ? -magnitude : magnitude;
}
}  // namespace detail

// One parameter of a callable. Every parameter is positional-or-keyword. An optional one
// carries its default as the text signature shows it ("0.01", "1e-8", "False", "None");
// the value a body applies when the parameter is omitted is read from that text here, at
// compile time, so the signature and the behaviour have one source.
struct Parameter {
    std::string_view name;
    std::string_view default_text;  // empty for a required parameter
    DefaultKind default_kind = DefaultKind::required;
    double default_number = 0.0;  // a number's value; 1 or 0 for True or False

    consteval Parameter(std::string_view parameter_name) : name(parameter_name) {}
    consteval Parameter(std::string_view parameter_name, std::string_view text)
        : name(parameter_name), default_text(text) {
        if (text == "None") {
            default_kind = DefaultKind::none;
        } else if (text == "True" || text == "False") {
            default_kind = DefaultKind::boolean;
            default_number = text == "True" ? 1.0 : 0.0;
        } else {
            default_kind = DefaultKind::number;
            default_number = detail::parse_short_decimal(text);
        }
    }
    constexpr bool optional() const noexcept { return default_kind != DefaultKind::required; }
};

// The most parameters a callable may have: the slots of BoundArguments.
inline constexpr std::size_t kMaxParameters = 9;

// The static parameter list of one callable, matched by bind_fast_arguments and
// bind_tuple_dict_arguments and rendered into its text signature at registration.
struct ArgumentSpec {
    std::string_view function_name;  // "__new__" for a constructor
    std::span<const Parameter> parameters;
    std::size_t required;              // the leading parameters without a default
    std::string_view class_name = {};  // empty for module functions

    template <std::size_t N>
    consteval ArgumentSpec(std::string_view function, const Parameter (&list)[N], std::string_view cls = {})
        : function_name(function), parameters(list), required(leading_required(list)), class_name(cls) {
        static_assert(N <= kMaxParameters, "an ArgumentSpec has more parameters than BoundArguments has slots");
    }
    // For a callable that takes no arguments (KelvHashMap()).
    static consteval ArgumentSpec without_parameters(std::string_view function, std::string_view cls) {
        return ArgumentSpec(function, cls);
    }

private:
    consteval ArgumentSpec(std::string_view function, std::string_view cls)
        : function_name(function), parameters(), required(0), class_name(cls) {}
    static consteval std::size_t leading_required(std::span<const Parameter> list) {
        std::size_t required = 0;
        while (required < list.size() && !list[required].optional()) ++required;
        for (std::size_t i = required; i < list.size(); ++i)
            if (!list[i].optional()) detail::a_required_parameter_cannot_follow_an_optional_one();
        return required;
    }
};

// The native value of an omitted parameter's default, as the body's conversion types it.
template <class T>
T default_value(const Parameter& parameter) {
    if constexpr (std::is_same_v<T, bool>) {
        KV_ASSERT(parameter.default_kind == DefaultKind::boolean);
        return parameter.default_number != 0.0;
    } else if constexpr (std::is_arithmetic_v<T>) {
        KV_ASSERT(parameter.default_kind == DefaultKind::number);
        return static_cast<T>(parameter.default_number);
    } else {
        KV_ASSERT(parameter.default_kind == DefaultKind::none);
        return T{};
    }
}

// "argument '{name}': {message}" for an exact TypeError, with its __cause__ kept;
// every other error passes unchanged.
[[gnu::cold]] CallError raise_argument_error(std::string_view parameter, CallError error);

class BoundArguments {
public:
    explicit BoundArguments(const ArgumentSpec& spec) : m_spec(&spec) {}
    // The first `count` parameters passed by position, in order.
    BoundArguments(const ArgumentSpec& spec, PyObject* const* args, std::size_t count) : m_spec(&spec) {
        for (std::size_t i = 0; i < count; ++i) m_slots[i] = args[i];
    }
    // Borrowed; NULL when the parameter was not passed.
    PyObject* slot(std::size_t i) const { return m_slots[i]; }
    void set_slot(std::size_t i, PyObject* o) { m_slots[i] = o; }
    std::string_view name(std::size_t i) const { return m_spec->parameters[i].name; }

    // Converts a passed parameter (a required one is always passed after matching).
    template <class Extract>
    auto convert(std::size_t i, Extract&& extract) const -> decltype(extract(static_cast<PyObject*>(nullptr))) {
        KV_ASSERT(i < m_spec->parameters.size() && m_slots[i] != nullptr);
        auto r = extract(m_slots[i]);
        if (!r) return raise_argument_error(name(i), std::move(r).error());
        return r;
    }
    // Converts when passed, else the parameter's default (an explicit None is still converted).
    template <class Extract>
    auto convert_or_default(std::size_t i, Extract&& extract) const
        -> decltype(extract(static_cast<PyObject*>(nullptr))) {
        using Result = decltype(extract(static_cast<PyObject*>(nullptr)));
        KV_ASSERT(i < m_spec->parameters.size());
        if (m_slots[i] == nullptr) return default_value<typename Result::value_type>(m_spec->parameters[i]);
        return convert(i, extract);
    }

private:
    const ArgumentSpec* m_spec;
    std::array<PyObject*, kMaxParameters> m_slots{};
};

namespace detail {
// Keywords, and every call that does not match.
[[gnu::cold]] Expected<BoundArguments> bind_fast_arguments_in_full(const ArgumentSpec& spec, const FastCallArgs& call);
}  // namespace detail

// Inline for the common call: positional arguments only, as many as the ArgumentSpec takes.
inline Expected<BoundArguments> bind_fast_arguments(const ArgumentSpec& spec, const FastCallArgs& call) {
    const auto positional = static_cast<std::size_t>(call.nargs);
    if (call.kwnames == nullptr && positional >= spec.required && positional <= spec.parameters.size()) [[likely]]
        return BoundArguments(spec, call.args, positional);
    return detail::bind_fast_arguments_in_full(spec, call);
}
Expected<BoundArguments> bind_tuple_dict_arguments(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs);

// Scalar conversions (lock held); errors are the interpreter's own unless stated.
inline Expected<std::int64_t> extract_int64(PyObject* obj) {
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) [[unlikely]]
        return fetch_python_error();
    return static_cast<std::int64_t>(v);
}
Expected<std::uint64_t> extract_uint64(PyObject* obj);
Expected<std::uint64_t> extract_size(PyObject* obj);
Expected<std::int32_t> extract_int32(PyObject* obj);
inline Expected<double> extract_float64(PyObject* obj) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) [[unlikely]]
        return fetch_python_error();
    return v;
}
Expected<bool> extract_bool(PyObject* obj);
// None means no seed.
Expected<std::optional<std::uint64_t>> extract_seed(PyObject* obj);

namespace detail {
// A scalar result the interpreter could not make: "Python API call failed".
[[noreturn, gnu::cold]] void scalar_result_failed();
inline PyRef scalar_result(PyObject* made) {
    if (made == nullptr) [[unlikely]]
        scalar_result_failed();
    return PyRef::steal(made);
}
}  // namespace detail

// Scalar results; failure to create one is "Python API call failed".
inline PyRef int64_result(std::int64_t v) { return detail::scalar_result(PyLong_FromLongLong(v)); }
inline PyRef uint64_result(std::uint64_t v) { return detail::scalar_result(PyLong_FromUnsignedLongLong(v)); }
inline PyRef float64_result(double v) { return detail::scalar_result(PyFloat_FromDouble(v)); }
inline PyRef bool_result(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
inline PyRef none_result() { return PyRef::borrow(Py_None); }

}  // namespace kelvarin
