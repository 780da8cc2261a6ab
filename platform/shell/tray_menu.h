#pragma once
// The tray icon's menu as plain data (items, check items, submenus, separators with their ids,
// texts, enabled flags and accelerators), built by the application and installed by the shell,
// and the tray's decoded icon images.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto::shell {

struct MenuEntry {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;     // check items
  std::string accelerator;  // "Ctrl+Q", "Ctrl+,"; empty: none
  std::vector<MenuEntry> children;  // submenus

  static MenuEntry item(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuEntry check(std::string id, std::string text, bool checked);
  static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children);
  static MenuEntry separator();
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct TrayMenu {
  std::vector<MenuEntry> entries;

  // Inserts at a position from 0 to the number of entries; beyond that is an error.
  Status insert(size_t position, MenuEntry entry);
  // Removes the top-level entry with this id; false when there is none.
  bool remove(const std::string& id);
  // The text of the entry with this id, searched in submenus too.
  std::optional<std::string> text_of(const std::string& id) const;
  // One line per entry, submenu entries indented by two spaces: "id 'text'" with
  // " disabled", " checked", " [Ctrl+Q]" as they apply, "---" for a separator.
  std::string outline() const;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// An icon decoded to RGBA pixels; `path` is the file it came from, which tray hosts that take
// icons by file are given.
struct TrayImage {
  std::filesystem::path path;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Reads and decodes a PNG file.
Result<TrayImage> load_png_image(const std::filesystem::path& path);

}  // namespace velto::shell
