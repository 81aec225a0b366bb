/*
 * Tests FileStore, which keeps each upload as two files in a files directory under its data
 * directory: the raw content as <id>.bin and the metadata JSON as <id>.json. A store opened on the
 * same directory reloads them. Insert, get, list and remove act on the loaded set and mirror every
 * change on disk, and a generation counter moves only when the set changes. Opening a store scans
 * the directory, loads each valid metadata file with its content, warns about and skips bad or
 * unsafe entries, and deletes temporaries left by interrupted writes. Injected directory-sync
 * failures check that a failed insert leaves nothing behind.
 */
#include "files/file_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "support/failing_sync.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morlith::files {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// On failure this records the error's report and returns null instead of a store.
std::shared_ptr<FileStore> open_store(const fs::path& data_dir) {
  auto store = FileStore::with_data_dir(data_dir);
  EXPECT_TRUE(store.has_value()) << store.error().report();
  return store ? *store : nullptr;
}

// directory_iterator gives no particular order, so the names are sorted before they are compared.
std::vector<std::string> sorted_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileStore, InsertWritesBothFilesAndSurvivesARestart) {
  TempDir dir;
  std::string id;
  {
    auto store = open_store(dir.path() / "data");
    // The filename has quotes that must be escaped in the metadata JSON. The content has an
    // embedded NUL, so its length is given explicitly to keep all 8 bytes.
    auto object = store->insert("notes \"1\".md", "assistants", "text/markdown", std::string("hi\0there", 8), 1700);
    ASSERT_TRUE(object.has_value());
    id = (*object)["id"];
    // The 37 characters are the five-character "file_" prefix followed by 32 more.
    EXPECT_EQ(id.size(), 37u);
    EXPECT_TRUE(id.starts_with("file_"));
    // bytes counts the NUL, and status reports processed at once.
    EXPECT_EQ(*object, (json::Value{{"bytes", 8},
                                    {"content_type", "text/markdown"},
                                    {"created_at", 1700},
                                    {"filename", "notes \"1\".md"},
                                    {"id", id},
                                    {"object", "file"},
                                    {"purpose", "assistants"},
                                    {"status", "processed"}}));
  }
  const fs::path files = dir.path() / "data" / "files";
  EXPECT_EQ(sorted_entries(files), (std::vector<std::string>{id + ".bin", id + ".json"}));
  EXPECT_EQ(read_text(files / (id + ".bin")), std::string("hi\0there", 8));
  // The metadata file holds only five fields, in this fixed order with two-space indentation.
  // bytes, object and status are not written to it.
  EXPECT_EQ(read_text(files / (id + ".json")),
            "{\n  \"id\": \"" + id +
                "\",\n  \"filename\": \"notes \\\"1\\\".md\",\n  \"purpose\": \"assistants\",\n"
                "  \"content_type\": \"text/markdown\",\n  \"created_at\": 1700\n}");

  // A second store on the same directory can only see the upload through what the first one wrote
  // to disk.
  auto reopened = open_store(dir.path() / "data");
  auto again = reopened->get(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content(), std::string("hi\0there", 8));
  EXPECT_EQ(again->filename, "notes \"1\".md");
  EXPECT_EQ(again->created_at, 1700u);
}

TEST(FileStore, EmptyUploadIsRefusedAndLeavesNothing) {
  TempDir dir;
  auto store = open_store(dir.path());
  // The generation is read before the refused insert, to prove below that the refusal changed
  // nothing.
  const std::uint64_t before = store->generation();
  auto object = store->insert("a.txt", "assistants", "text/plain", "", 1);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error(), (FileError{"Uploaded file is empty", "file", "empty_file", 400}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "files"));
  EXPECT_EQ(store->generation(), before);
}

TEST(FileStore, FailedWriteIsAPersistenceErrorAndStoresNothing) {
  TempDir dir;
  auto store = open_store(dir.path());
  // Something that is not a directory where the files directory should be.
  fs::remove(dir.path() / "files");
  write_text(dir.path() / "files", "in the way");
  auto object = store->insert("a.txt", "assistants", "text/plain", "x", 1);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().status, 500u);
  EXPECT_EQ(object.error().code, "persistence_error");
  EXPECT_EQ(object.error().param, "file");
  EXPECT_TRUE(object.error().message.starts_with("Failed to persist uploaded file: ")) << object.error().message;
  // The message ends with the OS error number in parentheses.
  EXPECT_TRUE(object.error().message.ends_with(")")) << object.error().message;  // "... (os error N)"
  // A failed write must not leave the file in the store's in-memory list either.
  EXPECT_EQ(store->list()["data"].size(), 0u);
}

TEST(FileStore, AWriteThatFailsAfterItsRenameLeavesNoFileBehind) {
  // The directory sync after the content's rename fails, or the one after
  // the metadata's: either way the upload failed and must not come back.
  for (const int passing : {0, 1}) {
    // passing selects which directory sync fails: 0 makes the first fail, after the content's
    // rename, and 1 lets that one pass and fails the next, after the metadata's.
    SCOPED_TRACE(passing);
    TempDir dir;
    auto store = open_store(dir.path());
    {
      // The injected failure lasts only for this scope, so the checks after it run with normal
      // syncs.
      testing::FailDirectorySync fail(passing);
      auto object = store->insert("a.txt", "assistants", "text/plain", "x", 1);
      ASSERT_FALSE(object.has_value());
      EXPECT_EQ(object.error().code, "persistence_error");
    }
    EXPECT_EQ(store->list()["data"].size(), 0u);
    // Both renamed files and any temporaries must be gone, because an entry found on disk would
    // reappear at the next open.
    EXPECT_EQ(sorted_entries(dir.path() / "files"), std::vector<std::string>{});
    EXPECT_EQ(open_store(dir.path())->list()["data"].size(), 0u) << "nothing comes back at a restart";
  }
}

TEST(FileStore, LoadSkipsBadAndUnsafeEntriesWithAWarning) {
  TempDir dir;
  const fs::path files = dir.path() / "files";
  auto meta = [](std::string_view id, std::string_view name) {
    // Builds valid metadata text with created_at 5 for each id and name.
    return StoredFileMetadata{std::string(id), std::string(name), "assistants", "text/plain", 5}.to_json();
  };
  write_text(files / "good.json", meta("file_good", "good.txt"));
  write_text(files / "file_good.bin", "content");
  // Loaded under the id it carries, with that id's content.
  write_text(files / "renamed.json", meta("file_other", "other.txt"));
  write_text(files / "file_other.bin", "other");
  // Metadata may also be a five-element array in field order.
  write_text(files / "array.json", R"(["file_arr", "arr.txt", "p", "text/plain", 3])");
  write_text(files / "file_arr.bin", "arr");
  // Unknown fields are ignored.
  write_text(files / "extra.json",
             R"({"unknown": 1, "id": "file_x", "filename": "x", "purpose": "p", "content_type": "t", "created_at": 1})");
  write_text(files / "file_x.bin", "x");
  // Skipped with a warning.
  write_text(files / "broken.json", "{not json");
  // Bad metadata follows: missing created_at, no .bin file, and a negative created_at, which does
  // not fit the unsigned field.
  write_text(files / "missing_key.json", R"({"id": "file_m", "filename": "m", "purpose": "p", "content_type": "t"})");
  write_text(files / "file_m.bin", "m");
  write_text(files / "no_bin.json", meta("file_nobin", "n"));
  write_text(files / "negative.json",
             R"({"id": "file_neg", "filename": "n", "purpose": "p", "content_type": "t", "created_at": -1})");
  write_text(files / "file_neg.bin", "n");
  write_text(dir.path() / "outside.bin", "secret");
  // Ids that are empty, are "..", or contain a slash or backslash are refused, so no id can name a
  // path outside the files directory.
  write_text(files / "escape.json", meta("../outside", "x"));
  write_text(files / "dot.json", meta("..", "x"));
  write_text(files / "empty_id.json", meta("", "x"));
  write_text(files / "slash.json", meta("a/b", "x"));
  write_text(files / "backslash.json", meta("a\\b", "x"));
  // Entries that cannot be read as files: opening a FIFO would wait for a
  // writer forever and stop the loading of everything after it.
  ASSERT_EQ(::mkfifo((files / "fifo.json").c_str(), 0600), 0);
  // Here the metadata is fine but its content is a FIFO, which is reported as not a regular file
  // instead of being opened.
  write_text(files / "fifo_bin.json", meta("file_fifo", "f"));
  ASSERT_EQ(::mkfifo((files / "file_fifo.bin").c_str(), 0600), 0);
  fs::create_directory(files / "dir.json");
  // Removed: the temporary file of an upload cut short, named after an id
  // this store makes.
  const std::string left = "file_0123456789abcdef0123456789abcdef.tmp-0123456789abcdef0123456789abcdef";
  write_text(files / left, "leftover");
  // Passed over without a word.
  write_text(files / "upper.JSON", meta("file_upper", "u"));
  write_text(files / "file_upper.bin", "u");
  write_text(files / "file_lonely.bin", "no metadata");
  // This temporary's id is not in the store's shape, so it is kept.
  write_text(files / "file_left.tmp-0123456789abcdef0123456789abcdef", "leftover");

  testing_support::LogCapture capture("morlith=info");
  auto store = open_store(dir.path());
  std::vector<std::string> ids;
  for (const auto& f : store->snapshot()) ids.push_back(f.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"file_arr", "file_good", "file_other", "file_x"}));
  EXPECT_EQ(store->get("file_other")->content(), "other");
  EXPECT_EQ(store->get("file_good")->content(), "content");

  const std::vector<std::string> lines = capture.lines();
  for (std::string_view name : {"broken.json", "missing_key.json", "no_bin.json", "negative.json", "escape.json",
                                "dot.json", "empty_id.json", "slash.json", "backslash.json", "fifo.json",
                                "fifo_bin.json", "dir.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(capture.contains("WARN morlith::files: failed to load persisted file " + (files / name).string() + ": "));
  }
  EXPECT_TRUE(capture.contains("missing_key.json: missing field `created_at` at line 1 column"));
  EXPECT_TRUE(capture.contains("no_bin.json: No such file or directory (os error 2)"));
  EXPECT_TRUE(capture.contains("fifo_bin.json: not a regular file"));
  EXPECT_TRUE(capture.contains("INFO morlith::files: removed 1 leftover temporary file(s) of unfinished writes from " +
                               files.string()));
  // 13 lines are the 12 warnings checked above plus the one info line about removed temporaries,
  // so no other entry may log anything.
  EXPECT_EQ(lines.size(), 13u) << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(files / left));
  for (std::string_view kept : {"file_left.tmp-0123456789abcdef0123456789abcdef", "file_lonely.bin"}) {
    EXPECT_TRUE(fs::exists(files / kept)) << kept;
  }

  // A deletion never reaches outside the files directory.
  EXPECT_FALSE(store->remove("../outside").has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "outside.bin"));
}

TEST(FileStore, MetadataParseErrorsNameTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The cases are a repeated key, a missing field, a non-object, a fractional created_at, and an
  // array of the wrong length. Each error must contain the given phrase.
  const Case cases[] = {
      {R"({"id":"a","filename":"b","purpose":"c","content_type":"d","created_at":1,"id":"e"})", "duplicate field `id`"},
      {R"({"id":"a"})", "missing field `filename`"},
      {R"("text")", "expected struct StoredFileMetadata"},
      {R"({"id":"a","filename":"b","purpose":"c","content_type":"d","created_at":1.5})", "invalid type"},
      {R"(["a","b","c"])", "invalid length 3, expected struct StoredFileMetadata with 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = StoredFileMetadata::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << parsed.error();
  }
}

TEST(FileStore, ListIsNewestFirstAndDeleteRemovesBothFiles) {
  TempDir dir;
  auto store = open_store(dir.path());
  // An empty store still lists an empty data array, with has_more false.
  EXPECT_EQ(store->list(), (json::Value{{"data", json::Value::array()}, {"has_more", false}, {"object", "list"}}));
  std::vector<std::string> ids;
  // Inserted with times 5, 0, 9, so the list must reorder them to 9, 5, 0.
  for (std::uint64_t t : {5, 0, 9}) ids.push_back((*store->insert("f", "p", "t", "x", t))["id"]);
  json::Value list = store->list();
  std::vector<std::uint64_t> times;
  for (const auto& f : list["data"]) times.push_back(f["created_at"]);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{9, 5, 0}));

  const std::uint64_t before = store->generation();
  auto deleted = store->remove(ids[0]);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, (json::Value{{"deleted", true}, {"id", ids[0]}, {"object", "file.deleted"}}));
  // A successful removal advances the generation.
  EXPECT_GT(store->generation(), before);
  EXPECT_FALSE(fs::exists(dir.path() / "files" / (ids[0] + ".bin")));
  EXPECT_FALSE(fs::exists(dir.path() / "files" / (ids[0] + ".json")));
  // A second removal of the same id reports not found, and so does a lookup.
  EXPECT_EQ(store->remove(ids[0]).error(), file_not_found(ids[0]));
  EXPECT_EQ(store->get_object(ids[0]).error().status, 404u);

  // Files that vanished from disk already: still deleted, no warning.
  testing_support::LogCapture capture("morlith=info");
  // The content file is deleted behind the store's back; removal still succeeds and logs nothing.
  fs::remove(dir.path() / "files" / (ids[1] + ".bin"));
  EXPECT_TRUE(store->remove(ids[1]).has_value());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(FileStore, NewestFirstPutsObjectsWithoutAUsableTimeLast) {
  std::vector<json::Value> objects = {
      {{"n", 0}, {"created_at", "7"}},  {{"n", 1}, {"created_at", 3}},     {{"n", 2}},
      {{"n", 3}, {"created_at", -1}},   {{"n", 4}, {"created_at", 3}},     {{"n", 5}, {"created_at", 1.5}},
      {{"n", 6}, {"created_at", 18446744073709551615ULL}}, {{"n", 7}, {"created_at", nullptr}},
  };
  // Only non-negative integer times are usable. The maximum 64-bit value sorts first, and the two
  // objects at 3 keep their input order (1 before 4). The string, absent, negative, fractional and
  // null times go to the end in their input order: 0, 2, 3, 5, 7.
  sort_newest_first(objects);
  std::vector<int> order;
  for (const auto& o : objects) order.push_back(o["n"]);
  EXPECT_EQ(order, (std::vector<int>{6, 1, 4, 0, 2, 3, 5, 7}));
}

TEST(FileStore, TextFilesByTypeOrName) {
  struct Case {
    std::string_view type;
    std::string_view name;
    bool text;
  };
  // A text/ type counts as text only in lower case, and application/json only exactly, with no
  // parameters. When the type does not decide, the name's extension does, case-sensitively: .json
  // and .toml count as text, while .pdf and .MD do not.
  const Case cases[] = {
      {"text/markdown", "x.bin", true},
      {"application/json", "x", true},
      {"application/json; charset=utf-8", "x", false},
      {"application/pdf", "report.pdf", false},
      {"application/pdf", "data.json", true},
      {"application/octet-stream", "notes.MD", false},
      {"application/octet-stream", "a.toml", true},
      {"TEXT/plain", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.name));
    // Only the content type and filename vary; the one-byte content plays no part in the decision.
    StoredFile f{.id = "file_1",
                 .filename = std::string(c.name),
                 .purpose = "p",
                 .bytes = std::make_shared<const std::string>("x"),
                 .content_type = std::string(c.type)};
    EXPECT_EQ(is_text_file(f), c.text);
  }
}

TEST(FileStore, StartFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file sits where the data directory should be created, so opening the store fails
  // with the OS error text.
  write_text(dir.path() / "data", "a file where the directory should be");
  auto store = FileStore::with_data_dir(dir.path() / "data");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace morlith::files
