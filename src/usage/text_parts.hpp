#pragma once
// Long texts written in parts on several threads and joined in order: the
// saves at the end of a first rebuild (records, claims, the document) wait
// on their longest writer, while the scan's threads stand idle.
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace usage {

// Runs `job(part)` for part 0 to parts - 1, the parts after the first on
// threads of their own while this one runs the first; a part no thread can
// be had for runs here after it, in order, so a part may wait for the ones
// before it. An exception of any part is thrown here once all are done.
template <class F>
void runInParts(size_t parts, F job) {
  if (parts <= 1) {
    job(size_t(0));
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto guarded = [&](size_t i) {
    try {
      job(i);
    } catch (...) { errors[i] = std::current_exception(); }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  size_t here = parts;  // the first part left to this thread
  for (size_t i = 1; i < parts && here == parts; ++i) {
    try {
      helpers.emplace_back(guarded, i);
    } catch (const std::system_error&) { here = i; }
  }
  guarded(0);
  for (size_t i = here; i < parts; ++i) guarded(i);
  for (auto& t : helpers) t.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Appends to `out` what `write(part, text)` writes for part 0 to parts - 1,
// in that order, the parts written as runInParts runs them.
template <class F>
void appendInParts(std::string& out, size_t parts, F write) {
  if (parts <= 1) {
    write(size_t(0), out);
    return;
  }
  std::vector<std::string> texts(parts);
  runInParts(parts, [&](size_t i) { write(i, texts[i]); });
  size_t total = out.size();
  for (const auto& t : texts) total += t.size();
  out.reserve(total);
  for (const auto& t : texts) out += t;
}

}  // namespace usage
