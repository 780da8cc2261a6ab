#include "clipboard/clipboard_backup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "clipboard/log_target.h"
#include "logging/log.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"

namespace velto::clipboard {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

Status write_clipboard_backup(const fs::path& path, const ClipboardSnapshot& snapshot) {
  nlohmann::json j = nlohmann::json::object();
  j["formats"] = nlohmann::json::array();
  for (const auto& item : snapshot.formats)
    j["formats"].push_back({{"format", item.format}, {"data", nlohmann::json::binary(bytes_of(item.data))}});
  if (snapshot.text) j["text"] = nlohmann::json::binary(bytes_of(*snapshot.text));
  const std::vector<std::uint8_t> encoded = nlohmann::json::to_cbor(j);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  return write_file_atomically(path, bytes).with_context("Cannot keep the clipboard");
}

Result<ClipboardSnapshot> read_clipboard_backup(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return errno_error(bytes.error(), path.string());
  try {
    const auto j = nlohmann::json::from_cbor(bytes.value());
    ClipboardSnapshot snapshot;
    for (const auto& item : j.at("formats")) {
      const auto& data = item.at("data").get_binary();
      snapshot.formats.push_back({item.at("format").get<std::string>(), std::string(data.begin(), data.end())});
    }
    if (j.contains("text")) {
      const auto& text = j.at("text").get_binary();
      snapshot.text = std::string(text.begin(), text.end());
    }
    return snapshot;
  } catch (const nlohmann::json::exception& e) {
    return make_error(ErrorCode::Corrupt, fmt::format("{} is not a kept clipboard: {}", path.string(), e.what()));
  }
}

void keep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot) {
  if (!ctx.clipboard_backup || snapshot.read_failed || snapshot.empty()) return;
  if (Status kept = write_clipboard_backup(*ctx.clipboard_backup, snapshot); !kept)
    log::warn(kTarget, "The clipboard is not kept on disk while the paste borrows it: {}", kept.error());
}

void forget_clipboard_backup(const DeliveryContext& ctx) {
  if (!ctx.clipboard_backup) return;
  std::error_code ec;
  fs::remove(*ctx.clipboard_backup, ec);
  if (ec) log::warn(kTarget, "Cannot remove {}: {}", ctx.clipboard_backup->string(), ec.message());
}

void restore_clipboard_left_behind(const DeliveryContext& ctx) {
  if (!ctx.clipboard_backup || !ctx.clipboard) return;
  const fs::path& path = *ctx.clipboard_backup;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto kept = read_clipboard_backup(path);
  if (!kept.ok()) {
    log::warn(kTarget, "Cannot put back the clipboard an earlier run had borrowed: {}", kept.error());
  } else if (auto now = ctx.clipboard->read_formats(ctx.snapshot_max_bytes); now.ok() && !now.value().empty()) {
    log::info(kTarget, "Not putting back the clipboard an earlier run had borrowed: it holds something newer");
  } else {
    restore_clipboard_snapshot(kept.value(), ctx);
    log::info(kTarget, "Put back the clipboard that an earlier run had borrowed for a paste and not returned");
  }
  fs::remove(path, ec);
  if (ec) log::warn(kTarget, "Cannot remove {}: {}", path.string(), ec.message());
}

}  // namespace velto::clipboard
