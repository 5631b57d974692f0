// The hot loops of the transfer paths, each beside a baseline on the same
// bytes in the same run: Base64 decoding of upload slices (baseline: memcpy
// of the Base64 text), WebSocket unmasking (memcpy, and a plain byte loop),
// UTF-8 validation of text messages (a plain byte loop), the scan for the end
// of plain JSON string text (memchr for the quote, and a plain byte loop),
// the ZIP writer's deflate at each level (zlib's raw deflate at that level,
// fed the same 64 KiB pieces) and stdio-tar header parsing (memcpy of the
// records). Every implementation the processor can run is measured, not only
// the one in use ("gw:" and its name; the baselines are "baseline:"). Prints
// Google Benchmark's table (bytes per second), then each figure as its time
// over its baseline's: below 1 is faster. The ZIP writer's figure includes
// the CRC-32 and the archive's records, which zlib's alone does not compute.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cpu_times_reporter.h"
#include "wire/base64.h"
#include "wire/plain_text.h"
#include "wire/stdio_tar.h"
#include "wire/utf8.h"
#include "wire/websocket_frames.h"
#include "wire/zip_writer.h"

namespace {

constexpr std::size_t kSize = 1 << 20;
constexpr std::size_t kPiece = 64 * 1024;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Text that deflates about as log files and source code do: words from a
// small vocabulary with numbers between them.
std::string CompressibleText(std::size_t n) {
  static const char* const kWords[] = {"transfer", "gateway", "upload", "download", "status", "bytes",
                                       "session", "archive", "entry", "the", "of", "and", "stream"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < n) {
    text += kWords[random() % std::size(kWords)];
    text += (random() % 5 == 0) ? " " + std::to_string(random() % 100000) + "\n" : " ";
  }
  text.resize(n);
  return text;
}

// UTF-8 text: mostly ASCII with two-, three- and four-byte characters mixed in.
std::string Utf8Text(std::size_t n) {
  static const char* const kPieces[] = {"plain ascii words ", "caf\xC3\xA9 ", "\xE2\x82\xAC" "42 ",
                                        "\xF0\x9F\x93\x81 ", "na\xC3\xAFve "};
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += kPieces[i % std::size(kPieces)];
  while (text.size() > n) text.pop_back();
  // Whole characters only: drop a cut-short one at the end.
  while (!gw::utf8::IsValid(text)) text.pop_back();
  return text;
}

// ---- the figures and their baselines -------------------------------------------------

// benchmark name -> the baseline it is shown against.
std::map<std::string, std::string>& Baselines() {
  static std::map<std::string, std::string> baselines;
  return baselines;
}

void Register(const std::string& name, const std::string& baseline, std::size_t bytes,
              std::function<void()> body) {
  benchmark::RegisterBenchmark(name.c_str(), [bytes, body](benchmark::State& state) {
    for (auto _ : state) body();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  });
  if (!baseline.empty()) Baselines()[name] = baseline;
}

// Shows `name` against a second baseline too.
void AlsoAgainst(const std::string& name, const std::string& baseline) {
  Baselines()[name + " (vs " + baseline + ")"] = baseline;
}

void Memcpy(const std::string& area, const std::string& in) {
  auto out = std::make_shared<std::string>(in.size(), '\0');
  Register(area + "/baseline:memcpy", "", in.size(), [&in, out] {
    std::memcpy(out->data(), in.data(), in.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  });
}

void RegisterBase64() {
  static const std::string text = gw::base64::Encode(RandomBytes(kSize, 1));
  static std::string out(gw::base64::DecodedMaxSize(text.size()), '\0');
  Memcpy("base64_decode", text);
  for (const gw::base64::Decoder& decoder : gw::base64::Decoders()) {
    Register(std::string("base64_decode/gw:") + decoder.name, "base64_decode/baseline:memcpy", text.size(),
             [decode = decoder.decode_to] {
               benchmark::DoNotOptimize(decode(text, out.data(), nullptr));
               benchmark::ClobberMemory();
             });
  }
}

void RegisterUnmask() {
  static const std::string in = RandomBytes(kSize, 2);
  static std::string out(kSize, '\0');
  static const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  Memcpy("ws_unmask", in);
  Register("ws_unmask/baseline:byte_loop", "", kSize, [] {
    bool high = false;
    for (std::size_t i = 0; i < kSize; ++i) {
      out[i] = static_cast<char>(in[i] ^ mask[i & 3]);
      high |= static_cast<unsigned char>(out[i]) >= 0x80;
    }
    benchmark::DoNotOptimize(high);
    benchmark::ClobberMemory();
  });
  for (const gw::http::Unmasker& unmasker : gw::http::Unmaskers()) {
    const std::string name = std::string("ws_unmask/gw:") + unmasker.name;
    Register(name, "ws_unmask/baseline:memcpy", kSize, [unmask = unmasker.unmask] {
      benchmark::DoNotOptimize(unmask(in.data(), out.data(), kSize, mask, 1));
      benchmark::ClobberMemory();
    });
    AlsoAgainst(name, "ws_unmask/baseline:byte_loop");
  }
}

// A plain validator, one byte at a time: the rules of utf8::IsValid.
bool Utf8ByteLoop(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void RegisterUtf8() {
  static const std::string mixed = Utf8Text(kSize);
  static const std::string ascii = CompressibleText(kSize);
  for (const auto& [kind, text] : {std::pair{"mixed", &mixed}, std::pair{"ascii", &ascii}}) {
    const std::string area = std::string("utf8_") + kind;
    Register(area + "/baseline:byte_loop", "", text->size(),
             [text] { benchmark::DoNotOptimize(Utf8ByteLoop(*text)); });
    Register(area + "/gw:utf8::IsValid", area + "/baseline:byte_loop", text->size(),
             [text] { benchmark::DoNotOptimize(gw::utf8::IsValid(*text)); });
  }
}

void RegisterPlainScan() {
  // Base64 text, as uploads carry it: no byte stops the scan before the end.
  static const std::string text = gw::base64::Encode(RandomBytes(kSize * 3 / 4, 3));
  Register("plain_scan/baseline:memchr", "", text.size(),
           [] { benchmark::DoNotOptimize(std::memchr(text.data(), '"', text.size())); });
  Register("plain_scan/baseline:byte_loop", "", text.size(), [] {
    std::size_t i = 0;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
      ++i;
    }
    benchmark::DoNotOptimize(i);
  });
  for (const gw::base::PlainScanner& scanner : gw::base::PlainScanners()) {
    const std::string name = std::string("plain_scan/gw:") + scanner.name;
    Register(name, "plain_scan/baseline:memchr", text.size(),
             [scan = scanner.scan] { benchmark::DoNotOptimize(scan(text)); });
    AlsoAgainst(name, "plain_scan/baseline:byte_loop");
  }
}

void RegisterDeflate() {
  static const std::string text = CompressibleText(kSize);
  static std::string out(deflateBound(nullptr, kSize) + 1024, '\0');
  for (int level = 0; level <= 9; ++level) {
    const std::string area = "deflate/level:" + std::to_string(level);
    Register(area + "/baseline:zlib", "", text.size(), [level] {
      z_stream z{};
      deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      for (std::size_t at = 0; at < text.size(); at += kPiece) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        z.avail_in = static_cast<uInt>(std::min(kPiece, text.size() - at));
        deflate(&z, at + kPiece >= text.size() ? Z_FINISH : Z_NO_FLUSH);
      }
      benchmark::DoNotOptimize(z.total_out);
      deflateEnd(&z);
    });
    Register(area + "/gw:ZipWriter", area + "/baseline:zlib", text.size(), [level] {
      gw::stdio::ZipWriter zip(level);
      zip.BeginEntry("bench.txt");
      for (std::size_t at = 0; at < text.size(); at += kPiece) {
        zip.Write(std::string_view(text).substr(at, kPiece));
        zip.ConsumeOutput();
      }
      zip.Close();
      benchmark::DoNotOptimize(zip.offset());
    });
  }
}

void RegisterStdioTar() {
  // Records of small files, so that the headers are most of the bytes.
  static const std::string stream = [] {
    std::string s;
    for (int i = 0; s.size() < kSize; ++i) {
      s += "File: /data/project/run-" + std::to_string(i) + "/part.bin\nSize: 16\n\n0123456789abcdef";
    }
    return s;
  }();
  Memcpy("stdio_tar", stream);
  Register("stdio_tar/gw:StdioTarReader", "stdio_tar/baseline:memcpy", stream.size(), [] {
    gw::stdio::StdioTarReader reader;
    std::string_view input = stream;
    int64_t files = 0;
    for (;;) {
      const auto event = reader.Next(input);
      if (event.kind == gw::stdio::StdioTarReader::EventKind::kNeedMore) break;
      files += event.kind == gw::stdio::StdioTarReader::EventKind::kFileHeader;
    }
    benchmark::DoNotOptimize(files);
  });
}

// Each figure as its time over its baseline's.
void PrintRatios(const std::map<std::string, double>& cpu_ns) {
  std::printf("\n%-48s %10s  %s\n", "figure", "time/base", "baseline");
  for (const auto& [shown, baseline] : Baselines()) {
    const std::string name = shown.substr(0, shown.find(" (vs"));
    const auto it = cpu_ns.find(name);
    const auto base = cpu_ns.find(baseline);
    if (it == cpu_ns.end() || base == cpu_ns.end()) continue;  // filtered out
    std::printf("%-48s %10.2f  %s\n", name.c_str(), it->second / base->second, baseline.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBase64();
  RegisterUnmask();
  RegisterUtf8();
  RegisterPlainScan();
  RegisterDeflate();
  RegisterStdioTar();
  benchmark::Initialize(&argc, argv);
  gw::bench::CpuTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter.cpu_ns());
  benchmark::Shutdown();
  return 0;
}
