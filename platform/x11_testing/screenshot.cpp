/*
 * Reads pixels of an X display's root window and turns them into a PNG, a colour count or red,
 * green and blue triples. The two waiting functions poll such reads until the screen meets their
 * condition or time runs out. Colour channels are cut out with the image's own masks but fixed
 * shifts, so the code relies on red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
 */
#include "platform/x11_testing/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {

bool save_screenshot(const std::string& display, const std::filesystem::path& png, std::string* reason) {
  Display* d = platform::x11::open_display(display);
  if (!d) {
    *reason = "cannot open display " + display;
    return false;
  }
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) {
    XCloseDisplay(d);
    *reason = "cannot read the screen";
    return false;
  }
  std::vector<guchar> rgb(size_t(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Rows are packed without padding: on a screen 640 wide, the pixel at x 2, y 1 starts at
      // byte (640 + 2) * 3 = 1926. A pixel 0x336699 is stored as 0x33, 0x66, 0x99.
      guchar* out = &rgb[(size_t(y) * attrs.width + x) * 3];
      out[0] = (p & image->red_mask) >> 16;
      out[1] = (p & image->green_mask) >> 8;
      out[2] = p & image->blue_mask;
    }
  XDestroyImage(image);
  // The pixels are in rgb by now, so the connection is not held while the PNG is encoded.
  XCloseDisplay(d);
  // The pixbuf borrows rgb's memory and has no destroy callback, so rgb must stay alive and
  // unresized until the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height,
                                               attrs.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  std::filesystem::create_directories(png.parent_path());
  const bool ok = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
  if (!ok) {
    *reason = error ? error->message : "cannot write the picture";
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
  return ok;
}

namespace {

// Counts raw pixel values and stops after the first row that brings the count to limit, so the
// result can exceed limit and is then no full count. With limit 3, a first row of five colours
// returns 5. An unreadable screen counts as 0.
int distinct_colours(Display* d, int limit) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < attrs.height && int(seen.size()) < limit; ++y)
    for (int x = 0; x < attrs.width; ++x) seen.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return int(seen.size());
}

}  // namespace

bool wait_for_painted_screen(const std::string& display, int min_colours, std::chrono::milliseconds timeout) {
  Display* d = platform::x11::open_display(display);
  if (!d) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool painted = false;
  // The screen is looked at before the clock, so a zero timeout still gets one look. One
  // connection serves the whole wait.
  while (!(painted = distinct_colours(d, min_colours) >= min_colours) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XCloseDisplay(d);
  return painted;
}

std::optional<std::array<int, 3>> screen_pixel(const std::string& display, int x, int y) {
  Display* d = platform::x11::open_display(display);
  if (!d) return std::nullopt;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
  std::optional<std::array<int, 3>> rgb;
  // XGetImage answers an area outside the screen with a BadMatch error rather than an empty image,
  // hence the check beforehand.
  if (x >= 0 && y >= 0 && x < attrs.width && y < attrs.height) {
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long p = XGetPixel(image, 0, 0);
      rgb = std::array<int, 3>{int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8),
                               int(p & image->blue_mask)};
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return rgb;
}

bool wait_for_area_change(const std::string& display, int x, int y, int width, int height,
                          const std::optional<std::vector<std::array<int, 3>>>& before,
                          std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = screen_area(display, x, y, width, height);
    // A failed read is not a change and is tried again. When before is empty, the first successful
    // read counts as a change.
    if (now && now != before) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::vector<std::array<int, 3>>> screen_area(const std::string& display, int x, int y, int width,
                                                           int height) {
  Display* d = platform::x11::open_display(display);
  if (!d) return std::nullopt;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
  std::optional<std::vector<std::array<int, 3>>> out;
  // The far edges may touch the screen's: at x 600 on a screen 640 wide, a width of 40 fits and 41
  // does not.
  if (x >= 0 && y >= 0 && width > 0 && height > 0 && x + width <= attrs.width && y + height <= attrs.height) {
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap)) {
      out.emplace();
      out->reserve(size_t(width) * size_t(height));
      for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
          const unsigned long p = XGetPixel(image, col, row);
          // The pixel at col, row ends up at index row * width + col: for a width of 10, col 3 of
          // row 2 is entry 23.
          out->push_back(
              {int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8), int(p & image->blue_mask)});
        }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace velto::x11_testing
