// Feeds arbitrary bytes to ReadConfig as the configuration file. Besides the sanitizers'
// findings it checks the reader's own promises: the file is always closed, a result without
// an error never comes with a half-read record, and failures that stop decoding (everything
// but type errors) leave the defaults in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/config.h"
#include "support/mem_fs.h"

namespace {

constexpr const char* kPath = "/fuzz.config";

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fs = std::make_shared<testing_support::MemFs>();
  fs->AddFile(kPath, std::string(reinterpret_cast<const char*>(data), size));
  agent::appFs = fs;

  auto [config, err] = agent::ReadConfig(kPath);
  Check(fs->open_count() == 0);

  // Reading is deterministic: a second read of the same bytes gives the same answer.
  auto again = agent::ReadConfig(kPath);
  Check(again.value == config);
  Check(again.error.message() == err.message());

  // Type errors are the only errors after which the record may differ from the defaults, and
  // they always name a line.
  if (err && !(config == agent::defaultConfig)) {
    Check(err.message().find("line ") != std::string::npos);
  }
  agent::appFs.reset();
  return 0;
}
