/*
 * Checks the embedded catalogue's contents and the rules of the reader and the entry builder. The
 * EmbeddedCatalogTest cases read the shared catalogue, so their counts, sizes and ranks have to be
 * updated whenever the embedded document changes. The ParseCatalogTest cases build small documents
 * with doc_with instead and do not depend on its models.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto::catalog {
namespace {

// Gives a reference into the shared entries. An unknown slug throws, which fails the calling test
// rather than handing it a wrong entry.
const CatalogEntry& entry_of(const std::string& slug) {
  for (const auto& e : catalog_entries())
    if (models::as_hugging_face(e.source)->repo_id == "nodra-computer/" + slug + "-gguf") return e;
  throw std::runtime_error("no entry " + slug);
}

TEST(EmbeddedCatalogTest, HasTheDocumentedShape) {
  const Catalog& c = catalog();
  ASSERT_EQ(c.models.size(), 69u);
  size_t files = 0, q8 = 0, ranked = 0, ranked_not_recommended = 0;
  for (const auto& m : c.models) {
    files += m.files.size();
    // An absent default_quant compares unequal to the text, so it is simply not counted.
    q8 += m.default_quant == "Q8_0";
    if (m.recommended_rank) {
      ++ranked;
      ranked_not_recommended += !m.recommended;
    }
    EXPECT_EQ(m.revision->size(), 40u) << m.id;
    EXPECT_TRUE(models::is_recognised_architecture(*m.architecture)) << m.id;
    // Files must be listed by size, smallest first, with equal sizes allowed. Where default_quant
    // names no file, the fallback to the first one therefore picks the smallest.
    for (size_t i = 1; i < m.files.size(); ++i) EXPECT_LE(m.files[i - 1].size_bytes, m.files[i].size_bytes) << m.id;
  }
  EXPECT_EQ(files, 367u);
  EXPECT_EQ(q8, 47u);
  EXPECT_EQ(ranked, 10u);
  // A rank does not imply a recommendation: half of the ranked models in the document are not
  // recommended.
  EXPECT_EQ(ranked_not_recommended, 5u);
  EXPECT_EQ(c.mirrors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(embedded_catalog_text())["catalog_version"], 2);
}

TEST(EmbeddedCatalogTest, SeedsTheDefaultFileRecord) {
  const auto& e = entry_of("parakeet-unified-en-0.6b");
  auto m = model_info_from_catalog(e, e.default_file(), {});
  EXPECT_EQ(m.id, "nodra-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
  EXPECT_EQ(m.name, "Parakeet Unified EN 0.6B");
  EXPECT_EQ(m.filename, "parakeet-unified-en-0.6b-Q8_0.gguf");
  // Rounded down to whole mebibytes, as is the 455 further below.
  EXPECT_EQ(m.size_mb, 697u);
  EXPECT_FLOAT_EQ(m.accuracy_score, 0.9f);
  EXPECT_FLOAT_EQ(m.speed_score, 0.79f);
  EXPECT_TRUE(m.is_recommended);
  // The rank map is keyed by the full record id, repository plus default file, not by the
  // repository alone. The other quantisation's id is therefore missing from it, as the end of this
  // test checks.
  EXPECT_EQ(recommended_rank_map().at(m.id), 40u);
  EXPECT_TRUE(m.supports_streaming);
  EXPECT_FALSE(m.supports_translation);
  EXPECT_FALSE(m.supports_language_detection);
  EXPECT_EQ(m.supported_languages, std::vector<std::string>{"en"});
  EXPECT_FALSE(m.supports_language_selection);
  EXPECT_EQ(m.engine_type, models::EngineType::TranscribeCpp);
  EXPECT_FALSE(m.is_custom);

  // The smallest file comes first, so this is a quantisation other than the default. The assertion
  // stops the test if the order changes, before the values below are compared with the wrong file.
  const QuantFile* q4 = &e.files[0];
  ASSERT_EQ(q4->quant, "Q4_K_M");
  // The state reads: no partial bytes, downloaded, not downloading.
  auto other = model_info_from_catalog(e, q4, {0, true, false});
  EXPECT_EQ(other.id, "nodra-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q4_K_M.gguf");
  EXPECT_EQ(other.name, "Parakeet Unified EN 0.6B (Q4_K_M)");
  // 477,700,000 / 1,048,576 is about 455.6, cut to 455.
  EXPECT_EQ(other.size_mb, 455u);
  EXPECT_EQ(other.size_bytes, 477'700'000u);
  EXPECT_FALSE(other.is_recommended);
  EXPECT_TRUE(other.is_downloaded);
  EXPECT_EQ(recommended_rank_map().count(other.id), 0u);
}

TEST(EmbeddedCatalogTest, PinsAndRanks) {
  // On the scale rank * 10 + 100 used for document ranks, 160 stands for 6 and 200 for 10. The
  // ranks 20, 70 and 80 lie below its start of 100 and so come from pins, which may also give a
  // rank without recommending the model. The last case has neither.
  struct Case {
    std::string slug;
    bool recommended;
    std::optional<uint32_t> rank;
  } cases[] = {{"whisper-medium", false, 80},           {"cohere-transcribe-03-2026", false, 70},
               {"parakeet-tdt-0.6b-v3", true, 20},       {"Voxtral-Mini-4B-Realtime-2602", false, 160},
               {"Fun-ASR-MLT-Nano-2512", false, 200},    {"canary-1b-flash", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    const auto& e = entry_of(c.slug);
    EXPECT_EQ(e.recommended, c.recommended);
    EXPECT_EQ(e.recommended_rank, c.rank);
  }
}

TEST(EmbeddedCatalogTest, TellsNonDefaultQuants) {
  const std::string repo = "nodra-computer/multitalker-parakeet-streaming-0.6b-v1-gguf";
  EXPECT_EQ(entry_of("multitalker-parakeet-streaming-0.6b-v1").default_file()->filename,
            "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  // The whole path inside the repository is compared, so a file with the default's base name in a
  // subfolder is still a non-default one.
  EXPECT_TRUE(catalog_is_non_default_quant(repo, "bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf"));
  EXPECT_FALSE(catalog_is_non_default_quant(repo, "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf"));
  // False also covers files the catalogue does not know, so it must not be read as "this is the
  // default".
  EXPECT_FALSE(catalog_is_non_default_quant(repo, "unlisted.gguf"));
  EXPECT_FALSE(catalog_is_non_default_quant("other/repo", "multitalker-parakeet-streaming-0.6b-v1-Q4_K_M.gguf"));
}

// A one-model document with `model` spliced over a valid model object.
std::string doc_with(const std::string& extra_keys, const std::string& files = R"([{"filename":"a-Q4.gguf","quant":"Q4","size_bytes":1048576},{"filename":"a-Q8.gguf","quant":"Q8","size_bytes":2097152,"sha256":null}])",
                     const std::string& caps = R"({"streaming":false,"translate":true,"lang_detect":false,"timestamps":"word"})") {
  // `extra_keys` lands directly behind the files array and has to bring its own leading comma. A
  // key that is already in the model, such as "name", then appears twice, which one of the cases
  // below uses.
  return R"({"catalog_version":2,"models":[{"id":"o/a-gguf","name":"A","description":"d","languages":["zh-Hans","en","zh"],"capabilities":)" +
         caps + R"(,"files":)" + files + extra_keys + "}]}";
}

TEST(ParseCatalogTest, DocumentVariants) {
  // Keys the reader does not know are skipped with everything in them, even the repeated "id"
  // under "extra", while a repeated key that it keeps is refused. 4294967296 is 2^32, one more
  // than a uint32_t can hold. Null counts as absent for optional keys.
  struct Case {
    std::string name;
    std::string doc;
    bool valid;
  } cases[] = {
      {"minimal", doc_with(""), true},
      {"unknown key", doc_with(R"(,"family":"x","extra":{"id":1,"id":2})"), true},
      {"no capabilities", R"({"models":[{"id":"o","name":"A","description":"d","languages":[],"files":[]}]})", false},
      {"capabilities without lang_detect", doc_with("", "[]", R"({"streaming":false,"translate":true})"), false},
      {"kept key twice", doc_with(R"(,"name":"B")"), false},
      {"negative size", doc_with("", R"([{"filename":"x","quant":"Q","size_bytes":-1}])"), false},
      {"fractional rank", doc_with(R"(,"recommended_rank":1.5)"), false},
      {"rank too large", doc_with(R"(,"recommended_rank":4294967296)"), false},
      {"recommended not a bool", doc_with(R"(,"recommended":"yes")"), false},
      {"nulls for optional keys", doc_with(R"(,"revision":null,"speed_score":null,"recommended":null,"default_quant":null)"), true},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_catalog(c.doc);
    // The error text is read only from a failed result, since a successful one carries a catalogue
    // instead.
    EXPECT_EQ(r.ok(), c.valid) << (r.ok() ? "" : r.error());
  }
}

TEST(ParseCatalogTest, DerivedEntryRules) {
  // Rank 0 is a rank, not a missing one, so it becomes 0 * 10 + 100 = 100. The null score ends up
  // as 0 and the 50 as 0.5.
  auto c = parse_catalog(doc_with(R"(,"recommended_rank":0,"speed_score":null,"accuracy_score":50,"default_quant":"Q9")"));
  ASSERT_TRUE(c.ok()) << c.error();
  auto entries = build_catalog_entries(*c);
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.recommended_rank, 100u);
  EXPECT_EQ(e.speed_score, 0.0f);
  EXPECT_FLOAT_EQ(e.accuracy_score, 0.5f);
  EXPECT_EQ(e.id, "o/a-gguf/a-Q4.gguf");  // "Q9" names no file: the first file
  EXPECT_EQ(std::get<models::HuggingFaceSource>(e.source).revision, "main");
  auto m = model_info_from_catalog(e, e.default_file(), {});
  // "zh-Hans" and "zh" fall together into one code that keeps the place of the first, so three
  // listed languages become two.
  EXPECT_EQ(m.supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(m.supports_language_selection);
  EXPECT_TRUE(m.supports_translation);

  auto empty = parse_catalog(doc_with("", "[]"));
  ASSERT_TRUE(empty.ok());
  // The entry is copied out, because the vector it comes from is gone at the end of this
  // statement.
  auto none = build_catalog_entries(*empty)[0];
  EXPECT_EQ(none.id, "o/a-gguf/");
  // With no files default_file() is null, and the record must come out with an empty file name and
  // size 0 instead of reading through it.
  auto rec = model_info_from_catalog(none, none.default_file(), {});
  EXPECT_EQ(rec.filename, "");
  EXPECT_EQ(rec.size_mb, 0u);
}

}  // namespace
}  // namespace velto::catalog
