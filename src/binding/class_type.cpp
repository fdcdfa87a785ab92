#include "binding/class_type.hpp"

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "binding/assert.hpp"
#include "binding/fault.hpp"
#include "binding/foreign_exception.hpp"

namespace kelvarin {

CallError make_already_mutably_borrowed_error() { return CallError::runtime_error("Already mutably borrowed"); }
CallError make_already_borrowed_error() { return CallError::runtime_error("Already borrowed"); }

namespace detail {
namespace {

// tp_new of a class without a constructor of its own: without it, object.__new__ would
// make instances whose native value was never constructed.
CallOutcome refuse_construction(PyTypeObject* type) {
    std::string name = "<unknown>";
    PyRef name_obj = PyRef::steal(PyType_GetName(type));
    if (name_obj) {
        Py_ssize_t len = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(name_obj.get(), &len))
            name.assign(text, static_cast<std::size_t>(len));
        else
            PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    return CallError::type_error("No constructor defined for " + name);
}

PyObject* refusing_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    return trampoline_core([&] { return refuse_construction(type); });
}

// Everything the interpreter keeps pointers into after PyType_FromSpec: the method and
// property tables are referenced by the type's descriptors for the life of the process.
struct TypeSpecStorage {
    std::string qualified_name;
    std::string doc;
    std::deque<MethodTexts> method_texts;  // a deque: the definitions point into its elements
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
    std::vector<PyType_Slot> slots;
};

// The error of a failed making, wrapped as the one registration reports.
CallError wrap_initialization_error(const ClassDescription& description, CallError failure) {
    PyRef cause = std::move(failure).into_exception();
    const std::string message = std::string("An error occurred while initializing class ") + description.name;
    PyRef text = steal_or_panic(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyRef wrapped = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr));
    if (!wrapped) return fetch_python_error();
    PyException_SetCause(wrapped.get(), cause.release());
    return CallError::normalized(std::move(wrapped));
}

Expected<PyRef> make_type_object(const ClassDescription& description, std::size_t basic_size, destructor dealloc) {
    // Kept once the type exists: the type refers to it until the process ends.
    auto storage = std::make_unique<TypeSpecStorage>();
    storage->qualified_name = std::string("builtins.") + description.name;

    const ArgumentSpec* constructor_arguments = description.constructor_arguments;
    KV_ASSERT(constructor_arguments == nullptr || constructor_arguments->class_name == description.name);
    if (constructor_arguments != nullptr || (description.doc != nullptr && description.doc[0] != '\0')) {
        if (constructor_arguments != nullptr) {
            storage->doc = std::string(description.name) + text_signature("", constructor_arguments->parameters) +
                           "\n--\n\n";
        }
        if (description.doc != nullptr) storage->doc += description.doc;
        if (storage->doc.find('\0') != std::string::npos)
            return CallError::value_error("class doc cannot contain nul bytes");
    }

    for (const ClassMember& member : description.members) {
        switch (member.kind) {
            case MemberKind::method:
            case MemberKind::class_method: {
                const ArgumentSpec* arguments = member.method.arguments;
                KV_ASSERT(arguments == nullptr || arguments->class_name == description.name);
                const std::string_view receiver = member.kind == MemberKind::method ? "$self" : "$cls";
                storage->method_texts.push_back(method_texts(member.method, receiver));
                storage->methods.push_back(method_def(member.method, storage->method_texts.back()));
                break;
            }
            case MemberKind::getter:
                storage->getters.push_back(PyGetSetDef{member.getter_name, member.getter_entry, nullptr, nullptr, nullptr});
                break;
        }
    }
    storage->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    storage->getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    auto& slots = storage->slots;
    if (!storage->doc.empty()) slots.push_back({Py_tp_doc, storage->doc.data()});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(description.constructor != nullptr ? description.constructor
                                                                                           : &refusing_constructor)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (description.length != nullptr) slots.push_back({Py_mp_length, reinterpret_cast<void*>(description.length)});
    if (storage->methods.size() > 1) slots.push_back({Py_tp_methods, storage->methods.data()});
    if (storage->getters.size() > 1) slots.push_back({Py_tp_getset, storage->getters.data()});
    slots.push_back({0, nullptr});

    // Default flags only: no BASETYPE (not subclassable), no HAVE_GC, no dict or weakref
    // offsets. The base is object.
    PyType_Spec spec{};
    spec.name = storage->qualified_name.c_str();
    spec.basicsize = static_cast<int>(basic_size);
    spec.itemsize = 0;
    spec.flags = Py_TPFLAGS_DEFAULT;
    spec.slots = slots.data();
    KV_TRY(type, steal_or_fetch(PyType_FromSpec(&spec)));
    storage.release();
    return type;
}

}  // namespace

Expected<PyTypeObject*> get_or_create_type_object(TypeCell& cell, const ClassDescription& description,
                                                  std::size_t basic_size, destructor dealloc) {
    if (cell.type != nullptr) return reinterpret_cast<PyTypeObject*>(cell.type);
    auto made = make_type_object(description, basic_size, dealloc);
    if (!made) return wrap_initialization_error(description, std::move(made).error());
    // Making the type can run Python code (a collection), so another maker may have filled
    // the cell meanwhile; the first one stays and ours is released.
    if (cell.type == nullptr) cell.type = made->release();
    return reinterpret_cast<PyTypeObject*>(cell.type);
}

void fault_type_object_failed(CallError error, const char* name) {
    print_error(std::move(error));
    fault(std::string("failed to create type object for ") + name);
}

Expected<PyRef> allocate_object(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = &PyType_GenericAlloc;
    return steal_or_fetch(alloc(type, 0));
}

void run_dealloc(PyObject* self, void (*drop)(PyObject*)) {
    GilScope scope;
    try {
        PyTypeObject* type = Py_TYPE(self);
        drop(self);
        auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        if (free_slot == nullptr) fault("PyBaseObject_Type should have tp_free");
        free_slot(self);
        // Instances of a heap type hold a reference to it.
        Py_DECREF(type);
    } catch (...) {
        // The type's last reference may run Python code, where the interpreter can end
        // this thread at exit: that unwind passes on.
        if (handling_foreign_exception()) throw;
        write_stderr("uncaught panic at ffi boundary\n");
        std::abort();
    }
    scope.finish();
}

}  // namespace detail
}  // namespace kelvarin
