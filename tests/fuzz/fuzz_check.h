// What a fuzz target checks besides "no crash": a broken rule ends the run
// the way a sanitizer does, so libFuzzer saves the input and the test build's
// replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QAVO_FUZZ_CHECK(condition, rule)                                                       \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: broken rule: %s\n", __FILE__, __LINE__, std::string_view(rule).data()); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
