/*
 * Checks how ModelRegistry::load() turns a directory tree into named, versioned models, and how
 * the lookups answer afterwards. The fixture gives each test a scratch directory, which the test
 * fills with copies of two small models, junk files or links. load_captured() then loads it while
 * recording both output streams, so that the registry's contents, its log on stdout and its
 * complaints on stderr can be compared together. A bad entry inside the tree is expected to be
 * skipped, whereas a root directory that cannot be scanned fails the load with a status.
 */
#include "server/serving/model_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/status_matchers.h"

namespace zyvo_server {
namespace model_registry_test {
namespace {

namespace fs = std::filesystem;
using zyvo::rt::ErrorCode;
using ::zyvo::rt::testing::StatusIs;

// The two fixtures differ in the name of their input, x and y, so a test can tell from a loaded
// model which file it came from.
const fs::path kModelX = fs::path(ZYVO_FIXTURE_DIR) / "server" / "identity_x.zyvo";
const fs::path kModelY = fs::path(ZYVO_FIXTURE_DIR) / "server" / "identity_y.zyvo";

zyvo::rt::LoadOptions options() {
  zyvo::rt::LoadOptions o;
  o.n_threads = 1;
  return o;
}

// name -> versions in ascending order, read back through the public lookups.
std::map<std::string, std::vector<std::string>> contents(const ModelRegistry& registry) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : registry.model_names()) out[name] = registry.versions(name);
  return out;
}

struct Captured {
  zyvo::rt::StatusOr<std::unique_ptr<ModelRegistry>> result;
  std::string out;
  std::string err;
};

// Both captures are ended right after the load, before any assertion can leave the test:
// GoogleTest allows one capture per stream at a time, and a capture left open would break the next
// one.
Captured load_captured(const std::string& dir) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = ModelRegistry::load(dir, options());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return Captured{std::move(result), std::move(out), std::move(err)};
}

// Streaming a path writes it in double quotes with quotes and backslashes escaped, which is the
// form the registry's log lines are expected to have.
std::string quoted(const fs::path& path) {
  std::ostringstream s;
  s << path;
  return s.str();
}

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kModelX)) << kModelX;
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    root_ = fs::path(::testing::TempDir()) /
            ("model_registry_test_" + std::to_string(getpid()) + "_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Process ids are reused, so a directory left by an earlier run that ended early may still be
    // here.
    fs::remove_all(root_);
    // The scanned directory is one level below root_, which leaves room beside it for link targets
    // and files the walk must not find by itself.
    dir_ = root_ / "models";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may stop while dir_ has no permissions, and remove_all() could not list it then. The
    // overloads with an error code keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Copies `model` to DIR/rel (any missing directories made).
  void place(const std::string& rel, const fs::path& model = kModelX) {
    const fs::path target = dir_ / rel;
    fs::create_directories(target.parent_path());
    fs::copy_file(model, target, fs::copy_options::overwrite_existing);
  }
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path target = dir_ / rel;
    fs::create_directories(target.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a load reads it.
    std::ofstream(target, std::ios::binary) << bytes;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(ModelRegistryTest, LayoutsGiveNamesAndVersions) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // model files placed under the directory
    std::map<std::string, std::vector<std::string>> want;
  };
  // A flat file NAME.zyvo is version "1" of NAME; a nested one must be exactly
  // NAME/VERSION/model.zyvo. The extension is matched case-sensitively, and a bare ".zyvo" has no
  // extension for std::filesystem, so it is no model. Versions sort as text, which puts "10"
  // before "9". A tree without any model is a successful, empty load.
  const Case cases[] = {
      {"flat files", {"a.zyvo", "b.zyvo"}, {{"a", {"1"}}, {"b", {"1"}}}},
      {"nested versions", {"m/1/model.zyvo", "m/2/model.zyvo"}, {{"m", {"1", "2"}}}},
      {"versions order as strings", {"m/9/model.zyvo", "m/10/model.zyvo"}, {{"m", {"10", "9"}}}},
      {"model.zyvo at the top is flat", {"model.zyvo"}, {{"model", {"1"}}}},
      {"both layouts side by side",
       {"x.zyvo", "y/3/model.zyvo", "y/1.5/model.zyvo"},
       {{"x", {"1"}}, {"y", {"1.5", "3"}}}},
      {"last dot starts the extension", {"a.b.zyvo"}, {{"a.b", {"1"}}}},
      {"dot entries are walked",
       {".hidden/1/model.zyvo", ".h.zyvo"},
       {{".hidden", {"1"}}, {".h", {"1"}}}},
      {"names and versions with @",
       {"a@b/1/model.zyvo", "a/b@1/model.zyvo"},
       {{"a@b", {"1"}}, {"a", {"b@1"}}}},
      {"files fitting neither layout",
       {"a/b.zyvo", "a/model.zyvo", "a/1/x/model.zyvo", "A.ZYVO", "c.Zyvo", ".zyvo", "d.zyvo.bak",
        "m/1/model.zyvo.txt", "m/1/other.zyvo"},
       {}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, since files of the previous case would otherwise
    // show up as extra models.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& file : c.files) place(file);
    Captured got = load_captured(dir_.string());
    ASSERT_TRUE(got.result.ok()) << got.result.message();
    EXPECT_EQ(contents(*got.result.value()), c.want);
    EXPECT_EQ(got.err, "");
    size_t lines = std::count(got.out.begin(), got.out.end(), '\n');
    size_t models = 0;
    // One stdout line is expected per loaded version, not per name: the case with both layouts has
    // two names but 1 + 2 = 3 lines.
    for (const auto& [name, versions] : c.want) models += versions.size();
    EXPECT_EQ(lines, models) << got.out;
  }
}

TEST_F(ModelRegistryTest, LogsEachLoadAndSkipsOtherFiles) {
  place("a.zyvo");
  place("m/7/model.zyvo");
  write("notes.txt", "not a model");
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  const std::string flat = "[ModelRegistry] Loaded a v1 from " + quoted(dir_ / "a.zyvo") + "\n";
  const std::string nested =
      "[ModelRegistry] Loaded m v7 from " + quoted(dir_ / "m" / "7" / "model.zyvo") + "\n";
  // The order in which a directory is walked is unspecified, so either order of the two lines is
  // accepted.
  EXPECT_TRUE(got.out == flat + nested || got.out == nested + flat) << got.out;
  EXPECT_EQ(got.err, "");
}

TEST_F(ModelRegistryTest, LookupsByNameAndVersion) {
  // Version 9 gets the model with input x and version 10 the one with input y, so the input name
  // shows which version a lookup chose.
  place("m/9/model.zyvo", kModelX);
  place("m/10/model.zyvo", kModelY);
  place("solo.zyvo");
  auto loaded = ModelRegistry::load(dir_.string(), options());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const ModelRegistry& registry = *loaded.value();

  struct Case {
    const char* name;
    const char* version;
    const char* input;  // the input name of the model found; null: none found
  };
  // An empty version asks for the greatest one by string order, so "m" gives 9 rather than 10.
  // Given versions must match character for character: "09" does not find "9". Names are
  // case-sensitive as well.
  const Case cases[] = {
      {"m", "", "x"},  // "9" is the greatest version string
      {"m", "9", "x"},      {"m", "10", "y"},  {"m", "1", nullptr},
      {"m", "09", nullptr}, {"solo", "", "x"}, {"solo", "1", "x"},
      {"M", "", nullptr},   {"", "", nullptr}, {"missing", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " version '" + c.version + "'");
    const auto model = registry.get(c.name, c.version);
    // is_ready() has to agree with get() in every case, found or not.
    EXPECT_EQ(registry.is_ready(c.name, c.version), c.input != nullptr);
    if (c.input == nullptr) {
      EXPECT_EQ(model, nullptr);
      continue;
    }
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->inputs().size(), 1u);
    EXPECT_EQ(model->inputs()[0].name, c.input);
  }
  EXPECT_EQ(registry.versions("m"), (std::vector<std::string>{"10", "9"}));
  EXPECT_EQ(registry.versions("nope"), std::vector<std::string>{});
  // The same shared model each time: the registry holds it, callers share it.
  EXPECT_EQ(registry.get("m", "9"), registry.get("m", ""));

  // The loaded model predicts.
  zyvo::rt::TensorMap inputs;
  // The fixture hands its input through, so the second column must come back as -2.0, a value that
  // float holds exactly.
  inputs["x"] = zyvo::rt::Tensor::from_floats(1, 2, {1.5f, -2.0f});
  auto out = registry.get("solo", "")->predict(inputs, {});
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out.value().at("x").get(0, 1), -2.0);
}

TEST_F(ModelRegistryTest, EmptyRegistryHoldsNothing) {
  const ModelRegistry registry;
  EXPECT_TRUE(registry.model_names().empty());
  EXPECT_EQ(registry.get("a", ""), nullptr);
  EXPECT_FALSE(registry.is_ready("a", "1"));
  EXPECT_TRUE(registry.versions("a").empty());
}

// a.zyvo and a/1/model.zyvo are both model a version 1: both load and log, the later one stays.
TEST_F(ModelRegistryTest, SameNameAndVersionTwiceKeepsTheLaterFile) {
  place("a.zyvo", kModelX);
  // The second file has the other input name, so the surviving model reveals its source.
  place("a/1/model.zyvo", kModelY);
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  const std::string flat = "[ModelRegistry] Loaded a v1 from " + quoted(dir_ / "a.zyvo") + "\n";
  const std::string nested =
      "[ModelRegistry] Loaded a v1 from " + quoted(dir_ / "a" / "1" / "model.zyvo") + "\n";
  ASSERT_TRUE(got.out == flat + nested || got.out == nested + flat) << got.out;
  // Which file comes later depends on the walk order, so it is read from the log instead of being
  // assumed. If the nested line is last, the model must have input y.
  const bool nested_later = got.out == flat + nested;
  const auto model = got.result.value()->get("a", "1");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->inputs()[0].name, nested_later ? "y" : "x");
  // Two loads were logged, but the version is listed once: the later model replaced the earlier
  // one.
  EXPECT_EQ(got.result.value()->versions("a"), std::vector<std::string>{"1"});
}

// A directory written with trailing separators loads the same models, logged with the same paths,
// as the directory written without them.
TEST_F(ModelRegistryTest, TrailingSeparatorsFindTheSameModels) {
  place("flat.zyvo");
  place("n/2/model.zyvo");
  const Captured plain = load_captured(dir_.string());
  ASSERT_TRUE(plain.result.ok());
  const std::map<std::string, std::vector<std::string>> want = {{"flat", {"1"}}, {"n", {"2"}}};
  // The baseline is checked first; otherwise the cases below could match a load that was itself
  // wrong.
  ASSERT_EQ(contents(*plain.result.value()), want);
  struct Case {
    std::string dir;
    bool same_log;  // a relative directory logs relative paths
  };
  const Case cases[] = {
      {dir_.string() + "/", true},
      {dir_.string() + "///", true},
      {fs::relative(dir_).string() + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Captured got = load_captured(c.dir);
    ASSERT_TRUE(got.result.ok()) << got.result.message();
    EXPECT_EQ(contents(*got.result.value()), want);
    EXPECT_EQ(got.err, "");
    if (c.same_log) {
      EXPECT_EQ(got.out, plain.out);
    }
  }
}

TEST_F(ModelRegistryTest, SymbolicLinks) {
  // Lies outside dir_, so nothing in it can be reached except through the links made below.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "1");
  fs::copy_file(kModelX, outside / "target.zyvo");
  // Makes entering dirlink visible: the walk would then find dirlink/1/model.zyvo and add a model
  // named dirlink.
  fs::copy_file(kModelX, outside / "1" / "model.zyvo");
  fs::create_symlink(outside / "target.zyvo", dir_ / "linked.zyvo");  // a link to a file counts
  fs::create_directory_symlink(outside, dir_ / "dirlink");            // never entered
  fs::create_symlink(root_ / "absent.zyvo", dir_ / "dangling.zyvo");  // not a regular file
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(contents(*got.result.value()),
            (std::map<std::string, std::vector<std::string>>{{"linked", {"1"}}}));
  EXPECT_EQ(got.err, "");
}

// A nested model file that is a link is judged, and named, by the place its target resolves to.
TEST_F(ModelRegistryTest, NestedLinkIsNamedByItsTarget) {
  place("m/3/model.zyvo");
  fs::create_directories(dir_ / "alias");
  // Taken by its own path this link would fit no layout, as alias has no version directory. It
  // resolves to m/3/model.zyvo and so counts as m version 3.
  fs::create_symlink(dir_ / "m" / "3" / "model.zyvo", dir_ / "alias" / "model.zyvo");
  fs::create_directories(root_ / "elsewhere");
  fs::copy_file(kModelX, root_ / "elsewhere" / "target.zyvo");
  fs::create_directories(dir_ / "x" / "1");
  // The reverse case: the link's own path looks like x version 1, but its target is outside the
  // model directory, so no model x may appear.
  fs::create_symlink(root_ / "elsewhere" / "target.zyvo", dir_ / "x" / "1" / "model.zyvo");
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(contents(*got.result.value()),
            (std::map<std::string, std::vector<std::string>>{{"m", {"3"}}}));
  const std::string via_link =
      "[ModelRegistry] Loaded m v3 from " + quoted(dir_ / "alias" / "model.zyvo") + "\n";
  EXPECT_NE(got.out.find(via_link), std::string::npos) << got.out;
  // m version 3 is loaded twice, once directly and once through the alias, and the x link adds no
  // line.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 2) << got.out;
  EXPECT_EQ(got.err, "");
}

TEST_F(ModelRegistryTest, FileThatFailsToLoadIsReportedAndSkipped) {
  place("good.zyvo");
  write("bad.zyvo", "\xff\xff\xff\xff garbage");
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(contents(*got.result.value()),
            (std::map<std::string, std::vector<std::string>>{{"good", {"1"}}}));
  // The line on stderr joins the quoted path and the runtime's own error text, and the good file
  // beside it still loads.
  EXPECT_EQ(got.err, "[ModelRegistry] Failed to load " + quoted(dir_ / "bad.zyvo") +
                         ": zyvo: failed to parse protobuf model\n");
  EXPECT_EQ(got.out, "[ModelRegistry] Loaded good v1 from " + quoted(dir_ / "good.zyvo") + "\n");
}

TEST_F(ModelRegistryTest, PathQuotingEscapesQuotesAndBackslashes) {
  place("we\"ird\\name.zyvo");
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  // The expected line is spelled out instead of built with quoted(), so the escaping itself is
  // tested. The model name is logged raw; only the path is escaped.
  EXPECT_EQ(got.out, "[ModelRegistry] Loaded we\"ird\\name v1 from \"" + dir_.string() +
                         "/we\\\"ird\\\\name.zyvo\"\n");
}

TEST_F(ModelRegistryTest, DirectoryThatCannotBeScanned) {
  struct Case {
    const char* name;
    std::string dir;
    ErrorCode code;
    std::string message;
  };
  std::ofstream(root_ / "plain_file") << "x";
  // Messages repeat the directory exactly as the caller wrote it, trailing slash included. A path
  // below a regular file counts as missing, while a path that exists but is no directory gets a
  // different code.
  const Case cases[] = {
      {"missing", (root_ / "nope").string(), ErrorCode::PATH_NOT_FOUND,
       "model_dir does not exist: " + (root_ / "nope").string()},
      {"missing, as written", "relative/nope/", ErrorCode::PATH_NOT_FOUND,
       "model_dir does not exist: relative/nope/"},
      {"empty path", "", ErrorCode::PATH_NOT_FOUND, "model_dir does not exist: "},
      {"below a file", (root_ / "plain_file" / "x").string(), ErrorCode::PATH_NOT_FOUND,
       "model_dir does not exist: " + (root_ / "plain_file" / "x").string()},
      {"a file", (root_ / "plain_file").string(), ErrorCode::RUNTIME_ERROR,
       "model_dir is not a directory: " + (root_ / "plain_file").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured got = load_captured(c.dir);
    EXPECT_THAT(got.result, StatusIs(c.code, c.message));
    // These failures are told through the status alone, so both streams must stay empty.
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
  }
}

// Entries that cannot be examined are reported and skipped; the rest of the walk goes on.
TEST_F(ModelRegistryTest, UnexaminableEntriesAreSkipped) {
  place("good.zyvo");
  // Each link points to the other, so resolving either one never ends and the system gives up with
  // an error. A link may be made before its target exists, which lets the first one precede the
  // second.
  fs::create_symlink(dir_ / "loop_b.zyvo", dir_ / "loop_a.zyvo");
  fs::create_symlink(dir_ / "loop_a.zyvo", dir_ / "loop_b.zyvo");
  Captured got = load_captured(dir_.string());
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(contents(*got.result.value()),
            (std::map<std::string, std::vector<std::string>>{{"good", {"1"}}}));
  for (const char* link : {"loop_a.zyvo", "loop_b.zyvo"}) {
    // Searches for each line separately because the two may come in either order.
    EXPECT_NE(got.err.find("[ModelRegistry] Cannot examine " + quoted(dir_ / link) +
                           ": Too many levels of symbolic links\n"),
              std::string::npos)
        << got.err;
  }
}

TEST_F(ModelRegistryTest, UnreadableDirectoriesDoNotEndTheProcess) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  place("good.zyvo");
  place("locked/1/model.zyvo");
  fs::permissions(dir_ / "locked", fs::perms::none);
  Captured got = load_captured(dir_.string());
  // Restored before the assertions: TearDown gives permissions back to dir_ only, so a failed
  // ASSERT would otherwise leave a subdirectory that cannot be removed.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(contents(*got.result.value()),
            (std::map<std::string, std::vector<std::string>>{{"good", {"1"}}}));
  EXPECT_EQ(got.err, "[ModelRegistry] Cannot read directory " + quoted(dir_ / "locked") +
                         ": Permission denied\n");

  // Now the root itself is closed. There is nothing to skip to, so the whole load must fail
  // instead of returning an empty registry.
  fs::permissions(dir_, fs::perms::none);
  got = load_captured(dir_.string());
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_THAT(got.result,
              StatusIs(ErrorCode::RUNTIME_ERROR,
                       "cannot scan model_dir " + dir_.string() + ": Permission denied"));
}

TEST_F(ModelRegistryTest, ConcurrentLookupsShareOneModel) {
  place("m/1/model.zyvo");
  place("m/2/model.zyvo");
  auto loaded = ModelRegistry::load(dir_.string(), options());
  ASSERT_TRUE(loaded.ok());
  const ModelRegistry& registry = *loaded.value();
  const auto expected = registry.get("m", "2");
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element; they are compared after the
  // joins. Counting also keeps a failure from printing thousands of messages.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Shared pointers compare by address, so this asks for the very same model object, not an
        // equal one. "2" is the greatest version, hence the answer for an empty version.
        if (registry.get("m", "") != expected || registry.versions("m").size() != 2)
          ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace model_registry_test
}  // namespace zyvo_server
