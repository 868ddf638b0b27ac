/*
 * Feeds command lines to a FlagSet and checks both the result that Parse returns and the values it
 * leaves in the variables bound to the options. One test is a table: a row gives the arguments and
 * the outcome, and the loop builds a new set and new variables for it, so nothing carries over
 * between rows. The other test declares options and reads the usage text without parsing.
 * StringVar and BoolVar take pointers to locals, so those locals must outlive the calls that write
 * to them.
 */
#include "flags/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::flags {
namespace {

// Help and faults both end with this text, so it must agree with the two declarations in
// CommandLines: program name, defaults and descriptions. -debug shows no default because its
// default is off.
const std::string kUsage =
    "Usage of ./corvane-agent:\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"/etc/corvane/config.json\")\n"
    "  -debug\n"
    "    \tEnable debug logging\n";

using Kind = ParseResult::Kind;

// The defaults of the last three members equal those of the declared options, so a row that stops
// at error expects the standard path, debug off and nothing remaining. Those three are compared
// for kParsed rows only.
struct Case {
  std::vector<std::string_view> args;
  Kind kind;
  std::string error;  // the fault's line, when kind is kError
  std::string config = "/etc/corvane/config.json";
  bool debug = false;
  std::vector<std::string> remaining = {};
};

TEST(FlagsTest, CommandLines) {
  // -config takes the next argument whatever it looks like: {"-config", "-debug"} stores "-debug"
  // as the path and leaves debug off. A syntax fault quotes the argument as typed, while the other
  // faults name the option with one dash, so "--verbose=3" is reported as "-verbose".
  const Case cases[] = {
      // Defaults.
      {{}, Kind::kParsed, ""},
      // One dash or two; "=" values; next-argument values.
      {{"-debug"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"--debug"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-config", "/srv/a.json"}, Kind::kParsed, "", "/srv/a.json"},
      {{"--config=/srv/a.json"}, Kind::kParsed, "", "/srv/a.json"},
      {{"-config=a=b"}, Kind::kParsed, "", "a=b"},
      {{"-config="}, Kind::kParsed, "", ""},
      {{"-config", "-debug"}, Kind::kParsed, "", "-debug"},
      {{"-config", ""}, Kind::kParsed, "", ""},
      {{"-config", "a", "-config=b"}, Kind::kParsed, "", "b"},
      // Switch values.
      {{"-debug=1"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=t"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=T"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=TRUE"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=true"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=True"}, Kind::kParsed, "", "/etc/corvane/config.json", true},
      {{"-debug=0"}, Kind::kParsed, ""},
      {{"-debug=f"}, Kind::kParsed, ""},
      {{"-debug=F"}, Kind::kParsed, ""},
      {{"-debug=FALSE"}, Kind::kParsed, ""},
      {{"-debug=false"}, Kind::kParsed, ""},
      {{"-debug=False"}, Kind::kParsed, ""},
      {{"-debug", "-debug=false"}, Kind::kParsed, "", "/etc/corvane/config.json", false},
      // A switch never takes the next argument: "false" stops the scan.
      {{"-debug", "false"}, Kind::kParsed, "", "/etc/corvane/config.json", true, {"false"}},
      // Where the scan stops.
      {{"run", "-debug"}, Kind::kParsed, "", "/etc/corvane/config.json", false, {"run", "-debug"}},
      {{"-", "-debug"}, Kind::kParsed, "", "/etc/corvane/config.json", false, {"-", "-debug"}},
      {{"--", "-debug"}, Kind::kParsed, "", "/etc/corvane/config.json", false, {"-debug"}},
      {{"-debug", "--", "-x"}, Kind::kParsed, "", "/etc/corvane/config.json", true, {"-x"}},
      {{"-config", "--"}, Kind::kParsed, "", "--"},
      // Help, with or without a value.
      {{"-h"}, Kind::kHelp, ""},
      {{"--h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-help=no"}, Kind::kHelp, ""},
      {{"-h="}, Kind::kHelp, ""},
      {{"-debug", "-h", "-bogus"}, Kind::kHelp, ""},
      {{"run", "-h"}, Kind::kParsed, "", "/etc/corvane/config.json", false, {"run", "-h"}},
      // Faults.
      {{"---x"}, Kind::kError, "bad flag syntax: ---x"},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x"},
      {{"---"}, Kind::kError, "bad flag syntax: ---"},
      {{"-verbose"}, Kind::kError, "flag provided but not defined: -verbose"},
      {{"--verbose=3"}, Kind::kError, "flag provided but not defined: -verbose"},
      {{"-Debug"}, Kind::kError, "flag provided but not defined: -Debug"},
      {{"-HELP"}, Kind::kError, "flag provided but not defined: -HELP"},
      {{"-config"}, Kind::kError, "flag needs an argument: -config"},
      {{"--config"}, Kind::kError, "flag needs an argument: -config"},
      {{"-debug=yes"}, Kind::kError, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, Kind::kError, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=tRuE"}, Kind::kError, "invalid boolean value \"tRuE\" for -debug: parse error"},
      {{"-debug=a\tb\xff"},
       Kind::kError,
       "invalid boolean value \"a\\tb\\xff\" for -debug: parse error"},
      {{"-config", "/x", "-nope"}, Kind::kError, "flag provided but not defined: -nope"},
  };

  for (const Case& c : cases) {
    std::string trace;
    // The brackets keep an empty argument visible: {"-config", ""} is traced as "[-config] [] ".
    for (auto a : c.args) trace.append("[").append(a).append("] ");
    SCOPED_TRACE(trace);

    FlagSet set("./corvane-agent");
    std::string config;
    // Starts as the opposite of the declared default. A row without -debug expects false, which
    // holds only if BoolVar or Parse really stores the default.
    bool debug = true;
    set.StringVar(&config, "config", "/etc/corvane/config.json", "Path to configuration file");
    set.BoolVar(&debug, "debug", false, "Enable debug logging");
    const ParseResult r = set.Parse(c.args);

    EXPECT_EQ(r.kind, c.kind);
    switch (c.kind) {
      case Kind::kParsed:
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(config, c.config);
        EXPECT_EQ(debug, c.debug);
        EXPECT_EQ(r.remaining, c.remaining);
        break;
      case Kind::kHelp:
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, kUsage);
        break;
      case Kind::kError:
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.error, c.error);
        // The output of a fault is its line, a line feed and the usage text, while r.error holds
        // the line alone without the line feed.
        EXPECT_EQ(r.output, c.error + "\n" + kUsage);
        break;
    }
  }
}

TEST(FlagsTest, UsageListing) {
  // Options are listed by name whatever the order of declaration; defaults
  // that are empty or off are not shown.
  FlagSet set("prog");
  std::string s1;
  std::string s2;
  bool b1 = false;
  bool b2 = false;
  set.BoolVar(&b1, "v", true, "Verbose");
  set.StringVar(&s1, "name", "", "A name\non two lines");
  set.BoolVar(&b2, "all", false, "Everything");
  set.StringVar(&s2, "b", "x\"y", "B");
  // A switch with a one-letter name has its description on the same line after a tab, as -v does;
  // -b is as short but has a value word, so its description goes below. A line feed inside a
  // description is followed by the same indent, and a text default is quoted with its own quotes
  // escaped.
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -all\n    \tEverything\n"
            "  -b string\n    \tB (default \"x\\\"y\")\n"
            "  -name string\n    \tA name\n    \ton two lines\n"
            "  -v\tVerbose (default true)\n");
  // Nothing has been parsed here and b1 began as false, so the true can only come from BoolVar.
  EXPECT_TRUE(b1) << "the default is set at declaration";
}

}  // namespace
}  // namespace corvane::flags
