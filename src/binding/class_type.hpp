// Native classes: one heap type per class, made once per process from a static description,
// whose instances carry a native C++ value and (for the mutable classes) a BorrowFlag.
//
// Defining a class `Foo` around a native value `FooValue`:
//
//   struct FooClass {
//       using Value = FooValue;                  // nothrow-movable, alignment <= 16
//       static constexpr bool kHasBorrowFlag = true;
//       static const ClassDescription& description();
//   };
//   using FooType = NativeClass<FooClass>;
//
//   // A method body (self is taken after matching, before the first conversion):
//   CallOutcome foo_get_body(const FastCallArgs& call) {
//       KV_TRY(args, bind_fast_arguments(kGetSpec, call));
//       KV_TRY(self, FooType::take_self_shared(call.self));   // "Already mutably borrowed"
//       KV_TRY(key, args.convert(0, extract_int64));
//       return int64_result(self->lookup(key));                // self-> is const FooValue*
//   }
//   // The constructor (tp_new; runs under trampoline_core through new_trampoline):
//   CallOutcome foo_new_body(PyTypeObject*, PyObject* args, PyObject* kwargs) {
//       auto bound = bind_tuple_dict_arguments(kNewSpec, args, kwargs);
//       if (!bound) return std::move(bound).error();
//       KV_TRY(object, FooType::allocate_instance(FooValue{}));  // a new reference
//       return object;
//   }
//   constexpr Parameter kKey[] = {{"key"}};
//   constexpr ArgumentSpec kGetSpec{"get", kKey, "Foo"};                    // get($self, key)
//   constexpr ArgumentSpec kNewSpec = ArgumentSpec::without_parameters("__new__", "Foo");  // Foo()
//   constexpr ClassMember kFooMembers[] = {
//       method_member(fast_record<foo_get_body>(kGetSpec)),
//       class_method_member(class_method_record<foo_make_body>(kMakeSpec)),  // make($cls, ...)
//       getter_member<foo_size_getter>("size"),               // NoArgBody: CallOutcome(PyObject*)
//   };
//   const ClassDescription& FooClass::description() {
//       static constexpr ClassDescription d{"Foo", &kNewSpec, "", kFooMembers,
//                                           &new_trampoline<foo_new_body>, nullptr};
//       return d;
//   }
//
//   // Registration (module body): failure is the wrapped RuntimeError, returned.
//   auto type = FooType::get_or_create_type_object();      // Expected<PyTypeObject*>, borrowed
//   // Elsewhere FooType::type_object() faults instead ("failed to create type object for Foo").
//
//   // An argument of a class type (TypeError named "argument 'other': ..."):
//   KV_TRY(other, FooType::take_argument_shared(args, 0));
//
// Instance layout: object header, native value, BorrowFlag. The type is "builtins.<name>",
// cannot be subclassed, has no __dict__, no weak references and no cyclic-collector
// support. A class without a constructor gets one that refuses with TypeError
// "No constructor defined for <name>". Deallocation drops the value, frees the object and
// releases the type (a heap type's instances hold a reference to it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/call_error.hpp"
#include "binding/records.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

// ---- BorrowFlag and its holds ------------------------------------------------------------

// 0 free, n > 0 held by n shared holds, -1 held exclusively. Only atomic operations touch
// it: a hold stays in place while the lock is released, and other threads test it meanwhile.
class BorrowFlag {
public:
    bool try_borrow_shared() noexcept;
    void release_shared_borrow() noexcept { m_word.fetch_sub(1, std::memory_order_release); }
    bool try_borrow_exclusive() noexcept {
        std::intptr_t expected = 0;
        return m_word.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_exclusive_borrow() noexcept { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<std::intptr_t> m_word{0};
};

inline bool BorrowFlag::try_borrow_shared() noexcept {
    std::intptr_t current = m_word.load(std::memory_order_relaxed);
    for (;;) {
        if (current < 0) return false;
        if (m_word.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
    }
}

// RuntimeError "Already mutably borrowed": a shared hold refused.
CallError make_already_mutably_borrowed_error();
// RuntimeError "Already borrowed": an exclusive hold refused.
CallError make_already_borrowed_error();

// A shared hold, released (atomic decrement) when it ends. The flag's instance must
// outlive the hold; self and the arguments of a call do.
class SharedHold {
public:
    static Expected<SharedHold> acquire(BorrowFlag& flag) {
        if (!flag.try_borrow_shared()) return make_already_mutably_borrowed_error();
        return SharedHold(&flag);
    }
    SharedHold(SharedHold&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    SharedHold& operator=(SharedHold&&) = delete;
    SharedHold(const SharedHold&) = delete;
    ~SharedHold() {
        if (m_flag) m_flag->release_shared_borrow();
    }

private:
    explicit SharedHold(BorrowFlag* flag) noexcept : m_flag(flag) {}
    BorrowFlag* m_flag;
};

// An exclusive hold, released (store 0) when it ends.
class ExclusiveHold {
public:
    static Expected<ExclusiveHold> acquire(BorrowFlag& flag) {
        if (!flag.try_borrow_exclusive()) return make_already_borrowed_error();
        return ExclusiveHold(&flag);
    }
    ExclusiveHold(ExclusiveHold&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    ExclusiveHold& operator=(ExclusiveHold&&) = delete;
    ExclusiveHold(const ExclusiveHold&) = delete;
    ~ExclusiveHold() {
        if (m_flag) m_flag->release_exclusive_borrow();
    }

private:
    explicit ExclusiveHold(BorrowFlag* flag) noexcept : m_flag(flag) {}
    BorrowFlag* m_flag;
};

// An instance's value seen through a hold: const for shared holds, mutable for exclusive.
template <class Value, class Hold>
class HeldInstance {
public:
    HeldInstance(Value* value, Hold hold) noexcept : m_value(value), m_hold(std::move(hold)) {}
    HeldInstance(HeldInstance&&) noexcept = default;
    Value& operator*() const noexcept { return *m_value; }
    Value* operator->() const noexcept { return m_value; }

private:
    Value* m_value;
    Hold m_hold;
};

template <class Value>
using SharedInstance = HeldInstance<const Value, SharedHold>;
template <class Value>
using ExclusiveInstance = HeldInstance<Value, ExclusiveHold>;

// ---- Static class description ------------------------------------------------------------

enum class MemberKind : int { class_method = 0, method = 2, getter = 4 };

// One entry of a class's member list: a method or class method (its MethodRecord; the text
// signature gets "$self" or "$cls" in front), or a read-only attribute (its getter).
struct ClassMember {
    MemberKind kind;
    MethodRecord method;
    const char* getter_name;
    getter getter_entry;
};

constexpr ClassMember method_member(MethodRecord record) {
    return ClassMember{MemberKind::method, record, nullptr, nullptr};
}
constexpr ClassMember class_method_member(MethodRecord record) {
    return ClassMember{MemberKind::class_method, record, nullptr, nullptr};
}

// Attribute getter entry: the body runs under trampoline_core.
template <NoArgBody Body>
PyObject* getter_trampoline(PyObject* self, void*) {
    return trampoline_core([&] { return Body(self); });
}

template <NoArgBody Body>
constexpr ClassMember getter_member(const char* name) {
    return ClassMember{MemberKind::getter, MethodRecord{nullptr, nullptr, nullptr, 0, nullptr, nullptr}, name,
                       &getter_trampoline<Body>};
}

// Constructor body (tp_new): parses with bind_tuple_dict_arguments.
using NewBody = CallOutcome (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Length body (mp_length).
using LengthBody = Expected<Py_ssize_t> (*)(PyObject* self);

template <NewBody Body>
PyObject* new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return trampoline_core([&] { return Body(type, args, kwargs); });
}

// The guard of trampoline_core around a length body: -1 with the exception set on failure.
template <LengthBody Body>
Py_ssize_t length_trampoline(PyObject* self) {
    GilScope scope;
    Py_ssize_t result = -1;
    try {
        Expected<Py_ssize_t> length = Body(self);
        if (length) [[likely]]
            result = *length;
        else
            CallOutcome(std::move(length).error()).into_python();
    } catch (...) {
        if (handling_foreign_exception()) throw;
        detail::raise_current_exception();
    }
    scope.finish();
    return result;
}

struct ClassDescription {
    const char* name;  // "KelvHashMap": the type is "builtins.KelvHashMap"
    // The constructor's parameter list, rendered as the class's text signature ("()",
    // "(array)"); nullptr for a class without a signature.
    const ArgumentSpec* constructor_arguments;
    const char* doc;                       // text after the signature ("" for none)
    std::span<const ClassMember> members;  // methods in this order, then the attributes
    newfunc constructor;                   // nullptr: the refusing constructor
    lenfunc length;                        // nullptr: no length slot
};

// ---- The type object and instances ------------------------------------------------------

namespace detail {

constexpr std::size_t round_up(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

// The one-time cell of a class's type object. Filled and read only with the interpreter
// lock held; it keeps a strong reference until the process ends.
struct TypeCell {
    PyObject* type = nullptr;
};

// Makes the type (or returns the stored one). A failure is the RuntimeError
// "An error occurred while initializing class {name}" with the failure as its cause.
Expected<PyTypeObject*> get_or_create_type_object(TypeCell& cell, const ClassDescription& description,
                                                  std::size_t basic_size, destructor dealloc);
// Outside registration: prints the error and faults "failed to create type object for {name}".
[[noreturn]] void fault_type_object_failed(CallError error, const char* name);
// Allocates an instance of `type` (the type's alloc slot, else PyType_GenericAlloc).
Expected<PyRef> allocate_object(PyTypeObject* type);
// The deallocation sequence under the guard: drop(self), tp_free, release the type, then
// the references the instance let go.
void run_dealloc(PyObject* self, void (*drop)(PyObject*));

}  // namespace detail

template <class Traits>
class NativeClass {
public:
    using Value = typename Traits::Value;
    static constexpr bool kHasBorrowFlag = Traits::kHasBorrowFlag;

    static_assert(std::is_nothrow_move_constructible_v<Value>);
    static_assert(alignof(Value) <= 16, "the object allocator aligns to 16 bytes");

    static constexpr std::size_t kValueOffset = detail::round_up(sizeof(PyObject), alignof(Value));
    static constexpr std::size_t kFlagOffset =
        detail::round_up(kValueOffset + sizeof(Value), alignof(BorrowFlag));
    static constexpr std::size_t kBasicSize =
        kHasBorrowFlag ? kFlagOffset + sizeof(BorrowFlag) : kValueOffset + sizeof(Value);

    // For registration: the type (borrowed; the cell keeps it), or the wrapped RuntimeError.
    static Expected<PyTypeObject*> get_or_create_type_object() {
        return detail::get_or_create_type_object(s_cell, Traits::description(), kBasicSize, &dealloc);
    }

    // Everywhere else: the type, or the fault "failed to create type object for {name}".
    static PyTypeObject* type_object() {
        if (s_cell.type != nullptr) return reinterpret_cast<PyTypeObject*>(s_cell.type);
        auto made = get_or_create_type_object();
        if (!made) detail::fault_type_object_failed(std::move(made).error(), Traits::description().name);
        return *made;
    }

    static bool is_instance(PyObject* obj) { return PyObject_TypeCheck(obj, type_object()) != 0; }

    // A new instance holding `value` (moved in) and a free BorrowFlag.
    static Expected<PyRef> allocate_instance(Value&& value) {
        KV_TRY(object, detail::allocate_object(type_object()));
        std::construct_at(raw_value(object.get()), std::move(value));
        if constexpr (kHasBorrowFlag) std::construct_at(raw_flag(object.get()));
        return object;
    }

    // Unchecked access, for an object known to be an instance (e.g. just allocated).
    static Value& value_of(PyObject* obj) noexcept { return *std::launder(raw_value(obj)); }
    static BorrowFlag& flag_of(PyObject* obj) noexcept
        requires kHasBorrowFlag
    {
        return *std::launder(raw_flag(obj));
    }

    // Self of a method: type test (TypeError "'{}' object cannot be converted to '{name}'"),
    // then the hold; a refusal is the unnamed RuntimeError.
    static Expected<SharedInstance<Value>> take_self_shared(PyObject* obj)
        requires kHasBorrowFlag
    {
        if (!is_instance(obj)) return CallError::cannot_convert(obj, Traits::description().name);
        return hold_shared(obj);
    }
    static Expected<ExclusiveInstance<Value>> take_self_exclusive(PyObject* obj)
        requires kHasBorrowFlag
    {
        if (!is_instance(obj)) return CallError::cannot_convert(obj, Traits::description().name);
        return hold_exclusive(obj);
    }

    // Argument i of a class type: the TypeError is named with the parameter
    // ("argument '{}': {}"), the RuntimeError of a refused hold is not.
    static Expected<SharedInstance<Value>> take_argument_shared(const BoundArguments& args, std::size_t i)
        requires kHasBorrowFlag
    {
        PyObject* obj = args.slot(i);
        if (!is_instance(obj))
            return raise_argument_error(args.name(i), CallError::cannot_convert(obj, Traits::description().name));
        return hold_shared(obj);
    }

    // Holds on an object already known to be an instance.
    static Expected<SharedInstance<Value>> hold_shared(PyObject* obj)
        requires kHasBorrowFlag
    {
        KV_TRY(hold, SharedHold::acquire(flag_of(obj)));
        return SharedInstance<Value>(&value_of(obj), std::move(hold));
    }
    static Expected<ExclusiveInstance<Value>> hold_exclusive(PyObject* obj)
        requires kHasBorrowFlag
    {
        KV_TRY(hold, ExclusiveHold::acquire(flag_of(obj)));
        return ExclusiveInstance<Value>(&value_of(obj), std::move(hold));
    }

private:
    static Value* raw_value(PyObject* obj) noexcept {
        return reinterpret_cast<Value*>(reinterpret_cast<char*>(obj) + kValueOffset);
    }
    static BorrowFlag* raw_flag(PyObject* obj) noexcept {
        return reinterpret_cast<BorrowFlag*>(reinterpret_cast<char*>(obj) + kFlagOffset);
    }
    static void drop_value(PyObject* obj) noexcept {
        std::destroy_at(std::launder(raw_value(obj)));
        if constexpr (kHasBorrowFlag) std::destroy_at(std::launder(raw_flag(obj)));
    }
    static void dealloc(PyObject* obj) { detail::run_dealloc(obj, &drop_value); }

    // This class's type object (interpreter lock).
    static inline detail::TypeCell s_cell{};
};

}  // namespace kelvarin
