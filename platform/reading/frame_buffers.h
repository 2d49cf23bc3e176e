#pragma once
// Picture memory for the frame sources' decoders, one block per picture.
//
// libavcodec's own allocator keeps every picture buffer it ever handed out in
// a pool of the decoder's, for as long as the decoder lives: a decoder whose
// pictures were once held by the frame cache would hold that much memory
// until its movie is closed, whether the cache still holds them or not.
// Here a picture's block goes back when its last reference is dropped: into
// a small store of spare blocks that the next picture of the same size takes
// (so decoding a run of frames allocates nothing new), and past that store's
// bound back to the allocator. Only platform/ sources include this.

#include <cstddef>

struct AVCodecContext;

// Makes decoder take its pictures from here. Decoders that cannot take
// pictures from a caller (without direct rendering) keep libavcodec's own.
void useFrameBuffers(AVCodecContext* decoder);

// Frees the spare blocks; the blocks of pictures still held are not
// touched. Any thread.
void releaseSpareFrameBuffers();

// Bytes in spare blocks now; for tests.
std::size_t spareFrameBufferBytes();
