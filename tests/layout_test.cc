// The shape of the code: every include runs down the layers, base < patch < search < edit < cli,
// and the run configuration is a leaf that any layer may read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

// The layer of a file or header under src/: its folder, or the basics at the top of src/.
int layer(const std::string &relative) {
  static const std::map<std::string, int> order = {
      {"", 0}, {"patch", 1}, {"search", 2}, {"edit", 3}, {"cli", 4}};
  size_t slash = relative.find('/');
  auto it = order.find(slash == std::string::npos ? "" : relative.substr(0, slash));
  return it == order.end() ? -1 : it->second;
}

TEST(Layout, IncludesRunDownTheLayersOnly) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(SOURCE_DIR) / "src";
  const std::regex include("^#include \"([a-z/]+\\.h)\"");
  int files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::string from = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    files++;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include) || m[1] == "cli/config.h") continue;
      std::string to = m[1];
      EXPECT_LE(layer(to), layer(from)) << from << " includes " << to;
    }
  }
  EXPECT_GT(files, 20);
}

} // namespace
