// Readable device names from phone model codes.
#include <gtest/gtest.h>

#include "identity/devicename.hpp"

namespace {

// Feeds each raw label to both functions and expects the display form to be the human name plus
// the trimmed label in parentheses, or the trimmed label alone when it lacks the "SM-" prefix.
// Prefix matching ignores case, but the output keeps the label's own case.
TEST(DeviceDisplayName, Table) {
  struct Case {
    const char* label;
    const char* human;
    const char* display;
  };
  const Case cases[] = {
      {"SM-S928B", "Galaxy S24 Ultra", "Galaxy S24 Ultra (SM-S928B)"},
      {"  sm-s928b ", "Galaxy S24 Ultra", "Galaxy S24 Ultra (sm-s928b)"},
      {"SM-X716N", "Galaxy Tab S9", "Galaxy Tab S9 (SM-X716N)"},
      {"SM-F731U", "Galaxy Z Flip5", "Galaxy Z Flip5 (SM-F731U)"},
      {"SM-A546E", "Samsung SM-A546E", "Samsung SM-A546E (SM-A546E)"},
      {"sm-", "Samsung sm-", "Samsung sm- (sm-)"},
      {"SM", "SM", "SM"},
      {"my-desktop", "my-desktop", "my-desktop"},
      {" manual ", "manual", "manual"},
      {"   ", "", ""},
      {"", "", ""},
  };
  // The quotes in the failure message keep blank labels visible.
  for (const auto& c : cases) {
    EXPECT_EQ(identity::humanDeviceName(c.label), c.human) << '"' << c.label << '"';
    EXPECT_EQ(identity::deviceDisplayName(c.label), c.display) << '"' << c.label << '"';
  }
}

}  // namespace
