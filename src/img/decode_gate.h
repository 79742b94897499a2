// The queue in front of the thumbnail decoders: at most one decode per
// processor runs at a time, the rest wait their turn in arrival order.
#pragma once

#include <cstdint>

namespace img {

// Holds one of the decode gate's places from construction to destruction.
// Constructing waits, first come first served, until a place is free.
class DecodeSlot {
 public:
  DecodeSlot();
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

// A second place for a decode that can use two threads, taken only when one
// is free and nobody is waiting; Held() says whether it was. Released on
// destruction.
class ExtraDecodeSlot {
 public:
  ExtraDecodeSlot();
  ~ExtraDecodeSlot();
  ExtraDecodeSlot(const ExtraDecodeSlot&) = delete;
  ExtraDecodeSlot& operator=(const ExtraDecodeSlot&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

// The number of places: the processors the system reports, at least one.
unsigned DecodePlaces();

}  // namespace img
