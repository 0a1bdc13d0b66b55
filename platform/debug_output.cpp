/*
 * Sends messages to one process-wide sink under one mutex, both created on first use; wide text is
 * converted to UTF-8 and takes the narrow path.
 */
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/wide_text.h"

namespace qe_platform {
namespace {

// Never destroyed: a worker that outlives the exit handlers may still write.
std::mutex& SinkLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

DebugOutputSink& Sink() {
  // The environment is consulted once, at the first write or sink replacement, whichever comes
  // first.
  static auto* sink = new DebugOutputSink([] {
    DebugOutputSink initial;
    if (std::getenv("QE_DEBUG_OUTPUT") != nullptr) {
      initial = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      };
    }
    return initial;
  }());
  return *sink;
}

}  // namespace

void OutputDebugStringA(std::string_view text) {
  // Held while the sink runs, and not recursive: a sink must not write or replace the sink itself.
  std::lock_guard<std::mutex> guard(SinkLock());
  DebugOutputSink& sink = Sink();
  if (sink) sink(text);
}

void OutputDebugStringW(std::wstring_view text) { OutputDebugStringA(ToUtf8(text)); }

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  DebugOutputSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace qe_platform
