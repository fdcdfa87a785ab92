// What a subsystem header needs to name its module callables without the call machinery:
// the forward declarations, and one line per callable for its ArgumentSpec (defined beside
// the body) and its body.
#pragma once

namespace kelvarin {

struct ArgumentSpec;
struct FastCallArgs;
class CallOutcome;

}  // namespace kelvarin

#define KV_DECLARE_FAST_BODY(argument_spec, body)        \
    extern const ::kelvarin::ArgumentSpec argument_spec; \
    ::kelvarin::CallOutcome body(const ::kelvarin::FastCallArgs& call)
