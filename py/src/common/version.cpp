/*
 * Rewrites a prerelease tag such as "-rc.2" into the public package form and applies it to the
 * version compiled into this build. Only the labels alpha, beta and rc followed by one all-digit
 * number are rewritten.
 */
#include "py/src/common/version.h"

#ifndef TARNIX_PACKAGE_VERSION
#define TARNIX_PACKAGE_VERSION "0.0.0"
#endif

namespace tarnix::py {

std::string public_package_version(std::string_view version) {
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return std::string(version);
  const std::string_view base = version.substr(0, dash);
  const std::string_view pre = version.substr(dash + 1);
  const std::size_t dot = pre.find('.');
  if (dot == std::string_view::npos) return std::string(version);
  const std::string_view label = pre.substr(0, dot);
  const std::string_view number = pre.substr(dot + 1);
  // "1.0.0-beta.1.2" has a second dot in its number and "1.0.0-rc." an empty one, so both come
  // back unchanged.
  if (number.empty() || number.find('.') != std::string_view::npos) return std::string(version);
  for (char c : number) {
    if (c < '0' || c > '9') return std::string(version);
  }
  std::string_view mapped;
  if (label == "alpha") {
    mapped = "a";
  } else if (label == "beta") {
    mapped = "b";
  } else if (label == "rc") {
    mapped = "rc";
  } else {
    return std::string(version);
  }
  // "1.0.0-rc.2" becomes "1.0.0" + "rc" + "2" = "1.0.0rc2".
  std::string out(base);
  out += mapped;
  out += number;
  return out;
}

std::string native_public_version() { return public_package_version(TARNIX_PACKAGE_VERSION); }

}  // namespace tarnix::py
