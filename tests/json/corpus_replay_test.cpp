// Runs every file of a fuzz target's seed corpus through the target, compiled
// without libFuzzer. The target aborts when one of its properties breaks.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(CorpusReplayTest, EveryFilePasses) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++files;
  }
  EXPECT_GE(files, 20) << "seed corpus missing in " << CORVANE_FUZZ_CORPUS;
}

}  // namespace
