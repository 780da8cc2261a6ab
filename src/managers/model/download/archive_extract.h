#pragma once
// Unpacks the downloaded ".tar.gz" of a folder model into "<F>.extracting" and moves the result
// to the model folder F. Entries that could write outside the folder (links, devices, absolute
// paths, "..") make the archive invalid.

#include <filesystem>
#include <string>

#include "managers/model/model_manager.h"
#include "utils/result.h"

namespace velto::models {

// Blocks while it works. Emits the extraction events; the archive is deleted after success and
// after an unpack failure.
Status extract_model_archive(ModelManager& manager, const std::string& model_id, const std::string& filename,
                             const std::filesystem::path& archive_path, const std::filesystem::path& model_dir);

// Puts the folder `source` at `target`. An existing target is moved aside and deleted only once
// the new folder is in place; when the move fails the old folder is put back.
Status replace_folder(const std::filesystem::path& source, const std::filesystem::path& target);

// Unpacks a gzip-compressed tar archive into `dest` (which must exist). Exposed for tests.
Status unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& dest);

}  // namespace velto::models
