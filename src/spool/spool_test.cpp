#include "spool/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <map>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"

namespace rarada::spool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string Name(int n) { return fmt::format("{:020}.event.json", n); }

report::Event Ev(const std::string& message) {
  report::Event event;
  event.message = message;
  event.level = 200;
  return event;
}

// An event whose JSON form is exactly `size` bytes.
report::Event EventOfSize(std::size_t size) {
  report::Event event;
  event.message = std::string(size - std::string(R"({"message":"","level":0})").size(), 'a');
  EXPECT_EQ(report::ToJson(event)->size(), size);
  return event;
}

std::vector<std::string> Messages(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.event.message);
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> OpenSpool(std::int64_t cap = 0, base::Logger log = base::Logger()) {
    auto spool = Spool::Open(dir_.string(), cap, std::move(log));
    EXPECT_TRUE(spool.has_value()) << spool.error().Text();
    return spool ? std::move(*spool) : nullptr;
  }

  void WriteFile(const std::string& name, const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  void WriteEvent(const std::string& name, const std::string& message) {
    WriteFile(name, *report::ToJson(Ev(message)));
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> DirNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  rarada::testing::TempDir temp_{"spool_test"};
  const fs::path root_ = temp_.path();
  fs::path dir_ = root_ / "spool";
};

TEST_F(SpoolTest, OpenCreatesTheDirectoryAndTheFirstName) {
  dir_ = root_ / "a" / "b" / "spool";
  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  report::Event event = Ev("tcpcheck failed: check web");
  event.keys = {{"check_id", "web"}};
  ASSERT_TRUE(spool->Add(event).has_value());
  EXPECT_THAT(DirNames(), ElementsAre("00000000000000000001.event.json"));
  ASSERT_EQ(::stat((dir_ / Name(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(Name(1)), *report::ToJson(event));
  EXPECT_EQ(*spool->Len(), 1);
  EXPECT_EQ(*spool->Bytes(), static_cast<std::int64_t>(report::ToJson(event)->size()));
}

TEST_F(SpoolTest, OpenFailures) {
  auto empty = Spool::Open("", 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "spool dir: required");

  WriteFile("plain", "x");
  auto over_file = Spool::Open((dir_ / "plain" / "sub").string(), 0);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_THAT(over_file.error().Text(), ::testing::StartsWith("create spool dir: mkdir "));

  // A directory others can write to, or a link in its place, could hold
  // events that are not the agent's: refused before anything is read.
  const fs::path open_to_all = dir_ / "open";
  fs::create_directories(open_to_all);
  fs::permissions(open_to_all, fs::perms::all);
  std::ofstream(open_to_all / Name(1)) << *report::ToJson(Ev("planted"));
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(open_to_all, link);
  for (const auto& [path, why] : {std::pair{open_to_all, "it is writable by its group or others (mode 0777)"},
                                  std::pair{link, "it is a symbolic link"}}) {
    auto refused = Spool::Open(path.string(), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "spool dir: " + path.string() + " is not the agent's own directory: " + why);
  }
  EXPECT_TRUE(fs::exists(open_to_all / Name(1)));
}

TEST_F(SpoolTest, SequenceResumesAfterTheGreatestValidName) {
  WriteEvent(Name(7), "seven");
  WriteEvent(Name(42), "forty-two");
  // Names that are not numbers the spool could have given out.
  WriteEvent("zzz.event.json", "foreign");
  WriteEvent("99999999999999999999.event.json", "beyond 64 bits");
  WriteEvent("00000000000000000099-x.event.json", "suffixed");
  WriteEvent("123.event.json", "short");
  WriteFile("notes.txt", "not mine");
  WriteFile(Name(100) + ".partial", "half");
  fs::create_directories(dir_ / Name(200));

  auto spool = OpenSpool();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->Add(Ev("new")).has_value());
  EXPECT_EQ(ReadFile(Name(43)), *report::ToJson(Ev("new")));
  EXPECT_EQ(*spool->Len(), 7);
}

TEST_F(SpoolTest, ForeignNamesNeverResetTheSequence) {
  WriteEvent(Name(1), "one");
  WriteEvent("abc.event.json", "greatest name, no digits");
  auto spool = OpenSpool();
  ASSERT_TRUE(spool->Add(Ev("new")).has_value());
  EXPECT_EQ(ReadFile(Name(1)), *report::ToJson(Ev("one")));
  EXPECT_EQ(ReadFile(Name(2)), *report::ToJson(Ev("new")));
}

// A name at the largest number cannot be followed: it never becomes the
// base of the next name, which would wrap to 0 and sort before every older
// file. Once the greatest number is taken (a file from elsewhere may hold
// it) new events take the free numbers after the spool's own files, still
// in their order, and none is refused for want of a name.
TEST_F(SpoolTest, ATakenGreatestNumberNeverLeavesAnEventWithoutAName) {
  struct Case {
    std::vector<std::string> present;  // event files before Open
    std::vector<std::string> want;     // the names of three Adds, in order
  };
  const std::string max = "18446744073709551615.event.json";
  const std::string last = "18446744073709551614.event.json";
  const std::string below = "18446744073709551613.event.json";
  const Case cases[] = {
      {{Name(42), max}, {Name(43), Name(44), Name(45)}},
      {{Name(42), below}, {last, Name(43), Name(44)}},
      {{Name(42), last}, {Name(43), Name(44), Name(45)}},
      {{Name(42), Name(44), below, last}, {Name(45), Name(46), Name(47)}},
      {{last}, {Name(1), Name(2), Name(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.back());
    fs::remove_all(dir_);
    for (const std::string& name : c.present) WriteEvent(name, "present " + name);
    auto spool = OpenSpool();
    for (int i = 0; i < 3; ++i) {
      const std::string message = "new " + std::to_string(i);
      auto added = spool->Add(Ev(message));
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      EXPECT_EQ(ReadFile(c.want[i]), *report::ToJson(Ev(message))) << c.want[i];
    }
    for (const std::string& name : c.present) EXPECT_EQ(ReadFile(name), *report::ToJson(Ev("present " + name)));
    EXPECT_FALSE(fs::exists(dir_ / Name(0)));
    auto all = spool->Peek(10);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), c.present.size() + 3);
  }
}

TEST_F(SpoolTest, TakenNamesAreNeverReplaced) {
  WriteEvent(Name(1), "one");
  fs::create_directories(dir_ / Name(2));  // a directory named like the next file
  auto spool = OpenSpool();
  ASSERT_TRUE(spool->Add(Ev("a")).has_value());
  EXPECT_EQ(ReadFile(Name(3)), *report::ToJson(Ev("a")));

  // A file that appeared after Open under the next name.
  WriteFile(Name(4), "someone else's");
  WriteFile(Name(5), "and another");
  ASSERT_TRUE(spool->Add(Ev("b")).has_value());
  EXPECT_EQ(ReadFile(Name(4)), "someone else's");
  EXPECT_EQ(ReadFile(Name(5)), "and another");
  EXPECT_EQ(ReadFile(Name(6)), *report::ToJson(Ev("b")));
  EXPECT_TRUE(fs::is_directory(dir_ / Name(2)));
  EXPECT_FALSE(fs::exists(dir_ / (Name(3) + ".partial")));

  auto entries = spool->Peek(20);
  ASSERT_TRUE(entries.has_value());
  EXPECT_THAT(Messages(*entries), ElementsAre("one", "a", "b"));
}

TEST_F(SpoolTest, EventsSurviveARestartAndComeOutFirst) {
  {
    auto spool = OpenSpool();
    for (const char* m : {"first", "second", "third"}) ASSERT_TRUE(spool->Add(Ev(m)).has_value());
  }
  auto spool = OpenSpool();
  EXPECT_EQ(*spool->Len(), 3);
  for (const char* m : {"fourth", "fifth"}) ASSERT_TRUE(spool->Add(Ev(m)).has_value());
  auto entries = spool->Peek(20);
  ASSERT_TRUE(entries.has_value());
  EXPECT_THAT(Messages(*entries), ElementsAre("first", "second", "third", "fourth", "fifth"));
  EXPECT_EQ((*entries)[3].name, Name(4));
  EXPECT_EQ(spool->Dropped(), 0u);
}

TEST_F(SpoolTest, PeekBoundsAndRemove) {
  auto spool = OpenSpool();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(spool->Add(Ev(fmt::format("e{}", i))).has_value());
  EXPECT_TRUE(spool->Peek(0)->empty());
  EXPECT_TRUE(spool->Peek(-1)->empty());
  EXPECT_THAT(Messages(*spool->Peek(2)), ElementsAre("e1", "e2"));
  auto all = *spool->Peek(20);
  ASSERT_THAT(Messages(all), ElementsAre("e1", "e2", "e3"));
  // Peek does not take anything away.
  EXPECT_EQ(*spool->Len(), 3);

  ASSERT_TRUE(spool->Remove(all[0]).has_value());
  EXPECT_FALSE(fs::exists(dir_ / Name(1)));
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(*spool->Bytes(), static_cast<std::int64_t>(fs::file_size(dir_ / Name(2)) + fs::file_size(dir_ / Name(3))));
  // Gone already: still a success.
  fs::remove(dir_ / Name(2));
  EXPECT_TRUE(spool->Remove(all[1]).has_value());
  EXPECT_TRUE(spool->Remove(all[0]).has_value());
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("e3"));
  EXPECT_EQ(*spool->Len(), 1);
}

TEST_F(SpoolTest, RemoveTouchesOnlySpoolFiles) {
  WriteFile("notes.txt", "mine");
  auto spool = OpenSpool();
  for (std::string name : {"notes.txt", "../notes.txt", "sub/x.event.json"}) {
    SCOPED_TRACE(name);
    auto got = spool->Remove(Entry{Ev("x"), name});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "remove spooled event: " + base::Quote(name) + " is not a spooled event");
  }
  EXPECT_EQ(ReadFile("notes.txt"), "mine");
}

TEST_F(SpoolTest, UndecodableFilesAreRemovedCountedAndLogged) {
  auto capture = std::make_shared<base::CaptureLogHandler>();
  auto spool0 = OpenSpool();
  spool0.reset();
  for (int i = 1; i <= 25; ++i) {
    if (i == 5) {
      WriteFile(Name(i), "{not json");
    } else if (i == 9) {
      WriteFile(Name(i), R"({"level":"high"})");
    } else {
      WriteEvent(Name(i), fmt::format("e{}", i));
    }
  }
  auto spool = OpenSpool(0, base::Logger(capture));
  auto entries = spool->Peek(20);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 18u);
  EXPECT_EQ(entries->front().event.message, "e1");
  EXPECT_EQ(entries->back().event.message, "e20");
  EXPECT_FALSE(fs::exists(dir_ / Name(5)));
  EXPECT_FALSE(fs::exists(dir_ / Name(9)));
  EXPECT_EQ(spool->Dropped(), 2u);
  EXPECT_EQ(*spool->Len(), 23);
  auto logged = capture->WithMessage("spooled event undecodable; removed");
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logged[i].level, base::LogLevel::kWarn);
    ASSERT_EQ(logged[i].attrs.size(), 2u);
    EXPECT_EQ(logged[i].attrs[0].key, "file");
    EXPECT_EQ(logged[i].attrs[1].key, "err");
    EXPECT_FALSE(logged[i].attrs[1].value.empty());
  }
  EXPECT_EQ(logged[0].attrs[0].value, Name(5));
  EXPECT_EQ(logged[1].attrs[0].value, Name(9));
}

// A foreign file named like an event is read only up to the largest event
// the spool writes; past that it is no event of the spool's and goes like
// an undecodable one. The spool never writes what it would refuse to read.
TEST_F(SpoolTest, EventFilesAreReadOnlyUpToTheLargestEvent) {
  auto capture = std::make_shared<base::CaptureLogHandler>();
  fs::create_directories(dir_);
  { std::ofstream(dir_ / Name(1), std::ios::binary) << ""; }
  fs::resize_file(dir_ / Name(1), kMaxEventFileBytes + 1);  // sparse: no disk use
  WriteEvent(Name(2), "kept");
  auto spool = OpenSpool(0, base::Logger(capture));
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("kept"));
  EXPECT_FALSE(fs::exists(dir_ / Name(1)));
  EXPECT_EQ(spool->Dropped(), 1u);
  auto logged = capture->WithMessage("spooled event undecodable; removed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs[0].value, Name(1));
  EXPECT_THAT(logged[0].attrs[1].value, ::testing::HasSubstr(fmt::format("is larger than {} bytes", kMaxEventFileBytes)));

  auto too_big = spool->Add(EventOfSize(kMaxEventFileBytes + 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Text(), fmt::format("{} byte event, {} byte cap: {}", kMaxEventFileBytes + 1,
                                                kMaxEventFileBytes, ErrEvicted().Text()));
  EXPECT_EQ(spool->Dropped(), 2u);
  EXPECT_EQ(*spool->Len(), 1);
}

TEST_F(SpoolTest, VanishedFilesAreSkippedSilently) {
  auto capture = std::make_shared<base::CaptureLogHandler>();
  auto spool = OpenSpool(0, base::Logger(capture));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(spool->Add(Ev(fmt::format("e{}", i))).has_value());
  fs::remove(dir_ / Name(2));
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("e1", "e3"));
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(spool->Dropped(), 0u);
  EXPECT_TRUE(capture->Records().empty());
}

TEST_F(SpoolTest, EvictionKeepsTheCap) {
  auto spool = OpenSpool(1000);
  EXPECT_EQ(spool->MaxBytes(), 1000);
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  EXPECT_EQ(spool->Dropped(), 0u);
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  EXPECT_EQ(spool->Dropped(), 1u);
  EXPECT_THAT(DirNames(), ElementsAre(Name(2), Name(3)));
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(*spool->Bytes(), 800);
  // A cap met exactly evicts nothing.
  ASSERT_TRUE(spool->Add(EventOfSize(200)).has_value());
  EXPECT_EQ(spool->Dropped(), 1u);
  EXPECT_EQ(*spool->Bytes(), 1000);
  // One larger event can take several older ones.
  ASSERT_TRUE(spool->Add(EventOfSize(900)).has_value());
  EXPECT_EQ(spool->Dropped(), 4u);
  EXPECT_THAT(DirNames(), ElementsAre(Name(5)));
}

TEST_F(SpoolTest, EventLargerThanTheCapIsRefusedBeforeAnythingIsEvicted) {
  auto spool = OpenSpool(1000);
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  auto got = spool->Add(EventOfSize(1001));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "1001 byte event, 1000 byte cap: spool: event evicted at write, cap smaller than the event");
  EXPECT_TRUE(base::Is(got.error(), ErrEvicted()));
  EXPECT_EQ(spool->Dropped(), 1u);
  EXPECT_THAT(DirNames(), ElementsAre(Name(1), Name(2)));
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(*spool->Bytes(), 800);
}

TEST_F(SpoolTest, TheNewEventIsNeverEvictedForOlderFilesNamedAfterIt) {
  WriteFile("zzz.event.json", *report::ToJson(EventOfSize(700)));
  auto spool = OpenSpool(1000);
  ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  EXPECT_THAT(DirNames(), ElementsAre(Name(1)));
  EXPECT_EQ(spool->Dropped(), 1u);
}

TEST_F(SpoolTest, NoCapNoEviction) {
  for (std::int64_t cap : {0, -1}) {
    SCOPED_TRACE(cap);
    fs::remove_all(dir_);
    auto spool = OpenSpool(cap);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool->Add(EventOfSize(5000)).has_value());
    EXPECT_EQ(*spool->Len(), 5);
    EXPECT_EQ(spool->Dropped(), 0u);
  }
}

TEST_F(SpoolTest, ForeignEntriesAreIgnoredAndUntouched) {
  WriteFile("1.event.json.partial", "half written, not of the spool's pattern");
  WriteFile("notes.txt", "notes");
  fs::create_directories(dir_ / Name(2));
  WriteFile(Name(2) + "/inner", "inside");
  auto spool = OpenSpool(1000);
  EXPECT_EQ(*spool->Len(), 0);
  EXPECT_EQ(*spool->Bytes(), 0);
  EXPECT_TRUE(spool->Peek(20)->empty());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(spool->Add(EventOfSize(400)).has_value());
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(ReadFile("1.event.json.partial"), "half written, not of the spool's pattern");
  EXPECT_EQ(ReadFile("notes.txt"), "notes");
  EXPECT_EQ(ReadFile(Name(2) + "/inner"), "inside");
  auto to_remove = *spool->Peek(20);
  for (const Entry& e : to_remove) ASSERT_TRUE(spool->Remove(e).has_value());
  EXPECT_THAT(DirNames(), ElementsAre(Name(2), "1.event.json.partial", "notes.txt"));
}

// Two agents on one directory would each send every event.
TEST_F(SpoolTest, OneSpoolPerDirectoryAtATime) {
  auto first = OpenSpool();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Add(Ev("one")).has_value());
  auto second = Spool::Open(dir_.string(), 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "lock spool dir: " + dir_.string() + " is in use by another agent");
  // The same directory by another path is the same lock.
  auto other_path = Spool::Open((root_ / "." / "spool/").string(), 0);
  EXPECT_FALSE(other_path.has_value());
  EXPECT_EQ(*first->Len(), 1);

  first.reset();
  auto again = OpenSpool();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Len(), 1);
}

// With the lock held, a temporary file of the spool's own pattern is what
// a crash interrupted; anything else that merely looks like one stays.
TEST_F(SpoolTest, OpenRemovesItsOwnLeftoverTemporariesOnly) {
  WriteFile(Name(3) + ".partial", "cut off by a crash");
  WriteFile(Name(9) + ".partial", "");
  WriteFile("3.event.json.partial", "not the spool's pattern");
  WriteFile("notes.partial", "mine");
  WriteFile(Name(4) + ".partial.bak", "mine too");
  fs::create_directories(dir_ / (Name(5) + ".partial"));
  WriteEvent(Name(2), "two");
  auto spool = OpenSpool();
  EXPECT_THAT(DirNames(), ElementsAre(Name(2), Name(4) + ".partial.bak", Name(5) + ".partial",
                                      "3.event.json.partial", "notes.partial"));
  ASSERT_TRUE(spool->Add(Ev("three")).has_value());
  EXPECT_EQ(ReadFile(Name(3)), *report::ToJson(Ev("three")));
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("two", "three"));
}

TEST_F(SpoolTest, OpenCountsExistingFiles) {
  WriteEvent(Name(1), "one");
  WriteEvent(Name(2), "two");
  auto spool = OpenSpool();
  EXPECT_EQ(*spool->Len(), 2);
  EXPECT_EQ(*spool->Bytes(), static_cast<std::int64_t>(fs::file_size(dir_ / Name(1)) + fs::file_size(dir_ / Name(2))));
}

TEST_F(SpoolTest, AFailedWriteUsesUpItsNumber) {
  auto spool = OpenSpool();
  ASSERT_TRUE(spool->Add(Ev("one")).has_value());
  fs::remove_all(dir_);
  auto got = spool->Add(Ev("lost"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("write spooled event: open "));
  fs::create_directories(dir_);
  ASSERT_TRUE(spool->Add(Ev("three")).has_value());
  EXPECT_THAT(DirNames(), ElementsAre(Name(3)));
}

TEST_F(SpoolTest, EncodeFailureWritesNothing) {
  auto spool = OpenSpool();
  report::Event event = Ev("m");
  event.keys = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  auto got = spool->Add(event);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "encode spooled event: json: unsupported value: NaN");
  EXPECT_TRUE(DirNames().empty());
  ASSERT_TRUE(spool->Add(Ev("next")).has_value());
  EXPECT_THAT(DirNames(), ElementsAre(Name(1)));
}

// A file that cannot be read (here: a link to a directory) never holds the
// others back, is logged once, stays on disk and is tried again later.
TEST_F(SpoolTest, UnreadableFileIsPassedOverAndLoggedOnce) {
  auto capture = std::make_shared<base::CaptureLogHandler>();
  WriteEvent(Name(1), "e1");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / Name(2));
  WriteEvent(Name(3), "e3");
  WriteEvent(Name(4), "e4");
  auto spool = OpenSpool(0, base::Logger(capture));
  EXPECT_EQ(*spool->Len(), 4);

  // The unreadable file counts among the files looked at, once.
  EXPECT_THAT(Messages(*spool->Peek(2)), ElementsAre("e1"));
  EXPECT_THAT(Messages(*spool->Peek(2)), ElementsAre("e1", "e3"));
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("e1", "e3", "e4"));
  auto logged = capture->WithMessage("spooled event unreadable, skipped");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::LogLevel::kError);
  ASSERT_EQ(logged[0].attrs.size(), 2u);
  EXPECT_EQ(logged[0].attrs[0].key, "file");
  EXPECT_EQ(logged[0].attrs[0].value, Name(2));
  EXPECT_EQ(logged[0].attrs[1].key, "err");
  EXPECT_EQ(logged[0].attrs[1].value,
            "read spooled event: open " + (dir_ / Name(2)).string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir_ / Name(2)));
  EXPECT_EQ(spool->Dropped(), 0u);

  auto to_remove = *spool->Peek(2);
  for (const Entry& e : to_remove) ASSERT_TRUE(spool->Remove(e).has_value());
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("e4"));
  EXPECT_EQ(*spool->Len(), 2);
  // Readable again: delivered in its place by age.
  fs::remove(dir_ / Name(2));
  WriteEvent(Name(2), "e2");
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("e2", "e4"));
  EXPECT_EQ(capture->WithMessage("spooled event unreadable, skipped").size(), 1u);
}

// Whatever stands under an event's name, the spool answers at once and the
// event beside it still comes out: what cannot be read (a FIFO, a device, a
// link) is passed over and logged, what is larger than any event or empty
// goes like an undecodable file, and a directory is no event at all.
TEST_F(SpoolTest, WhatIsNotAnEventFileNeverHoldsTheOthersUp) {
  fs::create_directories(dir_);
  const std::string path = (dir_ / Name(1)).string();
  constexpr auto kCap = static_cast<std::size_t>(kMaxEventFileBytes);
  using rarada::testing::Unfit;
  const std::map<Unfit, std::string> errors = rarada::testing::LinkRefusingReadErrors(path, kCap);
  rarada::testing::ForEveryUnfit(path, kCap, [&](Unfit kind) {
    WriteEvent(Name(2), "kept");
    auto capture = std::make_shared<base::CaptureLogHandler>();
    auto spool = OpenSpool(0, base::Logger(capture));
    ASSERT_TRUE(spool);
    EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("kept"));
    const auto skipped = capture->WithMessage("spooled event unreadable, skipped");
    const auto removed = capture->WithMessage("spooled event undecodable; removed");
    switch (kind) {
      case Unfit::kFifo:
      case Unfit::kCharDevice:
      case Unfit::kZeroLink:
        ASSERT_EQ(skipped.size(), 1u);
        ASSERT_EQ(skipped[0].attrs.size(), 2u);
        EXPECT_EQ(skipped[0].attrs[1].value, "read spooled event: " + errors.at(kind));
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(*spool->Len(), 2);
        EXPECT_EQ(spool->Dropped(), 0u);
        break;
      case Unfit::kDirectory:
        EXPECT_TRUE(skipped.empty());
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(*spool->Len(), 1);
        break;
      case Unfit::kOverCap:
      case Unfit::kEmpty:
        EXPECT_TRUE(skipped.empty());
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].attrs[0].value, Name(1));
        if (kind == Unfit::kOverCap) {
          EXPECT_EQ(removed[0].attrs[1].value, "read spooled event: " + errors.at(kind));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(spool->Dropped(), 1u);
        break;
    }
  });
}

TEST_F(SpoolTest, ManyUnreadableFilesDoNotStallPeek) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(dir_);
  for (int i = 1; i <= 20; ++i) fs::create_directory_symlink(root_ / "elsewhere", dir_ / Name(i));
  WriteEvent(Name(21), "good");
  auto capture = std::make_shared<base::CaptureLogHandler>();
  auto spool = OpenSpool(0, base::Logger(capture));
  EXPECT_TRUE(spool->Peek(20)->empty());
  EXPECT_THAT(Messages(*spool->Peek(20)), ElementsAre("good"));
  EXPECT_EQ(capture->WithMessage("spooled event unreadable, skipped").size(), 20u);
}

// An agent killed at any moment while it spools leaves only whole events
// under event names (the eviction of the oldest included); what the write
// under way left beside them is gone once the spool is opened again.
TEST_F(SpoolTest, AKilledWriterLeavesWholeEventsAndTheNextOpenNoLeftover) {
  const std::string padding(8192, 'p');
  std::unique_ptr<Spool> writer;  // the child's own, opened at its first write
  rarada::testing::KillWhileWriting(
      40,
      [&](long n) {
        if (!writer) writer = OpenSpool(64 << 10);
        (void)writer->Add(Ev(std::to_string(n) + ":" + padding));
      },
      [&] {
        auto spool = OpenSpool(64 << 10);  // the next start
        ASSERT_TRUE(spool);
        for (const std::string& name : DirNames()) EXPECT_TRUE(name.ends_with(".event.json")) << name;
        auto entries = spool->Peek(1000);
        ASSERT_TRUE(entries.has_value()) << entries.error().Text();
        EXPECT_EQ(static_cast<std::int64_t>(entries->size()), *spool->Len());
        for (const Entry& entry : *entries) EXPECT_TRUE(entry.event.message.ends_with(":" + padding)) << entry.name;
        EXPECT_EQ(spool->Dropped(), 0u);
      });
}

}  // namespace
}  // namespace rarada::spool
