#pragma once
// A store file written for a test in the store's own form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fabric/fabric_codec.hpp"
#include "fabric/fabric_store.hpp"
#include "util/files.hpp"

namespace fabric_test {

// Writes the store file at `path` holding `tasks` as they stand: a file an
// earlier run left, whatever rules its tasks were made under.
inline void writeStoreWithTasks(const std::string& path, const std::vector<fabric::fabricTask>& tasks) {
  fabric::fabricStoreTexts texts;
  for (const auto& t : tasks) texts.tasks.push_back(fabric::draftTask(t).rec);
  ASSERT_TRUE(util::writeFileAtomic(path, fabric::storeText(texts)));
}

}  // namespace fabric_test
