#pragma once
// Files carried inside the executable, generated from resources/<folder>/ by the build.
#include <optional>
#include <string_view>
#include <vector>

namespace agent {

struct EmbeddedFile {
  std::string_view path;  // relative to resources/<folder>/
  std::string_view content;
};

const std::vector<EmbeddedFile>& embedded_config();
const std::vector<EmbeddedFile>& embedded_db();

inline std::optional<std::string_view> findEmbedded(const std::vector<EmbeddedFile>& files,
                                                    std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) {
      return f.content;
    }
  }
  return std::nullopt;
}

}  // namespace agent
