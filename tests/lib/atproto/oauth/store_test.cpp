/*
 * Tests the session store file: open_session_store_file creates or checks the file, and write and
 * read then go through it by key. Each test gets a fresh TempDir and a umask of 022 from the
 * fixture, so the modes checked (0600 for the file, 0700 for new folders) are ones the store sets
 * itself. Helpers build sample state and session records, read modes and inodes with lstat so
 * links are not followed, and list folders sorted to show that no temporary file stays behind. The
 * tests cover refusal of links, folders and foreign owners, whole-file replacement, member order,
 * nesting limits and decoding of each entry kind.
 */
#include "atproto/oauth/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "temp_dir.hpp"

namespace atproto::oauth {
namespace {

using oauth_test::read_file;
using oauth_test::TempDir;
using oauth_test::write_file;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Key fields shared by both sample records; the pretty-form test shows them written as kty, crv,
// x, y and d.
Jwk sample_jwk() { return Jwk{"EC", "P-256", "xx", "yy", "dd"}; }

// A pending-authorization record with every optional set except the revocation endpoint; in the
// expected pretty output that member is left out rather than written as null.
OAuthStateRecord sample_state() {
  return OAuthStateRecord{
      .state = "st1",
      .authserver_url = "https://auth.example",
      .account_did = "did:plc:abc",
      .scopes = {"atproto", "transition:generic"},
      .request_uri = "urn:ietf:params:oauth:request_uri:req-1",
      .authserver_token_endpoint = "https://auth.example/oauth/token",
      .authserver_revocation_endpoint = std::nullopt,
      .pkce_verifier = "verifier",
      .dpop_key = sample_jwk(),
      .dpop_authserver_nonce = "n1",
  };
}

// A session record with scope, refresh_token and expires_at empty; unlike the state record's unset
// member, these are written as null members.
OAuthSessionRecord sample_session() {
  return OAuthSessionRecord{
      .account_did = "did:plc:abc",
      .session_id = "sess1",
      .host_url = "https://pds.example",
      .authserver_url = "https://auth.example",
      .authserver_token_endpoint = "https://auth.example/oauth/token",
      .authserver_revocation_endpoint = "https://auth.example/oauth/revoke",
      .scopes = {"atproto"},
      .dpop_key = sample_jwk(),
      .dpop_authserver_nonce = "n1",
      .dpop_host_nonce = "n2",
      .iss = "https://auth.example",
      .sub = "did:plc:abc",
      .aud = "https://pds.example",
      .scope = std::nullopt,
      .refresh_token = std::nullopt,
      .access_token = "at1",
      .token_type = TokenType::DPoP,
      .expires_at = std::nullopt,
  };
}

// Permission bits only, since 07777 masks off the file-type bits; lstat reports a link's own mode
// rather than its target's. A failed lstat is recorded but still returns the zeroed mode.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A changed inode between two calls shows the file was replaced by a rename rather than rewritten
// in place.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Sorted because directory_iterator gives no order, so a listing can be compared with a fixed
// vector; a leftover temporary file would show up as an extra name.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Names in document order; ordered_json keeps members in insertion order, which the ordering tests
// rely on.
std::vector<std::string> member_names(const nlohmann::ordered_json& document) {
  std::vector<std::string> names;
  for (const auto& item : document.items()) names.push_back(item.key());
  return names;
}

class OAuthSessionStoreTest : public ::testing::Test {
 protected:
  // The previous mask is put back in TearDown, so the fixed 022 only holds while one test runs.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Records the error text as a test failure instead of stopping the test.
  SessionStoreFile open_ok(const fs::path& path) {
    auto store = open_session_store_file(path);
    if (!store) ADD_FAILURE() << store.error().text();
    return std::move(*store);
  }

  TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when this initializer uses it.
  fs::path store_path_ = dir_ / "store.json";

 private:
  mode_t old_umask_ = 0;
};

TEST_F(OAuthSessionStoreTest, OpeningCreatesMissingFoldersOwnerOnlyAndAnEmptyObject) {
  fs::create_directory(dir_ / "kept");
  ::chmod((dir_ / "kept").c_str(), 0755);
  // Two levels below "kept" are missing, so opening has to create both.
  const fs::path path = dir_ / "kept" / "a" / "b" / "store.json";

  auto store = open_ok(path);

  EXPECT_EQ(store.path(), path);
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "kept" / "a" / "b"), 0700u);
  // Only the folders the store created get 0700; the existing one keeps the 0755 set above.
  EXPECT_EQ(mode_of(dir_ / "kept"), 0755u) << "an existing folder keeps its mode";
  // Nothing but the store file sits in the new folder, so no temporary file remains after
  // creation.
  EXPECT_EQ(folder_listing(dir_ / "kept" / "a" / "b"), std::vector<std::string>{"store.json"});
}

// The text of opening `path` in a child process whose files may grow to
// `size_limit` bytes only, as on a full disk.
std::string open_with_file_size_limit(const fs::path& path, rlim_t size_limit) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  // The size limit is set in a forked child, so RLIMIT_FSIZE never applies to the test process;
  // the child's result comes back as text through the pipe.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlimit limit{size_limit, size_limit};
    // "no limit" reports a failed setrlimit; otherwise "opened" stands unless opening fails, when
    // the store's error text replaces it.
    std::string text = ::setrlimit(RLIMIT_FSIZE, &limit) != 0 ? "no limit" : "opened";
    if (auto store = open_session_store_file(path); !store) text = store.error().text();
    // The write's result is cast away; a short or failed write shows up in the parent as text that
    // does not match.
    const ssize_t ignored = ::write(pipe_ends[1], text.data(), text.size());
    static_cast<void>(ignored);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[256];
  // Reads until end of file, which arrives once the child exits; the parent closed its own write
  // end first, or read would never see end of file.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child is reaped before returning; its exit status is not checked.
  return text;
}

// With a limit of 0 or 1 byte, writing "{}" (2 bytes) fails with EFBIG, and the folder must be
// left empty, so no partial or temporary file survives the failure.
TEST_F(OAuthSessionStoreTest, AFailedFirstCreationLeavesNoFileBehind) {
  for (const rlim_t size_limit : {rlim_t{0}, rlim_t{1}}) {
    SCOPED_TRACE(size_limit);
    EXPECT_EQ(open_with_file_size_limit(store_path_, size_limit), "File too large (os error 27)");
    EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{});
  }
  // Without the limit the next run creates the store.
  open_ok(store_path_);
  EXPECT_EQ(read_file(store_path_), "{}");
  EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"store.json"});
}

// Opening never rewrites an existing file, whether it is empty, an array or not JSON at all, and
// its 0644 mode stays.
TEST_F(OAuthSessionStoreTest, OpeningLeavesAnExistingFileAsItIs) {
  for (const std::string contents : {"", "[]", "not json", "{\"a\": 1}"}) {
    SCOPED_TRACE(contents);
    write_file(store_path_, contents);
    ::chmod(store_path_.c_str(), 0644);
    open_ok(store_path_);
    EXPECT_EQ(read_file(store_path_), contents);
    EXPECT_EQ(mode_of(store_path_), 0644u);
  }
}

// A missing folder below a plain file gives the bare OS text, while a folder at the store path
// gets the store's own wording followed by the OS text; "/" is treated the same way.
TEST_F(OAuthSessionStoreTest, OpeningFailsWithTheOperatingSystemsText) {
  write_file(dir_ / "plain", "x");
  fs::create_directory(dir_ / "folder");
  const std::pair<fs::path, std::string> rows[] = {
      {dir_ / "plain" / "sub" / "store.json", "Not a directory (os error 20)"},
      {dir_ / "folder", "session store file " + (dir_ / "folder").string() +
                            " is a folder (choose another file with --store): Is a directory (os error 21)"},
      {"/", "session store file / is a folder (choose another file with --store): Is a directory (os error 21)"},
  };
  for (const auto& [path, error] : rows) {
    SCOPED_TRACE(path);
    auto store = open_session_store_file(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), error);
  }
}

// Both a link to an existing file and a dangling link are refused with the same text, and the
// dangling link's target must not be created.
TEST_F(OAuthSessionStoreTest, OpeningRefusesASymbolicLink) {
  write_file(dir_ / "target.json", "{}");
  fs::create_symlink(dir_ / "target.json", dir_ / "link.json");
  fs::create_symlink(dir_ / "missing.json", dir_ / "dangling.json");

  for (const char* name : {"link.json", "dangling.json"}) {
    SCOPED_TRACE(name);
    auto store = open_session_store_file(dir_ / name);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "session store file " + (dir_ / name).string() +
                                        " is a symbolic link (choose another file with --store): "
                                        "Too many levels of symbolic links (os error 40)");
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.json")) << "nothing is created through a link";
}

// Runs only as root, since only root can hand the file to another owner; the store opened before
// the change must then refuse both to write and to read.
TEST_F(OAuthSessionStoreTest, AStoreFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto store = open_ok(store_path_);
  ASSERT_EQ(::chown(store_path_.c_str(), 4242, 4242), 0);

  auto reopened = open_session_store_file(store_path_);
  ASSERT_FALSE(reopened);
  const std::string refusal = "session store file " + store_path_.string() +
                              " is owned by another user (choose another file with --store): "
                              "Operation not permitted (os error 1)";
  EXPECT_EQ(reopened.error().text(), refusal);

  // An already open store checks ownership again on each write; the refusal is wrapped as an I/O
  // error and the file stays "{}".
  auto written = store.write("k", sample_state());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "I/O error: " + refusal);
  EXPECT_EQ(read_file(store_path_), "{}");

  // Even a valid entry placed in the foreign-owned file is not returned.
  write_file(store_path_, "{\"k\": " + entry_to_json(sample_state()).dump() + "}");
  EXPECT_FALSE(store.read("k")) << "entries of a foreign file are not taken";
}

// The store path is swapped for a link after opening; the write re-checks the path, refuses, and
// leaves the link's target unchanged.
TEST_F(OAuthSessionStoreTest, ALinkPutInPlaceAfterOpeningIsNotFollowed) {
  auto store = open_ok(store_path_);
  write_file(dir_ / "victim.json", "{}");
  fs::remove(store_path_);
  fs::create_symlink(dir_ / "victim.json", store_path_);

  auto written = store.write("k", sample_state());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "I/O error: session store file " + store_path_.string() +
                                        " is a symbolic link (choose another file with --store): "
                                        "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir_ / "victim.json"), "{}");
  EXPECT_FALSE(store.read("k"));
}

// The same holds for a folder: the write refuses and puts nothing inside it.
TEST_F(OAuthSessionStoreTest, AFolderPutInPlaceAfterOpeningIsRefusedLikeAtOpening) {
  auto store = open_ok(store_path_);
  fs::remove(store_path_);
  fs::create_directory(store_path_);

  auto written = store.write("k", sample_state());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "I/O error: session store file " + store_path_.string() +
                                        " is a folder (choose another file with --store): "
                                        "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_empty(store_path_));
}

// Members appear in write order, indented by two spaces; the keys show pending_authorization_key
// giving "authreq_" plus the state and session_key joining the DID and session id with "_".
TEST_F(OAuthSessionStoreTest, WritesThePrettyFormWithMembersInOrder) {
  auto store = open_ok(store_path_);
  ASSERT_TRUE(store.write(pending_authorization_key("st1"), sample_state()));
  ASSERT_TRUE(store.write(session_key("did:plc:abc", "sess1"), sample_session()));

  EXPECT_EQ(read_file(store_path_), R"({
  "authreq_st1": {
    "OAuthState": {
      "state": "st1",
      "authserver_url": "https://auth.example",
      "account_did": "did:plc:abc",
      "scopes": [
        "atproto",
        "transition:generic"
      ],
      "request_uri": "urn:ietf:params:oauth:request_uri:req-1",
      "authserver_token_endpoint": "https://auth.example/oauth/token",
      "pkce_verifier": "verifier",
      "dpop_key": {
        "kty": "EC",
        "crv": "P-256",
        "x": "xx",
        "y": "yy",
        "d": "dd"
      },
      "dpop_authserver_nonce": "n1"
    }
  },
  "did:plc:abc_sess1": {
    "OAuth": {
      "account_did": "did:plc:abc",
      "session_id": "sess1",
      "host_url": "https://pds.example",
      "authserver_url": "https://auth.example",
      "authserver_token_endpoint": "https://auth.example/oauth/token",
      "authserver_revocation_endpoint": "https://auth.example/oauth/revoke",
      "scopes": [
        "atproto"
      ],
      "dpop_key": {
        "kty": "EC",
        "crv": "P-256",
        "x": "xx",
        "y": "yy",
        "d": "dd"
      },
      "dpop_authserver_nonce": "n1",
      "dpop_host_nonce": "n2",
      "iss": "https://auth.example",
      "sub": "did:plc:abc",
      "aud": "https://pds.example",
      "scope": null,
      "refresh_token": null,
      "access_token": "at1",
      "token_type": "DPoP",
      "expires_at": null
    }
  }
})");
}

// Rewriting a key keeps its place and replaces its value, unknown members keep value and place,
// and new keys go last; the compact starting file comes out in the pretty form.
TEST_F(OAuthSessionStoreTest, ExistingMembersKeepTheirPlaceAndNewOnesAreAppended) {
  write_file(store_path_, R"({"zeta":1,"did:plc:abc_sess1":"old","alpha":{"x":[true,null]}})");
  auto store = open_ok(store_path_);
  OAuthSessionRecord renewed = sample_session();
  renewed.access_token = "at2";
  renewed.refresh_token = "rt2";
  renewed.scope = "atproto";
  renewed.expires_at = "2030-01-01T00:00:00.000Z";

  ASSERT_TRUE(store.write(session_key("did:plc:abc", "sess1"), renewed));
  ASSERT_TRUE(store.write("new", sample_state()));

  const auto document = nlohmann::ordered_json::parse(read_file(store_path_));
  const std::vector<std::string> keys = member_names(document);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "did:plc:abc_sess1", "alpha", "new"}));
  EXPECT_EQ(document["zeta"], 1);
  EXPECT_EQ(document["alpha"].dump(), R"({"x":[true,null]})");
  EXPECT_THAT(read_file(store_path_), StartsWith("{\n  \"zeta\": 1,\n  \"did:plc:abc_sess1\": {\n"));

  auto read_back = store.read(session_key("did:plc:abc", "sess1"));
  ASSERT_TRUE(read_back);
  // The optional fields set on the renewed record survive the round trip.
  EXPECT_EQ(std::get<OAuthSessionRecord>(*read_back), renewed);
}

// A member added by another writer between two writes is kept, so each write reads the current
// file rather than a cached copy.
TEST_F(OAuthSessionStoreTest, EveryWriteReadsTheFileAfresh) {
  auto store = open_ok(store_path_);
  ASSERT_TRUE(store.write("first", sample_state()));
  auto document = nlohmann::ordered_json::parse(read_file(store_path_));
  document["from another process"] = "kept";
  write_file(store_path_, document.dump());

  ASSERT_TRUE(store.write("second", sample_state()));

  document = nlohmann::ordered_json::parse(read_file(store_path_));
  const std::vector<std::string> keys = member_names(document);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "from another process", "second"}));
}

// The write swaps in a new inode and resets the mode from 0644 to 0600, with no temporary file
// left beside it.
TEST_F(OAuthSessionStoreTest, RewritesByReplacingTheFileWhole) {
  auto store = open_ok(store_path_);
  ::chmod(store_path_.c_str(), 0644);
  const ino_t before = inode_of(store_path_);

  ASSERT_TRUE(store.write("k", sample_state()));

  EXPECT_NE(inode_of(store_path_), before) << "a new file was renamed over the old one";
  EXPECT_EQ(mode_of(store_path_), 0600u);
  EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"store.json"});
}

TEST_F(OAuthSessionStoreTest, ANameAsLongAsTheFileSystemAllowsIsCreatedAndRewritten) {
  // The temporary file beside the store once took the store's whole name
  // and more, which passed the 255-byte limit from 248 bytes on.
  for (const std::size_t length : {248, 255}) {
    SCOPED_TRACE(length);
    const std::string name(length, 's');
    const fs::path path = dir_ / name;
    auto store = open_session_store_file(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(read_file(path), "{}");

    auto written = store->write("k", sample_state());
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(store->read("k"), StoreEntry(sample_state()));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{name});
    // Each length uses its own file, removed before the next round, so the listing check sees only
    // that one name.
    fs::remove(path);
  }
}

// Unparseable or non-object contents make the write fail with the file untouched; a parse error
// carries the JSON library's message, while valid JSON that is not an object gives exactly
// "invalid store".
TEST_F(OAuthSessionStoreTest, AFailedWriteLeavesTheFileAsItWas) {
  struct Row {
    std::string contents;
    std::string error_start;
  };
  const Row rows[] = {
      {"", "serialization error: [json.exception.parse_error.101] parse error at line 1, column 1"},
      {"{\"a\": 1} trailing", "serialization error: [json.exception.parse_error.101]"},
      {"[]", "invalid store"},
      {"\"text\"", "invalid store"},
  };
  auto store = open_ok(store_path_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contents);
    write_file(store_path_, row.contents);
    auto written = store.write("k", sample_state());
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text(), StartsWith(row.error_start));
    if (row.error_start == "invalid store") {
      EXPECT_EQ(written.error().text(), "invalid store");
    }
    EXPECT_EQ(read_file(store_path_), row.contents);
  }
  EXPECT_EQ(folder_listing(dir_.path()), std::vector<std::string>{"store.json"});

  // Once the file is gone, the write does not recreate it but fails with the OS text for a missing
  // file.
  fs::remove(store_path_);
  auto written = store.write("k", sample_state());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "I/O error: No such file or directory (os error 2)");
}

// `levels` arrays nested in one another.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Deep nesting of arrays or objects, inside a member or as the whole file, is refused with one
// fixed message; the level count covers the whole file, so 128 levels pass and 129 fail.
TEST_F(OAuthSessionStoreTest, AFileNestedTooDeeplyIsRefusedWithoutRecursion) {
  // nested_arrays(200'000) is 400,000 characters: 200,000 openings, then 200,000 closings.
  const std::string deep = nested_arrays(200'000);
  std::string deep_objects;
  for (int i = 0; i < 200'000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(200'000, '}');
  const std::string good = entry_to_json(sample_state()).dump();
  const std::string rows[] = {
      "{\"k\": " + good + ", \"deep\": " + deep + "}",
      "{\"k\": " + good + ", \"deep\": " + deep_objects + "}",
      deep,
      // The whole file counts: the top-level object is the first of 129 levels.
      "{\"k\": " + good + ", \"deep\": " + nested_arrays(128) + "}",
  };
  auto store = open_ok(store_path_);
  for (const auto& contents : rows) {
    SCOPED_TRACE(contents.substr(0, 60));
    write_file(store_path_, contents);
    auto written = store.write("k", sample_state());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "serialization error: nesting deeper than 128 levels");
    EXPECT_EQ(read_file(store_path_), contents);
    EXPECT_FALSE(store.read("k")) << "a refused file gives no entry";
  }

  // The top object plus 127 arrays makes exactly 128 levels, the most allowed, and the deep member
  // is written back unchanged.
  write_file(store_path_, "{\"deep\": " + nested_arrays(127) + "}");
  ASSERT_TRUE(store.write("k", sample_state())) << "128 levels are kept";
  EXPECT_EQ(store.read("k"), StoreEntry(sample_state()));
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(store_path_))["deep"].dump(), nested_arrays(127));
}

// 777000e16807 lies beyond a double's range; the write fails as a serialization error, the file is
// untouched, and read gives nothing.
TEST_F(OAuthSessionStoreTest, ANumberBeyondADoublesRangeIsASerializationError) {
  const std::string contents = "{\"k\": 777000e16807}";
  write_file(store_path_, contents);
  auto store = open_ok(store_path_);
  auto written = store.write("k", sample_state());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("serialization error: ")) << written.error().text();
  EXPECT_EQ(read_file(store_path_), contents);
  EXPECT_FALSE(store.read("k"));
}

// Round trip of both record kinds with optional fields set and unset, a Bearer session and an
// AtpSessionRecord; a key that was never written reads as empty.
TEST_F(OAuthSessionStoreTest, ReadsBackEveryKindOfEntry) {
  OAuthStateRecord minimal = sample_state();
  minimal.account_did.reset();
  minimal.dpop_authserver_nonce.reset();
  minimal.authserver_revocation_endpoint = "https://auth.example/revoke";
  OAuthSessionRecord bearer = sample_session();
  bearer.token_type = TokenType::Bearer;
  bearer.authserver_revocation_endpoint.reset();
  bearer.expires_at = "2030-01-01T00:00:00Z";
  const AtpSessionRecord atp{"aj", "rj", "did:plc:x", std::nullopt, "s", "alice.example"};

  const std::vector<StoreEntry> entries = {sample_state(), minimal, sample_session(), bearer, atp};
  auto store = open_ok(store_path_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(store.write("entry" + std::to_string(i), entries[i]));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.read("entry" + std::to_string(i)), entries[i]);
  }
  EXPECT_FALSE(store.read("absent"));
}

// read gives nothing for bad file text, an absent key, an unknown or extra variant tag, a missing
// required member, a member of the wrong type, or a state record under the session tag; only
// members unknown to the record are ignored.
TEST_F(OAuthSessionStoreTest, ReadGivesNothingForWhatDoesNotDecode) {
  // The inner record without its "OAuthState" wrapper, so the rows can place it under any tag.
  const std::string good = entry_to_json(sample_state())["OAuthState"].dump();
  auto without = [&](const char* member) {
    auto record = nlohmann::ordered_json::parse(good);
    record.erase(member);
    return record.dump();
  };
  auto with = [&](const char* member, const char* value) {
    auto record = nlohmann::ordered_json::parse(good);
    record[member] = nlohmann::ordered_json::parse(value);
    return record.dump();
  };
  const std::string rows[] = {
      "",
      "[]",
      "{\"k\": ",
      "{\"other\": {\"OAuthState\": " + good + "}}",
      "{\"k\": {\"Unknown\": " + good + "}}",
      "{\"k\": {\"OAuthState\": " + good + ", \"Atp\": {}}}",
      "{\"k\": {\"OAuthState\": " + without("pkce_verifier") + "}}",
      "{\"k\": {\"OAuthState\": " + with("scopes", "\"atproto\"") + "}}",
      "{\"k\": {\"OAuthState\": " + with("dpop_key", "{\"kty\": \"EC\"}") + "}}",
      "{\"k\": {\"OAuthState\": " + with("account_did", "7") + "}}",
      "{\"k\": {\"OAuth\": " + good + "}}",
  };
  auto store = open_ok(store_path_);
  for (const auto& contents : rows) {
    SCOPED_TRACE(contents);
    write_file(store_path_, contents);
    EXPECT_FALSE(store.read("k"));
  }
  write_file(store_path_, "{\"k\": {\"OAuthState\": " + with("unknown_member", "1") + "}}");
  EXPECT_EQ(store.read("k"), StoreEntry(sample_state())) << "members a record does not know are ignored";
}

// parse_store_entry accepts token_type only as "DPoP" or "Bearer"; "MAC" fails.
TEST_F(OAuthSessionStoreTest, TokenTypeOtherThanDpopOrBearerDoesNotDecode) {
  auto json = entry_to_json(sample_session());
  json["OAuth"]["token_type"] = "MAC";
  EXPECT_FALSE(parse_store_entry(json));
  json["OAuth"]["token_type"] = "Bearer";
  ASSERT_TRUE(parse_store_entry(json));
}

}  // namespace
}  // namespace atproto::oauth
