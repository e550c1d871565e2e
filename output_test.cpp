// The line writer against a pipe whose reader is slow, so that the pipe is full most of the
// time: lines longer than the pipe's atomic size from several threads at once, and the same
// with the pipe's write end non-blocking; and short lines of several parts from threads that
// start together against a reader that keeps up, so that writers meet at every part. Every line
// must come out once, whole and unmixed.
#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace output {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void closeWrite() {
    ::close(write);
    write = -1;
  }
};

// Reads `fd` to its end in small reads with a pause before each while `slow`, so that writers
// find the pipe full. Gives up after `limit`, leaving what it has.
class SlowReader {
 public:
  SlowReader(int fd, milliseconds pause) : thread_([this, fd, pause] { run(fd, pause); }) {}
  ~SlowReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end of the stream; what arrived.
  std::string finish() {
    thread_.join();
    return got_;
  }

 private:
  void run(int fd, milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[8192];
    for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::this_thread::sleep_for(pause);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      // Read sizes vary, so writes are cut at many different places.
      ssize_t n = ::read(fd, buf, 1 + (1000 + i * 997) % sizeof buf);
      if (n <= 0) return;
      got_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string got_;
  std::thread thread_;
};

// Line `index` of writer `writer`: long ones well past a pipe's capacity, short ones between.
// Its text says who wrote it and how long it is, so a cut or a mix shows.
std::string lineText(int writer, int index) {
  size_t body = index % 3 == 0
                    ? 70'000 + static_cast<size_t>(writer) * 4096 + static_cast<size_t>(index)
                    : static_cast<size_t>(index);
  std::string head = "w" + std::to_string(writer) + " #" + std::to_string(index) + " ";
  return head + std::string(body, static_cast<char>('a' + writer)) + "\n";
}

// Checks that `got` holds exactly `perWriter` lines from each of `writers` writers, each line
// what `text(writer, index)` gives, each writer's in order.
template <class Text>
void expectWholeLines(const std::string& got, int writers, int perWriter, Text text) {
  std::map<int, int> next;  // writer -> index of its next line
  size_t at = 0;
  int lines = 0;
  int mixed = 0;
  while (at < got.size()) {
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = got.substr(at, end + 1 - at);
    at = end + 1;
    ++lines;
    int w = line.size() > 1 ? line[1] - '0' : -1;
    if (w < 0 || w >= writers || line != text(w, next[w])) {
      if (++mixed <= 3)
        ADD_FAILURE() << "line " << lines - 1 << " is not whole: " << line.substr(0, 60);
      continue;
    }
    ++next[w];
  }
  EXPECT_EQ(mixed, 0) << "of " << lines << " lines";
  EXPECT_EQ(lines, writers * perWriter);
}

TEST(LineWriter, LinesFromManyThreadsComeOutWholeThroughASlowPipe) {
  constexpr int kWriters = 4;
  constexpr int kLines = 12;
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking write end" : "blocking write end");
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
    }
    LineWriter writer(pipe.write);
    SlowReader reader(pipe.read, milliseconds(1));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&writer, w] {
        for (int i = 0; i < kLines; ++i) {
          // Every other line in three parts, cut inside the body, so that a gathered write
          // goes on across parts; every fourth in more parts than one call gathers.
          const std::string text = lineText(w, i);
          const std::string_view all(text);
          const std::string_view parts[] = {all.substr(0, 3), all.substr(3, all.size() / 2),
                                            all.substr(3 + all.size() / 2)};
          std::vector<std::string_view> many;
          for (size_t at = 0; at < all.size(); at += all.size() / 20 + 1) {
            many.push_back(all.substr(at, all.size() / 20 + 1));
          }
          if (i % 4 == 3) {
            EXPECT_TRUE(writer.write(many));
          } else if (i % 2 == 0) {
            EXPECT_TRUE(writer.write(std::span(&all, 1)));
          } else {
            EXPECT_TRUE(writer.write(parts));
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    // The writer's flags were left alone.
    EXPECT_EQ((::fcntl(pipe.write, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
    pipe.closeWrite();
    const std::string got = reader.finish();

    expectWholeLines(got, kWriters, kLines, lineText);
  }
}

// Short lines in five parts, as the program's message lines are, from threads released at the
// same moment: a writer that let another in between two parts of a line would show it here
// within a few hundred lines, since the reader keeps the pipe nearly empty and no write waits.
std::string shortLine(int writer, int index) {
  return "w" + std::to_string(writer) + " message " + std::to_string(index) + " from topic: t\n";
}

TEST(LineWriter, ShortLinesFromThreadsThatMeetStayWhole) {
  constexpr int kWriters = 4;
  constexpr int kLines = 5000;
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  LineWriter writer(pipe.write);
  SlowReader reader(pipe.read, milliseconds(0));
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&writer, &start, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        const std::string text = shortLine(w, i);
        const std::string_view all(text);
        const size_t topic = all.find(" from");
        const std::string_view parts[] = {all.substr(0, 3), all.substr(3, topic - 3),
                                          all.substr(topic, 13), all.substr(topic + 13, 1),
                                          all.substr(topic + 14)};
        EXPECT_TRUE(writer.write(parts));
      }
    });
  }
  for (auto& t : writers) t.join();
  pipe.closeWrite();
  expectWholeLines(reader.finish(), kWriters, kLines, shortLine);
}

// A writer that will wait until the process ends: it is left running, and what it uses lives on.
template <class Body>
void leaveRunning(Body body) {
  std::thread(std::move(body)).detach();
}

// The last line waits for a line in progress and comes after it, whole; the lines that were
// waiting beside it for the line in progress never start.
TEST(LineWriter, LastLineFollowsTheLineInProgressAndNothingAfterIt) {
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  // Never destroyed: writeLast leaves it taken, as the process that ends after it does.
  static LineWriter* writer = nullptr;
  writer = new LineWriter(pipe.write);
  static const std::string first = lineText(1, 0);
  std::thread longLine([] {
    const std::string_view parts[] = {first};
    EXPECT_TRUE(writer->write(parts));
  });
  // The long line fills the pipe; nobody reads yet, so it is in progress when the others come.
  pollfd p{pipe.write, POLLOUT, 0};
  for (int i = 0; i < 200 && ::poll(&p, 1, 0) == 1; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  static std::atomic<int> lateReturned{0};
  for (int i = 0; i < 4; ++i) {
    leaveRunning([] {
      const std::string_view parts[] = {"late\n"};
      [[maybe_unused]] bool written = writer->write(parts);
      ++lateReturned;
    });
  }
  std::thread last([] {
    const std::string_view parts[] = {"last", "\n"};
    EXPECT_TRUE(writer->writeLast(parts));
  });
  for (int i = 0; i < 2000 && !writer->ended(); ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(writer->ended());
  SlowReader reader(pipe.read, milliseconds(0));
  longLine.join();
  last.join();
  pipe.closeWrite();
  EXPECT_EQ(reader.finish(), first + "last\n");
  EXPECT_EQ(lateReturned.load(), 0);
}

// A line the descriptor refuses ends the output: the writer says so, and no line starts after
// it, so that the program neither prints nor acknowledges anything past a lost line. A full or
// slow descriptor (EAGAIN) is no failure: the other test waits for one.
TEST(LineWriter, AFailedLineEndsTheOutput) {
  // A reader gone gives EPIPE only where SIGPIPE is ignored, as a parent may leave it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  struct Row {
    const char* name;
    int (*open)();
  };
  const Row rows[] = {
      {"the reader gone (EPIPE)",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       }},
      {"a full device (ENOSPC)", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"a descriptor not open for writing (EBADF)",
       [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = row.open();
    ASSERT_GE(fd, 0);
    // Never destroyed: a writer after the end waits for the process's end.
    auto* writer = new LineWriter(fd);
    const std::string_view parts[] = {"Received message: lost", "\n"};
    EXPECT_FALSE(writer->write(parts));
    EXPECT_TRUE(writer->ended());
    auto returned = std::make_shared<std::atomic<bool>>(false);
    leaveRunning([writer, returned] {
      const std::string_view next[] = {"Disconnected\n"};
      [[maybe_unused]] bool written = writer->writeLast(next);
      *returned = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(*returned) << "a line started after the failed one";
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace output
