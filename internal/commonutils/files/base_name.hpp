#pragma once
// The last component of a path as the local user and the viewers see it.

#include <string>
#include <string_view>

namespace rc::commonutils::files {

// "a/b/c" and "a/b/c/" both give "c"; "/" gives ""; a name without a slash is itself.
inline std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

}  // namespace rc::commonutils::files
