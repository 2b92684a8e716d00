#pragma once

// One value-or-error type for the whole code base. Errors are values: nothing throws across module
// lines, and a call site reads `if (!x) return x.error();`. Take the value with `*x` or `x->`;
// `value()` would throw.

#include <boost/system/result.hpp>

namespace marrowfen::hub {

template <typename T, typename E>
using Result = boost::system::result<T, E>;

// For a Result whose value could also be built from the error (an aggregate of strings, say).
using boost::system::in_place_error;

}  // namespace marrowfen::hub
