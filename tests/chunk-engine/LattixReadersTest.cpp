// The engine's readers on bytes alone: what its documents take, and how
// they are written back.
#include "lattix/Engine.h"
#include "lattix/Readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

// Thirty-two lowercase hex digits have the form of an md5, and form is what these tests need of
// it, since no file content is hashed against it.
const std::string kMd5(32, 'a');

// The engine's name in staging for a path.
std::string staged(const std::string& path, const char* suffix) { return lattix::md5Hex(path.data(), path.size()) + suffix; }

// The baseline the tests alter one piece at a time, so it must itself be taken. Braces decide the
// JSON type: a list made up of pairs that start with a string becomes an object, as in depots,
// while {kMd5} becomes an array of one, which the pointer /blobs/ids/0 relies on.
json validState() {
  return {{"format", "lattix-state"},
          {"version", 1},
          {"package_id", "pkg1"},
          {"branch", "main"},
          {"build_id", "b"},
          {"game_version", "1.0"},
          {"depots", {{"game", "1.0"}}},
          {"files", {{"a.txt", {{"md5", kMd5}, {"size", 1}}}}},
          {"predownload", {{"branch", "pre"}, {"build_id", "p"}, {"game_version", "2.0"}, {"depots", json::object()}}},
          {"blobs", {{"build", "p"}, {"ids", {kMd5}}}},
          {"own", {{"chunk", {{"dev", 1u}, {"ino", 2u}}}}}};
}

// Names under staged and backups are computed from their own key, and the move's from is the
// staged name of its to, because the reader refuses names that belong to another path. The extra
// braces around moves make it an array holding one object; with one pair fewer it would be the
// object itself.
json validJob() {
  return {{"format", "lattix-job"},
          {"version", 1},
          {"staged", {{"a.txt", staged("a.txt", ".part")}}},
          {"backups", {{"a.txt", staged("a.txt", ".old")}}},
          {"own", {{"staging", {{"dev", 1u}, {"ino", 3u}}}}},
          {"switch",
           {{"game_version", "2"}, {"build_id", "b"}, {"branch", "main"}, {"package_id", "pkg1"},
            {"depots", {{"game", "2"}}}, {"clears", {"old.txt"}}, {"folders", {"gone"}},
            {"moves", {{{"from", staged("a.txt", ".part")}, {"to", "a.txt"}, {"md5", kMd5}, {"size", 1}}}}}}};
}

// Every text a document holds comes back as it was (markers, quotes, line
// breaks, JSON of its own, other scripts), and what is written reads back
// to the same text.
TEST(LattixReaders, DocumentsAreWrittenBackAsTheyWereRead) {
  // The third text would close its string and add a files key if it were written without escaping.
  for (const std::string& text : {std::string("\x01lattix-files\x01"), std::string("\x01lattix-moves\x01"),
                                  std::string("x\", \"files\": {}, \"y\": \""), std::string("a\nb\\c\t\u00e9\u4e2d\x7f")}) {
    json state = validState();
    state["build_id"] = text;
    // The text serves as a key as well as a value, and the extra note field must survive too, as
    // the whole documents are compared below.
    state["files"][text] = {{"md5", kMd5}, {"size", 2}, {"note", text}};
    const lattix::ReadResult s = lattix::readState(state.dump());
    ASSERT_TRUE(s.taken) << s.why;
    // Comparing parsed values ignores spacing and key order; the next check pins the layout, with
    // an indent of one space.
    EXPECT_EQ(json::parse(s.written), state);
    EXPECT_EQ(json::parse(s.written).dump(1), s.written) << "the layout of a plain dump";
    EXPECT_EQ(lattix::readState(s.written).written, s.written);

    json job = validJob();
    job["switch"]["build_id"] = text;
    // The value has to be derived from the same text as the key, or the job would be refused for
    // its name and not tested for its text.
    job["staged"][text] = staged(text, ".part");
    const lattix::ReadResult j = lattix::readJob(job.dump());
    ASSERT_TRUE(j.taken) << j.why;
    EXPECT_EQ(json::parse(j.written), job);
    EXPECT_EQ(lattix::readJob(j.written).written, j.written);
  }
}

// A field the engine reads that has the wrong type (or form) makes the
// document damaged.
TEST(LattixReaders, AFieldOfTheWrongTypeIsNotTaken) {
  struct Case {
    bool state;
    json::json_pointer at;
    json value;
  };
  // Several values have the right type but the wrong form. The staged name of b.txt is well formed
  // yet refused under a.txt, a .part name is refused as a backup, and nul.txt and a trailing dot
  // are refused as paths, both being names Windows treats specially.
  const Case cases[] = {
      {true, json::json_pointer("/format"), 7},
      {true, json::json_pointer("/version"), "1"},
      {true, json::json_pointer("/version"), 2},
      {true, json::json_pointer("/game_version"), 5},
      {true, json::json_pointer("/build_id"), json::array()},
      {true, json::json_pointer("/depots"), json::array({"x"})},
      {true, json::json_pointer("/depots/game"), 1},
      {true, json::json_pointer("/files"), 3},
      {true, json::json_pointer("/predownload/build_id"), 1},
      {true, json::json_pointer("/blobs/ids"), 5},
      {true, json::json_pointer("/blobs/ids/0"), "../x"},
      {true, json::json_pointer("/own/chunk/dev"), "x"},
      {true, json::json_pointer("/own/chunk/ino"), -1},
      {false, json::json_pointer("/format"), "lattix-state"},
      {false, json::json_pointer("/staged"), json::array()},
      {false, json::json_pointer("/backups/a.txt"), 1},
      {false, json::json_pointer("/staged/a.txt"), "../x.part"},
      {false, json::json_pointer("/staged/a.txt"), "x.part"},
      {false, json::json_pointer("/staged/a.txt"), staged("b.txt", ".part")},
      {false, json::json_pointer("/staged/a.txt"), staged("a.txt", "-01.part")},
      {false, json::json_pointer("/backups/a.txt"), staged("a.txt", ".part")},
      {false, json::json_pointer("/switch/moves/0/from"), staged("my-notes.txt", ".part")},
      {false, json::json_pointer("/own"), 1},
      {false, json::json_pointer("/switch"), 5},
      {false, json::json_pointer("/switch/game_version"), nullptr},
      {false, json::json_pointer("/switch/clears/0"), "../out"},
      {false, json::json_pointer("/switch/folders"), "gone"},
      {false, json::json_pointer("/switch/moves/0/from"), 1},
      {false, json::json_pointer("/switch/moves/0/from"), "a/b.part"},
      {false, json::json_pointer("/switch/moves/0/to"), "/abs"},
      {false, json::json_pointer("/switch/moves/0/to"), "data/nul.txt"},
      {false, json::json_pointer("/switch/clears/0"), "Readme.txt."},
      {false, json::json_pointer("/switch/moves/0/md5"), "NOT-HEX"},
      {false, json::json_pointer("/switch/moves/0/size"), 1.5},
  };
  // Without these two checks, a baseline that was refused for some other reason would let each
  // case below pass.
  EXPECT_TRUE(lattix::readState(validState().dump()).taken);
  EXPECT_TRUE(lattix::readJob(validJob().dump()).taken);
  for (const Case& c : cases) {
    json doc = c.state ? validState() : validJob();
    // Indexing by pointer creates a missing object key, so a mistyped pointer would add a field
    // and leave the intended one unchanged.
    doc[c.at] = c.value;
    const lattix::ReadResult r = c.state ? lattix::readState(doc.dump()) : lattix::readJob(doc.dump());
    EXPECT_FALSE(r.taken) << c.at.to_string() << " = " << c.value.dump();
    EXPECT_FALSE(r.why.empty());
  }
  // A switch without one of its parts.
  json job = validJob();
  // Here the key is absent, which differs from the cases above, where it is present with a bad
  // value.
  job["switch"].erase("moves");
  EXPECT_FALSE(lattix::readJob(job.dump()).taken);
}

}  // namespace

// A job whose switch names its staged files' inodes is written as version 2,
// which an engine reading only version 1 sets aside; this one reads both.
TEST(LattixReaders, AJobIsVersionTwoWhenItsMovesNameInodes) {
  // The version and ino fields shape the input, while taken and written are the expected outcome;
  // written is not looked at when the job is refused.
  struct Case {
    int version;
    bool ino;
    bool taken;
    int written;
  };
  // The version written follows the inode and not the version read: 1 with an inode becomes 2, and
  // 2 without one goes back to 1. Versions 0 and 3 lie just outside the accepted range.
  for (const Case& c : {Case{1, false, true, 1}, Case{1, true, true, 2}, Case{2, true, true, 2}, Case{2, false, true, 1},
                        Case{3, true, false, 0}, Case{0, false, false, 0}}) {
    json job = validJob();
    job["version"] = c.version;
    if (c.ino) job["switch"]["moves"][0]["ino"] = 77u;
    const std::string what = "version " + std::to_string(c.version) + (c.ino ? " with ino" : "");
    const lattix::ReadResult j = lattix::readJob(job.dump());
    ASSERT_EQ(j.taken, c.taken) << what << ": " << j.why;
    if (c.taken) EXPECT_EQ(json::parse(j.written).at("version"), c.written) << what;
  }
  json state = validState();
  state["version"] = 2;
  EXPECT_FALSE(lattix::readState(state.dump()).taken) << "the state stays at version 1";
}
