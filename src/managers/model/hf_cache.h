#pragma once
// Where the Hugging Face hub client keeps its files, and how one file is found there.
//
// Layout under a cache root: "models--<owner>--<name>/refs/<revision>" holds a commit;
// "models--<owner>--<name>/snapshots/<commit>/<file>" is the file at that commit.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::models {

// "<HF_HOME>/hub" (else "~/.cache/huggingface/hub"); in portable mode also the user's ordinary
// root, from the HF_HOME the process was launched with, when it differs.
std::vector<std::filesystem::path> hf_cache_roots();

// "models--" + repo id with "/" written as "--".
std::string hf_repo_folder_name(const std::string& repo_id);

// The commit a ref file names: its text without surrounding white space; none when unreadable
// or when it names no single folder of the repository's "snapshots" ("../..", "a/b": logged).
std::optional<std::string> read_ref_commit(const std::filesystem::path& ref_file);

// The cached file of repo@revision, trying "main" when the revision has none; none when absent.
std::optional<std::filesystem::path> hf_cache_file_path(const std::string& repo_id, const std::string& revision,
                                                        const std::string& filename);

}  // namespace velto::models
