#include "holdfile/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace holdfile {
namespace {

// The value getopt_long returns for the long options without a short form.
constexpr int ready_fd_option = 256;
constexpr int no_guard_option = 257;
constexpr int enforce_option = 258;

constexpr option long_options[] = {
    {"wait", required_argument, nullptr, 'w'},
    {"conflict-exit-code", required_argument, nullptr, 'E'},
    {"quiet", no_argument, nullptr, 'q'},
    {"ready-fd", required_argument, nullptr, ready_fd_option},
    {"no-guard", no_argument, nullptr, no_guard_option},
    {"enforce", no_argument, nullptr, enforce_option},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The leading '-' returns every FILE in order (as code 1) instead of moving
// the options ahead of them, so that nothing is carried past the "--" that
// ends the FILEs.
constexpr char short_options[] = "-w:E:qvhV";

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

// Applies the option that getopt_long returned; returns an error text or "".
std::string apply(int code, const std::string& value, Options& options) {
  switch (code) {
    case 'w': {
      double seconds = 0;
      if (!parse_seconds(value, seconds)) return "invalid number of seconds: '" + value + "'";
      options.wait_seconds = seconds;
      break;
    }
    case 'E':
      if (!parse_int(value, 0, 255, options.conflict_exit_code))
        return "invalid exit code: '" + value + "' (want 0 to 255)";
      break;
    case ready_fd_option:
      if (!parse_int(value, 0, 1 << 20, options.ready_fd))
        return "invalid descriptor: '" + value + "'";
      break;
    case 'q': options.quiet = true; break;
    case 'v': options.verbose = true; break;
    case no_guard_option: options.guard = false; break;
    case enforce_option: options.enforce = true; break;
    case 'h': options.help = true; break;
    case 'V': options.version = true; break;
    default: break;
  }
  return "";
}

const option* option_with_code(int code) {
  for (const option* known = long_options; known->name != nullptr; ++known) {
    if (known->val == code) return known;
  }
  return nullptr;
}

// A long option word that matched no option or several ("--ver=2").
std::string unknown_long(const std::string& word) {
  const std::string name = word.substr(2, word.find('=') - 2);
  std::string possibilities;
  int matches = 0;
  for (const option* known = long_options; known->name != nullptr; ++known) {
    if (std::strncmp(known->name, name.c_str(), name.size()) != 0) continue;
    possibilities += std::string(" '--") + known->name + "'";
    ++matches;
  }
  if (matches > 1) return "option '" + word + "' is ambiguous; possibilities:" + possibilities;
  return "unrecognized option '" + word + "'";
}

// Why getopt_long refused a word, in glibc's words, so that every platform
// says the same (MinGW-w64's getopt words its messages otherwise, and names
// the program by its path). Long options always take their whole word, so
// that word is the one before optind; a missing value can only be at the end.
std::string refusal(char* const* argv, int argc) {
  if (optopt == 0) return unknown_long(argv[optind - 1]);
  const option* known = option_with_code(optopt);
  const std::string short_name(1, static_cast<char>(optopt));
  if (known == nullptr) return "invalid option -- '" + short_name + "'";
  if (known->has_arg == no_argument)
    return std::string("option '--") + known->name + "' doesn't allow an argument";
  if (std::strncmp(argv[argc - 1], "--", 2) == 0)
    return std::string("option '--") + known->name + "' requires an argument";
  return "option requires an argument -- '" + short_name + "'";
}

}  // namespace

ParseResult parse_options(const std::vector<std::string>& args) {
  ParseResult result;
  Options& options = result.options;
  std::string& error = result.error;

  // getopt_long takes writable words; it does not reorder them here.
  std::vector<std::string> words = args;
  if (words.empty()) words.emplace_back();
  words[0] = "holdfile";
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  opterr = 0;  // refusals are worded below
  optind = 0;  // 0, not 1: a full reset of glibc's and MinGW-w64's state
  const char* last_value = nullptr;
  int code = 0;
  while (error.empty() &&
         (code = getopt_long(argc, argv.data(), short_options, long_options, nullptr)) != -1) {
    if (code == 1) {
      options.files.emplace_back(optarg);
    } else if (code == '?') {
      error = refusal(argv.data(), argc);
    } else {
      last_value = optarg;
      error = apply(code, optarg != nullptr ? optarg : "", options);
    }
  }
  // getopt_long stops after the "--" that ends the FILEs, or at the end; a
  // "--" that was an option's value (-w --) has been refused above.
  const auto stop = static_cast<std::size_t>(optind);
  if (error.empty() && stop > 1 && argv[stop - 1] != last_value && words[stop - 1] == "--") {
    options.command.assign(words.begin() + optind, words.end());
    if (options.command.empty()) error = "no COMMAND after '--'";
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
         "      --enforce                 fail (69) unless the system refuses every other\n"
         "                                process's open of every FILE, by holdfile's own\n"
         "                                mark or through the hold service; the COMMAND\n"
         "                                does not run\n"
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
         "  69   --enforce, and a FILE's hold is not enforced\n"
         "  71   the guard cannot be installed, or any other system failure\n"
         "  126  the COMMAND cannot be run\n"
         "  127  the COMMAND was not found\n";
}

}  // namespace holdfile
