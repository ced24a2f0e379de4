/*
 * Registers typed flags, parses command words into them and renders the usage text. Each
 * registration puts the default in its own heap cell and returns a pointer to it; parsing later
 * writes through the same pointer, so callers read results from the pointers they got. Both parse
 * methods decide which words are flags and hand those to takeFlag, which finds the flag, converts
 * its value with set and moves the index on. Register the flags before parsing, since an unknown
 * name is an error. The pointers are valid only while the FlagSet lives.
 */
#include "util/flagset.hpp"

#include <algorithm>

#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace util {

bool* FlagSet::boolFlag(const std::string& name, bool def, const std::string& usage) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f{name, Kind::Bool, usage, def ? "true" : "false"};
  f.b = bools_.back().get();
  // Stores a copy of the Flag, but its pointer leads to the heap cell, so growth of either vector
  // doesn't move the value.
  flags_.push_back(f);
  return f.b;
}

std::string* FlagSet::stringFlag(const std::string& name, std::string def, const std::string& usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  Flag f{name, Kind::String, usage, def};
  f.s = strings_.back().get();
  flags_.push_back(f);
  return f.s;
}

int64_t* FlagSet::intFlag(const std::string& name, int64_t def, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Flag f{name, Kind::Int, usage, std::to_string(def)};
  f.i = ints_.back().get();
  flags_.push_back(f);
  return f.i;
}

std::chrono::nanoseconds* FlagSet::durationFlag(const std::string& name, std::chrono::nanoseconds def,
                                                const std::string& usage) {
  durations_.push_back(std::make_unique<std::chrono::nanoseconds>(def));
  Flag f{name, Kind::Duration, usage, goDuration(def)};
  f.d = durations_.back().get();
  flags_.push_back(f);
  return f.d;
}

// With duplicate names the first one registered wins. The result points into flags_, so
// registering another flag can invalidate it.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Converts the text by the flag's kind and stores it. On failure it fills err and leaves the
// flag's earlier value untouched.
bool FlagSet::set(Flag& f, const std::string& value, std::string& err) {
  switch (f.kind) {
    case Kind::Bool: {
      static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (auto y : yes)
        if (value == y) return *f.b = true, true;
      for (auto n : no)
        if (value == n) return *f.b = false, true;
      err = "invalid boolean value " + goQuote(value) + " for -" + f.name + ": parse error";
      return false;
    }
    case Kind::String: *f.s = value; return true;
    case Kind::Int: {
      auto v = parseInt(value);
      if (!v) {
        err = "invalid value " + goQuote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *f.i = *v;
      return true;
    }
    case Kind::Duration: {
      auto v = parseGoDuration(value);
      if (!v) {
        err = "invalid value " + goQuote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *f.d = *v;
      return true;
    }
  }
  return false;
}

std::string FlagSet::flagName(const std::string& a) {
  if (a.size() < 2 || a[0] != '-') return "";
  size_t dashes = (a[1] == '-') ? 2 : 1;
  std::string body = a.substr(dashes);
  if (body.empty() || body[0] == '-' || body[0] == '=') return "";
  return body.substr(0, body.find('='));
}

// Callers must pass an index whose word has at least two characters and starts with a dash,
// because a[1] is read unchecked. i moves past the flag only on Ok.
FlagSet::Outcome FlagSet::takeFlag(const std::vector<std::string>& args, size_t& i, std::string& diag) {
  const std::string& a = args[i];
  size_t dashes = (a[1] == '-') ? 2 : 1;
  std::string body = a.substr(dashes);
  // Rejects words such as "---x", "-=5" or "--=5", which have no usable name.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    diag = "bad flag syntax: " + a + "\n" + usage();
    return Outcome::Error;
  }
  std::string name = body, value;
  bool hasValue = false;
  // Splits at the first "=", so "-x=a=b" gives the name "x" and the value "a=b". "-x=" passes an
  // explicit empty value, which hasValue tells apart from none.
  if (auto eq = body.find('='); eq != std::string::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
    hasValue = true;
  }
  Flag* f = find(name);
  if (!f) {
    // Checked only after the lookup fails, so a set may define its own "h" or "help".
    if (name == "help" || name == "h") {
      diag = usage();
      return Outcome::Help;
    }
    diag = "flag provided but not defined: -" + name + "\n" + usage();
    return Outcome::Error;
  }
  std::string err;
  // A boolean never takes the next word: in "-x false" the flag becomes true and "false" is left
  // for the caller's loop.
  if (f->kind == Kind::Bool) {
    if (!set(*f, hasValue ? value : "true", err)) {
      diag = err + "\n" + usage();
      return Outcome::Error;
    }
    ++i;
    return Outcome::Ok;
  }
  if (!hasValue) {
    if (i + 1 >= args.size()) {
      diag = "flag needs an argument: -" + name + "\n" + usage();
      return Outcome::Error;
    }
    // The next word is taken whatever it looks like, so "-n -5" gives n the value -5.
    value = args[++i];
  }
  if (!set(*f, value, err)) {
    diag = err + "\n" + usage();
    return Outcome::Error;
  }
  ++i;
  return Outcome::Ok;
}

// Stops at the first failing word. Flags set before it keep their new values, while rest() stays
// empty.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& diag) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {  // "--" ends the flags
      ++i;
      break;
    }
    if (auto o = takeFlag(args, i, diag); o != Outcome::Ok) return o;
  }
  rest_.assign(args.begin() + long(i), args.end());
  return Outcome::Ok;
}

FlagSet::Outcome FlagSet::parseInterspersed(const std::vector<std::string>& args, std::string& diag) {
  rest_.clear();
  terminator_ = -1;
  std::vector<std::string> positional;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      // For "s1 --tail 5 -- -x" the terminator is 3 and rest becomes "s1", "-x".
      terminator_ = long(i);
      positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      ++i;
      continue;
    }
    if (auto o = takeFlag(args, i, diag); o != Outcome::Ok) return o;
  }
  // Assigned only on success; after Help or Error rest_ is still empty.
  rest_ = std::move(positional);
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  // Sorts pointers, so flags_ keeps its registration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    if (f->kind == Kind::Duration) out += " duration";
    out += "\n    \t" + f->usage;
    // Defaults that amount to a zero value are left out of the text.
    bool zero = f->defText.empty() || f->defText == "false" || f->defText == "0" || f->defText == "0s";
    if (!zero)
      out += f->kind == Kind::String ? " (default " + goQuote(f->defText) + ")" : " (default " + f->defText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace util
