// MethodRecord: the static description of one Python-callable. Each subsystem keeps its
// records in one table, in registration order; module.cpp registers the tables.
#pragma once

#include <Python.h>

#include <span>

#include "binding/trampoline.hpp"

namespace kelvarin {

enum : int {
    kFlagsFastKeywords = METH_FASTCALL | METH_KEYWORDS,               // 0x82
    kFlagsClassFastKeywords = METH_FASTCALL | METH_KEYWORDS | METH_CLASS,  // 0x92
    kFlagsNoArgs = METH_NOARGS,                                       // 0x4
};

struct MethodRecord {
    const char* name;
    // Text signature, "\n--\n\n", then the documentation text.
    const char* doc;
    int flags;
    FastEntry fast_entry;    // calling forms 0x82 and 0x92
    NoArgEntry noarg_entry;  // calling form 0x4
};

template <FastBody Body>
constexpr MethodRecord fast_record(const char* name, const char* doc) {
    return MethodRecord{name, doc, kFlagsFastKeywords, &method_trampoline<Body>, nullptr};
}
template <FastBody Body>
constexpr MethodRecord class_method_record(const char* name, const char* doc) {
    return MethodRecord{name, doc, kFlagsClassFastKeywords, &method_trampoline<Body>, nullptr};
}
template <NoArgBody Body>
constexpr MethodRecord noarg_record(const char* name, const char* doc) {
    return MethodRecord{name, doc, kFlagsNoArgs, nullptr, &method_trampoline_noargs<Body>};
}

// The interpreter's method definition for a record (allocated by the caller, kept forever).
PyMethodDef method_def_from_record(const MethodRecord& record);

}  // namespace kelvarin
