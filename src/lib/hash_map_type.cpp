/*
 * Defines the Python class KelvHashMap, whose instances each hold one IntHashMap. Every method
 * body first binds its arguments against a spec named for the class and then takes self. It then
 * converts keys and values to signed 64-bit ints and calls the table, turning an optional result
 * into an int or None. Insert and remove take self exclusively; get, contains, keys, values, items
 * and len take it shared. The members array and description register these bodies with the type,
 * which map_type_object returns.
 */
#include "lib/hash_map_type.hpp"

#include <string_view>

#include "binding/arguments.hpp"
#include "binding/class_type.hpp"
#include "binding/sequences.hpp"
#include "lib/hash_map.hpp"

namespace kelvarin {
namespace {

struct KelvHashMapClass {
    using Value = IntHashMap;
    static constexpr bool kHasBorrowFlag = true;
    static const ClassDescription& description();
};
using KelvHashMapType = NativeClass<KelvHashMapClass>;

constexpr std::string_view kClassName = "KelvHashMap";
constexpr Parameter kKeyValue[] = {{"key"}, {"value"}};
constexpr Parameter kKey[] = {{"key"}};
constexpr ArgumentSpec kInsertSpec{"insert", kKeyValue, kClassName};
constexpr ArgumentSpec kGetSpec{"get", kKey, kClassName};
constexpr ArgumentSpec kRemoveSpec{"remove", kKey, kClassName};
constexpr ArgumentSpec kContainsSpec{"contains", kKey, kClassName};
constexpr ArgumentSpec kNewSpec = ArgumentSpec::without_parameters("__new__", kClassName);

// A missing key gives None, so get and remove return None when the key is absent and insert
// returns None for a new key; otherwise the previous or stored value is returned.
PyRef optional_int_result(std::optional<std::int64_t> v) { return v ? int64_result(*v) : none_result(); }

CallOutcome insert_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kInsertSpec, call));
    // Self is taken after argument binding and before the conversions, so a wrong argument count
    // is reported before any check on self.
    KV_TRY(self, KelvHashMapType::take_self_exclusive(call.self));
    KV_TRY(key, args.convert(0, extract_int64));
    KV_TRY(value, args.convert(1, extract_int64));
    // Even replacing an existing key's value may double the table first, since IntHashMap tests
    // its load before every insertion.
    return optional_int_result(self->insert(key, value));
}

CallOutcome get_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kGetSpec, call));
    KV_TRY(self, KelvHashMapType::take_self_shared(call.self));
    KV_TRY(key, args.convert(0, extract_int64));
    return optional_int_result(self->get(key));
}

CallOutcome remove_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kRemoveSpec, call));
    KV_TRY(self, KelvHashMapType::take_self_exclusive(call.self));
    KV_TRY(key, args.convert(0, extract_int64));
    // A removed key leaves a tombstone, so the slot count does not shrink.
    return optional_int_result(self->remove(key));
}

CallOutcome contains_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kContainsSpec, call));
    KV_TRY(self, KelvHashMapType::take_self_shared(call.self));
    KV_TRY(key, args.convert(0, extract_int64));
    return bool_result(self->contains(key));
}

// The no-argument methods receive the object itself rather than a call record.
CallOutcome keys_body(PyObject* obj) {
    KV_TRY(self, KelvHashMapType::take_self_shared(obj));
    // Keys come out in slot order, not insertion order, and may reorder after the table grows.
    return int64s_to_list(self->keys());
}

CallOutcome values_body(PyObject* obj) {
    KV_TRY(self, KelvHashMapType::take_self_shared(obj));
    return int64s_to_list(self->values());
}

CallOutcome items_body(PyObject* obj) {
    KV_TRY(self, KelvHashMapType::take_self_shared(obj));
    return int_pairs_to_list(self->items());
}

// __new__ accepts no arguments; a binding error is returned before any table is built.
CallOutcome new_body(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    auto bound = bind_tuple_dict_arguments(kNewSpec, args, kwargs);
    if (!bound) return std::move(bound).error();
    // The table is made first; if the instance cannot be allocated it is freed here.
    IntHashMap table;
    KV_TRY(object, KelvHashMapType::allocate_instance(std::move(table)));
    return object;
}

Expected<Py_ssize_t> length_body(PyObject* obj) {
    // len() on the map goes through this body via the length trampoline.
    KV_TRY(self, KelvHashMapType::take_self_shared(obj));
    // The live count never exceeds the slot count, which fits a Py_ssize_t.
    return static_cast<Py_ssize_t>(self->size());
}

// Only these seven named methods are registered here; length and construction are given separately
// in the description.
constexpr ClassMember kMembers[] = {
    method_member(fast_record<insert_body>(kInsertSpec)),
    method_member(fast_record<get_body>(kGetSpec)),
    method_member(fast_record<remove_body>(kRemoveSpec)),
    method_member(fast_record<contains_body>(kContainsSpec)),
    method_member(noarg_record<keys_body>("keys")),
    method_member(noarg_record<values_body>("values")),
    method_member(noarg_record<items_body>("items")),
};

const ClassDescription& KelvHashMapClass::description() {
    static constexpr ClassDescription d{"KelvHashMap", &kNewSpec, "", kMembers, &new_trampoline<new_body>,
                                        &length_trampoline<length_body>};
    return d;
}

}  // namespace

// Returns the class's type object, or the error from making it.
Expected<PyTypeObject*> map_type_object() { return KelvHashMapType::get_or_create_type_object(); }

}  // namespace kelvarin
