/*
 * Keeps the decoders' thresholds in one shared object, built on first use.
 */
#include "img/decode_threads.h"

namespace img {
namespace {

ThreadThresholds& thresholds() {
  static ThreadThresholds t;
  return t;
}

}  // namespace

const ThreadThresholds& DecodeThreadThresholds() { return thresholds(); }

// Overwrites the object in place without a lock; references already handed out see the new values.
void SetDecodeThreadThresholdsForTesting(const ThreadThresholds& t) { thresholds() = t; }

}  // namespace img
