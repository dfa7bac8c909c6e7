/*
 * Exercises the file layer on a real folder: atomic replacement, appends, locked
 * read-change-write, bounded reads and bare lock files. Writers go through a lock file beside the
 * target and a temporary that is renamed into place, so the tests look at contents, modes and
 * leftover names after success and after failure. Threads and separate processes then compete for
 * the same path to show that lines stay whole, updates are not lost and a lock has one holder.
 * Several tests depend on when a lock object is destroyed, since that is what lets the next taker
 * in.
 */
#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "support/folder_test.hpp"

namespace fs = std::filesystem;

namespace velmor::util {
namespace {

using FileLayer = velmor::testing::FolderTest;

TEST_F(FileLayer, ReplaceIsAtomicOwnerOnlyAndKeepsAnExistingFoldersMode) {
  fs::path file = home_ / "sub" / "data.json";
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a visible tail.
  write_plain(file, "old content that is longer");
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);

  write_file_secret(file, "new", Context());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  // An existing folder keeps its mode; the folders the write has to create itself get 0700, as the
  // fresh path below shows at both levels.
  EXPECT_EQ(mode_of(file.parent_path()), 0755u);
  EXPECT_TRUE(temp_files_in(file.parent_path()).empty());
  // The lock file stays beside the file, owner-only.
  EXPECT_EQ(mode_of(home_ / "sub" / "data.json.lock"), 0600u);

  fs::path fresh = tmp_.path() / "x" / "y" / "fresh";
  // Empty content is still a write: the file must exist afterwards.
  write_file_secret(fresh, "", Context());
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path().parent_path()), 0700u);
}

TEST_F(FileLayer, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  fs::path target = home_ / "target";
  // A plain file cannot be renamed over a folder, so this write has to fail. The message must name
  // the target and the system's reason, and the temporary must be gone.
  fs::create_directories(target / "inside");
  std::string err = error_of([&] { write_file_secret(target, "data", Context()); });
  EXPECT_NE(err.find(target.string()), std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(temp_files_in(home_).empty());

  // A folder that cannot be created fails before any temporary file exists.
  write_plain(tmp_.path() / "plain", "x");
  EXPECT_NE(
      error_of([&] { write_file_secret(tmp_.path() / "plain" / "f", "data", Context()); }).find("Not a directory"),
      std::string::npos);
}

TEST_F(FileLayer, WhatAKilledWriteLeftIsGoneAfterTheNextWriteOfThatFile) {
  // A killed rewrite leaves its temporary file: a whole copy of the secrets.
  const std::vector<std::string> stale = {".tmp-credentials-Ab12Cd", ".tmp-credentials-zzzzzz", ".tmp-Q1w2E3"};
  // Near misses that must survive: another file's temporary, a suffix of seven characters instead
  // of six, and an ordinary backup.
  const std::vector<std::string> kept = {".tmp-config-Ab12Cd", ".tmp-credentials-notours", "credentials.bak"};
  auto leave = [&] {
    for (const auto& name : stale) write_plain(home_ / name, "{\"token\": \"secret\"}");
    for (const auto& name : kept) write_plain(home_ / name, "x");
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Both lists are sorted because a directory is read in no fixed order. The lock file is expected
  // to remain beside the target.
  std::vector<std::string> after = kept;
  after.insert(after.end(), {"credentials", "credentials.lock"});
  std::sort(after.begin(), after.end());

  leave();
  write_file_secret(home_ / "credentials", "{}", Context());
  EXPECT_EQ(names(), after);

  // The write above swept the leftovers, so they are laid out again for each way of changing the
  // file.
  leave();
  locked_update(home_ / "credentials", [](const auto&) { return std::optional<std::string>("{}"); }, Context());
  EXPECT_EQ(names(), after);

  // Removing the file takes them too.
  leave();
  // This unnamed LockedFile dies at the end of the statement and frees the lock; a named one would
  // still hold it when the last line of the test tries to take it again. That second removal
  // returns false because the file is already gone.
  EXPECT_TRUE(LockedFile(home_ / "credentials", Context()).remove());
  after.erase(std::find(after.begin(), after.end(), "credentials"));
  EXPECT_EQ(names(), after);
  EXPECT_FALSE(LockedFile(home_ / "credentials", Context()).remove());
}

TEST_F(FileLayer, AppendAddsOneLineFeedOnlyWhenMissing) {
  fs::path file = home_ / "lines.jsonl";
  append_file_secret(file, "{}", Context());
  append_file_secret(file, "{\"a\":1}\n", Context());
  // Empty text has no line feed either, so it adds a blank line: the third "\n" in the expected
  // content.
  append_file_secret(file, "", Context());
  EXPECT_EQ(read_file(file), "{}\n{\"a\":1}\n\n");
  EXPECT_EQ(mode_of(file), 0600u);

  fs::path shared = home_ / "shared.jsonl";
  write_plain(shared, "x\n");
  ::chmod(shared.c_str(), 0640);
  append_file_secret(shared, "y", Context());
  EXPECT_EQ(read_file(shared), "x\ny\n");
  EXPECT_EQ(mode_of(shared), 0640u);  // an existing file keeps its mode
}

TEST_F(FileLayer, ConcurrentAppendsNeverInterleaveWithinALine) {
  fs::path file = home_ / "busy.jsonl";
  constexpr int kWriters = 4, kLines = 40;
  // Long lines make a torn append likely to show: an append written in several pieces without a
  // lock could mix with another writer's.
  constexpr size_t kWidth = 32 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer repeats its own letter, so a line holding two different letters proves a mix.
      std::string line(kWidth, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) append_file_secret(file, line, Context());
    });
  }
  for (auto& t : writers) t.join();

  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Checked before line[0] is used below, which needs a line that is not empty. The added line
    // feed is not part of what getline returns.
    ASSERT_EQ(line.size(), kWidth);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count << " is mixed";
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST_F(FileLayer, UpdatesFromManyProcessesAtOnceAreNeverLost) {
  const fs::path file = home_ / "counter";
  constexpr int kProcesses = 8, kRounds = 10;
  const int failed = velmor::testing::run_in_processes(kProcesses, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      // Reading, adding one and writing back happen under one lock. With a separate read and
      // write, two processes could both read 5 and both store 6. The first caller finds no file
      // and starts at 1, so 8 processes with 10 rounds end at 80.
      locked_update(
          file,
          [](const std::optional<std::string>& current) {
            return std::optional<std::string>(std::to_string(current ? std::stoi(*current) + 1 : 1));
          },
          Context());
    }
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(read_file(file), std::to_string(kProcesses * kRounds));
}

TEST_F(FileLayer, UpdateThatChangesNothingWritesNothing) {
  const fs::path file = home_ / "f";
  locked_update(
      file,
      [](const std::optional<std::string>& current) {
        EXPECT_FALSE(current);
        // Returning nothing means "leave it as it is", which differs from returning an empty
        // string.
        return std::optional<std::string>();
      },
      Context());
  EXPECT_FALSE(fs::exists(file));
}

// A run waiting for a file another run holds stops waiting when the run
// ends, whichever way it ends, and takes the lock as soon as it is free.
TEST_F(FileLayer, AWaitForALockEndsWithTheRun) {
  const fs::path file = home_ / "credentials";
  auto cancelled = std::make_shared<CancelSource>();
  cancelled->cancel();
  // Each read of this clock moves it on by half a minute: a deadline a
  // minute away passes after two looks, without real waiting.
  const Context ticking = Context().with_clock(velmor::testing::ticking_clock(std::chrono::seconds(30)),
                                                velmor::testing::no_jitter());
  struct Case {
    const char* name;
    Context ctx;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"cancelled", Context(cancelled), true},
      {"past its deadline", ticking.with_timeout(std::chrono::minutes(1)), false},
  };
  // Held through an optional so that it can be let go in the middle of the test. The second taker
  // runs in the same process, so the lock has to exclude that as well.
  std::optional<LockedFile> held(std::in_place, file, Context());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LockedFile second(file, c.ctx);
      ADD_FAILURE() << "took a lock that is held";
    } catch (const Cancelled&) {
      EXPECT_TRUE(c.cancel);
    } catch (const DeadlineExceeded&) {
      EXPECT_FALSE(c.cancel);
    }
    // The context is shared by the whole case, so after the first wait its deadline has passed
    // already. These calls have to give up too, and none of them may create the file.
    EXPECT_THROW(write_file_secret(file, "x", c.ctx), Error);
    EXPECT_THROW(append_file_secret(file, "x", c.ctx), Error);
    EXPECT_THROW(locked_update(file, [](const auto&) { return std::optional<std::string>("x"); }, c.ctx), Error);
  }
  EXPECT_FALSE(fs::exists(file));

  // A waiter gets the lock once it is let go.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    // Shows just that the thread has started, not that it is blocked on the lock. The result is
    // the same whether the lock is freed before or during its attempt.
    waiting = true;
    write_file_secret(file, "after", Context());
  });
  while (!waiting) std::this_thread::yield();
  held.reset();
  waiter.join();
  EXPECT_EQ(read_file(file), "after");
}

TEST_F(FileLayer, ReadTakesOnlyRegularFilesOfBoundedSize) {
  fs::create_directories(home_);
  // A missing file is an ordinary answer, not an error; what exists but cannot be read as asked
  // throws.
  EXPECT_EQ(util::read_file(home_ / "missing"), std::nullopt);
  write_plain(home_ / "exact", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_EQ(util::read_file(home_ / "exact", 100)->size(), 100u);
  EXPECT_NE(error_of([&] { util::read_file(home_ / "exact", 99); }).find("larger than 99 bytes"), std::string::npos);

  int n = 0;
  for (const auto& hostile : velmor::testing::hostile_files()) {
    SCOPED_TRACE(hostile.name);
    const fs::path file = home_ / ("hostile-" + std::to_string(++n));
    hostile.make(file);
    const std::string err = error_of([&] { util::read_file(file); });
    EXPECT_EQ(err.rfind("read " + file.string() + ": " + hostile.reason, 0), 0u) << err;
    // Size limits reading, so an oversized file is not expected to stop an append; the other kinds
    // must stop both.
    if (std::string(hostile.name) != "oversized") {
      EXPECT_NE(error_of([&] { append_file_secret(file, "line", Context()); }).find(file.string()),
                std::string::npos);
    }
  }
}

TEST_F(FileLayer, WriteAtomicFillsATemporaryBesideTheFileAndSweepsNothing) {
  fs::path file = home_ / "out" / "a.txt";
  write_plain(file, "old");
  // Temporaries of other writers, live or not: only their owners may judge.
  write_plain(home_ / "out" / ".tmp-a.txt-Ab12Cd", "another run's write");
  write_plain(home_ / "out" / ".velmor-dl-Xy34Zw", "a download going on");

  std::string seen_path;
  unsigned seen_mode = 0;
  write_atomic(file, 0644, [&](AtomicWriter& out) {
    seen_path = out.path();
    // Asks the open descriptor for the mode before the first write, so bytes are not exposed under
    // a wider mode even for a moment.
    struct stat st {};
    ::fstat(out.fd(), &st);
    seen_mode = st.st_mode & 07777;
    out.write("new ");
    out.write("content");
    EXPECT_EQ(out.written(), 11);
    EXPECT_EQ(read_file(file), "old");  // nothing shows before the rename
  });
  EXPECT_EQ(fs::path(seen_path).parent_path(), file.parent_path());
  EXPECT_EQ(fs::path(seen_path).filename().string().rfind(".tmp-a.txt-", 0), 0u);
  EXPECT_EQ(seen_mode, 0644u);  // the mode comes before any byte
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(mode_of(file), 0644u);
  // The writer's own temporary became the target by the rename, so what is left is the other
  // run's. The download has a different prefix and needs its own check.
  EXPECT_EQ(temp_files_in(home_ / "out"), (std::vector<std::string>{".tmp-a.txt-Ab12Cd"}));
  EXPECT_TRUE(fs::exists(home_ / "out" / ".velmor-dl-Xy34Zw"));

  // A fill that fails leaves the file as it was and no temporary of its own.
  EXPECT_EQ(error_of([&] {
              // A prefix of its own makes a leftover from this call easy to tell from the two
              // planted files. The error thrown while filling must come through unchanged.
              write_atomic(file, 0600, [](AtomicWriter& out) {
                out.write("half");
                throw Error("the source ran dry");
              }, ".mine-");
            }),
            "the source ran dry");
  EXPECT_EQ(read_file(file), "new content");
  for (const auto& e : fs::directory_iterator(home_ / "out")) {
    EXPECT_NE(e.path().filename().string().rfind(".mine-", 0), 0u) << e.path();
  }
}

TEST_F(FileLayer, AHeldLockExcludesEveryOtherTakerAndLeavesNoFileBehind) {
  const fs::path path = home_ / "locks" / "request-1.lock";
  std::optional<HeldLock> first = HeldLock::try_take(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // Another open of the same name: another thread, or another process.
  EXPECT_FALSE(HeldLock::try_take(path));
  std::optional<HeldLock> from_thread;
  // Joined at once, so the result is written before it is read.
  std::thread([&] { from_thread = HeldLock::try_take(path); }).join();
  EXPECT_FALSE(from_thread);

  first.reset();
  EXPECT_FALSE(fs::exists(path));
  std::optional<HeldLock> second = HeldLock::try_take(path);
  ASSERT_TRUE(second);
  // Ownership moves with the object: destroying the emptied source must neither delete the file
  // nor free the lock, which the next attempt to take it confirms.
  HeldLock moved = std::move(*second);
  second.reset();  // a moved-from lock lets nothing go
  EXPECT_FALSE(HeldLock::try_take(path));
  moved.release();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(HeldLock::try_take(path));
}

TEST_F(FileLayer, ManyTakersAtOnceNeverHoldOneLockTogether) {
  // Letting go removes the file while others may have it open: whoever
  // locked the removed file must not count as holding the lock.
  const fs::path path = home_ / "locks" / "request-2.lock";
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::optional<HeldLock> lock = HeldLock::try_take(path);
        // A failed try uses up one of the 300 rounds, so the number taken varies from run to run
        // and can only be checked as above zero.
        if (!lock) continue;
        ++taken;
        const int now = ++holders;
        int seen = most.load();
        // Raises the recorded maximum without a lock: a failed exchange reloads seen, and the loop
        // ends once the stored value is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives other threads a chance to run while the lock is held, which makes a double holder
        // more likely to be caught.
        std::this_thread::yield();
        // Must come before the lock is destroyed at the end of the round. Counting down later
        // would let the next holder arrive first and show 2 without a real overlap.
        --holders;
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velmor::util
