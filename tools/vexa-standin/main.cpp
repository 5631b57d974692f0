// A local stand-in for the transfer client `vexa`: it parses the argument list
// the gateway builds, talks to the management port, and moves files between a
// local directory (standing for the node's storage) and its standard streams in
// the stdio-tar framing. Faults can be injected through its settings file
// (README.md beside this file). Plain C++ and POSIX only.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kChunk = 1 << 20;  // largest single write / splice
constexpr long long kNoLimit = -1;

struct Settings {
  std::string node_root;
  std::string record;        // JSON line per run: argv, env, cwd
  std::string record_stdin;  // send mode: raw copy of standard input
  int exit_status = 0;
  std::string stderr_text;
  std::string stdout_text;
  std::string fault;  // "", "no_output", "malformed_header", "truncate", "stall"
  long long kill_after_bytes = kNoLimit;
  int kill_signal = SIGKILL;
  long long slow_delay_ms = 0;
  size_t slow_chunk = 4096;
  long long start_delay_ms = 0;  // pause before the stream is written (recv) or read (send)
  std::string mgmt_text;  // raw bytes sent on the management connection after the user string
  bool fault_by_name = false;  // a path element "fault-<what>-..." picks this run's fault
  long long flood_stderr = 0;  // bytes written to standard error when the run starts
  long long flood_stdout = 0;  // bytes written to standard output when the run starts
};

struct Args {
  std::string mode;
  int mgmt_port = 0;
  std::string user_string;
  std::string file_list;
  std::vector<std::string> positional;
};

[[noreturn]] void Die(int status, const std::string& text) {
  std::string line = "vexa: " + text + "\n";
  (void)!write(2, line.data(), line.size());
  _exit(status);
}

std::string Errno() { return std::strerror(errno); }

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

long long ToNumber(const std::string& key, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0) Die(2, "bad number for " + key + ": " + value);
  return n;
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Die(2, "cannot find own executable: " + Errno());
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

Settings LoadSettings() {
  Settings s;
  std::string path = ExecutableDir() + "/orvane.conf";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Die(2, "cannot open " + path + ": " + Errno());
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    std::string text(line, static_cast<size_t>(len));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) Die(2, "bad line in " + path + ": " + text);
    std::string key = Trim(text.substr(0, eq));
    std::string value = text.substr(eq + 1);
    if (key == "node_root") s.node_root = value;
    else if (key == "record") s.record = value;
    else if (key == "record_stdin") s.record_stdin = value;
    else if (key == "exit_status") s.exit_status = static_cast<int>(ToNumber(key, value));
    else if (key == "stderr") s.stderr_text = Unescape(value);
    else if (key == "stdout") s.stdout_text = Unescape(value);
    else if (key == "fault") s.fault = Trim(value);
    else if (key == "kill_after_bytes") s.kill_after_bytes = ToNumber(key, value);
    else if (key == "kill_signal") s.kill_signal = static_cast<int>(ToNumber(key, value));
    else if (key == "slow_delay_ms") s.slow_delay_ms = ToNumber(key, value);
    else if (key == "slow_chunk") s.slow_chunk = static_cast<size_t>(std::max(1LL, ToNumber(key, value)));
    else if (key == "start_delay_ms") s.start_delay_ms = ToNumber(key, value);
    else if (key == "mgmt_text") s.mgmt_text = Unescape(value);
    else if (key == "fault_by_name") s.fault_by_name = Trim(value) == "true";
    else if (key == "flood_stderr") s.flood_stderr = ToNumber(key, value);
    else if (key == "flood_stdout") s.flood_stdout = ToNumber(key, value);
    else Die(2, "unknown setting in " + path + ": " + key);
  }
  std::free(line);
  std::fclose(f);
  if (s.node_root.empty()) Die(2, "node_root is not set in " + path);
  if (s.fault != "" && s.fault != "no_output" && s.fault != "malformed_header" && s.fault != "truncate" &&
      s.fault != "stall")
    Die(2, "unknown fault: " + s.fault);
  return s;
}

// With fault_by_name, the first path element of the form "fault-<what>-<rest>"
// in `paths` overrides the node-wide fault settings for this run, so that one
// node can serve clean and faulty transfers side by side.
void ApplyFaultByName(Settings& s, const std::vector<std::string>& paths) {
  if (!s.fault_by_name) return;
  constexpr std::string_view kPrefix = "fault-";
  for (const auto& path : paths) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = std::min(path.find('/', i), path.size());
      std::string_view part = std::string_view(path).substr(i, j - i);
      i = j + 1;
      if (part.substr(0, kPrefix.size()) != kPrefix) continue;
      part.remove_prefix(kPrefix.size());
      std::string what(part.substr(0, part.find('-')));
      auto number = [&](std::string_view word) {
        return ToNumber("fault " + what, what.substr(word.size()));
      };
      if (what == "no_output" || what == "malformed_header" || what == "truncate") s.fault = what;
      else if (what.rfind("kill", 0) == 0) s.kill_after_bytes = number("kill");
      else if (what.rfind("exit", 0) == 0) s.exit_status = static_cast<int>(number("exit"));
      else if (what.rfind("slow", 0) == 0) s.slow_delay_ms = number("slow");
      else Die(2, "unknown fault in path " + path + ": " + what);
      return;
    }
  }
}

Args ParseArgs(int argc, char** argv) {
  static const std::unordered_set<std::string> kWithValue = {
      "-M", "-u", "--mode", "-L", "-i", "-c", "--file-crypt", "-O", "-m", "-l",
      "--policy", "--host", "--user", "-k", "-P", "--tags64", "--file-list"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') {
      if (!kWithValue.count(arg)) continue;  // flags: -DDD, -d, --no-mgmt-port-files, --overwrite=...
      if (i + 1 >= argc) Die(2, "option " + arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "-M") a.mgmt_port = static_cast<int>(ToNumber(arg, value));
      else if (arg == "-u") a.user_string = value;
      else if (arg == "--mode") a.mode = value;
      else if (arg == "--file-list") a.file_list = value;
    } else {
      a.positional.push_back(arg);
    }
  }
  if (a.mode != "send" && a.mode != "recv") Die(2, "--mode must be send or recv");
  return a;
}

// --- JSON record of the invocation -------------------------------------

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) Die(1, "write failed: " + Errno());
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void Record(const Settings& s, int argc, char** argv) {
  if (s.record.empty()) return;
  // Separators are appended on their own: in a Release build GCC 12 reports a
  // false -Wrestrict on `(i ? "," : "") + JsonString(...)`.
  std::string line = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i) line += ',';
    line += JsonString(argv[i]);
  }
  line += "],\"env\":[";
  for (char** e = environ; *e; ++e) {
    if (e != environ) line += ',';
    line += JsonString(*e);
  }
  char cwd[4096];
  line += "],\"cwd\":" + JsonString(getcwd(cwd, sizeof cwd) ? cwd : "");
  // Descriptors open at start, to show that nothing but the three pipes was inherited.
  line += ",\"fds\":[";
  bool first = true;
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      if (!first) line += ',';
      line += std::to_string(fd);
      first = false;
    }
  }
  line += "]}\n";
  int fd = open(s.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Die(2, "cannot open record file " + s.record + ": " + Errno());
  WriteAll(fd, line.data(), line.size());
  close(fd);
}

// --- management connection ---------------------------------------------

struct Management {
  int fd = -1;
  void Connect(const Args& a, const Settings& s) {
    if (a.mgmt_port <= 0) return;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(a.mgmt_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;  // the transfer goes on without management lines
    }
    Send("UserStr:" + a.user_string + "\n");
    if (!s.mgmt_text.empty()) Send(s.mgmt_text);
    Send("Type: START Mode: " + a.mode + "\n");
  }
  void Send(const std::string& text) {
    if (fd < 0) return;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(fd);
        fd = -1;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void Finish(long long files, long long bytes) {
    Send("Type: STATS Files: " + std::to_string(files) + " Bytes: " + std::to_string(bytes) + "\n");
    Send("Type: DONE\n");
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// --- paths ---------------------------------------------------------------

// Lexically cleaned absolute form of `p` ("/" + p), so that no ".." leaves the root.
std::string CleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) (out += '/') += part;
  return out.empty() ? "/" : out;
}

std::string BaseName(const std::string& clean_abs) {
  return clean_abs == "/" ? "" : clean_abs.substr(clean_abs.rfind('/') + 1);
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string dir = path.substr(0, i);
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Die(1, "cannot create " + dir + ": " + Errno());
    }
  }
}

void Sleep(long long ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The "stall" fault: a child that hangs without a word until it is killed.
void StallIfAsked(const Settings& s) {
  if (s.fault != "stall") return;
  for (;;) pause();
}

// --- output with fault injection ------------------------------------------

// Counts the stream's bytes and applies the byte limits and the slow pacing.
struct Pacer {
  const Settings& s;
  long long done = 0;
  long long stop_at = kNoLimit;  // "truncate": end the stream here

  // How many of `want` bytes may move now (0 means the stream must stop).
  size_t Allow(size_t want) {
    if (s.slow_delay_ms > 0) want = std::min(want, s.slow_chunk);
    if (s.kill_after_bytes >= 0) {
      if (done >= s.kill_after_bytes) Kill();
      want = static_cast<size_t>(std::min<long long>(static_cast<long long>(want), s.kill_after_bytes - done));
    }
    if (stop_at >= 0) want = static_cast<size_t>(std::min<long long>(static_cast<long long>(want), stop_at - done));
    return want;
  }
  void Moved(size_t n) {
    done += static_cast<long long>(n);
    if (s.kill_after_bytes >= 0 && done >= s.kill_after_bytes) Kill();
    Sleep(s.slow_delay_ms);
  }
  bool Stopped() const { return stop_at >= 0 && done >= stop_at; }
  [[noreturn]] void Kill() {
    signal(s.kill_signal, SIG_DFL);
    raise(s.kill_signal);
    _exit(128 + s.kill_signal);
  }
};

[[noreturn]] void Finish(const Settings& s, Management& mgmt, long long files, long long bytes) {
  mgmt.Finish(files, bytes);
  if (!s.stdout_text.empty()) WriteAll(1, s.stdout_text.data(), s.stdout_text.size());
  if (!s.stderr_text.empty()) WriteAll(2, s.stderr_text.data(), s.stderr_text.size());
  _exit(s.exit_status);
}

void WriteOut(Pacer& pacer, const char* data, size_t n) {
  while (n > 0 && !pacer.Stopped()) {
    size_t allow = pacer.Allow(n);
    if (allow == 0) return;
    ssize_t w = write(1, data, allow);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) Die(1, "cannot write to standard output: " + Errno());
    data += w;
    n -= static_cast<size_t>(w);
    pacer.Moved(static_cast<size_t>(w));
  }
}

// Copies `size` bytes of file `fd` to standard output: splice into the pipe,
// sendfile for other outputs, plain read/write as the last resort.
void CopyFileOut(Pacer& pacer, int fd, long long size, const std::string& name) {
  enum { kSplice, kSendfile, kCopy } way = kSplice;
  std::vector<char> buf;
  loff_t off = 0;
  while (off < size && !pacer.Stopped()) {
    size_t allow = pacer.Allow(static_cast<size_t>(std::min<long long>(size - off, kChunk)));
    if (allow == 0) return;
    ssize_t n = -1;
    if (way == kSplice) {
      n = splice(fd, &off, 1, nullptr, allow, SPLICE_F_MORE | SPLICE_F_MOVE);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        way = kSendfile;
        continue;
      }
    } else if (way == kSendfile) {
      off_t o = off;
      n = sendfile(1, fd, &o, allow);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        way = kCopy;
        continue;
      }
      if (n > 0) off = o;
    } else {
      buf.resize(kChunk);
      n = pread(fd, buf.data(), allow, off);
      if (n > 0) {
        WriteAll(1, buf.data(), static_cast<size_t>(n));
        off += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die(1, "cannot send " + name + ": " + Errno());
    if (n == 0) Die(1, "file shrank while being sent: " + name);
    pacer.Moved(static_cast<size_t>(n));
  }
}

struct Entry {
  std::string name;   // name reported in the stream
  std::string local;  // file under the node root
  long long size;
};

void Expand(const std::string& local, const std::string& name, std::vector<Entry>& out) {
  struct stat st;
  if (stat(local.c_str(), &st) != 0) Die(1, "cannot access " + local + ": " + Errno());
  if (S_ISREG(st.st_mode)) {
    out.push_back({name, local, static_cast<long long>(st.st_size)});
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(local.c_str());
  if (!d) Die(1, "cannot list " + local + ": " + Errno());
  std::vector<std::string> children;
  while (dirent* e = readdir(d)) {
    std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  closedir(d);
  std::sort(children.begin(), children.end());
  for (const auto& child : children)
    Expand(local + "/" + child, name.empty() ? child : name + "/" + child, out);
}

// Every source: the lines of the --file-list file, then every positional
// argument but the last ("stdio-tar://").
std::vector<std::string> Sources(const Args& a) {
  std::vector<std::string> sources;
  if (!a.file_list.empty()) {
    FILE* f = std::fopen(a.file_list.c_str(), "r");
    if (!f) Die(1, "cannot open file list " + a.file_list + ": " + Errno());
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
      std::string text(line, static_cast<size_t>(len));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty()) sources.push_back(text);
    }
    std::free(line);
    std::fclose(f);
  }
  for (size_t i = 0; i + 1 < a.positional.size(); ++i) sources.push_back(a.positional[i]);
  return sources;
}

[[noreturn]] void Receive(const Settings& s, Management& mgmt,
                          const std::vector<std::string>& sources) {
  if (sources.empty()) Die(1, "no source given");

  std::vector<Entry> entries;
  for (const auto& source : sources) {
    std::string clean = CleanAbsolute(source);
    Expand(s.node_root + (clean == "/" ? "" : clean), BaseName(clean), entries);
  }

  Pacer pacer{s};
  long long bytes = 0;
  if (s.fault == "no_output") Finish(s, mgmt, 0, 0);
  StallIfAsked(s);
  fcntl(1, F_SETPIPE_SZ, static_cast<int>(kChunk));  // best effort: fewer wake-ups
  for (size_t i = 0; i < entries.size() && !pacer.Stopped(); ++i) {
    const Entry& e = entries[i];
    int fd = open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die(1, "cannot open " + e.local + ": " + Errno());
    std::string header = (i == 0 && s.fault == "malformed_header" ? "Fiel: " : "File: ") + e.name +
                         "\nSize: " + std::to_string(e.size) + "\n\n";
    if (i > 0) header = "\n" + header;
    WriteOut(pacer, header.data(), header.size());
    if (i == 0 && s.fault == "truncate") pacer.stop_at = pacer.done + e.size / 2;
    CopyFileOut(pacer, fd, e.size, e.local);
    close(fd);
    bytes += e.size;
  }
  Finish(s, mgmt, static_cast<long long>(entries.size()), bytes);
}

// --- send mode: reading the stream from standard input ----------------------

struct Input {
  const Settings& s;
  Pacer& pacer;
  int record_fd = -1;
  std::vector<char> buf = std::vector<char>(kChunk);
  size_t pos = 0, end = 0;
  bool eof = false;

  // Refills the buffer; false at end of input.
  bool Fill() {
    if (pos < end) return true;
    if (eof) return false;
    size_t allow = pacer.Allow(buf.size());
    for (;;) {
      ssize_t n = read(0, buf.data(), allow);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die(1, "cannot read standard input: " + Errno());
      if (n == 0) {
        eof = true;
        return false;
      }
      if (record_fd >= 0) WriteAll(record_fd, buf.data(), static_cast<size_t>(n));
      pos = 0;
      end = static_cast<size_t>(n);
      pacer.Moved(static_cast<size_t>(n));
      return true;
    }
  }
  // One line without its LF; false at end of input before any byte.
  bool Line(std::string& line, bool& complete) {
    line.clear();
    complete = false;
    while (Fill()) {
      const char* start = buf.data() + pos;
      const void* lf = std::memchr(start, '\n', end - pos);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end - pos;
      line.append(start, take);
      pos += take;
      if (line.size() > 65536) Die(1, "stream header line too long");
      if (lf) {
        ++pos;
        complete = true;
        return true;
      }
    }
    return !line.empty();
  }
  // Copies `size` content bytes to `out`; false when the input ends first.
  // Through memory, as a client that sends what it reads must: a splice
  // from the pipe into the file would hold the pipe's lock while the file
  // takes each chunk, and the gateway's writes would spin on that lock.
  bool Copy(int out, long long size) {
    while (size > 0) {
      if (pos < end) {
        size_t take = static_cast<size_t>(std::min<long long>(size, static_cast<long long>(end - pos)));
        WriteAll(out, buf.data() + pos, take);
        pos += take;
        size -= static_cast<long long>(take);
        continue;
      }
      if (!Fill()) return false;
    }
    return true;
  }
};

// Writes `count` bytes of `letter` to `fd`, the way a chatty client fills a
// stream nobody may be reading yet.
void Flood(int fd, char letter, long long count) {
  const std::string block(64 * 1024, letter);
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<long long>(count, static_cast<long long>(block.size())));
    WriteAll(fd, block.data(), n);
    count -= static_cast<long long>(n);
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Positional arguments of send mode: "stdio-tar://" then the destination root.
std::string DestinationRoot(const Args& a) { return a.positional.size() >= 2 ? a.positional.back() : ""; }

[[noreturn]] void Send(const Settings& s, const Args& a, Management& mgmt) {
  std::string dest_root = DestinationRoot(a);
  if (s.fault == "no_output") Finish(s, mgmt, 0, 0);  // never reads its input
  StallIfAsked(s);
  std::string root = s.node_root + (CleanAbsolute(dest_root) == "/" ? "" : CleanAbsolute(dest_root));
  MakeDirs(root);

  Pacer pacer{s};
  Input in{s, pacer};
  if (!s.record_stdin.empty()) {
    in.record_fd = open(s.record_stdin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in.record_fd < 0) Die(2, "cannot open " + s.record_stdin + ": " + Errno());
  }
  long long files = 0, bytes = 0;
  std::string line;
  bool complete;
  while (in.Line(line, complete)) {
    std::string t = Trim(line);
    if (t.empty() || StartsWith(t, "Total Files: ") || StartsWith(t, "Total Bytes: ")) continue;
    if (!StartsWith(t, "File: ")) Die(1, "malformed stream header: " + line);
    std::string name = Trim(t.substr(6));
    if (!in.Line(line, complete) || !complete) Die(1, "stream ended inside the header of " + name);
    t = Trim(line);
    if (!StartsWith(t, "Size: ")) Die(1, "malformed size line for " + name + ": " + line);
    long long size = ToNumber("Size", Trim(t.substr(6)));
    if (size < 0) Die(1, "negative size for " + name);
    if (!in.Line(line, complete) || !complete) Die(1, "stream ended inside the header of " + name);
    std::string clean = CleanAbsolute(name);
    if (clean == "/") Die(1, "empty file name in stream");
    std::string path = root + clean;
    MakeDirs(path.substr(0, path.rfind('/')));
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) Die(1, "cannot create " + path + ": " + Errno());
    if (!in.Copy(out, size)) {
      close(out);
      unlink(path.c_str());
      Die(1, "stream ended inside file " + name);
    }
    close(out);
    ++files;
    bytes += size;
  }
  if (in.record_fd >= 0) close(in.record_fd);
  Finish(s, mgmt, files, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Settings settings = LoadSettings();
  Record(settings, argc, argv);
  Args args = ParseArgs(argc, argv);
  Management mgmt;
  mgmt.Connect(args, settings);
  Flood(2, 'e', settings.flood_stderr);
  Flood(1, 'o', settings.flood_stdout);
  Sleep(settings.start_delay_ms);
  if (args.mode == "recv") {
    std::vector<std::string> sources = Sources(args);
    ApplyFaultByName(settings, sources);
    Receive(settings, mgmt, sources);
  }
  ApplyFaultByName(settings, {DestinationRoot(args)});
  Send(settings, args, mgmt);
}
