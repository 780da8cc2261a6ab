#pragma once
// Test double: an in-memory clipboard with switchable failures. Its display time is a counter
// that every take of the clipboard moves on, by this application or by "another program".

#include <mutex>

#include "platform/clipboard/clipboard_service.h"

namespace velto::platform::clipboard {

class FakeClipboard : public ClipboardService {
 public:
  std::vector<ClipboardItem> items;  // what the clipboard holds
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_publish = false;
  bool fail_text_writes = false;  // only a text written whole fails
  bool read_on_publish = false;  // a clipboard manager reads the text the moment it appears
  int writes = 0;
  LazyText lazy;
  bool lazy_active = false;
  // A clipboard manager's answer to a handover: none runs (NotFound), it takes a copy, or it
  // refuses. What it took.
  enum class Manager { None, Takes, Refuses } manager = Manager::None;
  std::vector<ClipboardItem> manager_took;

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
  Status write_text(const std::string& text) override {
    if (fail_text_writes) return held_by_other_error();
    return write_formats({{"UTF8_STRING", text}});
  }
  Status hold_formats(std::vector<ClipboardItem> next, Holding holding) override {
    std::lock_guard lock(mu_);
    if (fail_writes) return held_by_other_error();
    if (!take(holding.at_stamp)) return held_by_other_error();
    ++writes;
    lazy_active = false;
    items = std::move(next);
    on_lost_ = std::move(holding.on_owner_lost);
    ++count_;
    return Status::success();
  }
  Status clear() override {
    std::lock_guard lock(mu_);
    if (fail_writes) return held_by_other_error();
    ++writes;
    lazy_active = false;
    items.clear();
    owned_ = false;
    on_lost_ = nullptr;
    last_change_ = ++now_;
    ++count_;
    return Status::success();
  }
  Result<uint64_t> publish_lazy_text(LazyText l) override {
    std::lock_guard lock(mu_);
    if (fail_writes || fail_publish) return held_by_other_error();
    if (!take(l.at_stamp)) return held_by_other_error();
    lazy = std::move(l);
    lazy_active = true;
    on_lost_ = nullptr;
    if (read_on_publish && lazy.on_text_read) lazy.on_text_read();
    items = {{"UTF8_STRING", lazy.text}};
    return ++count_;
  }
  uint64_t change_count() override {
    std::lock_guard lock(mu_);
    return count_;
  }
  Result<uint64_t> now_stamp() override {
    std::lock_guard lock(mu_);
    return ++now_;
  }
  uint64_t owner_stamp() override {
    std::lock_guard lock(mu_);
    return owned_ ? owned_since_ : 0;
  }
  Status hand_over_to_manager(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (manager == Manager::None || !owned_) return make_error(ErrorCode::NotFound, "no clipboard manager runs");
    if (manager == Manager::Refuses) return make_error("the clipboard manager did not take the clipboard");
    manager_took = items;
    taken_by_other();
    return Status::success();
  }
  // Another program copies something.
  void external_copy(const std::string& text) {
    std::lock_guard lock(mu_);
    taken_by_other();
    items = {{"UTF8_STRING", text}};
    ++count_;
  }
  // The program that holds the clipboard ends: nothing holds it, and its time stays.
  void owner_exits() {
    std::lock_guard lock(mu_);
    if (owned_) lose();
    items.clear();
  }
  // The time of the clipboard's last take.
  uint64_t last_change() {
    std::lock_guard lock(mu_);
    return last_change_;
  }

 private:
  // As the X server: a take at a time before the last change, or in the future, does nothing.
  bool take(uint64_t stamp) {
    if (stamp && (stamp < last_change_ || stamp > now_)) return false;
    if (!stamp) stamp = ++now_;
    owned_ = true;
    owned_since_ = last_change_ = stamp;
    return true;
  }
  void lose() {
    owned_ = false;
    if (lazy_active && lazy.on_owner_lost) lazy.on_owner_lost();
    lazy_active = false;
    if (auto lost = std::move(on_lost_)) lost();
    on_lost_ = nullptr;
  }
  void taken_by_other() {
    if (owned_) lose();
    lazy_active = false;
    last_change_ = ++now_;
  }
  std::recursive_mutex mu_;
  uint64_t count_ = 0;
  uint64_t now_ = 0;
  uint64_t last_change_ = 0;
  bool owned_ = false;
  uint64_t owned_since_ = 0;
  std::function<void()> on_lost_;
};

}  // namespace velto::platform::clipboard
