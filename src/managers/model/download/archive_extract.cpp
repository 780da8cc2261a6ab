/*
 * Unpacks a gzip-compressed tar into a temporary folder and renames the finished result into
 * place, so the model folder is not filled entry by entry. The model id stays registered as
 * extracting while this runs, which keeps the status refresh from treating the temporary folder as
 * a leftover. An unpack error deletes the archive and emits a failure event; errors in the steps
 * around it leave the archive and only return a message.
 */
#include "managers/model/download/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "logging/log.h"
#include "managers/model/download/download_events.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A relative path whose every component is a plain name.
bool safe_relative(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  fs::path p(name);
  // Whole components are compared, so "a..b" passes, and so does "./pack/model.onnx".
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s == "..") return false;
  }
  return true;
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Each way out of extract_model_archive has to pass through here, or the model would count as
// extracting from then on.
void leave_extracting(ModelManager& manager, const std::string& id) {
  std::lock_guard lock(manager.extracting_models()->mu);
  manager.extracting_models()->ids.erase(id);
}

Status on_extraction_failed(ModelManager& manager, const std::string& error, const fs::path& temp,
                            const fs::path& archive_path, const std::string& model_id) {
  std::string message = "Failed to extract archive: " + error;
  remove_all_quietly(temp);
  std::error_code ec;
  fs::remove(archive_path, ec);
  leave_extracting(manager, model_id);
  emit_model_error(manager.emitter(), "model-extraction-failed", model_id, message);
  return make_error(message);
}

}  // namespace

Status replace_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::path aside;
  // symlink_status does not follow links, so even a dangling link at the target is moved aside.
  if (fs::exists(fs::symlink_status(target, ec))) {
    aside = target;
    aside += ".replaced";
    // Clears what an earlier run may have left, since a folder cannot be renamed onto a non-empty
    // one.
    remove_all_quietly(aside);
    fs::rename(target, aside, ec);
    if (ec) return make_error(ec.message());
  }
  // rename does not copy between file systems, so source and target must share one.
  fs::rename(source, target, ec);
  if (ec) {
    // A separate error code keeps a failed restore from overwriting the original cause, which is
    // the one returned.
    std::error_code restore_ec;
    if (!aside.empty()) fs::rename(aside, target, restore_ec);
    return make_error(ec.message());
  }
  if (!aside.empty()) remove_all_quietly(aside);
  return Status::success();
}

// Stops at the first bad entry and leaves the entries already written in dest; cleaning up is the
// caller's job.
Status unpack_tar_gz(const fs::path& archive_path, const fs::path& dest) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK)
    return make_error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open archive");
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  // These flags back up the name checks below. The libarchive option against absolute paths cannot
  // be added, because targets are built from dest, which may be absolute.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return make_error(archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    const mode_t type = archive_entry_filetype(entry);
    // Links are tested apart from the type because a tar hard link can carry the type of a regular
    // file.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return make_error("archive entry '" + name + "' is a link");
    if (type != AE_IFREG && type != AE_IFDIR) return make_error("archive entry '" + name + "' is not a file or folder");
    // Must precede the join below: with an absolute right-hand side, operator/ would discard dest.
    if (!safe_relative(name)) return make_error("archive entry '" + name + "' points outside the model folder");
    const std::string target = (dest / name).string();
    // After this the entry is written under dest. Its mode is then masked: a file with 04777 gets
    // 0755, one with 0444 gets 0644, and a folder with 0555 gets 0755 so files can be created in
    // it.
    archive_entry_set_pathname(entry, target.c_str());
    // Owner-writable, never set-id, whatever the archive says.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return make_error(archive_error_string(out.get()));
    if (type == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t off;
      for (;;) {
        // Each block comes with its offset, so holes in sparse files keep their place.
        r = archive_read_data_block(in.get(), &buf, &size, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return make_error(archive_error_string(in.get()));
        // libarchive codes fall as severity grows, so "below ARCHIVE_WARN" means failed or fatal.
        if (archive_write_data_block(out.get(), buf, size, off) < ARCHIVE_WARN)
          return make_error(archive_error_string(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return make_error(archive_error_string(out.get()));
  }
  // Closing finishes deferred work such as folder attributes, so it can still fail.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return make_error(archive_error_string(out.get()));
  return Status::success();
}

Status extract_model_archive(ModelManager& manager, const std::string& model_id, const std::string& filename,
                             const fs::path& archive_path, const fs::path& model_dir) {
  {
    std::lock_guard lock(manager.extracting_models()->mu);
    manager.extracting_models()->ids.insert(model_id);
  }
  emit_model_event(manager.emitter(), "model-extraction-started", model_id);
  log::info(kLogTarget, "Extracting archive for directory-based model: {}", model_id);
  const fs::path temp = manager.models_dir() / (filename + ".extracting");
  // Leaves the temporary folder behind; with the id unregistered, the next update_download_status
  // removes it for a folder model with this filename.
  auto fail = [&](const std::string& message) -> Status {
    leave_extracting(manager, model_id);
    return make_error(message);
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(temp, ec))) remove_all_quietly(temp);
  fs::create_directories(temp, ec);
  if (ec) return fail(ec.message());
  // Checked before unpacking so that an unreadable archive takes the fail path and is kept; an
  // open error inside unpack_tar_gz would get it deleted.
  if (::access(archive_path.c_str(), R_OK) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (Status s = unpack_tar_gz(archive_path, temp); !s.ok())
    return on_extraction_failed(manager, s.error(), temp, archive_path, model_id);

  std::vector<fs::path> folders;
  fs::directory_iterator it(temp, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    if (it->is_directory(st) && !it->is_symlink(st)) folders.push_back(it->path());
  }
  // A single top folder becomes the model folder and loose files beside it are discarded: "pack/"
  // plus "README" keeps only the content of pack. With no folder or several, the whole temporary
  // folder is used.
  if (folders.size() == 1) {
    if (Status s = replace_folder(folders[0], model_dir); !s.ok()) return fail(s.error());
    remove_all_quietly(temp);
  } else {
    if (Status s = replace_folder(temp, model_dir); !s.ok()) return fail(s.error());
  }
  log::info(kLogTarget, "Successfully extracted archive for model: {}", model_id);
  leave_extracting(manager, model_id);
  emit_model_event(manager.emitter(), "model-extraction-completed", model_id);
  fs::remove(archive_path, ec);
  return Status::success();
}

}  // namespace velto::models
