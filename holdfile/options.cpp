#include "holdfile/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace holdfile {
namespace {

struct KnownOption {
  const char* long_name;
  char short_name;
  bool takes_value;
};

constexpr KnownOption known_options[] = {
    {"wait", 'w', true},    {"conflict-exit-code", 'E', true},
    {"quiet", 'q', false},  {"ready-fd", 0, true},
    {"help", 'h', false},   {"version", 'V', false},
    {"no-guard", 0, false}, {"verbose", 'v', false},
};

bool parse_int(const std::string& text, long low, long high, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool parse_seconds(const std::string& text, double& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(value) && value >= 0;
}

// Applies one option; returns an error text or "".
std::string apply(const KnownOption& spec, const std::string& value, Options& options) {
  const std::string name = spec.long_name;
  if (name == "wait") {
    double seconds = 0;
    if (!parse_seconds(value, seconds)) return "invalid number of seconds: '" + value + "'";
    options.wait_seconds = seconds;
  } else if (name == "conflict-exit-code") {
    if (!parse_int(value, 0, 255, options.conflict_exit_code))
      return "invalid exit code: '" + value + "' (want 0 to 255)";
  } else if (name == "ready-fd") {
    if (!parse_int(value, 0, 1 << 20, options.ready_fd))
      return "invalid descriptor: '" + value + "'";
  } else if (name == "quiet") {
    options.quiet = true;
  } else if (name == "no-guard") {
    options.guard = false;
  } else if (name == "verbose") {
    options.verbose = true;
  } else if (name == "help") {
    options.help = true;
  } else if (name == "version") {
    options.version = true;
  }
  return "";
}

// A long option by its name or an unambiguous abbreviation of it.
const KnownOption* find_long(const std::string& name, std::string& error) {
  const KnownOption* found = nullptr;
  for (const KnownOption& spec : known_options) {
    const std::string full = spec.long_name;
    if (full == name) return &spec;
    if (full.compare(0, name.size(), name) == 0) {
      if (found != nullptr) {
        error = "option '--" + name + "' is ambiguous";
        return nullptr;
      }
      found = &spec;
    }
  }
  if (found == nullptr) error = "unrecognized option '--" + name + "'";
  return found;
}

const KnownOption* find_short(char name) {
  for (const KnownOption& spec : known_options) {
    if (spec.short_name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

ParseResult parse_options(const std::vector<std::string>& args) {
  ParseResult result;
  Options& options = result.options;
  std::string& error = result.error;
  std::size_t i = 1;
  for (; i < args.size() && error.empty(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (options.command.empty()) error = "no COMMAND after '--'";
      break;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const auto equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const KnownOption* spec = find_long(name, error);
      if (spec == nullptr) break;
      std::string value;
      if (equals != std::string::npos) {
        if (!spec->takes_value) {
          error = std::string("option '--") + spec->long_name + "' takes no value";
          break;
        }
        value = arg.substr(equals + 1);
      } else if (spec->takes_value) {
        if (i + 1 >= args.size()) {
          error = std::string("option '--") + spec->long_name + "' needs a value";
          break;
        }
        value = args[++i];
      }
      error = apply(*spec, value, options);
    } else if (arg.size() > 1 && arg[0] == '-') {
      for (std::size_t j = 1; j < arg.size() && error.empty(); ++j) {
        const KnownOption* spec = find_short(arg[j]);
        if (spec == nullptr) {
          error = std::string("invalid option -- '") + arg[j] + "'";
          break;
        }
        if (!spec->takes_value) {
          error = apply(*spec, "", options);
          continue;
        }
        std::string value = arg.substr(j + 1);
        if (value.empty()) {
          if (i + 1 >= args.size()) {
            error = std::string("option requires an argument -- '") + arg[j] + "'";
            break;
          }
          value = args[++i];
        }
        error = apply(*spec, value, options);
        break;  // the value took the rest of the word
      }
    } else {
      options.files.push_back(arg);
    }
  }
  if (error.empty() && !options.help && !options.version && options.files.empty())
    error = "no FILE given";
  return result;
}

std::string usage() {
  return "Usage: holdfile [options] FILE... [-- COMMAND [ARG...]]\n"
         "Hold every FILE so that no other application can open it, all or none.\n"
         "With a COMMAND, run it while the files are held and exit with its status.\n"
         "Without one, hold until standard input ends or a line is read, or until\n"
         "SIGINT, SIGTERM or SIGHUP.\n"
         "\n"
         "Options:\n"
         "  -w, --wait SECONDS            wait up to SECONDS (fractions allowed) for\n"
         "                                every FILE to be free, instead of failing at once\n"
         "  -E, --conflict-exit-code N    exit status when a FILE is in use (default 1)\n"
         "  -q, --quiet                   print no notice of what is held\n"
         "      --ready-fd N              once every FILE is held, write the line \"ready\"\n"
         "                                to descriptor N and close it\n"
         "      --no-guard                run the COMMAND without the guard that refuses\n"
         "                                its own opens, execs, renames, unlinks, links\n"
         "                                and truncates of a held FILE (Linux); needed\n"
         "                                for a COMMAND that runs setuid programs\n"
         "  -v, --verbose                 say on standard error who was refused a FILE\n"
         "  -h, --help                    show this help and exit\n"
         "  -V, --version                 show the version and exit\n"
         "\n"
         "Exit status:\n"
         "  the COMMAND's status; 128+N when it was ended by signal N\n"
         "  0    without a COMMAND, after letting go\n"
         "  1    a FILE is in use (or the -E status)\n"
         "  64   usage error\n"
         "  66   a FILE is missing, is not a regular file, or may not be read\n"
         "  71   the guard cannot be installed, or any other system failure\n"
         "  126  the COMMAND cannot be run\n"
         "  127  the COMMAND was not found\n";
}

}  // namespace holdfile
