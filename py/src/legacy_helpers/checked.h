#pragma once

// The result type shared by the helper classes' core operations.

#include <expected>
#include <string>

namespace tarnix::py::legacy {

/// The outcome of a helper operation: its value, or the text of the ValueError to raise.
template <class T>
using Checked = std::expected<T, std::string>;

}  // namespace tarnix::py::legacy
