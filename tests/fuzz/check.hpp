#pragma once
// A broken invariant is a finding: the fuzzer keeps the input that broke it.
#define CHECK(condition)      \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (false)
