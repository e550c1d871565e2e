// Counts of this process's threads, descriptors and memory.
#include "census.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace mqtt::test {
namespace {

using namespace std::chrono_literals;

// Names starting with a dot are skipped, which leaves out "." and "..". A directory that cannot be
// opened counts as 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    ::closedir(d);
  }
  return n;
}

}  // namespace

size_t threadCount() { return countEntries("/proc/self/task"); }
size_t fdCount() { return countEntries("/proc/self/fd"); }

size_t peakResidentBytes() {
  size_t kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      // Lines with another label convert nothing, so the loop goes on until the label matches. If
      // none does, the result is 0.
      if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib * 1024;
}

bool resetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("5", f) >= 0;
  // The text is buffered, so the kernel's refusal may show only when fclose writes it out. fclose
  // stands first in the condition so that the file is closed even when fputs failed.
  return std::fclose(f) == 0 && written;
}

// The second field of /proc/self/statm, in pages.
size_t residentBytes() {
  size_t pages = 0;
  size_t resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // A partial match could leave just one field read, so anything short of both counts as 0.
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t settledThreadCount() {
  size_t last = threadCount();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(5ms);
    const size_t now = threadCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Returns without sleeping when the count is already `n`. The caller must compare the result,
// since running out of tries gives no other sign.
size_t threadCountBackTo(size_t n) {
  size_t now = threadCount();
  for (int i = 0; i < 200 && now != n; ++i) {
    std::this_thread::sleep_for(5ms);
    now = threadCount();
  }
  return now;
}

size_t fewest(size_t (*count)()) {
  size_t least = count();
  // 199 rounds, as the first count was taken above.
  for (int i = 0; i < 199; ++i) {
    std::this_thread::sleep_for(1ms);
    least = std::min(least, count());
  }
  return least;
}

}  // namespace mqtt::test
