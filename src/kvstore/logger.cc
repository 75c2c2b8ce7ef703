#include "kvstore/logger.h"

#include <cstdio>
#include <string>

#include "kvstore/engine.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::kvstore {

namespace {

constexpr char kTag[] = "KV";

// Adapts the engine's leveled logger interface to Logger.
class EngineLogger final : public rocksdb::Logger {
 public:
  // The engine checks the level before formatting, so dropped messages cost nothing.
  EngineLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {}

  // Unleveled messages are the engine's informational header lines.
  void Logv(const char* /*format*/, va_list /*args*/) override {}

  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list args) override {
    switch (level) {
      case rocksdb::InfoLogLevel::ERROR_LEVEL:
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        sink_.VErrorf(format, args);
        return;
      default:
        return;
    }
  }

 private:
  tarsk::kvstore::Logger sink_;
};

}  // namespace

void Logger::Infof(const char* format, ...) {}

void Logger::VErrorf(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (size < 0) return;
  std::string message(static_cast<size_t>(size), '\0');
  std::vsnprintf(message.data(), message.size() + 1, format, args);
  remotelogs::Error(kTag, message);
}

void Logger::Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VErrorf(format, args);
  va_end(args);
}

void Logger::Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VErrorf(format, args);
  va_end(args);
}

std::shared_ptr<rocksdb::Logger> NewEngineLogger() { return std::make_shared<EngineLogger>(); }

}  // namespace tarsk::kvstore
