/*
 * Joins a stored name to a folder only after checking that it names a single entry there.
 */
#include "utils/path_component.h"

#include "utils/utf8.h"

namespace velto {

bool is_plain_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A leading '/' would also make the join discard dir: "/data" / "/etc" is "/etc".
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> path_inside(const std::filesystem::path& dir, std::string_view name,
                                          std::string_view what) {
  if (is_plain_path_component(name)) return dir / std::string(name);
  std::string shown;
  // Replacing ill-formed bytes first leaves this loop only ASCII controls to mask.
  for (char c : utf8_lossy(name)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return make_error(ErrorCode::InvalidArgument,
                    std::string(what) + " \"" + shown + "\" would leave " + utf8_lossy(dir.string()));
}

}  // namespace velto
