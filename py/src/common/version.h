#pragma once

#include <string>
#include <string_view>

namespace tarnix::py {

/// The public form of a package version: "1.0.0-alpha.0" becomes "1.0.0a0", "-beta.N"
/// becomes "bN", "-rc.N" becomes "rcN"; anything else is returned unchanged.
[[nodiscard]] std::string public_package_version(std::string_view version);

/// The public version of this build.
[[nodiscard]] std::string native_public_version();

inline constexpr const char* BOUNDARY_NAME = "tarnix-py";

}  // namespace tarnix::py
