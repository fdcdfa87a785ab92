/*
 * Matches a call's positional and keyword arguments against a static ArgumentSpec, builds
 * CPython-style TypeError messages for mismatches, and converts single Python objects to native
 * scalars. Both binders fill the slots of a BoundArguments by position, then place each keyword
 * through place_keyword, then let finish_matching check that every required slot is filled. The
 * first mismatch ends matching with a cold error builder. raise_argument_error prefixes an exact
 * TypeError from a conversion with the parameter name. The extract_ functions return fetched
 * interpreter errors unchanged, except extract_int32's range check and extract_bool's refusals.
 */
#include "binding/arguments.hpp"

#include <climits>
#include <string>
#include <vector>

namespace kelvarin {
namespace {

// {F}: "Class.name()" or "name()".
std::string display_name(const ArgumentSpec& spec) {
    std::string f;
    if (!spec.class_name.empty()) {
        f += spec.class_name;
        f += '.';
    }
    f += spec.function_name;
    f += "()";
    return f;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_name_list(const std::vector<std::string_view>& names) {
    // For n == 2 only " and " separates the names; for three or more the last gets ", and ", so
    // {a, b, c} gives 'a', 'b', and 'c'.
    std::string out;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2) out += " and ";
            else if (i == n - 1) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

[[gnu::cold]] CallError too_many_positional(const ArgumentSpec& spec, std::size_t given) {
    const std::size_t n = spec.parameters.size();
    std::string msg = display_name(spec) + " takes ";
    // With 3 parameters of which 1 is required and 5 given, this reads "f() takes from 1 to 3
    // positional arguments but 5 were given".
    if (spec.required == n) msg += std::to_string(n);
    else msg += "from " + std::to_string(spec.required) + " to " + std::to_string(n);
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return CallError::type_error(std::move(msg));
}

[[gnu::cold]] CallError multiple_values(const ArgumentSpec& spec, std::string_view name) {
    return CallError::type_error(display_name(spec) + " got multiple values for argument '" + std::string(name) + "'");
}

std::string str_of(PyObject* obj) {
    // If str() fails or its result has no UTF-8 form, the error is cleared and a placeholder is
    // used, so building a message never leaves an exception set.
    PyRef s = PyRef::steal(PyObject_Str(obj));
    if (!s) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.get(), &len);
    if (text == nullptr) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string(text, static_cast<std::size_t>(len));
}

[[gnu::cold]] CallError unexpected_keyword(const ArgumentSpec& spec, PyObject* key) {
    return CallError::type_error(display_name(spec) + " got an unexpected keyword argument '" + str_of(key) + "'");
}

[[gnu::cold]] CallError missing_required(const ArgumentSpec& spec, const BoundArguments& bound) {
    std::vector<std::string_view> missing;
    // Every required slot is scanned, so all missing names are listed at once: with a and b both
    // absent the message ends "missing 2 required positional arguments: 'a' and 'b'".
    for (std::size_t i = 0; i < spec.required; ++i)
        if (bound.slot(i) == nullptr) missing.push_back(spec.parameters[i].name);
    std::string msg = display_name(spec) + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_name_list(missing);
    return CallError::type_error(std::move(msg));
}

// Index of the parameter named by a str key, or -1 (a non-str key matches nothing).
long find_parameter(const ArgumentSpec& spec, PyObject* key) {
    if (!PyUnicode_Check(key)) return -1;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    // A str with no UTF-8 form has its error cleared and is reported as an unexpected keyword
    // rather than as the encoding failure.
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    std::string_view name(text, static_cast<std::size_t>(len));
    // Linear scan over at most kMaxParameters names; the first equal name wins.
    for (std::size_t i = 0; i < spec.parameters.size(); ++i)
        if (spec.parameters[i].name == name) return static_cast<long>(i);
    return -1;
}

std::optional<CallError> place_keyword(const ArgumentSpec& spec, BoundArguments& bound, PyObject* key, PyObject* value) {
    long i = find_parameter(spec, key);
    if (i < 0) return unexpected_keyword(spec, key);
    const auto index = static_cast<std::size_t>(i);
    // A slot already filled by a positional argument or an earlier keyword is reported as multiple
    // values; slots hold borrowed references, so nothing is released here.
    if (bound.slot(index) != nullptr) return multiple_values(spec, spec.parameters[index].name);
    bound.set_slot(index, value);
    return std::nullopt;
}

Expected<BoundArguments> finish_matching(const ArgumentSpec& spec, BoundArguments bound, std::size_t positional) {
    // Slots before `positional` were filled by position, so only the rest of the required range
    // can be empty; any gap reports every missing required name.
    if (positional < spec.required) {
        for (std::size_t i = positional; i < spec.required; ++i)
            if (bound.slot(i) == nullptr) return missing_required(spec, bound);
    }
    return bound;
}

}  // namespace

namespace detail {

// Reached when the inline binder's fast path does not apply: keywords are present or the
// positional count is outside [required, size].
Expected<BoundArguments> bind_fast_arguments_in_full(const ArgumentSpec& spec, const FastCallArgs& call) {
    BoundArguments bound(spec);
    const auto positional = static_cast<std::size_t>(call.nargs);
    const std::size_t n = spec.parameters.size();
    // Slots are filled before the too-many check; on that error the partly filled BoundArguments
    // is dropped.
    for (std::size_t i = 0; i < positional && i < n; ++i) bound.set_slot(i, call.args[i]);
    if (positional > n) return too_many_positional(spec, positional);
    if (call.kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(call.kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* key = PyTuple_GetItem(call.kwnames, k);
            // Keyword values follow the positional ones in the vectorcall array, so the k-th name
            // pairs with args[nargs + k].
            if (auto err = place_keyword(spec, bound, key, call.args[call.nargs + k])) return std::move(*err);
        }
    }
    return finish_matching(spec, bound, positional);
}

void scalar_result_failed() { panic_after_python_error(); }

}  // namespace detail

Expected<BoundArguments> bind_tuple_dict_arguments(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs) {
    BoundArguments bound(spec);
    // A null args tuple counts as zero positional arguments.
    const Py_ssize_t count = args != nullptr ? PyTuple_Size(args) : 0;
    const auto positional = static_cast<std::size_t>(count);
    const std::size_t n = spec.parameters.size();
    for (std::size_t i = 0; i < positional && i < n; ++i) bound.set_slot(i, PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    if (positional > n) return too_many_positional(spec, positional);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Keywords are placed in the dict's iteration order, so when several are wrong the first
        // one met is the one reported.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (auto err = place_keyword(spec, bound, key, value)) return std::move(*err);
    }
    return finish_matching(spec, bound, positional);
}

CallError raise_argument_error(std::string_view parameter, CallError error) {
    // Only an exact TypeError is renamed; subclasses, other exception types and a null exception
    // pass through as they are.
    PyRef exc = std::move(error).into_exception();
    if (!exc || !Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError)))
        return CallError::normalized(std::move(exc));
    std::string message;
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    const char* utf8 = nullptr;
    Py_ssize_t len = 0;
    if (text) utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (utf8 != nullptr) {
        message.assign(utf8, static_cast<std::size_t>(len));
    } else {
        // When the exception's str() fails, that failure is reported as unraisable and the message
        // falls back to the type's qualified name.
        PyErr_WriteUnraisable(exc.get());
        PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
        const char* tn = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
        if (tn != nullptr) message = std::string("<unprintable ") + tn + " object>";
        else {
            PyErr_Clear();
            message = "<unprintable object>";
        }
    }
    // For parameter "alpha" and "must be real number, not str" this gives "argument 'alpha': must
    // be real number, not str".
    std::string full = "argument '" + std::string(parameter) + "': " + message;
    PyRef text_obj = steal_or_panic(PyUnicode_FromStringAndSize(full.data(), static_cast<Py_ssize_t>(full.size())));
    PyRef named = steal_or_panic(PyObject_CallFunctionObjArgs(PyExc_TypeError, text_obj.get(), nullptr));
    // PyException_GetCause returns a new reference that PyException_SetCause steals, so the cause
    // moves across without a net change in its count; only __cause__ is carried over, not the
    // context or traceback.
    if (PyObject* cause = PyException_GetCause(exc.get())) PyException_SetCause(named.get(), cause);
    return CallError::normalized(std::move(named));
}

Expected<std::uint64_t> extract_uint64(PyObject* obj) {
    if (PyLong_Check(obj)) {
        unsigned long long v = PyLong_AsUnsignedLongLong(obj);
        // A return of all ones is also the value 2**64-1, so only PyErr_Occurred tells an error
        // apart from that value.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_python_error();
        return static_cast<std::uint64_t>(v);
    }
    // PyLong_AsUnsignedLongLong accepts only int objects, so other objects go through __index__
    // first; index owns the resulting int.
    KV_TRY(index, steal_or_fetch(PyNumber_Index(obj)));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_python_error();
    return static_cast<std::uint64_t>(v);
}

Expected<std::uint64_t> extract_size(PyObject* obj) { return extract_uint64(obj); }

Expected<std::int32_t> extract_int32(PyObject* obj) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return fetch_python_error();
    // A value that fits a long but not 32 bits is refused here: 2**31 gives 2147483648 > INT32_MAX
    // and an OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) return CallError::overflow_error("Python int too large to convert to C int");
    return static_cast<std::int32_t>(v);
}

namespace {

bool is_numpy_bool_type(PyTypeObject* type) {
    // Recognises numpy's boolean scalar by the type's __module__ being "numpy" and its name being
    // "bool_" or "bool"; any lookup failure is cleared and means not a match.
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char* mod = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    if (mod == nullptr || std::string_view(mod) != "numpy") {
        PyErr_Clear();
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetName(type));
    const char* nm = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (nm == nullptr) {
        PyErr_Clear();
        return false;
    }
    std::string_view n(nm);
    return n == "bool_" || n == "bool";
}

}  // namespace

Expected<bool> extract_bool(PyObject* obj) {
    // A Python bool is tested by identity with True; any other type except the numpy boolean is
    // refused without calling its __bool__.
    if (PyBool_Check(obj)) return obj == Py_True;
    PyTypeObject* type = Py_TYPE(obj);
    if (!is_numpy_bool_type(type)) return CallError::cannot_convert(obj, "PyBool");
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__bool__"));
    if (!method) {
        PyErr_Clear();
        return CallError::type_error("object of type '" + str_of(reinterpret_cast<PyObject*>(type)) +
                                     "' does not define a '__bool__' conversion");
    }
    // __bool__ is looked up on the type and called with the object, and its result must itself be
    // a bool.
    KV_TRY(result, steal_or_fetch(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr)));
    if (!PyBool_Check(result.get())) return CallError::cannot_convert(result.get(), "PyBool");
    return result.get() == Py_True;
}

Expected<std::optional<std::uint64_t>> extract_seed(PyObject* obj) {
    // An omitted argument (nullptr) and an explicit None both mean no seed.
    if (obj == nullptr || obj == Py_None) return std::optional<std::uint64_t>();
    KV_TRY(v, extract_uint64(obj));
    return std::optional<std::uint64_t>(v);
}

}  // namespace kelvarin
