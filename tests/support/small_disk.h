#pragma once
// A file system of a few pages of its own (a tmpfs mounted over a folder), for tests of what a
// full disk does to a write. Mounting needs the right to (root, as the test machines run);
// tests skip without it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velto::testing_support {

class SmallDisk {
 public:
  // Mounts `bytes` of tmpfs over `folder` (created when missing), readable by the owner only.
  // Null when it cannot be mounted; `reason` says why.
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, uint64_t bytes, std::string* reason);
  ~SmallDisk();  // unmounts it (lazily: a file still open there keeps it until closed)
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The bytes still free on it.
  uint64_t free_bytes() const;
  // Takes all but `left` bytes of what is free with the file "filler"; true when it could.
  bool fill(uint64_t left = 0) const;
  // Gives the room back (removes "filler").
  void empty() const;
  std::filesystem::path filler() const { return folder_ / "filler"; }

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace velto::testing_support
