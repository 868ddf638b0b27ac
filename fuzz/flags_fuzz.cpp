// Feeds arbitrary argument vectors to the option parser. The input's bytes
// are split at NUL into arguments. Checks that every outcome is one of the
// three kinds with its exit status and output, that a fault's message is one
// of the parser's own, and that the arguments left after a scan are a suffix
// of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t begin = 0;
  while (begin <= input.size() && args.size() < 64) {
    std::size_t end = input.find('\0', begin);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(begin, end - begin));
    begin = end + 1;
  }

  corvane::flags::FlagSet set("corvane-agent");
  std::string config;
  bool debug = false;
  set.StringVar(&config, "config", "/etc/corvane/config.json", "Path to configuration file");
  set.BoolVar(&debug, "debug", false, "Enable debug logging");
  const std::string usage = set.Usage();
  const corvane::flags::ParseResult r = set.Parse(args);

  using Kind = corvane::flags::ParseResult::Kind;
  switch (r.kind) {
    case Kind::kParsed: {
      Check(r.exit_status == 0 && r.output.empty());
      Check(r.remaining.size() <= args.size());
      const std::size_t skip = args.size() - r.remaining.size();
      for (std::size_t i = 0; i < r.remaining.size(); ++i) Check(r.remaining[i] == args[skip + i]);
      break;
    }
    case Kind::kHelp:
      Check(r.exit_status == 0 && r.output == usage);
      break;
    case Kind::kError:
      Check(r.exit_status == 2);
      Check(r.output == r.error + "\n" + usage);
      Check(StartsWith(r.error, "bad flag syntax: ") ||
            StartsWith(r.error, "flag provided but not defined: -") ||
            r.error == "flag needs an argument: -config" ||
            StartsWith(r.error, "invalid boolean value \""));
      break;
  }
  return 0;
}
