/*
 * Finds a file in the Hugging Face cache without any network access. hf_cache_file_path goes
 * through the roots from hf_cache_roots, turns the revision into a commit with read_ref_commit and
 * looks for the file in that commit's snapshot folder. Nothing is kept between calls, so changes
 * to the environment or the cache show at the next lookup.
 */
#include "managers/model/hf_cache.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib/portable.h"
#include "logging/log.h"
#include "managers/model/model_manager.h"
#include "utils/path_component.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

fs::path home_dir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

fs::path root_for(const std::optional<std::string>& hf_home) {
  if (hf_home) return fs::path(*hf_home) / "hub";
  return home_dir() / ".cache" / "huggingface" / "hub";
}

std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<fs::path> hf_cache_roots() {
  std::vector<fs::path> roots{root_for(env("HF_HOME"))};
  if (portable::portable_data_dir()) {
    fs::path user = root_for(portable::startup_hf_home());
    // Compared by spelling alone, without touching the disk: "/a/./hub" equals "/a/hub", but a
    // symlink to the same folder counts as another root.
    if (user.lexically_normal() != roots[0].lexically_normal()) roots.push_back(user);
  }
  return roots;
}

// For example, "org/model" becomes "models--org--model".
std::string hf_repo_folder_name(const std::string& repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> read_ref_commit(const fs::path& ref_file) {
  std::ifstream in(ref_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  // A blank ref gives an empty string, not nullopt; callers must test for both, as an empty commit
  // would name the snapshots folder itself.
  if (b == std::string::npos) return std::string();
  std::string commit = text.substr(b, text.find_last_not_of(ws) - b + 1);
  // The cache is written by other programs: a commit that is not one folder of "snapshots"
  // would lead a lookup, and a deletion, to files outside it.
  if (auto snapshot = path_inside(ref_file.parent_path().parent_path() / "snapshots", commit, "the commit of the ref");
      !snapshot) {
    log::warn(kLogTarget, "Ignoring the Hugging Face cache ref {}: {}", ref_file.string(), snapshot.error());
    return std::nullopt;
  }
  return commit;
}

std::optional<fs::path> hf_cache_file_path(const std::string& repo_id, const std::string& revision,
                                           const std::string& filename) {
  auto roots = hf_cache_roots();
  auto search = [&](const std::string& rev) -> std::optional<fs::path> {
    for (const auto& root : roots) {
      fs::path repo = root / hf_repo_folder_name(repo_id);
      auto commit = read_ref_commit(repo / "refs" / rev);
      if (!commit || commit->empty()) continue;
      fs::path file = repo / "snapshots" / *commit / filename;
      std::error_code ec;
      // Follows symlinks, so a link whose target is gone counts as absent. The error code keeps a
      // failed lookup from throwing.
      if (fs::exists(fs::status(file, ec))) return file;
    }
    return std::nullopt;
  };
  // The requested revision is tried in every root before "main" is tried in any, so a match in the
  // second root wins over "main" in the first.
  if (auto p = search(revision)) return p;
  if (revision != "main") return search("main");
  return std::nullopt;
}

}  // namespace velto::models
