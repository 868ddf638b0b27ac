#include "base/signals.hpp"

#include <signal.h>

#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// The table gives, in lower case, what the C library's strsignal() says for
// every number (this test runs on one thread, where strsignal is safe).
TEST(SignalsTest, TextMatchesTheCLibraryForEveryNumber) {
  for (int sig = -1; sig <= SIGRTMAX + 2; ++sig) {
    SCOPED_TRACE(sig);
    std::string want = ::strsignal(sig);
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(SignalText(sig), want);
  }
}

TEST(SignalsTest, DescriptionKeepsCapitalsAndIsEmptyOutsideTheStandardSignals) {
  struct Case {
    int sig;
    std::string_view want;
  };
  const Case cases[] = {
      {SIGINT, "interrupt"},
      {SIGTERM, "terminated"},
      {SIGKILL, "killed"},
      {SIGURG, "urgent I/O condition"},
      {SIGSYS, "bad system call"},
      {0, ""},
      {32, ""},
      {SIGRTMIN, ""},
      {-3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SignalDescription(c.sig), c.want) << c.sig;
}

}  // namespace
}  // namespace corvane::base
