/*
 * Checks that public_package_version maps alpha, beta and rc labels with one numeric suffix to
 * their short forms and passes every other version through unchanged.
 */
#include "py/src/common/version.h"

#include <gtest/gtest.h>

namespace tarnix::py {
namespace {

TEST(PublicPackageVersionTest, MapsPreReleaseLabels) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Only a single numeric part after the label is rewritten; a bare label, extra parts or trailing
  // dots stay as given.
  const Case cases[] = {
      {"1.0.0-alpha.0", "1.0.0a0"},   {"2.1.0-beta.12", "2.1.0b12"},     {"2.1.0-rc.1", "2.1.0rc1"},
      {"2.1.0", "2.1.0"},             {"2.1.0-dev.1", "2.1.0-dev.1"},   {"2.1.0-alpha", "2.1.0-alpha"},
      {"2.1.0-alpha.x", "2.1.0-alpha.x"}, {"2.1.0-alpha.1.2", "2.1.0-alpha.1.2"}, {"2.1.0-alpha.0.", "2.1.0-alpha.0."},
      {"2.1.0-alpha.", "2.1.0-alpha."},
  };
  for (const Case& c : cases) {
    // Tags any failure with the input being checked.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(public_package_version(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tarnix::py
