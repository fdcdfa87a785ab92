// MethodRecord: the static description of one Python-callable. Each subsystem keeps its
// records in one table, in registration order; module.cpp registers the tables.
//
// A record names its ArgumentSpec, the one source of the callable's name and parameter
// list: the text signature is rendered from it at registration, and the record holds only
// the documentation text that follows. The ArgumentSpec sits beside its body; where the table is in
// another file, the body's header exports it as k<PythonName>Spec (kTensor<Method>Spec for
// the methods of Tensor):
//
//   fast_record<leaky_relu_body>(kLeakyReluSpec, "Leaky ReLU: ...")
//       // __text_signature__ "(x, alpha=0.01)", __doc__ "Leaky ReLU: ..."
//   noarg_record<tensor_to_list_body>("to_list")   // a method without parameters: "($self)"
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

enum : int {
    kFlagsFastKeywords = METH_FASTCALL | METH_KEYWORDS,               // 0x82
    kFlagsClassFastKeywords = METH_FASTCALL | METH_KEYWORDS | METH_CLASS,  // 0x92
    kFlagsNoArgs = METH_NOARGS,                                       // 0x4
};

struct MethodRecord {
    const ArgumentSpec* arguments;  // calling forms 0x82 and 0x92: the name and the parameters
    const char* name;               // calling form 0x4, which has no parameter list
    const char* doc;                // the documentation text after the signature; "" for none
    int flags;
    FastEntry fast_entry;    // calling forms 0x82 and 0x92
    NoArgEntry noarg_entry;  // calling form 0x4
};

template <FastBody Body>
constexpr MethodRecord fast_record(const ArgumentSpec& arguments, const char* doc = "") {
    return MethodRecord{&arguments, nullptr, doc, kFlagsFastKeywords, &method_trampoline<Body>, nullptr};
}
template <FastBody Body>
constexpr MethodRecord class_method_record(const ArgumentSpec& arguments, const char* doc = "") {
    return MethodRecord{&arguments, nullptr, doc, kFlagsClassFastKeywords, &method_trampoline<Body>, nullptr};
}
template <NoArgBody Body>
constexpr MethodRecord noarg_record(const char* name, const char* doc = "") {
    return MethodRecord{nullptr, name, doc, kFlagsNoArgs, nullptr, &method_trampoline_noargs<Body>};
}

// "(" receiver, then each parameter as "name" or "name=default", joined by ", " ")".
// The receiver is "" for a module function or a class, "$self" or "$cls" for a member.
std::string text_signature(std::string_view receiver, std::span<const Parameter> parameters);

// The texts the interpreter keeps pointers into: the name, and the docstring
// name + text signature + "\n--\n\n" + the record's documentation text.
struct MethodTexts {
    std::string name;
    std::string doc;
};
MethodTexts method_texts(const MethodRecord& record, std::string_view receiver);

// The interpreter's method definition for a record; it points into `texts`, which the
// caller keeps (with the definition) for the life of the process.
PyMethodDef method_def(const MethodRecord& record, const MethodTexts& texts);

}  // namespace kelvarin
