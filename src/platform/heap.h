// How this process's memory allocator is set up.
#pragma once

namespace vw::platform {

// The C library on this host gives each thread that allocates a heap of its
// own, up to eight per core, and keeps what a thread freed in that thread's
// heap. A restore's few dozen workers each pass blob buffers of up to
// megabytes through theirs, so the process came to hold nearly three times
// the memory it had in use. A few shared heaps keep the peak near what is in
// use, at the cost of an occasional wait for a heap's lock. Called once,
// first thing in main, before any thread starts.
void LimitHeaps();

}  // namespace vw::platform
