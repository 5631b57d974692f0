/*
 * Keeps one process-wide logger state behind a mutex and turns entries into lines of key=value
 * pairs. Write checks the threshold, builds a record, offers it to the hooks registered for its
 * level and then sends the formatted line to the output, all under the lock. Hooks and outputs
 * therefore must not call back into the logger, as the mutex is not recursive. The setters take
 * the same lock, so a change falls between two entries and not inside one.
 */
#include "log/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace gw::log {
namespace {

// The level mask is computed once in AddHook, so Write tests a bit instead of calling Levels() for
// each entry.
struct HookSlot {
  std::shared_ptr<Hook> hook;
  unsigned levels = 0;  // bit per Level
};

// Error is 2 and Warning is 3, so a hook for both has the mask 4 | 8 = 12.
unsigned Bit(Level level) { return 1u << static_cast<int>(level); }

void WriteStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Everything the logger keeps. Never destroyed, so that an entry logged by
// a thread while the process exits finds it intact.
struct State {
  std::mutex mutex;
  Level threshold = Level::Info;
  Formatter formatter;
  Output output = WriteStandardError;
  std::vector<HookSlot> hooks;
};

// Created on first use, so logging also works from the static initialisers of other files.
State& TheState() {
  static State* state = new State;
  return *state;
}

// Bytes of multi-byte UTF-8 characters match none of these ranges, so values holding them are
// quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void AppendValue(std::string& out, std::string_view value) {
  // all_of is true for an empty value, which is therefore written as a bare `key=`.
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBareChar(c); })) {
    out += value;
  } else {
    out += Quote(value);
  }
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value);
}

// Fields with these names get a "fields." prefix so that they cannot pass for the logger's own.
// This holds for func and file even when caller information is off.
bool IsReservedKey(std::string_view key) {
  return key == "time" || key == "level" || key == "msg" || key == "func" || key == "file";
}

// Where this file lies relative to the source root; the caller paths that
// share the root are written relative to it.
constexpr std::string_view kThisFile = "src/log/logger.cpp";

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a value outside the enumeration, such as one cast from an int.
  return "unknown";
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that division and remainder work on a positive number: -12600
    // seconds gives "-03:30".
    long abs_offset = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs_offset / 3600, (abs_offset / 60) % 60);
    out += buf;
  }
  return out;
}

// Works in three cuts: the template suffix, the parameter lists with their qualifiers, then the
// return type. "void ns::Foo::Bar(int) const" first becomes "void ns::Foo::Bar" and then
// "ns::Foo::Bar".
std::string FunctionName(std::string_view pretty) {
  if (auto with = pretty.rfind(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  // Drop every parameter list and the qualifiers that follow one.
  std::string name;
  int parens = 0;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '(') {
      ++parens;
      continue;
    }
    if (c == ')') {
      if (parens > 0 && --parens == 0) {
        // Qualifiers can follow one another, as in " const &", so this repeats until none matches.
        // A leftover " const" would be taken for the name by the blank search below. " &&" is
        // tried before " &", which would match only its first half.
        for (bool skipped = true; skipped;) {
          skipped = false;
          for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (pretty.substr(i + 1).starts_with(q)) {
              i += q.size();
              skipped = true;
              break;
            }
          }
        }
      }
      continue;
    }
    if (parens == 0) name += c;
  }
  // Drop the return type: everything up to the last blank outside <...>.
  int angles = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') {
      ++angles;
    } else if (name[i] == '>') {
      // Clamped at zero because the '>' of an operator name has no partner; a negative count would
      // hide later blanks.
      angles = std::max(0, angles - 1);
    } else if (name[i] == ' ' && angles == 0 && !std::string_view(name).substr(0, i).ends_with("operator")) {
      // The blank in "operator bool" is part of the name and does not move the start.
      start = i + 1;
    }
  }
  return name.substr(start);
}

// The root is whatever precedes kThisFile in this file's own compiled path:
// "/w/src/log/logger.cpp" gives "/w/", and "/w/src/a.cpp" becomes "src/a.cpp". If there is no such
// prefix, paths are returned unchanged.
std::string SourcePath(std::string_view file_name) {
  static const std::string root = [] {
    std::string_view self = std::source_location::current().file_name();
    return self.ends_with(kThisFile) ? std::string(self.substr(0, self.size() - kThisFile.size()))
                                     : std::string();
  }();
  if (!root.empty() && file_name.starts_with(root)) file_name.remove_prefix(root.size());
  return std::string(file_name);
}

std::string Formatter::Format(const EntryRecord& entry) const {
  std::string out;
  out.reserve(128 + entry.message.size());
  AppendPair(out, "time", Rfc3339(entry.time));
  AppendPair(out, "level", LevelName(entry.level));
  if (!entry.message.empty()) AppendPair(out, "msg", entry.message);
  if (report_caller) {
    AppendPair(out, "func", FunctionName(entry.where.function_name()));
    AppendPair(out, "file", SourcePath(entry.where.file_name()) + ":" +
                                std::to_string(entry.where.line()));
  }
  // Sorted by key; a key given twice keeps its last value.
  std::vector<const Field*> fields;
  fields.reserve(entry.fields.size());
  for (const Field& f : entry.fields) fields.push_back(&f);
  // Pointers are sorted to avoid copying the fields. The sort must be stable, so that among equal
  // keys the one added last stays last.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Skips all but the last of a run of equal keys: a=1, b=2, a=3 comes out as "a=3 b=2".
    if (i + 1 < fields.size() && fields[i + 1]->key == fields[i]->key) continue;
    const Field& f = *fields[i];
    // The prefix is added after sorting, so "fields.time" appears where "time" sorts.
    AppendPair(out, IsReservedKey(f.key) ? "fields." + f.key : f.key, f.value);
  }
  return out;
}

void Write(Level level, std::string_view message, Fields fields,
           const std::source_location& where) {
  State& state = TheState();
  {
    std::lock_guard lock(state.mutex);
    // Lower numbers are more severe: with the threshold at Info (4), Error (2) passes and Debug
    // (5) does not.
    if (level <= state.threshold) {
      // The time is read under the lock, so entries are stamped in the order they are written. The
      // record carries the formatter, so a hook can produce the same line as the output.
      EntryRecord entry{std::chrono::system_clock::now(), level, std::string(message),
                        std::move(fields), where, state.formatter};
      for (HookSlot& slot : state.hooks) {
        if ((slot.levels & Bit(level)) == 0) continue;
        if (auto error = slot.hook->Fire(entry)) {
          // Written directly, since calling Write here would deadlock on the held mutex. The
          // remaining hooks and the output still get the entry.
          WriteStandardError(Format("Failed to fire hook: %v\n", *error));
        }
      }
      if (state.output) state.output(state.formatter.Format(entry) + "\n");
    }
  }
}

void AddHook(std::shared_ptr<Hook> hook) {
  HookSlot slot{std::move(hook), 0};
  // Levels() runs before the lock is taken; `hook` must not be null.
  for (Level level : slot.hook->Levels()) slot.levels |= Bit(level);
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.hooks.push_back(std::move(slot));
}

// Once this returns, the previous output receives no further lines.
void SetOutput(Output output) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.output = std::move(output);
}

void SetOutputToStandardError() { SetOutput(WriteStandardError); }

void SetReportCaller(bool on) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.formatter.report_caller = on;
}

void SetLevel(Level threshold) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.threshold = threshold;
}

Level GetLevel() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.threshold;
}

// The threshold may change before the entry is written, so this is only a hint; Write checks again
// under its lock.
bool IsEnabled(Level level) { return level <= GetLevel(); }

void ResetForTesting() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.threshold = Level::Info;
  state.formatter = Formatter{};
  state.output = WriteStandardError;
  state.hooks.clear();
}

}  // namespace gw::log
