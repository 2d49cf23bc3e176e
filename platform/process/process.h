#pragma once
// The helper process as a whole: set up once at start, and ended at end of
// input.

// The media libraries' logging off, and the allocator told to keep
// picture-sized blocks for reuse instead of mapping fresh, zeroed memory from
// the kernel for every decoded or converted frame, in one heap that
// giveMemoryBack can shrink.
void prepareProcess();

// FFmpeg's decoders each on one thread: its default thread count, taken from
// the number of cores, counts one. For the fuzz targets, which open
// decoders by the thousand: a frame-threaded decoder copies its whole
// context for every thread it starts, which costs more than decoding a
// small fuzzed file does. The helper itself never calls this.
void decodeOnOneThread();

// Gives back to the system the memory the process holds without using it:
// spare decoder picture blocks, and what the allocator keeps of freed memory
// (it keeps freed blocks for reuse, in every thread's arena, and returns
// little of it on its own).
void giveMemoryBack();

// Ends the process with status 0 once standard output is flushed. Work still
// running in the background (a writer finishing, an export, after their
// request gave up waiting) runs until the process ends: the process then ends
// at once, without running destructors under its feet; unfinished files stay.
[[noreturn]] void endProcess();
