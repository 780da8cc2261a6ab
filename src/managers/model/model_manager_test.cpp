/*
 * Checks the model registry end to end against real files in a temporary folder. Most tests lay
 * out model files, build a manager through the fixture and compare the resulting records, events
 * and settings. Files meant for start-up discovery have to be written before the manager is built,
 * since the scan runs inside create(); later changes need an explicit refresh or rescan. The last
 * two tests replace the in-memory settings and the hand-made context with the application's own.
 */
#include "managers/model/model_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "catalog/catalog.h"
#include "managers/model/hf_cache.h"
#include "managers/model/testing/gguf_bytes.h"
#include "support/temp_dir.h"

namespace velto::models {
namespace {

namespace fs = std::filesystem;
using testing::GgufBytes;
using velto::testing_support::read_file;
using velto::testing_support::TempDir;
using velto::testing_support::write_file;

const std::string kUnifiedRepo = "nodra-computer/parakeet-unified-en-0.6b-gguf";

// One temporary folder holds everything: "data" for the application, "hf" for the hub cache and
// "app" for resources. GoogleTest builds a new fixture for each test, so files and recorded events
// do not carry over.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the hub cache into the temporary folder, so that models cached on the developer's
    // machine cannot add records and upset the counts.
    setenv("HF_HOME", (tmp.path() / "hf").c_str(), 1);
    unsetenv("HF_ENDPOINT");
  }
  fs::path models() const { return tmp.path() / "data" / "models"; }
  fs::path hub() const { return tmp.path() / "hf" / "hub"; }
  // The settings object is kept in the fixture so a test can read the selection after start-up. A
  // failed creation is recorded as a test failure and gives a null pointer.
  std::shared_ptr<ModelManager> make(ModelSelection selection = {}) {
    settings = std::make_shared<MemoryModelSettings>(selection);
    ModelManagerContext ctx;
    ctx.resolve_app_data_dir = [this]() -> Result<fs::path> { return tmp.path() / "data"; };
    // The path is returned whether or not the file exists; with no bundled file there, the small
    // model's migration does nothing.
    ctx.resolve_resource = [this](const std::string& rel) -> Result<fs::path> { return tmp.path() / "app" / rel; };
    ctx.emitter = emitter;
    ctx.settings = settings;
    auto m = ModelManager::create(ctx);
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : nullptr;
  }
  // A hub cache entry: refs/<ref> holding `commit`, the file in the snapshot.
  void cache_file(const std::string& repo, const std::string& ref, const std::string& commit_text,
                  const std::string& file, const std::string& bytes = "x") {
    fs::path root = hub() / hf_repo_folder_name(repo);
    // The snapshot folder is named after the trimmed commit while the ref file keeps its text as
    // given. A ref ending in a newline therefore leads to the snapshot only if the reader trims it
    // too.
    std::string commit = commit_text;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
    write_file(root / "refs" / ref, commit_text);
    write_file(root / "snapshots" / commit / file, bytes);
  }
  static std::string gguf(const std::string& arch, const std::string& name = "") {
    // The count has to match the entries written below: architecture and languages make two, a
    // name makes three.
    GgufBytes b(name.empty() ? 2 : 3);
    b.str("general.architecture", arch).str_array("general.languages", {"en", "de"});
    if (!name.empty()) b.str("general.name", name);
    return b.str_bytes();
  }

  // Declared first, so it is destroyed after the emitter and the settings.
  TempDir tmp;
  std::shared_ptr<shell::RecordingEmitter> emitter = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<MemoryModelSettings> settings;
};

// Starts from an empty disk, so the registry holds just the built-in and catalogue records.
TEST_F(ManagerTest, BuildsTheRegistryInRecommendedOrder) {
  auto m = make();
  auto list = m->get_available_models();
  // 18 built-in records plus 69 from the catalogue. An id present in both would be stored once and
  // lower the sum.
  ASSERT_EQ(list.size(), 18u + 69u);
  std::vector<std::string> head;
  for (size_t i = 0; i < 4; ++i) head.push_back(list[i].id);
  // Ranks 10 and 30 belong to the two hinglish models, so the catalogue model between them shows
  // that both kinds of rank are merged on one scale.
  EXPECT_EQ(head, (std::vector<std::string>{"velto-hinglish-fast",
                                            "nodra-computer/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf",
                                            "velto-hinglish-accurate",
                                            "nodra-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf"}));
  // Unranked records: recommended first, then accuracy, speed and name.
  auto first_unranked = std::find_if(list.begin(), list.end(), [](const ModelInfo& i) { return recommended_rank_of(i.id) == UINT32_MAX; });
  ASSERT_NE(first_unranked, list.end());
  // It is recommended, yet comes after the ranked records because rank is compared first.
  EXPECT_EQ(first_unranked->id, "parakeet-tdt-0.6b-v3");  // the one unranked recommended record
  // The folder did not exist before; create() makes it.
  EXPECT_TRUE(fs::is_directory(models()));
  auto turbo = m->get_model_info("turbo");
  EXPECT_FALSE(turbo->supports_translation);
  EXPECT_TRUE(m->get_model_info("small")->supports_translation);
  EXPECT_EQ(m->get_model_info("small")->supported_languages.size(), 100u);
  EXPECT_EQ(m->get_model_info("nope"), std::nullopt);
  auto json = to_json(*m->get_model_info("small"));
  // The ordered JSON type keeps insertion order, so the first key is the first one written.
  EXPECT_EQ(json.begin().key(), "id");
  EXPECT_TRUE(json["source"].contains("Url"));
  EXPECT_EQ(json["accuracy_score"].dump(), "0.6");
  EXPECT_EQ(json.size(), 21u);
  EXPECT_EQ(to_json(ModelSource{LocalSource{}}), "Local");
}

// None of these ids has a rank, so they all tie at the maximum and the later criteria decide.
TEST(SortTest, TiesBreakByRecommendationAccuracySpeedAndName) {
  auto rec = [](std::string name, bool r, float acc, float speed) {
    ModelInfo m;
    m.id = m.name = std::move(name);
    m.is_recommended = r;
    m.accuracy_score = acc;
    m.speed_score = speed;
    return m;
  };
  // Each record isolates one rule. "rec" has the lowest scores but leads through its flag, "acc"
  // wins on 0.9 despite zero speed, and "slow" loses on 0.1 against 0.5. The three full ties are
  // listed as b, ab, a, so leaving them in input order would fail.
  std::vector<ModelInfo> v = {rec("b", false, 0.5f, 0.5f), rec("ab", false, 0.5f, 0.5f), rec("a", false, 0.5f, 0.5f),
                              rec("slow", false, 0.5f, 0.1f), rec("acc", false, 0.9f, 0.0f), rec("rec", true, 0.0f, 0.0f)};
  sort_models(v);
  std::vector<std::string> names;
  for (auto& m : v) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rec", "acc", "a", "ab", "b", "slow"}));
  // Both Chinese variants fold into one "zh", which keeps the place of its first occurrence.
  EXPECT_EQ(normalize_language_codes({"zh-Hans", "zh", "en", "zh-Hant"}), (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(readable_stem("whisper-large_v3-q5_0"), "Whisper Large V3 Q5 0");
  // The sharp s expands to two capitals, and the double hyphen gives a single space.
  EXPECT_EQ(readable_stem("ßig--model"), "SSig Model");
}

// Covers which loose files get a record of their own, which attach to a known model and which are
// passed over.
TEST_F(ManagerTest, CustomModelFilesBecomeRecords) {
  // The architecture is not a speech one, yet a file in the models folder is accepted; the hub
  // cache test expects the same architecture to be left out. With no name inside the file, the
  // display name comes from the stem.
  write_file(models() / "my-model_v2.gguf", gguf("llama"));
  // The name stored in the file wins over the stem and loses its outer spaces.
  write_file(models() / "named.gguf", gguf("parakeet", "  Named Model  "));
  // Its stem equals the id of a built-in record, which has to survive and not turn custom.
  write_file(models() / "small.bin", "x");                  // id of a built-in model
  write_file(models() / "ggml-small.bin", "x");             // a built-in file name
  // Gets the catalogue id with the repository prefix and the catalogue's name, and is not marked
  // custom.
  write_file(models() / "parakeet-unified-en-0.6b-Q4_K_M.gguf", "x");  // a catalogue quant
  write_file(models() / "parakeet-unified-en-0.6b-Q8_0.gguf", "x");    // the catalogue default file
  // 2.86 MiB: shown as "2.9 MB", never as the whole MiB below it.
  write_file(models() / "legacy.bin", std::string(2'997'888, 'x'));
  // A leading dot, an upper-case extension and an extension that is not the last one each keep a
  // file out.
  for (const char* ignored : {".hidden.gguf", "model.GGUF", "x.bin.part"}) write_file(models() / ignored, "x");
  // A folder is not a model file, even with a matching extension.
  fs::create_directories(models() / "y.gguf");
  auto m = make();

  // The small GGUF files are under 1 MiB and so have 0 whole MiB, while the byte count stays
  // exact. For the catalogue row the file on disk is one byte, but the sizes come from the
  // catalogue: 477,700,000 / 1,048,576 is about 455.6, rounded down to 455.
  struct Case {
    std::string id;
    std::string name;
    bool custom;
    std::vector<std::string> languages;
    uint64_t size_mb;
    uint64_t size_bytes;
  } cases[] = {
      {"my-model_v2", "My Model V2", true, {"en", "de"}, 0, fs::file_size(models() / "my-model_v2.gguf")},
      {"named", "Named Model", true, {"en", "de"}, 0, fs::file_size(models() / "named.gguf")},
      {"legacy", "Legacy", true, {}, 2, 2'997'888},
      // The catalogue's own size of the file, not the one on disk.
      {kUnifiedRepo + "/parakeet-unified-en-0.6b-Q4_K_M.gguf",
       "Parakeet Unified EN 0.6B (Q4_K_M)",
       false,
       {"en"},
       455,
       477'700'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto info = m->get_model_info(c.id);
    // Stops the test here if the record is missing, because the lines below dereference it.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->is_custom, c.custom);
    EXPECT_TRUE(info->is_downloaded);
    EXPECT_EQ(info->supported_languages, c.languages);
    EXPECT_EQ(info->size_mb, c.size_mb);
    EXPECT_EQ(info->size_bytes, c.size_bytes);
    // The catalogue row is left out, as these two values are expected of custom records only.
    if (c.custom) {
      EXPECT_EQ(info->description, "Not officially supported");
      EXPECT_TRUE(is_local(info->source));
    }
  }
  // These are the ids the files and the folder would have had if they had been picked up.
  for (const char* absent : {".hidden", "model", "x.bin", "y", "ggml-small"}) EXPECT_FALSE(m->get_model_info(absent)) << absent;
  EXPECT_FALSE(m->get_model_info("small")->is_custom);
  EXPECT_TRUE(m->get_model_info("small")->is_downloaded);  // "ggml-small.bin" is its file
  // This record was seeded from the catalogue; the file on disk only turns its flag on.
  EXPECT_TRUE(m->get_model_info(kUnifiedRepo + "/parakeet-unified-en-0.6b-Q8_0.gguf")->is_downloaded);
}

// Writes several repositories into the hub cache and checks which files become records and under
// which ref.
TEST_F(ManagerTest, HubCacheLayoutsBecomeRecords) {
  // Forty characters, the length of a full Git commit hash in hex.
  const std::string commit(40, 'a');
  // The rows cover a catalogue quantisation, the catalogue default, an architecture that is not
  // speech, a tag as ref with a trailing newline, a name inside the file, a file in a subfolder
  // and a file cut off after its first four bytes.
  struct Layout {
    std::string repo, ref, ref_text, file, bytes;
  } layouts[] = {
      {kUnifiedRepo, "main", commit, "parakeet-unified-en-0.6b-Q5_K_M.gguf", "x"},
      {kUnifiedRepo, "main", commit, "parakeet-unified-en-0.6b-Q8_0.gguf", "x"},
      {"someone/llm-gguf", "main", commit, "llm.gguf", gguf("llama")},
      {"someone/speech-gguf", "v1.0", commit + "\n", "speech.gguf.gguf", gguf("whisper")},
      {"someone/named-gguf", "main", commit, "n.gguf", gguf("sensevoice", " Named ")},
      {"someone/nested-gguf", "main", commit, "bundle/inner.gguf", gguf("whisper")},
      {"someone/unreadable-gguf", "main", commit, "broken.gguf", "GGUF"},
  };
  // The first two rows share a repository and a commit, so the second call rewrites the same ref
  // text and adds a file to the snapshot.
  for (const auto& l : layouts) cache_file(l.repo, l.ref, l.ref_text, l.file, l.bytes);
  auto m = make();

  // The id keeps the full file name, "speech.gguf.gguf", while the display name drops both
  // extensions. The file in a subfolder, the foreign architecture and the truncated file are
  // expected to have no record.
  struct Case {
    std::string id;
    bool listed;
    std::string name;
    std::optional<std::string> revision;  // the ref the scan used, for records of cache files
    std::vector<std::string> languages;
  } cases[] = {
      {kUnifiedRepo + "/parakeet-unified-en-0.6b-Q5_K_M.gguf", true, "Parakeet Unified EN 0.6B (Q5_K_M)", std::nullopt, {"en"}},
      {kUnifiedRepo + "/parakeet-unified-en-0.6b-Q8_0.gguf", true, "Parakeet Unified EN 0.6B", std::nullopt, {"en"}},
      {"someone/llm-gguf/llm.gguf", false, "", std::nullopt, {}},
      {"someone/speech-gguf/speech.gguf.gguf", true, "speech", "v1.0", {"en", "de"}},  // through the trimmed ref
      {"someone/named-gguf/n.gguf", true, "Named", "main", {"en", "de"}},
      {"someone/nested-gguf/bundle/inner.gguf", false, "", std::nullopt, {}},
      {"someone/unreadable-gguf/broken.gguf", false, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto info = m->get_model_info(c.id);
    // Compares presence in both directions, so an unwanted record fails as well as a missing one.
    ASSERT_EQ(info.has_value(), c.listed);
    if (!info) continue;
    EXPECT_EQ(info->name, c.name);
    EXPECT_TRUE(info->is_downloaded);
    // Records from the cache are not custom, even when the catalogue does not know the repository.
    EXPECT_FALSE(info->is_custom);
    EXPECT_EQ(info->supported_languages, c.languages);
    // Catalogue rows leave the revision empty, because their source and description do not come
    // from the cache scan.
    if (c.revision) {
      EXPECT_EQ(std::get<HuggingFaceSource>(info->source).revision, *c.revision);
      EXPECT_EQ(info->description, "From Hugging Face cache: " + std::get<HuggingFaceSource>(info->source).repo_id);
    }
  }

  // Path lookup: the named ref, "main" as the fallback, trimmed refs, and nothing when absent.
  EXPECT_TRUE(hf_cache_file_path("someone/speech-gguf", "v1.0", "speech.gguf.gguf"));
  // No ref or snapshot has this revision, so the file is found through "main".
  EXPECT_TRUE(hf_cache_file_path(kUnifiedRepo, "0123456789012345678901234567890123456789",
                                 "parakeet-unified-en-0.6b-Q8_0.gguf"));
  // A missing file in a known repository and an unknown repository both give an empty result.
  EXPECT_FALSE(hf_cache_file_path(kUnifiedRepo, "main", "missing.gguf"));
  EXPECT_FALSE(hf_cache_file_path("someone/absent", "main", "x.gguf"));
}

// Follows records through start-up, a refresh and a rescan while files come and go.
TEST_F(ManagerTest, DiskStateFollowsTheFiles) {
  write_file(models() / "custom.gguf", gguf("whisper"));
  // This model is a folder, so a plain file under its name must not count as downloaded.
  write_file(models() / "parakeet-tdt-0.6b-v2-int8", "a plain file, not a folder");
  // Nothing is being unpacked at start-up, so this folder is stale and has to be removed.
  write_file(models() / "moonshine-base.extracting" / "junk", "x");
  write_file(models() / "sense-voice-int8.extracting" / "work", "x");
  write_file(models() / "ggml-large-v3-turbo.bin.partial", std::string(1234, 'p'));
  auto m = make();
  EXPECT_FALSE(m->get_model_info("parakeet-tdt-0.6b-v2")->is_downloaded);
  EXPECT_FALSE(fs::exists(models() / "moonshine-base.extracting"));
  // A partial file is reported by its size in bytes.
  EXPECT_EQ(m->get_model_info("turbo")->partial_size, 1234u);

  {
    // The set is changed under its mutex, in a block of its own, so that the lock is free again
    // before the refresh below consults the set.
    std::lock_guard lock(m->extracting_models()->mu);
    m->extracting_models()->ids.insert("sense-voice-int8");
  }
  // Written again because the start-up refresh clears unpacking folders whose id is not in the
  // set. Now the id is there and the folder has to stay.
  write_file(models() / "sense-voice-int8.extracting" / "work", "x");
  fs::remove(models() / "custom.gguf");
  m->update_download_status();
  EXPECT_TRUE(fs::exists(models() / "sense-voice-int8.extracting"));
  // A discovered record goes away with its file, unlike a built-in one.
  EXPECT_FALSE(m->get_model_info("custom"));

  // A vanished custom model whose download is in flight stays.
  write_file(models() / "kept.gguf", gguf("whisper"));
  // The file appeared after start-up, so a rescan is needed to give it a record.
  m->rescan_models();
  ASSERT_TRUE(m->get_model_info("kept"));
  fs::remove(models() / "kept.gguf");
  {
    std::lock_guard lock(m->cancel_tokens()->mu);
    // A token in the map is what marks a download as in flight; no real download is needed.
    m->cancel_tokens()->tokens.emplace("kept", CancellationToken());
  }
  m->update_download_status();
  ASSERT_TRUE(m->get_model_info("kept"));
  // The flag was never set directly; the refresh derives it from the token.
  EXPECT_TRUE(m->get_model_info("kept")->is_downloading);
  // The single event comes from the rescan. Start-up and the plain refreshes announce nothing.
  EXPECT_EQ(emitter->payloads("models-updated").size(), 1u);
}

// Each row gives the stored selection, the onboarding flag, whether the one model file exists, and
// the selection expected after start-up.
TEST_F(ManagerTest, SelectionIsRepaired) {
  struct Case {
    std::string name;
    ModelSelection start;
    bool file_present;
    std::string selected;
  } cases[] = {
      {"missing selection cleared before onboarding", {"turbo", false}, false, ""},
      {"missing selection replaced after onboarding", {"turbo", true}, true, "velto-hinglish-fast"},
      {"nothing downloaded stays empty", {"", true}, false, ""},
      {"present selection kept", {"velto-hinglish-fast", true}, true, "velto-hinglish-fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the model file of an earlier row has to go before the next
    // manager is built.
    fs::remove_all(models());
    if (c.file_present) write_file(models() / "velto-hinglish-fast-q8_0.gguf", "x");
    auto m = make(c.start);
    // Read from the settings and not from the manager, since that is where the repaired selection
    // has to end up.
    EXPECT_EQ(settings->read().selected_model, c.selected);
  }
}

// Runs a series of engine reports against one record, each building on the state left by the
// previous one.
TEST_F(ManagerTest, EngineCapabilitiesAreRecorded) {
  auto m = make();
  // The reported languages are normalised on the way in, so "zh-Hant" is stored as "zh". Two
  // languages are enough to offer a choice.
  m->record_engine_capabilities("small", true, false, true, {"zh-Hant", "en"});
  auto small = m->get_model_info("small");
  EXPECT_TRUE(small->supports_streaming);
  EXPECT_FALSE(small->supports_translation);
  EXPECT_EQ(small->supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(small->supports_language_selection);
  m->record_engine_capabilities("small", false, true, true, {});
  // An empty list means the engine reported no languages, so the two stored before remain.
  EXPECT_EQ(m->get_model_info("small")->supported_languages.size(), 2u);
  m->record_engine_capabilities("small", false, true, true, {"de"});
  // With one language left there is nothing to choose from.
  EXPECT_FALSE(m->get_model_info("small")->supports_language_selection);
  // The engine claims translation and other languages, but this record keeps its own values for
  // both.
  m->record_engine_capabilities("velto-hinglish-fast", true, true, true, {"en", "fr"});
  auto hinglish = m->get_model_info("velto-hinglish-fast");
  EXPECT_FALSE(hinglish->supports_translation);
  EXPECT_EQ(hinglish->supported_languages, (std::vector<std::string>{"hi", "en"}));
  // A report for an unknown id is ignored and must not create a record.
  m->record_engine_capabilities("unknown", true, true, true, {"en"});
  EXPECT_FALSE(m->get_model_info("unknown"));
}

// Compares a built-in record, which stays and is marked missing, with a discovered one, which
// leaves the registry.
TEST_F(ManagerTest, VanishedModelsAreDroppedOrMarked) {
  write_file(models() / "ggml-small.bin", "x");
  write_file(models() / "custom.gguf", gguf("whisper"));
  auto m = make();
  m->mark_model_unavailable("no-such-id");
  // An unknown id changes nothing, so nothing is announced.
  EXPECT_TRUE(emitter->payloads("models-updated").empty());
  // The file is still on disk, so the cleared flag comes from this call and not from a look at the
  // folder.
  m->mark_model_unavailable("small");
  EXPECT_FALSE(m->get_model_info("small")->is_downloaded);
  m->mark_model_unavailable("custom");
  EXPECT_FALSE(m->get_model_info("custom"));
  // One event for each of the two calls that changed something.
  EXPECT_EQ(emitter->payloads("models-updated").size(), 2u);
  EXPECT_TRUE(emitter->payloads("models-updated")[0].is_null());
}

// Builds two managers over the same folder: the first has to migrate, the second has to leave
// everything alone.
TEST_F(ManagerTest, StartUpMigrations) {
  // The resource path mirrors the fixture's resolver, which puts "app" in front of the relative
  // name.
  write_file(tmp.path() / "app" / "resources" / "models" / "ggml-small.bin", "bundled");
  write_file(tmp.path() / "app" / "resources" / "models" / "gigaam_vocab.txt", "vocab");
  write_file(models() / "giga-am-v3.int8.onnx", "onnx");
  write_file(models() / "giga-am-v3.int8.onnx.partial", "p");
  auto m = make();
  EXPECT_EQ(read_file(models() / "ggml-small.bin"), "bundled");
  EXPECT_EQ(read_file(models() / "giga-am-v3-int8" / "model.int8.onnx"), "onnx");
  EXPECT_EQ(read_file(models() / "giga-am-v3-int8" / "vocab.txt"), "vocab");
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
  // Shows that the disk state was refreshed after the files had moved; before the migration the
  // model's folder did not exist.
  EXPECT_TRUE(m->get_model_info("gigaam-v3-e2e-ctc")->is_downloaded);

  // Existing files win over the migrations.
  write_file(models() / "ggml-small.bin", "user's own");
  write_file(models() / "giga-am-v3.int8.onnx", "old");
  // The bundled file's target and the new folder both exist now, so each migration stops at its
  // first check and the old-format file stays where it is.
  make();
  EXPECT_EQ(read_file(models() / "ggml-small.bin"), "user's own");
  EXPECT_EQ(read_file(models() / "giga-am-v3.int8.onnx"), "old");
}

// The context is built by hand because the fixture's make() treats a failed creation as a test
// failure. The emitter and settings are left null, which create() allows, and the resolver's
// message has to appear after the fixed prefix.
TEST_F(ManagerTest, ConstructionFailsWithoutADataFolder) {
  ModelManagerContext ctx;
  ctx.resolve_app_data_dir = []() -> Result<fs::path> { return make_error("no home"); };
  auto m = ModelManager::create(ctx);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "Failed to get app data dir: no home");
}

}  // namespace
}  // namespace velto::models

#include "managers/model/stored_model_settings.h"
#include "platform/credentials/credential_store.h"

namespace velto::models {
namespace {

// Repeats the selection repair with the application's settings store in place of the in-memory
// settings.
TEST_F(ManagerTest, SelectionReachesTheSettingsStore) {
  auto store = settings::SettingsStore::open(
      {tmp.path() / "settings_store.json", std::make_shared<credentials::InMemoryCredentialStore>(),
       std::chrono::milliseconds(0)});
  ASSERT_TRUE(store.ok()) << store.error();
  // The stored choice has no file on disk and onboarding is done, so start-up has to replace it
  // with the one model present.
  ASSERT_TRUE((*store)->update_settings([](settings::AppSettings& s) {
                         s.onboarding_completed = true;
                         s.selected_model = "turbo";
                       }).ok());
  write_file(models() / "velto-hinglish-fast-q8_0.gguf", "x");
  ModelManagerContext ctx;
  ctx.resolve_app_data_dir = [this]() -> Result<fs::path> { return tmp.path() / "data"; };
  // No emitter or resource resolver is set; create() supplies a silent emitter and skips the
  // bundled copy.
  ctx.settings = std::make_shared<StoredModelSettings>(*store);
  ASSERT_TRUE(ModelManager::create(ctx).ok());
  EXPECT_EQ((*store)->get_settings().selected_model, "velto-hinglish-fast");
  // Flushing first makes the next check cover the stored value as well as the settings in memory.
  ASSERT_TRUE((*store)->flush().ok());
  EXPECT_EQ((*(*store)->stored_value())["selected_model"], "velto-hinglish-fast");
}

}  // namespace
}  // namespace velto::models

#include "lib/data_dirs.h"
#include "managers/model/app_context.h"

namespace velto::models {
namespace {

// Runs the start-up copy with the context the application builds for itself.
TEST_F(ManagerTest, ApplicationContextUsesTheDataFolderAndResources) {
  // Has to be set before the context is used, so that the data folder resolves inside the
  // temporary folder and not in the user's home.
  setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
  write_file(tmp.path() / "res" / "resources" / "models" / "ggml-small.bin", "bundled");
  auto m = ModelManager::create(app_model_manager_context(nullptr, emitter, tmp.path() / "res"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->models_dir(), app_data_dir() / "models");
  EXPECT_EQ(read_file(app_data_dir() / "models" / "ggml-small.bin"), "bundled");
  // The copied file is the built-in model's own, so its record counts as downloaded straight after
  // start-up.
  EXPECT_TRUE((*m)->get_model_info("small")->is_downloaded);
}

}  // namespace
}  // namespace velto::models
