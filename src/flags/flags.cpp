/*
 * Turns command-line arguments into values written straight into variables the caller owns.
 * Registration stores the default in the target and keeps its pointer, so options must be
 * registered before Parse and targets must outlive it. Parse walks the arguments left to right,
 * looks each name up in the registered options, and ends with the leftover arguments, the help
 * text or an error. Options handled before an error keep their new values.
 */
#include "flags/flags.hpp"

#include <algorithm>
#include <utility>

#include "unicode/quote.hpp"

namespace corvane::flags {

// Leaves *value untouched when the text matches no accepted spelling, so a rejected switch keeps
// its earlier value.
bool ParseBool(std::string_view text, bool* value) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    *value = false;
    return true;
  }
  return false;
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  options_.push_back(Option{std::move(name), std::move(usage), std::move(def), target, nullptr});
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  options_.push_back(
      Option{std::move(name), std::move(usage), def ? "true" : "false", nullptr, target});
}

// The first match wins if a name is registered twice. The pointer refers into options_, so a later
// registration may invalidate it.
const FlagSet::Option* FlagSet::Find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParseResult FlagSet::Fail(std::string message) const {
  ParseResult r;
  r.kind = ParseResult::Kind::kError;
  // The message is copied here before the next line moves it away.
  r.output = message + "\n" + Usage();
  r.error = std::move(message);
  r.exit_status = 2;
  return r;
}

ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x"; a bare "--" has already left the loop.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    ++i;

    bool has_value = false;
    std::string_view value;
    // Splits at the first '=' only: "--a=b=c" gives name "a" and value "b=c". "--a=" counts as
    // having a value, the empty string, which a text option accepts and a switch rejects.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* option = Find(name);
    if (option == nullptr) {
      // Checked only after the lookup fails, so a registered "help" or "h" takes precedence.
      if (name == "help" || name == "h") {
        ParseResult r;
        r.kind = ParseResult::Kind::kHelp;
        r.output = Usage();
        r.exit_status = 0;
        return r;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }

    if (option->flag != nullptr) {
      // A switch never takes the next argument.
      if (!has_value) {
        *option->flag = true;
      } else if (!ParseBool(value, option->flag)) {
        return Fail("invalid boolean value " + unicode::Quote(value) + " for -" +
                    std::string(name) + ": parse error");
      }
    } else {
      if (!has_value) {
        if (i == args.size()) return Fail("flag needs an argument: -" + std::string(name));
        // The next argument is taken as it stands, even if it starts with '-'.
        value = args[i++];
      }
      *option->text = std::string(value);
    }
  }

  ParseResult r;
  r.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  // Sorts pointers, so options_ keeps its registration order.
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    // "  -v" is 4 characters and gets a tab; longer entries put their usage on a new line.
    std::string entry = "  -" + o->name;
    if (o->text != nullptr) entry += " string";
    // A one-letter switch keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o->usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    // Empty text and false defaults are not printed.
    if (o->text != nullptr && !o->def_text.empty()) {
      entry += " (default " + unicode::Quote(o->def_text) + ")";
    } else if (o->flag != nullptr && o->def_text != "false") {
      entry += " (default " + o->def_text + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace corvane::flags
