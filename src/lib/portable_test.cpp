/*
 * Tests the detection in process against temporary folders, then runs a copied executable to see
 * where its files go. The fixture puts HF_HOME back after each of its tests, because a successful
 * detection changes it for the whole test process. The last test needs no fixture, as it sets the
 * variable only in the options for the child process.
 */
#include "lib/portable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::portable {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class PortableDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the variable is unset, saved_hf_ stays empty, which tells TearDown to unset it again
    // instead of restoring a value.
    if (const char* v = getenv("HF_HOME")) saved_hf_ = v;
  }
  void TearDown() override {
    if (saved_hf_) setenv("HF_HOME", saved_hf_->c_str(), 1); else unsetenv("HF_HOME");
  }
  std::optional<std::string> saved_hf_;
  TempDir dir_;
};

struct MarkerCase {
  const char* name;
  std::optional<std::string> marker;  // nullopt: no marker file
  bool marker_is_folder;
  bool data_exists;
  bool portable;
  bool upgrade_printed;
  std::optional<std::string> marker_after;  // expected marker text afterwards
};

// The rows cover both ways to become portable: a marker that begins with the magic text, with or
// without Data, and any other marker beside an existing Data. The lower-case row takes the second
// way, since the comparison is case-sensitive, and so its marker is rewritten.
TEST_F(PortableDetection, MarkerTable) {
  const MarkerCase cases[] = {
      {"padded magic, no Data", "  Velto Portable Mode\n", false, false, true, false, "  Velto Portable Mode\n"},
      {"magic with more text", "Velto Portable Mode v2", false, true, true, false, "Velto Portable Mode v2"},
      {"empty marker, Data exists", "", false, true, true, true, "Velto Portable Mode"},
      {"empty marker, no Data", "", false, false, false, false, ""},
      {"lower-case magic, Data exists", "velto portable mode", false, true, true, true, "Velto Portable Mode"},
      {"folder named portable, Data exists", std::nullopt, true, true, true, true, std::nullopt},
      {"no marker", std::nullopt, false, true, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the marker and Data of one row from deciding the next.
    TempDir app;
    auto exe = app.path() / "velto";
    write_file(exe, "");
    if (c.marker) write_file(app.path() / "portable", *c.marker);
    // A folder cannot be read as marker text and the upgrade cannot replace it, yet the row stays
    // portable because Data exists. Its marker_after is empty, so no text is compared.
    if (c.marker_is_folder) std::filesystem::create_directory(app.path() / "portable");
    if (c.data_exists) std::filesystem::create_directory(app.path() / "Data");
    // An earlier portable row leaves HF_HOME set, which would fail the null check of a later row
    // that is not portable.
    unsetenv("HF_HOME");

    testing::internal::CaptureStderr();
    auto result = detect_portable_mode(exe);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.has_value(), c.portable) << c.name;
    EXPECT_EQ(err.find("[portable] upgrading legacy empty marker to magic string\n") != std::string::npos,
              c.upgrade_printed) << c.name << ": " << err;
    if (c.marker_after) {
      EXPECT_EQ(read_file(app.path() / "portable"), *c.marker_after) << c.name;
    }
    if (c.portable) {
      EXPECT_EQ(*result, app.path() / "Data") << c.name;
      EXPECT_TRUE(std::filesystem::is_directory(app.path() / "Data")) << c.name;
      EXPECT_EQ(std::string(getenv("HF_HOME")), (app.path() / "Data" / "huggingface").string()) << c.name;
      EXPECT_NE(err.find("[portable] data dir: " + (app.path() / "Data").string() + "\n"), std::string::npos);
      EXPECT_NE(err.find("[portable] Hugging Face home: " + (app.path() / "Data" / "huggingface").string() + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(getenv("HF_HOME"), nullptr) << c.name;
      EXPECT_TRUE(err.empty()) << c.name << ": " << err;
      // Data may exist here only if the row made it; the detection must not create it when it
      // answers no.
      EXPECT_FALSE(std::filesystem::exists(app.path() / "Data") && !c.data_exists) << c.name;
    }
  }
}

TEST_F(PortableDetection, NoExecutablePathMeansNotPortable) {
  EXPECT_FALSE(detect_portable_mode(std::nullopt));
  // A bare file name has no parent path, so there is no folder in which to look for a marker.
  EXPECT_FALSE(detect_portable_mode(std::filesystem::path("velto")));
}

// A copied executable with a marker keeps its log inside Data, and reports the user's HF_HOME
// change on standard error; without a marker it uses the XDG data folder.
TEST(PortableExecutable, CopiedExecutableKeepsItsFilesInData) {
  TempDir app, xdg;
  auto exe = app.path() / "velto";
  std::filesystem::copy_file(testing_support::velto_executable(), exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  write_file(app.path() / "portable", "Velto Portable Mode");

  testing_support::ProcessOptions options;
  // The child gets its own XDG folder, so the test can tell which of the two places received the
  // log.
  options.env["XDG_DATA_HOME"] = xdg.path().string();
  options.env["HF_HOME"] = "/home/someone/.cache/hf";
  auto r = testing_support::run_process({exe.string(), "--list-models"}, options);
  EXPECT_NE(r.err.find("[portable] data dir: " + (app.path() / "Data").string()), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(app.path() / "Data" / "logs" / "velto.log"));
  // This has to be checked before the second run, which creates that folder.
  EXPECT_FALSE(std::filesystem::exists(xdg.path() / "co.mervale.velto"));

  // Data stays behind from the first run, so the second run also shows that Data without a marker
  // does not make the application portable.
  std::filesystem::remove(app.path() / "portable");
  r = testing_support::run_process({exe.string(), "--list-models"}, options);
  EXPECT_EQ(r.err.find("[portable]"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg.path() / "co.mervale.velto" / "logs" / "velto.log"));
}

}  // namespace
}  // namespace velto::portable
