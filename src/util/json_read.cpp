/*
 * Decodes JSON text under a nesting limit. Every entry point ends in run, which puts a depth
 * counter between nlohmann's event decoder and a receiver: the library's value builder when a
 * value is wanted, or one that ignores the events when only the verdict matters. read covers the
 * builder case and turns a failure into an error result. The public functions differ in value
 * type, in whether text after the first value is refused, and in how they report failure.
 */
#include "util/json_read.hpp"

#include <nlohmann/json.hpp>

namespace util {
namespace {

// Counts the nesting while the events pass to `inner` (a value builder or
// nothing at all) and stops the decoder at the first container that opens
// one level too deep. nlohmann's decoder keeps its own nesting on the heap,
// so the refusal costs no stack and comes before anything is built deeper.
template <class J, class Inner>
struct DepthLimited {
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Inner& inner;
  int maxDepth;
  int depth = 0;
  bool tooDeep = false;

  bool open() {
    // The container being opened counts itself: with maxDepth 2, "[[1]]" reaches depth 2 and
    // passes, while the third bracket of "[[[1]]]" makes it 3 and is refused. Returning false
    // makes the decoder stop.
    if (++depth <= maxDepth) return true;
    tooDeep = true;
    return false;
  }

  bool null() { return inner.null(); }
  bool boolean(bool v) { return inner.boolean(v); }
  bool number_integer(number_integer_t v) { return inner.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner.number_float(v, s); }
  bool string(string_t& v) { return inner.string(v); }
  bool binary(binary_t& v) { return inner.binary(v); }
  // open() goes first, so a refused container never reaches the receiver.
  bool start_object(std::size_t n) { return open() && inner.start_object(n); }
  bool key(string_t& v) { return inner.key(v); }
  bool end_object() {
    --depth;
    return inner.end_object();
  }
  bool start_array(std::size_t n) { return open() && inner.start_array(n); }
  bool end_array() {
    --depth;
    return inner.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return inner.parse_error(pos, token, ex);
  }
};

// Accepts every event: the validity test builds nothing.
template <class J>
struct Nothing {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(typename J::number_integer_t) { return true; }
  bool number_unsigned(typename J::number_unsigned_t) { return true; }
  bool number_float(typename J::number_float_t, const typename J::string_t&) { return true; }
  bool string(typename J::string_t&) { return true; }
  bool binary(typename J::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(typename J::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

template <class J, class Inner>
Status run(std::string_view text, Inner& inner, int maxDepth, bool whole) {
  DepthLimited<J, Inner> sax{inner, maxDepth};
  bool ok = false;
  try {
    // With `whole` true, anything but white space after the value is an error; with false,
    // decoding ends at the close of the first value.
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, whole);
  } catch (const std::exception& e) { return fail(e.what()); }
  // Tested before `ok`, which a depth refusal leaves false as well; the other way round it would
  // be reported as a syntax error.
  if (sax.tooDeep) return fail(kJsonTooDeep);
  if (!ok) return fail("invalid JSON");
  return {};
}

template <class J>
Result<J> read(std::string_view text, int maxDepth, bool whole) {
  J result;
  // The false turns off the builder's own exceptions, so a syntax error comes back through run as
  // a false result.
  nlohmann::detail::json_sax_dom_parser<J> dom(result, false);
  if (auto st = run<J>(text, dom, maxDepth, whole); !st) return fail(st.error());
  if (result.is_discarded()) return fail("invalid JSON");
  return result;
}

}  // namespace

Result<json> jsonRead(std::string_view text, int maxDepth) { return read<json>(text, maxDepth, true); }

Result<ordered_json> jsonReadOrdered(std::string_view text, int maxDepth) {
  return read<ordered_json>(text, maxDepth, true);
}

json jsonParse(std::string_view text, int maxDepth) {
  auto r = read<json>(text, maxDepth, true);
  return r ? std::move(*r) : json(json::value_t::discarded);
}

ordered_json jsonParseOrdered(std::string_view text, int maxDepth) {
  auto r = read<ordered_json>(text, maxDepth, true);
  return r ? std::move(*r) : ordered_json(ordered_json::value_t::discarded);
}

// For `{"a":1} xyz` this yields the object, where jsonRead fails. An empty body is still an error,
// as it holds no first value.
Result<json> jsonDecodeFirst(std::string_view body, int maxDepth) { return read<json>(body, maxDepth, false); }

bool jsonValid(std::string_view text, int maxDepth) {
  Nothing<json> nothing;
  return run<json>(text, nothing, maxDepth, true).has_value();
}

}  // namespace util
