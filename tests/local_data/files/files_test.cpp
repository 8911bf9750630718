// Encrypting chosen files into the store and decrypting them back out, content fetched from the
// service, the drop rules and the walk over dropped paths, through command-probe on a real store.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/commands.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "local_data/mail/fixture.hpp"
#include "peers/gnupg_home.hpp"
#include "store/upload_progress.hpp"

namespace quillmere::local_data::test {
namespace {

// Fills n bytes from a linear congruential generator with a fixed seed, so a given size yields the
// same bytes in every run and a shorter result is a prefix of a longer one. The first step turns
// 12345 into 0xD3DC167E, whose top byte 0xD3 becomes the first character; the unsigned arithmetic
// wraps by definition.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // periods; the lowest one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Builds the arguments for storing one file, encrypted to ann's key alone, with no parent folder.
// Tests that look at the row or the clone reply later rely on the fixed headers blob "h".
std::string encrypt_args(const std::string& id, const fs::path& path) {
  return "{\"id\":" + q(id) + ",\"parentId\":null,\"headersBlob\":\"h\",\"createdAt\":\"1\","
         "\"path\":" + q(path.string()) + ",\"recipients\":[" + q(ann().publicKeyArmored) + "]}";
}

// Strips the four characters ok:" in front and the closing quote behind, then decodes the rest.
// For ok:"QUJD", nine characters long, substr(4, 4) leaves QUJD. An err: reply is not recognised
// here, so callers should expect a confusing decode failure in that case.
std::string b64_of(const std::string& reply) {
  auto bytes = must(crypto::decode_base64(reply.substr(4, reply.size() - 5)));
  return std::string(bytes.begin(), bytes.end());
}

// Takes three sizes through the whole round: refused before being chosen, stored, opened by gpg,
// and decrypted over an existing file. Using gpg as the reader shows that the stored message is
// real OpenPGP and not just something the program itself can read back.
TEST(FileContent, EncryptedIntoTheStoreReadByGpgAndDecryptedBackWhole) {
  OpenStore s;
  testing::GnupgHome gpg;
  ASSERT_EQ(gpg.gpg_with_passphrase(kPass, {"--import"}, ann().privateKeyArmored).status, 0);
  fs::path dir = s.p.home() / "chosen";
  fs::create_directories(dir);

  // The sizes cover an inline row, an empty plaintext and a content file whose length is not a
  // round number. The last id holds a colon and a slash, so its content file must still end up as
  // a single .pgp entry directly in the content directory, which the final loop checks.
  struct Case {
    const char* id;
    std::size_t size;
    bool content_file;
  } cases[] = {{"small", 1000, false}, {"empty", 0, false}, {"local:big/1", 9 * 1024 * 1024 + 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string plain = pattern_bytes(c.size);
    fs::path src = dir / (std::string("in-") + std::to_string(c.size));
    write_file(src, plain);
    // Not chosen yet: refused, nothing written.
    EXPECT_TRUE(s.p.call("store_encrypt_insert_upload", encrypt_args(c.id, src)).starts_with("err:refusing"));
    // Choosing the path is what permits the command to read it; the arguments are the same as in
    // the refused call above.
    s.p.choose("open", {src.string()});
    ASSERT_EQ(s.p.call("store_encrypt_insert_upload", encrypt_args(c.id, src)),
              "ok:" + std::to_string(c.size));
    // IS NULL or IS NOT NULL on content_path tells the two storage forms apart: inline in the row,
    // or in a file of its own. The count of 1 also shows that the refused attempt left no second
    // row.
    EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='" + std::string(c.id) +
                      "' AND content_path IS " + (c.content_file ? "NOT NULL" : "NULL")), 1);

    // gpg opens the stored OpenPGP message.
    std::string cipher = b64_of(s.p.call("store_file_content_b64", "{\"id\":" + q(c.id) + "}"));
    auto opened = gpg.gpg_with_passphrase(kPass, {"--decrypt"}, cipher);
    ASSERT_EQ(opened.status, 0) << opened.err;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both operands on a mismatch, here
    // up to 9 MiB of binary.
    EXPECT_TRUE(opened.out == plain);

    // Decrypted to a chosen target, which appears whole; no temporary file is left.
    fs::path out = dir / "out.bin";
    // An older file already sits at the target, so the decryption has to replace it, not merely
    // create it.
    write_file(out, "old");
    s.p.choose("save", {out.string()});
    ASSERT_EQ(s.p.call("store_file_decrypt_to_path",
                       "{\"id\":" + q(c.id) + ",\"path\":" + q(out.string()) + "}"), "ok:null");
    EXPECT_TRUE(read_file(out) == plain);
    for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".partial"), std::string::npos);
  }
  // No temporary content file is left in the content directory.
  for (auto& e : fs::directory_iterator(s.p.data_dir() / "quillmere-616263.blobs"))
    EXPECT_EQ(e.path().extension(), ".pgp") << e.path();
}

// Stores one content file, then makes the replacement and the decryption fail in different ways.
// After each group the earlier content or the old target must still be there unchanged.
TEST(FileContent, FailuresLeaveWhatWasCommitted) {
  OpenStore s;
  fs::path dir = s.p.home() / "chosen";
  fs::create_directories(dir);
  fs::path src = dir / "big";
  write_file(src, pattern_bytes(9 * 1024 * 1024));
  s.p.choose("open", {src.string()});
  ASSERT_EQ(s.p.call("store_encrypt_insert_upload", encrypt_args("f", src)), "ok:9437184");
  // The stored ciphertext serves as the baseline. Encrypting again would give different bytes even
  // for the same plaintext, so equality later proves that the stored content was not rewritten.
  std::string before = s.p.call("store_file_content_b64", R"({"id":"f"})");

  // No usable recipient: the old content stays, no temporary file remains.
  std::string bad = encrypt_args("f", src);
  // Cuts out everything between the first brackets, leaving "recipients":[]. With [abc] the
  // positions are 0 and 4, so three characters from position 1 go. This needs the recipients to be
  // the first bracketed part of the arguments.
  bad.replace(bad.find("[") + 1, bad.find("]") - bad.find("[") - 1, "");
  EXPECT_EQ(s.p.call("store_encrypt_insert_upload", bad), "err:no usable recipient encryption keys");
  EXPECT_EQ(s.p.call("store_file_content_b64", R"({"id":"f"})"), before);

  fs::path target = dir / "kept.txt";
  write_file(target, "old");
  fs::path missing_dir = dir / "nope" / "x.bin";
  // The path in the missing directory is chosen too, so its failure comes from the file system and
  // not from the check on chosen paths. The path "elsewhere" is deliberately left out of this
  // list.
  s.p.choose("save", {target.string(), missing_dir.string(), (dir / "sub").string()});
  // Each row reaches a different check: a target whose directory does not exist, an id without
  // content, and a target that was not chosen.
  struct Fault {
    std::string args, expect_prefix;
  } faults[] = {
      {"{\"id\":\"f\",\"path\":" + q(missing_dir.string()) + "}", "err:No such file or directory"},
      {"{\"id\":\"none\",\"path\":" + q(target.string()) + "}", "err:file content not synced"},
      {"{\"id\":\"f\",\"path\":" + q((dir / "elsewhere").string()) + "}", "err:refusing"},
  };
  for (const auto& f : faults) {
    EXPECT_TRUE(s.p.call("store_file_decrypt_to_path", f.args).starts_with(f.expect_prefix)) << f.args;
  }
  EXPECT_EQ(read_file(target), "old");

  // Content that fails its integrity check (one bit flipped halfway) never becomes the target,
  // nor leaves a partial file beside it.
  fs::path blob = s.p.data_dir() / "quillmere-616263.blobs" / "f.pgp";
  std::string cipher = read_file(blob);
  std::string tampered = cipher;
  // Flips one bit and keeps the length, so 0x41 would become 0x51. Half the message lies before
  // the damage, so output may already have been written to a temporary file when the fault shows.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x10);
  write_file(blob, tampered);
  EXPECT_TRUE(s.p.call("store_file_decrypt_to_path", "{\"id\":\"f\",\"path\":" + q(target.string()) + "}")
                  .starts_with("err:"));
  EXPECT_EQ(read_file(target), "old");
  for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".partial") << e.path();
  write_file(blob, cipher);

  // A content file removed behind the store's back counts as no content.
  fs::remove(s.p.data_dir() / "quillmere-616263.blobs" / "f.pgp");
  // The row still exists at this point; the answer therefore has to depend on the content file
  // being present, not just on what the row records.
  EXPECT_EQ(s.p.call("store_file_has_content", R"({"id":"f"})"), "ok:false");
  EXPECT_EQ(s.p.call("store_file_decrypt_to_path", "{\"id\":\"f\",\"path\":" + q(target.string()) + "}"),
            "err:file content not synced");
  EXPECT_EQ(read_file(target), "old");
}

// A save's new content: encrypted to the recipients and stored with the plaintext's size in one
// call, inline and as a content file; what cannot be decoded or encrypted changes nothing.
TEST(FileContent, NewContentIsEncryptedAndStoredInOneCall) {
  // Replaces the content of one existing row several times, so the row also has to move between
  // the two storage forms, and then feeds it input that must be refused.
  OpenStore s;
  testing::GnupgHome gpg;
  ASSERT_EQ(gpg.gpg_with_passphrase(kPass, {"--import"}, ann().privateKeyArmored).status, 0);
  fs::path src = s.p.home() / "first";
  write_file(src, "first");
  s.p.choose("open", {src.string()});
  ASSERT_EQ(s.p.call("store_encrypt_insert_upload", encrypt_args("f", src)), "ok:5");
  const std::string key = q(ann().publicKeyArmored);
  // The recipients are spliced into the array as they are, so the caller supplies the quotes and
  // an empty string makes an empty list.
  auto replace = [&](const std::string& b64, const std::string& recipients) {
    return s.p.call("store_encrypt_replace_file_content",
                    "{\"id\":\"f\",\"plaintextB64\":" + q(b64) + ",\"recipients\":[" + recipients + "]}");
  };
  // The order matters: inline, then a content file, then inline again. The last round shows that
  // content_path is cleared when small content follows large, and it leaves an empty plaintext for
  // the fault cases below.
  for (std::size_t size : {std::size_t{706773}, std::size_t{9 * 1024 * 1024 + 3}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    std::string plain = pattern_bytes(size);
    ASSERT_EQ(replace(crypto::encode_base64(base::as_bytes(plain)), key), "ok:null");
    // The recorded size is that of the plaintext, not of the longer ciphertext.
    EXPECT_EQ(s.count("SELECT size_bytes FROM files WHERE id='f'"), static_cast<std::int64_t>(size));
    // Content above 8,388,608 bytes (8 MiB) is expected in a file of its own; at or below that it
    // stays in the row.
    EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='f' AND content_path IS " +
                      std::string(size > 8'388'608 ? "NOT NULL" : "NULL")), 1);
    std::string cipher = b64_of(s.p.call("store_file_content_b64", R"({"id":"f"})"));
    auto opened = gpg.gpg_with_passphrase(kPass, {"--decrypt"}, cipher);
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_TRUE(opened.out == plain);
  }
  const std::string before = s.p.call("store_file_content_b64", R"({"id":"f"})");
  // The faults come at successive stages: decoding the plaintext, having a recipient at all, and
  // parsing the recipient's key.
  struct Fault {
    std::string b64, recipients, answer;
  } faults[] = {
      {"not base64!", key, "err:bad base64"},
      {"bmV3", "", "err:no usable recipient encryption keys"},
      {"bmV3", q("not a key"), "err:parse recipient key"},
  };
  for (const auto& f : faults) {
    EXPECT_EQ(replace(f.b64, f.recipients), f.answer) << f.b64 << " " << f.recipients;
    EXPECT_EQ(s.p.call("store_file_content_b64", R"({"id":"f"})"), before);
    // Zero is the size left by the last successful round, so any other number would mean a refused
    // call had touched the row.
    EXPECT_EQ(s.count("SELECT size_bytes FROM files WHERE id='f'"), 0);
  }
}

// The file is looked at before the store: its own faults come first, "store not open" only for
// a file that could be encrypted.
TEST(FileContent, TheChosenFileIsCheckedBeforeTheStore) {
  // This probe does not open a store, which makes "store not open" the sign that a file has passed
  // every check on the file itself.
  CommandProbe p;
  fs::path dir = p.home() / "chosen";
  fs::create_directories(dir);
  write_file(dir / "small", "abc");
  write_file(dir / "huge", "");
  fs::resize_file(dir / "huge", 629145601);  // sparse: one byte over the largest file taken
  write_file(dir / "largest", "");
  // Exactly 600 MiB, the largest size accepted; together with the file above, this pins the limit
  // to the byte.
  fs::resize_file(dir / "largest", 629145600);
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "err:No such file or directory"},
      {"huge", "err:file too large"},
      {"largest", "err:store not open"},
      {"small", "err:store not open"},
  };
  for (const auto& [name, answer] : cases) {
    // Even the missing file is chosen, otherwise the refusal for unchosen paths would hide the
    // error being tested.
    p.choose("open", {(dir / name).string()});
    EXPECT_TRUE(p.call("store_encrypt_insert_upload", encrypt_args(name, dir / name)).starts_with(answer))
        << name;
  }
}

// A kill in the middle of an encryption into the store or of a decryption out of it leaves its
// temporary file behind; the next open of the store removes both, and nothing else.
TEST(FileContent, TemporariesThatAKillLeftGoWhenTheStoreOpensAgain) {
  std::string tmpl = (fs::temp_directory_path() / "qm-kill-XXXXXX").string();
  // mkdtemp writes the final name into the string itself, which is why it gets the mutable data()
  // and why tmpl can be used as the path afterwards.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path home = tmpl;
  const fs::path dir = home / "chosen", blobs = home / "data/com.quillmere.desktop/quillmere-616263.blobs";
  fs::create_directories(dir);
  // 64 MiB keeps both operations running long enough to be caught halfway; with a small file they
  // could finish before the kill.
  write_file(dir / "big", pattern_bytes(64u << 20));
  // Starts a fresh process on the shared home, unlocks it and opens the store. In an assignment to
  // p the new process starts before the old probe object is destroyed, so the old one has to be
  // killed first.
  auto opened = [&] {
    auto p = std::make_unique<CommandProbe>(CommandProbe::Options{.home = home});
    EXPECT_TRUE(unlock(*p, ann()).starts_with("ok:"));
    EXPECT_EQ(p->call("store_open", user_args("abc")), "ok:null");
    return p;
  };
  // Waits (bounded) for a file whose name ends in `ending` to appear in `where` and take its
  // first bytes (the work is under way, past the file's note in the store).
  auto appears = [](const fs::path& where, const std::string& ending) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // The error_code overloads are used because the directory may not exist yet and entries may
      // vanish during the walk. An error ends the current pass without throwing, and the next pass
      // starts afresh until the deadline.
      std::error_code ec;
      for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(ending) && it->file_size(ec) > 0) return true;
    }
    return false;
  };
  // Returns a set, since directory iteration has no defined order; the final checks can then
  // compare the whole listing at once.
  auto names = [](const fs::path& where) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(where)) out.insert(e.path().filename().string());
    return out;
  };

  auto p = opened();
  p->choose("open", {(dir / "big").string()});
  // This complete file is the source for the decryption below and also the one that must survive
  // both kills.
  ASSERT_EQ(p->call("store_encrypt_insert_upload", encrypt_args("kept", dir / "big")), "ok:67108864");
  p->choose("save", {(dir / "out.bin").string()});
  // Sent without waiting for the answer, so that the test can watch the directory and kill the
  // process while the command is still running.
  p->send(1, "store_file_decrypt_to_path", "{\"id\":\"kept\",\"path\":" + q((dir / "out.bin").string()) + "}");
  ASSERT_TRUE(appears(dir, ".partial"));
  p->kill();

  auto left = [&](const fs::path& where, const std::string& ending) {
    for (const auto& n : names(where))
      if (n.ends_with(ending)) return true;
    return false;
  };
  // Checks that the kill really came in the middle. Had the decryption finished first, there would
  // be no temporary file and the cleanup at the end would prove nothing.
  ASSERT_TRUE(left(dir, ".partial")) << "the decryption ended before the kill";

  p = opened();
  // The choice has to be made again, as this is a new process.
  p->choose("open", {(dir / "big").string()});
  p->send(2, "store_encrypt_insert_upload", encrypt_args("cut", dir / "big"));
  ASSERT_TRUE(appears(blobs, ".tmp"));
  p->kill();
  ASSERT_TRUE(left(blobs, ".tmp")) << "the encryption ended before the kill";

  p = opened();
  // Neither the partial file nor out.bin is here: the interrupted decryption did not produce its
  // target, and the source file was left alone.
  EXPECT_EQ(names(dir), (std::set<std::string>{"big"}));
  // The finished content file is kept while the temporary one of "cut" is gone, so the cleanup
  // tells the two apart.
  EXPECT_EQ(names(blobs), (std::set<std::string>{"kept.pgp"}));
  EXPECT_EQ(p->call("store_file_has_content", R"({"id":"kept"})"), "ok:true");
  EXPECT_EQ(p->call("store_file_has_content", R"({"id":"cut"})"), "ok:false");
  // The process is stopped before its home is deleted, so it cannot write there during the
  // removal.
  p->stop();
  fs::remove_all(home);
}

// A purged file comes back only through its copy under a new id: one live row with the same
// content, the old row and its content file gone; without content nothing changes.
TEST(FileContent, APurgedFileIsClonedForItsReuploadWithItsContent) {
  // Covers both storage forms of a purged file, a content file and an inline value, and one purged
  // row that holds no content at all.
  OpenStore s;
  fs::path dir = s.p.home() / "chosen";
  fs::create_directories(dir);
  write_file(dir / "big", pattern_bytes(9u << 20));
  s.p.choose("open", {(dir / "big").string()});
  ASSERT_EQ(s.p.call("store_encrypt_insert_upload", encrypt_args("old-big", dir / "big")), "ok:9437184");
  // These rows are written directly to the database: one with three bytes of inline content, and
  // one whose content is NULL, standing for a file known by its entry alone.
  must(s.db.exec("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,content_ciphertext) VALUES"
                 "('old-small','folder','hs',3,'7',x'010203'),('never','folder','hn',3,'7',NULL)"));
  const fs::path blobs = s.p.data_dir() / "quillmere-616263.blobs";
  for (const char* id : {"old-big", "old-small", "never"})
    ASSERT_EQ(s.p.call("store_mark_file_server_purged", "{\"id\":" + q(id) + "}"), "ok:1") << id;

  struct Case {
    const char* old_id;
    const char* new_id;
    const char* reply;
  } cases[] = {
      {"old-big", "new-big", R"(ok:{"id":"new-big","parentId":null,"headersBlob":"h","sizeBytes":9437184})"},
      {"old-small", "new-small", R"(ok:{"id":"new-small","parentId":"folder","headersBlob":"hs","sizeBytes":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_id);
    // Read before the clone, because afterwards the old id no longer has a row. That it can be
    // read at all shows that marking a file as purged leaves its local content in place.
    const std::string content = s.p.call("store_file_content_b64", "{\"id\":" + q(c.old_id) + "}");
    ASSERT_TRUE(content.starts_with("ok:\"")) << content;
    EXPECT_EQ(s.p.call("store_clone_purged_file_for_reupload",
                       "{\"id\":" + q(c.old_id) + ",\"newId\":" + q(c.new_id) + "}"),
              c.reply);
    // The ciphertext must be identical, so the clone carries the stored bytes over; encrypting
    // again would produce a different message.
    EXPECT_EQ(s.p.call("store_file_content_b64", "{\"id\":" + q(c.new_id) + "}"), content);
    EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='" + std::string(c.old_id) + "'"), 0);
    // A clone that copied the purge mark along would still exist but would not be counted here.
    EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='" + std::string(c.new_id) +
                      "' AND deleted_at IS NULL AND server_purged_at IS NULL"), 1);
  }
  EXPECT_FALSE(fs::exists(blobs / "old-big.pgp"));
  EXPECT_TRUE(fs::exists(blobs / "new-big.pgp"));

  EXPECT_EQ(s.p.call("store_clone_purged_file_for_reupload", R"({"id":"never","newId":"new-never"})"),
            "err:this file's contents were never downloaded to this device, so it cannot be restored");
  // The refusal must leave the old row as it was, purge mark included, and must not leave a row
  // under the new id.
  EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='never' AND server_purged_at IS NOT NULL"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM files WHERE id='new-never'"), 0);
}

// A small tmpfs of its own: a disk that really fills up. Mounting needs the right to; without
// it the test is skipped.
class SmallDisk {
 public:
  // Makes a directory and mounts the tmpfs over it. On failure mounted() stays false and the test
  // decides what to do; a failed mkdtemp also leaves dir_ and why_ empty.
  explicit SmallDisk(const char* size) {
    std::string tmpl = (fs::temp_directory_path() / "qm-full-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    std::string opts = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      // The reason is saved before the directory is removed, since that call may change errno.
      why_ = std::strerror(errno);
      fs::remove(dir_);
    }
  }
  // Unmounts before deleting, because a mount point cannot be removed while it is in use.
  // MNT_DETACH lets the unmount succeed even if some file on it is still open. After a failed
  // mount the directory is already gone, and remove_all accepts a missing path.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& dir() const { return dir_; }
  // Writes until the disk refuses: nothing more fits.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary | std::ios::app);
    std::string chunk(64 * 1024, 'x');
    // Flushing after each 64 KiB chunk brings the disk's refusal into the loop condition; a failed
    // write or flush leaves the stream in a failed state and ends the loop.
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  // The stream in fill() is closed by the time it returns, so deleting the filler gives its space
  // back at once.
  void unfill() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Runs out of room in three places: while writing a content file, while the database grows, and
// while decrypting to a target. After each, what was there before must read back unchanged.
TEST(FileContent, AFullDiskLosesNothingCommitted) {
  // 6 MiB holds the store and the 100 KiB files but not the 9 MiB one.
  SmallDisk disk("6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  // The source files live off the small disk, so they neither take up its room nor suffer when it
  // is filled. The process id keeps parallel runs apart.
  fs::path outside = fs::path(::testing::TempDir()) / ("qm-full-src-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  // A destructor does the cleanup because a failed ASSERT returns from the test at once and would
  // skip any code at the end.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{outside};
  const std::string small = pattern_bytes(100 * 1024), big = pattern_bytes(9 * 1024 * 1024);
  write_file(outside / "a", small);
  write_file(outside / "big", big);
  write_file(outside / "c", small);
  {
    // The whole home, store and content files included, lives on the small disk.
    CommandProbe p({.home = disk.dir()});
    ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
    ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
    p.choose("open", {(outside / "a").string(), (outside / "big").string(), (outside / "c").string()});
    ASSERT_EQ(p.call("store_encrypt_insert_upload", encrypt_args("a", outside / "a")), "ok:102400");
    const std::string stored_a = p.call("store_file_content_b64", R"({"id":"a"})");
    ASSERT_TRUE(stored_a.starts_with("ok:")) << stored_a;
    // Lists the content directory, treating a missing one as empty, since no content file may have
    // been stored yet.
    auto blobs_left = [&] {
      std::vector<std::string> names;
      fs::path blobs = p.data_dir() / "quillmere-616263.blobs";
      if (fs::exists(blobs))
        for (auto& e : fs::directory_iterator(blobs)) names.push_back(e.path().filename().string());
      return names;
    };

    // A content file larger than the disk: refused, no temporary file left, no row made.
    std::string r = p.call("store_encrypt_insert_upload", encrypt_args("big", outside / "big"));
    // The message is searched for the system's own wording, so a failure for some other reason
    // does not pass as a full disk.
    EXPECT_NE(r.find("No space left on device"), std::string::npos) << r;
    EXPECT_EQ(p.call("store_file_has_content", R"({"id":"big"})"), "ok:false");
    // Empty is right although "a" is stored: at 100 KiB it is kept inline and has no content file.
    EXPECT_TRUE(blobs_left().empty());

    // The database itself cannot grow: the write is refused and rolled back.
    disk.fill();
    r = p.call("store_encrypt_insert_upload", encrypt_args("c", outside / "c"));
    EXPECT_TRUE(r.starts_with("err:")) << r;
    // Room is given back before the checks, so a failure there points to lost data and not to the
    // disk still being full.
    disk.unfill();
    EXPECT_EQ(p.call("store_file_has_content", R"({"id":"c"})"), "ok:false");
    EXPECT_EQ(p.call("store_file_content_b64", R"({"id":"a"})"), stored_a);

    // Decrypting onto the full disk leaves the old destination as it was and no partial file.
    fs::path target = disk.dir() / "out" / "kept.bin";
    fs::create_directories(target.parent_path());
    // The old target is written before the disk is filled; afterwards there would be no room for
    // it.
    write_file(target, "old");
    p.choose("save", {target.string(), (outside / "back").string()});
    disk.fill();
    r = p.call("store_file_decrypt_to_path",
               "{\"id\":\"a\",\"path\":" + q(target.string()) + "}");
    EXPECT_TRUE(r.starts_with("err:")) << r;
    disk.unfill();
    EXPECT_EQ(read_file(target), "old");
    for (auto& e : fs::directory_iterator(target.parent_path()))
      EXPECT_EQ(e.path().filename(), "kept.bin");

    // With room again the store works on: what was committed reads back whole.
    EXPECT_EQ(p.call("store_encrypt_insert_upload", encrypt_args("c", outside / "c")), "ok:102400");
    EXPECT_EQ(p.call("store_file_decrypt_to_path",
                     "{\"id\":\"a\",\"path\":" + q((outside / "back").string()) + "}"),
              "ok:null");
    EXPECT_TRUE(read_file(outside / "back") == small);
  }
}

// Fetches content from a local service, first checking the request that goes out, then making the
// answer fail in three ways and comparing the stored content after each.
TEST(FileFetch, SendsEscapedIdAndClientHeaderAndKeepsContentOnFailure) {
  fakes::FakeService svc(net::testing::test_ca());
  auto cipher_bytes = must(crypto::encrypt_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>("hello"), 5), {ann().publicKeyArmored}));
  std::string cipher(cipher_bytes.begin(), cipher_bytes.end());
  // Selects the service's answer: 0 gives valid ciphertext, 1 a 404, 2 a body cut off partway, and
  // 3 complete JSON whose blob is not base64. The route captures it by reference, so a change
  // takes effect on the next request.
  int mode = 0;
  svc.route("GET", "/api/files/*", [&](const fakes::Request&) {
    if (mode == 1) return fakes::Reply::json(404, "{}");
    if (mode == 2) {
      fakes::Reply r = fakes::Reply::json(200, "");
      r.pieces = {{std::chrono::milliseconds(0), "{\"ciphertextBlob\":\"AAAA"}};
      r.drop = fakes::Reply::Drop::MidBody;
      return r;
    }
    if (mode == 3) return fakes::Reply::json(200, "{\"ciphertextBlob\":\"*\"}");
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size());
    return fakes::Reply::json(200, "{\"ciphertextBlob\":\"" + crypto::encode_base64(bytes) + "\"}");
  });
  // Used just for its directory: the certificate file has to exist before the second probe starts,
  // because its path goes into that probe's environment.
  CommandProbe home;
  fs::path ca = home.home() / "ca.pem";
  write_file(ca, net::testing::test_ca().ca_pem);
  CommandProbe p({.env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())},
                          {"QM_TEST_CA", ca.string()}}});
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  // Picks characters that have a meaning in a URL, along with a %2F that already looks escaped.
  const std::string id = "x y:%2F?#\\";
  const std::string arg = "{\"id\":" + q(id) + "}";

  for (const char* bad : {"", "a/b", "a..b"}) {
    EXPECT_EQ(p.call("store_fetch_file_content", "{\"id\":" + q(bad) + "}"), "err:invalid file id");
  }
  // The malformed ids must be turned down before any request is made, not by the service's answer.
  EXPECT_TRUE(svc.requests().empty());

  ASSERT_EQ(p.call("store_fetch_file_content", arg), "ok:null");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The percent sign is itself escaped, so %2F travels as %252F and decodes back to the literal id
  // instead of turning into a slash.
  EXPECT_EQ(reqs[0].target, "/api/files/x%20y%3A%252F%3F%23%5C");
  EXPECT_EQ(reqs[0].header("x-quillmere-client"), "desktop");
  EXPECT_EQ(reqs[0].header("sec-fetch-site"), "same-origin");
  std::string stored = p.call("store_file_content_b64", arg);

  // A refused, a cut-off and a malformed answer each leave the stored content as it was.
  struct Fault {
    int mode;
    std::string expect;
  } faults[] = {{1, "err:file content: HTTP 404"}, {2, ""}, {3, "err:bad base64"}};
  for (const auto& f : faults) {
    mode = f.mode;
    std::string r = p.call("store_fetch_file_content", arg);
    // An empty expectation stands for the cut-off body, where just the err: prefix is checked and
    // the wording is left open.
    if (f.expect.empty()) EXPECT_TRUE(r.starts_with("err:")) << r;
    else EXPECT_EQ(r, f.expect);
    EXPECT_EQ(p.call("store_file_content_b64", arg), stored);
  }
}

// Drives the callback directly with two extreme intervals, an hour and zero, so the result does
// not depend on how fast the test runs.
TEST(UploadProgress, EventsComeAtABoundedRateAndTheLastOneAlways) {
  std::vector<std::string> events;
  auto emit = [&](std::string_view, const std::string& payload) { events.push_back(payload); };
  // Within one interval only the first call and the one reaching the total emit; copies of the
  // callback share the interval.
  auto cb = store::upload_progress_callback(emit, "f", "a.txt", 10, std::chrono::hours(1));
  auto copy = cb;
  // Even values go through the original and odd ones through the copy. If the copy kept its own
  // interval, its first call, with 3, would emit an extra event.
  for (std::uint64_t sent : {0, 3, 6, 9}) (sent % 2 ? copy : cb)(sent);
  cb(10);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"id":"f","name":"a.txt","sentBytes":0,"totalBytes":10})",
                        R"({"id":"f","name":"a.txt","sentBytes":10,"totalBytes":10})"}));
  events.clear();
  auto zero = store::upload_progress_callback(emit, "f", std::nullopt, 10, std::chrono::milliseconds(0));
  // Neither 1 nor 2 is the total, so both events are due to the zero interval alone.
  zero(1);
  zero(2);
  EXPECT_EQ(events.size(), 2u);
}

// A content file uploaded from the store through the command: the windows hear of it a bounded
// number of times, ending with the whole size.
TEST(UploadProgress, UploadFromTheStoreThroughTheCommand) {
  fakes::FakeService svc(net::testing::test_ca());
  svc.record_bodies(false);
  fakes::UploadService uploads(svc);
  CommandProbe home;
  fs::path ca = home.home() / "ca.pem";
  write_file(ca, net::testing::test_ca().ca_pem);
  CommandProbe p({.env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())},
                          {"QM_TEST_CA", ca.string()}}});
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  fs::path src = p.home() / "big.bin";
  write_file(src, pattern_bytes(24 * 1024 * 1024));
  p.choose("open", {src.string()});
  ASSERT_EQ(p.call("store_encrypt_insert_upload", encrypt_args("up", src)), "ok:25165824");
  // Drops the events from storing the file, so that those counted below belong to the upload.
  p.clear_events();
  auto started = std::chrono::steady_clock::now();
  std::string reply = p.call(
      "http_upload_file_from_store",
      "{\"fileId\":\"up\",\"req\":{\"url\":" + q(net::testing::service_url(svc, "/api/files")) +
          ",\"csrf\":\"tok\",\"headersBlob\":\"h\",\"sizeBytes\":1,\"parentId\":null}}");
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.starts_with("ok:")) << reply;
  std::vector<std::string> progress;
  for (auto& [name, payload] : p.events())
    if (name == store::kFilesProgressEvent) progress.push_back(payload);
  ASSERT_GE(progress.size(), 2u);
  // Allows the first and the last event plus one for each full interval that passed. With an
  // interval of 100 ms and 350 ms elapsed, that is 2 + 3 = 5. The lower bound of 1 ms prevents a
  // division by zero.
  auto allowed = 2 + elapsed / std::max(store::kProgressInterval, std::chrono::milliseconds(1));
  EXPECT_LE(static_cast<long>(progress.size()), static_cast<long>(allowed)) << progress.size();
  // The total is read from the event itself, as the size of the encrypted content is not known in
  // advance. The 13 skips the characters of "totalBytes": and pop_back removes the closing brace,
  // so 42} becomes 42.
  std::string total = progress.back().substr(progress.back().find("\"totalBytes\":") + 13);
  total.pop_back();
  EXPECT_EQ(progress.back(), "{\"id\":\"up\",\"name\":\"\",\"sentBytes\":" + total +
                                 ",\"totalBytes\":" + total + "}");
}

// Gives nine files the same three bytes and one distinguishing trait each, then drops content once
// and checks which copies remain.
TEST(FileDrop, KeepsEveryCopyThatMayBeTheLast) {
  OpenStore s;
  // A null parent becomes an empty optional, which is bound as SQL NULL and places the file at the
  // top level.
  auto file = [&](const std::string& id, const char* parent) {
    must(s.db.execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,content_ciphertext) "
                      "VALUES(?1,?2,'h',3,'1',x'010203')", id, parent ? std::optional<std::string>(parent) : std::nullopt));
  };
  // The folder "below" carries no mark of its own but lies in the marked "kept", so its file tests
  // that the mark is inherited from further up.
  must(s.db.exec("INSERT INTO file_folders(id,parent_id,headers_blob,created_at,keep_offline) VALUES"
                 "('kept',NULL,'h','1',1),('below','kept','h','1',0),('notes',NULL,'h','1',0),('plain',NULL,'h','1',0);"
                 "UPDATE file_folders SET kind='notesRoot' WHERE id='notes'"));
  // Kept are files marked themselves or under a marked folder, files below the notes root, those
  // with an upload still in the outbox, and purged ones. "local:new" differs from "root" in
  // nothing but its id, so the id decides there. A trashed file is dropped like a plain one.
  struct Row {
    const char* id;
    const char* parent;
    bool dropped;
  } rows[] = {{"root", nullptr, true},      {"in-plain", "plain", true}, {"marked", nullptr, false},
              {"in-kept", "below", false},  {"in-notes", "notes", false}, {"local:new", nullptr, false},
              {"queued", nullptr, false},   {"purged", nullptr, false},  {"trashed", nullptr, true}};
  for (const auto& r : rows) file(r.id, r.parent);
  must(s.db.exec("UPDATE files SET keep_offline=1 WHERE id='marked';"
                 "UPDATE files SET deleted_at='1' WHERE id='trashed';"
                 "INSERT INTO outbox(op_id,kind,payload_json,created_at) VALUES('op1','file_upload','{\"id\":\"queued\"}','1')"));
  ASSERT_EQ(s.p.call("store_mark_file_server_purged", R"({"id":"purged"})"), "ok:1");
  // Three files of three bytes each: root, in-plain and trashed.
  EXPECT_EQ(s.p.call("store_drop_unkept_content"), "ok:{\"files\":3,\"bytes\":9}");
  for (const auto& r : rows) {
    EXPECT_EQ(s.p.call("store_file_has_content", "{\"id\":" + q(r.id) + "}"),
              r.dropped ? "ok:false" : "ok:true") << r.id;
  }
  // A second run reports zero, so files whose content is already gone are not counted again.
  EXPECT_EQ(s.p.call("store_drop_unkept_content"), "ok:{\"files\":0,\"bytes\":0}");
}

// Follows two files through listing and trashing, then records edits on one of them.
TEST(FileIndex, FoldersFilesTrashAndTheEditLog) {
  OpenStore s;
  ASSERT_EQ(s.p.call("store_upsert_file_folder",
                     R"({"id":"d1","parentId":null,"headersBlob":"h","createdAt":"1","deletedAt":null})"), "ok:null");
  for (const char* id : {"f1", "f2"})
    ASSERT_EQ(s.p.call("store_upsert_file",
                       "{\"id\":\"" + std::string(id) + "\",\"parentId\":\"d1\",\"headersBlob\":\"h\","
                       "\"sizeBytes\":3,\"createdAt\":\"1\",\"deletedAt\":null,\"version\":1}"), "ok:null");
  EXPECT_EQ(ids_of(s.p.call("store_list_file_folders")), std::vector<std::string>{"d1"});
  EXPECT_EQ(ids_of(s.p.call("store_list_files", R"({"trashed":false})")), (std::vector<std::string>{"f1", "f2"}));
  // Setting the deletion time moves f2 from one listing to the other; each file shows up in
  // exactly one of the two.
  ASSERT_EQ(s.p.call("store_file_set_deleted", R"({"id":"f2","deletedAt":"2"})"), "ok:null");
  EXPECT_EQ(ids_of(s.p.call("store_list_files", R"({"trashed":false})")), std::vector<std::string>{"f1"});
  EXPECT_EQ(ids_of(s.p.call("store_list_files", R"({"trashed":true})")), std::vector<std::string>{"f2"});

  // The edit log: entries per file until the service has taken the new version.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(s.p.call("store_log_doc_edit", R"({"fileId":"f1","baseVersion":1,"device":"desk"})").starts_with("ok:"));
  // Both entries are identical, yet each gets its own row: repeated edits are not merged.
  EXPECT_EQ(s.count("SELECT count(*) FROM doc_edits WHERE file_id='f1'"), 2);
  std::string edits = s.p.call("store_doc_edits", R"({"fileId":"f1"})");
  EXPECT_TRUE(edits.starts_with("ok:[")) << edits;
  EXPECT_NE(edits.find("desk"), std::string::npos) << edits;
  EXPECT_TRUE(s.p.call("store_mark_doc_edits_synced", R"({"fileId":"f1","newVersion":2})").starts_with("ok:"));
  // A file without edits, even an unknown one, gives an empty list and not an error.
  EXPECT_EQ(s.p.call("store_doc_edits", R"({"fileId":"nobody"})"), "ok:[]");
}

// Builds a tree mixing ordinary files with names and links that must be skipped, then compares the
// complete reply, so an extra entry fails the test just as a missing one does.
TEST(UploadWalk, DroppedTreeFollowsTheNamingAndLinkRules) {
  CommandProbe p;
  fs::path root = p.home() / "drop";
  fs::create_directories(root / "Photos" / "x");
  fs::create_directories(root / "Photos" / ".git");
  fs::create_directories(root / "Photos" / "empty");
  fs::create_directories(root / "outside");
  write_file(root / "Photos" / "b.jpg", "bb");
  write_file(root / "Photos" / "A.jpg", "a");
  write_file(root / "Photos" / "x" / "c.jpg", "ccc");
  write_file(root / "Photos" / ".git" / "config", "x");
  write_file(root / "Photos" / "Thumbs.db", "x");
  // The byte 0xFF is not valid UTF-8. The file is still listed, but its name in the reply holds
  // the replacement character, bytes EF BF BD, in that place.
  write_file(root / "Photos" / "bad\xff.txt", "x");
  write_file(root / "outside" / "secret", "s");
  // The link leads to a directory outside the dropped tree. Following it would list "secret",
  // which was not dropped.
  fs::create_directory_symlink(root / "outside", root / "Photos" / "link");
  fs::create_symlink(root / "outside" / "secret", root / "Photos" / "zlink");
  write_file(root / ".env", "x");
  write_file(root / "single.txt", "1234");
  // The missing path is chosen so that its lookup can fail by itself, while "outside" is left out
  // and must be refused.
  p.choose("drop", {(root / "Photos").string(), (root / ".env").string(), (root / "single.txt").string(),
                    (root / "missing").string()});

  std::string photos = (root / "Photos").string();
  std::string r = p.call("walk_upload_paths",
                         "{\"paths\":[" + q(photos) + "," + q((root / ".env").string()) + "," +
                             q((root / "single.txt").string()) + "]}");
  // Names are ordered by their bytes, so A.jpg comes before b.jpg, and b.jpg before bad. Relative
  // paths start with the dropped folder's own name. The empty folder adds nothing, and .env is
  // skipped without an error even though it was named directly.
  EXPECT_EQ(r, "ok:[{\"path\":" + q(photos + "/A.jpg") + ",\"relPath\":\"Photos/A.jpg\",\"sizeBytes\":1},"
               "{\"path\":" + q(photos + "/b.jpg") + ",\"relPath\":\"Photos/b.jpg\",\"sizeBytes\":2},"
               "{\"path\":" + q(photos + "/bad\xEF\xBF\xBD.txt") + ",\"relPath\":\"Photos/bad\xEF\xBF\xBD.txt\",\"sizeBytes\":1},"
               "{\"path\":" + q(photos + "/x/c.jpg") + ",\"relPath\":\"Photos/x/c.jpg\",\"sizeBytes\":3},"
               "{\"path\":" + q((root / "single.txt").string()) + ",\"relPath\":\"single.txt\",\"sizeBytes\":4}]");
  EXPECT_EQ(p.call("walk_upload_paths", R"({"paths":[]})"), "ok:[]");
  EXPECT_TRUE(p.call("walk_upload_paths", "{\"paths\":[" + q((root / "missing").string()) + "]}")
                  .starts_with("err:" + (root / "missing").string() + ": No such file"));
  EXPECT_TRUE(p.call("walk_upload_paths", "{\"paths\":[" + q((root / "outside").string()) + "]}")
                  .starts_with("err:refusing"));

  // The entry limit: 10,000 files pass, one more entry anywhere fails.
  fs::path many = root / "many";
  fs::create_directories(many);
  // The files are empty because the limit concerns their number; the folder holding them does not
  // use up one of the 10,000.
  for (int i = 0; i < 10000; ++i) write_file(many / ("f" + std::to_string(i)), "");
  p.choose("drop", {many.string()});
  std::string ok = p.call("walk_upload_paths", "{\"paths\":[" + q(many.string()) + "]}");
  EXPECT_TRUE(ok.starts_with("ok:[")) << ok.substr(0, 200);
  // One file too many fails the whole call, so the caller does not get a shortened list that looks
  // complete.
  write_file(many / "z", "");
  EXPECT_EQ(p.call("walk_upload_paths", "{\"paths\":[" + q(many.string()) + "]}"),
            "err:more than 10000 files in the dropped tree");
}

}  // namespace
}  // namespace quillmere::local_data::test
