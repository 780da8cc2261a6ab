/*
 * Exercises unpacking and folder replacement on real files. Archives are built by a Python child
 * process, so /usr/bin/python3 must exist, and are unpacked inside the fixture's models folder.
 * The tests then compare the files on disk, the emitted events and the set of extracting ids. They
 * cover accepted layouts, refused entries, a failed move, a corrupt archive and a complete
 * download.
 */
#include "managers/model/download/archive_extract.h"

#include <gtest/gtest.h>

#include "managers/model/download/download_test_fixture.h"
#include "support/process.h"

namespace velto::models::testing {
namespace {

using velto::testing_support::read_file;
using velto::testing_support::run_process;
using velto::testing_support::write_file;
namespace fs = std::filesystem;

// Builds a .tar.gz with Python's tarfile: entries are "name=text" files, "name/" folders,
// "name->target" symlinks and "name=>target" hard links.
void make_archive(const fs::path& out, const std::vector<std::string>& entries) {
  // The order of the branches matters: "=>" and "->" are looked for before the plain "=", since
  // "n=>t" contains one too. File text must therefore hold neither arrow. Splitting at the first
  // "=" only lets text contain more of them: "x=a=b" writes "a=b".
  std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "  for e in sys.argv[2:]:\n"
      "    if '=>' in e:\n"
      "      n, target = e.split('=>'); i = tarfile.TarInfo(n); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)\n"
      "    elif '->' in e:\n"
      "      n, target = e.split('->'); i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)\n"
      "    elif e.endswith('/'):\n"
      "      i = tarfile.TarInfo(e.rstrip('/')); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
      "    else:\n"
      "      n, text = e.split('=', 1); d = text.encode(); i = tarfile.TarInfo(n); i.size = len(d); i.mode = 0o644\n"
      "      t.addfile(i, io.BytesIO(d))\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, out.string()};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = run_process(argv);
  // ASSERT_EQ returns from this helper only, so after a failure here the calling test still runs
  // on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class ArchiveTest : public DownloadFixture {};

// The cases differ in the number of top folders. Exactly one is lifted away, so "pack/model.onnx"
// ends up as "model.onnx" and the loose README is expected to vanish; with none or two, the paths
// stay as they were in the archive.
TEST_F(ArchiveTest, LayoutsBecomeTheModelFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> expect;  // files under the model folder
  } cases[] = {
      {"single top folder", {"pack/", "pack/model.onnx=m", "pack/vocab.txt=v"}, {"model.onnx", "vocab.txt"}},
      {"folder and loose file", {"pack/", "pack/model.onnx=m", "README=r"}, {"model.onnx"}},
      {"files at the top", {"model.onnx=m", "vocab.txt=v"}, {"model.onnx", "vocab.txt"}},
      {"two folders", {"a/", "a/x=1", "b/", "b/y=2"}, {"a/x", "b/y"}},
  };
  // The cases share the folder "m", so from the second on each also has to replace the result of
  // the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = models_dir() / "m.partial";
    make_archive(archive, c.entries);
    write_file(models_dir() / "m" / "old-version.bin", "old");  // replaced by the new content
    write_file(models_dir() / "m.extracting" / "leftover", "x");  // from an interrupted run
    emitter->clear();
    ASSERT_TRUE(extract_model_archive(*manager, "m", "m", archive, models_dir() / "m").ok());
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(models_dir() / "m"))
      if (e.is_regular_file()) found.push_back(fs::relative(e.path(), models_dir() / "m").string());
    // Directory iteration has no fixed order, so the names are sorted; the expect lists must be
    // written in sorted order as well.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expect);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(models_dir() / "m.extracting"));
    EXPECT_FALSE(fs::exists(models_dir() / "m.replaced"));
    // The whole list is compared, so an extra event fails the test as much as a missing one.
    EXPECT_EQ(emitter->names(), (std::vector<std::string>{"model-extraction-started", "model-extraction-completed"}));
    EXPECT_TRUE(manager->extracting_models()->ids.empty());
  }
}

// Each archive has to fail as a whole, leaving the installed model and the files outside
// untouched. The dot-dot path climbs from h.extracting/pack to h.extracting, then to the models
// folder, then to its parent, and names outside/evil.txt there. In the symlink case the link
// itself is refused, so the entry that would write through it is not reached.
TEST_F(ArchiveTest, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  write_file(tmp.path() / "outside" / "target.txt", "precious");
  struct Case {
    std::string name;
    std::vector<std::string> entries;
  } cases[] = {
      {"dot-dot", {"pack/", "pack/../../../outside/evil.txt=bad"}},
      {"absolute", {"/tmp/velto-evil-absolute.txt=bad"}},
      {"symlink", {"pack/", "pack/link->../../outside/target.txt", "pack/link=overwrite"}},
      {"hard link", {"pack/", "pack/hard=>../../outside/target.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = models_dir() / "h.partial";
    make_archive(archive, c.entries);
    // Stands for an installed model; it must survive because unpacking fails before replace_folder
    // is called.
    write_file(models_dir() / "h" / "model.onnx", "previous");
    emitter->clear();
    Status s = extract_model_archive(*manager, "h", "h", archive, models_dir() / "h");
    ASSERT_FALSE(s.ok());
    // The prefix comes from on_extraction_failed, which shows that the failure took the path that
    // deletes the archive and emits the event.
    EXPECT_EQ(s.error().rfind("Failed to extract archive: ", 0), 0u) << s.error();
    EXPECT_EQ(read_file(models_dir() / "h" / "model.onnx"), "previous");
    EXPECT_FALSE(fs::exists(models_dir() / "h.extracting"));
    EXPECT_FALSE(fs::exists(archive));
    auto failed = emitter->named("model-extraction-failed");
    ASSERT_EQ(failed.size(), 1u);
    // The event must carry the same text as the returned status.
    EXPECT_EQ(failed[0].payload["error"], s.error());
    EXPECT_TRUE(manager->extracting_models()->ids.empty());
  }
  // Checked after the loop, so one look covers what all the cases did outside the models folder.
  EXPECT_EQ(read_file(tmp.path() / "outside" / "target.txt"), "precious");
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/velto-evil-absolute.txt"));
}

// With a missing source the old folder is first moved to old.replaced, then the second rename
// fails and the old folder is moved back. Finding no old.replaced afterwards proves the restore
// ran. The second half checks that a successful swap also removes the folder set aside.
TEST_F(ArchiveTest, FailedReplacementKeepsTheOldFolder) {
  write_file(models_dir() / "old" / "model.onnx", "previous");
  Status s = replace_folder(models_dir() / "does-not-exist", models_dir() / "old");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(read_file(models_dir() / "old" / "model.onnx"), "previous");
  EXPECT_FALSE(fs::exists(models_dir() / "old.replaced"));

  write_file(models_dir() / "new" / "model.onnx", "next");
  ASSERT_TRUE(replace_folder(models_dir() / "new", models_dir() / "old").ok());
  EXPECT_EQ(read_file(models_dir() / "old" / "model.onnx"), "next");
  EXPECT_FALSE(fs::exists(models_dir() / "old.replaced"));
}

// Whether libarchive rejects the bytes on opening or at the first header, unpack_tar_gz returns
// the error, so the archive is deleted. The model folder "c" is not created, since the replacement
// step is not reached.
TEST_F(ArchiveTest, CorruptArchiveFailsAndIsDeleted) {
  write_file(models_dir() / "c.partial", "this is not gzip");
  Status s = extract_model_archive(*manager, "c", "c", models_dir() / "c.partial", models_dir() / "c");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Failed to extract archive: ", 0), 0u);
  EXPECT_FALSE(fs::exists(models_dir() / "c.partial"));
  EXPECT_FALSE(fs::exists(models_dir() / "c"));
}

// Runs the whole chain from HTTP download through verification and unpacking to the registry flag.
TEST_F(ArchiveTest, FolderModelIsDownloadedAndUnpacked) {
  const fs::path archive = tmp.path() / "pack.tar.gz";
  make_archive(archive, {"pack/", "pack/model.onnx=weights"});
  const std::string bytes = read_file(archive);
  hub.add_file("/pack.tar.gz", ServedFile{bytes});
  ModelInfo m;
  m.id = "folder-model";
  m.filename = "folder-model";
  m.is_directory = true;
  m.engine_type = EngineType::Parakeet;
  // The expected hash is that of the archive as served, not of the files inside it.
  m.source = UrlSource{hub.base_url() + "/pack.tar.gz", sha256_hex(bytes)};
  add_model(m);
  ASSERT_EQ(download_model_command(*manager, "folder-model", options), std::nullopt);
  EXPECT_EQ(read_file(models_dir() / "folder-model" / "model.onnx"), "weights");
  EXPECT_FALSE(fs::exists(models_dir() / "folder-model.partial"));
  auto names = emitter->names();
  // Only the last five events are compared, so those sent earlier in the download do not matter
  // here; there must be at least five. Their order shows that verification precedes unpacking and
  // that completion is reported last.
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                            "model-extraction-started", "model-extraction-completed",
                                            "model-download-complete"}));
  EXPECT_TRUE(manager->get_model_info("folder-model")->is_downloaded);
}

}  // namespace
}  // namespace velto::models::testing
