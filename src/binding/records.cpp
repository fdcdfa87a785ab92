/*
 * Renders a record's Python-visible name and docstring, then builds the interpreter's method
 * definition from them. method_texts must run first, and its strings must outlive the definition,
 * because method_def stores only pointers into them.
 */
#include "binding/records.hpp"

namespace kelvarin {

std::string text_signature(std::string_view receiver, std::span<const Parameter> parameters) {
    std::string text = "(";
    text += receiver;
    for (const Parameter& parameter : parameters) {
        // The separator goes in only after something: receiver "" gives "(x, alpha=0.01)", while
        // "$self" gives "($self, x".
        if (text.size() > 1) text += ", ";
        text += parameter.name;
        if (parameter.optional()) {
            text += '=';
            text += parameter.default_text;
        }
    }
    text += ')';
    return text;
}

MethodTexts method_texts(const MethodRecord& record, std::string_view receiver) {
    MethodTexts texts;
    if (record.arguments != nullptr) {
        texts.name = record.arguments->function_name;
        texts.doc = texts.name + text_signature(receiver, record.arguments->parameters);
    } else {
        texts.name = record.name;
        texts.doc = texts.name + text_signature(receiver, {});
    }
    texts.doc += "\n--\n\n";
    texts.doc += record.doc;
    return texts;
}

PyMethodDef method_def(const MethodRecord& record, const MethodTexts& texts) {
    PyMethodDef def{};
    def.ml_name = texts.name.c_str();
    // The fast entry wins when set, otherwise the no-argument entry; the cast passes through a
    // generic function pointer type.
    def.ml_meth = record.fast_entry != nullptr ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.fast_entry))
                                               : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.noarg_entry));
    def.ml_flags = record.flags;
    def.ml_doc = texts.doc.c_str();
    return def;
}

}  // namespace kelvarin
