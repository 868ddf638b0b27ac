// A small command-line option parser for the daemon's few options.
//
// A `FlagSet` holds text options and switches, each with a default and a
// usage text, and parses the arguments that follow the program's name: an
// option is its name after one dash or two; a value follows "=" or, for a
// text option without "=", is the next argument whatever it holds; a switch
// never takes the next argument. Scanning stops at the first argument that
// does not begin with a dash, at a lone "-", and at "--" (which is dropped).
// -h, -help, --h and --help ask for the usage listing. `Parse` writes
// nothing: it returns what the caller is to print on standard error and the
// exit status, so that the caller decides how the program ends.
//
// Thread safety: none; a FlagSet is used by one thread at start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::flags {

struct ParseResult {
  enum class Kind {
    kParsed,  // options set; `remaining` holds the arguments after the scan
    kHelp,    // help requested: print `output`, exit with `exit_status` (0)
    kError,   // a fault: print `output`, exit with `exit_status` (2)
  };
  Kind kind = Kind::kParsed;
  // The bytes for standard error: the usage listing, after the fault's line
  // for an error. Empty when parsed.
  std::string output;
  // The fault's message alone ("flag needs an argument: -config").
  std::string error;
  int exit_status = 0;
  std::vector<std::string> remaining;
};

class FlagSet {
 public:
  // `program` is the name shown in "Usage of <program>:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text option; `*target` is set to `def` now and to the value
  // given on the command line by Parse. `target` must outlive the FlagSet.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  // Declares a switch, in the same way.
  void BoolVar(bool* target, std::string name, bool def, std::string usage);

  // Parses the arguments after the program's name. An option given more than
  // once takes its last value.
  ParseResult Parse(std::span<const std::string_view> args);

  // The usage listing: "Usage of <program>:" and two lines per option in
  // ascending order of the names.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string def_text;         // the default as text ("" or "false" when not shown)
    std::string* text = nullptr;  // a text option's target
    bool* flag = nullptr;         // a switch's target
  };

  const Option* Find(std::string_view name) const;
  ParseResult Fail(std::string message) const;

  std::string program_;
  std::vector<Option> options_;
};

// Parses a switch's value: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool* value);

}  // namespace corvane::flags
