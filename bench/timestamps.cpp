// Runs one client and measures it from the outside, the same way for every client.
//
//   timestamps [options] -- COMMAND [ARGS...]
//     --stdout pipe|null|PATH  where the client's standard output goes (default pipe)
//     --match TEXT             pipe only: time the first line that contains TEXT
//     --window-ms N            the client's own listening time, subtracted for `beyond_ms`
//     --timeout-ms N           the client is killed after this long (default 30000)
//     --flood-line-bytes N     sample the client's /proc/PID/io every millisecond and report the
//                              rate of lines of N bytes written while it is busy
//     --trigger-log PATH --trigger-text TEXT --trigger CMD
//                              when TEXT appears in PATH after the start, run CMD (sh -c): how a
//                              publisher is started once the client has subscribed
//     --verify PATH --expect N check a flood's output file: numbered lines lost, out of order
//
// The result is one line of key=value pairs on standard output. Times come from
// CLOCK_MONOTONIC, taken just before the fork; memory and CPU from the child's own rusage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire.h"

namespace {

struct Options {
  std::string out = "pipe";
  std::string match;
  double windowMs = 0;
  double timeoutMs = 30000;
  size_t floodLineBytes = 0;
  std::string triggerLog, triggerText, trigger;
  std::string verify;
  uint64_t expect = 0;
  std::vector<char*> command;
};

struct IoSample {
  double t = 0;
  uint64_t wchar = 0, syscw = 0;
};

bool readIo(int fd, IoSample& s) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* w = std::strstr(buf, "wchar: ");
  const char* c = std::strstr(buf, "syscw: ");
  if (!w || !c) return false;
  s.wchar = std::strtoull(w + 7, nullptr, 10);
  s.syscw = std::strtoull(c + 7, nullptr, 10);
  return true;
}

pid_t spawn(char* const* argv, int stdoutFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::execvp(argv[0], argv);
    std::_Exit(127);
  }
  return pid;
}

// Counts the numbered flood lines of a client's output and checks their order.
void verifyFile(const Options& o) {
  FILE* f = std::fopen(o.verify.c_str(), "r");
  if (!f) return;
  uint64_t lines = 0, outOfOrder = 0, next = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    const char* p = std::strstr(line, "flood ");
    if (!p) continue;
    uint64_t seq = std::strtoull(p + bench::kFloodDigitsAt, nullptr, 10);
    if (seq < next) ++outOfOrder;
    next = seq + 1;
    ++lines;
  }
  std::fclose(f);
  std::printf(" verified_lines=%llu lost=%lld out_of_order=%llu",
              static_cast<unsigned long long>(lines),
              static_cast<long long>(o.expect) - static_cast<long long>(lines),
              static_cast<unsigned long long>(outOfOrder));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--stdout")
      o.out = value();
    else if (a == "--match")
      o.match = value();
    else if (a == "--window-ms")
      o.windowMs = std::atof(value().c_str());
    else if (a == "--timeout-ms")
      o.timeoutMs = std::atof(value().c_str());
    else if (a == "--flood-line-bytes")
      o.floodLineBytes = std::strtoul(value().c_str(), nullptr, 10);
    else if (a == "--trigger-log")
      o.triggerLog = value();
    else if (a == "--trigger-text")
      o.triggerText = value();
    else if (a == "--trigger")
      o.trigger = value();
    else if (a == "--verify")
      o.verify = value();
    else if (a == "--expect")
      o.expect = std::strtoull(value().c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "timestamps: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  for (; i < argc; ++i) o.command.push_back(argv[i]);
  o.command.push_back(nullptr);
  if (o.command.size() < 2) {
    std::fprintf(stderr, "timestamps: no command\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  int pipeFds[2] = {-1, -1};
  int outFd = -1;
  if (o.out == "pipe") {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
    outFd = pipeFds[1];
  } else if (o.out == "null") {
    outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    outFd = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (outFd < 0) return 1;

  // Only what the log gains from now on can trigger.
  int logFd = -1;
  std::string logTail;
  if (!o.triggerLog.empty()) {
    logFd = ::open(o.triggerLog.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFd >= 0) ::lseek(logFd, 0, SEEK_END);
  }

  double t0 = bench::monoSeconds();
  pid_t pid = spawn(o.command.data(), outFd);
  if (pid < 0) return 1;
  ::close(outFd);
  int pidFd =
      static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 (ignored by poll) if unsupported

  // Bytes and write calls the client made: sampled every loop in a flood, else read at the end.
  std::string ioPath = "/proc/" + std::to_string(pid) + "/io";
  int ioFd = ::open(ioPath.c_str(), O_RDONLY | O_CLOEXEC);

  double echo = -1;
  std::string pending;  // a partial line from the pipe
  uint64_t pipeLines = 0;
  pid_t triggerPid = -1;
  double triggerAt = -1;
  IoSample prev{}, last{};
  bool haveSample = false;
  double busyFirst = -1, busyLast = -1;
  uint64_t busyBytes = 0, busyWrites = 0;
  bool timedOut = false;
  int readFd = pipeFds[0];

  for (;;) {
    // Exited? Look without reaping, so its /proc/PID/io can still be read one last time.
    siginfo_t info{};
    bool exited =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid;
    double now = bench::monoSeconds();
    if (ioFd >= 0 && (o.floodLineBytes > 0 || exited)) {
      IoSample s;
      if (readIo(ioFd, s)) {
        s.t = now;
        if (haveSample) {
          uint64_t bytes = s.wchar - prev.wchar;
          // Busy: at least eight flood lines since the last look, a millisecond ago.
          if (bytes >= 8 * o.floodLineBytes) {
            if (busyFirst < 0) busyFirst = prev.t;
            busyLast = s.t;
            busyBytes += bytes;
            busyWrites += s.syscw - prev.syscw;
          }
        }
        prev = s;
        last = s;
        haveSample = true;
      }
    }
    if (logFd >= 0 && triggerPid < 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(logFd, buf, sizeof buf)) > 0) logTail.append(buf, static_cast<size_t>(n));
      if (logTail.find(o.triggerText) != std::string::npos) {
        const char* sh[] = {"/bin/sh", "-c", o.trigger.c_str(), nullptr};
        triggerPid = spawn(const_cast<char* const*>(sh), -1);
        triggerAt = now;
      }
      if (logTail.size() > 65536) logTail.erase(0, logTail.size() - 4096);
    }
    if (exited) break;
    if ((now - t0) * 1000 > o.timeoutMs) {
      ::kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    // Woken by output, by the child's exit (its pidfd) or after a millisecond for the samples.
    pollfd p[2] = {{pidFd, POLLIN, 0}, {readFd, POLLIN, 0}};
    if (::poll(p, readFd >= 0 ? 2 : 1, 1) > 0 && readFd >= 0 &&
        (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      double at = bench::monoSeconds();
      if (n <= 0) {
        ::close(readFd);
        readFd = -1;
      } else {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          ++pipeLines;
          if (echo < 0 && !o.match.empty() &&
              std::string_view(pending.data(), nl).find(o.match) != std::string_view::npos)
            echo = at;
          pending.erase(0, nl + 1);
        }
      }
    }
  }

  rusage ru{};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  double end = bench::monoSeconds();
  if (readFd >= 0) ::close(readFd);
  if (triggerPid > 0) {
    // The trigger (a publisher) ends on its own; it gets a few seconds, then is stopped.
    for (int k = 0; k < 5000; ++k) {
      if (::waitpid(triggerPid, nullptr, WNOHANG) == triggerPid) {
        triggerPid = -1;
        break;
      }
      ::poll(nullptr, 0, 1);
    }
    if (triggerPid > 0) {
      ::kill(triggerPid, SIGKILL);
      ::waitpid(triggerPid, nullptr, 0);
    }
  }

  auto ms = [](double s) { return s * 1000.0; };
  double wall = ms(end - t0);
  double userMs = static_cast<double>(ru.ru_utime.tv_sec) * 1e3 +
                  static_cast<double>(ru.ru_utime.tv_usec) / 1e3;
  double sysMs = static_cast<double>(ru.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(ru.ru_stime.tv_usec) / 1e3;
  std::printf(
      "exit=%d timed_out=%d wall_ms=%.3f beyond_ms=%.3f echo_ms=%.3f rss_kb=%ld "
      "cpu_ms=%.3f user_ms=%.3f sys_ms=%.3f pipe_lines=%llu trigger_ms=%.3f",
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), timedOut ? 1 : 0, wall,
      wall - o.windowMs, echo >= 0 ? ms(echo - t0) : -1.0, ru.ru_maxrss, userMs + sysMs, userMs,
      sysMs, static_cast<unsigned long long>(pipeLines),
      triggerAt >= 0 ? ms(triggerAt - t0) : -1.0);
  std::printf(" wchar=%llu syscw=%llu", static_cast<unsigned long long>(last.wchar),
              static_cast<unsigned long long>(last.syscw));
  // What the kernel charged the run apart from its own work: pages first touched, and the
  // times a thread slept (on a lock, a wake-up, the socket) or was pushed off its CPU.
  std::printf(" minflt=%ld nvcsw=%ld nivcsw=%ld", ru.ru_minflt, ru.ru_nvcsw, ru.ru_nivcsw);
  if (o.floodLineBytes > 0) {
    double span = busyLast - busyFirst;
    double lines = static_cast<double>(busyBytes) / static_cast<double>(o.floodLineBytes);
    std::printf(" busy_s=%.6f busy_lines=%.0f rate=%.0f writes_per_line=%.4f",
                span > 0 ? span : 0.0, lines, span > 0 ? lines / span : 0.0,
                lines > 0 ? static_cast<double>(busyWrites) / lines : 0.0);
  }
  if (!o.verify.empty()) verifyFile(o);
  std::printf("\n");
  return 0;
}
