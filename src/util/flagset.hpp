#pragma once
// A command-line flag parser with the conventions operators know from
// scripts: a flag is written with one or two dashes, its value follows as
// the next word or after "="; a boolean takes no separate value ("-x",
// "-x=false"); parsing stops at the first word that is not a flag, or after
// "--". Durations are written like "30s", "1.5s" or "2m".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  bool* boolFlag(const std::string& name, bool def, const std::string& usage);
  std::string* stringFlag(const std::string& name, std::string def, const std::string& usage);
  int64_t* intFlag(const std::string& name, int64_t def, const std::string& usage);
  std::chrono::nanoseconds* durationFlag(const std::string& name, std::chrono::nanoseconds def,
                                         const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // Parses `args`. On Help or Error the usage text (and, on Error, the error
  // line before it) has been written to `diag`.
  Outcome parse(const std::vector<std::string>& args, std::string& diag);
  // As parse, but flags may also follow the positional words, as usage
  // lines show them ("screen s1 --tail 5"). Every word that looks like a
  // flag is one, before or after the positional words, so a flag the set
  // does not define is an error wherever it stands; free text that starts
  // with a dash (a regular expression "-x") follows "--", which ends the
  // flags. A lone "-" is a positional word.
  Outcome parseInterspersed(const std::vector<std::string>& args, std::string& diag);
  // The words left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // The index in the parsed words of the "--" that ended the flags, or -1.
  long terminator() const { return terminator_; }
  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { Bool, String, Int, Duration };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;
    bool* b = nullptr;
    std::string* s = nullptr;
    int64_t* i = nullptr;
    std::chrono::nanoseconds* d = nullptr;
  };
  Flag* find(const std::string& name);
  // The flag word args[i] (and its value) into its flag; advances i past
  // them. Ok, Help or Error as parse reports them.
  Outcome takeFlag(const std::vector<std::string>& args, size_t& i, std::string& diag);
  // The flag name of a word that looks like one, "" otherwise.
  static std::string flagName(const std::string& word);
  bool set(Flag& f, const std::string& value, std::string& err);

  std::string name_;
  std::vector<Flag> flags_;
  // Storage with stable addresses for the values handed out.
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> durations_;
  std::vector<std::string> rest_;
  long terminator_ = -1;
};

}  // namespace util
