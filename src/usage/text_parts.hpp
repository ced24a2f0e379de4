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

// Appends to `out` what `write(part, text)` writes for part 0 to parts - 1,
// in that order; the parts after the first are written on threads of their
// own (or here, when no thread can be had) while this one writes the first.
// An exception of any part is thrown here once all are done.
template <class F>
void appendInParts(std::string& out, size_t parts, F write) {
  if (parts <= 1) {
    write(size_t(0), out);
    return;
  }
  std::vector<std::string> texts(parts);
  std::vector<std::exception_ptr> errors(parts);
  auto job = [&](size_t i) {
    try {
      write(i, texts[i]);
    } catch (...) { errors[i] = std::current_exception(); }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  for (size_t i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(job, i);
    } catch (const std::system_error&) { job(i); }
  }
  job(0);
  for (auto& t : helpers) t.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  size_t total = out.size();
  for (const auto& t : texts) total += t.size();
  out.reserve(total);
  for (const auto& t : texts) out += t;
}

}  // namespace usage
