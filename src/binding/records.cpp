#include "binding/records.hpp"

namespace kelvarin {

PyMethodDef method_def_from_record(const MethodRecord& record) {
    PyMethodDef def{};
    def.ml_name = record.name;
    def.ml_meth = record.fast_entry != nullptr ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.fast_entry))
                                               : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.noarg_entry));
    def.ml_flags = record.flags;
    def.ml_doc = record.doc;
    return def;
}

}  // namespace kelvarin
