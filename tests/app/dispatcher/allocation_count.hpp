#pragma once
// Every allocation this test program makes through operator new, counted.
//
// The replacements live in allocation_count.cpp, out of line: inlined into a caller, g++ pairs the
// built-in new it sees there with the free() inside the replaced delete and warns of a mismatch.

namespace dispatcher::testing {

long allocations();

}  // namespace dispatcher::testing
