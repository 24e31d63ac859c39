// The driver of the fuzz targets in the test build, where libFuzzer is not
// linked: every corpus file once, then a fixed number of new inputs made from
// them by a seeded mutator, so each run of the tests checks the same inputs.
// The coverage-guided runs are `make fuzz` (tools/fuzz).
//
//   <target>_fuzz [--new-inputs N] [--seed S] FILE_OR_FOLDER...
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

Input read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input being run, for the handler below.
const Input* current = nullptr;
char failing_path[4096] = "failing-input";

// A broken rule aborts: the input is saved beside the run (only calls that are safe in
// a signal handler), so it can be replayed and added to the corpus.
extern "C" void save_failing_input(int signal_number) {
  if (current) {
    int fd = ::open(failing_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      if (!current->empty()) (void)!::write(fd, current->data(), current->size());
      ::close(fd);
      static const char kSaved[] = "the failing input is saved as ";
      (void)!::write(2, kSaved, sizeof kSaved - 1);
      (void)!::write(2, failing_path, std::char_traits<char>::length(failing_path));
      (void)!::write(2, "\n", 1);
    }
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void run(const Input& input) {
  // A copy of exactly the input's length, so a read past its end is one.
  std::vector<std::uint8_t> exact(input);
  current = &exact;
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  current = nullptr;
}

// Values that sit at the edges parsers get wrong.
const std::vector<std::string> kTokens = {
    "\0",   "\xff", "\x7f", "%",    "%0",   "%00",  "%ff",  "%2F", "%5C", "/",   "\\",   "..",   ".",
    "\"",   "\\u0000", "{",  "}",    "[",    "]",    ":",    ",",   "=",   "-",   "--",   "\n",   "\r\n",
    "0",    "-1",   "4294967296", "2147483648", "-2147483649", "1e309", "null", "true", "\xc3\x28", "\xf0\x9f\x98",
};

Input mutate(const std::vector<Input>& corpus, std::mt19937_64& rng) {
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  Input out = corpus.empty() ? Input{} : corpus[below(corpus.size())];
  const std::size_t steps = 1 + below(4);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (below(6)) {
      case 0:  // flip a bit
        if (!out.empty()) out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a random byte in place
        if (!out.empty()) out[below(out.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // cut a range
        if (out.empty()) break;
        std::size_t at = below(out.size()), n = 1 + below(std::min<std::size_t>(out.size() - at, 16));
        out.erase(out.begin() + at, out.begin() + at + n);
        break;
      }
      case 3: {  // insert an edge token
        const std::string& t = kTokens[below(kTokens.size())];
        out.insert(out.begin() + below(out.size() + 1), t.begin(), t.end());
        break;
      }
      case 4: {  // repeat a range
        if (out.empty()) break;
        std::size_t at = below(out.size()), n = 1 + below(std::min<std::size_t>(out.size() - at, 32));
        Input piece(out.begin() + at, out.begin() + at + n);
        out.insert(out.begin() + below(out.size() + 1), piece.begin(), piece.end());
        break;
      }
      default: {  // splice with another input
        if (corpus.empty()) break;
        const Input& other = corpus[below(corpus.size())];
        std::size_t keep = below(out.size() + 1), from = below(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + from, other.end());
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long new_inputs = 0;
  std::uint64_t seed = 1;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--new-inputs" && i + 1 < argc) {
      new_inputs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such file or folder: %s\n", argv[0], arg.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  std::snprintf(failing_path, sizeof failing_path, "%s-failing-input", fs::path(argv[0]).filename().c_str());
  for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal_number, save_failing_input);
  std::vector<Input> corpus;
  for (const auto& file : files) {
    corpus.push_back(read_file(file));
    run(corpus.back());
  }
  std::mt19937_64 rng(seed);
  for (long i = 0; i < new_inputs; ++i) run(mutate(corpus, rng));
  std::printf("%zu corpus inputs and %ld new inputs ran without a fault\n", corpus.size(), new_inputs);
  return 0;
}
