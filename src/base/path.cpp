/*
 * Cleans paths by splitting on '/', stacking elements where ".." pops the last name, then
 * rejoining; dirPath cuts at the last slash and cleans the rest.
 */
#include "base/path.hpp"

#include <vector>

namespace tesk {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path that cannot be removed.
  size_t fixed = 0;
  size_t i = 0;
  while (i < p.size()) {
    const size_t end = p.find('/', i);
    const std::string_view elem = p.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? p.size() : end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only names after the fixed ".." prefix can be popped: "../a/../.." becomes "../..".
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixed;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string dirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" instead of an empty string, which would clean to ".".
  return cleanPath(p.substr(0, slash + 1));
}

}  // namespace tesk
