#pragma once
// Test double: an in-memory clipboard with switchable failures.

#include <mutex>

#include "platform/clipboard/clipboard_service.h"

namespace velto::platform::clipboard {

class FakeClipboard : public ClipboardService {
 public:
  std::vector<ClipboardItem> items;  // what the clipboard holds
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_publish = false;
  bool read_on_publish = false;  // a clipboard manager reads the text the moment it appears
  int writes = 0;
  LazyText lazy;
  bool lazy_active = false;

  Result<std::string> read_text() override {
    std::lock_guard lock(mu_);
    if (fail_reads) return held_by_other_error();
    if (lazy_active) {
      if (lazy.on_text_read) lazy.on_text_read();
      return lazy.text;
    }
    for (const auto& i : items)
      if (i.format == "UTF8_STRING") return i.data;
    return not_available_error();
  }
  Result<std::vector<ClipboardItem>> read_formats(size_t) override {
    std::lock_guard lock(mu_);
    if (fail_reads) return held_by_other_error();
    return items;
  }
  Status write_text(const std::string& text) override { return write_formats({{"UTF8_STRING", text}}); }
  Status write_formats(std::vector<ClipboardItem> next) override {
    std::lock_guard lock(mu_);
    if (fail_writes) return held_by_other_error();
    ++writes;
    lazy_active = false;
    items = std::move(next);
    ++count_;
    return Status::success();
  }
  Status clear() override { return write_formats({}); }
  Result<uint64_t> publish_lazy_text(LazyText l) override {
    std::lock_guard lock(mu_);
    if (fail_writes || fail_publish) return held_by_other_error();
    lazy = std::move(l);
    lazy_active = true;
    if (read_on_publish && lazy.on_text_read) lazy.on_text_read();
    items = {{"UTF8_STRING", lazy.text}};
    return ++count_;
  }
  uint64_t change_count() override {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Another program copies something.
  void external_copy(const std::string& text) {
    std::lock_guard lock(mu_);
    drop_lazy();
    items = {{"UTF8_STRING", text}};
    ++count_;
  }

 private:
  void drop_lazy() {
    if (lazy_active && lazy.on_owner_lost) lazy.on_owner_lost();
    lazy_active = false;
  }
  std::recursive_mutex mu_;
  uint64_t count_ = 0;
};

}  // namespace velto::platform::clipboard
