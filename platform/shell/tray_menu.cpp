/*
 * Builds and edits the menu tree, looks entries up by id and writes the tree as text; separately,
 * it decodes an image file into packed RGBA pixels. Lookup and outline walk the whole tree through
 * recursive helpers, while insert and remove touch the top level only. Check and submenu entries
 * start from item(), so they begin enabled and without an accelerator.
 */
#include "platform/shell/tray_menu.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

namespace velto::shell {

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuEntry e;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool checked) {
  MenuEntry e = item(std::move(id), std::move(text));
  e.kind = Kind::Check;
  e.checked = checked;
  return e;
}

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
  MenuEntry e = item(std::move(id), std::move(text));
  e.kind = Kind::Submenu;
  e.children = std::move(children);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

Status TrayMenu::insert(size_t position, MenuEntry entry) {
  // A position equal to the size appends: with three entries, 3 is accepted and 4 is an error that
  // leaves the menu as it was.
  if (position > entries.size())
    return make_error(fmt::format("position {} is past the end of a menu of {} entries", position, entries.size()));
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

bool TrayMenu::remove(const std::string& id) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Separators are built without an id, so they are passed over rather than matched by an empty
    // one.
    if (it->kind != MenuEntry::Kind::Separator && it->id == id) {
      // Erasing invalidates the iterator, hence the return at once. Only the first entry with a
      // repeated id goes, along with any children it has.
      entries.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// Depth first: an entry is tested before its children, and those before its next sibling, so the
// first match in outline order wins. The pointer is good only until the vectors change.
const MenuEntry* find(const std::vector<MenuEntry>& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (e.kind != MenuEntry::Kind::Separator && e.id == id) return &e;
    if (const MenuEntry* inner = find(e.children, id)) return inner;
  }
  return nullptr;
}

void outline_into(const std::vector<MenuEntry>& entries, const std::string& indent, std::string& out) {
  for (const auto& e : entries) {
    out += indent;
    if (e.kind == MenuEntry::Kind::Separator) {
      out += "---\n";
      continue;
    }
    out += fmt::format("{} '{}'", e.id, e.text);
    if (!e.enabled) out += " disabled";
    if (e.kind == MenuEntry::Kind::Check) out += e.checked ? " checked" : " unchecked";
    if (!e.accelerator.empty()) out += " [" + e.accelerator + "]";
    out += "\n";
    outline_into(e.children, indent + "  ", out);
  }
}

}  // namespace

std::optional<std::string> TrayMenu::text_of(const std::string& id) const {
  const MenuEntry* e = find(entries, id);
  if (!e) return std::nullopt;
  return e->text;
}

std::string TrayMenu::outline() const {
  std::string out;
  outline_into(entries, "", out);
  return out;
}

Result<TrayImage> load_png_image(const std::filesystem::path& path) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error),
                                                                &g_object_unref);
  if (!pixbuf) {
    std::string why = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return make_error(why);
  }
  // The copy below takes one byte per channel in red, green, blue order.
  if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8)
    return make_error("not an 8-bit RGB image");
  TrayImage image;
  image.path = path;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.rgba.reserve(size_t(image.width) * size_t(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    // Rows start a stride apart, which can be more than width times channels because of padding,
    // so the pixels can't be copied as one block.
    const guchar* row = pixels + ptrdiff_t(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const guchar* p = row + ptrdiff_t(x) * channels;
      // An image without an alpha channel gets 255, fully opaque.
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
    }
  }
  return image;
}

}  // namespace velto::shell
